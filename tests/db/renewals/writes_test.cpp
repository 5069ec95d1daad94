// Inserting renewals and the guarded status writes against a real database.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/error.hpp"
#include "db/renewals/renewals.hpp"
#include "support/store_test.hpp"

namespace {

using namespace db::renewals;

class RenewalWrites : public testsupport::StoreTest {
  protected:
    // Gives the text exactly as stored, so a legacy status shows up as such and is not
    // canonicalised.
    std::string status(const std::string& id) {
        return value("SELECT status FROM renewals WHERE id = $1::uuid", id);
    }
    // A column name cannot be a bound parameter, so it is joined into the statement; pass only
    // literal names. NULL reads as an empty string, so this cannot tell NULL from empty text.
    std::string col(const std::string& id, const std::string& column) {
        return value("SELECT " + column + "::text FROM renewals WHERE id = $1::uuid", id);
    }
    // Puts a row straight into the given status, so a test need not walk through the guarded
    // writes to get there.
    core::RenewalId with_status(const std::string& s) {
        RenewalSpec r;
        r.status = s;
        return add_renewal(r);
    }
    // Returns an empty string when nothing is thrown, which makes a missing refusal fail the
    // comparison with the expected message.
    template <class F>
    std::string error_of(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(RenewalWrites, InsertWritesPendingWithDefaultPort) {
    auto id = insert_renewal(pool(), "t1", std::nullopt, "acme", std::string("op"), 70,
                             std::string("a.example"), std::nullopt);
    EXPECT_EQ(id, testsupport::typed_renewal(id));
    EXPECT_EQ(status(id), "pending");
    // No port was given, so the insert fills in 443.
    EXPECT_EQ(col(id, "port"), "443");
    EXPECT_EQ(col(id, "initiated_by"), "op");
    EXPECT_EQ(col(id, "pre_score"), "70");
    EXPECT_EQ(col(id, "renewal_cohort_id"), "");
    EXPECT_EQ(get_renewal_status_raw(pool(), id), "pending");

    auto err = error_of([&] {
        insert_renewal(pool(), "t1", std::nullopt, "carrier-pigeon", std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt);
    });
    // Both layers put their name in front: insert_renewal wraps the error of insert_renewal_row,
    // which does the insert on a transaction.
    EXPECT_EQ(err.rfind("insert_renewal: insert_renewal_row: ", 0), 0u) << err;
}

TEST_F(RenewalWrites, InsertOnCallersTransactionRollsBackWithIt) {
    auto id = testsupport::typed_renewal(db::store_support::new_uuid());
    try {
        // The exception leaves the callback before the transaction commits, so the row inserted on
        // it is rolled back. insert_renewal_row must not commit by itself, or the row would
        // survive its caller's failure.
        pool().transaction([&](pqxx::work& tx) {
            insert_renewal_row(tx, id, "t1", std::nullopt, "acme", std::nullopt, std::nullopt,
                               std::nullopt, 8443, "2026-01-01T00:00:00+00:00");
            throw std::runtime_error("caller gives up");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(get_renewal_status_raw(pool(), id));
}

TEST_F(RenewalWrites, MissingAndMalformedIds) {
    // A well-formed id without a row: the writes throw "renewal not found", while reading the
    // status returns empty.
    auto missing = testsupport::typed_renewal(db::store_support::new_uuid());
    EXPECT_EQ(error_of([&] { mark_renewal_installed(pool(), missing, {}, {}); }),
              "renewal not found: " + missing.str());
    // A malformed id never reaches the store: it is refused where it is parsed.
    EXPECT_EQ(error_of([&] {
                  mark_renewal_failed(pool(), testsupport::typed_renewal("not-a-uuid"), {}, {}, {});
              }).rfind("invalid renewal id (not a uuid): not-a-uuid: ", 0),
              0u);
    EXPECT_FALSE(get_renewal_status_raw(pool(), missing));
}

TEST_F(RenewalWrites, RefusedMovesWriteNothing) {
    auto closed = with_status("closed");
    EXPECT_EQ(error_of([&] { mark_renewal_failed(pool(), closed, std::string("x"), {}, {}); }),
              "illegal renewal transition: 'closed' -> 'failed'");
    // The refusal must come before any column is written, so the message "x" is not stored.
    EXPECT_EQ(col(closed, "error_message"), "");

    auto verified = with_status("verified");
    EXPECT_EQ(error_of([&] { mark_renewal_installed(pool(), verified, {}, {}); }),
              "illegal renewal transition: 'verified' -> 'installed'");

    // The transition table allows both of these to go to closed, yet mark_renewal_closed refuses
    // them on its own account. A post-score of 90 does not count as evidence.
    for (const char* s : {"failed", "timed_out"}) {
        auto id = with_status(s);
        EXPECT_EQ(error_of([&] { mark_renewal_closed(pool(), id, 90, {}); }),
                  std::string("mark_renewal_closed refuses to close a '") + s +
                      "' renewal without evidence; use mark_renewal_verified_closed");
        EXPECT_EQ(status(id), s);
    }
    // These are stopped by the transition table itself, hence the different message. verified and
    // action_needed are left out because they may be closed.
    for (const char* s : {"pending", "queued", "issued", "installed", "rolled_back", "cancelled"}) {
        auto id = with_status(s);
        EXPECT_EQ(error_of([&] { mark_renewal_closed(pool(), id, {}, {}); }),
                  std::string("illegal renewal transition: '") + s + "' -> 'closed'");
    }
}

TEST_F(RenewalWrites, ColumnsOfEachWrite) {
    // One renewal goes through queued, issued, installed, action_needed, verified and closed. The
    // writes are guarded and later checks rely on values left by earlier ones, so the order of the
    // steps matters.
    auto id = with_status("pending");
    auto cmd = add_command(add_agent("a1"));
    queue_renewal_command(pool(), id, cmd, std::string("sweep"), std::string("lifecycle"));
    EXPECT_EQ(status(id), "queued");
    EXPECT_EQ(col(id, "command_id"), cmd);
    auto queued_at = col(id, "queued_at");
    EXPECT_FALSE(queued_at.empty());
    // Repeated: first queued_at kept, an empty command id keeps the stored one.
    queue_renewal_command(pool(), id, std::string(""), {}, {});
    EXPECT_EQ(col(id, "queued_at"), queued_at);
    EXPECT_EQ(col(id, "command_id"), cmd);
    // The repeat passed no actor, and the earlier "sweep" is kept instead of being cleared.
    EXPECT_EQ(col(id, "last_transition_by"), "sweep");
    // Only an empty command id means "keep the stored one"; any other text has to parse as a uuid.
    EXPECT_NE(error_of([&] { queue_renewal_command(pool(), id, std::string("zz"), {}, {}); })
                  .find("invalid command id (not a uuid): zz"),
              std::string::npos);

    mark_renewal_issued(pool(), id, "0A1B", std::string("agent"), std::string("csr"),
                        std::string("CERT"), std::nullopt);
    EXPECT_EQ(status(id), "issued");
    EXPECT_EQ(col(id, "issued_serial"), "0A1B");
    EXPECT_EQ(col(id, "issued_cert_pem"), "CERT");
    EXPECT_EQ(col(id, "issued_chain_pem"), "");

    mark_renewal_installed(pool(), id, std::string("agent"), std::string("ws_ack"));
    EXPECT_EQ(status(id), "installed");
    EXPECT_EQ(col(id, "last_transition_source"), "ws_ack");
    // A late issuance report keeps the status but records the serial and PEMs.
    mark_renewal_issued(pool(), id, "", {}, {}, std::nullopt, std::string("CHAIN"));
    EXPECT_EQ(status(id), "installed");
    EXPECT_EQ(col(id, "issued_serial"), "0A1B");
    EXPECT_EQ(col(id, "issued_chain_pem"), "CHAIN");

    mark_renewal_action_needed(pool(), id, "reload_failed", {});
    EXPECT_EQ(status(id), "action_needed");
    EXPECT_EQ(col(id, "status_detail"), "reload_failed");
    mark_renewal_verified(pool(), id, std::string("observed_scan_cert"), std::string("closure_check"));
    EXPECT_EQ(col(id, "verification_source"), "observed_scan_cert");
    // The row is verified by now, so a plain close is allowed even without a post-score.
    mark_renewal_closed(pool(), id, std::nullopt, {});
    EXPECT_EQ(status(id), "closed");
    // Without a post-score the refresh time is still stamped; all three share one reading.
    EXPECT_FALSE(col(id, "score_refreshed_at").empty());
    EXPECT_EQ(col(id, "closed_at"), col(id, "completed_at"));
    EXPECT_EQ(col(id, "closed_at"), col(id, "score_refreshed_at"));
}

TEST_F(RenewalWrites, FailedAndCancelledColumns) {
    auto id = with_status("queued");
    mark_renewal_failed(pool(), id, std::nullopt, {}, {});
    EXPECT_EQ(col(id, "error_message"), "renewal failed");
    // Failed to failed is a repeat and therefore allowed, and a new message replaces the stored
    // one.
    mark_renewal_failed(pool(), id, std::string("second"), {}, {});
    EXPECT_EQ(col(id, "error_message"), "second");

    // An over-long message is cut at a character boundary instead of failing the CHECK.
    auto long_id = with_status("issued");
    std::string msg;
    for (int i = 0; i < 5000; ++i) msg += "\xc3\xa9";  // 10000 bytes, 5000 characters
    msg += std::string(5000, 'x');
    mark_renewal_failed(pool(), long_id, msg, {}, {});
    EXPECT_EQ(status(long_id), "failed");
    // PostgreSQL's length() counts characters. The message has 10000 of them, and the 8192 kept
    // are the 5000 two-byte ones plus 3192 of the x's.
    EXPECT_EQ(value("SELECT length(error_message) FROM renewals WHERE id = $1::uuid", long_id),
              "8192");

    auto c = with_status("installed");
    // Leftover text is planted first to show that cancelling without a reason clears both the
    // message and the detail.
    exec("UPDATE renewals SET error_message = 'old', status_detail = 'd' WHERE id = $1::uuid", c);
    mark_renewal_cancelled(pool(), c, std::nullopt, std::string("operator"));
    EXPECT_EQ(status(c), "cancelled");
    EXPECT_EQ(col(c, "error_message"), "");
    // Asked as IS NULL because col() would return the same empty string for NULL and for empty
    // text.
    EXPECT_EQ(value("SELECT status_detail IS NULL FROM renewals WHERE id = $1::uuid", c), "t");
    EXPECT_FALSE(col(c, "completed_at").empty());
}

TEST_F(RenewalWrites, LegacyTexts) {
    auto p = with_status("in_progress");
    // "in_progress" is read as queued, so this is a repeat of the same status, and the write
    // replaces the legacy text with "queued".
    queue_renewal_command(pool(), p, std::nullopt, {}, {});
    EXPECT_EQ(status(p), "queued");
    // The keep rule reads the canonical status: a legacy closed row stays closed.
    auto c = with_status("completed");
    mark_renewal_issued(pool(), c, "77", {}, {}, {}, {});
    EXPECT_EQ(status(c), "completed");
    EXPECT_EQ(col(c, "issued_serial"), "77");
    // Closing a "completed" row counts as closed to closed, so it passes without a refusal and
    // rewrites the text as "closed".
    mark_renewal_closed(pool(), c, 5, {});
    EXPECT_EQ(status(c), "closed");
    // A text outside the vocabulary never blocks.
    auto odd = with_status("pending");
    // The constraint has to go first, or the table would not accept "mystery".
    exec("ALTER TABLE renewals DROP CONSTRAINT chk_renewals_status");
    exec("UPDATE renewals SET status = 'mystery' WHERE id = $1::uuid", odd);
    mark_renewal_failed(pool(), odd, {}, {}, {});
    EXPECT_EQ(status(odd), "failed");
}

TEST_F(RenewalWrites, SupersedeCancelsOtherActionNeededOfTarget) {
    // The same spec is changed between inserts, so each row takes the values it holds at that
    // moment; completed_at is reset before the installed row is added.
    RenewalSpec base;
    base.target_id = "T";
    base.status = "verified";
    auto closing = add_renewal(base);
    base.status = "action_needed";
    auto other = add_renewal(base);
    base.completed_at = "2026-02-01T00:00:00+00:00";
    auto other_done = add_renewal(base);
    base.completed_at.reset();
    base.status = "installed";
    auto installed = add_renewal(base);
    RenewalSpec elsewhere;
    elsewhere.target_id = "U";
    elsewhere.status = "action_needed";
    auto foreign = add_renewal(elsewhere);

    // Closing one renewal also cancels the open action_needed one of target "T". The installed row
    // of that target and the action_needed row of target "U" stay as they are, and a completion
    // time already recorded is not overwritten.
    mark_renewal_closed(pool(), closing, 80, std::string("closure_check"));
    EXPECT_EQ(status(other), "cancelled");
    EXPECT_EQ(col(other, "status_detail"), "superseded_by_newer_renewal");
    EXPECT_EQ(col(other, "last_transition_source"), "superseded_by_newer_renewal");
    EXPECT_EQ(col(other_done, "completed_at"), "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(status(installed), "installed");
    EXPECT_EQ(status(foreign), "action_needed");

    // An empty target supersedes nothing.
    RenewalSpec blank;
    blank.target_id = "";
    blank.status = "action_needed";
    auto b1 = add_renewal(blank);
    blank.status = "installed";
    auto b2 = add_renewal(blank);
    // Both rows share the empty target_id, but that does not make them renewals of one target, so
    // b1 is left alone.
    mark_renewal_verified(pool(), b2, {}, {});
    EXPECT_EQ(status(b1), "action_needed");
}

// The write checks "queued" while a cancel holds the row; once the cancel
// commits, the conditioned UPDATE changes nothing, the re-read refuses.
TEST_F(RenewalWrites, FailRacingCancelLeavesCancelled) {
    auto id = with_status("queued");
    // The cancel needs its own connection, because its open transaction must hold the row lock
    // while the pool's write waits for it.
    auto side = side_connection();
    pqxx::work cancel(*side);
    cancel.exec_params("UPDATE renewals SET status = 'cancelled' WHERE id = $1::uuid", id);

    // The write blocks on the locked row, so it runs on another thread and leaves this one free to
    // commit the cancel.
    auto late = std::async(std::launch::async, [&] {
        return error_of([&] { mark_renewal_failed(pool(), id, std::string("late"), {}, {}); });
    });
    // Without this wait the cancel could commit before the write reads the status. The write would
    // then be refused at its first check, and the conditioned UPDATE and re-read would go
    // untested.
    wait_for_lock_waiter();
    cancel.commit();
    EXPECT_EQ(late.get(), "illegal renewal transition: 'cancelled' -> 'failed'");
    EXPECT_EQ(status(id), "cancelled");
    // The blocked UPDATE matched no row after the commit, so "late" was not stored either.
    EXPECT_EQ(col(id, "error_message"), "");
}

}  // namespace
