/*
 * Stores commands for agents, publishes them, and sends again those that stayed pending. A new
 * command passes the refusal check, becomes a row and is published under that row's id; its agent
 * is noted in `state.undelivered` on the way. A later republish starts from that shared note and
 * reads no rows without it. Stored rows go through the same check before they are sent again, and
 * one that fails it is marked failed instead.
 */
#include "services/commands.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/certificates/key_paths.hpp"
#include "db/fleet/commands.hpp"
#include "fleet/agent_ws.hpp"

namespace services::commands {

namespace {

constexpr std::string_view kTarget = "services::commands";

// A command stored this recently may still be on its way (or its receipt
// on the way back): it is not published a second time yet.
constexpr std::chrono::seconds kInFlight{5};

namespace cmd = wire::command::v1;

// Why the Ostrel would not send `payload` to the agent, if it would not:
// a path on the Vesko to destroy or read a key from comes only from what
// that Vesko recorded for the certificate.
std::optional<std::string> refusal(const AppState& state, const core::AgentId& agent,
                                   const cmd::CommandPayload& payload) {
    // A revocation may carry a path without asking for destruction, and that path is checked too.
    // The look-up can throw: dispatch lets that fail the command, while republishing puts the row
    // off.
    if (const auto* r = std::get_if<cmd::RevokeCert>(&payload.value())) {
        if (r->destroy_key && r->key_path.empty())
            return "a key destruction without the key's recorded path";
        if (!r->key_path.empty() && !db::key_paths::recorded_for_serial(*state.pool, r->cert_serial,
                                                                        agent.str(), r->key_path))
            return "key path " + r->key_path + " is not recorded for certificate " +
                   r->cert_serial + " on this Vesko";
    }
    if (const auto* a = std::get_if<cmd::AdoptKey>(&payload.value());
        a && !a->source_key_path.empty())
        return "a source key path (the Vesko finds the served key itself)";
    return std::nullopt;
}

}  // namespace

std::string dispatch(const AppState& state, const core::AgentId& agent_id,
                     wire::command::v1::CommandPayload payload) {
    const std::string verb(payload.command_name());
    // Checked before the insert, so a refused command leaves no row behind to be published later.
    const auto refused =
        core::with_context("dispatch " + verb + " command to agent " + agent_id.str(),
                           [&] { return refusal(state, agent_id, payload); });
    if (refused)
        throw core::Error("refused: " + *refused)
            .with_context("dispatch " + verb + " command to agent " + agent_id.str());
    const auto text = payload.to_payload_string();
    const auto id = core::with_context(
        "dispatch " + verb + " command to agent " + agent_id.str(),
        [&] { return db::commands::insert_command(*state.pool, agent_id, verb, text); });
    // Noted before publishing: if the message gets lost, its agent is already down for a second
    // sending.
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
        // Each pending row counts as waiting, including those put off or already sent again; only
        // a refused one is taken out below.
        pending.push_back(row.id);
        const auto created = core::parse_rfc3339(row.created_at);
        // A row stored 3 s ago is left for a later call, one of exactly 5 s goes on. A time that
        // can't be parsed counts as old enough.
        if (created && now - *created < kInFlight) {
            later = true;
            continue;
        }
        // Read back and checked as a new command would be, then written
        // as the first sending was: what is stored is no order to send.
        std::string why;
        std::optional<cmd::CommandPayload> payload;
        try {
            payload = cmd::read_stored(row.command, row.payload);
        } catch (const std::exception& e) {
            // The prefix keeps `why` non-empty even for an error without text. That matters
            // because an empty `why` is what lets the code below dereference `payload`.
            why = "unreadable: " + core::outermost_message(e);
        }
        if (payload) {
            try {
                if (auto r = refusal(state, agent, *payload)) why = std::move(*r);
            } catch (const std::exception&) {
                later = true;  // checked when the agent is next heard from
                continue;
            }
        }
        // Asked only of a row that passed the checks. A row already published again is skipped but
        // stays in `pending`.
        if (why.empty() && !state.undelivered->first_republish(agent, row.id)) continue;
        if (!why.empty()) {
            logging::warn(kTarget, "stored command refused - never published again",
                          {{"agent_id", agent.str()},
                           {"command_id", row.id},
                           {"command", row.command},
                           {"reason", why}});
            try {
                db::commands::mark_command_failed_if_open(
                    *state.pool, core::CommandId::stored(row.id),
                    "refused before it was published again: " + why);
            } catch (const std::exception&) {
            }
            // Removes this row's own id, the last one pushed, even when marking it failed threw.
            pending.pop_back();
            continue;
        }
        logging::info(
            kTarget, "command not yet delivered - published again",
            {{"agent_id", agent.str()}, {"command_id", row.id}, {"command", row.command}});
        api::agent_ws::publish_to_agent(state, agent, "command",
                                        cmd::write({row.id, std::move(*payload)}));
    }
    // With a row put off, the agent is not settled, so that the row gets its turn at a later call.
    if (!later) state.undelivered->settle(agent, pending, *mark);
}

void note_undelivered(const AppState& state) {
    if (!state.undelivered) return;
    try {
        // A failed look-up costs only the notes: the error is logged and start-up goes on, and an
        // agent is then noted by its next dispatch.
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
    // Follows the path, so the command never asks for destruction without one, which dispatch
    // would refuse.
    cmd.destroy_key = !key_path.empty();
    cmd.revocation_reason = "unspecified";
    return cmd;
}

}  // namespace services::commands
