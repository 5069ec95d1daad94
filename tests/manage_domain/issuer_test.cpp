// The issuer line of a known certificate and how a certificate is known.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dto/manage_view.hpp"
#include "manage_domain/issuer.hpp"
#include "manage_domain/provenance.hpp"

namespace {

namespace is = manage_domain::issuer;
namespace pv = manage_domain::provenance;
using api::ui::dto::CertificateProvenance;
using api::ui::dto::IssuerKind;
using std::nullopt;
using Opt = std::optional<std::string>;

// The DN is split at commas that no backslash escapes, then each part at its first "=". Keys are
// trimmed and matched in any case, and the first non-empty value of a key wins. In the third case
// the first comma is escaped, so o becomes "A, Inc." and the later B is ignored.
TEST(IssuerBrand, ParsesTheFirstCnAndO) {
    struct Case {
        const char* dn;
        // nullopt means the key is absent or has only empty values. An empty string would not
        // compare equal to it, so the parser must not return one in its place.
        Opt cn;
        Opt o;
    };
    // C++ halves the backslashes before parse_dn sees them: the "a\\\\b" case holds two, and the
    // parser reads that pair as one literal backslash. The Unicode blanks take several bytes each
    // in UTF-8, so trimming must work by character, and on both sides of the "=".
    const Case cases[] = {
        {"CN=R11, O=Let's Encrypt, C=US", "R11", "Let's Encrypt"},
        {"cn = a , O=", "a", nullopt},  // key in any case; empty value skipped
        {"O=A\\, Inc., O=B", nullopt, "A, Inc."},
        {"CN=first,CN=second", "first", nullopt},
        {"CN=,CN=second", "second", nullopt},  // an empty value does not claim the key
        {"OU=x, no equals here, O = Org ", nullopt, "Org"},
        {"CN=a\\\\b", "a\\b", nullopt},
        {"CN=trailing\\", "trailing", nullopt},  // a final backslash is dropped
        {"\\CN=x", "x", nullopt},                // an escaped letter is just the letter
        {"CN=a=b", "a=b", nullopt},              // only the first "=" splits
        {"", nullopt, nullopt},
        {"\u00a0CN\u2003=\u00a0wide\u2003", "wide", nullopt},  // Unicode blanks trimmed
    };
    for (const auto& c : cases) {
        const auto got = is::parse_dn(c.dn);
        EXPECT_EQ(got.cn, c.cn) << c.dn;
        EXPECT_EQ(got.o, c.o) << c.dn;
    }
}

// The input may be a bare name or a whole DN. Blank input gives no name, a DN with a CN gives just
// that value, and other text comes back trimmed.
TEST(IssuerBrand, CommonNameOfBareNamesAndDns) {
    struct Case {
        const char* in;
        Opt want;
    };
    const Case cases[] = {
        {"  \t ", nullopt},
        {"", nullopt},
        {"example.org", "example.org"},
        {"  example.org ", "example.org"},
        {"O=Acme", "O=Acme"},  // a DN without a CN stays as written
        {"CN=R3, O=Let's Encrypt", "R3"},
        {" CN=host.example ", "host.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(is::common_name_of(c.in), c.want) << c.in;
}

// "zerossl via sectigo" holds the words of two rows and takes the earlier one, so reordering the
// table can change a label. Several words may share one brand: thawte, geotrust and rapidssl give
// DigiCert.
TEST(IssuerBrand, BrandFromWordsTakesTheFirstRowThatMatches) {
    struct Case {
        const char* words;
        Opt want;
    };
    const Case cases[] = {
        {"zerossl rsa domain secure site ca", "ZeroSSL"},
        {"thawte tls rsa ca g1", "DigiCert"},
        {"geotrust global tls", "DigiCert"},
        {"rapidssl tls rsa ca g1", "DigiCert"},
        {"google trust services llc", "Google Trust Services"},
        {"globalsign nv-sa", "GlobalSign"},
        {"comodo ca limited", "Sectigo"},
        {"sectigo limited", "Sectigo"},
        {"amazon rsa 2048 m02", "Amazon"},
        {"buypass as-983163327", "Buypass"},
        {"ssl corporation", "SSL.com"},
        {"ssl.com rsa ssl subca", "SSL.com"},
        {"actalis s.p.a.", "Actalis"},
        {"zerossl via sectigo", "ZeroSSL"},  // the table's order decides
        {"DigiCert Inc", nullopt},           // the caller lower-cases
        {"acme corp", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) {
        const auto got = is::brand_from_words(c.words);
        // The brand is copied into a std::string to get the type of the expected value. The check
        // comes first because an empty result must not be dereferenced.
        EXPECT_EQ(got ? Opt(std::string(*got)) : nullopt, c.want) << c.words;
    }
}

// Self-signed is decided first, then the internal CA, then the organisation, and the common name
// last. "CN=Korvane Root" issued to itself is therefore self-signed, not internal. An organisation
// without a known brand becomes the label itself, as Acme Corp does, and still counts as a public
// CA.
TEST(IssuerBrand, LabelAndKindOfEachIssuerShape) {
    struct Case {
        Opt issuer_dn;
        // A bare name or a DN. When it is not blank it supplies the common name in place of the
        // one in issuer_dn.
        const char* issuer;
        // Compared with the issuer's name to detect a self-signed certificate; it too may be a
        // bare name or a DN.
        const char* subject;
        const char* label;
        IssuerKind kind;
    };
    const auto pub = IssuerKind::public_ca;
    const auto unk = IssuerKind::unknown;
    // What follows the R is read as a number, so "+12" and "012" both mean 12. R10 and R14 match
    // but R15 does not. 4294967306 is 2^32 + 10: a 32-bit read that wrapped around would see 10
    // and name a brand. For E, the numbers 5 and 9 match while 4 and 10 do not.
    const Case cases[] = {
        // self-signed, the CN compared ignoring ASCII case
        {"CN=Host.Example", "", "CN=host.example", "Self-signed", IssuerKind::self_signed},
        {nullopt, "My Box", "my box", "Self-signed", IssuerKind::self_signed},
        {nullopt, "", "", "Unknown issuer", unk},  // two blanks are not "the same name"
        // the internal CA, even with an organisation and in any case
        {"CN=Issuing, O=Acme Corp", "KorVane Internal Issuing CA", "CN=a.example",
         "Korvane internal CA", IssuerKind::internal_ca},
        {"CN=Issuing, O=KORVANE", "", "CN=a.example", "Korvane internal CA",
         IssuerKind::internal_ca},
        {"CN=Korvane Root", "", "CN=Korvane Root", "Self-signed", IssuerKind::self_signed},
        // by organisation
        {"CN=R11, O=Let's Encrypt, C=US", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=x, O=Internet Security Research Group", "", "CN=a.example", "Let's Encrypt", pub},
        {"O=Lets Encrypt", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=(STAGING) Ersatz Edamame E1, O=(STAGING) Let's Encrypt", "", "CN=a.example",
         "Let's Encrypt (staging)", pub},
        {"CN=DigiCert TLS RSA, O=DigiCert Inc", "", "CN=a.example", "DigiCert", pub},
        {"CN=Acme Issuing, O=Acme Corp", "", "CN=a.example", "Acme Corp", pub},
        // by common name only
        {"CN=R11", "", "CN=a.example", "Let's Encrypt", pub},
        {nullopt, "R11", "a.example", "Let's Encrypt", pub},
        {"CN=R15", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=R10", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=r14", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=R+12", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=R012", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=R-12", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=R4294967306", "", "CN=a.example", "Unknown issuer", unk},  // beyond 32 bits
        {"CN=R", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=E9", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=E5", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=E4", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=E10", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=E1", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=R3", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=YE3", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=YR9", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=YR10", "", "CN=a.example", "Unknown issuer", unk},
        {"CN=Root YE", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=ISRG Root X1", "", "CN=a.example", "Let's Encrypt", pub},
        {"CN=(STAGING) Pretend Pear X1", "", "CN=a.example", "Let's Encrypt (staging)", pub},
        {"CN=GTS CA 1C3", "", "CN=a.example", "Google Trust Services", pub},
        {"CN=GTS Root R1", "", "CN=a.example", "Google Trust Services", pub},
        {"CN=Sectigo RSA Domain Validation", "", "CN=a.example", "Sectigo", pub},
        {"CN=Some Private CA", "", "CN=a.example", "Unknown issuer", unk},
        // the issuer text wins over the DN's CN; a blank DN counts as none
        {"CN=Some Private CA", "CN=R11", "CN=a.example", "Let's Encrypt", pub},
        {"   ", "R3", "CN=a.example", "Let's Encrypt", pub},
        {nullopt, "", "CN=a.example", "Unknown issuer", unk},
        {"", "", "CN=a.example", "Unknown issuer", unk},
    };
    for (const auto& c : cases) {
        const auto [label, kind] = is::issuer_brand(c.issuer_dn, c.issuer, c.subject);
        const auto where = c.issuer_dn.value_or("<none>") + " | " + c.issuer + " | " + c.subject;
        EXPECT_EQ(label, c.label) << where;
        EXPECT_EQ(kind, c.kind) << where;
    }
}

// Source and path decide the provenance; the fingerprints decide the two flags. The source
// "renewal_ack" gives delivered, or archived for a path in the backup archive. Otherwise a path or
// the source "agent_discovery" gives on_disk, and with neither it is wire_only. An archived
// certificate can still be the one served now.
TEST(CertificateEvidence, ProvenanceAndFingerprintMatches) {
    const std::string fp = "sha256:abcd";
    struct Case {
        // Compared exactly: "Renewal_Ack" is handled like an unknown source and ends as wire_only.
        Opt source;
        // The archive folder matters only together with "renewal_ack"; the same path from "scan"
        // is merely on_disk.
        Opt path;
        std::string fingerprint;
        // Must equal the fingerprint byte for byte, and so must row: "sha256:ABCD" differs in case
        // and "sha256:abcd " in its trailing blank, so neither matches.
        Opt served;
        Opt row;
        CertificateProvenance provenance;
        bool served_now;
        bool is_row_source;
    };
    using P = CertificateProvenance;
    // The last two rows show that the prefix is tested, not the digest: "sha256:" with nothing
    // after it matches itself, while "sha256" lacks the colon and does not.
    const Case cases[] = {
        {"renewal_ack", nullopt, fp, fp, nullopt, P::delivered, true, false},
        {"renewal_ack", "/etc/ssl/a.pem", fp, nullopt, fp, P::delivered, false, true},
        {"renewal_ack", "/var/x/backups/archive/a.pem", fp, fp, fp, P::archived, true, true},
        {"agent_discovery", nullopt, fp, nullopt, nullopt, P::on_disk, false, false},
        {"agent_discovery", "/etc/ssl/a.pem", fp, nullopt, nullopt, P::on_disk, false, false},
        {"scan", "/var/x/backups/archive/a.pem", fp, nullopt, nullopt, P::on_disk, false, false},
        {nullopt, "", fp, nullopt, nullopt, P::on_disk, false, false},  // an empty path is a path
        {nullopt, nullopt, fp, nullopt, nullopt, P::wire_only, false, false},
        {"scan", nullopt, fp, "sha256:ABCD", "sha256:abcd ", P::wire_only, false, false},
        {"Renewal_Ack", nullopt, fp, nullopt, nullopt, P::wire_only, false, false},
        // only a "sha256:" fingerprint can match, even when equal
        {nullopt, nullopt, "abcdef0123", "abcdef0123", "abcdef0123", P::wire_only, false, false},
        {nullopt, nullopt, "sha256", "sha256", "sha256", P::wire_only, false, false},
        {nullopt, nullopt, "sha256:", "sha256:", "sha256:", P::wire_only, true, true},
    };
    for (const auto& c : cases) {
        const auto got =
            pv::classify_certificate_evidence(c.source, c.path, c.fingerprint, c.served, c.row);
        // These three values together differ from row to row, so they are enough to find a failing
        // case; served and row are not printed.
        const auto where =
            c.source.value_or("<none>") + " | " + c.path.value_or("<none>") + " | " + c.fingerprint;
        EXPECT_EQ(got.provenance, c.provenance) << where;
        EXPECT_EQ(got.served_now, c.served_now) << where;
        EXPECT_EQ(got.is_row_source, c.is_row_source) << where;
    }
}

}  // namespace
