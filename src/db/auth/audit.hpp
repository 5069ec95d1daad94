#pragma once
// Writing the append-only audit log. The database refuses every UPDATE and
// DELETE of its rows; the pool form commits at once and never joins a transaction
// the caller has open; the transaction form does.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::audit {

using Opt = std::optional<std::string>;

// Writes one row and returns its new id (a random UUID v4). `created_at` is
// the current UTC time with 0, 3, 6 or 9 fraction digits and "+00:00".
// Fails under the context "insert_audit" (a detail over 65536 characters too).
std::string insert_audit(Pool& pool, const std::string& event_type, const Opt& actor,
                         const Opt& target_id, const Opt& detail, const Opt& policy_version = {},
                         const Opt& cert_serial = {}, const Opt& identity_id = {},
                         const Opt& profile_version = {}, const Opt& binding_id = {});

// The same row inside the caller's open transaction, so it commits or rolls
// back with the change it records. `created_at` defaults to the current time
// (a caller that stamps the same instant elsewhere passes its own).
std::string insert_audit(pqxx::transaction_base& tx, const std::string& event_type,
                         const Opt& actor, const Opt& target_id, const Opt& detail,
                         const Opt& policy_version = {}, const Opt& cert_serial = {},
                         const Opt& identity_id = {}, const Opt& profile_version = {},
                         const Opt& binding_id = {}, const Opt& created_at = {});

// One row of a batch written by `insert_audits`.
struct AuditRow {
    Opt actor, target_id, detail, policy_version, cert_serial, identity_id, profile_version,
        binding_id;
};

// Many rows of one event type in one statement (a policy build can audit
// thousands), each with its own new id and all with one `created_at`.
// Fails as a whole under the context "insert_audit".
void insert_audits(pqxx::transaction_base& tx, const std::string& event_type,
                   const std::vector<AuditRow>& rows);

// One "command_refused" row for a command or action refused before anything
// was sent: target the endpoint's scan target id, detail
// "{verb} {host}:{port} refused: [{code}] {message}". A failed write is
// logged and answered as none, never thrown.
std::optional<std::string> audit_command_refusal(Pool& pool, const Opt& actor,
                                                 const std::string& verb, const std::string& host,
                                                 std::int32_t port, const std::string& code,
                                                 const std::string& message);

// One row as read back.
struct AuditLogRow {
    std::string id;
    std::string event_type;
    Opt actor;
    Opt target_id;
    Opt detail;
    std::string created_at;
    Opt policy_version;
    Opt cert_serial;
    Opt identity_id;
    Opt profile_version;
    Opt binding_id;
};

// Maps a result row by column name; an optional column that is NULL (or
// missing) is absent.
AuditLogRow audit_row(const pqxx::row& row);

// The listing statement: the present filters numbered from $1 (event type,
// then actor), the limit last.
std::string list_audit_log_sql(bool event_type, bool actor);

// Matching rows, newest first, at most `limit` (passed to the database as
// given: a negative one is refused there). Context "list_audit_log".
std::vector<AuditLogRow> list_audit_log(Pool& pool, const Opt& event_type, const Opt& actor,
                                        std::int64_t limit);

// Rows of human operators (actor "user:…"), newest first; the limit is
// clamped into 1 to 1000. Context "list_operator_actions".
std::vector<AuditLogRow> list_operator_actions(Pool& pool, std::int64_t limit);

// The detail of the newest row (by created_at) with this event type and
// target; none when there is no row or its detail is NULL.
// Context "latest_detail_for_target".
Opt latest_detail_for_target(Pool& pool, const std::string& event_type,
                             const std::string& target_id);

}  // namespace db::audit
