#pragma once
// Suspending and reinstating a Vesko: its agent and identity rows, the
// certificates traced to it (revoked in the database and in the CA's
// list), its re-enrollment tokens, and the NATS authorization file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace ca {
class CaLock;
}

namespace api::agent_lifecycle {

struct DisableResult {
    std::string agent_id;  // as passed in
    std::string status;    // "suspended"
    std::vector<std::string> revoked_serials;
    std::string audit_id;
    // Traced serials that could not be revoked (each logged with its cause).
    std::vector<std::string> not_revoked_serials;
};

struct EnableResult {
    std::string agent_id;
    std::string status;  // "active"
    std::string message;
};

inline constexpr const char* kEnableMessage =
    "Existing certificates remain revoked. Agent must re-enroll for new certificate.";

DisableResult disable_agent(db::Pool& pool, const ca::CaLock& ca, const core::AgentId& agent_id,
                            const std::string& reason, const std::optional<std::string>& actor,
                            const std::optional<std::filesystem::path>& nats_conf_path);
EnableResult enable_agent(db::Pool& pool, const core::AgentId& agent_id,
                          const std::optional<std::string>& actor,
                          const std::optional<std::filesystem::path>& nats_conf_path);

// Every certificate serial traced to the agent or its identity: fulfilled
// orders, bindings and the identity row.
std::vector<std::string> agent_cert_serials(pqxx::transaction_base& tx, const std::string& agent_id,
                                            const std::optional<std::string>& identity_id);

// Rewrites the authorization file after a disable or enable; failures are
// logged ("nats_acl: regeneration failed"), never returned.
void sync_nats_authorization(db::Pool& pool, const std::string& agent_id, const std::string& after,
                             const std::optional<std::filesystem::path>& nats_conf_path);

}  // namespace api::agent_lifecycle
