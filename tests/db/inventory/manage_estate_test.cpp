/*
 * Checks how writes to the inventory tables are announced and how the announcements narrow the
 * search for the next moment at which time alone changes the estate. A second connection listens
 * on the channel while statements run through the fixture, and the payloads it receives are split
 * into tokens. Two tests compare next_time_event over the whole estate, or over named tokens, with
 * instants worked out by the database. The last test compares the exact set of tokens each
 * statement announces. Listening has to start before the write under test, since PostgreSQL does
 * not deliver earlier notifications to a new listener.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
    // Runs only while the owning connection waits for notifications, so the tests must call
    // await_notification before they read the fields. One payload may carry several tokens.
    void operator()(const std::string& payload, int) override {
        est::split_tokens(payload, got);
        ++payloads;
    }
    // Gathers tokens across payloads until a test clears it; one statement's tokens may be spread
    // over several payloads.
    std::vector<std::string> got;
    // Counts payloads, not tokens, and is never reset: tests note the value before a write and
    // wait for it to grow.
    int payloads = 0;
};

// Expresses every time in a test as an offset from one origin, so expected instants can be
// compared as exact text, to the microsecond.
class KeptNextInstant : public invtest::StoreTest {
  protected:
    // A canonical time text `interval` from a fixed point of the database's clock.
    std::string at(const std::string& interval) {
        // Read once and kept for the whole test. With a new now() on each call, two calls with the
        // same interval would give different texts and the equality checks would fail.
        if (base_.empty()) base_ = value("SELECT now()::text");
        // The format writes six fraction digits even when they are zero, and the conversion to UTC
        // makes the fixed +00:00 suffix true whatever the session's time zone. In an interval such
        // as '-30 days 6 hours' the minus covers the days only, so it means 30 days back and then
        // 6 hours forward.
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
    // Six hours. A serving goes stale two scan intervals after it was last seen, so this value
    // sets the 12 hours used in the expectations below.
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
    // The serving seen at -1 hour goes stale at -1 + 2 * 6 = 11 hours, well before the certificate
    // that ends in 400 days. This is the starting point that the first case has to beat.
    ASSERT_EQ(est::next_time_event(pool(), after), at("11 hours"));

    pqxx::connection listen(url());
    // Registered after the setup rows are written, so their announcements are not mixed with those
    // of the cases.
    Tokens tokens(listen);
    struct Case {
        std::string what, sql;
        std::vector<std::string> args;
        std::string next;  // from the fixed point
    };
    // The order matters: rows stay in place, and each case must end sooner than all before it. The
    // serving seen at -4 hours gives -4 + 12 = 8; a 4 hour interval moves the other agent's
    // serving to -1 + 8 = 7; a scan counts for 30 days, giving 6; installs count for 7 days,
    // giving 5 and 4; the delivery created and expiring at 2 hours ends an hour later, at 3. A new
    // case belongs at the end with a smaller offset, or in a gap between its neighbours.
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
        // Each wait lasts at most 100000 microseconds, so a missing announcement fails the check
        // below after about five seconds instead of hanging.
        for (int i = 0; i < 50 && tokens.payloads == seen; ++i)
            listen.await_notification(0, 100000);
        ASSERT_GT(tokens.payloads, seen);
        const auto next = est::next_time_event(pool(), after);
        EXPECT_EQ(next, at(c.next));
        // The search limited to the announced tokens must find the same instant as the search of
        // the whole estate just above.
        EXPECT_EQ(est::next_time_event(pool(), after, tokens.got), next);
        // Rows the tokens do not name bring nothing forward.
        EXPECT_NE(est::next_time_event(pool(), after, {"h:else.example", "k:else"}), next);
    }
}

// A host's scans stop being live 30 days after each, and the next such
// instant of the hosts a write names is found whatever the spelling of the
// scans' times and names: fractions of any length or none, another case,
// blanks; scans of no agent count never.
TEST_F(KeptNextInstant, AHostsScansGiveTheirNextInstantWhateverTheirSpelling) {
    const auto agent = add_agent("vesko-a");
    const auto micro = [&](const std::string& when) { return at(when); };
    // Cuts the six characters of "+00:00" and adds three digits, giving a nine-digit fraction,
    // finer than the microseconds a timestamptz holds.
    const auto nanos = [&](const std::string& when) {
        const auto t = at(when);
        return t.substr(0, t.size() - 6) + "789+00:00";
    };
    // The first 19 characters run from the year to the seconds, so the fraction is dropped
    // entirely.
    const auto whole_second = [&](const std::string& when) {
        return at(when).substr(0, 19) + "+00:00";
    };
    struct Scan {
        std::string host, scanned_at;
        bool by_agent = true;
    };
    // Each live until 30 days after it.
    const std::vector<Scan> scans{
        {"w.example", micro("-29 days")},
        {"w.example", nanos("-30 days 12 hours")},
        {"w.example", whole_second("-30 days 4 hours")},
        {"W.Example", micro("-30 days 3 hours")},
        {" w.example", micro("-30 days 2 hours")},
        {"w.example", micro("-30 days 1 hour"), false},
        {"w.example", micro("-31 days")},
        {"other.example", micro("-30 days 30 minutes")},
    };
    int n = 0;
    for (const auto& sc : scans)
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, scanned_at, hostname, port,"
            " vantage) VALUES ($1, 't', CASE WHEN $5 THEN $2::uuid END, 'agent_report', $3, $4,"
            " 443, 'internal')",
            "sc" + std::to_string(++n), agent, sc.scanned_at, sc.host, sc.by_agent);
    // Derives the end from the stored text instead of from at(), because the nine-digit and
    // whole-second spellings no longer stand for exactly the offset they were built from. The cast
    // brings them to microseconds.
    const auto live_until = [&](const std::string& scanned_at) {
        return value(
            "SELECT to_char(($1::timestamptz + interval '30 days') AT TIME ZONE 'UTC',"
            " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'",
            scanned_at);
    };
    struct Case {
        std::string after;
        std::size_t next;  // the scan whose end is next
    };
    // The scans at indexes 4, 3, 2, 1 and 0 end at 2, 3, 4, 12 and 24 hours. From 150 minutes the
    // 2 hour end has passed, so index 3 is next. From 0 seconds the answer is index 4, although
    // the scan without an agent would end at 1 hour and the other host's at 30 minutes.
    const std::vector<Case> cases{
        {"0 seconds", 4}, {"150 minutes", 3}, {"210 minutes", 2}, {"5 hours", 1}, {"13 hours", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        const auto after = at(c.after);
        EXPECT_EQ(est::next_time_event(pool(), after, {"h:w.example"}),
                  live_until(scans[c.next].scanned_at));
    }
    // The last of this host's scans ends at 24 hours, so two days on there is no next instant.
    EXPECT_EQ(est::next_time_event(pool(), at("2 days"), {"h:w.example"}), std::nullopt);
}

namespace {

class AnnouncedTokens : public invtest::StoreTest {};

}  // namespace

// Each row written to a table the Manage view reads announces its tokens,
// before and after; a TRUNCATE, or a row of more names than one payload
// holds, announces everything; an agent's heartbeat announces nothing.
TEST_F(AnnouncedTokens, EachWriteNamesWhatItTouched) {
    const auto agent = add_agent("vesko-a");
    add_hostname_record("old.example");
    pqxx::connection listen(url());
    Tokens tokens(listen);
    // Runs one statement and returns its distinct tokens in sorted order, each followed by a
    // space. An empty text means that nothing but the marker was announced.
    const auto heard = [&](const std::string& sql) {
        tokens.got.clear();
        const auto seen = tokens.payloads;
        exec(sql);
        // A marker written after it: every payload before it has arrived.
        exec("SELECT pg_notify($1, 'end')", std::string(est::kChannel));
        // Waits for the marker, not for a first payload, because a statement may announce nothing
        // or fill several payloads. PostgreSQL delivers notifications in commit order, so the
        // marker comes last.
        for (int i = 0; i < 50 && (tokens.got.empty() || tokens.got.back() != "end"); ++i)
            listen.await_notification(0, 100000);
        EXPECT_GE(tokens.payloads, seen + 1);
        tokens.got.pop_back();
        // Sorting and removing duplicates keeps the expectations independent of the order in which
        // tokens arrive and of how often one is repeated.
        std::sort(tokens.got.begin(), tokens.got.end());
        tokens.got.erase(std::unique(tokens.got.begin(), tokens.got.end()), tokens.got.end());
        std::string out;
        for (const auto& t : tokens.got) out += t + " ";
        return out;
    };
    struct Case {
        std::string sql, tokens;
    };
    const std::string a = "a:" + agent + " ";
    // Each row names itself, however many one statement writes.
    std::vector<std::string> bulk_tokens;
    // These tokens come to more than 10000 bytes, above PostgreSQL's default limit of just under
    // 8000 for one payload. The expected result is still every name and not "*".
    for (int g = 1; g <= 600; ++g)
        bulk_tokens.push_back("h:bulk-" + std::to_string(g) + ".example");
    // Must be the same plain string order that heard uses, in which bulk-10 comes before bulk-2.
    std::sort(bulk_tokens.begin(), bulk_tokens.end());
    std::string bulk;
    for (const auto& t : bulk_tokens) bulk += t + " ";
    // Statements run in order on the same rows, so later ones depend on earlier ones: scan s1 is
    // inserted with target t1 and then moved to t3, which announces both. A changed key or name
    // yields its old and new token, a statement that matches no row yields none, and moving or
    // removing a case can change what the following ones announce.
    const std::vector<Case> cases{
        {"INSERT INTO hostname_records (id, hostname) VALUES ('h1', ' New.Example ')",
         "h:new.example "},
        {"UPDATE hostname_records SET hostname = 'renamed.example' WHERE id = 'h1'",
         "h:new.example h:renamed.example "},
        {"INSERT INTO servings (id, hostname, port, agent_id) VALUES ('sv', 'old.example', 443,"
         " '" +
             agent + "')",
         "h:old.example "},
        {"INSERT INTO scans (id, target_id, scan_type, scanned_at, hostname, port, vantage) VALUES"
         " ('s1', 't1', 'network_probe', canonical_now(), 'Old.Example', 443, 'external'),"
         " ('s2', 't2', 'network_probe', canonical_now(), NULL, 443, 'external')",
         "h:old.example t:t1 t:t2 "},
        {"UPDATE scans SET target_id = 't3' WHERE id = 's1'", "h:old.example t:t1 t:t3 "},
        {"DELETE FROM scans WHERE id = 's2'", "t:t2 "},
        {"INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port) VALUES"
         " ('00000000-0000-0000-0000-000000000001', 't1', 'acme', 'pending', canonical_now(),"
         " 'old.example', 443)",
         "r:old.example t:t1 "},
        {"INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
         " not_before, not_after, sans) VALUES ('k1', 'k1', 'k1', 'Sub.Example', 'CN=CA',"
         " '2025-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00',"
         " '[\"One.Example\", \"two.example\"]')",
         "k:k1 "},
        // Names the identity no longer has are announced; those it has the
        // listener finds from its key.
        {"UPDATE cert_identities SET not_after = '2098-01-01T00:00:00+00:00'", "k:k1 "},
        // Whatever search path the writer has.
        {"WITH path AS (SELECT set_config('search_path', '', true) AS p)"
         " UPDATE public.cert_identities SET sans = '[\"two.example\"]'"
         " WHERE EXISTS (SELECT p FROM path)",
         "h:one.example h:sub.example h:two.example k:k1 n:sub.example "},
        {"DELETE FROM cert_identities WHERE identity_key = 'k9'", ""},
        {"INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
         " identity_key, agent_id) VALUES ('o1', 't1', 'agent_discovery', canonical_now(), 'k1',"
         " '" +
             agent + "')",
         "k:k1 t:t1 "},
        {"UPDATE certificate_observations SET last_observed_at = canonical_now()", "k:k1 t:t1 "},
        {"INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
         " expires_at) VALUES (gen_random_uuid(), '" +
             agent +
             "', 'deliver_cert', '{}', 'h',"
             " 'pending', canonical_now(), canonical_now())",
         a},
        {"UPDATE agents SET last_seen = canonical_now()", ""},
        {"UPDATE agents SET status = 'suspended'", a},
        {"INSERT INTO hostname_records (id, hostname) SELECT 'b' || g, 'bulk-' || g ||"
         " '.example' FROM generate_series(1, 600) g",
         bulk},
        {"INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
         " not_before, not_after, sans) SELECT 'k2', 'k2', 'k2', 'many.example', 'CN=CA',"
         " '2025-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00', '[' || string_agg('\"name-'"
         " || g || '.many.example\"', ',') || ']' FROM generate_series(1, 400) g",
         "k:k2 "},
        {"DELETE FROM cert_identities WHERE identity_key = 'k2'", "* "},
        {"TRUNCATE agent_declared_targets", "* "},
    };
    for (const auto& c : cases) EXPECT_EQ(heard(c.sql), c.tokens) << c.sql;
}
