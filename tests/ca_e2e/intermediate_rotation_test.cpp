// Intermediate rotation against the real binary: a crash at any step leaves
// a CA that starts with one whole pair whose records match it, and the
// certificates of the earlier intermediate keep their status.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "ca_e2e/harness.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ca_e2e::CaServer;
using ca_e2e::openssl;

namespace {

void add_approval(CaServer& s, const std::string& id) {
    s.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO approval_requests (id, gate_type, target_kind, requester_actor, "
            "requester_actor_type, requested_at, status, created_at, updated_at) VALUES ($1, "
            "'ca.intermediate.rotate', 'intermediate_ca', 'user:caadmin', 'human', "
            "'2026-01-01T00:00:00+00:00', 'approved', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            id);
    });
}

testsupport::HttpResult rotate(CaServer& s, const std::string& approval) {
    return s.post_json("/api/admin/ca/rotate?approval_request_id=" + approval, "",
                       s.admin_cookie());
}

// "AB:CD:..." as the CA writes fingerprints.
std::string fingerprint_of(const fs::path& cert) {
    const auto r = openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()});
    const auto eq = r.out.find('=');
    if (r.code != 0 || eq == std::string::npos) return "unreadable: " + r.out;
    return r.out.substr(eq + 1, r.out.find_first_of("\r\n", eq) - eq - 1);
}

bool key_matches_cert(const CaServer& s) {
    const auto key = openssl({"pkey", "-in", (s.ca_dir() / "intermediate_key.pem").string(),
                              "-passin", "pass:" + s.env.at("KORVANE_CA_KEY_PASSPHRASE"),
                              "-pubout"});
    const auto cert = openssl({"x509", "-in", s.intermediate_file().string(), "-noout", "-pubkey"});
    return key.code == 0 && cert.code == 0 && key.out == cert.out;
}

std::set<std::string> ca_dir_files(const CaServer& s) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(s.ca_dir())) out.insert(e.path().filename());
    return out;
}

// Killed at each step of a rotation and started again: the CA comes up with
// the old pair or the new one, never a mix, and the keystore and the
// version history name the pair the files hold.
TEST(IntermediateRotationCrash, EveryStepLeavesOneWholePairOnRecord) {
    KORVANE_REQUIRE_DB();
    struct Case {
        const char* step;
        bool rotated;  // the new pair is the one in force afterwards
    };
    const std::vector<Case> cases{
        {"staged", false},       {"recorded", true}, {"key_installed", true},
        {"installed", true},     {"switched", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        CaServer s;
        s.env["KORVANE_TEST_ROTATION_CRASH_AT"] = c.step;
        ASSERT_TRUE(s.start());
        const auto before = s.issue(s.admin_cookie(), "before", {"before.corp.internal"});
        ASSERT_EQ(before.status, 200) << before.body;
        const auto old_int = s.work / "old-intermediate.pem";
        fs::copy_file(s.intermediate_file(), old_int);
        const auto old_fp = fingerprint_of(old_int);
        const auto files = ca_dir_files(s);

        add_approval(s, "appr-1");
        const auto r = rotate(s, "appr-1");
        EXPECT_EQ(r.status, 0) << r.body;
        ASSERT_TRUE(s.process().wait_exit(30s)) << s.process().output();
        // What a write killed half-way leaves behind.
        ca_e2e::write_file(s.ca_dir() / "intermediate_key.pem.tmp-Ab3dE9", "partial");

        s.env.erase("KORVANE_TEST_ROTATION_CRASH_AT");
        ASSERT_TRUE(s.start());
        EXPECT_TRUE(key_matches_cert(s));
        EXPECT_EQ(ca_dir_files(s), files);
        const auto fp = fingerprint_of(s.intermediate_file());
        EXPECT_EQ(fp == old_fp, !c.rotated) << fp;
        EXPECT_EQ(s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'"), fp);
        EXPECT_EQ(s.scalar("SELECT key_fingerprint FROM ca_intermediate_versions WHERE status = "
                           "'active'"),
                  fp);
        EXPECT_EQ(s.scalar("SELECT string_agg(version || ':' || status, ',' ORDER BY version) "
                           "FROM ca_intermediate_versions"),
                  c.rotated ? "1:retired,2:active" : "1:active");
        // Killed before the approval was spent, it is still good.
        EXPECT_EQ(s.scalar("SELECT consumed_at IS NOT NULL FROM approval_requests"),
                  c.rotated ? "t" : "f");

        // What was issued before keeps its status, what is issued now
        // chains to the pair in force.
        EXPECT_EQ(s.ocsp_status(before.cert_file, old_int), "good");
        const auto after = s.issue(s.admin_cookie(), "after", {"after.corp.internal"});
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_EQ(openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                           s.intermediate_file().string(), after.cert_file.string()})
                      .code,
                  0);
        if (!c.rotated) {
            const auto again = rotate(s, "appr-1");
            EXPECT_EQ(again.status, 200) << again.body << s.process().output();
            EXPECT_TRUE(key_matches_cert(s));
        }
    }
}

// A CA folder that cannot take the new files: the rotation fails before
// the approval is spent and the CA keeps signing with the intermediate on
// record.
TEST(IntermediateRotationCrash, UnwritableCaFolderChangesNothing) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto old_fp = fingerprint_of(s.intermediate_file());
    // A directory where the staged certificate goes (the tests run as root,
    // so modes would not stop the write).
    fs::create_directory(s.ca_dir() / ".intermediate_cert.pem.new");
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(s.process().output().find("Failed to persist rotated intermediate cert to filesystem"),
              std::string::npos);
    EXPECT_EQ(s.scalar("SELECT consumed_at IS NULL FROM approval_requests"), "t");
    EXPECT_FALSE(fs::exists(s.ca_dir() / ".intermediate_key.pem.new"));
    const auto leaf = s.issue(s.admin_cookie(), "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    EXPECT_EQ(fingerprint_of(s.intermediate_file()), old_fp);
    EXPECT_EQ(openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                       s.intermediate_file().string(), leaf.cert_file.string()})
                  .code,
              0);
    EXPECT_EQ(s.scalar("SELECT string_agg(version || ':' || status, ',') FROM "
                       "ca_intermediate_versions"),
              "1:active");

    fs::remove(s.ca_dir() / ".intermediate_cert.pem.new");
    const auto again = rotate(s, "appr-1");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(key_matches_cert(s));
}

// With the root key offline the CA cannot rotate: the refusal spends no
// approval.
TEST(IntermediateRotationCrash, CeremonyModeKeepsTheApproval) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.admin_cookie();
    s.stop();
    fs::remove(s.ca_dir() / "root_key.pem");
    ASSERT_TRUE(s.start());
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(s.process().output().find("Intermediate rotation requires the root key"),
              std::string::npos);
    EXPECT_EQ(s.scalar("SELECT consumed_at IS NULL FROM approval_requests"), "t");
    EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type = 'approval_consumed'"),
              "0");
}

}  // namespace
