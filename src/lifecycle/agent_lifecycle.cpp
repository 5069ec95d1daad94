/*
 * Suspends and reinstates agents, keeping database rows, certificate revocations and the NATS
 * authorization file in step. Disabling first collects the agent's serials, then changes statuses,
 * records revocations and writes the audit row in one transaction. What lies outside the database
 * transaction follows the commit: the CA's own list, the re-enrollment tokens and the
 * authorization file, where a failure no longer undoes the suspension. Enabling is the smaller
 * reverse: it restores the two statuses and the authorization file but brings no certificate back.
 */
#include "lifecycle/agent_lifecycle.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/fleet/agents.hpp"
#include "db/auth/audit.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/fleet/identities.hpp"
#include "db/ca/revocation.hpp"
#include "fleet/nats_acl.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/revocation.hpp"

namespace api::agent_lifecycle {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::agent_lifecycle";
constexpr const char* kRevokeReason = "cessation_of_operation";

// A missing identity, a missing id and an id that is not a string all give the same empty result,
// which the callers treat as an agent without an identity.
std::optional<std::string> identity_id_of(const std::optional<nlohmann::json>& identity) {
    if (!identity) return std::nullopt;
    auto it = identity->find("id");
    if (it == identity->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Compares the exact text and keeps the order of discovery, so two spellings of one serial remain
// two entries.
void append_unique(std::vector<std::string>& list, const std::string& serial) {
    if (std::find(list.begin(), list.end(), serial) == list.end()) list.push_back(serial);
}

}  // namespace

std::vector<std::string> agent_cert_serials(pqxx::transaction_base& tx, const std::string& agent_id,
                                            const std::optional<std::string>& identity_id) {
    // Both ids are tried against the identity_id columns, since rows may be keyed by either. Equal
    // ids are queried once.
    std::vector<std::string> candidates{agent_id};
    if (identity_id && *identity_id != agent_id) candidates.push_back(*identity_id);
    std::vector<std::string> serials;
    for (const auto& c : candidates) {
        // An id that is not a UUID adds nothing to the result; it is skipped before it can reach a
        // query.
        auto id = core::parse_uuid_any(c);
        if (!id) continue;
        core::with_context("list certs for disable cascade", [&] {
            for (const auto& r : tx.exec_params(
                     "SELECT cert_serial FROM issuance_orders WHERE identity_id = $1 AND "
                     "status = 'fulfilled' AND cert_serial IS NOT NULL",
                     *id))
                append_unique(serials, r[0].as<std::string>());
        });
        core::with_context("lookup binding cert serials for disable cascade", [&] {
            for (const auto& r :
                 tx.exec_params("SELECT cert_serial FROM bindings WHERE identity_id = $1 AND "
                                "cert_serial IS NOT NULL AND cert_serial <> ''",
                                *id))
                append_unique(serials, r[0].as<std::string>());
        });
    }
    // The identity row is looked up by its own id alone, so the agent id is not tried here.
    if (identity_id && core::parse_uuid_any(*identity_id)) {
        core::with_context("lookup identity cert serials for disable cascade", [&] {
            auto r = tx.exec_params(
                "SELECT cert_serial FROM identities WHERE id = $1 AND cert_serial IS NOT NULL "
                "AND cert_serial <> ''",
                *core::parse_uuid_any(*identity_id));
            if (!r.empty()) append_unique(serials, r[0][0].as<std::string>());
        });
    }
    return serials;
}

void sync_nats_authorization(db::Pool& pool, const std::string& agent_id, const std::string& after,
                             const std::optional<std::filesystem::path>& path) {
    // The agent's status decides which of its bindings are orphans.
    services::acceptance_policy::forget_last_build();
    // The policy cache is dropped before this return, so a server without an authorization file
    // still forgets the old build.
    if (!path) return;
    // By now the status change is in the database. Throwing would report a disable or enable as
    // failed although it had taken effect.
    try {
        nats_acl::regenerate(pool, *path);
    } catch (const std::exception& e) {
        logging::error(kTarget, "nats_acl: regeneration failed",
                       {{"error", e.what()}, {"agent_id", agent_id}, {"after", after}});
    }
}

DisableResult disable_agent(db::Pool& pool, const ca::CaLock& ca, const core::AgentId& agent_id,
                            const std::string& reason, const std::optional<std::string>& actor,
                            const std::optional<std::filesystem::path>& path) {
    // This unlocked check gives a quick answer before any work is done. The decision that counts
    // is the second one, made under the row lock below.
    auto agent = db::agents::get_agent(pool, agent_id);
    if (!agent) throw core::not_found("agent not found");
    if (agent->status != "active") throw core::conflict("agent is already " + agent->status);
    auto identity_id = identity_id_of(db::identities::get_identity_by_agent_id(pool, agent_id));
    auto serials = pool.autocommit(
        [&](pqxx::nontransaction& tx) { return agent_cert_serials(tx, agent_id, identity_id); });
    const std::string* agent_uuid = &agent_id.str();
    const std::string actor_text = actor.value_or("system");
    const auto now = db::agents::now_iso();
    std::optional<std::string> identity_uuid;
    // The raw identity_id goes to the audit records, while the parsed form is used for the update.
    // If it does not parse, the identity update is skipped.
    if (identity_id) identity_uuid = core::parse_uuid_any(*identity_id);

    // The serials as the CA stored them (a serial may be written in another
    // case or with leading zeros where it was found).
    std::vector<std::string> revoked;
    std::vector<std::string> not_revoked;
    std::string audit_id;
    // The statuses, recorded revocations and audit row share this transaction. An exception that
    // gets out of the lambda before the commit destroys the open transaction, which rolls the
    // whole set back.
    pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("begin cascade transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // Re-checked under the row lock: of two concurrent disables one wins.
        auto status = core::with_context("suspend agent", [&] {
            // FOR UPDATE makes a second disable wait here until the first one ends. It then reads
            // 'suspended' and leaves with the conflict error instead of revoking and auditing
            // twice.
            return tx->exec_params("SELECT status FROM agents WHERE id = $1 FOR UPDATE",
                                   *agent_uuid);
        });
        if (status.empty()) throw core::not_found("agent not found");
        if (status[0][0].as<std::string>() != "active")
            throw core::conflict("agent is already " + status[0][0].as<std::string>());
        core::with_context("suspend agent", [&] {
            tx->exec_params("UPDATE agents SET status = 'suspended' WHERE id = $1", *agent_uuid);
        });
        if (identity_uuid)
            core::with_context("suspend identity", [&] {
                tx->exec_params(
                    "UPDATE identities SET status = 'suspended', disabled_at = $1, updated_at = $1 "
                    "WHERE id = $2",
                    now, *identity_uuid);
            });
        // Each serial on its own savepoint: one that cannot be revoked (no
        // CA record, a refused write) is reported, never blocks the disable.
        for (const auto& serial : serials) {
            try {
                // PostgreSQL refuses further statements in a transaction after an error. Leaving
                // this scope without sub.commit() rolls back to the savepoint, so the outer
                // transaction stays usable for the next serial.
                pqxx::subtransaction sub(*tx, "revoke_serial");
                services::revocation::BuiltinRevocation record;
                record.serial = serial;
                record.reason = kRevokeReason;
                record.revoked_by = actor_text;
                record.own_rows_only = false;
                record.audit_event = "cert_revoked";
                record.actor = actor_text;
                record.audit_detail = {
                    {"operational_reason", reason}, {"reason", kRevokeReason}, {"serial", serial}};
                record.identity_id = identity_id;
                const auto recorded =
                    services::revocation::record_builtin_revocation(sub, record, now);
                // Thrown to reach the handler below, so a serial without a CA record is logged and
                // reported like a failed write.
                if (!recorded) throw core::Error("no CA record of this serial");
                sub.commit();
                // Revoked before (superseded at enrollment, or by an
                // operator): its first revocation stands.
                if (recorded->already) continue;
                // Reached only after the savepoint is committed. With three serials, one newly
                // revoked, one revoked earlier and one failing, revoked and not_revoked hold one
                // each and the earlier one is in neither.
                revoked.push_back(serial);
            } catch (const std::exception& e) {
                logging::warn(
                    kTarget, "agent disable: certificate not revoked",
                    {{"agent_id", agent_id.str()}, {"serial", serial}, {"error", e.what()}});
                not_revoked.push_back(serial);
            }
        }
        nlohmann::json detail = {{"reason", reason}, {"revoked_certs", revoked}};
        // Written in the same transaction as the suspension, so a failed audit insert also undoes
        // the status change.
        audit_id = core::with_context("audit agent disable", [&] {
            return db::audit::insert_audit(*tx, "agent_disabled", actor_text, std::nullopt,
                                           detail.dump(), std::nullopt, std::nullopt, identity_id);
        });
        core::with_context("commit cascade transaction", [&] { tx->commit(); });
    });

    // After the commit, best effort: the CA's own list answers CRL and OCSP.
    ca.read([&](const ca::BuiltinCA& b) {
        // Walks only the serials newly recorded in this call. The handler sits inside the loop so
        // that one failure does not keep the rest from the CA's list.
        for (const auto& serial : revoked) {
            try {
                b.revoke(serial, kRevokeReason);
            } catch (const std::exception&) {
            }
        }
    });
    try {
        db::enrollment::revoke_agent_reenroll_tokens_v2(pool, agent_id, core::now_iso());
    } catch (const std::exception&) {
    }
    sync_nats_authorization(pool, agent_id, "disable", path);
    // The fields are filled by position and must follow the order of DisableResult. The two serial
    // lists have the same type, so swapping them would still compile.
    return {agent_id, "suspended", revoked, audit_id, not_revoked};
}

EnableResult enable_agent(db::Pool& pool, const core::AgentId& agent_id,
                          const std::optional<std::string>& actor,
                          const std::optional<std::filesystem::path>& path) {
    auto agent = db::agents::get_agent(pool, agent_id);
    if (!agent) throw core::not_found("agent not found");
    // Any status other than 'suspended' is refused, so an active agent gets a conflict and no
    // second audit entry.
    if (agent->status != "suspended")
        throw core::conflict("agent is " + agent->status + ", not suspended");
    db::agents::update_agent_status(pool, agent_id, "active");
    if (auto identity_id = identity_id_of(db::identities::get_identity_by_agent_id(pool, agent_id)))
        db::agents::update_identity_status(pool, *identity_id, "active");
    // The agent is active at this point, so a failed audit write does not turn the call into an
    // error.
    try {
        db::audit::insert_audit(pool, "agent_reinstated", actor, agent_id, std::nullopt);
    } catch (const std::exception&) {
    }
    // Comes after the status writes because the regeneration reads from the same database and has
    // to find the agent active.
    sync_nats_authorization(pool, agent_id, "enable", path);
    return {agent_id, "active", kEnableMessage};
}

}  // namespace api::agent_lifecycle
