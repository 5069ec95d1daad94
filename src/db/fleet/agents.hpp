#pragma once
// Agent records: one `agents` row per enrolled Vesko, read as AgentRow.
//
// Every operation takes the agent id parsed where it entered; a row that is
// not there is an absent result, not a failure. Failures carry the
// operation's name as context.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::agents {

struct AgentRow {
    core::AgentId id;
    std::string name;
    std::string cert_cn;
    std::optional<std::string> cert_fingerprint;
    std::optional<std::string> enrolled_at;
    std::optional<std::string> last_seen;
    std::string status;
    std::optional<std::string> enrolled_from_ip;
    std::optional<std::string> last_seen_from_ip;
    std::optional<nlohmann::json> reported_hooks;
    std::optional<std::string> scan_interval;
    std::optional<std::int32_t> scan_interval_running_seconds;
};

// The twelve columns every full agent query selects, in this order.
inline constexpr const char* kAgentColumns =
    "id, name, cert_cn, cert_fingerprint, enrolled_at, last_seen, status, enrolled_from_ip, "
    "last_seen_from_ip, reported_hooks, scan_interval, scan_interval_running_seconds";

AgentRow row_to_agent(const pqxx::row& row);
std::string new_id();
// UTC, "+00:00", the fewest of 0/3/6/9 fraction digits.
std::string now_iso();
// 1 to 64 bytes of ASCII letters, digits, '-', '.', '_'.
bool valid_vesko_name(const std::string& name);
inline constexpr const char* kInvalidNameMessage =
    "Vesko name must be 1-64 characters: letters, digits, '.', '_' or '-'";

std::optional<AgentRow> get_agent(Pool& pool, const core::AgentId& agent_id);
// The id of the agent with this name; none without one. Context
// "agent_id_by_name".
std::optional<core::AgentId> agent_id_by_name(Pool& pool, const std::string& name);
// The same for many names in one statement; a name no agent has is left out.
std::unordered_map<std::string, core::AgentId> agent_ids_by_names(
    Pool& pool, const std::vector<std::string>& names);
// Every agent, oldest enrolment first. Context "list_agents".
std::vector<AgentRow> list_agents(Pool& pool);

// What a report writes on its agent's row, in one statement: the time it was
// seen, the hooks it reported and, when given, the scan interval it runs.
// The row as it stands afterwards; none when there is no such agent.
std::optional<AgentRow> record_report(Pool& pool, const core::AgentId& agent_id,
                                      const std::string& hooks_json,
                                      std::optional<std::int32_t> running_seconds);
// The same for the reports of several agents (distinct ids) in one
// statement: the rows in the given order. Throws when the statement fails
// (nothing of it stands).
struct ReportSeen {
    core::AgentId agent_id;
    std::string hooks_json;
    std::optional<std::int32_t> running_seconds;
};
std::vector<std::optional<AgentRow>> record_reports(Pool& pool,
                                                    const std::vector<const ReportSeen*>& seen);
// The running interval as the agents row holds it: refused ("... seconds out
// of range") beyond the signed 32-bit range.
std::int32_t checked_running_seconds(std::int64_t seconds);

// The agent whose certificate CN is this host name (compared as host names
// are), newest enrollment first.
std::optional<core::AgentId> find_agent_by_cert_cn(Pool& pool, const std::string& name);
std::optional<core::AgentId> find_agent_by_cert_cn(pqxx::transaction_base& tx,
                                                   const std::string& name);

inline constexpr const char* kHostEnrolledMessage =
    "host name already enrolled; re-enroll with its re-enrollment token";

// Agent names are unique, and an operator may give an agent any name: a
// host name that is another agent's name cannot make a new agent.
std::string name_taken_message(const std::string& name);

// A new active agent named by its host name (also its certificate CN), in
// one transaction under an advisory lock on the name. A name an agent
// already carries is refused (conflict, kHostEnrolledMessage), and so is one
// that is another agent's name (conflict, name_taken_message): an existing
// agent is reached only through its own re-enrollment token. `with` runs on
// the same transaction before the commit (enrollment spends its token
// there). Returns the agent id.
core::AgentId insert_agent(Pool& pool, const std::string& name,
                           const std::function<void(pqxx::transaction_base&)>& with = {});

// Segment, location, labels, the enrolling address and the certificate
// fingerprint in one statement; absent values write NULL.
void update_agent_placement(Pool& pool, const core::AgentId& agent_id,
                            const std::optional<std::string>& segment,
                            const std::optional<std::string>& location,
                            const std::optional<std::string>& labels,
                            const std::optional<std::string>& enrolled_from_ip,
                            const std::optional<std::string>& cert_fingerprint);
void update_agent_last_seen(Pool& pool, const core::AgentId& agent_id);
// Sets last_seen_from_ip of every agent (any status) whose cert_fingerprint
// equals fingerprints[i] exactly to ips[i], where it differs; one
// statement. Returns the rows changed. Context "record_connected_from".
std::uint64_t record_connected_from(Pool& pool, const std::vector<std::string>& fingerprints,
                                    const std::vector<std::string>& ips);
// Values outside the signed 32-bit range fail with
// "set_scan_interval_running: seconds out of range".
void set_scan_interval_running(Pool& pool, const core::AgentId& agent_id, std::int64_t seconds);
void rename_agent(Pool& pool, const core::AgentId& agent_id, const std::string& name);
// Active agents whose last_seen is before the cut-off (text comparison).
std::vector<AgentRow> list_stale_agents(Pool& pool, const std::string& cutoff);
// Active agents silent since before the cut-off and not yet alerted.
std::vector<AgentRow> list_newly_dark_agents(Pool& pool, const std::string& cutoff);
void mark_dark_alerted(Pool& pool, const core::AgentId& agent_id);
// Alerted agents that reported at or after the cut-off are armed again.
void clear_recovered_dark_markers(Pool& pool, const std::string& cutoff);
// Status only; contexts "update_agent_status".
void update_agent_status(pqxx::transaction_base& tx, const core::AgentId& agent_id,
                         const std::string& status);
void update_agent_status(Pool& pool, const core::AgentId& agent_id, const std::string& status);
// Status, disabled_at (NULL for "active", now otherwise) and updated_at.
void update_identity_status(Pool& pool, const std::string& identity_id, const std::string& status);

// One audit row of Vesko administration; "{event_type}: insert audit" on failure.
void insert_vesko_audit(pqxx::transaction_base& tx, const std::string& event_type,
                        const std::string& target_id, const std::string& detail,
                        const std::optional<std::string>& actor);
void insert_vesko_audit(Pool& pool, const std::string& event_type, const std::string& target_id,
                        const std::string& detail, const std::optional<std::string>& actor);

// Sets the agent's name and writes its "vesko_renamed" row ("Vesko renamed
// to '{name}'") in one transaction; also when the name is unchanged. No row:
// "Vesko not found".
void rename_agent_with_audit(Pool& pool, const core::AgentId& agent_id, const std::string& name,
                             const std::optional<std::string>& actor);
// Sets the wanted scan interval (none: NULL, the default) as given and
// writes its "vesko_scan_interval_changed" row in one transaction. No row:
// "Vesko not found".
void set_scan_interval_with_audit(Pool& pool, const core::AgentId& agent_id,
                                  const std::optional<std::string>& interval,
                                  const std::optional<std::string>& actor);

// Deletes the agent's identities and the agent (its commands, tokens,
// servings and declarations cascade) with a "vesko_deleted" audit row, in one
// transaction. No row: "Vesko not found".
void delete_agent_with_audit(Pool& pool, const core::AgentId& agent_id, const std::string& name,
                             const std::optional<std::string>& actor);
// The same inside a transaction the caller owns.
void delete_agent_with_audit(pqxx::transaction_base& tx, const core::AgentId& agent_id,
                             const std::string& name, const std::optional<std::string>& actor);

}  // namespace db::agents
