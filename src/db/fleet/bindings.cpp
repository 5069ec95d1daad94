#include "db/fleet/bindings.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/identities.hpp"
#include "db/base/ids.hpp"
#include "db/base/row.hpp"

namespace db::bindings {

BindingRow binding_row_from_pg(const pqxx::row& row) {
    BindingRow b;
    b.id = row["id"].as<std::string>();
    b.identity_id = row["identity_id"].as<std::string>();
    b.resource_id = row["resource_id"].as<std::string>();
    b.cert_profile = opt_text(row["cert_profile"]);
    b.status = row["status"].as<std::string>();
    b.valid_from = opt_text(row["valid_from"]);
    b.valid_until = opt_text(row["valid_until"]);
    b.policy_version = row["policy_version"].as<std::string>();
    b.cert_serial = opt_text(row["cert_serial"]);
    b.notes = opt_text(row["notes"]);
    b.created_at = row["created_at"].as<std::string>();
    b.updated_at = row["updated_at"].as<std::string>();
    return b;
}

std::string parse_identity_id(const std::string& text) {
    return parse_kind_id("identity", text);
}

std::optional<BindingRow> get_active_for_identity(Pool& pool, const std::string& identity_id) {
    auto id = parse_identity_id(identity_id);
    return core::with_context("SELECT active binding for identity", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<BindingRow> {
            auto r = tx.exec_params(std::string("SELECT ") + kBindingColumns +
                                        " FROM public.bindings WHERE identity_id = $1 AND "
                                        "status = 'active' ORDER BY updated_at DESC LIMIT 1",
                                    id);
            if (r.empty()) return std::nullopt;
            return binding_row_from_pg(r[0]);
        });
    });
}

std::optional<std::string> get_active_binding_id_for_agent(Pool& pool,
                                                           const core::AgentId& agent_id) {
    if (auto b = get_active_for_identity(pool, agent_id)) return b->id;
    auto identity = identities::get_identity_by_agent_id(pool, agent_id);
    if (!identity) return std::nullopt;
    auto it = identity->find("id");
    if (it == identity->end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    if (auto b = get_active_for_identity(pool, it->get<std::string>())) return b->id;
    return std::nullopt;
}

std::string insert(Pool& pool, const std::string& identity_id, const std::string& resource_id,
                   const std::string& cert_profile, const std::string& status) {
    const std::string id = "binding-" + core::new_uuid_v4();
    const auto identity = parse_identity_id(identity_id);
    const std::string now = agents::now_iso();
    core::with_context("INSERT binding", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, "
                "created_at, updated_at) VALUES ($1, $2::uuid, $3, $4, $5, $6, $6)",
                id, identity, resource_id, cert_profile, status, now);
        });
    });
    return id;
}

std::size_t end_other_bindings(pqxx::transaction_base& tx, const std::string& identity_id,
                               const std::string& keep, const std::string& now) {
    const auto id = parse_identity_id(identity_id);
    return core::with_context("end superseded bindings", [&] {
        return static_cast<std::size_t>(
            tx.exec_params("UPDATE bindings SET status = 'revoked', updated_at = $3 WHERE "
                           "identity_id = $1::uuid AND id <> $2 AND status = 'active'",
                           id, keep, now)
                .affected_rows());
    });
}

}  // namespace db::bindings
