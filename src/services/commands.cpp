#include "services/commands.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/fleet/commands.hpp"
#include "fleet/agent_ws.hpp"

namespace services::commands {

namespace {

constexpr std::string_view kTarget = "services::commands";

// A command stored this recently may still be on its way (or its receipt
// on the way back): it is not published a second time yet.
constexpr std::chrono::seconds kInFlight{5};

}  // namespace

std::string dispatch(const AppState& state, const core::AgentId& agent_id,
                     wire::command::v1::CommandPayload payload) {
    const std::string verb(payload.command_name());
    const auto text = payload.to_payload_string();
    const auto id = core::with_context(
        "dispatch " + verb + " command to agent " + agent_id.str(),
        [&] { return db::commands::insert_command(*state.pool, agent_id, verb, text); });
    if (state.undelivered) state.undelivered->add(agent_id);
    const auto body = wire::command::v1::write({id, std::move(payload)});
    api::agent_ws::publish_to_agent(state, agent_id, "command", body);
    return id;
}

void republish_undelivered(const AppState& state, const core::AgentId& agent) {
    if (!state.undelivered || !state.nats) return;
    const auto mark = state.undelivered->waiting(agent);
    if (!mark) return;
    std::vector<db::commands::CommandRow> open;
    try {
        open = db::commands::list_pending_commands(*state.pool, agent);
    } catch (const std::exception&) {
        return;  // asked again when the agent is next heard from
    }
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    bool later = false;
    std::vector<std::string> pending;
    for (const auto& row : open) {
        if (row.status != "pending") continue;
        pending.push_back(row.id);
        const auto created = core::parse_rfc3339(row.created_at);
        if (created && now - *created < kInFlight) {
            later = true;
            continue;
        }
        if (!state.undelivered->first_republish(agent, row.id)) continue;
        nlohmann::ordered_json message = nlohmann::ordered_json::object();
        message["id"] = row.id;
        message["command"] = row.command;
        try {
            message["payload"] = nlohmann::ordered_json::parse(row.payload);
        } catch (const std::exception&) {
            continue;
        }
        logging::info(
            kTarget, "command not yet delivered - published again",
            {{"agent_id", agent.str()}, {"command_id", row.id}, {"command", row.command}});
        api::agent_ws::publish_to_agent(state, agent, "command", message.dump());
    }
    if (!later) state.undelivered->settle(agent, pending, *mark);
}

void note_undelivered(const AppState& state) {
    if (!state.undelivered) return;
    try {
        for (const auto& agent : db::commands::agents_with_pending_commands(*state.pool))
            state.undelivered->add(agent);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "pending commands not looked up at start-up", {{"error", e.what()}});
    }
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
