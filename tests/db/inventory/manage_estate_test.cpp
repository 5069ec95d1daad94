#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/inventory/manage_estate.hpp"
#include "fixture.hpp"

namespace est = db::manage_estate;

namespace {

// Collects the change tokens the tables' triggers announce.
class Tokens : public pqxx::notification_receiver {
  public:
    explicit Tokens(pqxx::connection& c) : pqxx::notification_receiver(c, est::kChannel) {}
    void operator()(const std::string& payload, int) override {
        std::size_t start = 0;
        while (start <= payload.size()) {
            auto end = payload.find('\n', start);
            if (end == std::string::npos) end = payload.size();
            if (end > start) got.push_back(payload.substr(start, end - start));
            start = end + 1;
        }
        ++payloads;
    }
    std::vector<std::string> got;
    int payloads = 0;
};

class KeptNextInstant : public invtest::StoreTest {
  protected:
    // A canonical time text `interval` from a fixed point of the database's clock.
    std::string at(const std::string& interval) {
        if (base_.empty()) base_ = value("SELECT now()::text");
        return value(
            "SELECT to_char(($1::timestamptz + $2::interval) AT TIME ZONE 'UTC',"
            " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'",
            base_, interval);
    }
    std::string base_;
};

}  // namespace

// The next instant among the rows a write's announced tokens name is the
// whole estate's next one whenever the write brought it forward, for every
// kind of row time changes, names stored other than canonical included.
TEST_F(KeptNextInstant, TheRowsAWriteNamesBringTheNextInstantForward) {
    const auto agent = add_agent("vesko-a");
    const auto other = add_agent("vesko-b");
    exec("UPDATE agents SET scan_interval_running_seconds = 21600");
    add_hostname_record("b.example");
    add_hostname_record(" Stale.Example ");
    const auto far = at("400 days");
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
        " not_before, not_after) VALUES ('far', 'far', 'far', 'far.example', 'CN=CA', $1, $1)",
        far);
    exec(
        "INSERT INTO servings (id, hostname, port, agent_id, last_vesko_seen_at) VALUES"
        " ('sv-b', 'b.example', 443, $1::uuid, $2)",
        other, at("-1 hour"));
    const auto after = at("0 seconds");
    ASSERT_EQ(est::next_time_event(pool(), after), at("11 hours"));

    pqxx::connection listen(url());
    Tokens tokens(listen);
    struct Case {
        std::string what, sql;
        std::vector<std::string> args;
        std::string next;  // from the fixed point
    };
    const std::vector<Case> cases{
        {"a certificate expires",
         "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
         " not_before, not_after) VALUES ('soon', 'soon', 'soon', 'soon.example', 'CN=CA', $1,"
         " $1)",
         {at("9 hours")},
         "9 hours"},
        {"a serving, stored other than canonical, goes stale",
         "INSERT INTO servings (id, hostname, port, agent_id, last_vesko_seen_at) VALUES"
         " ('sv-a', ' Stale.Example ', 443, $1::uuid, $2)",
         {agent, at("-4 hours")},
         "8 hours"},
        {"an agent scans more often",
         "UPDATE agents SET scan_interval_running_seconds = 14400 WHERE id = $1::uuid",
         {other},
         "7 hours"},
        {"an agent's scan stops being live",
         "INSERT INTO scans (id, target_id, agent_id, scan_type, scanned_at, hostname, port,"
         " vantage) VALUES ('sc', 't', $1::uuid, 'agent_report', $2, 'Live.Example', 443,"
         " 'internal')",
         {agent, at("-30 days 6 hours")},
         "6 hours"},
        {"an install of a target stops being recent",
         "INSERT INTO renewals (id, target_id, method, status, started_at, installed_at)"
         " VALUES (gen_random_uuid(), 'tx', 'acme', 'installed', $1, $1)",
         {at("-7 days 5 hours")},
         "5 hours"},
        {"an install of a name, stored other than canonical, stops being recent",
         "INSERT INTO renewals (id, target_id, method, status, started_at, installed_at,"
         " hostname, port) VALUES (gen_random_uuid(), 'tn', 'acme', 'installed', $1, $1,"
         " 'Named.Example ', 443)",
         {at("-7 days 4 hours")},
         "4 hours"},
        {"a delivery stops being under way",
         "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
         " expires_at) VALUES (gen_random_uuid(), $1::uuid, 'deliver_cert', '{}', 'h',"
         " 'pending', $2, $2)",
         {agent, at("2 hours")},
         "3 hours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tokens.got.clear();
        const auto seen = tokens.payloads;
        if (c.args.size() == 1)
            exec(c.sql, c.args[0]);
        else
            exec(c.sql, c.args[0], c.args[1]);
        for (int i = 0; i < 50 && tokens.payloads == seen; ++i) listen.await_notification(0, 100000);
        ASSERT_GT(tokens.payloads, seen);
        const auto next = est::next_time_event(pool(), after);
        EXPECT_EQ(next, at(c.next));
        EXPECT_EQ(est::next_time_event(pool(), after, tokens.got), next);
        // Rows the tokens do not name bring nothing forward.
        EXPECT_NE(est::next_time_event(pool(), after, {"h:else.example", "k:else"}), next);
    }
}
