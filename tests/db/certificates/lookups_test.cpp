/*
 * Runs the certificate reads against a test database: by id, fingerprint, scan target and
 * hostname, plus the names served by a host and the stored ACME accounts. Each test first stores
 * sightings through the same upsert that production code would call, adds scans where a hostname
 * must lead to a target, and then compares the rows read back. The hostname listing gets the most
 * cases, since it joins rows found through scans with rows reported by a Vesko, filters them by
 * name and merges those of one certificate.
 */
#include <gtest/gtest.h>

#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/fixture.hpp"

namespace c = db::certificates;

namespace {

// Tests fill this by position, so the order of the fields is part of how each put call reads: a
// new field belongs at the end. An empty {} leaves an optional unset.
struct Cert {
    std::string fp, serial, subject;
    std::optional<std::string> sans;
    std::string issuer = "CN=Issuer A";
    std::string not_after = "2030-01-01T00:00:00+00:00";
    std::optional<std::string> target, source, path, vesko, ari;
};

// Adds the storing helper to the shared inventory fixture, whose pool(), exec() and add_scan() the
// tests use.
class Lookups : public invtest::StoreTest {
  protected:
    // Stores one sighting and returns the id from the upsert. The start date and issuer DN are the
    // same for each record, so tests cannot tell records apart by them.
    std::string put(const Cert& x) {
        c::Sighting s;
        s.fingerprint = x.fp;
        s.serial = x.serial;
        s.subject = x.subject;
        s.sans = x.sans;
        s.issuer = x.issuer;
        s.not_before = "2025-01-01T00:00:00+00:00";
        s.not_after = x.not_after;
        s.target_id = x.target;
        s.source = x.source;
        s.cert_file_path = x.path;
        s.vesko_id = x.vesko;
        s.ari_cert_id = x.ari;
        s.issuer_dn = "CN=Issuer DN";
        return c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
};

// Joins serial and issuer, because two issuers may use the same serial, and keeps the order of the
// rows so that a comparison also checks the sorting.
std::vector<std::string> serials_of(const std::vector<c::CertificateRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.serial + "/" + r.issuer);
    return out;
}

}  // namespace

// One fully filled record is read by its id and then by its fingerprint, to show which fields each
// read returns.
TEST_F(Lookups, SingleRecordAndFingerprintIdentity) {
    auto id = put({"sha256:aa", "01", "App.example.com", R"(["app.example.com","b.example.com"])",
                   "CN=A", "2030-01-01T00:00:00+00:00", "t1", "probe", "/etc/a.pem", "vesko-1"});
    auto got = c::get_certificate(pool(), id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->serial, "01");
    EXPECT_EQ(got->fingerprint_sha256, "sha256:aa");
    EXPECT_EQ(got->cert_file_path, "/etc/a.pem");
    // Stored, but not part of a single-record read.
    EXPECT_FALSE(got->issuer_dn);
    EXPECT_FALSE(got->vesko_id);
    EXPECT_FALSE(c::get_certificate(pool(), "missing"));

    auto ident = c::identity_and_wire_domains_for_fingerprint(pool(), "sha256:aa");
    ASSERT_TRUE(ident);
    EXPECT_EQ(ident->identity_key, "sha256:aa");
    // The subject "App.example.com" and the SAN "app.example.com" are one name after lowercasing,
    // so two names are expected and not three.
    EXPECT_EQ(ident->names, (std::vector<std::string>{"app.example.com", "b.example.com"}));
    EXPECT_EQ(ident->wire_domains, (std::vector<std::string>{"app.example.com", "b.example.com"}));
    // The fingerprint is compared exactly: bare hex finds nothing.
    EXPECT_FALSE(c::identity_for_fingerprint(pool(), "aa"));
    EXPECT_TRUE(c::identity_for_fingerprint(pool(), "sha256:aa"));
}

// Both records share a target, names and dates, so only the time of discovery can decide their
// order.
TEST_F(Lookups, TargetListingNewestFirst) {
    put({"sha256:01", "01", "a.example.com", {}, "CN=A", "2030-01-01T00:00:00+00:00", "t9"});
    put({"sha256:02", "02", "a.example.com", {}, "CN=A", "2030-01-01T00:00:00+00:00", "t9"});
    // Takes the last digit of the key as the day: "sha256:01" becomes 2026-01-01 and "sha256:02"
    // becomes 2026-01-02. Without this the order would hang on how far apart the two inserts ran.
    exec(
        "UPDATE certificate_observations SET discovered_at = '2026-01-0' || right(identity_key, "
        "1) || 'T00:00:00+00:00'");
    auto rows = c::list_certificates_for_target(pool(), "t9");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].serial, "02");
    EXPECT_FALSE(rows[0].vesko_id);
    EXPECT_TRUE(c::list_certificates_for_target(pool(), "none").empty());
}

// The scan ties app.example.com on port 443 to the target "t-app". Records carrying that target
// are candidates through it, and those without a target must qualify in another way.
TEST_F(Lookups, HostnameListingKeepsIssuersApartAndMergesOneCertificate) {
    add_scan("app.example.com", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             "t-app");
    // One certificate seen twice: an acknowledgement under a pseudo
    // fingerprint (preferred, but without real fingerprint or ARI id) and the
    // Vesko's report with both.
    put({"scan:app:443",
         "0A",
         "app.example.com",
         {},
         "CN=A",
         "2030-01-01T00:00:00+00:00",
         "t-app",
         "renewal_ack"});
    // Has no target, so the scan does not lead to it; it shares serial and issuer with the
    // acknowledgement above, which is what makes the two one certificate.
    put({"sha256:real",
         "0A",
         "app.example.com",
         {},
         "CN=A",
         "2030-01-01T00:00:00+00:00",
         {},
         "agent_discovery",
         "/etc/ssl/app.pem",
         {},
         "ari-1"});
    // Another issuer's certificate with the same serial is another certificate.
    put({"sha256:other",
         "0A",
         "app.example.com",
         {},
         "CN=B",
         "2029-01-01T00:00:00+00:00",
         "t-app"});
    // Shares the scan target but names another host: dropped.
    put({"sha256:x", "0B", "other.example.com", {}, "CN=A", "2031-01-01T00:00:00+00:00", "t-app"});
    // Wildcards: one label covers, two do not.
    put({"sha256:w1", "0C", "*.example.com", {}, "CN=A", "2028-01-01T00:00:00+00:00", "t-app"});
    // "*.com" would cover example.com, but app.example.com has one label too many.
    put({"sha256:w2", "0D", "*.com", {}, "CN=A", "2028-01-01T00:00:00+00:00", "t-app"});

    // The host is trimmed and lowercased before the search. Six records go in and three rows come
    // out: the two 0A rows of CN=A merge, while 0B and 0D fail on their names. The expected rows
    // run from the latest expiry, 2030, to the earliest, 2028.
    auto rows = c::list_certificates_for_hostname_scoped(pool(), " App.Example.com ", 443, {});
    EXPECT_EQ(serials_of(rows), (std::vector<std::string>{"0A/CN=A", "0A/CN=B", "0C/CN=A"}));
    // Stops the test here if the list is empty, since the checks below index into it.
    ASSERT_FALSE(rows.empty());
    // The kept record takes the real fingerprint, the path and the ARI id.
    EXPECT_EQ(rows[0].fingerprint, "sha256:real");
    EXPECT_EQ(rows[0].cert_file_path, "/etc/ssl/app.pem");
    EXPECT_EQ(rows[0].ari_cert_id, "ari-1");
    // The row of CN=B keeps its own fingerprint, so nothing was merged across issuers.
    EXPECT_EQ(rows[1].fingerprint, "sha256:other");

    // Another port has no scan target: only the Vesko-reported row remains.
    EXPECT_EQ(
        serials_of(c::list_certificates_for_hostname_scoped(pool(), "app.example.com", 8443, {})),
        (std::vector<std::string>{"0A/CN=A"}));
}

// No scan exists here, so all rows are found by their names alone. Naming a Vesko removes the rows
// of other Veskos but keeps rows that belong to none.
TEST_F(Lookups, HostnameListingVeskoScopeAndInheritedPath) {
    const std::string v1 = "11111111-1111-4111-8111-111111111111";
    const std::string v2 = "22222222-2222-4222-8222-222222222222";
    struct Case {
        const char* name;
        std::optional<std::string> vesko;
        std::vector<std::string> serials;
    };
    // Carries no Vesko id, which is why serial 01 is expected under each of the three scopes
    // below.
    put({"sha256:n",
         "01",
         "web.example.com",
         {},
         "CN=A",
         "2030-01-01T00:00:00+00:00",
         {},
         "renewal_ack"});
    put({"sha256:v1",
         "02",
         "web.example.com",
         R"(["web.example.com"])",
         "CN=A",
         "2029-01-01T00:00:00+00:00",
         {},
         "agent_discovery",
         {},
         v1});
    // The only one of these records with a path of its own; it must not lend it to the others, as
    // it is another certificate at another Vesko.
    put({"sha256:v2",
         "03",
         "web.example.com",
         {},
         "CN=A",
         "2028-01-01T00:00:00+00:00",
         {},
         "agent_discovery",
         "/p",
         v2});
    // A SAN that merely ends with the host is no match.
    put({"sha256:tail",
         "04",
         "x",
         R"(["myweb.example.com"])",
         "CN=A",
         "2027-01-01T00:00:00+00:00",
         {},
         "agent_discovery"});
    // Serial 02 belongs to the first Vesko and 03 to the second, so each scope loses exactly one
    // of them. Serial 04 is expected in none.
    for (const auto& tc : std::vector<Case>{{"unscoped", {}, {"01", "02", "03"}},
                                            {"vesko one", v1, {"01", "02"}},
                                            {"vesko two", v2, {"01", "03"}}}) {
        std::vector<std::string> got;
        for (const auto& r :
             c::list_certificates_for_hostname_scoped(pool(), "web.example.com", 443, tc.vesko))
            got.push_back(r.serial);
        EXPECT_EQ(got, tc.serials) << tc.name;
    }

    // A row without a path borrows the live path of the same certificate at
    // the same Vesko.
    c::Sighting other;
    // Repeats the fingerprint, serial, issuer and Vesko of serial 02 under another target and with
    // a path.
    other.fingerprint = "sha256:v1";
    other.serial = "02";
    other.subject = "web.example.com";
    other.issuer = "CN=A";
    other.not_before = "2025-01-01T00:00:00+00:00";
    other.not_after = "2029-01-01T00:00:00+00:00";
    other.target_id = "elsewhere";
    other.vesko_id = v1;
    other.cert_file_path = "/etc/ssl/web.pem";
    c::upsert_certificate_with_path_and_issuer_dn(pool(), other);
    auto rows = c::list_certificates_for_hostname_scoped(pool(), "web.example.com", 443, v1);
    // The second sighting adds no row of its own: there are still 01 and 02, and rows[1] is 02,
    // now with the borrowed path.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].cert_file_path, "/etc/ssl/web.pem");
}

// The newest scan has no fingerprint and the one before it names a certificate that is not stored.
// Both are passed over, and the January scan supplies the answer.
TEST_F(Lookups, ServedCertificateNamesSkipsUnknownFingerprints) {
    put({"sha256:old", "01", " Old.Example.com ", R"(["old.example.com","alt.example.com"])"});
    // The scan is given the bare "old" while the certificate is stored as "sha256:old", yet the
    // two are matched. The hostname also differs in case from the later scans and from the query.
    add_scan("Web.example.com", 443, "old", "2026-01-01T00:00:00+00:00");
    add_scan("web.example.com", 443, "unknown", "2026-02-01T00:00:00+00:00");
    add_scan("web.example.com", 443, std::nullopt, "2026-03-01T00:00:00+00:00");
    auto got = c::served_certificate_names(pool(), "WEB.example.com");
    ASSERT_TRUE(got);
    // The subject was stored with blanks around it and in mixed case, and comes back normalised,
    // which also lets it merge with the equal SAN.
    EXPECT_EQ(got->subject, "old.example.com");
    EXPECT_EQ(got->names, (std::vector<std::string>{"old.example.com", "alt.example.com"}));
    EXPECT_FALSE(c::served_certificate_names(pool(), "none.example.com"));
}

// Decides for one given row whether it belongs to a host and port. The names must cover the host
// in every case; beyond that the row needs a link to it: a target scanned on that port, a renewal
// acknowledgement naming the host, or a report by the wanted Vesko.
TEST_F(Lookups, CertificateBelongsToHostname) {
    add_scan("app.example.com", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             "t-app");
    // Builds the row in memory and stores nothing, so the scan above is the only data these cases
    // find in the database.
    auto row = [](std::string subject, std::optional<std::string> sans,
                  std::optional<std::string> source, std::optional<std::string> target,
                  std::optional<std::string> vesko = {}) {
        c::CertificateRow r;
        r.subject = std::move(subject);
        r.sans = std::move(sans);
        r.source = std::move(source);
        r.target_id = std::move(target);
        r.vesko_id = std::move(vesko);
        return r;
    };
    struct Case {
        const char* name;
        c::CertificateRow cert;
        std::int32_t port;
        std::optional<std::string> vesko;
        bool expected;
    };
    // A wildcard is enough when a scan links the row to the host, but an acknowledgement without a
    // target must name the host literally. The last two cases differ only in the Vesko asked for.
    const std::vector<Case> cases = {
        {"scan target on the port", row("app.example.com", {}, "probe", "t-app"), 443, {}, true},
        {"scan target, other port", row("app.example.com", {}, "probe", "t-app"), 8443, {}, false},
        {"no target", row("app.example.com", {}, "probe", {}), 443, {}, false},
        {"names do not cover", row("b.example.com", {}, "probe", "t-app"), 443, {}, false},
        {"wildcard through scan", row("*.example.com", {}, "probe", "t-app"), 443, {}, true},
        {"ack names the host",
         row("x", R"(["app.example.com"])", "renewal_ack", {}),
         443,
         {},
         true},
        {"ack only by wildcard",
         row("x", R"(["*.example.com"])", "renewal_ack", {}),
         443,
         {},
         false},
        {"other vesko", row("app.example.com", {}, "agent_discovery", {}, "v1"), 443, "v2", false},
        {"same vesko", row("app.example.com", {}, "agent_discovery", {}, "v1"), 443, "v1", true},
    };
    // The host is passed with a leading blank and in capitals, so each expected true also relies
    // on it being normalised.
    for (const auto& tc : cases)
        EXPECT_EQ(c::certificate_belongs_to_hostname(pool(), tc.cert, " APP.example.com", tc.port,
                                                     tc.vesko),
                  tc.expected)
            << tc.name;
}

// A nlohmann::json object sorts its keys by default, so cert_count comes first in the text
// although path is the first field of the struct. The key names are compared literally because
// stored data depends on them: renaming one would make older records unreadable.
TEST(CertFileJson, RoundTripWithTheStoredKeys) {
    c::CertFile f{"/etc/ssl/a.pem", "leaf_chain", 2};
    nlohmann::json j = std::vector<c::CertFile>{f};
    EXPECT_EQ(j.dump(), R"([{"cert_count":2,"path":"/etc/ssl/a.pem","shape":"leaf_chain"}])");
    auto back = j.get<std::vector<c::CertFile>>();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].path, f.path);
    EXPECT_EQ(back[0].cert_count, 2);
}

// The sealed bytes must come back unchanged, including a zero byte and an empty value. Row b is
// inserted first but expected second, so the list follows the id and not the order of insertion.
TEST_F(Lookups, AcmeAccountsKeepSealedBytes) {
    exec(
        "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at)"
        " VALUES ('b', '\\x00ff0a'::bytea, 'b@example.com', 'h', '', ''),"
        " ('a', '\\x'::bytea, 'a@example.com', 'h', '', '')");
    auto rows = c::list_acme_accounts(pool());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[0].creds_enc, "");
    EXPECT_EQ(rows[1].email, "b@example.com");
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would end there and be empty.
    EXPECT_EQ(rows[1].creds_enc, std::string("\x00\xff\x0a", 3));
}
