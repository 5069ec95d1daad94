#pragma once
// Binding records: which identity may hold a certificate for which
// resource, under which profile, in which window.
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::bindings {

struct BindingRow {
    std::string id;
    std::string identity_id;  // lower-case hyphenated UUID
    std::string resource_id;
    std::optional<std::string> cert_profile;
    std::string status;  // as stored
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_until;
    std::string policy_version;
    std::optional<std::string> cert_serial;
    std::optional<std::string> notes;
    std::string created_at;
    std::string updated_at;
};

// The column list of every binding query, in field order.
inline constexpr const char* kBindingColumns =
    "id, identity_id, resource_id, cert_profile, status, valid_from, valid_until, "
    "policy_version, cert_serial, notes, created_at, updated_at";

BindingRow binding_row_from_pg(const pqxx::row& row);
// "invalid identity id (not a uuid): {text}".
std::string parse_identity_id(const std::string& text);

// The most recently updated 'active' binding of the identity.
std::optional<BindingRow> get_active_for_identity(Pool& pool, const std::string& identity_id);
// Under the agent id first, then under the agent's identity row's id.
std::optional<std::string> get_active_binding_id_for_agent(Pool& pool,
                                                           const core::AgentId& agent_id);

// A new binding "binding-<uuid>" of the identity to the resource; returns
// its id. Context "INSERT binding".
std::string insert(Pool& pool, const std::string& identity_id, const std::string& resource_id,
                   const std::string& cert_profile, const std::string& status);

// Ends ('revoked') the identity's other active bindings, keeping `keep`;
// returns how many. Context "end superseded bindings".
std::size_t end_other_bindings(pqxx::transaction_base& tx, const std::string& identity_id,
                               const std::string& keep, const std::string& now);

}  // namespace db::bindings
