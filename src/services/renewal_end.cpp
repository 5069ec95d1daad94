// Ending renewals before their install: cancel, fail, clear an endpoint's
// failed renewals, and tell the Vesko to drop its in-flight leg.
#include "runtime/app_state.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/fleet/commands.hpp"
#include "db/renewals/renewals.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"

namespace services::renewal {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::services::renewal";

// Limits abandoning to verbs that issue a certificate; a renewal linked to another kind of command
// gets no abandon sent. These are command verbs, not the lane names of renewal.hpp.
bool is_issuance_command(std::string_view verb) {
    return verb == "acme_http01" || verb == "acme_dns01_direct" || verb == "acme_dns01_delegated" ||
           verb == "acme_dns01_manual" || verb == "internal_ca";
}

}  // namespace

// Finds the leg through the command recorded on the renewal. An unknown renewal, or one without a
// recorded command, gives none and sends nothing.
std::optional<std::string> abandon_vesko_leg(const AppState& state,
                                             const core::RenewalId& renewal_id) {
    auto renewal = db::renewals::get_renewal(*state.pool, renewal_id);
    if (!renewal || !renewal->command_id) return std::nullopt;
    return abandon_command_leg(state, renewal_id, *renewal->command_id);
}

// Checks the command against the renewal before sending anything, and returns none at the first
// mismatch. A malformed command id or a failed dispatch throws instead, which is why the callers
// here wrap the call.
std::optional<std::string> abandon_command_leg(const AppState& state,
                                               const core::RenewalId& renewal_id,
                                               const std::string& command_id) {
    auto command =
        db::commands::get_command(*state.pool, core::CommandId::parse_or_throw(command_id));
    if (!command || !is_issuance_command(command->command)) return std::nullopt;
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(command->payload);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "abandon_vesko_leg: linked command payload is not valid JSON - not dispatching",
                      {{"renewal_id", renewal_id}, {"command_id", command->id}, {"error", e.what()}});
        return std::nullopt;
    }
    const auto* rid = payload.is_object() && payload.contains("renewal_id") ? &payload["renewal_id"] : nullptr;
    // The payload must name this very renewal. Without the test, a wrong link would make the Vesko
    // drop another renewal's work.
    if (!rid || !rid->is_string() || rid->get<std::string>() != renewal_id) {
        logging::warn(kTarget, "abandon_vesko_leg: linked command does not carry this renewal id - not dispatching",
                      {{"renewal_id", renewal_id}, {"command_id", command->id}});
        return std::nullopt;
    }
    std::vector<std::string> domains;
    if (auto it = payload.find("domains"); it != payload.end() && it->is_array()) {
        for (const auto& d : *it) {
            // One element that is not a string discards the whole list, so no abandon goes out
            // with only part of the names: ["a.example", 7] ends as empty.
            if (!d.is_string()) {
                domains.clear();
                break;
            }
            domains.push_back(d.get<std::string>());
        }
    }
    // A missing member, a non-array, an empty array and a discarded list all end here.
    if (domains.empty()) {
        logging::warn(kTarget, "abandon_vesko_leg: linked command has no domains - not dispatching",
                      {{"renewal_id", renewal_id}, {"command_id", command->id}});
        return std::nullopt;
    }
    wire::command::v1::AbandonRenewal abandon{renewal_id, std::move(domains)};
    // Goes to the agent the issuance command was addressed to, as that one holds the leg.
    auto id = services::commands::dispatch(state, command->agent_id, abandon);
    logging::info(kTarget, "dispatched abandon_renewal for in-flight vesko leg",
                  {{"renewal_id", renewal_id},
                   {"abandon_command_id", id},
                   {"agent_id", command->agent_id.str()}});
    // The id of the new abandon command, not of the issuance command it ends.
    return id;
}

void cancel_renewal(const AppState& state, const core::RenewalId& renewal_id) {
    // A renewal already over is not cancelled again and its command (if it
    // is still in flight for a finished renewal) is not abandoned: the
    // caller is told so, by the transition table's refusal.
    auto renewal = db::renewals::get_renewal(*state.pool, renewal_id);
    if (!renewal) throw db::renewals::renewal_not_found_error(renewal_id.str());
    // Made canonical first, because the terminal test compares exact texts. A renewal at "failed"
    // is refused here, before any write or dispatch.
    const auto from = db::renewals::canonical_renewal_status(renewal->status);
    if (renewal_status_is_terminal(from))
        throw db::renewals::renewal_disallow_transition_error(from, "cancelled");
    // The status is written before the Vesko is told. If this throws, the leg is left running; if
    // the dispatch below fails, the renewal stays cancelled and the failure is only logged.
    db::renewals::mark_renewal_cancelled(*state.pool, renewal_id, std::nullopt,
                                         std::string("legacy_update"));
    try {
        abandon_vesko_leg(state, renewal_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cancel: abandon_renewal dispatch failed - vesko lifecycle may be stranded",
                      {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
    }
}

void fail_renewal_and_abandon_vesko_leg(const AppState& state, const core::RenewalId& renewal_id,
                                        const std::optional<std::string>& message,
                                        const std::optional<std::string>& actor,
                                        const std::optional<std::string>& source) {
    // Outside the try on purpose of order: a refused or failed write reaches the caller, and the
    // leg is not abandoned for a renewal that was not marked failed.
    db::renewals::mark_renewal_failed(*state.pool, renewal_id, message, actor, source);
    try {
        abandon_vesko_leg(state, renewal_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "abandon_renewal dispatch failed after renewal failure - vesko lifecycle may "
                      "be stranded",
                      {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
    }
}

// Clears the endpoint's ended renewals in one UPDATE, then abandons the leg of each row it
// changed. The ids come from RETURNING, so selection and change cannot drift apart.
std::vector<core::RenewalId> acknowledge_failed_renewals(const AppState& state,
                                                         const std::string& hostname,
                                                         std::int32_t port) {
    const std::string now = core::now_iso();
    auto ids = core::with_context("cancel_failed_renewals_for_host_port", [&] {
        // Without a surrounding transaction the update is committed before the first dispatch, so
        // a failing dispatch cannot undo it.
        return state.pool->autocommit([&](pqxx::nontransaction& tx) {
            // Rows match by their own host name and port, or by a target that scans saw at that
            // endpoint. Besides the ended states, a pending retry without a command is cleared, as
            // nothing was sent for it yet. COALESCE keeps a completion time already set.
            auto rows = tx.exec_params(
                "UPDATE renewals SET status = 'cancelled', "
                "completed_at = COALESCE(completed_at, $1), last_transition_source = 'operator_retry' "
                "WHERE ((hostname = $2 AND port = $3) OR target_id IN "
                "(SELECT DISTINCT target_id FROM scans WHERE hostname = $2 AND port = $3 "
                "AND hostname IS NOT NULL)) "
                "AND (status IN ('rolled_back', 'failed', 'timed_out', 'action_needed') "
                "OR (status = 'pending' AND retry_of IS NOT NULL AND command_id IS NULL)) "
                "RETURNING id::text",
                now, hostname, port);
            std::vector<core::RenewalId> out;
            for (const auto& r : rows)
                out.push_back(core::RenewalId::stored(r[0].as<std::string>()));
            return out;
        });
    });
    for (const auto& id : ids) {
        // Caught per id, so one unreachable leg does not keep the others from being abandoned. A
        // cleared retry without a command simply yields none.
        try {
            abandon_vesko_leg(state, id);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "renew clear: abandon_renewal dispatch failed - vesko lifecycle may be stranded",
                          {{"renewal_id", id}, {"error", core::outermost_message(e)}});
        }
    }
    // All the cleared renewals, including those whose abandon was not sent; empty when nothing
    // matched.
    return ids;
}

}  // namespace services::renewal
