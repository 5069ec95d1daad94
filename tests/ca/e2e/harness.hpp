#pragma once
// The built-in CA against the real binary: a database, a CA directory, the
// server process, and the openssl command-line tool as the judge of what the
// CA wrote and signed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace ca_e2e {

struct Shell {
    int code = -1;
    std::string out;  // stdout and stderr
};

// Runs `openssl` with the arguments (no shell in between).
Shell openssl(const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
unsigned mode_of(const std::filesystem::path& p);  // permission bits

// A key pair and CSR made by openssl for the DNS names (first one is the CN).
struct Csr {
    std::string pem;
    std::filesystem::path key_file;
};

using NatsServer = testsupport::NatsServer;

class CaServer {
  public:
    // A fresh database and CA directory; nothing runs yet.
    CaServer();
    ~CaServer();

    std::map<std::string, std::string> env;
    std::filesystem::path work;  // scratch files of this test
    std::filesystem::path ca_dir() const { return env.at("KORVANE_CA_DIR"); }
    testsupport::TestDatabase& db() { return *db_; }

    // Starts the server and waits until the UI listener answers.
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Starts the server without waiting for anything.
    testsupport::OstrelProcess& spawn();
    void stop();
    testsupport::OstrelProcess& process() { return *server_; }

    std::string ui(const std::string& path) const;
    std::string vesko(const std::string& path) const;

    // A super_admin made with `create-admin --password-file`, signed in.
    std::string admin_cookie();
    testsupport::HttpResult post_json(const std::string& path, const std::string& body,
                                      const std::string& cookie) const;

    // A P-256 key unless `newkey` gives the openssl req -newkey arguments.
    Csr make_csr(const std::string& stem, const std::vector<std::string>& names,
                 const std::vector<std::string>& newkey = {}) const;
    // POST /api/ca/issue for the names; the parsed answer.
    struct Issued {
        long status = 0;
        std::string body;
        std::string cert_pem, ca_pem, serial;
        std::filesystem::path cert_file;
    };
    Issued issue(const std::string& cookie, const std::string& stem,
                 const std::vector<std::string>& names);

    // The CA certificates as files for openssl.
    std::filesystem::path root_file() const { return ca_dir() / "root_cert.pem"; }
    std::filesystem::path intermediate_file() const { return ca_dir() / "intermediate_cert.pem"; }

    // "good", "revoked" or openssl's own complaint for the certificate file,
    // asked over POST of the Vesko REST listener; the issuer is the
    // intermediate in force unless `issuer` names another.
    std::string ocsp_status(const std::filesystem::path& cert_file,
                            const std::filesystem::path& issuer = {}) const;

    std::string scalar(const std::string& sql, const std::string& param = {});

  private:
    std::unique_ptr<testsupport::TestDatabase> db_;
    std::unique_ptr<testsupport::OstrelProcess> server_;
    std::string cookie_;
};

// A running server with a signed-in super administrator.
class SignedInServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available())
            GTEST_SKIP() << "KORVANE_TEST_PG_ADMIN_URL is not set";
        s_ = std::make_unique<CaServer>();
        ASSERT_TRUE(s_->start());
        cookie_ = s_->admin_cookie();
    }
    std::unique_ptr<CaServer> s_;
    std::string cookie_;
};

}  // namespace ca_e2e
