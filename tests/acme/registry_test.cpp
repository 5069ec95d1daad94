// The registry's first opening of an account against a fake CA that counts
// registrations: concurrent first uses, an account registered but not
// stored, and the text an operator reads when an account does not open.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "acme/registry.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"
#include "support/fake_acme.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::AcmeAnswer;
using testsupport::AcmeEndpoint;
using testsupport::error_of;
using testsupport::FakeAcme;

constexpr const char* kPass = "registry-test-passphrase";

// Declaration order matters: `trust` reads the fake CA's file name, so `fake` must be built first,
// and the environment is set before the registry exists. Destruction runs backwards, so the
// registry goes before the environment, the CA and the database it works with.
struct RegistryRig {
    testsupport::TestDatabase db;
    FakeAcme fake;
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", fake.ca_file().c_str()};
    acme::AcmeClientRegistry registry{db.pool(), kPass};

    // The provider row is added after the registry is built; that is early enough, because the row
    // is needed only once get_client asks for "fake".
    explicit RegistryRig(FakeAcme::Options options = {}) : fake(std::move(options)) {
        acme::providers::create_custom(*db.pool(), {"fake", "Fake CA", fake.directory_url(),
                                                    std::nullopt, "fake-ca.test", false});
    }
    void exec(const std::string& sql) {
        db.pool()->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
    // Returns the count as PostgreSQL's text, which is why tests compare it with "1" and not with
    // a number.
    std::string rows() {
        return db.pool()->autocommit([&](pqxx::nontransaction& tx) {
            return std::string(tx.exec("SELECT count(*) FROM acme_accounts")[0][0].c_str());
        });
    }
};

class AcmeRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
    }
};

TEST_F(AcmeRegistry, ConcurrentFirstUsesOpenOneAccount) {
    // The delay keeps the first registration in flight for 300 ms, long enough for the other
    // callers to arrive before an account exists.
    RegistryRig rig({.new_account_delay = std::chrono::milliseconds(300)});
    constexpr int kCallers = 6;
    std::promise<void> go;
    auto start = go.get_future().share();
    std::vector<std::future<acme::SharedAcmeClientPtr>> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            // Every caller waits on one shared future, so thread start-up time does not spread the
            // calls out; set_value below releases them together.
            start.wait();
            return rig.registry.get_client("ops@example.test", "fake", false);
        }));
    go.set_value();
    std::vector<acme::SharedAcmeClientPtr> got;
    // get() rethrows what a caller threw, so a single failed opening fails the test.
    for (auto& c : callers) got.push_back(c.get());
    // Compares pointers: the callers must share one client object, and with it one mutex, not
    // merely equal accounts.
    for (const auto& c : got) EXPECT_EQ(c, got.front());
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::NewAccount).size(), 1u);
    EXPECT_EQ(rig.rows(), "1");
    EXPECT_EQ(rig.registry.size(), 1u);
}

TEST_F(AcmeRegistry, AnAccountRegisteredButNotStoredIsNotRegisteredAgain) {
    RegistryRig rig;
    // The trigger makes the insert fail after the CA has already answered, which is the gap this
    // test is about: an account that exists at the CA and nowhere in the database.
    rig.exec(
        "CREATE FUNCTION refuse_account() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$;"
        "CREATE TRIGGER refuse_account BEFORE INSERT ON acme_accounts "
        "FOR EACH ROW EXECUTE FUNCTION refuse_account()");
    testsupport::LogCapture logs;
    // The second attempt has to take up the account registered by the first and fail at the same
    // insert; the call count below would be 2 if it had registered anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error =
            error_of([&] { rig.registry.get_client("ops@example.test", "fake", false); });
        EXPECT_EQ(error.rfind("acme_accounts insert: ", 0), 0u) << error;
        EXPECT_NE(error.find("disk full"), std::string::npos) << error;
    }
    ASSERT_EQ(rig.fake.calls(AcmeEndpoint::NewAccount).size(), 1u) << "registered once";
    const std::string url = rig.fake.url("/acct/1");
    EXPECT_NE(logs.text().find("ACME account registered at the CA but not stored"),
              std::string::npos)
        << logs.text();
    EXPECT_NE(logs.text().find("account_url=" + url), std::string::npos) << logs.text();
    // An account that could not be stored is not counted as open either, so the next call tries to
    // store it again.
    EXPECT_EQ(rig.registry.size(), 0u);

    // With the trigger gone the insert succeeds. The third call stores the account kept from the
    // first attempt, still `/acct/1`, and the CA sees no further registration.
    rig.exec("DROP TRIGGER refuse_account ON acme_accounts");
    auto client = rig.registry.get_client("ops@example.test", "fake", false);
    EXPECT_EQ(client->client.account->id(), url) << "the account registered first is stored";
    EXPECT_EQ(rig.fake.calls(AcmeEndpoint::NewAccount).size(), 1u);
    EXPECT_EQ(rig.rows(), "1");
    EXPECT_NE(acme::parse_credentials(client->client.creds_json).id, "");
}

// The operator reads only the outermost message of a failure: it says why.
TEST_F(AcmeRegistry, AFailedOpeningSaysWhy) {
    RegistryRig rig;
    rig.fake.script(AcmeEndpoint::NewAccount,
                    AcmeAnswer::problem(403, "unauthorized", "account creation is closed"));
    try {
        rig.registry.get_client("ops@example.test", "fake", false);
        FAIL() << "the account opened";
    } catch (const std::exception& e) {
        // Compared in full: the outer message has to carry the status, the problem type and the
        // CA's own detail.
        EXPECT_EQ(core::outermost_message(e),
                  "failed to create ACME account: ACME request refused: status 403, "
                  "urn:ietf:params:acme:error:unauthorized: account creation is closed");
    }

    // The rig's constructor created this row, so the lookup has a value to dereference.
    const acme::providers::AcmeProviderRow row = *acme::providers::get(*rig.db.pool(), "fake");
    struct Case {
        const char* name;
        std::string creds;
        std::string want_start;
    };
    // The first text lacks its closing brace and fails while being parsed; the second is
    // well-formed JSON, so it gets past parsing and fails in the restore step. Each `want_start`
    // ends right where the cause should begin.
    const std::vector<Case> cases = {
        {"unreadable JSON", "{\"id\": 1",
         "failed to parse ACME credentials: invalid JSON at byte "},
        {"directory unreachable",
         R"({"id":"https://ca.test/acct/1","key_pkcs8":"AAAA","directory":null,"urls":null})",
         "failed to restore ACME account: "},
    };
    for (const auto& c : cases) {
        try {
            acme::AcmeClient::restore_from_creds_json(c.creds, rig.fake.directory_url(),
                                                      "ops@example.test", row, false);
            ADD_FAILURE() << c.name << ": restored";
        } catch (const std::exception& e) {
            const auto shown = core::outermost_message(e);
            EXPECT_EQ(shown.rfind(c.want_start, 0), 0u) << c.name << ": " << shown;
            // Text longer than the prefix means that a cause follows it; a bare "failed to ..."
            // would pass the check above but not this one.
            EXPECT_GT(shown.size(), c.want_start.size()) << c.name << ": the cause is shown";
        }
    }
}

}  // namespace
