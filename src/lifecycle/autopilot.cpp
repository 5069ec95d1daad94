/*
 * Takes one certificate the sweep found and decides whether to renew it now, through which agent,
 * and then sends the command. run_autopilot_candidate drives the path: guards, timing, agent
 * lookup, choice of lane, pre-flight, dispatch. A name with several servings goes either to
 * fan_out, with one renewal per serving, or to a single dispatch anchored on one of them. SweepRun
 * collects counters and the endpoints and groups already handled, for the sweep as a whole. Reads
 * that guard against a double or wrong renewal skip the candidate when they fail; bookkeeping
 * writes may fail without stopping it.
 */
#include "lifecycle/autopilot.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/auth/break_glass.hpp"
#include "db/ca/profiles.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/bindings.hpp"
#include "db/inventory/name_grants.hpp"
#include "db/inventory/servings.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "lifecycle/preflight_alarm.hpp"
#include "notifications/webhook_queue.hpp"
#include "renewal/renewal_domains.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"
#include "services/renewal_preflight.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";

namespace cmd = wire::command::v1;
namespace rp = services::renewal_preflight;
using services::renewal::RenewalUrgency;

std::string quoted(const std::string& name) {
    return "`" + name + "`";
}

void dashboard(AppState& state, const core::RenewalId& renewal_id, const std::string& hostname,
               const std::string& status) {
    // The dashboard channel is optional; without one the state change is dropped and the renewal
    // goes on.
    if (state.dashboard)
        state.dashboard->send(events::RenewalStateChanged{renewal_id, hostname, status});
}

// Both lanes call this ahead of their dispatch step, so the names are on the ACME domain list by
// the time they are checked.
void register_names(db::Pool& pool, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        try {
            db::profiles::add_acme_domain(pool, n);
        } catch (const std::exception&) {
            // The next name is tried; the pre-flight names what is missing.
        }
    }
}

// Keeps the order of the findings, because the audit entry uses the first code as its main one.
std::vector<std::string> finding_codes(const rp::PreflightReport& report) {
    std::vector<std::string> codes;
    for (const auto& f : report.findings) codes.emplace_back(f.code);
    return codes;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        // The separator depends on the text so far, not on the index: "a" and "b" give "a,b",
        // while an empty first part followed by "b" gives just "b".
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// A renewal row inserted but never dispatched: left pending it would hold
// the endpoint until the watchdog, days later, with no event. It fails now,
// with why; when even that write fails, the log says so.
void release_undispatched(AppState& state, const RenewalCandidate& c,
                          const core::RenewalId& renewal_id, const std::string& why) {
    try {
        db::renewals::mark_renewal_failed(*state.pool, renewal_id, why, std::string("system"),
                                          std::string("lifecycle"));
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to release undispatched renewal; it stays pending",
                       {{"hostname", c.hostname},
                        {"renewal_id", renewal_id},
                        {"reason", why},
                        {"error", core::outermost_message(e)}});
        // The row is still pending, so neither the dashboard nor the activity feed is told that it
        // failed.
        return;
    }
    dashboard(state, renewal_id, c.hostname, "failed");
    state.activity->emit_event(activity::Severity::Error, activity::EventCategory::Renewal,
                               "Renewal not dispatched for " + quoted(c.hostname) + ": " + why,
                               c.hostname, c.record.id,
                               nlohmann::ordered_json{{"renewal_id", renewal_id}, {"error", why}});
}

// A refusal of the provider gates, audited as the sweep's own.
void audit_gate_refusal(AppState& state, const RenewalCandidate& c,
                        const rp::PreflightReport& report, const std::string& reason_prefix) {
    // Findings x and y give the audit code x and a reason ending in "x,y". A report without
    // findings still gets a code, "preflight_refused".
    const auto codes = finding_codes(report);
    db::audit::audit_command_refusal(*state.pool, std::string("system:lifecycle"), "renew",
                                     c.hostname, c.port,
                                     codes.empty() ? std::string("preflight_refused") : codes[0],
                                     reason_prefix + join(codes, ","));
}

// What the pre-flight and the dispatch need of one candidate.
struct Lane {
    // First the agent found for the hostname; in the replicated lane it is replaced by the agent
    // of the anchor serving.
    std::string agent_id;
    // Set only for a replicated certificate. It selects the pre-flight for a given serving and has
    // the renewal stamped with that serving's id.
    std::optional<db::servings::Serving> anchor_serving;
    // Filled only when replicated_gates has already resolved the settings. When empty,
    // single_dispatch reads the profile itself.
    std::optional<RenewalConfig> config;
};

// Returns true when nothing blocks the renewal. False covers both an unreadable profile, which is
// just logged, and a blocking report, which raises the alarm; the caller counts either as a
// pre-flight refusal. It runs before a renewal row exists, so there is nothing to release on the
// way out.
bool autopilot_preflight_gate(AppState& state, const RenewalCandidate& c,
                              const RenewalTiming& timing, const std::vector<std::string>& names,
                              const Lane& lane) {
    auto& pool = *state.pool;
    RenewalConfig config;
    try {
        config = resolve_renewal_config(pool, c.hostname);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "autopilot pre-flight: renewal profile unreadable; skipping this tick",
                      {{"host", c.hostname}, {"error", core::outermost_message(e)}});
        return false;
    }
    // The binding matters here only for the built-in CA. If its lookup fails, the key reuse
    // question is asked without a binding.
    std::optional<std::string> binding;
    if (timing.method == "builtin_ca") {
        try {
            binding = db::bindings::get_active_binding_id_for_agent(
                pool, core::AgentId::stored(lane.agent_id));
        } catch (const std::exception&) {
        }
    }
    rp::PreflightInputs in;
    in.hostname = c.hostname;
    in.port = c.port;
    in.issuance_path = timing.method;
    if (services::renewal::key_reuse_requested(pool, binding, timing.method,
                                               config.keep_private_key))
        in.reuse_key_algo = "ecdsa_p384";
    // Pairs the names about to be requested with those the current certificate covers. If it
    // covers a and b and b is excluded from renewal, the pair is {a} against {a, b}, which lets
    // the check see that a name would be lost.
    in.narrowing = rp::NarrowingCheck{
        names, db::certificates::certificate_coverage_names(c.cert.subject, c.cert.sans)};
    // An unknown fingerprint is left unset, so the pre-flight does not take an empty string for a
    // real value.
    if (!c.cert.fingerprint.empty()) in.fingerprint = c.cert.fingerprint;
    rp::PreflightReport report;
    if (lane.anchor_serving) {
        report = rp::run_preflight_for_serving(state, core::AgentId::stored(lane.agent_id), in);
    } else {
        // A failed lookup is passed on as "no agent"; the pre-flight still runs and its report
        // decides.
        std::optional<db::agents::AgentRow> agent;
        try {
            agent = services::renewal::agent_for_target(state, c.hostname);
        } catch (const std::exception&) {
        }
        report = rp::run_preflight_with_agent(state, agent, in);
    }
    if (!report.blocks(false)) return true;
    alarm_preflight_refusal(state, "", c.hostname, c.record.id, report);
    return false;
}

// Creates one renewal row and sends one command for it. Until the insert, any problem is a plain
// return that leaves no trace in the database. After it, an exit without a sent command has to
// close the row as failed if it still exists, because a pending row counts as active and would
// block later renewals of the endpoint.
void single_dispatch(AppState& state, const RenewalCandidate& c, const RenewalTiming& timing,
                     const std::vector<std::string>& names, const Lane& lane, SweepRun& run) {
    auto& pool = *state.pool;
    const auto urgency = std::string(services::renewal::to_string(timing.decision.urgency));
    // The pre-flight waited outside the lock; an operator's Renew Now may have
    // created this endpoint's renewal meanwhile.
    services::renewal::EndpointLock lock(c.hostname, c.port);
    // Someone else is creating a renewal for this endpoint, so this tick yields instead of
    // waiting. When the lock is owned, the object lives to the end of the function and so covers
    // the re-check, the insert and the dispatch.
    if (!lock.owns()) {
        logging::info(kTarget,
                      "renewal sweep: another renewal of this endpoint is being created - "
                      "skipping this tick",
                      {{"hostname", c.hostname}, {"port", c.port}});
        return;
    }
    try {
        // Looks by endpoint and by certificate, since an active renewal of the same certificate
        // may have been created under another hostname or port. The sweep guards asked earlier,
        // but the pre-flight has taken time since then.
        if (db::renewals::has_active_renewal_for_target_host_port(pool, c.hostname, c.port) ||
            db::renewals::has_active_renewal(pool, c.cert.id)) {
            logging::info(kTarget,
                          "renewal sweep: a renewal of this endpoint became active during the "
                          "pre-flight - skipping",
                          {{"hostname", c.hostname}, {"port", c.port}});
            return;
        }
    } catch (const std::exception& e) {
        // A failed read is not taken as "no active renewal", because that could create a second
        // one.
        logging::warn(kTarget,
                      "renewal sweep: active-renewal re-check failed; skipping this certificate "
                      "this tick",
                      {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
        return;
    }
    logging::info(kTarget, "Creating pending renewal",
                  {{"subject", c.cert.subject},
                   {"urgency", urgency},
                   {"method", timing.method},
                   {"timing_source", std::string(timing.decision.source)}});
    // Optional because the id exists only once the insert has succeeded. If it throws, there is no
    // row to release and the run's counters stay as they were.
    std::optional<core::RenewalId> inserted;
    try {
        inserted = db::renewals::insert_renewal(pool, c.target_id, c.cert.id, timing.method,
                                                std::string("lifecycle"), std::nullopt, c.hostname,
                                                c.port);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to create renewal record",
                       {{"error", core::outermost_message(e)}});
        return;
    }
    const core::RenewalId& renewal_id = *inserted;
    // A row exists from here on, so the endpoint and its group are noted before the command is
    // sent. They stay noted for this run even if sending fails.
    run.sets.dispatched_endpoints.insert({c.hostname, c.port});
    run.sets.dispatched_groups.insert(c.group_key);
    ++run.summary.dispatched;
    state.activity->emit_event(
        activity::Severity::Info, activity::EventCategory::Renewal,
        "Renewal window open for " + quoted(c.hostname) + " - creating " + timing.method +
            " renewal",
        c.hostname, c.record.id,
        nlohmann::ordered_json{
            {"renewal_id", renewal_id}, {"method", timing.method}, {"urgency", urgency}});
    // The renewal's own id serves as the cohort id, making it a cohort of one. The stamp is
    // bookkeeping, so a failure here does not stop the renewal.
    try {
        if (lane.anchor_serving)
            db::renewals::stamp_serving_and_cohort(pool, renewal_id, lane.anchor_serving->id,
                                                   renewal_id);
        else
            db::renewals::stamp_self_cohort(pool, renewal_id);
    } catch (const std::exception&) {
    }
    try {
        db::renewals::update_renewal_metadata(pool, renewal_id, schedule_metadata(timing, c.cert));
    } catch (const std::exception&) {
    }
    // The two failures differ. If the row is gone, nothing is left to release and a return is
    // enough; if the read fails, the row may still be pending and is closed as failed.
    try {
        if (!db::renewals::get_renewal(pool, renewal_id)) {
            logging::warn(kTarget, "autopilot: renewal record vanished before dispatch",
                          {{"hostname", c.hostname}, {"renewal_id", renewal_id}});
            return;
        }
    } catch (const std::exception& e) {
        release_undispatched(
            state, c, renewal_id,
            "renewal record could not be read again: " + core::outermost_message(e));
        return;
    }
    // Asked for the lane's agent, which in the replicated lane is the anchor's and not the one
    // first found for the hostname.
    const auto install_dir = renewal_install_dir(pool, c, lane.agent_id);
    RenewalConfig config;
    // Reuses the settings the provider gates were checked with, so a profile edited in between
    // cannot change what is sent.
    if (lane.config) {
        config = *lane.config;
    } else {
        try {
            config = resolve_renewal_config(pool, c.hostname);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "autopilot: renewal profile unreadable; skipping this tick",
                          {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
            // Unlike the same failure in the pre-flight gate, a row already exists at this point
            // and must not stay pending.
            release_undispatched(state, c, renewal_id,
                                 "renewal profile unreadable: " + core::outermost_message(e));
            return;
        }
    }
    // The command is built from the profile's issuance path, whereas the row and the events carry
    // the method. The braces fill CommandInputs by position, so their order has to match its
    // fields.
    auto payload = renewal_command(pool, {names, install_dir, config, timing.issuance_path,
                                          renewal_id, lane.agent_id, c.port, c.cert.ari_cert_id});
    const std::string cmd_type(payload.command_name());
    try {
        const auto command_id =
            services::commands::dispatch(state, core::AgentId::stored(lane.agent_id), payload);
        // The command is already on its way. Without this inner handler a failed status write
        // would reach the outer one, which would mark as failed a renewal that the agent is about
        // to carry out.
        try {
            db::renewals::queue_renewal_command(pool, renewal_id, command_id, std::string("system"),
                                                std::string("lifecycle"));
        } catch (const std::exception&) {
        }
        logging::info(kTarget, "Queued " + cmd_type + " command for renewal",
                      {{"hostname", c.hostname},
                       {"agent_id", lane.agent_id},
                       {"command_id", command_id},
                       {"cmd_type", cmd_type}});
        dashboard(state, renewal_id, c.hostname, "queued");
        state.activity->emit_event(
            activity::Severity::Info, activity::EventCategory::Command,
            "Command " + quoted(cmd_type) + " dispatched to Vesko for " + quoted(c.hostname),
            c.hostname, c.record.id,
            nlohmann::ordered_json{{"command_id", command_id},
                                   {"renewal_id", renewal_id},
                                   {"agent_id", lane.agent_id}});
    } catch (const std::exception& e) {
        const auto error = core::outermost_message(e);
        // If this write fails too, the log line, dashboard update and event below still go out, so
        // the failure does not pass unseen.
        try {
            db::renewals::mark_renewal_failed(pool, renewal_id, "queue command failed: " + error,
                                              std::string("system"), std::string("lifecycle"));
        } catch (const std::exception&) {
        }
        logging::error(kTarget, "Failed to queue " + cmd_type + " command",
                       {{"hostname", c.hostname},
                        {"agent_id", lane.agent_id},
                        {"error", error},
                        {"cmd_type", cmd_type}});
        dashboard(state, renewal_id, c.hostname, "failed");
        state.activity->emit_event(
            activity::Severity::Error, activity::EventCategory::Renewal,
            "Failed to queue " + quoted(cmd_type) + " for " + quoted(c.hostname) + ": " + error,
            c.hostname, c.record.id,
            nlohmann::ordered_json{{"renewal_id", renewal_id}, {"error", error}});
    }
    // Reached whether or not the command could be queued, so an urgent certificate is announced in
    // both cases. A notification error is logged and changes nothing about the renewal.
    if (timing.decision.urgency == RenewalUrgency::Urgent) {
        logging::warn(kTarget, "URGENT: Certificate needs immediate renewal",
                      {{"subject", c.cert.subject}});
        try {
            notifications::evaluate_and_notify(pool, c.target_id, c.hostname, c.port, 0, "Failing",
                                               *state.clock);
        } catch (const std::exception& e) {
            logging::error(kTarget, "Failed to send urgent renewal notification",
                           {{"error", core::outermost_message(e)}});
        }
    }
}

// Hands the list of servings to the shared fan-out service and turns its answer into counters,
// alarms and events. The renewals are created there, not here; this function takes no endpoint
// lock and inserts no row of its own.
void fan_out(AppState& state, const RenewalCandidate& c, const RenewalTiming& timing,
             const std::vector<db::servings::Serving>& servings, SweepRun& run) {
    auto& pool = *state.pool;
    register_names(pool, apply_renewal_exclusions(renewal_domains(c.hostname, c.cert.sans),
                                                  run.excluded_names));
    services::renewal::FanoutRequest r;
    r.hostname = c.hostname;
    r.target_id = c.target_id;
    r.method = timing.method;
    r.issuance_path = timing.issuance_path;
    r.initiator = "lifecycle";
    r.transition_source = "lifecycle";
    r.metadata = schedule_metadata(timing, c.cert);
    r.fleet_id = c.record.id;
    r.predecessor_cert_id = c.cert.id;
    services::renewal::FanoutResult result;
    try {
        result = services::renewal::dispatch_renewal_fanout(state, servings, r);
    } catch (const rp::PreflightRefusal& refusal) {
        audit_gate_refusal(state, c, refusal.report(), "autopilot fan-out pre-flight refusal: ");
        ++run.summary.preflight_refused;
        alarm_preflight_refusal(state, "fan-out ", c.hostname, c.record.id, refusal.report());
        return;
    } catch (const std::exception& e) {
        logging::warn(kTarget, "autopilot fan-out: dispatch failed",
                      {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
        return;
    }
    // A refused serving does not stop the others. With three servings, one refused and two sent,
    // preflight_refused and dispatched each rise by one, and two command events are emitted.
    for (const auto& refused : result.refusals) {
        ++run.summary.preflight_refused;
        alarm_preflight_refusal(state, "fan-out ", c.hostname, c.record.id,
                                rp::PreflightReport{refused.findings});
    }
    // Nothing was sent, so the endpoint and group are not marked as dispatched. The log tells
    // apart a run with refusals from one where the servings were skipped or failed.
    if (result.outcomes.empty()) {
        if (!result.refusals.empty())
            logging::info(kTarget, "autopilot fan-out: every serving refused at pre-flight",
                          {{"hostname", c.hostname}, {"refused", result.refusals.size()}});
        else
            logging::warn(kTarget, "autopilot fan-out: no serving dispatched (all skipped/failed)",
                          {{"hostname", c.hostname}});
        return;
    }
    run.sets.dispatched_endpoints.insert({c.hostname, c.port});
    run.sets.dispatched_groups.insert(c.group_key);
    // Counts the certificate once, however many servings received a command.
    ++run.summary.dispatched;
    // Each outcome has its own renewal and command id, so the dashboard and the activity feed
    // follow the servings separately.
    for (const auto& o : result.outcomes) {
        state.activity->emit_event(
            activity::Severity::Info, activity::EventCategory::Command,
            "Command " + quoted(o.method) + " dispatched to Vesko for " + quoted(c.hostname),
            c.hostname, c.record.id,
            nlohmann::ordered_json{{"command_id", o.command_id},
                                   {"renewal_id", o.renewal_id},
                                   {"agent_id", o.agent_id},
                                   {"cohort", true}});
        dashboard(state, o.renewal_id, c.hostname, "queued");
    }
    logging::info(kTarget, "autopilot fan-out: dispatched per-serving renewals",
                  {{"hostname", c.hostname}, {"servings", result.outcomes.size()}});
}

// The replicated lane's account and provider gates; none skips.
std::optional<RenewalConfig> replicated_gates(AppState& state, const RenewalCandidate& c,
                                              const RenewalTiming& timing,
                                              const db::servings::Serving& anchor, SweepRun& run) {
    RenewalConfig config;
    try {
        // An empty result tells the caller to stop. The reason has been logged by then, so the
        // caller adds nothing.
        config = resolve_renewal_config(*state.pool, c.hostname);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "autopilot: renewal profile unreadable; skipping this tick",
                      {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
        return std::nullopt;
    }
    // Runs before any renewal row is created. The exclusions are applied to the names first, so
    // the gates judge the set that will be requested.
    try {
        services::renewal::cohort_provider_gates(
            *state.pool, c.hostname,
            apply_renewal_exclusions(renewal_domains(c.hostname, c.cert.sans), run.excluded_names),
            {anchor.port}, timing.issuance_path, "lifecycle", config.provider_id, 1);
    } catch (const rp::PreflightRefusal& refusal) {
        // A refusal is a decision and is audited, counted and alarmed. The handler after it covers
        // a check that could not be made, which is logged and left for a later tick.
        audit_gate_refusal(state, c, refusal.report(),
                           "autopilot replicated single-dispatch pre-flight refusal: ");
        ++run.summary.preflight_refused;
        alarm_preflight_refusal(state, "", c.hostname, c.record.id, refusal.report());
        return std::nullopt;
    } catch (const std::exception& e) {
        logging::warn(kTarget, "autopilot replicated single dispatch: provider gate check failed",
                      {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
        return std::nullopt;
    }
    // The caller keeps this in the lane, and the dispatch then uses the same settings that passed
    // the gates.
    return config;
}

}  // namespace

// The lookup has three outcomes: a profile, which is used as it is; a read failure, which throws;
// and no profile, which gives the defaults below. Callers must be ready for the exception and
// treat it as "not now".
RenewalConfig resolve_renewal_config(db::Pool& pool, const std::string& hostname) {
    auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(pool, hostname);
    if (const auto* p = lookup.found())
        return {p->email,    p->provider_id,    p->staging, p->keep_private_key,
                p->key_type, p->preferred_chain};
    // Falling through here would renew a hostname with a configured provider through Let's
    // Encrypt, just because the database had a bad moment.
    if (const auto* err = lookup.failed())
        throw core::Error("renewal profile for " + hostname + " could not be read (" + *err +
                          "); refusing to fall back to the Let's Encrypt defaults");
    RenewalConfig c;
    const char* email = std::getenv("ACME_EMAIL");
    // The second variable is consulted when ACME_EMAIL is unset or not valid UTF-8, and it has to
    // pass the same test. If neither qualifies, the contact keeps its default value.
    if (!email || !core::is_valid_utf8(email)) email = std::getenv("KORVANE_DEFAULT_ACME_CONTACT");
    if (email && core::is_valid_utf8(email)) c.email = email;
    c.provider_id = "letsencrypt";
    return c;
}

// Returns true if none of four conditions holds: an active renewal, a cohort in flight, an
// unresolved failure, a recent install. With facts the answers come from data loaded beforehand;
// with null, each is read from the database. An answer that cannot be obtained counts as a reason
// to skip, since going on could renew the same certificate twice.
bool passes_sweep_guards(AppState& state, const RenewalCandidate& c, const CandidateFacts* facts) {
    auto& pool = *state.pool;
    try {
        if (facts ? facts->active_renewal : db::renewals::has_active_renewal(pool, c.cert.id))
            return false;
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal sweep: active-renewal guard read failed; skipping this certificate "
                      "this tick",
                      {{"cert_id", c.cert.id}, {"error", core::outermost_message(e)}});
        return false;
    }
    // A cohort or install may be recorded under any name the certificate covers, so checking the
    // candidate's hostname alone could miss it.
    const auto names = certificate_group_names(c.cert.subject, c.cert.sans);
    if (facts) {
        if (facts->cohort_in_flight) return false;
    } else {
        // For a certificate covering a and b on port 443, both a:443 and b:443 are asked. The
        // first hit ends the check, and so does the first failed read.
        for (const auto& name : names) {
            try {
                if (db::renewals::latest_cohort_has_in_flight_for_target_host_port(pool, name,
                                                                                   c.port))
                    return false;
            } catch (const std::exception& e) {
                logging::warn(kTarget,
                              "renewal sweep: cohort guard read failed; skipping this certificate "
                              "this tick",
                              {{"hostname", c.hostname},
                               {"covered_name", name},
                               {"port", c.port},
                               {"error", core::outermost_message(e)}});
                return false;
            }
        }
    }
    try {
        // A failed attempt blocks the endpoint until an operator retries, which prevents an
        // endless series of failing renewals. The warning event is emitted again each time a
        // candidate is stopped here.
        if (facts
                ? facts->failed_renewal
                : db::renewals::has_failed_renewal_for_target_host_port(pool, c.hostname, c.port)) {
            logging::info(kTarget,
                          "skipping renewal - previous attempt failed, awaiting operator retry",
                          {{"hostname", c.hostname}, {"port", c.port}});
            state.activity->emit_event(activity::Severity::Warning,
                                       activity::EventCategory::Renewal,
                                       "Renewal blocked for " + quoted(c.hostname) +
                                           " - previous attempt failed, awaiting operator retry",
                                       c.hostname, c.record.id);
            return false;
        }
    } catch (const std::exception& e) {
        logging::warn(
            kTarget,
            "renewal sweep: unresolved-failure guard read failed; skipping this "
            "certificate this tick",
            {{"hostname", c.hostname}, {"port", c.port}, {"error", core::outermost_message(e)}});
        return false;
    }
    try {
        bool recent = false;
        // The preloaded value has three states: yes, no, and empty for an install whose time could
        // not be read. The empty case throws so that it shares the handler below and skips the
        // certificate instead of counting as "no recent install".
        if (!facts)
            recent = db::renewals::has_recent_install_for_certificate(pool, c.target_id, names,
                                                                      kRecentInstallWindowSecs);
        else if (facts->recent_install)
            recent = *facts->recent_install;
        else
            throw core::Error("a recent install of this certificate has an unreadable time");
        if (recent) {
            logging::debug(kTarget, "skipping renewal - recent install exists (deploy mismatch)",
                           {{"hostname", c.hostname}, {"port", c.port}});
            return false;
        }
    } catch (const std::exception& e) {
        logging::warn(
            kTarget,
            "renewal sweep: recent-install guard read failed; skipping this certificate "
            "this tick",
            {{"hostname", c.hostname}, {"port", c.port}, {"error", core::outermost_message(e)}});
        return false;
    }
    return true;
}

// The steps run from cheap to costly, and the first that says no ends the candidate for this tick.
// Guards and timing come first, so a certificate that is not due costs no agent or serving lookup.
// A renewal row is created only in the last step of either lane, so the returns before that leave
// none behind.
void run_autopilot_candidate(AppState& state, const RenewalCandidate& c, SweepRun& run) {
    auto& pool = *state.pool;
    const auto not_before = core::parse_rfc3339_instant(c.cert.not_before);
    const auto not_after = core::parse_rfc3339_instant(c.cert.not_after);
    // Without both dates there is no lifetime to place a renewal window in, so the certificate is
    // left out.
    if (!not_before || !not_after) return;
    // May be null, either because the run has no preloaded facts or because none are held for this
    // index; the guards then query the database.
    const auto* facts = run.facts ? run.facts->at(run.index) : nullptr;
    if (!passes_sweep_guards(state, c, facts)) return;
    bool ari_refreshed = false;
    // An empty result means the certificate is not due. ari_refreshed is reported separately
    // because the timing step can refresh that data even when no renewal follows, and the
    // preloaded facts must then be dropped as well.
    auto timing = renewal_timing(state, c, *not_before, *not_after, facts, &ari_refreshed);
    // A due candidate may write what later candidates' guards read.
    if (run.facts && (timing || ari_refreshed)) run.facts->drop();
    if (!timing) return;

    Lane lane;
    try {
        // A lookup installed in the state takes precedence over the database one.
        auto agent = state.find_agent_for_domain
                         ? state.find_agent_for_domain(c.hostname)
                         : db::break_glass::find_agent_for_domain(pool, c.hostname);
        if (!agent) {
            // Noted for the run even when no alarm follows. The alarm is raised only if nobody
            // holds the name, and it lists those who claim it; a name with a holder but no agent
            // found here just ends the tick.
            run.sets.no_agent_endpoints.insert({c.hostname, c.port});
            if (!db::name_grants::has_holder(pool, c.hostname)) {
                std::vector<std::string> claimants;
                for (auto& cl : db::name_grants::holder_facts(pool, c.hostname).claimants)
                    claimants.push_back(std::move(cl.vesko));
                alarm_no_holder(state, c.hostname, c.record.id, claimants);
            }
            return;
        }
        lane.agent_id = *agent;
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to look up agent for domain",
                       {{"hostname", c.hostname}, {"error", core::outermost_message(e)}});
        return;
    }

    // A manual DNS-01 profile needs a person to place the TXT record, so an unattended renewal
    // could not finish. It is refused before any lane is chosen, and audited so that the operator
    // can see why nothing happened.
    if (timing->profile &&
        db::renewal_profiles::is_manual_dns01_lane(timing->profile->issuance_path)) {
        rp::PreflightReport report{{rp::autopilot_manual_lane_finding()}};
        db::audit::audit_command_refusal(
            pool, std::string("system:lifecycle"), "renew", c.hostname, c.port,
            "autopilot_manual_lane",
            "autopilot refused: the renewal profile is DNS-01 (Manual TXT)");
        ++run.summary.preflight_refused;
        alarm_preflight_refusal(state, "", c.hostname, c.record.id, report);
        return;
    }

    // The holder and the agents proven to serve the name; an unanswered
    // lookup is no "one serving": a single dispatch could leave the others
    // on the old certificate.
    std::vector<db::servings::Serving> servings;
    try {
        servings = db::servings::list_live_holders_for_hostname(pool, c.hostname);
    } catch (const std::exception& e) {
        logging::error(kTarget,
                       "autopilot renewal: live-serving lookup failed - skipping this tick",
                       {{"host", c.hostname}, {"error", core::outermost_message(e)}});
        return;
    }
    // With no serving or just one there is no lane to choose, and the agent found by hostname is
    // kept.
    if (servings.size() >= 2) {
        // The order matters, because the first serving becomes the anchor if the certificate turns
        // out to be replicated.
        servings = services::renewal::declared_first(pool, c.hostname, std::move(servings));
        auto decision = services::renewal::decide_renewal_lane(pool, c.hostname, c.port, servings,
                                                               false, c.cert.id);
        if (decision.fan_out) {
            logging::info(kTarget, "autopilot renewal lane: per-serving fan-out",
                          {{"hostname", c.hostname},
                           {"servings", servings.size()},
                           {"holders", decision.holders},
                           {"reason", decision.reason}});
            // fan_out does its own registration of names, counting and alarms, so the
            // single-dispatch steps below must not run after it.
            fan_out(state, c, *timing, servings, run);
            return;
        }
        logging::info(kTarget, "autopilot renewal lane: replicated certificate, single dispatch",
                      {{"hostname", c.hostname}, {"servings", servings.size()}});
        // One agent renews on behalf of the whole group. Agent, pre-flight, install directory and
        // command must refer to the same serving, so the agent id found by hostname is replaced
        // along with it.
        lane.anchor_serving = servings.front();
        lane.agent_id = core::ascii_lower(servings.front().agent_id);
        lane.config = replicated_gates(state, c, *timing, servings.front(), run);
        if (!lane.config) return;
    }

    // Computed once and passed to both the pre-flight and the dispatch, so the command asks for
    // exactly the names that were checked.
    auto names =
        apply_renewal_exclusions(renewal_domains(c.hostname, c.cert.sans), run.excluded_names);
    register_names(pool, names);
    if (!autopilot_preflight_gate(state, c, *timing, names, lane)) {
        ++run.summary.preflight_refused;
        return;
    }
    single_dispatch(state, c, *timing, names, lane, run);
}

std::string renewal_install_dir(db::Pool& pool, const RenewalCandidate& c,
                                const std::string& agent_id) {
    return services::renewal::install_dir_from_agent_records(
        pool, c.hostname, c.port, core::AgentId::stored(agent_id), c.cert);
}

// Builds the payload without sending or storing it. A failed binding lookup is treated like an
// agent without a binding, and the command is built all the same.
cmd::CommandPayload renewal_command(db::Pool& pool, const CommandInputs& in) {
    std::optional<std::string> binding;
    try {
        binding =
            db::bindings::get_active_binding_id_for_agent(pool, core::AgentId::stored(in.agent_id));
    } catch (const std::exception&) {
    }
    // Filled by position in an order that differs from RenewalConfig, where the provider comes
    // second. staging and keep_private_key are adjacent flags, so exchanging them would compile
    // and quietly send the wrong settings.
    const services::renewal::ResolvedProfileConfig config{
        in.config.email,       in.config.key_type, in.config.preferred_chain,
        in.config.provider_id, in.config.staging,  in.config.keep_private_key};
    return services::renewal::build_command_payload(
        pool, services::renewal::issuance_inputs(
                  in.issuance_path, in.names, in.renewal_id, std::nullopt, in.install_dir,
                  in.previous_ari_cert_id, binding, config, in.port, false));
}

}  // namespace lifecycle
