/*
 * Checks the name rules for certificates without a database: which hostnames a list of names
 * covers, how the name lists are built from a subject and a JSON text of SANs, when one set of
 * names replaces another, and which key identifies a certificate. The list builders differ mainly
 * in what they do with a subject that the SANs lack and with blank input, so the same inputs are
 * run through several of them. Tables hold the cases where one rule has many edges, and each
 * failure prints the input that caused it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/certificates/certificates.hpp"

namespace c = db::certificates;
using Names = std::vector<std::string>;

// A leading "*." stands for one label, and the rest of the host must equal the rest of the pattern
// byte for byte. Nothing is folded or trimmed here, so a caller has to normalise the host first:
// "mail.EXAMPLE.org" and a trailing dot both miss.
TEST(NameCoverage, WildcardCoversExactlyOneFurtherLabel) {
    struct Case {
        Names names;
        std::string host;
        bool covered;
    };
    // ".example.org" counts as covered because the label before the suffix may even be empty.
    // "a.mail.example.org" has two labels in front, and a star that is not the first label is no
    // wildcard.
    const Case cases[] = {
        {{"*.example.org"}, "mail.example.org", true},
        {{"*.example.org"}, ".example.org", true},
        {{"*.example.org"}, "example.org", false},
        {{"*.example.org"}, "a.mail.example.org", false},
        {{"*.example.org"}, "MAIL.example.org", true},  // the label itself is not checked
        {{"*.example.org"}, "mail.EXAMPLE.org", false},
        {{"*.example.org"}, "mailexample.org", false},
        {{"*.example.org"}, "*.example.org", true},
        {{"mail.example.org"}, "*.example.org", false},
        {{"app.example.com"}, "app.example.com", true},
        {{"app.example.com"}, "app.example.com.", false},
        {{"a.*.example.org"}, "a.b.example.org", false},
        {{}, "app.example.com", false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(c::names_cover_hostname(tc.names, tc.host), tc.covered) << tc.host;
}

// Names are trimmed and lowercased before duplicates are dropped, so "A.example.org" and
// "a.example.org" end up as one entry.
TEST(NameLists, BuildersFollowTheirRules) {
    std::optional<std::string> dup = R"(["A.example.org","a.example.org"])";
    EXPECT_EQ(c::certificate_names("a.example.org", dup), (Names{"a.example.org"}));
    EXPECT_EQ(c::certificate_wire_domains("a.example.org", dup), (Names{"a.example.org"}));

    // A subject that is also a SAN moves to the front, here a before b although the JSON lists b
    // first.
    std::optional<std::string> ba = R"(["b.example.org","a.example.org"])";
    EXPECT_EQ(c::certificate_wire_domains("A.Example.org ", ba),
              (Names{"a.example.org", "b.example.org"}));
    // Once there are SANs, a subject missing from them is left out, and the SANs keep their stored
    // order.
    EXPECT_EQ(c::certificate_wire_domains("c.example.org", ba),
              (Names{"b.example.org", "a.example.org"}));

    // Without SANs the subject is used as a wire domain, but only if it looks like a hostname: it
    // needs a dot and may hold neither a blank nor a colon. The coverage list is less strict and
    // keeps "host".
    std::optional<std::string> empty = "[]";
    EXPECT_EQ(c::certificate_wire_domains("host.example", empty), (Names{"host.example"}));
    EXPECT_TRUE(c::certificate_wire_domains("host", empty).empty());
    EXPECT_TRUE(c::certificate_wire_domains("ho st.example", empty).empty());
    EXPECT_TRUE(c::certificate_wire_domains("host:1.example", empty).empty());
    EXPECT_EQ(c::certificate_coverage_names("Host", empty), (Names{"host"}));

    // A blank subject gives no name at all, except in the coverage list, which hands back the raw
    // text untrimmed.
    EXPECT_TRUE(c::certificate_names("   ", std::nullopt).empty());
    EXPECT_TRUE(c::certificate_name_set("   ", std::nullopt).empty());
    EXPECT_EQ(c::certificate_coverage_names("   ", std::nullopt), (Names{"   "}));

    // Not an array of strings: no SANs at all.
    EXPECT_EQ(c::certificate_names("x.org", std::string(R"({"a":"b"})")), (Names{"x.org"}));
    // One element that is not a string voids the whole array, so "y.org" is lost too.
    EXPECT_EQ(c::certificate_names("x.org", std::string(R"(["y.org", 3])")), (Names{"x.org"}));
    EXPECT_EQ(c::certificate_names("x.org", std::string("not json")), (Names{"x.org"}));

    // The empty SAN is dropped, " b.org" and " B.org" merge, and a.org comes first although the
    // subject is b.org.
    EXPECT_EQ(c::certificate_name_set(" B.org", std::string(R"(["a.org"," b.org",""])")),
              (Names{"a.org", "b.org"}));
}

// The first list supersedes the second when it holds each of its names. Names are compared
// literally: "*.example.org" alone does not replace a set that also lists mail.example.org,
// although it would cover that host. An empty second list is superseded by an empty first list but
// not by the wildcard.
TEST(NameSets, Supersession) {
    Names wild{"*.example.org"}, wild_mail{"*.example.org", "mail.example.org"};
    EXPECT_TRUE(c::name_set_supersedes(wild_mail, wild));
    EXPECT_FALSE(c::name_set_supersedes(wild, wild_mail));
    EXPECT_TRUE(c::name_set_supersedes({}, {}));
    EXPECT_FALSE(c::name_set_supersedes(wild, {}));
    // Names in the third list are not demanded of the first, whatever their case.
    EXPECT_TRUE(c::name_set_supersedes_modulo({"a.example.org"}, {"a.example.org", "B.example.org"},
                                              {"B.EXAMPLE.ORG"}));
    // With b excused nothing is left to supersede, which gives the same answer as the empty second
    // list above.
    EXPECT_FALSE(
        c::name_set_supersedes_modulo({"a.example.org"}, {"b.example.org"}, {"b.example.org"}));
    // Here wildcards do count and case is ignored on both sides, so only the name with two labels
    // before the suffix remains.
    EXPECT_EQ(c::uncovered_names({"*.Example.org"}, {"A.example.org", "a.b.example.org"}),
              (Names{"a.b.example.org"}));
    EXPECT_TRUE(c::uncovered_names_modulo({"a.org"}, {"a.org", "B.org"}, {"b.ORG"}).empty());
}

// The reference is trimmed and then split: a lowercase "scan:" or "fs:" prefix makes it an
// identity with that source, and other text is a fingerprint. The key is the identity, else the
// fingerprint, else the serial.
TEST(IdentityKey, RuleAndReferenceSplitting) {
    struct Case {
        std::string reference;
        std::string serial;
        std::string fingerprint;
        std::optional<std::string> identity;
        std::optional<std::string> source;
        std::string key;
    };
    // "SCAN:x" shows that the prefix is case-sensitive. For a blank reference the key falls back
    // to the serial exactly as given, blanks included.
    const Case cases[] = {
        {"  scan:abc:443  ", "01", "", "scan:abc:443", "scan", "scan:abc:443"},
        {"\tfs:/etc/ssl/a.pem\n", "01", "", "fs:/etc/ssl/a.pem", "fs", "fs:/etc/ssl/a.pem"},
        {" sha256:abcd ", "01", "sha256:abcd", std::nullopt, std::nullopt, "sha256:abcd"},
        {"   ", " 0A ", "", std::nullopt, std::nullopt, " 0A "},
        {"SCAN:x", "02", "SCAN:x", std::nullopt, std::nullopt, "SCAN:x"},
    };
    for (const auto& tc : cases) {
        auto p = c::certificate_fingerprint_and_identity(tc.reference);
        EXPECT_EQ(p.fingerprint, tc.fingerprint) << tc.reference;
        EXPECT_EQ(p.certificate_identity, tc.identity) << tc.reference;
        EXPECT_EQ(p.certificate_identity_source, tc.source) << tc.reference;
        EXPECT_EQ(c::identity_key_for(p, tc.serial), tc.key) << tc.reference;
    }
}

// The escaped text gets a backslash before "_", "%" and the backslash itself, so LIKE takes them
// literally. An archive path needs something below the archive directory; the directory's own path
// does not count.
TEST(SmallHelpers, ArchivePathsAndLikeEscape) {
    EXPECT_EQ(c::like_escape("a_b%c\\d"), "a\\_b\\%c\\\\d");
    EXPECT_TRUE(c::is_archive_path("/srv/backups/archive/x.pem"));
    EXPECT_FALSE(c::is_archive_path("/srv/backups/archive"));
    // The text form of a UUID has 36 characters, and the one at index 14 (after 8+1+4+1) is its
    // version digit.
    auto a = c::new_id(), b = c::new_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
}
