// One probe of a loopback endpoint through the stand-in scanner: the score
// and code stored, and what the endpoint serves recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/inventory/scans.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "services/probe/probe.hpp"
#include "support/log_capture.hpp"
#include "support/swappable_tls.hpp"
#include "support/verification_code.hpp"

namespace {

using monitortest::pki;
using testsupport::ScanLeafSpec;
using testsupport::TlsEndpoint;
using Issuer = ScanLeafSpec::Issuer;
using namespace std::chrono_literals;

// Recomputes the code for a host and score, so it matches a stored one only while the key here
// equals the key the probe signs with.
std::string expected_code(const std::string& host, int score) {
    return testsupport::expected_verification_code("probe-test-key", host, score);
}

// Takes the first finding with that check name. An absent check gives nullopt, which differs from
// every status, so a comparison with Fail also fails when the check never ran.
std::optional<scoring::FindingStatus> status_of(const probe::ProbeResult& r, const char* check) {
    for (const auto& f : r.findings)
        if (f.check == check) return f.status;
    return std::nullopt;
}

class Probe : public monitortest::ProbeTest {};

// Each case runs a live endpoint, probes it once, then follows the outcome through the returned
// result, the scans row, the hostname record and the certificate observation.
TEST_F(Probe, ScoresEndpointsAsTheyServe) {
    struct Case {
        const char* host;
        ScanLeafSpec spec;
        // The weak-key case needs security level 0 here, since OpenSSL at level 2 refuses RSA keys
        // shorter than 2048 bits and the handshake would not get as far as a certificate.
        const char* ciphers;
        int score;
        const char* tier;
        bool code;
        const char* failed;  // a check that must fail, or nullptr
    };
    // Starts from a certificate that matches the host, so each case's edit is the only thing wrong
    // with it.
    auto spec = [](const char* host, auto&& edit) {
        ScanLeafSpec s;
        s.common_name = host;
        s.dns_names = {host};
        edit(s);
        return s;
    };
    // Each faulty case carries one defect. Three of them end at 75, while the wrong name takes the
    // score to 0; a code is expected only at 100. The soon case expires in 72 hours, well inside
    // the seven-day window its check names.
    const Case cases[] = {
        {"ecdsa.localhost", spec("ecdsa.localhost", [](auto&) {}), "", 100, "Exceptional", true,
         nullptr},
        {"rsa1024.localhost",
         spec("rsa1024.localhost", [](auto& s) { s.key = testsupport::KeyKind::rsa_1024; }),
         "DEFAULT:@SECLEVEL=0", 75, "Adequate", false, "weak_key_rsa"},
        {"mismatch.localhost",
         spec("mismatch.localhost",
              [](auto& s) {
                  // Both names have to change: leaving the host in dns_names would still let the
                  // certificate match.
                  s.common_name = "other.example";
                  s.dns_names = {"other.example"};
              }),
         "", 0, "Failing", false, "cert_name_mismatch"},
        {"soon.localhost", spec("soon.localhost", [](auto& s) { s.not_after = 3 * 24h; }), "", 75,
         "Adequate", false, "cert_expiring_7d"},
        {"oldchain.localhost",
         spec("oldchain.localhost", [](auto& s) { s.issuer = Issuer::expired_intermediate; }), "",
         75, "Adequate", false, "intermediate_expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto cert = pki().leaf(c.spec);
        // The endpoint lives until the end of the iteration, so it is still serving while the
        // probe runs and its port stays valid for the queries below.
        TlsEndpoint endpoint(cert, c.ciphers);
        auto r = probe::probe_target(state_, c.host, endpoint.port());
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.tier, c.tier);
        if (c.failed) {
            EXPECT_EQ(status_of(r, c.failed), scoring::FindingStatus::Fail);
        }
        // Two forms of the same digest are in play: the served fingerprint carries the "sha256:"
        // prefix, while the certificate summary holds the bare hex.
        EXPECT_EQ(r.served_fingerprint, "sha256:" + cert.fingerprint_hex);
        EXPECT_EQ(r.resolved_address, "127.0.0.1");
        // An ASSERT because the next line dereferences the certificate; on failure it leaves the
        // whole test, not only this case.
        ASSERT_TRUE(r.certificate);
        EXPECT_EQ(r.certificate->fingerprint_sha256, cert.fingerprint_hex);

        auto row = exec(
            "SELECT target_id, agent_id, scan_type, vantage, findings_version, score, tier,"
            " verification_code, hostname, port FROM scans WHERE id = $1",
            r.scan_id);
        ASSERT_EQ(row.size(), 1u);
        // The target id can be recomputed from host and port alone, and the agent column stays
        // null because no agent reported this scan.
        EXPECT_EQ(row[0][0].as<std::string>(),
                  db::scans::synthetic_target_id(c.host, endpoint.port()));
        EXPECT_TRUE(row[0][1].is_null());
        EXPECT_EQ(row[0][2].as<std::string>(), "network_probe");
        EXPECT_EQ(row[0][3].as<std::string>(), "external");
        EXPECT_EQ(row[0][4].as<int>(), 4);
        EXPECT_EQ(row[0][5].as<int>(), c.score);
        // Without a code the column must be NULL, not an empty string.
        if (c.code) {
            EXPECT_EQ(row[0][7].as<std::string>(), expected_code(c.host, c.score));
        } else {
            EXPECT_TRUE(row[0][7].is_null());
        }
        EXPECT_EQ(row[0][8].as<std::string>(), c.host);
        EXPECT_EQ(row[0][9].as<int>(), endpoint.port());

        // Only a certificate for another name leaves the hostname a candidate. A weak key, a near
        // expiry or an expired intermediate still counts as served. The null test comes first
        // because a std::string cannot be built from a null pointer.
        EXPECT_EQ(one("SELECT proof_state FROM hostname_records WHERE hostname = $1", c.host),
                  c.failed && std::string(c.failed) == "cert_name_mismatch" ? "candidate"
                                                                            : "served_observed");
        EXPECT_EQ(one("SELECT $2 = ANY(public_endpoints) FROM hostname_records WHERE hostname = $1",
                      c.host, endpoint.port()),
                  "t");
        // Exactly 1 rules out a missing sighting as well as a duplicate. The identity row stores
        // the prefixed digest, unlike the summary above.
        EXPECT_EQ(one("SELECT count(*) FROM certificate_observations o"
                      " JOIN cert_identities i ON i.identity_key = o.identity_key"
                      " WHERE o.target_id = $1 AND o.source = 'network_probe'"
                      " AND i.fingerprint_sha256 = $2",
                      db::scans::synthetic_target_id(c.host, endpoint.port()),
                      "sha256:" + cert.fingerprint_hex),
                  "1");
    }
}

TEST_F(Probe, EndpointsWithoutServingKeepTheirOwnTargets) {
    auto a = pki().leaf([] {
        ScanLeafSpec s;
        s.common_name = "a.localhost";
        s.dns_names = {"a.localhost"};
        return s;
    }());
    // Same host and same certificate, with both endpoints open at once, so the port is all that
    // tells the two targets apart.
    TlsEndpoint ea(a), eb(a);
    probe::probe_target(state_, "a.localhost", ea.port());
    probe::probe_target(state_, "a.localhost", eb.port());
    EXPECT_EQ(one("SELECT count(DISTINCT target_id) FROM scans"), "2");
    // Two distinct ids could still include an empty one, which the count above would not reveal.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE target_id = ''"), "0");
}

TEST_F(Probe, FailuresWriteNothing) {
    // A port with nothing listening, so that the scanner itself starts and then reports a refused
    // connection.
    auto refused = testsupport::closed_port();
    struct Case {
        const char* vesko_path;
        std::string host;
        std::int32_t port;
        std::string text_prefix;
        bool missing;
    };
    // Three ways to fail: no scanner at the given path, a scanner that exits with code 2, and a
    // host with a leading hyphen that ends in an io error. Only the first counts as a missing
    // scanner.
    const Case cases[] = {
        {"/nonexistent", "a.localhost", 443,
         "Vesko binary not found (set VESKO_PATH, install 'vesko' on PATH, or build repo-local "
         "vesko/vesko)",
         true},
        {KORVANE_VESKO_BIN, "closed.localhost", refused,
         "Vesko exited with code 2: connection refused", false},
        {KORVANE_VESKO_BIN, "-x.example.localhost", 443, "Vesko io error: refused", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        testsupport::ScopedEnv v("VESKO_PATH", c.vesko_path);
        try {
            probe::probe_target(state_, c.host, c.port);
            // Reached only if the probe returns normally; without it a probe that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "probe succeeded";
        } catch (const probe::ProbeError& e) {
            EXPECT_EQ(e.probe_kind(), probe::ProbeErrorKind::Scanner);
            EXPECT_EQ(e.scanner_missing(), c.missing);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test and any detail after the prefix may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.text_prefix, 0), 0u) << e.what();
        }
    }
    // Checked after the loop, so a row left by any of the three cases shows up.
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records"), "0");
}

}  // namespace

namespace {

// The endpoint on the project's own listener: a probe sees each chain it is
// given while it runs.
TEST_F(Probe, AnEndpointSwappingItsChainIsSeenAsIt) {
    // The serial is the only difference between the two certificates, which is enough to give them
    // different fingerprints.
    auto spec = [](long serial) {
        ScanLeafSpec s;
        s.common_name = "swap.localhost";
        s.dns_names = {"swap.localhost"};
        s.serial = serial;
        return s;
    };
    auto before = pki().leaf(spec(9001));
    auto after = pki().leaf(spec(9002));
    testsupport::SwappableTlsEndpoint endpoint(before);
    EXPECT_EQ(probe::probe_target(state_, "swap.localhost", endpoint.port()).served_fingerprint,
              "sha256:" + before.fingerprint_hex);
    // The port stays the same, so the second probe must read the endpoint afresh and not repeat
    // what the first one found.
    endpoint.serve(after);
    EXPECT_EQ(probe::probe_target(state_, "swap.localhost", endpoint.port()).served_fingerprint,
              "sha256:" + after.fingerprint_hex);
}

}  // namespace

namespace {

using monitortest::ScriptedProbe;

// The scripted certificate has an empty serial and no fingerprint. The scan is still written, but
// neither a sighting nor a hostname record follows from it.
TEST_F(ScriptedProbe, AnUnusableCertificateIsStoredButNotObserved) {
    nlohmann::json doc{{"findings",
                        {{{"category", "x"},
                          {"check", "vesko_own"},
                          {"status", "error"},
                          {"severity", "low"},
                          {"deduction", 50},
                          {"description", "d"},
                          {"remediation", "r"}}}},
                       {"certificate",
                        {{"serial", ""},
                         {"subject", "s.example"},
                         {"issuer", "i"},
                         {"sans", {"s.example"}},
                         {"days_to_expiry", 300},
                         {"not_before", "2026-01-01T00:00:00Z"},
                         {"not_after", "2027-01-01T00:00:00Z"}}}};
    testsupport::ScopedEnv v("VESKO_PATH", scanner(doc).c_str());
    auto r = probe::probe_target(state_, "S.Example", 443);
    // The scanner's one finding does not read: the Ostrel's checks alone.
    for (const auto& f : r.findings) EXPECT_NE(f.check, "vesko_own");
    // The dropped finding asked for a deduction of 50, so a full 100 shows that none of it was
    // applied.
    EXPECT_EQ(r.score, 100);
    // The host is stored with the capitals the caller used.
    EXPECT_EQ(one("SELECT hostname FROM scans WHERE id = $1", r.scan_id), "S.Example");
    EXPECT_EQ(one("SELECT count(*) FROM certificate_observations"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records"), "0");
}

// A revocation the scanner saw beside a finding that does not read still
// zeroes the score: the bad finding costs only itself.
TEST_F(ScriptedProbe, OneUnreadableFindingCostsOnlyItself) {
    // The deduction is 0 on purpose: subtraction alone would leave 100 - 0 - 10 = 90, so a score
    // of 0 can come only from the revocation itself.
    const nlohmann::json revoked{{"category", "certificate"}, {"check", "cert_revoked"},
                                 {"status", "fail"},          {"severity", "critical"},
                                 {"deduction", 0},            {"description", "revoked"},
                                 {"remediation", "renew"}};
    const nlohmann::json weak{{"category", "protocol"}, {"check", "weak_thing"},
                              {"status", "fail"},       {"severity", "medium"},
                              {"deduction", 10},        {"description", "d"},
                              {"remediation", "r"}};
    // The unreadable finding sits between the two good ones, so dropping it must not end the
    // reading of those that follow.
    nlohmann::json doc{{"findings", {revoked, {{"check", "broken"}, {"status", "fail"}}, weak}}};
    testsupport::ScopedEnv v("VESKO_PATH", scanner(doc).c_str());
    // Has to exist before the probe runs, or the message about the dropped finding would be
    // missed.
    testsupport::LogCapture logs;
    auto r = probe::probe_target(state_, "r.example", 443);
    EXPECT_EQ(status_of(r, "cert_revoked"), scoring::FindingStatus::Fail);
    EXPECT_EQ(status_of(r, "weak_thing"), scoring::FindingStatus::Fail);
    EXPECT_EQ(status_of(r, "broken"), std::nullopt);
    EXPECT_EQ(r.score, 0);
    // In SQL, joining with a NULL gives NULL, so the absent code is turned into "-" to keep the
    // rest of the row readable.
    EXPECT_EQ(one("SELECT score || ' ' || tier || ' ' || coalesce(verification_code, '-')"
                  " FROM scans WHERE id = $1",
                  r.scan_id),
              "0 " + r.tier + " -");
    EXPECT_NE(r.tier, "Exceptional");
    EXPECT_NE(logs.text().find("probe scan finding dropped"), std::string::npos) << logs.text();
}

// A scanner that spells the digest in upper case with its prefix: the scan
// and the sighting keep the one form an agent's sightings have.
TEST_F(ScriptedProbe, TheServedDigestIsKeptInItsOneForm) {
    // Has letters as well as digits, so that upper-casing really changes it, and is 64 characters
    // long like a real digest.
    const std::string hex = std::string(32, 'c') + std::string(32, '9');
    nlohmann::json doc{{"certificate",
                        {{"serial", "0F"},
                         {"subject", "d.example"},
                         {"issuer", "i"},
                         {"sans", {"d.example"}},
                         {"days_to_expiry", 300},
                         {"fingerprint_sha256", "SHA256:" + core::ascii_upper(hex)},
                         {"not_before", "2026-01-01T00:00:00Z"},
                         {"not_after", "2027-01-01T00:00:00Z"}}}};
    testsupport::ScopedEnv v("VESKO_PATH", scanner(doc).c_str());
    auto r = probe::probe_target(state_, "d.example", 443);
    EXPECT_EQ(r.served_fingerprint, "sha256:" + hex);
    // The scan's certificate info keeps the bare lower-case hex, while the result and the identity
    // key carry the prefix.
    EXPECT_EQ(one("SELECT cert_info_json(cert_info) ->> 'fingerprint_sha256' FROM scans"
                  " WHERE id = $1",
                  r.scan_id),
              hex);
    // Joining all keys into one string also proves that there is exactly one identity.
    EXPECT_EQ(one("SELECT string_agg(identity_key, ',') FROM cert_identities"), "sha256:" + hex);
}

TEST_F(ScriptedProbe, AFailedInsertIsAPersistenceError) {
    // An empty document is enough for the probe to get past the scanner and reach the insert.
    testsupport::ScopedEnv v("VESKO_PATH", scanner(nlohmann::json::object()).c_str());
    // With the table renamed, the insert has nothing to write to, which forces the failure after a
    // successful scan.
    exec("ALTER TABLE scans RENAME TO scans_elsewhere");
    try {
        probe::probe_target(state_, "p.example", 443);
        ADD_FAILURE() << "probe succeeded";
    } catch (const probe::ProbeError& e) {
        EXPECT_EQ(e.probe_kind(), probe::ProbeErrorKind::Persistence);
        EXPECT_STREQ(e.what(), "probe persistence failed: insert probe scan");
    }
    // The hostname record must not outlive the scan that failed to be stored.
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records"), "0");
}

}  // namespace
