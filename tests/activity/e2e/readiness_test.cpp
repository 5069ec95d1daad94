// /readyz and /health of the real binary: the readiness body, its verdicts
// when the CA storage goes wrong, and liveness with the database gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::http_get;
using testsupport::OstrelProcess;

namespace {

// Checks the health endpoints of a running server over HTTP. The fixture creates a database,
// starts the process and waits for /health; readyz() then fetches the readiness report, checks its
// shape and hands the parsed body to the test. Each test breaks one thing, the CA directory or the
// database, and asks again. It also compares the response with the process output, since the name
// of the broken folder or database may appear in the output only.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// The members of the body that are check entries. The sixth member, overall, is left out because
// it holds a plain string.
const std::vector<std::string> kChecks{"ca_storage", "crypto_posture", "database", "migrations",
                                       "probe_sweep"};

class Readiness : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        db_ = std::make_unique<testsupport::TestDatabase>();
        env_ = testsupport::base_env(db_->url());
        // url() looks the port up in env_ at each call, so the callback follows whatever env_
        // holds then. A fatal failure here keeps the test body from running.
        ASSERT_TRUE(testsupport::start_ostrel(server_, env_, [&](OstrelProcess& p) {
            return p.wait_http(url("/health"), 30s);
        })) << server_->output();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT") + path;
    }

    // GET /readyz, checked for the shape every answer has.
    Json readyz(long expected_status) {
        auto r = http_get(url("/readyz"));
        EXPECT_EQ(r.status, expected_status) << r.error << "\n" << r.body;
        // rfind from position 0 can match only at the start, which makes this a prefix test and
        // lets a charset follow.
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u)
            << r.header("content-type");
        // Text that is not JSON throws here and ends the test; the EXPECT checks above only record
        // their failure.
        auto body = Json::parse(r.body);
        // ordered_json keeps the keys as they arrived, so a changed order fails here as well as a
        // missing or added key.
        EXPECT_EQ(keys(body), (std::vector<std::string>{"ca_storage", "crypto_posture", "database",
                                                        "migrations", "overall", "probe_sweep"}))
            << r.body;
        for (const auto& name : kChecks) {
            const auto& entry = body.at(name);
            EXPECT_EQ(keys(entry), (std::vector<std::string>{"detail", "extra", "name", "status"}))
                << name;
            EXPECT_EQ(entry.at("name"), name);
        }
        EXPECT_EQ(body.at("overall"), expected_status == 200 ? "ok" : "degraded") << r.body;
        return body;
    }

    // Members are destroyed in reverse order, so server_ goes before the database it uses.
    std::unique_ptr<testsupport::TestDatabase> db_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<OstrelProcess> server_;
};

}  // namespace

TEST_F(Readiness, ReadyzFollowsTheCaPathWithoutNamingIt) {
    const auto ca = env_.at("KORVANE_CA_DIR");
    {
        const auto body = readyz(200);
        for (const auto& name : kChecks) EXPECT_EQ(body.at(name).at("status"), "ok") << name;
        EXPECT_EQ(body["database"]["detail"], "database query succeeded");
        EXPECT_EQ(body["database"]["extra"], Json::object());
        EXPECT_EQ(body["migrations"]["detail"], "schema matches this binary");
        EXPECT_EQ(body["migrations"]["extra"], Json::object());
        // Anyone may ask: the answer names no folder.
        EXPECT_EQ(body["ca_storage"]["detail"], "CA directory exists");
        EXPECT_EQ(body["ca_storage"]["extra"], Json::object());
        EXPECT_EQ(body.dump().find(ca), std::string::npos) << body.dump();
    }

    // The CA opens at start-up; what readiness looks at is the path now.
    const auto moved = ca + ".moved";
    std::filesystem::rename(ca, moved);
    struct Case {
        const char* name;
        bool regular_file;
        std::string detail;
    };
    const Case cases[] = {
        {"missing", false, ca + ": No such file or directory"},
        {"regular file", true, "CA path is not a directory: " + ca},
    };
    // What the response shows for each case, while Case::detail is the fuller text, path included,
    // expected in the output. A new case needs an entry here too, or answered.at() throws.
    const std::map<std::string, std::string> answered{
        {"missing", "CA directory unreadable"},
        {"regular file", "CA path is not a directory"},
    };
    // The order counts: the first case needs the path to be absent, and the second puts a file
    // there.
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is written and closed before the request goes
        // out.
        if (c.regular_file) std::ofstream(ca) << "not a directory";
        const auto body = readyz(503);
        EXPECT_EQ(body["ca_storage"]["status"], "fail") << c.name;
        // The answer says what failed; the log says where and why.
        EXPECT_EQ(body["ca_storage"]["detail"], answered.at(c.name)) << c.name;
        EXPECT_EQ(body["ca_storage"]["extra"], Json::object()) << c.name;
        EXPECT_EQ(body.dump().find(ca), std::string::npos) << body.dump();
        EXPECT_NE(server_->output().find(c.detail), std::string::npos) << c.name;
        for (const auto& name : kChecks) {
            if (name != "ca_storage") {
                EXPECT_EQ(body.at(name).at("status"), "ok") << name;
            }
        }
    }

    // The file left by the last case must go first, because a directory cannot be renamed over a
    // regular file.
    std::filesystem::remove(ca);
    std::filesystem::rename(moved, ca);
    // The same process answers 200 again, so a failed verdict does not stick.
    readyz(200);
    EXPECT_TRUE(server_->running());
}

TEST_F(Readiness, HealthAnswersOkWithTheDatabaseGone) {
    {
        pqxx::connection admin(std::getenv("KORVANE_TEST_PG_ADMIN_URL"));
        pqxx::nontransaction tx(admin);
        // PostgreSQL refuses DROP DATABASE inside a transaction block, hence the nontransaction,
        // and while others are connected, hence FORCE, which ends the server's sessions.
        tx.exec("DROP DATABASE " + tx.quote_name(db_->name()) + " WITH (FORCE)");
    }
    auto health = http_get(url("/health"));
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type").rfind("text/plain", 0), 0u)
        << health.header("content-type");

    // The enrollment port speaks HTTPS, so the client is given the root certificate from the CA
    // directory.
    testsupport::HttpOptions trust_ca;
    trust_ca.ca_file = env_.at("KORVANE_CA_DIR") + "/root_cert.pem";
    auto enroll =
        http_get("https://localhost:" + env_.at("KORVANE_ENROLL_PORT") + "/health", trust_ca);
    EXPECT_EQ(enroll.status, 200) << enroll.error;
    EXPECT_EQ(enroll.body, "ok");

    // Readiness does see it, and says so without failing the request.
    const auto body = readyz(503);
    EXPECT_EQ(body["database"]["status"], "fail");
    EXPECT_EQ(body["database"]["detail"], "database query failed");
    EXPECT_EQ(body.dump().find(db_->name()), std::string::npos) << body.dump();
    EXPECT_NE(server_->output().find(db_->name()), std::string::npos) << server_->output();
    // The migrations check fails together with the database, while the storage and crypto checks
    // keep their own verdicts.
    EXPECT_EQ(body["migrations"]["status"], "fail");
    EXPECT_EQ(body["ca_storage"]["status"], "ok");
    EXPECT_EQ(body["crypto_posture"]["status"], "ok");
    EXPECT_TRUE(server_->running());
}
