// The default ACME account at start-up of the real binary, against pebble.
#include <gtest/gtest.h>

#include <chrono>

#include "ca/rotate.hpp"
#include "crypto/primitives.hpp"
#include "support/database.hpp"
#include "support/ostrel_process.hpp"
#include "support/pebble.hpp"

using namespace std::chrono_literals;

namespace {

// Starts the server binary four times on one database and reads each outcome from the process
// output and the newest posture row in the audit log. The starts depend on each other: the first
// runs without an ACME address, the second registers an account, the third must find that account
// again, and the fourth meets it sealed under a different passphrase. Changes to the environment
// and the tables are made between starts, since each start is a separate process.
std::string health_url(const std::map<std::string, std::string>& env) {
    return "http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health";
}

// Starts the server, waits until it serves, and returns what it logged.
std::string start_and_log(const std::map<std::string, std::string>& env) {
    testsupport::OstrelProcess p({}, env);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The output is attached to show why the server did not come up.
    EXPECT_TRUE(p.wait_http(health_url(env), 60s)) << p.output();
    return p.output();
}

// Each start is expected to add a row, so the newest one belongs to the start just made. Without a
// row the result is empty, and the searches in it fail.
std::string posture_detail(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        auto r = tx.exec(
            "SELECT detail FROM audit_log WHERE event_type = 'crypto_posture_started' ORDER BY "
            "created_at DESC LIMIT 1");
        return r.empty() ? std::string() : std::string(r[0][0].c_str());
    });
}

TEST(DefaultAcmeAccount, RegisteredRestoredAndStranded) {
    KORVANE_REQUIRE_DB();
    KORVANE_REQUIRE_PEBBLE();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    testsupport::Pebble pebble;
    auto env = testsupport::base_env(db.url());

    // Unset: said once, and the posture says so.
    auto log = start_and_log(env);
    EXPECT_NE(log.find("ACME not configured (set ACME_EMAIL to enable)"), std::string::npos);
    EXPECT_NE(posture_detail(*pool).find("ACME_EMAIL is not set"), std::string::npos);

    // Both directory addresses are pointed at pebble before ACME_EMAIL is set, so the registration
    // that follows goes to the local CA.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "UPDATE acme_providers SET directory_url = $1, staging_directory_url = $1 WHERE id = "
            "'letsencrypt'",
            pebble.directory_url());
    });
    env["ACME_EMAIL"] = "ops@example.test";
    // Pebble's certificate comes from its own test CA, which the server process has to trust to
    // reach the directory.
    env["SSL_CERT_FILE"] = pebble.ca_file();
    log = start_and_log(env);
    EXPECT_NE(log.find("Initializing ACME client"), std::string::npos) << log;
    EXPECT_NE(log.find("Persisted new ACME account credentials to database"), std::string::npos)
        << log;
    EXPECT_NE(posture_detail(*pool).find("OpenSSL ES256 JWS over the OpenSSL HTTPS client"),
              std::string::npos);
    const auto ids = pool->autocommit([](pqxx::nontransaction& tx) {
        std::vector<std::string> out;
        for (const auto& r : tx.exec("SELECT id FROM acme_accounts ORDER BY id"))
            out.emplace_back(r[0].c_str());
        return out;
    });
    // The account id is the address joined to the environment name by a colon.
    EXPECT_EQ(ids, std::vector<std::string>{"ops@example.test:production"});

    log = start_and_log(env);
    EXPECT_NE(log.find("Restored existing ACME account from database"), std::string::npos) << log;
    // Registering again would also give a working client, so the absence of this line is what
    // shows that the stored account was used.
    EXPECT_EQ(log.find("Persisted new ACME account"), std::string::npos) << log;

    // The row sealed under another passphrase: reported, start-up goes on.
    pool->autocommit([](pqxx::nontransaction& tx) {
        // The label is the one used for account credentials, so the passphrase is the part that
        // differs.
        const auto sealed = crypto::encrypt_aes256gcm(
            crypto::view("some-other-passphrase"), crypto::view(ca::rotate::kAcmeAccountLabel),
            crypto::view(R"({"id":"x","key_pkcs8":"y","directory":null})"));
        // No WHERE is needed: the check above found exactly one account.
        tx.exec_params("UPDATE acme_accounts SET creds_enc = $1",
                       pqxx::binarystring(std::string(sealed.begin(), sealed.end())));
    });
    log = start_and_log(env);
    EXPECT_NE(log.find("stranded ACME account: stored credentials cannot be decrypted under the "
                       "boot passphrase - CA passphrase rotated?"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to initialize ACME client"), std::string::npos) << log;
    EXPECT_NE(posture_detail(*pool).find("ACME client initialisation failed: stored ACME "
                                         "credentials for ops@example.test:production"),
              std::string::npos)
        << posture_detail(*pool);
}

}  // namespace
