// probe_now and scan_now: refresh what is known of the certificate an
// endpoint serves, and of its siblings, without waiting for the sweeps.
#include "services/probe/probe.hpp"
#include "lifecycle/probe_siblings.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/holder.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/logging.hpp"
#include "services/commands.hpp"

namespace api::ui::manage_actions {
namespace {

// Called first by both arms, so a "*." name is turned away before any agent lookup, probe or
// dispatch.
void refuse_wildcard(const ActionContext& ctx) {
    if (ctx.asset.hostname.starts_with("*."))
        throw refusal(409,
                      "a wildcard is a certificate, not an endpoint - scan or probe one of the "
                      "hosts it covers",
                      "not_an_endpoint", true);
}

std::string scan_target_on(const ActionContext& ctx, const core::AgentId& agent,
                           const std::string& host, std::int32_t port) {
    wire::command::v1::ScanTarget cmd;
    cmd.hostname = host;
    cmd.port = port;
    return services::commands::dispatch(ctx.state, agent, std::move(cmd));
}

// Goes by host name alone, unlike endpoint_agent, which prefers the recorded agent. An unset
// lookup and an unknown name both give none; exceptions pass to the caller, which counts the
// sibling as skipped.
std::optional<core::AgentId> agent_for(const ActionContext& ctx, const std::string& host) {
    if (!ctx.state.find_agent_for_domain) return std::nullopt;
    auto found = ctx.state.find_agent_for_domain(host);
    if (!found) return std::nullopt;
    return core::AgentId::stored(std::move(*found));
}

}  // namespace

ActionResult run_arm(const ActionContext& ctx, const ma::ProbeNow&) {
    refuse_wildcard(ctx);
    const auto& host = ctx.asset.hostname;
    probe::ProbeResult result;
    try {
        // Blocks until the probe ends, which is why waits_on_peer lists this action. Only
        // ProbeError is handled below; other exceptions go straight to the dispatcher, with no
        // refusal or activity recorded here.
        result = probe::probe_target(ctx.state, host, ctx.asset.port);
    } catch (const probe::ProbeError& e) {
        // A missing scanner is a matter of this host, not of the endpoint, so it gets its own
        // state and no activity event. A probe that ran and failed gets both a command refusal and
        // a Warning event.
        if (e.scanner_missing()) {
            command_refusal(ctx, "probe", "probe_unavailable",
                            "no vesko binary on the Ostrel host; external probing is unavailable");
            throw refusal(409,
                          "this Ostrel cannot run external probes - no vesko binary on the Ostrel "
                          "host",
                          "probe_unavailable");
        }
        const std::string failure = e.what();
        command_refusal(ctx, "probe", "probe_failed", failure);
        activity_event(ctx, activity::Severity::Warning, activity::EventCategory::Scan,
                       "External probe of " + ticked(host) + " failed - " + failure, std::nullopt);
        throw refusal(409, "external probe failed: " + failure, "probe_failed");
    }
    // Reached only once the endpoint's own probe has succeeded. A sibling that fails carries its
    // error in the result and does not fail the action.
    const auto siblings = probe::probe_certificate_siblings(ctx.state, host);
    std::string message =
        "External probe of " + ticked(host) + " completed - score " + std::to_string(result.score);
    if (!siblings.empty()) {
        std::size_t refreshed = 0;
        // With three siblings of which one has an error, the message ends "2 sibling endpoint(s)
        // refreshed, 1 unreachable".
        for (const auto& s : siblings)
            if (!s.error) ++refreshed;
        message += "; " + std::to_string(refreshed) + " sibling endpoint(s) refreshed, " +
                   std::to_string(siblings.size() - refreshed) + " unreachable";
    }
    activity_event(ctx, activity::Severity::Success, activity::EventCategory::Scan, message,
                   std::nullopt);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::ScanNow&) {
    refuse_wildcard(ctx);
    const auto& host = ctx.asset.hostname;
    std::optional<core::AgentId> agent;
    // A lookup that throws leaves `agent` empty, so it is answered with the same "no_agent"
    // refusal as an endpoint that has none.
    drop_failure([&] { agent = endpoint_agent(ctx); });
    if (!agent) {
        command_refusal(ctx, "scan", "no_agent", "no active Vesko agent for endpoint");
        throw refusal(409, "no active Vesko agent found for this endpoint", "no_agent");
    }
    try {
        // The returned string is not used: getting past this line means the dispatch did not
        // throw, and no scan result is read here.
        scan_target_on(ctx, *agent, host, ctx.asset.port);
    } catch (const std::exception& e) {
        const std::string failure = core::outermost_message(e);
        command_refusal(ctx, "scan", "dispatch_failed", failure);
        // Built by from_error and not by refusal(), so it carries no state code; "dispatch_failed"
        // appears only in the command refusal.
        throw http::ApiError::from_error(core::Error("scan dispatch failed: " + failure));
    }
    const auto siblings = probe::certificate_sibling_targets(ctx.pool, host);
    // From here on a failure costs only the sibling concerned. Each pass adds to exactly one
    // counter, so scanned + skipped equals the number of siblings: of three, one without an agent
    // and one whose dispatch throws give 1 scanned and 2 skipped.
    std::uint64_t scanned = 0, skipped = 0;
    for (const auto& s : siblings) {
        std::optional<core::AgentId> sibling_agent;
        try {
            // The lookup has its own try so that its failure is logged apart from a failed
            // dispatch, and the loop goes on to the next sibling.
            sibling_agent = agent_for(ctx, s.hostname);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "sibling scan skipped: agent lookup failed",
                          {{"hostname", s.hostname}, {"anchor", host}, {"error", e.what()}});
            ++skipped;
            continue;
        }
        if (!sibling_agent) {
            logging::info(kLogTarget, "sibling scan skipped: no active Vesko",
                          {{"hostname", s.hostname}, {"anchor", host}});
            ++skipped;
            continue;
        }
        try {
            scan_target_on(ctx, *sibling_agent, s.hostname, s.port);
            // Counted after the dispatch, so one that throws lands in `skipped` alone.
            ++scanned;
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "sibling scan dispatch failed",
                          {{"hostname", s.hostname}, {"error", e.what()}});
            ++skipped;
        }
    }
    if (scanned || skipped)
        logging::info(kLogTarget, "scan fanned out across the certificate",
                      {{"anchor", host}, {"scanned", scanned}, {"skipped", skipped}});
    std::string message = "Scan requested for " + ticked(host);
    // "unreachable" covers every skipped sibling: a failed lookup, no agent, or a failed dispatch.
    if (!siblings.empty())
        message += "; " + std::to_string(scanned) + " sibling endpoint(s) scanned, " +
                   std::to_string(skipped) + " unreachable";
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Scan, message,
                   std::nullopt);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
