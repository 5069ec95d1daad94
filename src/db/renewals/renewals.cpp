/*
 * Stores renewal rows, moves them through their statuses and answers questions about them for an
 * endpoint, certificate, target or cohort. The mark_ functions and queue_renewal_command go
 * through guarded_write, which reads the stored status, runs a guard and updates the row only
 * while that status still stands; a verified or closed result then cancels other action_needed
 * rows of the same target. The watchdog, the superseding step and the rollback chain change status
 * in plain SQL instead, with their conditions in the WHERE clause. Lookups turn rows into
 * RenewalRow by column name. Several yes/no questions are the one-key case of a batch query, so
 * both forms share one definition. Renewal state lives in the database; what stays in the process
 * is constant SQL text and rules.
 */
#include "db/renewals/renewals.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/scans.hpp"
#include "db/base/store_support.hpp"

namespace db::renewals {

namespace ss = db::store_support;

namespace {

// SQL NULL becomes none, while an empty text stays an empty text. The characters are copied,
// because c_str() points into the query result.
Opt text_or_null(const pqxx::row& row, const char* name) {
    const auto& f = row[name];
    if (f.is_null()) return std::nullopt;
    return std::string(f.c_str());
}

std::optional<std::int32_t> int_or_null(const pqxx::row& row, const char* name) {
    const auto& f = row[name];
    if (f.is_null()) return std::nullopt;
    return f.as<std::int32_t>();
}

// Three outcomes: SQL NULL gives none, a stored JSON null gives a present value that is null, and
// text that is not JSON throws. Code that reads the field must therefore test both the optional
// and the JSON type.
std::optional<nlohmann::json> json_or_null(const pqxx::row& row, const char* name) {
    const auto& f = row[name];
    if (f.is_null()) return std::nullopt;
    return nlohmann::json::parse(f.c_str());
}

// PostgreSQL writes timestamptz as "2024-05-01 12:00:00.5+00" (offset in the
// session's zone); RFC 3339 wants a "T" and a full "+hh:mm" offset.
std::optional<core::TimePoint> parse_pg_timestamptz(std::string text) {
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    // The last sign is the offset's only if it stands after the date: with no offset, the last
    // hyphen of "2024-05-01 12:00:00" is at index 7 and is left alone. In "2024-05-01
    // 12:00:00.5+00" the plus is at index 21, its offset has two characters, and ":00" is
    // appended. An offset such as "+05:30" has five and passes unchanged.
    auto sign = text.find_last_of("+-");
    if (sign != std::string::npos && sign > 10) {
        auto offset = text.substr(sign + 1);
        if (offset.size() == 2) text += ":00";
        else if (offset.size() == 8 && offset[2] == ':' && offset[5] == ':')
            text = text.substr(0, sign + 6);  // "+05:53:28": seconds dropped
    }
    return core::parse_rfc3339(text);
}

// A stored metadata value as an object: anything else counts as empty.
constexpr const char* kMetadataBase =
    "(CASE WHEN jsonb_typeof(metadata) = 'object' THEN metadata ELSE '{}'::jsonb END)";

// How many times a guarded write re-reads after losing a race.
constexpr int kGuardedWriteAttempts = 5;

using Guard = std::function<void(const std::string& canonical)>;
// Runs the UPDATE conditioned on `stored`; returns the rows it changed.
using Update = std::function<std::size_t(pqxx::transaction_base& tx, const std::string& id,
                                         const std::string& stored, const std::string& canonical,
                                         const std::string& now)>;

// The same status is let through, so a repeated report runs its UPDATE again instead of failing.
// The UPDATEs are written for that: the timestamps wrapped in COALESCE keep the value of the first
// report.
void move_allowed(const std::string& canonical, const char* target) {
    if (canonical != target && !can_transition_renewal(canonical, target))
        throw renewal_disallow_transition_error(canonical, target);
}

// Reads the status, checks it and writes only while it is still the text
// that was checked; a lost race reads and checks again.
void guarded_write(Pool& pool, const core::RenewalId& renewal_id, const char* op,
                   const Guard& guard, const Update& update) {
    const std::string& id = renewal_id.str();
    // Each pass starts from a fresh read, so the guard judges the status that the UPDATE then
    // requires. Errors thrown by the guard or the database leave the loop at once; only an UPDATE
    // that changed no row leads to another pass.
    for (int attempt = 0; attempt < kGuardedWriteAttempts; ++attempt) {
        auto stored = get_renewal_status_raw(pool, renewal_id);
        if (!stored) throw renewal_not_found_error(id);
        auto canonical = canonical_renewal_status(*stored);
        // The guard sees the canonical text, while the UPDATE is conditioned on the stored one.
        // For a row stored as "in_progress" the guard judges "queued", but WHERE status = 'queued'
        // would match nothing and use up the five attempts.
        guard(canonical);
        auto now = core::now_iso();
        auto changed = core::with_context(op, [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) {
                return update(tx, id, *stored, canonical, now);
            });
        });
        if (changed > 0) return;
    }
    // Reached when five passes in a row found the status changed between read and write. Nothing
    // has been written by this call, so the caller can look at the row again and decide.
    throw core::conflict("renewal " + id + " changed concurrently; re-check state")
        .with_context(op);
}

// Runs as its own statement after the status write has been committed. If it fails, the new status
// stays and the caller gets the error; marking the same status again is allowed and runs this step
// again.
void supersede_after(Pool& pool, const core::RenewalId& id) {
    pool.autocommit([&](pqxx::nontransaction& tx) { supersede_action_needed_for_target(tx, id); });
}

// Reads one hook result stored either as an object with named keys or as an array in the order
// command_id, exit_code, stdout, stderr. The command id must be present and a string; the other
// three may be null, and in the object form also absent. Bad input throws, and parse_hook_state
// turns that into an empty state.
HookOutput hook_from_json(const nlohmann::json& v) {
    HookOutput h;
    auto opt_text_at = [](const nlohmann::json& x) -> Opt {
        if (x.is_null()) return std::nullopt;
        return x.get<std::string>();
    };
    auto opt_int_at = [](const nlohmann::json& x) -> std::optional<std::int32_t> {
        if (x.is_null()) return std::nullopt;
        if (!x.is_number_integer()) throw std::runtime_error("exit_code is not an integer");
        // The number is read in 64 bits and then checked, so 3000000000 is refused here rather
        // than wrapped to a negative exit code by the cast.
        auto n = x.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max())
            throw std::runtime_error("exit_code out of range");
        return static_cast<std::int32_t>(n);
    };
    if (v.is_object()) {
        h.command_id = v.at("command_id").get<std::string>();
        if (v.contains("exit_code")) h.exit_code = opt_int_at(v["exit_code"]);
        if (v.contains("stdout")) h.stdout_text = opt_text_at(v["stdout"]);
        if (v.contains("stderr")) h.stderr_text = opt_text_at(v["stderr"]);
    } else if (v.is_array() && v.size() == 4) {
        h.command_id = v[0].get<std::string>();
        h.exit_code = opt_int_at(v[1]);
        h.stdout_text = opt_text_at(v[2]);
        h.stderr_text = opt_text_at(v[3]);
    } else {
        throw std::runtime_error("hook output is neither object nor array of four");
    }
    return h;
}

std::optional<HookOutput> opt_hook(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return hook_from_json(v);
}

}  // namespace

// Expects the full column set of a renewals row, which is why its callers here select *; a column
// missing from the result throws. The id, target, method, status and start time must not be NULL,
// while the remaining fields may be. The status is kept as stored, so a legacy text can appear in
// it and needs RenewalStatuses::parse before it is compared.
RenewalRow renewal_row_from_pg(const pqxx::row& row) {
    RenewalRow r{.id = core::RenewalId::stored(row["id"].as<std::string>())};
    r.target_id = row["target_id"].as<std::string>();
    r.certificate_id = text_or_null(row, "certificate_id");
    r.method = row["method"].as<std::string>();
    r.status = row["status"].as<std::string>();
    r.initiated_by = text_or_null(row, "initiated_by");
    r.pre_score = int_or_null(row, "pre_score");
    r.post_score = int_or_null(row, "post_score");
    r.error_message = text_or_null(row, "error_message");
    r.started_at = row["started_at"].as<std::string>();
    r.queued_at = text_or_null(row, "queued_at");
    r.issued_at = text_or_null(row, "issued_at");
    r.installed_at = text_or_null(row, "installed_at");
    r.verified_at = text_or_null(row, "verified_at");
    r.closed_at = text_or_null(row, "closed_at");
    r.timed_out_at = text_or_null(row, "timed_out_at");
    r.score_refreshed_at = text_or_null(row, "score_refreshed_at");
    r.command_id = text_or_null(row, "command_id");
    r.issued_serial = text_or_null(row, "issued_serial");
    r.verification_source = text_or_null(row, "verification_source");
    r.last_transition_source = text_or_null(row, "last_transition_source");
    r.last_transition_by = text_or_null(row, "last_transition_by");
    r.status_detail = text_or_null(row, "status_detail");
    r.new_cert_id = text_or_null(row, "new_cert_id");
    r.completed_at = text_or_null(row, "completed_at");
    r.hook_output = json_or_null(row, "hook_output");
    r.metadata = json_or_null(row, "metadata");
    r.rollback_reason = text_or_null(row, "rollback_reason");
    // This column holds a real timestamptz, written by now() in mark_renewal_rolled_back, so its
    // text has PostgreSQL's form and needs converting. The other times are passed on as text.
    if (auto t = text_or_null(row, "rollback_at")) r.rollback_at = parse_pg_timestamptz(*t);
    r.rollback_source = text_or_null(row, "rollback_source");
    r.retry_of = text_or_null(row, "retry_of");
    r.hostname = ss::opt_text(row, "hostname");
    // A port that does not fit in 32 bits leaves the field unset instead of being cut to a
    // different number.
    if (auto p = ss::opt_int(row, "port");
        p && *p >= std::numeric_limits<std::int32_t>::min() &&
        *p <= std::numeric_limits<std::int32_t>::max())
        r.port = static_cast<std::int32_t>(*p);
    r.serving_id = ss::opt_text(row, "serving_id");
    // Text that is not a UUID leaves the cohort unset. A valid one is lower-cased, so two
    // spellings of the same id compare equal as strings.
    if (auto c = ss::opt_text(row, "renewal_cohort_id"); c && core::is_uuid(*c))
        r.renewal_cohort_id = ss::ascii_lower(*c);
    return r;
}

// Takes the column as json_or_null returns it and accepts an object with the keys pre, deploy and
// post, or an array of three in that order. The result is all or nothing: if one hook cannot be
// read, the exception drops the hooks already read and an empty state is returned. The caller thus
// needs no error handling, but cannot tell bad data from a renewal without hooks.
RenewalHookState parse_hook_state(const std::optional<nlohmann::json>& value) {
    if (!value) return {};
    try {
        const auto& v = *value;
        RenewalHookState s;
        if (v.is_object()) {
            if (v.contains("pre")) s.pre = opt_hook(v["pre"]);
            if (v.contains("deploy")) s.deploy = opt_hook(v["deploy"]);
            if (v.contains("post")) s.post = opt_hook(v["post"]);
        } else if (v.is_array() && v.size() == 3) {
            s.pre = opt_hook(v[0]);
            s.deploy = opt_hook(v[1]);
            s.post = opt_hook(v[2]);
        } else {
            return {};
        }
        return s;
    } catch (const std::exception&) {
        return {};
    }
}

// --- status writes ---------------------------------------------------------

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    // Counts UTF-8 characters, not bytes, so the cut cannot split a character. For "aéb" with a
    // limit of 2, the bytes are a, two for é, and b; the count is 2 when b at index 3 is reached,
    // and bytes 0 to 2 are returned.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Tested before counting the character at hand, so a text of exactly max_chars characters
        // runs to the end and comes back whole. A limit of 0 gives an empty text.
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

// Works in the caller's transaction, so the row can be committed together with other writes. A new
// row starts as pending, and the caller supplies both the id and the start time. A missing port is
// stored as 443, which lets later lookups by hostname and port find the row; a missing hostname
// stays NULL.
void insert_renewal_row(pqxx::transaction_base& tx, const core::RenewalId& id,
                        const std::string& target_id, const Opt& certificate_id,
                        const std::string& method, const Opt& initiator,
                        std::optional<std::int32_t> pre_score, const Opt& hostname,
                        std::optional<std::int32_t> port, const std::string& started_at) {
    core::with_context("insert_renewal_row", [&] {
        tx.exec_params(
            "INSERT INTO renewals (id, target_id, certificate_id, method, status, initiated_by,"
            " pre_score, started_at, hostname, port)"
            " VALUES ($1::uuid, $2, $3, $4, 'pending', $5, $6, $7, $8, $9)",
            id.str(), target_id, certificate_id, method, initiator, pre_score, started_at, hostname,
            port.value_or(443));
    });
}

core::RenewalId insert_renewal(Pool& pool, const std::string& target_id, const Opt& certificate_id,
                               const std::string& method, const Opt& initiator,
                               std::optional<std::int32_t> pre_score, const Opt& hostname,
                               std::optional<std::int32_t> port) {
    return core::with_context("insert_renewal", [&] {
        // The id is made here rather than by the database, so it can be returned without reading
        // the row back. It is returned only after the insert has succeeded; a failed insert throws
        // instead.
        auto id = core::RenewalId::stored(core::new_uuid_v4());
        auto started_at = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            insert_renewal_row(tx, id, target_id, certificate_id, method, initiator, pre_score,
                               hostname, port, started_at);
        });
        return id;
    });
}

// Returns the text exactly as stored, legacy forms included, because guarded_write needs it for
// the condition of its UPDATE. None means that no row has this id.
std::optional<std::string> get_renewal_status_raw(Pool& pool, const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    return core::with_context("get_renewal_status_raw", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> Opt {
            auto r = tx.exec_params("SELECT status FROM renewals WHERE id = $1::uuid", id);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

void queue_renewal_command(Pool& pool, const core::RenewalId& renewal_id, const Opt& command_id,
                           const Opt& actor, const Opt& source) {
    // Shared by the two lambdas: the guard fills it and the UPDATE binds it. The guard runs first
    // in each pass and clears it, so no value is left over from an earlier attempt.
    Opt command;
    guarded_write(
        pool, renewal_id, "queue_renewal_command",
        [&](const std::string& canonical) {
            move_allowed(canonical, "queued");
            command.reset();
            // Parsed after the move has been checked, so an illegal move is reported ahead of a
            // malformed id. A missing or empty id stays none, and COALESCE then leaves the command
            // already stored in place.
            if (command_id && !command_id->empty()) command = parse_command_id(*command_id);
        },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            // A row that is already queued passes the guard, so a command id can be attached later
            // without moving queued_at. A row stored as "in_progress" is rewritten to "queued" on
            // the way.
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'queued',"
                    " command_id = COALESCE($3::uuid, command_id),"
                    " queued_at = COALESCE(queued_at, $4),"
                    " last_transition_by = COALESCE($5, last_transition_by),"
                    " last_transition_source = COALESCE($6, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, command, now, actor, source)
                .affected_rows();
        });
}

void mark_renewal_issued(Pool& pool, const core::RenewalId& renewal_id, const std::string& serial,
                         const Opt& actor, const Opt& source, const Opt& cert_pem,
                         const Opt& chain_pem) {
    // A late issuance report after the install keeps the status (read in its
    // canonical form, so a legacy "completed" row stays closed) but still
    // records the serial and PEMs.
    auto keeps = [](const std::string& canonical) {
        return canonical == "installed" || canonical == "verified" || canonical == "closed";
    };
    guarded_write(
        pool, renewal_id, "mark_renewal_issued",
        [&](const std::string& canonical) {
            // The transition table has no way back from installed, verified or closed to issued,
            // so for these three the check is skipped rather than failed. Other statuses must
            // allow the move: cancelled, for example, is refused.
            if (!keeps(canonical)) move_allowed(canonical, "issued");
        },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string& canonical, const std::string& now) {
            // Writes back the stored text, not the canonical one, so a row stored as "completed"
            // keeps exactly that text. Its serial, PEMs and transition source are still updated.
            std::string status = keeps(canonical) ? stored : std::string("issued");
            // An empty serial and missing PEMs leave the stored values alone, so a report with
            // less detail does not erase an earlier one. New non-empty values replace the old. The
            // first issued_at is kept, and a late report fills it if it was still empty.
            return tx
                .exec_params(
                    "UPDATE renewals SET status = $3,"
                    " issued_serial = CASE WHEN $4 = '' THEN issued_serial ELSE $4 END,"
                    " issued_at = COALESCE(issued_at, $5),"
                    " last_transition_by = COALESCE($6, last_transition_by),"
                    " last_transition_source = COALESCE($7, last_transition_source),"
                    " issued_cert_pem = COALESCE($8, issued_cert_pem),"
                    " issued_chain_pem = COALESCE($9, issued_chain_pem)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, status, serial, now, actor, source, cert_pem, chain_pem)
                .affected_rows();
        });
}

// Accepts queued and issued rows, and installed ones again. Going straight from queued covers an
// install reported before the issuance; mark_renewal_issued then adds the serial later without
// changing the status. A pending row is refused.
void mark_renewal_installed(Pool& pool, const core::RenewalId& renewal_id, const Opt& actor,
                            const Opt& source) {
    guarded_write(
        pool, renewal_id, "mark_renewal_installed",
        [&](const std::string& canonical) { move_allowed(canonical, "installed"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'installed',"
                    " installed_at = COALESCE(installed_at, $3),"
                    " last_transition_by = COALESCE($4, last_transition_by),"
                    " last_transition_source = COALESCE($5, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, now, actor, source)
                .affected_rows();
        });
}

// Accepts installed and action_needed rows, and verified ones again, so a renewal that was waiting
// for the operator can still be confirmed. It takes no actor and leaves last_transition_by as it
// was.
void mark_renewal_verified(Pool& pool, const core::RenewalId& renewal_id,
                           const Opt& verification_source, const Opt& source) {
    guarded_write(
        pool, renewal_id, "mark_renewal_verified",
        [&](const std::string& canonical) { move_allowed(canonical, "verified"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'verified',"
                    " verified_at = COALESCE(verified_at, $3),"
                    " verification_source = COALESCE($4, verification_source),"
                    " last_transition_source = COALESCE($5, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, now, verification_source, source)
                .affected_rows();
        });
    // Reached only when the status write succeeded, since guarded_write throws otherwise. A failed
    // verification therefore cannot cancel the other rows of the target.
    supersede_after(pool, renewal_id);
}

// Reached from installed, or from action_needed again, in which case the newer detail replaces the
// old one. No completion time is written, because the row still counts as active in
// ACTIVE_STATUS_SQL and can go on to verified, closed or cancelled.
void mark_renewal_action_needed(Pool& pool, const core::RenewalId& renewal_id,
                                const std::string& detail, const Opt& source) {
    guarded_write(
        pool, renewal_id, "mark_renewal_action_needed",
        [&](const std::string& canonical) { move_allowed(canonical, "action_needed"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string&) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'action_needed', status_detail = $3,"
                    " last_transition_source = COALESCE($4, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, detail, source)
                .affected_rows();
        });
}

// Reached from installed, or from rolled_back again. The completion time is left NULL on purpose
// of the retry query: list_rolled_back_for_retry picks rows without one whose rollback_at is over
// an hour old. Since rollback_at takes the database's now() on each call, a repeated report starts
// that hour again. A missing source is written as NULL here, not kept.
void mark_renewal_rolled_back(Pool& pool, const core::RenewalId& renewal_id,
                              const std::string& reason, const Opt& source) {
    auto text = truncate_chars(reason, kMaxErrorMessageChars);
    guarded_write(
        pool, renewal_id, "mark_renewal_rolled_back",
        [&](const std::string& canonical) { move_allowed(canonical, "rolled_back"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string&) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'rolled_back', rollback_reason = $3,"
                    " rollback_at = now(), rollback_source = $4 WHERE id = $1::uuid AND status = $2",
                    id, stored, text, source)
                .affected_rows();
        });
}

void mark_renewal_failed(Pool& pool, const core::RenewalId& renewal_id, const Opt& message,
                         const Opt& actor, const Opt& source) {
    // An over-long message would fail the length CHECK and leave the renewal open.
    auto text = truncate_chars(message.value_or("renewal failed"), kMaxErrorMessageChars);
    // Refused for action_needed, timed_out, closed and cancelled rows. A second failure report
    // passes, and unlike the timestamps kept by COALESCE elsewhere, both the message and
    // completed_at then take the newer value.
    guarded_write(
        pool, renewal_id, "mark_renewal_failed",
        [&](const std::string& canonical) { move_allowed(canonical, "failed"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'failed', error_message = $3, completed_at = $4,"
                    " last_transition_by = COALESCE($5, last_transition_by),"
                    " last_transition_source = COALESCE($6, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, text, now, actor, source)
                .affected_rows();
        });
}

// Open to the statuses that are still under way and to rolled_back, but not to failed, timed_out
// or closed. The error text is cleared, so a cancelled row does not read like a failure, and the
// detail is overwritten even when none is given. The first completion time is kept.
void mark_renewal_cancelled(Pool& pool, const core::RenewalId& renewal_id, const Opt& detail,
                            const Opt& source) {
    guarded_write(
        pool, renewal_id, "mark_renewal_cancelled",
        [&](const std::string& canonical) { move_allowed(canonical, "cancelled"); },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'cancelled', status_detail = $3,"
                    " error_message = NULL, completed_at = COALESCE(completed_at, $4),"
                    " last_transition_source = COALESCE($5, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, detail, now, source)
                .affected_rows();
        });
}

void mark_renewal_closed(Pool& pool, const core::RenewalId& renewal_id,
                         std::optional<std::int32_t> post_score, const Opt& source) {
    guarded_write(
        pool, renewal_id, "mark_renewal_closed",
        [&](const std::string& canonical) {
            // The transition table does allow failed and timed_out to move to closed, so
            // move_allowed alone would let them pass. This test has to come before it to stop a
            // plain close from hiding a failure.
            if (canonical == "failed" || canonical == "timed_out")
                throw core::conflict("mark_renewal_closed refuses to close a '" + canonical +
                                     "' renewal without evidence; use "
                                     "mark_renewal_verified_closed");
            // What is left is verified, action_needed and closed itself. A row stored as
            // "completed" arrives here as "closed", passes, and is rewritten with the canonical
            // text.
            move_allowed(canonical, "closed");
        },
        [&](pqxx::transaction_base& tx, const std::string& id, const std::string& stored,
            const std::string&, const std::string& now) {
            // One time value fills the three stamps that are still empty, so a first close gives
            // them equal times. A missing score leaves the stored one, which lets a repeated close
            // add the score later.
            return tx
                .exec_params(
                    "UPDATE renewals SET status = 'closed', post_score = COALESCE($3, post_score),"
                    " score_refreshed_at = COALESCE(score_refreshed_at, $4),"
                    " closed_at = COALESCE(closed_at, $4),"
                    " completed_at = COALESCE(completed_at, $4),"
                    " last_transition_source = COALESCE($5, last_transition_source)"
                    " WHERE id = $1::uuid AND status = $2",
                    id, stored, post_score, now, source)
                .affected_rows();
        });
    supersede_after(pool, renewal_id);
}

// Cancels the action_needed rows that share a target with the given renewal. The statement joins
// the table to itself: "me" is the given row and supplies the target, "r" is a row to cancel. An
// empty target id is shut out, since unrelated rows that lack a target would otherwise match each
// other. The given row is excluded by id. The transition table allows action_needed to cancelled,
// so no separate check is made.
void supersede_action_needed_for_target(pqxx::transaction_base& tx,
                                        const core::RenewalId& renewal_id) {
    core::with_context("supersede_action_needed_for_target", [&] {
        tx.exec_params(
            "UPDATE renewals r SET status = 'cancelled',"
            " status_detail = 'superseded_by_newer_renewal',"
            " last_transition_source = 'superseded_by_newer_renewal',"
            " completed_at = COALESCE(r.completed_at, $2)"
            " FROM renewals me"
            " WHERE me.id = $1::uuid AND me.target_id <> '' AND r.target_id = me.target_id"
            " AND r.id <> me.id AND r.status = 'action_needed'",
            renewal_id.str(), core::now_iso());
    });
}

// --- lookups and metadata --------------------------------------------------

std::optional<RenewalRow> get_renewal(Pool& pool, const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    return core::with_context("get_renewal", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<RenewalRow> {
            auto r = tx.exec_params("SELECT * FROM renewals WHERE id = $1::uuid", id);
            if (r.empty()) return std::nullopt;
            return renewal_row_from_pg(r[0]);
        });
    });
}

// Gives a pair only when both columns are filled; a certificate stored without its chain counts as
// none. An empty chain text is not NULL and does count as present.
std::optional<std::pair<std::string, std::string>> issued_pem(Pool& pool,
                                                              const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    return core::with_context("issued_pem", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx)
                                 -> std::optional<std::pair<std::string, std::string>> {
            auto r = tx.exec_params(
                "SELECT issued_cert_pem, issued_chain_pem FROM renewals WHERE id = $1::uuid", id);
            if (r.empty() || r[0][0].is_null() || r[0][1].is_null()) return std::nullopt;
            return std::make_pair(r[0][0].as<std::string>(), r[0][1].as<std::string>());
        });
    });
}

// Looks at rows in whatever status and returns the one started last, should a command id stand on
// several rows. Use find_open_renewal_by_command_id where a finished renewal must not come back.
std::optional<RenewalRow> find_renewal_by_command_id(Pool& pool,
                                                     const core::CommandId& command_id) {
    const auto& id = command_id.str();
    return core::with_context("find_renewal_by_command_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<RenewalRow> {
            auto r = tx.exec_params(
                "SELECT * FROM renewals WHERE command_id = $1::uuid ORDER BY started_at DESC LIMIT 1",
                id);
            if (r.empty()) return std::nullopt;
            return renewal_row_from_pg(r[0]);
        });
    });
}

// The status filter applies before the ordering and the limit, so an older open row is found even
// when a newer row with the same command has already ended.
std::optional<RenewalRow> find_open_renewal_by_command_id(Pool& pool,
                                                          const core::CommandId& command_id) {
    const auto& id = command_id.str();
    return core::with_context("find_open_renewal_by_command_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<RenewalRow> {
            // Written out: no action_needed, rolled_back or end status here.
            auto r = tx.exec_params(
                "SELECT * FROM renewals WHERE command_id = $1::uuid AND status IN ('pending',"
                " 'queued', 'issued', 'installed', 'verified', 'in_progress')"
                " ORDER BY started_at DESC LIMIT 1",
                id);
            if (r.empty()) return std::nullopt;
            return renewal_row_from_pg(r[0]);
        });
    });
}

std::vector<RenewalRow> list_renewals_for_fleet_inner(
    Pool& pool, const std::string& route_id, std::int64_t limit,
    const std::optional<core::RenewalId>& renewal_id) {
    // A route that resolves to no record gives an empty list, not an error, so
    // renewal_belongs_to_fleet answers false for it.
    auto record = hostname_records::resolve_route_id(pool, route_id);
    if (!record) return {};
    std::vector<std::int64_t> ports(record->public_endpoints.begin(),
                                    record->public_endpoints.end());
    // Some renewals are tied to an endpoint by their target id alone. The ids derived from the
    // name and its public ports let the query reach those rows too.
    auto targets = scans::synthetic_target_ids(record->hostname, record->public_endpoints);
    return core::with_context("list_renewals_for_fleet", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // A NULL $1 switches the id filter off. After it, a row qualifies through any one of
            // five links: hostname with a public port, hostname with a serving's port, the serving
            // id, a derived target id, or a target scanned at a serving's endpoint. They are
            // joined by OR over one table, so a row that matches several links is still returned
            // once.
            auto r = tx.exec_params(
                "SELECT * FROM renewals r WHERE ($1::uuid IS NULL OR r.id = $1::uuid)"
                " AND ((r.hostname = $2 AND r.port = ANY($3::int[]))"
                // The renewal's own endpoint: a serving of the name on its port.
                " OR (r.hostname = $2 AND r.port IN (SELECT s.port FROM servings s"
                " WHERE s.hostname = $2))"
                " OR r.serving_id IN (SELECT s.id FROM servings s WHERE s.hostname = $2)"
                " OR r.target_id = ANY($4::text[])"
                " OR r.target_id IN (SELECT sc.target_id FROM scans sc JOIN servings s"
                " ON s.hostname = sc.hostname AND s.port = sc.port WHERE s.hostname = $2))"
                " ORDER BY r.started_at DESC LIMIT $5",
                renewal_id ? std::optional<std::string>(renewal_id->str()) : std::nullopt,
                record->hostname, ss::int_array(ports), ss::text_array(targets), limit);
            std::vector<RenewalRow> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(renewal_row_from_pg(row));
            return out;
        });
    });
}

// The id filter is part of the query, so the limit of 1 counts matching rows only; the answer does
// not depend on how many newer renewals the fleet entry has.
bool renewal_belongs_to_fleet(Pool& pool, const std::string& fleet_asset_id,
                              const core::RenewalId& renewal_id) {
    return !list_renewals_for_fleet_inner(pool, fleet_asset_id, 1, renewal_id).empty();
}

bool has_active_renewal_for_target_host_port(Pool& pool, const std::string& hostname,
                                             std::int32_t port) {
    // Two EXISTS instead of one OR so each side keeps to its own index.
    std::string sql =
        "SELECT EXISTS (SELECT 1 FROM renewals WHERE hostname = $1 AND port = $2 AND status IN (" +
        ACTIVE_STATUS_SQL() +
        ")) OR EXISTS (SELECT 1 FROM (SELECT DISTINCT target_id FROM scans"
        " WHERE hostname = $1 AND port = $2) s JOIN renewals r ON r.target_id = s.target_id"
        " WHERE r.status IN (" +
        ACTIVE_STATUS_SQL() + "))";
    // The first EXISTS finds rows that carry the endpoint themselves, the second those linked
    // through the target ids scanned there. DISTINCT reduces repeated scans of one target to a
    // single join key. Because the active list includes action_needed, a renewal waiting for the
    // operator also gives true.
    return core::with_context("has_active_renewal_for_target_host_port", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, hostname, port)[0][0].as<bool>();
        });
    });
}

namespace {

// Splits the keys into two PostgreSQL arrays that unnest joins again by position. ("a", 443) and
// ("b", 8443) become {a, b} and {443, 8443}. Both are filled in one loop, which keeps their
// lengths equal; a shorter one would be padded with NULL by unnest.
std::pair<std::string, std::string> host_port_arrays(const std::vector<HostPort>& keys) {
    std::vector<std::string> hosts;
    std::vector<std::int64_t> ports;
    hosts.reserve(keys.size());
    ports.reserve(keys.size());
    for (const auto& [h, p] : keys) {
        hosts.push_back(h);
        ports.push_back(p);
    }
    return {ss::text_array(hosts), ss::int_array(ports)};
}

// Expects hostname and port as the first two columns, neither of them NULL. Endpoints that occur
// twice in the result collapse into one entry.
std::set<HostPort> host_ports_of(const pqxx::result& r) {
    std::set<HostPort> out;
    for (const auto& row : r) out.emplace(row[0].as<std::string>(), row[1].as<std::int32_t>());
    return out;
}

}  // namespace

// Returns the subset of the given ids that have a renewal in an active status. An id without one
// is simply absent, so callers test for membership.
std::unordered_set<std::string> certificates_with_active_renewal(
    Pool& pool, const std::vector<std::string>& certificate_ids) {
    const std::string sql =
        "SELECT DISTINCT certificate_id FROM renewals WHERE certificate_id = ANY($1::text[])"
        " AND status IN (" +
        ACTIVE_STATUS_SQL() + ")";
    return core::with_context("has_active_renewal", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::unordered_set<std::string> out;
            for (const auto& row : cached(tx, sql, ss::text_array(certificate_ids)))
                out.insert(row[0].as<std::string>());
            return out;
        });
    });
}

bool has_active_renewal(Pool& pool, const std::string& certificate_id) {
    return !certificates_with_active_renewal(pool, {certificate_id}).empty();
}

std::set<HostPort> host_ports_with_latest_cohort_in_flight(Pool& pool,
                                                           const std::vector<HostPort>& keys) {
    // A row without a cohort id forms a cohort of its own, which COALESCE(renewal_cohort_id, id)
    // expresses. The query collects the active cohorts, their members and the endpoints they
    // reach, and joins the keys to these. For each key left it finds the newest row and asks
    // whether some member of that row's cohort is active. If the newest row has failed but a
    // sibling is still installed, the key is returned; if only an older cohort is active, it is
    // not. Equal start times are settled by the higher id.
    const std::string sql =
        // The newest of each way in, then the newer of the two: one OR over
        // both read the whole table.
        // Only an endpoint some member of an active cohort reaches (by its
        // host and port, or by a target scanned there) can have its newest
        // cohort in flight: the rest are passed over without a probe, which
        // in a steady fleet is nearly every endpoint.
        "WITH active AS MATERIALIZED (SELECT DISTINCT COALESCE(renewal_cohort_id, id) AS cohort"
        " FROM renewals WHERE status IN (" +
        ACTIVE_STATUS_SQL() +
        ")), members AS MATERIALIZED (SELECT r.hostname, r.port, r.target_id FROM renewals r"
        " WHERE r.renewal_cohort_id IN (SELECT cohort FROM active) UNION"
        " SELECT r.hostname, r.port, r.target_id FROM renewals r"
        " WHERE r.renewal_cohort_id IS NULL AND r.id IN (SELECT cohort FROM active)),"
        " reached AS MATERIALIZED (SELECT hostname, port FROM members UNION"
        " SELECT s.hostname, s.port FROM scans s WHERE s.target_id IN (SELECT target_id FROM"
        " members)), keys AS MATERIALIZED (SELECT DISTINCT k.hostname, k.port"
        " FROM unnest($1::text[], $2::int[]) AS k(hostname, port)"
        " JOIN reached ON reached.hostname = k.hostname AND reached.port = k.port)"
        " SELECT k.hostname, k.port FROM keys k"
        " CROSS JOIN LATERAL (SELECT e.cohort FROM ((SELECT started_at, id,"
        " COALESCE(renewal_cohort_id, id) AS cohort FROM renewals"
        " WHERE hostname = k.hostname AND port = k.port ORDER BY started_at DESC, id DESC"
        " LIMIT 1) UNION ALL (SELECT started_at, id, COALESCE(renewal_cohort_id, id)"
        " FROM renewals WHERE target_id IN (SELECT target_id FROM scans"
        " WHERE hostname = k.hostname AND port = k.port) ORDER BY started_at DESC, id DESC"
        " LIMIT 1)) e ORDER BY e.started_at DESC, e.id DESC LIMIT 1) n"
        " WHERE EXISTS (SELECT 1 FROM renewals r WHERE COALESCE(r.renewal_cohort_id, r.id) ="
        " n.cohort AND r.status IN (" +
        ACTIVE_STATUS_SQL() + "))";
    const auto [hosts, ports] = host_port_arrays(keys);
    // The keys come back as a set of those in flight. Passing an endpoint twice has no effect,
    // because the query makes the keys distinct first.
    return core::with_context("latest_cohort_has_in_flight_for_target_host_port", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return host_ports_of(cached(tx, sql, hosts, ports)); });
    });
}

bool latest_cohort_has_in_flight_for_target_host_port(Pool& pool, const std::string& hostname,
                                                      std::int32_t port) {
    return !host_ports_with_latest_cohort_in_flight(pool, {{hostname, port}}).empty();
}

std::set<HostPort> host_ports_with_failed_renewal(Pool& pool, const std::vector<HostPort>& keys) {
    // Looks at renewals linked through the target ids scanned at the endpoint and tests those with
    // the latest start time. A failure at 10:00 followed by a pending renewal at 11:00 does not
    // count, because the maximum is 11:00 and that row has not failed. If two rows share the
    // latest time, one failure among them is enough.
    const std::string sql =
        "SELECT k.hostname, k.port FROM unnest($1::text[], $2::int[]) AS k(hostname, port)"
        " WHERE EXISTS (SELECT 1 FROM renewals r WHERE r.target_id IN (SELECT target_id"
        " FROM scans WHERE hostname = k.hostname AND port = k.port) AND r.status IN (" +
        FAILURE_STATUS_SQL() +
        ") AND r.started_at = (SELECT max(m.started_at) FROM renewals m WHERE m.target_id IN"
        " (SELECT target_id FROM scans WHERE hostname = k.hostname AND port = k.port)))";
    const auto [hosts, ports] = host_port_arrays(keys);
    return core::with_context("has_failed_renewal_for_target_host_port", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return host_ports_of(cached(tx, sql, hosts, ports)); });
    });
}

bool has_failed_renewal_for_target_host_port(Pool& pool, const std::string& hostname,
                                             std::int32_t port) {
    return !host_ports_with_failed_renewal(pool, {{hostname, port}}).empty();
}

// Answers in two stages: first whether an install within the window touches the target or one of
// the names directly, then whether one below a wildcard name is covered by the given names. The
// window is measured on the database clock, and an install exactly at its edge is outside. The
// stored time is cast to timestamptz, so malformed text in a row that the query tests makes the
// call fail.
bool has_recent_install_for_certificate(Pool& pool, const std::string& target_id,
                                        const std::vector<std::string>& names, double window_secs) {
    const bool direct = core::with_context("has_recent_install_for_certificate", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return cached(tx,
                          // One EXISTS per way in, each on its own index: the OR
                          // of the three read the whole table for every candidate.
                          "SELECT EXISTS (SELECT 1 FROM renewals r WHERE r.target_id = $1"
                          " AND r.installed_at IS NOT NULL"
                          " AND r.installed_at::timestamptz > now() - make_interval(secs => $3))"
                          " OR EXISTS (SELECT 1 FROM renewals r WHERE r.hostname = ANY($2::text[])"
                          " AND r.installed_at IS NOT NULL"
                          " AND r.installed_at::timestamptz > now() - make_interval(secs => $3))"
                          " OR EXISTS (SELECT 1 FROM (SELECT DISTINCT target_id FROM scans"
                          " WHERE hostname = ANY($2::text[])) s JOIN renewals r"
                          " ON r.target_id = s.target_id WHERE r.installed_at IS NOT NULL"
                          " AND r.installed_at::timestamptz > now() - make_interval(secs => $3))",
                          target_id, ss::text_array(names), window_secs)[0][0]
                .as<bool>();
        });
    });
    // A direct hit settles the question and spares the second query, which joins certificates and
    // compares whole name sets.
    if (direct) return true;
    std::vector<std::string> bases;
    // "*.a.test" gives the base "a.test". The length test leaves out a bare "*.", whose base would
    // be empty. Without a wildcard among the names there is nothing more to look for.
    for (const auto& n : names)
        if (n.size() > 2 && n.starts_with("*.")) bases.push_back(n.substr(2));
    if (bases.empty()) return false;
    // A host exactly one label below a base: it ends in "." + base and its
    // first dot is that one.
    const auto rows =
        core::with_context("has_recent_install_for_certificate: wildcard-covered names", [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) {
                return cached(
                    tx,
                    "SELECT DISTINCT c.subject, c.sans FROM renewals r JOIN certificates c"
                    " ON c.id = r.certificate_id WHERE r.installed_at IS NOT NULL"
                    " AND r.installed_at::timestamptz > now() - make_interval(secs => $2)"
                    " AND EXISTS (SELECT 1 FROM unnest($1::text[]) b(base) WHERE"
                    " (right(r.hostname, length(b.base) + 1) = '.' || b.base"
                    "  AND strpos(r.hostname, '.') = length(r.hostname) - length(b.base))"
                    " OR r.target_id IN (SELECT s.target_id FROM scans s WHERE"
                    "  right(s.hostname, length(b.base) + 1) = '.' || b.base"
                    "  AND strpos(s.hostname, '.') = length(s.hostname) - length(b.base)))",
                    ss::text_array(bases), window_secs);
            });
        });
    // Sitting below the wildcard is not enough: the installed certificate's whole name set is
    // compared with the given names. The rows can still be read here after the transaction has
    // ended, because a pqxx result holds its data in memory.
    for (const auto& row : rows) {
        const auto theirs = db::certificates::certificate_name_set(
            row[0].is_null() ? "" : row[0].c_str(), text_or_null(row, "sans"));
        if (db::certificates::name_set_supersedes(theirs, names)) return true;
    }
    return false;
}

namespace {

// The text after the first dot: the base a wildcard over this host names.
std::optional<std::string> wildcard_base_of(const std::string& host) {
    const auto dot = host.find('.');
    if (dot == std::string::npos) return std::nullopt;
    return host.substr(dot + 1);
}

}  // namespace

// Files one install under its target, its hosts and the bases of those hosts. An install without a
// certificate's names can still match directly, but is left out of below_base, where there would
// be nothing to compare.
void RecentInstalls::Ways::add(const std::string& target_id, const std::vector<std::string>& hosts,
                               const std::optional<std::vector<std::string>>& names) {
    targets.insert(target_id);
    for (const auto& h : hosts) {
        this->hosts.insert(h);
        if (!names) continue;
        if (auto base = wildcard_base_of(h)) below_base[*base].push_back(*names);
    }
}

// The in-memory form of the direct stage in has_recent_install_for_certificate: a known target or
// a shared hostname is enough, and the certificate's names play no part.
bool RecentInstalls::Ways::direct(const std::string& target_id,
                                  const std::vector<std::string>& names) const {
    if (targets.contains(target_id)) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return hosts.contains(n); });
}

bool RecentInstalls::Ways::below_wildcard(const std::vector<std::string>& names,
                                          bool any_names) const {
    for (const auto& n : names) {
        if (n.size() <= 2 || !n.starts_with("*.")) continue;
        const auto it = below_base.find(n.substr(2));
        if (it == below_base.end()) continue;
        if (any_names && !it->second.empty()) return true;
        for (const auto& theirs : it->second)
            if (db::certificates::name_set_supersedes(theirs, names)) return true;
    }
    return false;
}

// Answers true, false or none, where none means that an install with an unreadable time could be
// the deciding one. The order matters: a direct match with a readable time wins, and a direct
// match with an unreadable one gives none before wildcards are considered. For unreadable installs
// below a wildcard the names are not compared, as their mere presence already leaves the answer
// open.
std::optional<bool> RecentInstalls::covers(const std::string& target_id,
                                           const std::vector<std::string>& names) const {
    if (recent.direct(target_id, names)) return true;
    if (unreadable.direct(target_id, names)) return std::nullopt;
    if (recent.below_wildcard(names, false)) return true;
    if (unreadable.below_wildcard(names, true)) return std::nullopt;
    return false;
}

// Loads the installs of the window in one query, so that covers() can judge many candidates
// without going back to the database. The result is a snapshot: installs recorded later are not in
// it.
RecentInstalls recent_installs(Pool& pool, double window_secs) {
    return core::with_context("has_recent_install_for_certificate: recent installs", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The canonical time text sorts as the time does (byte order), so
            // the index narrows to the window's last day and more; the exact
            // test is made here, where a malformed time cannot fail the read.
            const auto r = cached(
                tx,
                "SELECT r.target_id, r.hostname, r.installed_at, c.subject, c.sans,"
                " c.id IS NOT NULL AS has_cert, ARRAY(SELECT DISTINCT s.hostname FROM scans s"
                " WHERE s.target_id = r.target_id AND s.hostname IS NOT NULL) AS scanned,"
                " extract(epoch FROM now() - make_interval(secs => $1))::float8 AS cutoff"
                " FROM renewals r LEFT JOIN certificates c ON c.id = r.certificate_id"
                " WHERE r.installed_at COLLATE \"C\" >= to_char((now() - make_interval(secs =>"
                " $1) - interval '1 day') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS')",
                window_secs);
            RecentInstalls out;
            for (const auto& row : r) {
                // The cutoff comes from the same query, so the exact test runs on the database
                // clock like the coarse one, whatever the local clock says. It is sent as seconds
                // since the epoch and turned into a time point here.
                const auto cutoff = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(row["cutoff"].as<double>())));
                const auto at = ss::parse_rfc3339(row["installed_at"].as<std::string>());
                // With a window of 86400 seconds the query reaches back two days; a row installed
                // 30 hours ago is fetched and then dropped here. A time equal to the cutoff is
                // dropped as well, matching the strict comparison in
                // has_recent_install_for_certificate. A time that cannot be parsed is kept and
                // goes to unreadable below.
                if (at && *at <= cutoff) continue;
                // The hosts are those scanned for the target plus the renewal's own hostname. If
                // the latter is among the scanned ones too, its names are filed twice under one
                // base, which repeats a comparison but changes no answer.
                std::vector<std::string> hosts = ss::parse_text_array(row["scanned"]);
                if (!row["hostname"].is_null()) hosts.push_back(row["hostname"].as<std::string>());
                // Stays none when no certificate row was joined. has_cert is needed to tell that
                // case from a certificate whose subject and sans are both NULL.
                std::optional<std::vector<std::string>> names;
                if (row["has_cert"].as<bool>())
                    names = db::certificates::certificate_name_set(
                        row["subject"].is_null() ? "" : row["subject"].c_str(),
                        text_or_null(row, "sans"));
                (at ? out.recent : out.unreadable)
                    .add(row["target_id"].as<std::string>(), hosts, names);
            }
            return out;
        });
    });
}

// Returns at most the 100 active rows started last, so the length of the list is not a count of
// the renewals in flight. Rows in action_needed are included.
std::vector<RenewalRow> list_in_flight_renewals(Pool& pool) {
    const std::string sql = "SELECT * FROM renewals WHERE status IN (" + ACTIVE_STATUS_SQL() +
                            ") ORDER BY started_at DESC LIMIT 100";
    return core::with_context("list_in_flight_renewals", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<RenewalRow> out;
            for (const auto& row : cached(tx, sql)) out.push_back(renewal_row_from_pg(row));
            return out;
        });
    });
}

std::vector<RenewalRow> list_outstanding_replacement_reports(Pool& pool, bool with_errors,
                                                             std::int64_t limit) {
    // The conditions the partial index idx_renewals_ari_report_outstanding holds.
    static const std::string due =
        "SELECT * FROM renewals WHERE metadata ->> 'ari_replacement_status' = 'due'"
        " ORDER BY started_at DESC LIMIT $1";
    // The status values are written into the text rather than bound as parameters, because
    // PostgreSQL uses a partial index only when the query's own condition shows that the index
    // covers it.
    static const std::string any =
        "SELECT * FROM renewals WHERE metadata ->> 'ari_replacement_status' IN ('due', 'error')"
        " ORDER BY started_at DESC LIMIT $1";
    return core::with_context("list_outstanding_replacement_reports", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<RenewalRow> out;
            for (const auto& row : cached(tx, with_errors ? any : due, limit))
                out.push_back(renewal_row_from_pg(row));
            return out;
        });
    });
}

// Makes the row a cohort of its own, and only if it has none yet, so a cohort assigned earlier
// survives and a second call changes nothing. Queries that use COALESCE(renewal_cohort_id, id) see
// the same cohort before and after, and renewal_is_legacy_cohort still answers true.
void stamp_self_cohort(Pool& pool, const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    core::with_context("stamp_self_cohort", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE renewals SET renewal_cohort_id = id WHERE id = $1::uuid"
                   " AND renewal_cohort_id IS NULL",
                   id);
        });
    });
}

std::optional<RenewalRow> latest_failed_first_issuance_for_hostname_port(
    Pool& pool, const std::string& hostname, std::int32_t port) {
    auto row = core::with_context("latest_failed_first_issuance_for_hostname_port", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<RenewalRow> {
            auto r = tx.exec_params(
                "SELECT * FROM renewals WHERE hostname = $1 AND port = $2"
                " ORDER BY started_at DESC LIMIT 1",
                hostname, port);
            if (r.empty()) return std::nullopt;
            return renewal_row_from_pg(r[0]);
        });
    });
    // The newest row of the endpoint is picked first and tested afterwards. A failed first
    // issuance followed by a newer renewal in another state therefore gives none, instead of the
    // older failure being dug out.
    if (!row || !failed_first_issuance(*row)) return std::nullopt;
    return row;
}

// Needs both a failure status, the same three as in FAILURE_STATUS_SQL, and a metadata flag
// add_endpoint that is the JSON value true. The text "true", the number 1, missing metadata and
// metadata that is not an object all give false, without an exception.
bool failed_first_issuance(const RenewalRow& row) {
    auto s = RenewalStatuses::parse(row.status);
    if (!s || !(*s == RenewalStatus::rolled_back || *s == RenewalStatus::failed ||
                *s == RenewalStatus::timed_out))
        return false;
    if (!row.metadata || !row.metadata->is_object()) return false;
    auto it = row.metadata->find("add_endpoint");
    return it != row.metadata->end() && it->is_boolean() && it->get<bool>();
}

// None means that there is no such row. True covers a row without a cohort and a row whose cohort
// is its own id, as stamp_self_cohort writes it; a cohort named after another id gives false. Both
// ids are turned into text by the database, so their spelling matches and a string comparison is
// enough.
std::optional<bool> renewal_is_legacy_cohort(Pool& pool, const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    return core::with_context("renewal_is_legacy_cohort", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<bool> {
            auto r = tx.exec_params(
                "SELECT id::text, renewal_cohort_id::text FROM renewals WHERE id = $1::uuid", id);
            if (r.empty()) return std::nullopt;
            if (r[0][1].is_null()) return true;
            return r[0][1].as<std::string>() == r[0][0].as<std::string>();
        });
    });
}

std::vector<ProfileBoundRenewal> active_renewals_bound_to_profiles(
    Pool& pool, const std::vector<std::string>& profile_ids) {
    if (profile_ids.empty()) return {};
    std::vector<std::string> ids;
    ids.reserve(profile_ids.size());
    // The query compares ids as text, so each one is first brought into the lower-case hyphenated
    // form that PostgreSQL prints for a uuid. One malformed id makes the whole call throw before
    // the database is asked.
    for (const auto& p : profile_ids) ids.push_back(parse_uuid_as(p, "invalid renewal profile id: "));
    // A renewal is bound to a profile either by the profile_id in its own metadata or by the
    // policy on the record of its hostname. EXISTS keeps a renewal to one row even if several
    // records match. The id breaks ties between equal start times, which gives a stable order.
    std::string sql =
        "SELECT r.id::text AS id, r.hostname, r.status FROM renewals r WHERE r.status IN (" +
        ACTIVE_STATUS_SQL() +
        ") AND ((r.metadata ->> 'profile_id') = ANY($1::text[]) OR EXISTS (SELECT 1 FROM"
        " hostname_records h WHERE h.hostname = r.hostname"
        " AND h.renewal_policy_id::text = ANY($1::text[])))"
        " ORDER BY r.started_at DESC, r.id ASC";
    return core::with_context("active_renewals_bound_to_profiles", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<ProfileBoundRenewal> out;
            for (const auto& row : tx.exec_params(sql, ss::text_array(ids)))
                out.push_back({row["id"].as<std::string>(), text_or_null(row, "hostname"),
                               row["status"].as<std::string>()});
            return out;
        });
    });
}

void merge_renewal_metadata(Pool& pool, const core::RenewalId& renewal_id,
                            const nlohmann::json& patch) {
    const std::string& id = renewal_id.str();
    // One statement, so two concurrent merges both keep their keys.
    core::with_context("update_renewal_metadata", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The || operator merges top-level keys only: {"a":1,"b":{"x":1}} with the patch
            // {"b":{"y":2}} becomes {"a":1,"b":{"y":2}}. A null in the patch is stored as null and
            // does not remove the key. Metadata that is NULL or not an object starts as {}, and a
            // patch that is not an object adds nothing. An unknown id changes no row and raises no
            // error.
            tx.exec_params(std::string("UPDATE renewals SET metadata = ") + kMetadataBase +
                               " || (CASE WHEN jsonb_typeof($2::jsonb) = 'object' THEN $2::jsonb"
                               " ELSE '{}'::jsonb END) WHERE id = $1::uuid",
                           id, patch.dump());
        });
    });
}

// Replaces the whole value, so keys missing from the argument are gone, including those that
// another writer merged after the caller read the row. To add keys, use merge_renewal_metadata.
void update_renewal_metadata(Pool& pool, const core::RenewalId& renewal_id,
                             const nlohmann::json& metadata) {
    const std::string& id = renewal_id.str();
    core::with_context("update_renewal_metadata", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE renewals SET metadata = $2::jsonb WHERE id = $1::uuid", id,
                           metadata.dump());
        });
    });
}

// Writes the detail whatever the status is. The text is not just for display: the watchdog rules
// compare it with 'dns_challenge_pending' to decide which time limit applies to a queued or
// pending row.
void update_renewal_status_detail(Pool& pool, const core::RenewalId& renewal_id,
                                  const std::string& detail) {
    const std::string& id = renewal_id.str();
    core::with_context("update_renewal_status_detail", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE renewals SET status_detail = $2 WHERE id = $1::uuid", id,
                           detail);
        });
    });
}

// Overwrites both fields without looking at their old values, unlike stamp_self_cohort, which
// keeps a cohort that is already set. The cohort text must be a valid UUID, or the cast fails and
// neither field changes.
void stamp_serving_and_cohort(Pool& pool, const core::RenewalId& renewal_id,
                              const std::string& serving_id, const std::string& cohort_id) {
    const std::string& id = renewal_id.str();
    core::with_context("stamp_serving_and_cohort", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE renewals SET serving_id = $2, renewal_cohort_id = $3::uuid"
                " WHERE id = $1::uuid",
                id, serving_id, cohort_id);
        });
    });
}

// The object that stamp_issuing_account stores under "acme_account", so these key names are part
// of the stored format.
nlohmann::json AcmeAccountRef::to_json() const {
    return {{"email", email}, {"provider_id", provider_id}, {"staging", staging}};
}

// The first account stamped on a renewal stays: the UPDATE skips rows whose metadata already has
// the key. True means that this call wrote it; false means that it was there before or that the id
// is unknown. Test and write are one statement, so of two concurrent calls only one gets true.
bool stamp_issuing_account(Pool& pool, const core::RenewalId& renewal_id,
                           const AcmeAccountRef& account) {
    const std::string& id = renewal_id.str();
    return core::with_context("stamp_issuing_account", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // COALESCE is needed for rows without metadata: there jsonb_typeof gives NULL, the
            // whole condition is NULL, and NOT NULL would still be NULL, so the row would be
            // skipped. Turned into false, it lets the stamp through.
            auto r = tx.exec_params(
                std::string("UPDATE renewals SET metadata = ") + kMetadataBase +
                    " || jsonb_build_object('acme_account', $2::jsonb) WHERE id = $1::uuid"
                    " AND NOT COALESCE(jsonb_typeof(metadata) = 'object'"
                    " AND metadata ? 'acme_account', false)",
                id, account.to_json().dump());
            return r.affected_rows() == 1;
        });
    });
}

// The first id is the new attempt, the second the renewal it repeats. complete_rollback_chain
// follows this link one level only, so attempts that belong to one chain must point at its root,
// not at the attempt before them.
void set_retry_of(Pool& pool, const core::RenewalId& renewal_id, const core::RenewalId& retry_of) {
    const std::string& id = renewal_id.str();
    const std::string& prev = retry_of.str();
    core::with_context("set_retry_of", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE renewals SET retry_of = $2::uuid WHERE id = $1::uuid", id,
                           prev);
        });
    });
}

// --- watchdog ------------------------------------------------------------

namespace {

// One statement of the watchdog. The status is what callers are told about the rows moved, so it
// must agree with the status that the SQL sets. The stamps flag must agree with the SQL as well:
// it decides whether a second parameter is bound, and PostgreSQL rejects a count that differs from
// the statement's.
struct WatchdogRule {
    const char* context;
    const char* status;
    std::string sql;
    bool stamps = true;  // writes timed_out_at and completed_at ($2)
};

// Each moves rows whose first non-null clock is at or before $1; $2 is the
// stamp. A manual DNS-01 order parked in "queued" waits for the operator,
// not the queue: only the long-tail bound applies to it.
constexpr const char* kReturning =
    " RETURNING id::text, hostname, COALESCE(error_message, status_detail)";
// Uses $2, so a rule built with this text must keep stamps at true. Times that are already set are
// not moved.
constexpr const char* kStamps =
    "timed_out_at = COALESCE(timed_out_at, $2), completed_at = COALESCE(completed_at, $2),"
    " last_transition_source = 'lifecycle_watchdog'";

// Builds an assignment that fills error_message only where it is NULL or empty, so an earlier,
// more exact message survives. The text goes between single quotes as it is and must therefore
// contain none itself.
std::string error_text(const char* text) {
    return std::string(
               "error_message = CASE WHEN error_message IS NULL OR error_message = ''"
               " THEN '") +
           text + "' ELSE error_message END";
}

// The position of a rule is its link to its cutoff: timeout_stale_renewals pairs rule i with entry
// i of its own array. A rule added, removed or moved here needs the same change there.
std::vector<WatchdogRule> watchdog_rules() {
    std::vector<WatchdogRule> rules;
    auto add = [&](const char* context, const char* status, std::string sql, bool stamps = true) {
        rules.push_back({context, status, std::move(sql), stamps});
    };
    // The clock is queued_at, or started_at for a row without it. IS DISTINCT FROM is needed
    // because status_detail can be NULL: with <> the comparison would give NULL, and ordinary
    // queued rows without a detail would never time out.
    add("timeout_stale_renewals queued", "timed_out",
        std::string("UPDATE renewals SET status = 'timed_out', ") + kStamps + ", " +
            error_text("renewal queue timeout") +
            " WHERE status IN ('queued', 'in_progress')"
            " AND status_detail IS DISTINCT FROM 'dns_challenge_pending'"
            " AND COALESCE(queued_at, started_at) <= $1" +
            kReturning);
    add("timeout_stale_renewals issued", "timed_out",
        std::string("UPDATE renewals SET status = 'timed_out', ") + kStamps + ", " +
            error_text("renewal issue timeout") +
            " WHERE status = 'issued' AND COALESCE(issued_at, queued_at, started_at) <= $1" +
            kReturning);
    // An install that was not confirmed in time is handed to the operator rather than ended. The
    // row stays active, so it gets no completion stamp, its statement has no $2, and false is
    // passed for stamps.
    add("timeout_stale_renewals installed", "action_needed",
        std::string("UPDATE renewals SET status = 'action_needed',"
                    " status_detail = 'verification_timeout',"
                    " last_transition_source = 'lifecycle_watchdog'"
                    " WHERE status = 'installed'"
                    " AND COALESCE(installed_at, issued_at, started_at) <= $1") +
            kReturning,
        false);
    // The CTE picks the stale rows and looks up their external scans before the update. The status
    // is tested again in the outer UPDATE, so a row that another session has closed in the
    // meantime is left alone. The RETURNING columns carry the table name because ext has an id
    // column too.
    add("timeout_stale_renewals verified", "timed_out",
        std::string(
            "WITH ext AS (SELECT r.id, EXISTS (SELECT 1 FROM scans s WHERE s.vantage = 'external'"
            " AND (s.target_id = r.target_id OR (s.hostname = r.hostname AND s.port = r.port)))"
            " AS seen FROM renewals r WHERE r.status = 'verified'"
            " AND COALESCE(r.verified_at, r.installed_at, r.started_at) <= $1)"
            " UPDATE renewals SET status = 'timed_out', ") +
            kStamps +
            ", error_message = CASE WHEN error_message IS NULL OR error_message = '' THEN"
            " CASE WHEN ext.seen THEN 'renewal verification timeout - external confirmation never"
            " observed' ELSE 'renewal verification timeout' END ELSE error_message END,"
            " status_detail = CASE WHEN ext.seen THEN 'external_confirmation_missing'"
            " ELSE status_detail END"
            " FROM ext WHERE renewals.id = ext.id AND renewals.status = 'verified'"
            " RETURNING renewals.id::text, renewals.hostname,"
            " COALESCE(renewals.error_message, renewals.status_detail)");
    // Takes only retries that were never sent out: pending, with retry_of set and no command id.
    // They have their own cutoff and end as cancelled, not timed_out, since no work was started
    // for them.
    add("timeout_stale_renewals pending retry", "cancelled",
        std::string("UPDATE renewals SET status = 'cancelled', ") + kStamps + ", " +
            error_text("rollback-retry renewal never dispatched") +
            " WHERE status = 'pending' AND retry_of IS NOT NULL AND command_id IS NULL"
            " AND status_detail IS DISTINCT FROM 'dns_challenge_pending' AND started_at <= $1" +
            kReturning);
    // The last resort for pending rows of all kinds and for queued rows that wait on a manual DNS
    // challenge. It measures from started_at, so queueing a row later does not extend its time.
    add("timeout_stale_renewals pending longtail", "cancelled",
        std::string("UPDATE renewals SET status = 'cancelled', ") + kStamps + ", " +
            error_text("pending renewal abandoned (long-tail sweep)") +
            " WHERE (status = 'pending' OR (status = 'queued'"
            " AND status_detail = 'dns_challenge_pending')) AND started_at <= $1" +
            kReturning);
    return rules;
}

}  // namespace

std::vector<TimedOutRenewal> timeout_stale_renewals(Pool& pool, const StaleCutoffs& cutoffs,
                                                    const std::string& now) {
    // Built once per process, as the texts are constant; cutoffs and the stamp are bound at each
    // call.
    static const auto rules = watchdog_rules();
    // Must stay in the order in which watchdog_rules adds its rules: queued, issued, installed,
    // verified, retry, longtail.
    const std::string* cut[] = {&cutoffs.queued,   &cutoffs.issued, &cutoffs.installed,
                                &cutoffs.verified, &cutoffs.retry,  &cutoffs.longtail};
    std::vector<TimedOutRenewal> out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        core::with_context(rule.context, [&] {
            // Each rule commits by itself. If one fails, the error ends the run while the moves of
            // the rules before it stay in the database; a later run takes up the rest, since rows
            // already moved no longer match.
            pool.autocommit([&](pqxx::nontransaction& tx) {
                auto r = rule.stamps ? cached(tx, rule.sql, *cut[i], now)
                                     : cached(tx, rule.sql, *cut[i]);
                // Reports the status from the rule, then the hostname and a reason. The reason is
                // read after the update, so it is the error message if there is one and the status
                // detail otherwise: for an installed row without a message that is
                // 'verification_timeout'.
                for (const auto& row : r)
                    out.push_back({row[0].as<std::string>(), rule.status, ss::nullable_text(row[1]),
                                   ss::nullable_text(row[2])});
            });
        });
    }
    return out;
}

// --- rollback chains -----------------------------------------------------

std::vector<RolledBackRenewal> list_rolled_back_for_retry(Pool& pool) {
    // Offers the ten oldest rollbacks that are at least an hour old and not yet completed. The
    // read does not claim or mark anything, so a row comes back on the next call until its status
    // or completed_at changes. A row whose rollback_at is NULL does not match.
    return core::with_context("list_rolled_back_for_retry", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx,
                            "SELECT id::text, retry_of::text FROM renewals"
                            " WHERE status = 'rolled_back' AND completed_at IS NULL"
                            " AND rollback_at < now() - interval '1 hour'"
                            " ORDER BY rollback_at LIMIT 10");
            std::vector<RolledBackRenewal> out;
            for (const auto& row : r)
                out.push_back({row[0].as<std::string>(), ss::nullable_text(row[1])});
            return out;
        });
    });
}

// Ends a chain by stamping the root and the rows whose retry_of names it, as far as they are not
// completed. Rows in rolled_back become failed; the others keep their status and source and get
// only the time. The count covers both kinds. A second call finds completed_at set and returns 0,
// and list_rolled_back_for_retry no longer offers these rows.
std::uint64_t complete_rollback_chain(Pool& pool, const std::string& chain_root,
                                      const std::string& now) {
    return core::with_context("complete_rollback_chain", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Both CASE expressions see the row as it was before the update, so setting the status
            // in the same statement does not disturb the test on last_transition_source.
            auto r = cached(tx,
                            "UPDATE renewals SET completed_at = $2,"
                            " last_transition_source = CASE WHEN status = 'rolled_back'"
                            " THEN 'rollback_chain_exhausted' ELSE last_transition_source END,"
                            " status = CASE WHEN status = 'rolled_back' THEN 'failed'"
                            " ELSE status END"
                            " WHERE (id = $1::uuid OR retry_of = $1::uuid) AND completed_at IS NULL",
                            chain_root, now);
            return static_cast<std::uint64_t>(r.affected_rows());
        });
    });
}

// Takes the hostname from the renewal itself, or from its deployments when the renewal has none.
// UNION merges the two halves without duplicates. A verified row counts only if it also has a
// completion time, and a time equal to the given one is included.
std::vector<std::string> recently_closed_hostnames(Pool& pool, const std::string& since) {
    return core::with_context("recently_closed_hostnames", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(
                tx,
                "SELECT DISTINCT h FROM (SELECT r.hostname AS h FROM renewals r"
                " WHERE r.hostname IS NOT NULL AND r.status IN ('verified', 'closed')"
                " AND r.completed_at IS NOT NULL AND r.completed_at::timestamptz >= $1::timestamptz"
                " UNION SELECT d.hostname FROM renewals r JOIN cert_deployments d"
                " ON d.renewal_id = r.id WHERE r.hostname IS NULL AND d.hostname IS NOT NULL"
                " AND r.status IN ('verified', 'closed') AND r.completed_at IS NOT NULL"
                " AND r.completed_at::timestamptz >= $1::timestamptz) AS names ORDER BY h",
                since);
            std::vector<std::string> out;
            for (const auto& row : r) out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

}  // namespace db::renewals
