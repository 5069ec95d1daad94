#include "services/commands.hpp"

#include "fleet/agent_ws.hpp"
#include "core/error.hpp"
#include "db/fleet/commands.hpp"

namespace services::commands {

std::string dispatch(const AppState& state, const std::string& agent_id,
                     wire::command::v1::CommandPayload payload) {
    const std::string verb(payload.command_name());
    const auto text = payload.to_payload_string();
    const auto id = core::with_context("dispatch " + verb + " command to agent " + agent_id, [&] {
        return db::commands::insert_command(*state.pool, agent_id, verb, text);
    });
    const auto body = wire::command::v1::write({id, std::move(payload)});
    api::agent_ws::publish_to_agent(state, agent_id, "command", body);
    return id;
}

wire::command::v1::RevokeCert key_destruction_command(const std::string& serial,
                                                      const std::string& key_path) {
    wire::command::v1::RevokeCert cmd;
    cmd.cert_serial = serial;
    cmd.key_path = key_path;
    cmd.issuer_type = "internal_ca";
    cmd.staging = false;
    cmd.destroy_key = !key_path.empty();
    cmd.revocation_reason = "unspecified";
    return cmd;
}

}  // namespace services::commands
