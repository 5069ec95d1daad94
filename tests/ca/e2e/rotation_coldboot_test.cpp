// Passphrase rotation and the cold-boot listener against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca/rotate.hpp"
#include "ca/e2e/harness.hpp"
#include "runtime/cli.hpp"
#include "db/base/pool.hpp"
#include "support/pki.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ca_e2e::CaServer;
using ca_e2e::openssl;

namespace {

const std::string kRotated =
    "CA passphrase rotated. Update KORVANE_CA_KEY_PASSPHRASE wherever it is configured and record "
    "the new passphrase for disaster recovery - encrypted backups and keystore restores need it. "
    "Previously issued KOR verification codes no longer verify.\n";

bool key_opens(const fs::path& file, const std::string& passphrase) {
    return openssl({"pkey", "-in", file.string(), "-passin", "pass:" + passphrase, "-noout"})
               .code == 0;
}

TEST(CaRotation, NewPassphraseOpensEverythingAndOldLeavesStillVerify) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    const std::string old_pass = s.env.at("KORVANE_CA_KEY_PASSPHRASE");
    ASSERT_TRUE(s.start());
    const auto cookie = s.admin_cookie();
    const auto leaf = s.issue(cookie, "before", {"before.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    const auto root_pem = ca_e2e::read_file(s.root_file());
    s.stop();

    // A key file left readable by others is not rewritten with that mode.
    std::filesystem::permissions(s.ca_dir() / "intermediate_key.pem", std::filesystem::perms(0644));
    const auto file = s.work / "new-pass";
    ca_e2e::write_file(file, "  a much longer new passphrase\n");
    const auto r = testsupport::run_ostrel(
        {"rotate-ca-passphrase", "--new-passphrase-file", file.string()}, s.env, 60s);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(kRotated), std::string::npos) << r.out;
    const std::string new_pass = "a much longer new passphrase";

    for (const char* f : {"root_key.pem", "intermediate_key.pem"}) {
        EXPECT_TRUE(key_opens(s.ca_dir() / f, new_pass)) << f;
        EXPECT_FALSE(key_opens(s.ca_dir() / f, old_pass)) << f;
        EXPECT_EQ(ca_e2e::mode_of(s.ca_dir() / f), 0600u) << f;
    }
    // Root, intermediate and the acceptance-policy signer.
    EXPECT_EQ(s.scalar("SELECT count(*) FROM ca_keystore WHERE key_pem IS NOT NULL AND "
                       "updated_by = 'rotate-ca-passphrase'"),
              "3");

    // The old passphrase no longer starts the server; the new one does.
    const auto refused = testsupport::run_ostrel({}, s.env, 60s);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find("failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE"),
              std::string::npos)
        << refused.out;

    s.env["KORVANE_CA_KEY_PASSPHRASE"] = new_pass;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(ca_e2e::read_file(s.root_file()), root_pem);
    const auto verify = openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                                 s.intermediate_file().string(), leaf.cert_file.string()});
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_EQ(s.ocsp_status(leaf.cert_file), "good");
    const auto after = s.issue(s.admin_cookie(), "after", {"after.corp.internal"});
    EXPECT_EQ(after.status, 200) << after.body;

    // A restore from the keystore works under the new passphrase too.
    s.stop();
    fs::remove_all(s.ca_dir());
    ASSERT_TRUE(s.start());
    EXPECT_EQ(ca_e2e::read_file(s.root_file()), root_pem);
}

TEST(CaRotation, RefusalsChangeNothing) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.stop();
    const auto before = s.scalar("SELECT string_agg(key_pem, ',' ORDER BY id) FROM ca_keystore");
    struct Case {
        const char* file_text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"  \n", "new passphrase is empty"},
        {"short one\n", "new passphrase is shorter than 12 characters"},
        {"integration-test-passphrase\n", "new passphrase is identical to the current one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto file = s.work / "pass";
        ca_e2e::write_file(file, c.file_text);
        const auto r = testsupport::run_ostrel(
            {"rotate-ca-passphrase", "--new-passphrase-file", file.string()}, s.env, 60s);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find("Error: " + c.error), std::string::npos) << r.out;
    }
    // A wrong current passphrase does not open the keystore.
    auto env = s.env;
    env["KORVANE_CA_KEY_PASSPHRASE"] = "some other passphrase";
    const auto file = s.work / "pass";
    ca_e2e::write_file(file, "a perfectly long passphrase");
    const auto r = testsupport::run_ostrel(
        {"rotate-ca-passphrase", "--new-passphrase-file", file.string()}, env, 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("current passphrase does not open the CA keystore - check "
                         "KORVANE_CA_KEY_PASSPHRASE"),
              std::string::npos)
        << r.out;
    const auto missing = testsupport::run_ostrel(
        {"rotate-ca-passphrase", "--new-passphrase-file", (s.work / "nope").string()}, s.env, 60s);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("Error: read new passphrase file " + (s.work / "nope").string()),
              std::string::npos)
        << missing.out;
    EXPECT_EQ(s.scalar("SELECT string_agg(key_pem, ',' ORDER BY id) FROM ca_keystore"), before);
}

TEST(CaRotation, KeyFileThatDoesNotOpenRefusesBeforeAnythingChanges) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    const std::string old_pass = s.env.at("KORVANE_CA_KEY_PASSPHRASE");
    ASSERT_TRUE(s.start());
    s.stop();
    const auto key = s.ca_dir() / "intermediate_key.pem";
    const auto other = s.work / "other.pem";
    ASSERT_EQ(openssl({"pkey", "-in", key.string(), "-passin", "pass:" + old_pass, "-aes256",
                       "-passout", "pass:another passphrase", "-out", other.string()})
                  .code,
              0);
    fs::copy_file(other, key, fs::copy_options::overwrite_existing);
    const auto keystore = s.scalar("SELECT string_agg(key_pem, ',' ORDER BY id) FROM ca_keystore");
    const auto root_key = ca_e2e::read_file(s.ca_dir() / "root_key.pem");

    const auto file = s.work / "new-pass";
    ca_e2e::write_file(file, "a much longer new passphrase");
    const auto r = testsupport::run_ostrel(
        {"rotate-ca-passphrase", "--new-passphrase-file", file.string()}, s.env, 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: decrypt on-disk intermediate_key.pem with the current passphrase: "
                         "failed to decrypt CA key"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.scalar("SELECT string_agg(key_pem, ',' ORDER BY id) FROM ca_keystore"), keystore);
    EXPECT_EQ(ca_e2e::read_file(s.ca_dir() / "root_key.pem"), root_key);
    for (const auto& e : fs::directory_iterator(s.ca_dir()))
        EXPECT_EQ(e.path().filename().string().find(".rotating"), std::string::npos) << e.path();
}

namespace {
std::string g_stop_at;
}

// The rotation is cut off (the process ends, nothing is cleaned up) at each
// step; the server then starts with whichever passphrase the keystore opens
// under, and a later rotation from there still works.
TEST(CaRotation, InterruptedAtEachStepStartsWithThePassphraseTheStateSays) {
    KORVANE_REQUIRE_DB();
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string next = "interrupted rotation passphrase";
    struct Step {
        const char* name;
        bool committed;
    };
    for (const Step step :
         {Step{"key files staged", false}, Step{"before commit", false}, Step{"committed", true},
          Step{"root_key.pem installed", true}, Step{"intermediate_key.pem installed", true}}) {
        SCOPED_TRACE(step.name);
        CaServer s;
        const std::string old_pass = s.env.at("KORVANE_CA_KEY_PASSPHRASE");
        ASSERT_TRUE(s.start());
        s.stop();
        g_stop_at = step.name;
        const std::string url = s.db().url();
        const std::string dir = s.ca_dir().string();
        EXPECT_EXIT(
            {
                auto pool = db::connect(url);
                ca::rotate::set_rotation_step_hook_for_tests([](std::string_view at) {
                    if (at == g_stop_at) std::_Exit(77);
                });
                ca::rotate::rotate_passphrase(*pool, dir, old_pass, next, false,
                                              cli::development_ca_passphrase());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(77), "");

        auto& pool = *s.db().pool();
        const bool under_new = ca::rotate::passphrase_matches_keystore(pool, next);
        EXPECT_EQ(under_new, step.committed);
        EXPECT_EQ(ca::rotate::passphrase_matches_keystore(pool, old_pass), !step.committed);
        const std::string state_pass = under_new ? next : old_pass;
        s.env["KORVANE_CA_KEY_PASSPHRASE"] = state_pass;
        ASSERT_TRUE(s.start());
        const auto leaf = s.issue(s.admin_cookie(), "leaf", {"leaf.corp.internal"});
        EXPECT_EQ(leaf.status, 200) << leaf.body;
        s.stop();
        for (const char* f : {"root_key.pem", "intermediate_key.pem"})
            EXPECT_TRUE(key_opens(s.ca_dir() / f, state_pass)) << f;

        const auto file = s.work / "third-pass";
        ca_e2e::write_file(file, "the third passphrase of this test");
        const auto r = testsupport::run_ostrel(
            {"rotate-ca-passphrase", "--new-passphrase-file", file.string()}, s.env, 60s);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        s.env["KORVANE_CA_KEY_PASSPHRASE"] = "the third passphrase of this test";
        ASSERT_TRUE(s.start());
        s.stop();
        for (const auto& e : fs::directory_iterator(s.ca_dir()))
            EXPECT_EQ(e.path().filename().string().find(".rotating"), std::string::npos)
                << e.path();
    }
}

// Polls `fn` until it holds or the deadline passes.
template <class F>
bool eventually(F fn, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return fn();
}

TEST(CaColdBoot, ServesCrlAndOcspWhileNatsIsDownThenBindsTheRealListeners) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    // A revoked and a good leaf from an earlier run without NATS.
    ASSERT_TRUE(s.start());
    const auto cookie = s.admin_cookie();
    const auto gone = s.issue(cookie, "gone", {"gone.corp.internal"});
    const auto kept = s.issue(cookie, "kept", {"kept.corp.internal"});
    ASSERT_EQ(gone.status, 200) << gone.body;
    ASSERT_EQ(kept.status, 200) << kept.body;
    ASSERT_EQ(s.post_json("/api/ca/revoke/" + gone.serial, "", cookie).status, 200);
    s.stop();

    const auto nats_port = testsupport::free_port();
    // The URL's password must never reach the log.
    s.env["KORVANE_VESKO_NATS_URL"] =
        "nats://ostrel:nats-url-secret@127.0.0.1:" + std::to_string(nats_port);
    auto& p = s.spawn();
    ASSERT_TRUE(p.wait_http(s.vesko("/health"), 60s)) << p.output();
    ASSERT_TRUE(eventually(
        [&] {
            return p.output().find("\"retry_in_secs\":2") != std::string::npos ||
                   p.output().find("retry_in_secs=2") != std::string::npos;
        },
        30s))
        << p.output();
    const auto out = p.output();
    EXPECT_NE(out.find("Cold-boot: serving OCSP/CRL/health so NATS can staple before the Ostrel "
                       "requires it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Vesko NATS connect failed - veskos will not receive commands; retrying "
                       "(bootstrap OCSP endpoint stays up so NATS can staple)"),
              std::string::npos)
        << out;

    const auto health = testsupport::http_get(s.vesko("/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(testsupport::http_get(s.vesko("/readyz")).status, 404);
    EXPECT_EQ(testsupport::http_get(s.ui("/health")).status, 0) << "UI listener not bound yet";
    const auto crl = testsupport::http_get(s.vesko("/api/ca/crl.pem"));
    ASSERT_EQ(crl.status, 200);
    EXPECT_EQ(crl.header("cache-control"), "max-age=3600");
    const auto crl_file = s.work / "cold.crl";
    ca_e2e::write_file(crl_file, crl.body);
    const auto text = openssl({"crl", "-in", crl_file.string(), "-noout", "-text", "-CAfile",
                               s.intermediate_file().string()});
    EXPECT_NE(text.out.find("verify OK"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Serial Number: " + gone.serial), std::string::npos) << text.out;
    EXPECT_EQ(s.ocsp_status(gone.cert_file), "revoked");
    EXPECT_EQ(s.ocsp_status(kept.cert_file), "good");
    testsupport::HttpOptions none;
    EXPECT_EQ(testsupport::http_request("POST", s.vesko("/api/ca/ocsp"), "x", none).status, 415);

    // NATS comes up on that port: the process connects and binds the real
    // listeners on the same address.
    ca_e2e::NatsServer nats(s.work, nats_port);
    ASSERT_TRUE(nats.ready()) << ca_e2e::read_file(s.work / "nats.log");
    ASSERT_TRUE(p.wait_http(s.ui("/health"), 60s)) << p.output();
    EXPECT_TRUE(
        eventually([&] { return testsupport::http_get(s.vesko("/readyz")).status != 404; }, 30s));
    const auto later = p.output();
    EXPECT_NE(later.find("Connected to NATS for Vesko\xE2\x86\x94Ostrel channel"),
              std::string::npos)
        << later;
    EXPECT_NE(later.find("Cold-boot: bootstrap OCSP/CRL listener stopped; real vesko REST "
                         "listener will bind"),
              std::string::npos)
        << later;
    EXPECT_TRUE(p.running()) << later;
    EXPECT_EQ(later.find("nats-url-secret"), std::string::npos) << later;
    EXPECT_NE(later.find("nats://***@127.0.0.1:"), std::string::npos) << later;
    EXPECT_EQ(s.ocsp_status(gone.cert_file), "revoked");
}

}  // namespace

namespace {

// Where the Vesko REST listener terminates TLS itself, so does the cold-boot
// listener in its place, with the same certificate.
TEST(CaColdBoot, ServesOverTheVeskoRestTlsSetting) {
    KORVANE_REQUIRE_DB();
    testsupport::TestPki pki;
    CaServer s;
    s.env["KORVANE_TLS_CERT"] = pki.server().cert_file;
    s.env["KORVANE_TLS_KEY"] = pki.server().key_file;
    s.env["KORVANE_VESKO_NATS_URL"] =
        "nats://127.0.0.1:" + std::to_string(testsupport::free_port());
    const std::string base = "https://127.0.0.1:" + s.env.at("KORVANE_VESKO_REST_PORT");
    auto& p = s.spawn();
    ASSERT_TRUE(p.wait_http(base + "/health", 60s, pki.ca_file())) << p.output();
    testsupport::HttpOptions tls;
    tls.ca_file = pki.ca_file();
    const auto crl = testsupport::http_get(base + "/api/ca/crl.pem", tls);
    EXPECT_EQ(crl.status, 200) << crl.error;
    EXPECT_NE(crl.body.find("-----BEGIN X509 CRL-----"), std::string::npos) << crl.body;
    // Plain HTTP is not served there.
    EXPECT_EQ(testsupport::http_get(s.vesko("/health")).status, 0);
}

}  // namespace
