// The pre-flight run: server-side checks in a fixed order, then, when
// nothing is fatal, the renewal_preflight round trip to the bound Vesko.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/text.hpp"

#include "acme/config_source.hpp"
#include "acme/domain_allowlist.hpp"
#include "ca/policy.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "db/ca/profiles.hpp"
#include "db/certificates/certificates.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewal_siblings.hpp"
#include "db/renewals/renewals.hpp"
#include "dns_providers/resolve.hpp"
#include "manage_domain/replica.hpp"
#include "runtime/app_state.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"
#include "services/renewal_preflight.hpp"

namespace services::renewal_preflight {

namespace {

// Log target shared by the log lines in this translation unit, so one filter shows a run from its
// first check to its summary.
constexpr std::string_view kTarget = "korvane_ostrel::services::renewal_preflight";
// Counted from the start of polling, after the command was dispatched. With a sleep of 500 ms
// between reads, a run that gets no answer reads the row at most about 21 times, at 0 s, 0.5 s and
// so on up to 10 s, and holds the calling thread all that while.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// --- what the run reads of the DNS provider and ACME settings -------------------

// The Ostrel-wide provider slot; an empty one when the state has none.
const dns_providers::DnsProviderSlot& provider_slot(const AppState& state) {
    // Static because the function returns a reference: a local slot would be gone by the time the
    // caller used it.
    static const dns_providers::DnsProviderSlot empty;
    return state.dns_provider ? *state.dns_provider : empty;
}

// Whether the resolved provider can hold two TXT values at one name; none
// when no provider resolves.
std::optional<bool> resolved_provider_holds_multiple_txt(
    const AppState& state, const std::string& hostname,
    const std::optional<std::string>& profile_id) {
    // Three outcomes: true, false, or none when resolution throws, yields another alternative of
    // the variant, or yields a null provider pointer. The wildcard step acts only on a definite
    // false, so an unresolved provider never counts as one that is limited to a single value.
    try {
        auto r = dns_providers::resolve_dns_provider(*state.pool, provider_slot(state),
                                                     state.ca_passphrase, hostname, profile_id);
        if (auto* p = std::get_if<dns_providers::DnsProviderPtr>(&r); p && *p)
            return (*p)->can_hold_multiple_txt_values();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The explicit profile, else the host name's profile, else the default account.
bool acme_config_resolves(const AppState& state, const std::optional<std::string>& profile_id,
                          const std::string& hostname) {
    // Only the Unconfigured alternative counts as a failure. Nothing is caught here, unlike in the
    // DNS helpers, so an exception from the resolution passes through to the caller of the run.
    return !std::holds_alternative<acme::Unconfigured>(
        acme::resolve_acme_config_source(state, hostname, profile_id));
}

// Waits on the command row until it completes, fails or the deadline passes.
std::vector<PreflightFinding> poll_preflight_result(const AppState& state,
                                                    const std::string& command_id,
                                                    const PreflightInputs& in) {
    // Used only to build the findings for a failed or unanswered command; a completed one is
    // graded with the algorithm itself.
    const bool reuse = in.reuse_key_algo.has_value();
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    // Each round reads the row before it looks at the clock, so an answer that lands during the
    // last sleep still counts. If a round ends at 9.8 s, the thread sleeps until 10.3 s, reads
    // once more and only then gives up.
    for (;;) {
        try {
            // A missing row and any status other than completed or failed both mean keep waiting.
            // An exception does too: it is logged and the next round tries again, so a short
            // database outage costs time within the deadline but does not end the wait.
            if (auto row =
                    db::commands::get_command(*state.pool, core::CommandId::stored(command_id))) {
                if (row->status == "completed")
                    return grade_preflight_result(row->result, in.issuance_path, in.reuse_key_algo,
                                                  in.narrowing);
                if (row->status == "failed") return {unsupported_finding(reuse)};
            }
        } catch (const std::exception& e) {
            logging::warn(kTarget, "renewal_preflight: get_command failed while polling",
                          {{"command_id", command_id}, {"error", core::outermost_message(e)}});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The renewal goes on without the answer: a Vesko heard from
            // later is not asked again.
            try {
                // Best effort: if this update throws, the failure is logged and the run still gets
                // its no-answer finding.
                db::commands::mark_command_expired_if_pending(
                    *state.pool, core::CommandId::stored(command_id),
                    "the renewal stopped waiting for this pre-flight");
            } catch (const std::exception& e) {
                logging::warn(kTarget, "renewal_preflight: closing the unanswered command failed",
                              {{"command_id", command_id}, {"error", core::outermost_message(e)}});
            }
            return {preflight_no_ack_finding(reuse)};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Turns the planned names into one command and hands its id to the poll loop. A dispatch that
// fails becomes a finding rather than an exception, so the findings already collected by the
// caller are kept.
std::vector<PreflightFinding> dispatch_and_poll_preflight(const AppState& state,
                                                          const db::agents::AgentRow& agent,
                                                          const std::vector<std::string>& planned,
                                                          const PreflightInputs& in) {
    namespace cmd = wire::command::v1;
    const bool reuse = in.reuse_key_algo.has_value();
    cmd::RenewalPreflight payload;
    // The fallback matters only for a narrowing whose planned list is empty; without a narrowing
    // the list already holds the host name.
    payload.primary_domain = planned.empty() ? in.hostname : planned.front();
    if (reuse) payload.report_key_facts = true;
    std::string command_id;
    try {
        // Never a narrowed port: the Vesko would check another endpoint.
        if (in.port < 1 || in.port > 65535)
            throw core::Error("port " + std::to_string(in.port) + " is outside 1..65535");
        // The range check above must come first, because the cast drops the high bits: 65979 would
        // turn into 443. The check throws inside this try, so a bad port ends in the same finding
        // as a failed dispatch and nothing is sent.
        payload.port = static_cast<std::uint16_t>(in.port);
        command_id = services::commands::dispatch(state, agent.id, payload);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal_preflight: command dispatch failed",
                      {{"agent_id", agent.id.str()},
                       {"hostname", payload.primary_domain},
                       {"error", core::outermost_message(e)}});
        return {unsupported_finding(reuse)};
    }
    return poll_preflight_result(state, command_id, in);
}

// Copies only their Vesko's own report shows are no replicas: named for
// the operator, never a refusal. Failures leave them out.
void unconfirmed_copy_findings(db::Pool& pool, const std::string& fingerprint,
                               const std::string& agent_id,
                               const std::vector<manage_domain::replica::ReplicaRef>& replicas,
                               std::vector<PreflightFinding>& out) {
    // Holds each name once, in the order first met. With servings on A, B and B again, and A among
    // the replicas, the finding names only B.
    std::vector<std::string> names;
    try {
        auto identity =
            db::certificates::identity_and_wire_domains_for_fingerprint(pool, fingerprint);
        if (!identity) return;
        for (const auto& s : db::certificates::unproven_copy_servings(pool, identity->identity_key,
                                                                      agent_id, identity->names)) {
            // A serving is matched to the replicas by agent id, while repeats are dropped by
            // display name, since the name is what the finding shows.
            const bool proven = std::any_of(replicas.begin(), replicas.end(), [&](const auto& r) {
                return db::certificates::same_agent_id(r.vesko_id, s.agent_id);
            });
            if (!proven && std::find(names.begin(), names.end(), s.agent_name) == names.end())
                names.push_back(s.agent_name);
        }
    } catch (const std::exception& e) {
        logging::warn(kTarget, "preflight: unconfirmed-copy lookup failed",
                      {{"fingerprint", fingerprint}, {"error", core::outermost_message(e)}});
        return;
    }
    if (!names.empty()) out.push_back(replica_unconfirmed_finding(names));
}

// Works in two stages: a yes-or-no gate on the fingerprint, then the derivation of the actual
// replicas. An exception in either adds the check-failed finding and ends the step, so an unknown
// state is reported and not taken as no replicas.
void grade_replica_findings(const AppState& state, const std::optional<db::agents::AgentRow>& agent,
                            const std::string& fingerprint, const PreflightInputs& in,
                            std::vector<PreflightFinding>& out) {
    // The gate and the copy lookup take the id as a plain string, so a missing agent is passed as
    // the nil UUID. The replica derivation takes an optional and gets none instead.
    const std::string agent_id = agent ? agent->id.str() : "00000000-0000-0000-0000-000000000000";
    bool replicated = false;
    try {
        replicated =
            db::certificates::identity_possibly_replicated(*state.pool, fingerprint, agent_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "preflight: replica gating check failed",
                      {{"fingerprint", fingerprint}, {"error", core::outermost_message(e)}});
        out.push_back(replica_check_failed_finding());
        return;
    }
    if (!replicated) return;
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    try {
        std::optional<std::string> primary;
        if (agent) primary = agent->id;
        replicas = manage_domain::replica::replicas_for_certificate_gated(
                       *state.pool, fingerprint, primary, std::chrono::system_clock::now())
                       .replicas;
    } catch (const std::exception& e) {
        logging::warn(kTarget, "preflight: replica derivation failed",
                      {{"fingerprint", fingerprint}, {"error", core::outermost_message(e)}});
        out.push_back(replica_check_failed_finding());
        return;
    }
    // Has to run before the return on an empty list: with no proven replica, the unconfirmed
    // copies are all there is to report.
    unconfirmed_copy_findings(*state.pool, fingerprint, agent_id, replicas, out);
    if (replicas.empty()) return;
    std::vector<ReplicaFileRef> differing;
    std::vector<std::string> names;
    // Two lists from one pass: every replica goes into names, and only those whose key differs go
    // into differing, along with their certificate path.
    for (const auto& r : replicas) {
        names.push_back(r.vesko_name);
        if (r.state == manage_domain::replica::ReplicaStateKind::key_differs)
            differing.push_back({r.vesko_name, r.cert_file_path});
    }
    // The three findings are independent and can all appear. Take two replicas, one with a
    // differing key, on http01 without key reuse: the mismatch finding lists one Vesko, the
    // rotation and lane findings list both.
    if (!differing.empty()) out.push_back(replica_key_mismatch_finding(differing));
    if (!in.reuse_key_algo) out.push_back(replica_key_rotation_finding(names));
    if (in.issuance_path == "http01")
        out.push_back(replica_needs_ostrel_driven_lane_finding(names));
}

}  // namespace

// A lookup that throws reads as not configured, so the DNS presence step reports a finding instead
// of passing in silence.
bool dns_provider_configured_for(const AppState& state, const std::string& hostname,
                                 const std::optional<std::string>& profile_id) {
    try {
        return dns_providers::dns_provider_configured(*state.pool, provider_slot(state), hostname,
                                                      profile_id);
    } catch (const std::exception&) {
        return false;
    }
}

// No step returns early, so one run reports every problem the server can see. Only the last step
// looks at what came before it, since it is skipped once a finding is fatal.
PreflightReport run_preflight_with_agent(const AppState& state,
                                         const std::optional<db::agents::AgentRow>& agent,
                                         const PreflightInputs& in) {
    auto& pool = *state.pool;
    PreflightReport report;
    auto& f = report.findings;
    const std::vector<std::string> planned =
        in.narrowing ? in.narrowing->planned_names : std::vector<std::string>{in.hostname};

    // 1. coverage the new certificate would drop
    if (in.narrowing) {
        // If the lookup fails this stays empty and the coverage check still runs, just without any
        // excluded names to take into account.
        std::vector<std::string> excluded;
        try {
            excluded = db::hostname_records::excluded_renewal_names(pool);
        } catch (const std::exception&) {
        }
        auto dropped = db::certificates::uncovered_names_modulo(
            in.narrowing->planned_names, in.narrowing->covered_names, excluded);
        if (!dropped.empty()) f.push_back(narrows_coverage_finding(dropped));
    }

    // 2. wildcards
    std::vector<std::string> wildcards;
    for (const auto& n : planned)
        if (n.size() > 1 && n.starts_with("*.")) wildcards.push_back(n);
    // Also decides whether the allowlist step and the DNS provider step run at all.
    const bool dns01 = is_dns01_variant(in.issuance_path);
    if (!wildcards.empty()) {
        if (!dns01) {
            f.push_back(wildcard_requires_dns01_finding(wildcards, in.issuance_path));
        } else if (in.issuance_path != "local_dns") {
            // A wildcard and its base name share one challenge record: example.org and
            // *.example.org both validate at _acme-challenge.example.org, which then needs two TXT
            // values at once. Sorting comes first because adjacent_find only compares neighbours.
            auto records = services::renewal::dns01_txt_record_names(planned);
            std::sort(records.begin(), records.end());
            if (std::adjacent_find(records.begin(), records.end()) != records.end()) {
                auto multi =
                    resolved_provider_holds_multiple_txt(state, in.hostname, in.profile_id);
                // No finding when the provider could not be resolved; a missing provider is dealt
                // with in step 9.
                if (multi && !*multi) f.push_back(wildcard_txt_collision_finding());
            }
        }
    }

    // 3. built-in CA names
    if (in.issuance_path == "builtin_ca") {
        // Only names classed as Public are collected, and they are reported together in one
        // finding.
        std::vector<std::string> public_names;
        for (const auto& n : planned)
            if (policy::classify_domain(n, state.internal_domains) == policy::DomainClass::Public)
                public_names.push_back(n);
        if (!public_names.empty())
            f.push_back(builtin_ca_not_internal_finding(public_names, state.internal_domains));
    }

    // 4. ACME domain allowlist
    if (dns01) {
        std::vector<std::string> allowlist;
        try {
            allowlist = db::profiles::list_acme_domains(pool);
        } catch (const std::exception&) {
        }
        std::vector<std::string> refused;
        // Each name is checked in a list of its own, because the check reports refusal by
        // throwing. Passing all names at once would stop at the first refusal and hide the others.
        for (const auto& n : planned) try {
                acme::check_acme_domain_allowlist({n}, allowlist);
            } catch (const std::exception&) {
                refused.push_back(n);
            }
        if (!refused.empty()) f.push_back(acme_domain_not_authorized_finding(refused));
    }

    // 5. ACME configuration, on every lane: an internal-CA renewal without a
    // profile is refused too, so autopilot on the built-in CA needs a profile
    if (acme_config_resolves(state, in.profile_id, in.hostname)) {
        logging::info(kTarget, "preflight: ACME config resolved", {{"host", in.hostname}});
    } else {
        logging::info(kTarget, "preflight: ACME config unresolvable", {{"host", in.hostname}});
        f.push_back(acme_unresolvable_finding());
    }

    // 6. Vesko liveness
    const auto window = vesko_fresh_secs();
    // Needs all three: an agent, the active status and a recent enough last_seen. An agent that is
    // not active is reported as dark even if it was heard from a moment ago.
    const bool fresh = agent && agent->status == "active" && is_fresh(agent->last_seen, window);
    const std::string last_seen = agent && agent->last_seen ? *agent->last_seen : "never";
    if (!fresh) f.push_back(vesko_dark_finding(in.hostname, last_seen));
    logging::info(kTarget, "preflight: agent resolution",
                  {{"host", in.hostname},
                   {"agent_present", agent.has_value()},
                   {"fresh", fresh},
                   {"last_seen", last_seen}});

    // 7. replicas
    if (in.fingerprint && !in.fingerprint->empty())
        grade_replica_findings(state, agent, *in.fingerprint, in, f);

    // 8. sibling renewals on the same Vesko
    if (agent) {
        // Skipped without an agent, as the lookup is keyed by its id. A failed lookup adds a
        // finding of its own, so the report shows that this check gave no answer.
        try {
            if (auto sib = db::renewals::active_sibling_renewal_on_agent(pool, agent->id,
                                                                         in.hostname, in.port)) {
                logging::info(
                    kTarget, "preflight: sibling renewal in flight on this vesko",
                    {{"host", in.hostname}, {"sibling", sib->id}, {"sibling_status", sib->status}});
                f.push_back(
                    sibling_renewal_active_finding(sib->hostname.value_or(""), sib->status));
            }
        } catch (const std::exception& e) {
            logging::warn(kTarget, "preflight: sibling check failed",
                          {{"host", in.hostname}, {"error", core::outermost_message(e)}});
            f.push_back(sibling_check_failed_finding());
        }
    }

    // 9. DNS provider presence
    if (dns01 && !dns_provider_configured_for(state, in.hostname, in.profile_id)) {
        std::optional<db::renewal_profiles::RenewalProfileRow> profile;
        try {
            // An explicit profile id wins over the host name's own profile. An id that does not
            // parse throws, which leaves the profile empty just like a failed read.
            profile = in.profile_id
                          ? db::renewal_profiles::get(
                                pool, core::ProfileId::parse_or_throw(*in.profile_id))
                          : db::renewal_profiles::get_hostname_renewal_profile(pool, in.hostname);
        } catch (const std::exception&) {
        }
        // The profile's lane takes precedence over the requested path when choosing between the
        // manual and the missing-provider finding. This choice affects only the finding, not the
        // steps before it.
        const std::string lane = profile ? profile->issuance_path : in.issuance_path;
        f.push_back(db::renewal_profiles::is_manual_dns01_lane(lane)
                        ? manual_dns01_finding()
                        : dns_provider_missing_finding());
    }

    // 10. the Vesko's own facts
    if (agent && !report.has_fatal()) {
        // Kept for last because it can block for about ten seconds and sends a command to the
        // Vesko, which is pointless once a fatal finding stands.
        auto more = dispatch_and_poll_preflight(state, *agent, planned, in);
        f.insert(f.end(), more.begin(), more.end());
    }

    // Logged after the last step, so the Vesko's own findings appear here next to the server's.
    for (const auto& x : f)
        logging::info(kTarget, "preflight finding",
                      {{"host", in.hostname},
                       {"port", in.port},
                       {"grade", to_string(x.grade)},
                       {"code", x.code},
                       {"message", x.message}});
    logging::info(kTarget, "preflight complete",
                  {{"host", in.hostname},
                   {"port", in.port},
                   {"method", in.issuance_path},
                   {"findings", f.size()},
                   {"fatal", report.has_fatal()}});
    return report;
}

// An agent that cannot be read is treated like one that does not exist. The run still goes ahead:
// it reports the Vesko as dark, skips the sibling check and the round trip, and returns the
// remaining findings.
PreflightReport run_preflight_for_serving(const AppState& state, const core::AgentId& agent_id,
                                          const PreflightInputs& in) {
    std::optional<db::agents::AgentRow> agent;
    try {
        agent = db::agents::get_agent(*state.pool, agent_id);
    } catch (const std::exception&) {
    }
    return run_preflight_with_agent(state, agent, in);
}

}  // namespace services::renewal_preflight
