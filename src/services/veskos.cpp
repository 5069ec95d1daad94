/*
 * Removes an agent's NATS authorization and its database rows in an order that can be undone. With
 * a server configuration path, the ACL file is rewritten without the agent first, then the rows
 * are deleted, and a failed deletion rebuilds the file from the database under the same lock.
 * Without a path only the rows go, and only if NATS is not in use. Both routes drop the last
 * policy build before notifying, so the next build reflects the deletion.
 */
#include "services/veskos.hpp"

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/fleet/agents.hpp"
#include "db/settings/settings.hpp"
#include "fleet/nats_acl.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/publisher.hpp"

namespace services::veskos {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::veskos";
}

void decommission(const AppState& state, const core::AgentId& agent_id,
                  const std::optional<std::string>& actor) {
    auto& pool = *state.pool;
    if (!state.nats_server_conf_path) {
        // With NATS in use but no file to rewrite, deleting the rows would leave the agent's
        // authorization in place, so the call is refused before anything changes.
        if (state.nats || db::settings::resolve_ostrel_nats_url())
            throw core::conflict(
                "decommission refused: Vesko NATS is configured but KORVANE_NATS_SERVER_CONF_PATH "
                "is unset");
        auto agent = db::agents::get_agent(pool, agent_id);
        if (!agent) throw core::not_found("Vesko not found");
        db::agents::delete_agent_with_audit(pool, agent_id, agent->name, actor);
        services::acceptance_policy::forget_last_build();
        services::acceptance_policy::default_notifier().notify("default", "default");
        logging::info(kTarget, "Vesko decommissioned (NATS ACL generation disabled)",
                      {{"agent_id", agent_id.str()}, {"name", agent->name}});
        return;
    }
    const std::filesystem::path path = *state.nats_server_conf_path;
    // Held across the file, the deletion and any compensation, so no other
    // rewrite can put the agent back in between.
    auto lock = nats_acl::acquire_regeneration_lock();
    // Read under the lock, so the CN compared below belongs to the row as it stands now.
    auto agent = db::agents::get_agent(pool, agent_id);
    if (!agent) throw core::not_found("Vesko not found");
    core::with_context(
        "decommission aborted before database changes while projecting the NATS ACL for " +
            agent_id.str(),
        [&] {
            auto active = nats_acl::fetch_active_agents(pool);
            // Authorization goes by certificate CN, so a CN shared with another active agent
            // cannot be withdrawn for one of them alone. If A and B both use edge-1, removing A
            // drops both entries.
            bool shared = false;
            for (const auto& e : active)
                if (e.agent_id != agent->id && e.cert_cn == agent->cert_cn) shared = true;
            std::vector<nats_acl::AgentAclEntry> keep;
            for (const auto& e : active) {
                if (e.agent_id == agent->id) continue;
                if (shared && e.cert_cn == agent->cert_cn) continue;
                keep.push_back(e);
            }
            // With the Ostrel's own pins: without them it could not connect.
            nats_acl::write_entries(path, keep, nats_acl::fetch_ostrel_pins(pool));
            // Thrown only after the file is written: access for the shared CN is already gone,
            // while both agents' rows remain for the operator to sort out.
            if (shared)
                throw core::Error("nats_acl: certificate CN '" + agent->cert_cn +
                                  "' belongs to more than one active Vesko; authorization was "
                                  "removed fail-closed but decommission requires operator "
                                  "reconciliation");
        });
    try {
        db::agents::delete_agent_with_audit(pool, agent_id, agent->name, actor);
        // Its identities went with it, which the policy's matchers name.
        services::acceptance_policy::forget_last_build();
    } catch (const std::exception& deletion) {
        try {
            // The agent's rows still stand after a failed deletion, so rebuilding from the
            // database puts its entry back. It goes through the lock already held.
            lock.regenerate(pool, path);
        } catch (const std::exception& again) {
            // Both texts are joined because the file and the database may now disagree, and the
            // operator needs each cause.
            throw core::Error(
                "decommission database transaction failed: " + std::string(deletion.what()) +
                "; NATS ACL compensation also failed: " + again.what());
        }
        throw core::Error(deletion.what())
            .with_context(
                "decommission database transaction failed; NATS ACL restored from "
                "committed state");
    }
    // Its bindings ended with it: the envelopes drop its resource now.
    services::acceptance_policy::default_notifier().notify("default", "default");
    logging::info(kTarget, "Vesko decommissioned and NATS authorization revoked",
                  {{"agent_id", agent_id.str()}, {"name", agent->name}});
}

}  // namespace services::veskos
