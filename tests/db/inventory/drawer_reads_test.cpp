// The endpoint drawer's own reads against a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "db/inventory/drawer_reads.hpp"
#include "support/store_test.hpp"

namespace {

using Opt = std::optional<std::string>;

class DrawerReads : public testsupport::StoreTest {
  protected:
    // Read once per fixture, so ahead_days(30) gives the same text when a row is written and again
    // when the expected value is built.
    core::TimePoint now_ = std::chrono::system_clock::now();
    std::string ago(std::chrono::hours h) { return core::format_canonical(now_ - h); }
    std::string ahead_days(int days) {
        return core::format_canonical(now_ + std::chrono::hours(24 * days));
    }
};

// A discovered certificate names a host by subject, SAN, or a wildcard
// subject exactly one label above it; a "_" in a stored subject is no
// wildcard character.
TEST_F(DrawerReads, IdentityExpiryMatchesOneLabelBelowAWildcard) {
    // Each certificate in this test has its own expiry, 30, 40, 50 or 60 days ahead, so the
    // returned date tells which row was matched.
    add_cert({.target_id = "t1",
              .serial = "w",
              .source = "agent_discovery",
              .not_after = ahead_days(30),
              .subject = "*.zone.example"});
    // In a LIKE pattern "_" stands for any one character. Unescaped, this subject would also match
    // x.axb.example, which the cases below expect to find nothing.
    add_cert({.target_id = "t2",
              .serial = "u",
              .source = "agent_discovery",
              .not_after = ahead_days(40),
              .subject = "*.a_b.example"});
    // alias.example appears in the SAN list alone, so finding it proves that the SANs are
    // searched. The source differs from the rows above and still counts.
    add_cert({.target_id = "t3",
              .serial = "s",
              .source = "renewal_ack",
              .not_after = ahead_days(50),
              .subject = "other.example",
              .sans = R"(["other.example","alias.example"])"});
    // The subject equals the host asked for, and the answer must still be none: a row whose source
    // is "manual" does not count.
    add_cert({.target_id = "t4",
              .serial = "m",
              .source = "manual",
              .not_after = ahead_days(60),
              .subject = "manual.example"});
    struct Case {
        std::string host;
        Opt expiry;
    };
    const std::vector<Case> cases{
        {"www.zone.example", ahead_days(30)},    {"WWW.Zone.Example", ahead_days(30)},
        {"deep.www.zone.example", std::nullopt}, {"zone.example", std::nullopt},
        {"x.a_b.example", ahead_days(40)},       {"x.axb.example", std::nullopt},
        {"alias.example", ahead_days(50)},       {"manual.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto got = db::certificates::identity_cert_not_after(pool(), c.host);
        EXPECT_EQ(got.has_value(), c.expiry.has_value()) << got.value_or("");
        // Presence was compared just above, and this guard keeps a mismatch from dereferencing an
        // empty optional. The times are compared parsed, so two spellings of one instant are
        // equal.
        if (got && c.expiry) {
            EXPECT_EQ(core::parse_rfc3339(*got), core::parse_rfc3339(*c.expiry));
        }
    }
}

// Installs count for a week; deployments only while pending; a serving
// counts only with an existing agent.
TEST_F(DrawerReads, RecentInstallPendingVerificationAndEnrollment) {
    // The renewals below carry a target id and no host, so this scan is what ties t-svc to
    // svc.example on port 443. Without it the lookup by host and port would have nothing to
    // follow.
    add_scan("svc.example", 443, std::nullopt, ago(std::chrono::hours(1)), std::nullopt, "external",
             90, std::string("t-svc"));
    EXPECT_FALSE(db::renewals::has_recent_install_for_target_host_port(pool(), "svc.example", 443));
    // Eight days lies outside the week and six days inside it. Both renewals are "closed", so the
    // difference comes from installed_at and not from the status.
    add_renewal({.target_id = "t-svc",
                 .status = "closed",
                 .installed_at = ago(std::chrono::hours(24 * 8))});
    EXPECT_FALSE(db::renewals::has_recent_install_for_target_host_port(pool(), "svc.example", 443));
    add_renewal({.target_id = "t-svc",
                 .status = "closed",
                 .installed_at = ago(std::chrono::hours(24 * 6))});
    EXPECT_TRUE(db::renewals::has_recent_install_for_target_host_port(pool(), "svc.example", 443));
    EXPECT_FALSE(
        db::renewals::has_recent_install_for_target_host_port(pool(), "svc.example", 8443));

    EXPECT_FALSE(db::cert_deployments::verification_pending_for_hostname(pool(), "svc.example"));
    const auto renewal = add_renewal({.target_id = "t-svc", .status = "installed"});
    // A verified row is written beside the pending one, so the check must find the pending
    // deployment even though another for the same host and port is already done.
    for (const char* status : {"verified", "pending"})
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
            " deployed_at, verify_after, verification_status, created_at, updated_at)"
            " VALUES (gen_random_uuid(), $1::uuid, 'svc.example', 443, 'sha256:aa',"
            " canonical_now(), canonical_now(), $2, canonical_now(), canonical_now())",
            renewal, std::string(status));
    EXPECT_TRUE(db::cert_deployments::verification_pending_for_hostname(pool(), "svc.example"));
    EXPECT_FALSE(db::cert_deployments::verification_pending_for_hostname(pool(), "x.example"));

    EXPECT_FALSE(db::inventory::is_vesko_enrolled_for_host_port(pool(), "svc.example", 443));
    // The agent is suspended and still counts as enrolled: what matters is that the agent exists,
    // not its status. The answer is also tied to the port, so 8443 stays false.
    add_serving("svc.example", 443, add_agent("vesko-a", "suspended"));
    EXPECT_TRUE(db::inventory::is_vesko_enrolled_for_host_port(pool(), "svc.example", 443));
    EXPECT_FALSE(db::inventory::is_vesko_enrolled_for_host_port(pool(), "svc.example", 8443));
}

// The covering wildcard's delivery mode counts only while its record is managed.
TEST_F(DrawerReads, WildcardParentDeliveryModeNeedsAManagedParent) {
    const auto agent = add_agent("vesko-a");
    add_serving("*.zone.example", 443, agent);
    exec("UPDATE servings SET delivery_mode = 'vesko_local' WHERE hostname = '*.zone.example'");
    EXPECT_EQ(db::servings::wildcard_parent_delivery_mode(pool(), " WWW.zone.example "),
              Opt("vesko_local"));
    EXPECT_EQ(db::servings::wildcard_parent_delivery_mode(pool(), "deep.www.zone.example"),
              std::nullopt);
    EXPECT_EQ(db::servings::wildcard_parent_delivery_mode(pool(), "localhost"), std::nullopt);
    // The serving and its delivery_mode stay as they were. Changing the state of the hostname
    // record alone must turn the answer to none.
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged'"
        " WHERE hostname = '*.zone.example'");
    EXPECT_EQ(db::servings::wildcard_parent_delivery_mode(pool(), "www.zone.example"),
              std::nullopt);
}

// The newest completed pre-flight for the host speaks; an empty path or a
// result that is no JSON says nothing.
TEST_F(DrawerReads, AdoptableKeyPathFromTheNewestCompletedPreflight) {
    const auto agent = add_agent("vesko-a");
    // The host travels in the command's JSON payload as primary_domain and is pasted in unescaped,
    // so pass plain host names. The result and completion time are set by a separate UPDATE, which
    // lets a test place each pre-flight freely in time.
    const auto preflight = [&](const std::string& host, const std::string& status,
                               const std::string& result, const std::string& completed_at) {
        const auto id = add_command(agent, "renewal_preflight",
                                    R"({"primary_domain":")" + host + R"("})", status);
        exec("UPDATE commands SET result = $2, completed_at = $3 WHERE id = $1::uuid", id, result,
             completed_at);
    };
    EXPECT_EQ(db::commands::latest_adoptable_key_path(pool(), "svc.example"), std::nullopt);
    preflight("svc.example", "completed", R"({"adoptable_key_path":"/etc/ssl/old.key"})",
              ago(std::chrono::hours(3)));
    // This one and the next are newer than the three-hour-old result, but one failed and the other
    // belongs to another host, so the old path must still be returned.
    preflight("svc.example", "failed", R"({"adoptable_key_path":"/etc/ssl/failed.key"})",
              ago(std::chrono::hours(1)));
    preflight("other.example", "completed", R"({"adoptable_key_path":"/etc/ssl/other.key"})",
              ago(std::chrono::hours(1)));
    EXPECT_EQ(db::commands::latest_adoptable_key_path(pool(), "svc.example"),
              Opt("/etc/ssl/old.key"));
    // Completed two hours ago, this is newer than the usable result from three hours ago. The
    // empty path must give none rather than fall back to the older key.
    preflight("svc.example", "completed", R"({"adoptable_key_path":""})",
              ago(std::chrono::hours(2)));
    EXPECT_EQ(db::commands::latest_adoptable_key_path(pool(), "svc.example"), std::nullopt);
    // Newest again at one hour. The text cannot be parsed, and the read must answer none instead
    // of throwing.
    preflight("svc.example", "completed", "not json", ago(std::chrono::hours(1)));
    EXPECT_EQ(db::commands::latest_adoptable_key_path(pool(), "svc.example"), std::nullopt);
}

// The Vesko's reported files of a certificate; a stored value that is no
// list of files reads as none.
TEST_F(DrawerReads, CertificateFilesOfTheVesko) {
    const auto obs = add_cert({.target_id = "t1", .serial = "f1", .source = "agent_discovery"});
    // A file list belongs to the agent that reported it, so vesko_id is set along with it. The
    // same certificate asked for with "v2" must give an empty list.
    exec(
        "UPDATE certificate_observations SET vesko_id = 'v1',"
        " cert_files = '[{\"path\":\"/etc/ssl/a.pem\",\"shape\":\"fullchain\",\"cert_count\":2}]'"
        " WHERE id = $1",
        obs);
    const auto files = db::certificates::files_for_certificate(pool(), "f1", "CN=Test CA", "v1");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "/etc/ssl/a.pem");
    EXPECT_EQ(files[0].shape, "fullchain");
    EXPECT_EQ(files[0].cert_count, 2);
    EXPECT_TRUE(db::certificates::files_for_certificate(pool(), "f1", "CN=Test CA", "v2").empty());
    // This is valid JSON of the wrong shape, an object where an array is expected, so a check that
    // merely parses the text would not be enough.
    exec("UPDATE certificate_observations SET cert_files = '{\"path\": 1}' WHERE id = $1", obs);
    EXPECT_TRUE(db::certificates::files_for_certificate(pool(), "f1", "CN=Test CA", "v1").empty());
}

}  // namespace
