#pragma once
// The Veskos page: the list of enrolled Veskos, one Vesko's detail and the
// six actions on one Vesko.
//
// The reads and apply_vesko_action are also what the MCP tools call: they
// take no request and check no capability; every failure is thrown as an
// http::ApiError (404 "Vesko not found", 400 for bad input and for an id
// that is not a UUID, 409 for a refused decommission, 500 otherwise).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "dto/pages.hpp"
#include "dto/requests.hpp"
#include "runtime/app_state.hpp"
#include "db/fleet/agents.hpp"
#include "http/message.hpp"

namespace api::ui::veskos {

// The agent's summary with its serving count from `counts` (0 when absent
// or beyond 32 bits).
dto::VeskoSummary vesko_summary(db::agents::AgentRow agent,
                                const std::unordered_map<std::string, std::int64_t>& counts);

// Every agent, oldest enrolment first, with the active and total counts.
dto::VeskosPage read_veskos_page(AppState& state);
// One agent's identity, endpoints, hooks, scan interval and 50 newest commands.
// The id is the path's text, parsed here ("invalid agent id (not a uuid): ...").
dto::VeskoDetail read_vesko_detail(AppState& state, std::string_view agent_id_text);

// Carries out one action on the agent for `actor`.
void apply_vesko_action(AppState& state, const core::AgentId& agent_id, const std::string& actor,
                        const dto::VeskoAction& action);
// The same for the path's text, parsed here first.
void apply_vesko_action(AppState& state, std::string_view agent_id_text, const std::string& actor,
                        const dto::VeskoAction& action);
// Audits, then queues declare_serving (declare) or retract_serving.
void declare_or_retract(AppState& state, const std::string& actor, const core::AgentId& agent_id,
                        const std::string& hostname, std::uint16_t port, bool declare);

// A one-time enrollment token for a new Vesko of that name (trimmed) and
// the command line that enrolls it; only the token's hash is stored.
dto::VeskoEnrollment issue_enrollment(AppState& state, const std::string& name);

// GET /veskos, GET /veskos/:id, POST /veskos/enroll, POST /veskos/:id/action
// under /api/ui.
http::Response veskos_page(AppState& state, http::Request& req);
http::Response vesko_detail(AppState& state, http::Request& req);
http::Response vesko_action(AppState& state, http::Request& req);
http::Response enroll_vesko(AppState& state, http::Request& req);

}  // namespace api::ui::veskos
