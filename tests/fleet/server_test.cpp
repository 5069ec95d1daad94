// Start-up of the fleet pieces in the real binary: the signer provisioned
// once and kept, and the enrollment listener's certificate.
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>

#include "support/database.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Returns the first column of the first row as text. The query must yield a row with a non-null
// value there, because [0][0] is read without a size check and as<std::string>() throws on null.
std::string scalar(testsupport::TestDatabase& db, const std::string& sql) {
    return db.pool()->autocommit(
        [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::string>(); });
}

// The certificate a TLS listener presents, as openssl prints it.
std::string presented_cert(const std::string& port, const std::string& dir) {
    auto hello = testsupport::run_captured(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost"});
    const auto b = hello.out.find("-----BEGIN CERTIFICATE-----");
    const auto e = hello.out.find("-----END CERTIFICATE-----");
    // The raw openssl output is returned instead of failing here, so the caller's HasSubstr checks
    // fail and print what the listener really said.
    if (b == std::string::npos || e == std::string::npos) return "no certificate: " + hello.out;
    const auto file = dir + "/presented.pem";
    // The end marker is 25 characters long, so e + 25 - b keeps it whole, from BEGIN through the
    // last dash. The temporary stream closes at the end of the statement, so the file is flushed
    // before openssl reads it.
    std::ofstream(file) << hello.out.substr(b, e + 25 - b) << "\n";
    return testsupport::run_captured({"openssl", "x509", "-in", file, "-noout", "-subject", "-ext",
                                      "subjectAltName,extendedKeyUsage"})
        .out;
}

}  // namespace

TEST(FleetServer, SignerIsProvisionedOnceAndEnrollmentPresentsTheOstrel) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    // Both processes below get this same env, so the second one meets the database and CA folder
    // the first one left behind.
    auto env = testsupport::base_env(db.url());
    const auto ui = "http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health";
    std::string kid;
    {
        // The inner scope destroys the first process object before the second is built on the same
        // ports.
        testsupport::OstrelProcess p({}, env);
        ASSERT_TRUE(p.wait_http(ui, 60s)) << p.output();
        const auto out = p.output();
        const auto fp = scalar(db, "SELECT fingerprint FROM ca_keystore WHERE id = "
                                   "'acceptance-policy-signer'");
        // The key id is the first 16 characters of the stored fingerprint.
        kid = fp.substr(0, 16);
        EXPECT_THAT(out, HasSubstr("acceptance-policy signer generated and persisted kid=" + kid));
        EXPECT_THAT(out, HasSubstr("Acceptance-policy NATS publisher disabled because Vesko NATS "
                                   "is not configured"));
        const auto cert = presented_cert(env.at("KORVANE_ENROLL_PORT"),
                                         env.at("KORVANE_CA_DIR") + "/..");
        EXPECT_THAT(cert, HasSubstr("CN = ostrel"));
        EXPECT_THAT(cert, HasSubstr("O = Korvane Ostrel"));
        EXPECT_THAT(cert, HasSubstr("DNS:ostrel, DNS:localhost"));
        EXPECT_THAT(cert, HasSubstr("TLS Web Server Authentication"));
    }
    testsupport::OstrelProcess again({}, env);
    ASSERT_TRUE(again.wait_http(ui, 60s)) << again.output();
    EXPECT_THAT(again.output(), Not(HasSubstr("acceptance-policy signer generated")));
    // SQL substr counts from 1, so this is the same 16-character prefix as substr(0, 16) above. A
    // signer generated anew at the second start would change it even if nothing were logged.
    EXPECT_EQ(scalar(db, "SELECT substr(fingerprint, 1, 16) FROM ca_keystore WHERE id = "
                         "'acceptance-policy-signer'"),
              kid);
}
