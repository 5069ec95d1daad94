// The approval gate against the database: check order, texts, consumption.
#include "services/approval_gates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "core/time.hpp"
#include "support/database.hpp"

namespace {

namespace gates = services::approval_gates;
using gates::ApprovalGateType;

// Runs approval requests through the gate twice over: a read-only check that reports the first
// rule broken, and a consume that also writes an audit row and marks the request spent. Rows are
// inserted directly with chosen statuses, expiries and targets, and refusals are compared by the
// first text of the error chain. The clock is fixed one microsecond past noon, so an expiry can be
// placed exactly at now or a single microsecond before it. The last test drops the fixed clock and
// lets two threads compete for one request.
const auto kNow = *core::parse_rfc3339("2026-06-01T12:00:00.000001+00:00");

class ApprovalGate : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so pool() is not reached while tdb_
    // is still null.
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        tdb_ = std::make_unique<testsupport::TestDatabase>();
    }
    db::Pool& pool() { return *tdb_->pool(); }
    // A request for intermediate rotation with these fields changed.
    void add(const std::string& id, const std::string& status,
             std::optional<std::string> expires_at = std::nullopt,
             std::optional<std::string> consumed_at = std::nullopt,
             const std::string& gate = "ca.intermediate.rotate",
             const std::string& kind = "intermediate_ca",
             std::optional<std::string> target_id = std::nullopt) {
        // Autocommit makes the row visible at once to other connections of the pool, which the
        // threads in the concurrency test rely on.
        pool().autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO approval_requests (id, gate_type, target_kind, target_id, "
                "requester_actor, requester_actor_type, requested_at, expires_at, status, "
                "consumed_at, created_at, updated_at) VALUES ($1, $2, $3, $4, 'user:req', "
                "'human', '2026-06-01T00:00:00+00:00', $5, $6, $7, "
                "'2026-06-01T00:00:00+00:00', '2026-06-01T00:00:00+00:00')",
                id, gate, kind, target_id, expires_at, status, consumed_at);
        });
    }
    // Turns the outcome into one comparable string: "ok", or the first entry of the error chain.
    // An exception of another type is not caught and fails the test.
    std::string check(const std::string& id) {
        core::ManualClock clock(kNow);
        try {
            gates::require_satisfied_approval(pool(), id, ApprovalGateType::ca_intermediate_rotate,
                                              "intermediate_ca", clock);
            return "ok";
        } catch (const core::Error& e) {
            return e.chain().front();
        }
    }
    std::int64_t count(const std::string& sql) {
        return pool().autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::int64_t>(); });
    }
    // Built anew for each test, since gtest creates a fresh fixture object every time, so ids such
    // as "pending" or "r1" cannot clash between tests.
    std::unique_ptr<testsupport::TestDatabase> tdb_;
};

TEST(ApprovalGateTypes, TextFormsInOrder) {
    EXPECT_EQ(gates::gate_type_text(ApprovalGateType::asset_adoption_production_approve),
              "asset.adoption.production.approve");
    EXPECT_EQ(gates::gate_type_text(ApprovalGateType::ca_intermediate_rotate),
              "ca.intermediate.rotate");
    EXPECT_EQ(gates::gate_type_text(ApprovalGateType::break_glass_acknowledge),
              "break_glass.acknowledge");
    EXPECT_EQ(gates::gate_type_text(ApprovalGateType::service_account_broad_scope_create),
              "service_account.broad_scope.create");
    // The number is pinned as well as the text: an enumerator inserted ahead of this one that
    // shifts its value fails here.
    EXPECT_EQ(static_cast<int>(ApprovalGateType::service_account_broad_scope_create), 15);
}

TEST_F(ApprovalGate, ChecksRunInOrderWithTheirTexts) {
    const std::string n = " is not satisfied (status=";
    add("ok", "approved");
    add("over", "overridden", "2026-06-01T12:00:00.000001+00:00");  // equal to now
    add("pending", "pending");
    add("ack", "acknowledged");
    add("rejected", "rejected");
    add("expired", "expired");
    add("past", "approved", "2026-06-01T12:00:00+00:00");  // one microsecond earlier
    // An empty expiry is stored as text, not NULL. It is reported as invalid, whereas "ok", with a
    // NULL expiry, passes as having no time limit.
    add("empty-expiry", "approved", "");
    add("far", "approved", "9999-12-31T23:59:59+00:00");
    add("long-gone", "approved", "1700-01-01T00:00:00+00:00");
    // Presence decides, not content: an empty consumed_at already counts as consumed.
    add("empty-consumed", "approved", std::nullopt, "");
    // Breaks two rules at once. The expected text names consumption, so that check comes before
    // the expiry check.
    add("spent-and-past", "approved", "2020-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00");
    // Wrong gate and wrong status together; the gate mismatch is the one reported, so it is
    // checked before the status.
    add("gate-and-status", "pending", std::nullopt, std::nullopt, "ca.intermediate.revoke");
    add("case", "approved", std::nullopt, std::nullopt, "CA.intermediate.rotate");
    add("kind", "approved", std::nullopt, std::nullopt, "ca.intermediate.rotate", "root_ca");
    // The check is given no target id, so a request bound to some target still passes.
    add("target", "approved", std::nullopt, std::nullopt, "ca.intermediate.rotate",
        "intermediate_ca", "anything");
    const std::pair<std::string, std::string> cases[] = {
        {"ok", "ok"},
        {"over", "ok"},
        {"target", "ok"},
        {"missing", "approval request not found: missing"},
        {"pending", "approval request pending" + n + "pending)"},
        {"ack", "approval request ack" + n + "acknowledged)"},
        {"rejected", "approval request rejected" + n + "rejected)"},
        {"expired", "approval request expired" + n + "expired)"},
        {"past", "approval request past has expired"},
        {"empty-expiry", "approval request empty-expiry has invalid expires_at"},
        {"far", "ok"},
        {"long-gone", "approval request long-gone has expired"},
        {"empty-consumed", "approval request empty-consumed has already been consumed"},
        {"spent-and-past", "approval request spent-and-past has already been consumed"},
        {"gate-and-status",
         "approval request gate-and-status has gate_type=ca.intermediate."
         "revoke, expected ca.intermediate.rotate"},
        {"case",
         "approval request case has gate_type=CA.intermediate.rotate, expected "
         "ca.intermediate.rotate"},
        {"kind", "approval request kind has target_kind=root_ca, expected intermediate_ca"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(check(id), expected) << id;
}

TEST_F(ApprovalGate, ConsumingWritesTheAuditRowAndSpendsTheRequest) {
    add("r1", "approved", std::nullopt, std::nullopt, "ca.intermediate.rotate", "intermediate_ca",
        "int-1");
    add("r2", "overridden");
    const auto alice = auth::AuthContext::user("u1", "alice", "admin");
    core::ManualClock clock(kNow);
    // This request carries a target id, which must show up in the audit detail below.
    gates::consume_satisfied_approval(pool(), "r1", ApprovalGateType::ca_intermediate_rotate,
                                      "intermediate_ca", alice, "admin.ca.rotate", clock);
    const auto row = pool().autocommit([&](pqxx::nontransaction& tx) {
        // Joining through consumed_audit_id proves that the request points at its own audit row.
        // exec1 throws unless exactly one row comes back, so a missing link fails the test here.
        return tx.exec1(
            "SELECT a.detail, a.actor, a.target_id, r.consumed_by_actor, r.consumed_at = "
            "r.updated_at, num_nulls(a.policy_version, a.cert_serial, a.identity_id, "
            "a.profile_version, a.binding_id) FROM approval_requests r JOIN audit_log a ON a.id "
            "= r.consumed_audit_id WHERE r.id = 'r1' AND a.event_type = 'approval_consumed'");
    });
    // The detail is compared as exact text, so key order and the absence of spaces are part of
    // what is checked.
    EXPECT_EQ(row[0].as<std::string>(),
              R"({"action":"admin.ca.rotate","gate_type":"ca.intermediate.rotate",)"
              R"("request_id":"r1","status":"approved","target_id":"int-1",)"
              R"("target_kind":"intermediate_ca"})");
    EXPECT_EQ(row[1].as<std::string>(), "user:alice");
    EXPECT_EQ(row[2].as<std::string>(), "r1");
    EXPECT_EQ(row[3].as<std::string>(), "user:alice");
    // Consumption and the row's last update carry the same timestamp.
    EXPECT_TRUE(row[4].as<bool>());
    // num_nulls was given five columns, so 5 means that none of them was filled in.
    EXPECT_EQ(row[5].as<int>(), 5);

    // A second use fails at the check and writes nothing more.
    try {
        gates::consume_satisfied_approval(pool(), "r1", ApprovalGateType::ca_intermediate_rotate,
                                          "intermediate_ca", alice, "admin.ca.rotate", clock);
        ADD_FAILURE() << "a spent request must be refused";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "approval request r1 has already been consumed");
    }
    // Still one row, from the first use: the refused attempt left no audit entry.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'approval_consumed'"), 1);

    // A NULL target id is null in the detail; an anonymous caller never reaches the database.
    gates::consume_satisfied_approval(pool(), "r2", ApprovalGateType::ca_intermediate_rotate,
                                      "intermediate_ca", alice, "admin.ca.rotate", clock);
    // The pattern spans neighbouring keys, so it matches only if target_id is a bare null directly
    // after the status, not a quoted "null" or an empty string.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE detail LIKE "
                    "'%\"request_id\":\"r2\",\"status\":\"overridden\",\"target_id\":null,%'"),
              1);
    try {
        // The id does not exist either, yet the error is about the actor. That shows the caller is
        // checked before the request is looked up.
        gates::consume_satisfied_approval(
            pool(), "missing", ApprovalGateType::ca_intermediate_rotate, "intermediate_ca",
            auth::AuthContext::anonymous(), "admin.ca.rotate", clock);
        ADD_FAILURE() << "an anonymous caller must be refused";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "authenticated actor required");
    }
}

TEST_F(ApprovalGate, MarkingNeedsItsThreeTextsAndOnlyChangesUsableRows) {
    add("p", "pending");
    // Each entry blanks one of the three arguments. The space and the tab show that whitespace
    // alone counts as missing, just as the empty string does.
    const struct {
        std::string id, actor, audit, message;
    } refused[] = {
        {" ", "a", "b", "approval request_id is required"},
        {"p", "\t", "b", "approval consumed_by_actor is required"},
        {"p", "a", "", "approval audit_id is required"},
    };
    for (const auto& c : refused) {
        try {
            db::approvals::mark_request_consumed(pool(), c.id, c.actor, c.audit);
            ADD_FAILURE() << c.message;
        } catch (const core::Error& e) {
            EXPECT_EQ(e.chain().front(), c.message);
        }
    }
    // With all three texts present, an unusable row gives false rather than an exception, both for
    // a pending request and for an id that does not exist.
    EXPECT_FALSE(db::approvals::mark_request_consumed(pool(), "p", "user:a", "audit-1"));
    EXPECT_FALSE(db::approvals::mark_request_consumed(pool(), "nope", "user:a", "audit-1"));
}

TEST_F(ApprovalGate, OfTwoConcurrentConsumersOneSucceeds) {
    const auto caller = auth::AuthContext::user("u1", "alice", "admin");
    for (int round = 0; round < 10; ++round) {
        // A request can be spent once, so each round needs a new id.
        const auto id = "race-" + std::to_string(round);
        add(id, "approved");
        std::atomic<int> ok{0}, lost{0};
        // Holds both threads in a spin until they exist, so that their calls overlap as closely as
        // possible instead of one finishing while the other is still being created.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                try {
                    // No clock is passed here. The row has no expiry, so the outcome does not
                    // depend on the time.
                    gates::consume_satisfied_approval(pool(), id,
                                                      ApprovalGateType::ca_intermediate_rotate,
                                                      "intermediate_ca", caller, "admin.ca.rotate");
                    ++ok;
                } catch (const core::Error& e) {
                    const std::string m = e.chain().front();
                    // Which text the loser gets depends on timing: if its check ran before the
                    // winner's change was visible, the marking fails; if after, the check itself
                    // finds the request spent.
                    EXPECT_TRUE(m == "approval request " + id + " could not be consumed" ||
                                m == "approval request " + id + " has already been consumed")
                        << m;
                    ++lost;
                }
            });
        go = true;
        // Both threads must have ended before the counters are read, and before id, which they
        // hold by reference, goes out of scope.
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok, 1) << id;
        EXPECT_EQ(lost, 1) << id;
    }
}

}  // namespace
