/*
 * Takes in what the Veskos publish over NATS, one subscription per kind of message, and hands each
 * message to the handler of its kind. The sender is taken from the subject, not from the payload,
 * and a message whose subject names nobody is logged and dropped. Reports pass through a bounded
 * executor keyed by agent, the other kinds through a shared work pool; from there all but
 * heartbeats go to HeldReports, which calls back into the handlers. An Intake is built first, may
 * replay its spool, and only then subscribes; a background thread retries the subscriptions that
 * failed.
 */
#include "api/vesko_nats.hpp"

#include "api/held_reports.hpp"

#include <malloc.h>

#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "api/bootstrap_ca.hpp"
#include "api/vesko_csr.hpp"
#include "core/bounded_executor.hpp"
#include "core/logging.hpp"
#include "core/request_path.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/fleet/acceptance_policy_status.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/divergence_reviews.hpp"
#include "fleet/agent_ws.hpp"
#include "report/v1.hpp"
#include "services/acks/ack.hpp"
#include "services/commands.hpp"
#include "services/intake/decision_budget.hpp"
#include "services/intake/report.hpp"
#include "vesko/v1.hpp"

namespace vesko_nats {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
// Versions arrive unsigned but are stored as signed 64-bit values. 9223372036854775807 still fits;
// one more would turn negative in the cast, so it is refused beforehand.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using activity::EventCategory;
using activity::Severity;
using nlohmann::json;

// The agent's display name for activity entries; none when unknown.
std::optional<std::string> agent_display_name(AppState& state, const core::AgentId& agent_id) {
    // The name only decorates an activity entry, so a failed lookup counts as an unknown name and
    // the entry is still written.
    try {
        if (auto row = db::agents::get_agent(*state.pool, agent_id)) return row->name;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void emit(AppState& state, Severity severity, std::string message,
          std::optional<std::string> hostname, std::optional<nlohmann::ordered_json> metadata) {
    // Without an activity log the event is silently skipped; callers need not check for one.
    if (state.activity)
        state.activity->emit_event(severity, EventCategory::Verification, std::move(message),
                                   std::move(hostname), std::nullopt, std::move(metadata));
}

// An absent value becomes an explicit null, so the key stays present in the JSON.
json opt(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

// Each of the first three tokens must be closed by a dot: "korvane.vesko.a1.report" gives "a1",
// while "korvane.vesko.a1" gives nothing. Neither the form of the id nor the rest of the subject
// is checked here; subject_agent does the former. The result is a view into `subject` and must not
// outlive it.
std::optional<std::string_view> agent_id_from_subject(std::string_view subject) {
    std::string_view tokens[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const auto dot = subject.find('.', start);
        if (dot == std::string_view::npos) return std::nullopt;
        tokens[i] = subject.substr(start, dot - start);
        start = dot + 1;
    }
    if (tokens[0] != "korvane" || tokens[1] != "vesko" || tokens[2].empty()) return std::nullopt;
    return tokens[2];
}

// The strict reading of the sender, used before a handler acts on a message. `kind` serves only
// the log line. The result is empty in three cases, each logged: no id token, a token that does
// not parse, and one that parses but is spelled differently from the id's own text.
std::optional<core::AgentId> subject_agent(std::string_view kind, std::string_view subject) {
    const auto token = agent_id_from_subject(subject);
    std::string why;
    std::optional<core::AgentId> id;
    if (token) id = core::AgentId::parse(*token, &why);
    // A Vesko may publish only under its own canonical id: another spelling
    // of it is a subject no Vesko is allowed, and names nobody.
    if (id && id->str() == *token) return id;
    // parse succeeded here, so it left no reason of its own; without this line the log would
    // refuse the id without saying why.
    if (id) why = "not the canonical lower-case form";
    const std::string message = "vesko_nats: " + std::string(kind) + " on malformed subject";
    if (token)
        logging::warn(kTarget, message,
                      {{"subject", subject},
                       {"error", core::AgentId::refusal(*token, std::move(why)).what()}});
    else
        logging::warn(kTarget, message, {{"subject", subject}});
    return std::nullopt;
}

std::string time_text(const wire::DateTime& t) {
    // A time the database has no value for would fail every later read.
    const core::Instant at{core::Instant::Seconds(std::chrono::seconds(t.seconds)),
                           static_cast<std::int64_t>(t.nanos)};
    // Checked before formatting, so that callers get an exception and not a text the database
    // cannot hold.
    if (!core::storable(at))
        throw core::Error(wire::format_rfc3339(t) + " is outside the years 0001 to 9999");
    std::string s = wire::format_rfc3339(t);
    // Writes UTC as an offset: "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00".
    if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

void ingest_policy_status(db::Pool& pool, const core::AgentId& agent_id,
                          const wire::policy_status::v1::PolicyStatus& status) {
    // Both checks come before the write, and a refusal is thrown; handle_policy_status logs it.
    // The range check must precede the cast to a signed version below.
    if (status.event_type != "acceptance_policy_applied")
        throw core::Error("unsupported policy status event_type " + status.event_type);
    if (status.envelope_version > kMaxSigned)
        throw core::Error("policy status envelope_version exceeds supported range");
    db::acceptance_policy_status::record_policy_pull_status(
        pool, "default", status.fleet_scope, agent_id,
        static_cast<std::int64_t>(status.envelope_version), time_text(status.policy_generated_at),
        time_text(status.validated_at), status.signing_key_id);
}

void handle_policy_status(AppState& state, const std::string& subject, std::string_view payload,
                          bool hold_outage) {
    const auto agent = subject_agent("policy_status", subject);
    if (!agent) return;
    const std::string& agent_id = *agent;
    wire::policy_status::v1::PolicyStatus status;
    // An unreadable payload is dropped even during an outage: trying it again later would fail in
    // the same way.
    try {
        status = wire::policy_status::v1::read_policy_status(payload);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: invalid policy_status payload",
                      {{"agent_id", agent_id}, {"error", e.what()}});
        return;
    }
    try {
        ingest_policy_status(*state.pool, *agent, status);
    } catch (const std::exception& e) {
        // With hold_outage set, a failure while the database does not answer is rethrown, so that
        // the held line can keep the message. If the database does answer, the message itself is
        // taken to be at fault and is only logged; holding it would repeat the same failure.
        if (hold_outage && !state.pool->answers()) throw;
        logging::warn(kTarget, "vesko_nats: failed to ingest policy_status",
                      {{"agent_id", agent_id}, {"error", core::outermost_message(e)}});
    }
}

// Records one decision and returns the id of its audit entry. The checks on type, version, time
// and resource all run before the first write, so a refused decision leaves no trace in the
// database. The audit entry comes next, since the review of a divergence refers to its id.
std::string ingest_verification_decision(
    db::Pool& pool, const core::AgentId& agent_id,
    const wire::verification_decision::v1::VerificationDecision& d) {
    if (d.event_type != "verification_decision" && d.event_type != "verification_decision_shadow")
        throw core::Error("unsupported verification decision event_type " + d.event_type);
    const std::string actor = "vesko:" + agent_id.str();
    std::optional<std::string> audit_version;
    // The audit keeps the version as text, so it needs no range check.
    if (d.policy_version) audit_version = std::to_string(*d.policy_version);
    // True when the policy's verdict and the handshake's real outcome differ, in either direction:
    // would accept but was rejected, or would reject but was accepted.
    const bool diverged = d.would_accept != d.observed_accept;
    // The limit applies only to a divergence, because only the review narrows the version to a
    // signed number. An agreeing decision with a version above the limit is still audited.
    if (diverged && d.policy_version && *d.policy_version > kMaxSigned)
        throw core::Error("verification decision policy_version exceeds supported range");
    // Converted early although only the review uses it: a time that cannot be stored must stop the
    // decision before the audit entry is written.
    const std::string evaluated_at = core::with_context("verification decision evaluated_at",
                                                        [&] { return time_text(d.evaluated_at); });
    // A Vesko speaks only for the resources it is bound to: another's
    // would have its reviews listed under a resource it never verified.
    if (!core::with_context("look up the agent's resources", [&] {
            return db::divergence_reviews::agent_holds_resource(pool, agent_id,
                                                                d.local_resource_uri);
        }))
        throw core::Error("verification decision local_resource_uri " + d.local_resource_uri +
                          " is not a resource of this agent");

    // The full decision as the audit entry's detail. Its evaluated_at keeps the wire form ending
    // in "Z", unlike the text passed to the review.
    json detail = {
        {"agent_id", agent_id},
        {"cert_fingerprint_sha256", opt(d.cert_fingerprint_sha256)},
        {"chain_validated", d.chain_validated},
        {"diverged", diverged},
        {"engine_policy_version", opt(d.engine_policy_version)},
        {"evaluated_at", wire::format_rfc3339(d.evaluated_at)},
        {"local_resource_uri", d.local_resource_uri},
        {"mode", d.mode},
        {"observed_accept", d.observed_accept},
        {"peer_chain_fingerprints_sha256", d.peer_chain_fingerprints_sha256},
        {"peer_dns_names", d.peer_dns_names},
        {"peer_issuer_dn", opt(d.peer_issuer_dn)},
        {"peer_leaf_ekus", d.peer_leaf_ekus},
        {"peer_subject_dn", opt(d.peer_subject_dn)},
        {"peer_trust_anchor_fingerprint_sha256", opt(d.peer_trust_anchor_fingerprint_sha256)},
        {"peer_trust_anchor_issuer_dn", opt(d.peer_trust_anchor_issuer_dn)},
        {"peer_trust_anchor_subject_dn", opt(d.peer_trust_anchor_subject_dn)},
        {"peer_uri_sans", d.peer_uri_sans},
        {"policy_version", d.policy_version ? json(*d.policy_version) : json(nullptr)},
        {"reason", opt(d.reason)},
        {"would_accept", d.would_accept},
    };
    std::optional<std::string> target;
    // A value of blanks alone counts as absent; otherwise the text is stored untrimmed. The
    // engine's policy version below is treated alike.
    if (!core::trim(d.local_resource_uri).empty()) target = d.local_resource_uri;
    std::optional<std::string> profile_version;
    if (d.engine_policy_version && !core::trim(*d.engine_policy_version).empty())
        profile_version = d.engine_policy_version;
    const std::string audit_id = core::with_context("insert verification decision audit", [&] {
        return db::audit::insert_audit(pool, d.event_type, actor, target, detail.dump(),
                                       audit_version, std::nullopt, std::nullopt, profile_version);
    });
    // Agreement needs no review, whether both sides accepted or both rejected.
    if (!diverged) return audit_id;
    core::with_context("record verifier divergence review", [&] {
        std::optional<std::int64_t> version;
        // Cannot overflow: the range was checked above for a diverged decision, and only those get
        // here.
        if (d.policy_version) version = static_cast<std::int64_t>(*d.policy_version);
        db::divergence_reviews::record_verifier_divergence_review(
            pool, agent_id, d.event_type, d.mode, d.local_resource_uri, json(d.peer_uri_sans),
            d.cert_fingerprint_sha256, version, d.engine_policy_version, d.would_accept,
            d.observed_accept, d.reason, evaluated_at, audit_id);
    });
    return audit_id;
}

// Records the decision first and raises an activity entry only afterwards, so an entry about a
// rejection or divergence always refers to a decision that was stored. Refused and failed messages
// raise a warning entry of their own.
void handle_verification_decision(AppState& state, const std::string& subject,
                                  std::string_view payload, bool hold_outage) {
    const auto agent = subject_agent("verification_decision", subject);
    if (!agent) {
        emit(state, Severity::Warning, "vesko: verification decision on malformed subject",
             std::nullopt, std::nullopt);
        return;
    }
    const std::string& agent_id = *agent;
    wire::verification_decision::v1::VerificationDecision d;
    try {
        d = wire::verification_decision::v1::read_verification_decision(payload);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: invalid verification_decision payload",
                      {{"agent_id", agent_id}, {"error", e.what()}});
        emit(state, Severity::Warning, "vesko " + agent_id + ": malformed verification message",
             std::nullopt, nlohmann::ordered_json{{"agent_id", agent_id}, {"error", e.what()}});
        return;
    }
    try {
        ingest_verification_decision(*state.pool, *agent, d);
    } catch (const std::exception& e) {
        // The rethrow comes before the log and the activity entry, so a message that is to be held
        // is not reported as failed.
        if (hold_outage && !state.pool->answers()) throw;
        const std::string error = core::outermost_message(e);
        logging::warn(kTarget, "vesko_nats: failed to ingest verification_decision",
                      {{"agent_id", agent_id}, {"error", error}});
        emit(state, Severity::Warning,
             "vesko " + agent_id + ": failed to record verification decision",
             agent_display_name(state, *agent),
             nlohmann::ordered_json{{"agent_id", agent_id}, {"error", error}});
        return;
    }
    // Accepted handshakes are the common case and emit nothing.
    if (d.would_accept && d.observed_accept) return;
    // Looked up only now, so that an accepted handshake costs no extra query.
    const auto name = agent_display_name(state, *agent);
    const std::string reason = d.reason.value_or("no reason given");
    const bool diverged = d.would_accept != d.observed_accept;
    std::string message;
    // Both verdicts being true has already returned, so agreement here means that both rejected
    // the peer.
    if (!diverged) {
        message = "vesko " + agent_id + ": peer verification rejected - " + reason;
    } else {
        // With would_accept false and observed_accept true the text reads "policy would have
        // rejected, connection was accepted" and carries the rejection reason. The other way round
        // the reason is left out, since the policy rejected nothing.
        message = "vesko " + agent_id +
                  ": acceptance-policy verdict disagreed with its handshake (policy would have " +
                  (d.would_accept ? "accepted" : "rejected") + ", connection was " +
                  (d.observed_accept ? "accepted" : "rejected") + ")" +
                  (d.would_accept ? "" : "; peer verification rejected - " + reason) +
                  " - review on the Activity page";
    }
    nlohmann::ordered_json meta{
        {"agent_id", agent_id},
        {"mode", d.mode},
        {"local_resource_uri", d.local_resource_uri},
        {"would_accept", d.would_accept},
        {"observed_accept", d.observed_accept},
        {"diverged", diverged},
        {"peer_uri_sans", d.peer_uri_sans},
        {"peer_trust_anchor_fingerprint_sha256", opt(d.peer_trust_anchor_fingerprint_sha256)},
        {"peer_trust_anchor_subject_dn", opt(d.peer_trust_anchor_subject_dn)},
        {"policy_version", d.policy_version ? json(*d.policy_version) : json(nullptr)},
        {"reason", opt(d.reason)},
    };
    emit(state, Severity::Error, std::move(message), name, std::move(meta));
}

// Reads one report and processes it under the subject's agent. Both ways of accepting a report,
// the repeat and the full one, end by republishing the agent's undelivered commands; a report that
// does not read returns before that.
void handle_report_msg(AppState& state, const nats::Message& msg) {
    const auto agent = subject_agent("report", msg.subject);
    if (!agent) return;
    const std::string& agent_id = *agent;
    // A repeat of the agent's previous report but for its time needs no reading.
    if (agent::process_repeated_report(state, *agent, msg.data)) {
        services::commands::republish_undelivered(state, *agent);
        return;
    }
    wire::report::v1::AgentReport report;
    try {
        report = wire::report::v1::read_agent_report(msg.data);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: invalid report payload",
                      {{"agent_id", agent_id}, {"error", e.what()}});
        return;
    }
    // One element that does not read costs only itself.
    for (const auto& d : report.dropped)
        logging::warn(
            kTarget, "vesko_nats: report element dropped - the rest of the report is kept",
            {{"agent_id", agent_id}, {"element", d.element}, {"name", d.name}, {"error", d.error}});
    // An empty agent_id in the payload is no mismatch. A different one is only logged, and the
    // subject's id is used regardless, so a payload cannot file a report under another agent.
    const bool other_id = !report.agent_id.empty() && report.agent_id != agent_id;
    if (other_id)
        logging::warn(kTarget,
                      "vesko_nats: report payload agent_id differs from subject - using subject",
                      {{"subject_agent_id", agent_id}, {"payload_agent_id", report.agent_id}});
    // Worked out before the report is moved away below. The raw message goes along only for a
    // report that read in full and named no other agent; one that caused a warning above passes an
    // empty view instead.
    const bool quiet = report.dropped.empty() && !other_id;
    agent::process_agent_report(state, *agent, std::move(report),
                                quiet ? std::string_view(msg.data) : std::string_view());
    services::commands::republish_undelivered(state, *agent);
}

// The agent passed on is the subject's. Only a read failure is caught here; what
// handle_command_ack throws reaches the caller.
void handle_ack_msg(AppState& state, const nats::Message& msg) {
    const auto agent = subject_agent("ack", msg.subject);
    if (!agent) return;
    const std::string& agent_id = *agent;
    wire::vesko::v1::CommandAck ack;
    try {
        ack = wire::vesko::v1::read_command_ack(msg.data);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: invalid command_ack payload",
                      {{"agent_id", agent_id}, {"error", e.what()}});
        return;
    }
    acks::handle_command_ack(ack, state, *agent);
}

// A heartbeat has its payload ignored: its arrival alone updates the last-seen time. Undelivered
// commands are republished even if that update failed.
void handle_heartbeat_msg(AppState& state, const nats::Message& msg) {
    const auto agent = subject_agent("heartbeat", msg.subject);
    if (!agent) return;
    try {
        db::agents::update_agent_last_seen(*state.pool, *agent);
    } catch (const std::exception&) {
        // An unknown id or a database hiccup: the next beat retries.
    }
    services::commands::republish_undelivered(state, *agent);
}

void handle_csr_msg(AppState& state, const nats::Message& msg) {
    handle_csr_request(state, msg);
}

bool decision_within_budget(AppState& state, const std::string& subject) {
    // Without a configured budget every decision passes.
    if (!state.decision_budget) return true;
    const auto agent = agent_id_from_subject(subject);
    // A subject that names nobody is refused, and logged, further on.
    if (!agent) return true;
    // Each call takes from the agent's allowance, so a message must be counted once only. The
    // subscription counts on arrival, and the held line therefore calls
    // handle_verification_decision directly and not the _msg form.
    return state.decision_budget->take(std::string(*agent), std::chrono::system_clock::now());
}

void handle_verification_decision_msg(AppState& state, const nats::Message& msg) {
    if (!decision_within_budget(state, msg.subject)) return;
    handle_verification_decision(state, msg.subject, msg.data);
}

void handle_policy_status_msg(AppState& state, const nats::Message& msg) {
    handle_policy_status(state, msg.subject, msg.data);
}

namespace {

using Task = void (*)(AppState&, const nats::Message&);
// One kind of message. `name` is the last token of its subject; `report` selects the report state,
// executor and pending limits. Impl::subscribe calls `task` directly for heartbeats, while the
// other kinds are dispatched by name in the held line's write handler, so a new held kind needs a
// branch there too.
struct Kind {
    const char* name;
    Task task;
    bool report;
};
// The position in this table is also the kind's slot in Impl::subscriptions.
constexpr Kind kKinds[] = {
    {"report", handle_report_msg, true},
    {"ack", handle_ack_msg, false},
    {"heartbeat", handle_heartbeat_msg, false},
    {"csr", handle_csr_msg, false},
    {"verification_decision", handle_verification_decision_msg, false},
    {"policy_status", handle_policy_status_msg, false},
};
constexpr std::size_t kKindCount = std::size(kKinds);

}  // namespace

// The state behind an Intake. It is held by shared_ptr so that the held line's write handler can
// keep a weak reference to it.
struct Intake::Impl {
    AppStatePtr state;
    // What report tasks see: the state with the report executor's own pool.
    AppStatePtr report_state;
    IntakeOptions options;
    // Shared with the report delivery closures, which submit to it without going through Impl.
    std::shared_ptr<core::BoundedExecutor> reports;
    std::shared_ptr<HeldReports> held;

    // Guards stopping, started and the subscription slots, which the retry thread and callers of
    // subscribed() touch at the same time.
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    // An empty slot means that this kind does not stand yet; the retry thread looks for those.
    std::unique_ptr<nats::Subscription> subscriptions[kKindCount];
    // Started only when a first attempt failed, so it may not be joinable.
    std::thread retry;

    // One attempt for one kind; false (logged) when it failed.
    bool subscribe(std::size_t i) {
        const Kind& k = kKinds[i];
        const AppStatePtr& target = k.report ? report_state : state;
        const std::string_view name = k.name;
        // What an agent sends once waits while the database is away, in one
        // line with the reports; a CSR request waits there as long as its
        // agent waits for the answer.
        const bool csr = name == "csr";
        // True for report, ack, verification_decision and policy_status; heartbeats are left out
        // because the next one replaces a lost one.
        const bool in_line = name != "heartbeat" && !csr;
        const bool decision = name == "verification_decision";
        // Captures copies of what it needs and not `this`, so a message already under way does not
        // depend on Impl being alive.
        auto handler = [target, task = k.task, held = held, in_line, csr, decision,
                        wait = options.csr_wait](nats::Message m) {
            try {
                // Counted as they come, so that one agent's flood never
                // enters the held line either.
                if (decision && !decision_within_budget(*target, m.subject)) return;
                if (in_line)
                    held->run(std::move(m));
                else if (csr)
                    held->request(std::move(m), std::chrono::system_clock::now() + wait);
                else
                    task(*target, m);
            } catch (const std::exception& e) {
                logging::error(kTarget, "vesko_nats: message task failed",
                               {{"subject", m.subject}, {"error", e.what()}});
            }
        };
        nats::Poster post;
        std::optional<nats::PendingLimits> limits;
        std::function<void(nats::Message)> deliver = std::move(handler);
        // An agent waits on each of these: a hung database fails them in
        // seconds (reports and acknowledgements are then held).
        if (k.report) {
            // Queued by their agent on the delivery thread (which waits
            // while the queue is full): agents take turns, so one agent's
            // backlog does not stand before another agent's report.
            post = [](std::function<void()> task) { task(); };
            deliver = [reports = reports, run = std::move(deliver)](nats::Message m) {
                // Messages whose subject names nobody share the empty key, and are refused later
                // by subject_agent.
                std::string key(agent_id_from_subject(m.subject).value_or(""));
                reports->submit(std::move(key), [run, m = std::move(m)]() mutable {
                    const core::RequestPathScope waited_on;
                    run(std::move(m));
                });
            };
            // Only the report subscription gets explicit pending limits; the other kinds pass
            // none.
            limits = options.report_pending;
        } else {
            // The agents' own work pool is used if there is one, the general pool otherwise.
            post = [to = nats::post_to(state->agent_work ? *state->agent_work : *state->work)](
                       std::function<void()> task) {
                to([task = std::move(task)] {
                    const core::RequestPathScope waited_on;
                    task();
                });
            };
        }
        try {
            auto sub = options.subscribe(std::string("korvane.vesko.*.") + k.name,
                                         std::move(deliver), std::move(post), limits);
            // Taken only to store the result. The subscribe call itself runs unlocked, so a slow
            // server does not block subscribed() or the destructor's stop signal.
            std::lock_guard lock(mu);
            subscriptions[i] = std::move(sub);
            return true;
        } catch (const std::exception& e) {
            logging::error(kTarget, std::string("vesko_nats: subscribe ") + k.name + " failed",
                           {{"error", e.what()}});
            return false;
        }
    }

    bool all_standing() {
        std::lock_guard lock(mu);
        for (const auto& s : subscriptions)
            if (!s) return false;
        return true;
    }

    void announce() {
        // A flush round trip: the server holds every subscription once it
        // answers, so a report published after this line is not lost.
        if (state->nats) {
            // Waits two seconds at most. A failed flush is only logged: the subscriptions are kept
            // and still announced.
            try {
                state->nats->flush(std::chrono::seconds(2));
            } catch (const std::exception& e) {
                logging::warn(kTarget, "vesko_nats: flush after subscribing failed",
                              {{"error", e.what()}});
            }
        }
        logging::info(
            kTarget,
            "vesko_nats: subscribed to "
            "korvane.vesko.*.{report,ack,heartbeat,csr,verification_decision,policy_status}");
    }

    // Tries the missing subscriptions again, with back-off, until all stand.
    void retry_missing() {
        // Grows through next_vesko_nats_backoff after each round that leaves a kind missing.
        std::chrono::nanoseconds delay = options.retry_wait;
        for (;;) {
            {
                // The predicate ends the wait at once on shutdown and keeps a spurious wakeup from
                // cutting the delay short.
                std::unique_lock lock(mu);
                if (wake.wait_for(lock, delay, [&] { return stopping; })) return;
            }
            bool missing = false;
            for (std::size_t i = 0; i < kKindCount; ++i) {
                bool standing;
                {
                    // The lock is released before subscribe(i) below, which takes the same
                    // non-recursive mutex and would deadlock otherwise.
                    std::lock_guard lock(mu);
                    if (stopping) return;
                    standing = subscriptions[i] != nullptr;
                }
                if (!standing && !subscribe(i)) missing = true;
            }
            if (!missing) {
                announce();
                return;
            }
            delay = bootstrap_ca::next_vesko_nats_backoff(delay);
        }
    }
};

// Wires up the state, the held line and the report executor, but subscribes to nothing; messages
// arrive only after subscribe().
Intake::Intake(const AppStatePtr& state, IntakeOptions options) : impl_(std::make_shared<Impl>()) {
    auto& m = *impl_;
    m.state = state;
    m.options = std::move(options);
    // The default goes through the NATS client, which must then be present; prepare() checks that.
    // A caller may supply its own function instead.
    if (!m.options.subscribe)
        m.options.subscribe = [client = state->nats](const std::string& subject,
                                                     std::function<void(nats::Message)> handler,
                                                     nats::Poster post,
                                                     std::optional<nats::PendingLimits> limits) {
            return client->subscribe(subject, std::move(handler), std::move(post), limits);
        };
    m.report_state = state;
    if (m.options.report_pool) {
        // A copy of the state in which only the pool is replaced, so reports draw on connections
        // of their own and do not use up those of the other kinds.
        m.report_state = std::make_shared<AppState>(*state);
        m.report_state->pool = m.options.report_pool;
    }
    HeldReports::Handlers handlers;
    // The reference to Impl is weak because Impl owns the held line, which owns this handler: a
    // strong one would form a cycle and keep all three alive for good.
    handlers.write = [reports = m.report_state, others = m.state,
                      weak = std::weak_ptr<Impl>(impl_)](const nats::Message& msg) {
        // The kind is the text after the last dot: "korvane.vesko.a1.ack" gives "ack". What
        // matches no branch below is handled as a report.
        const auto dot = msg.subject.rfind('.');
        const auto kind = dot == std::string::npos ? std::string_view()
                                                   : std::string_view(msg.subject).substr(dot + 1);
        if (kind == "ack")
            handle_ack_msg(*others, msg);
        else if (kind == "verification_decision")
            handle_verification_decision(*others, msg.subject, msg.data, true);
        else if (kind == "policy_status")
            handle_policy_status(*others, msg.subject, msg.data, true);
        else if (kind == "csr")
            run_csr_request(*others, msg, [weak](std::string what, std::string record) {
                if (auto impl = weak.lock()) impl->held->keep(std::move(what), std::move(record));
            });
        else
            handle_report_msg(*reports, msg);
    };
    // The counterpart of the keep callback above: a record put into the line by a CSR request is
    // written from here.
    handlers.record = [others = m.state](const std::string& what, const std::string& data) {
        api::agent_commands::write_record(*others, what, data);
    };
    handlers.expire = [others = m.state](const nats::Message& msg) {
        answer_database_unavailable(*others, msg);
    };
    // Built after report_state is final, since it takes that state's pool as well as the general
    // one. Without a report pool both entries are the same pool.
    m.held = std::make_shared<HeldReports>(
        std::vector<db::PoolPtr>{m.report_state->pool, m.state->pool}, m.options.held_reports,
        std::move(handlers), m.options.spool_dir);
    const auto pending = m.options.report_pending;
    m.reports = std::make_shared<core::BoundedExecutor>(
        m.options.report_threads, m.options.report_queue,
        [pending](std::size_t limit) {
            logging::warn(kTarget, "vesko_nats: report queue full - holding reports back",
                          {{"queued", limit},
                           {"pending_messages_limit", pending.messages},
                           {"pending_bytes_limit", pending.bytes}});
        },
        // A burst leaves the allocator holding what its reports used; hand
        // the free pages back so the process shrinks again.
        [] { malloc_trim(0); });
}

HeldReports::Replayed Intake::replay_spool() {
    return impl_->held->replay_spool();
}

void Intake::subscribe() {
    auto& m = *impl_;
    {
        // Makes a second call a no-op; it would otherwise replace standing subscriptions or assign
        // over a running retry thread, which terminates the process.
        std::lock_guard lock(m.mu);
        if (m.started) return;
        m.started = true;
    }
    bool missing = false;
    // A failed kind does not stop the others from being tried.
    for (std::size_t i = 0; i < kKindCount; ++i)
        if (!m.subscribe(i)) missing = true;
    // The retry thread gets a plain pointer to Impl, which holds because the destructor joins the
    // thread before letting go of impl_.
    if (!missing)
        m.announce();
    else
        m.retry = std::thread([impl = impl_.get()] { impl->retry_missing(); });
}

// The order matters: set the flag, wake and join the retry thread, then drop the subscriptions.
// Dropped earlier, a slot could be filled again by a retry still running.
Intake::~Intake() {
    {
        // Set under the lock, so the retry thread cannot check the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->retry.joinable()) impl_->retry.join();
    // Needs no lock, as the retry thread has ended by now.
    for (auto& s : impl_->subscriptions) s.reset();
}

// False before subscribe() and for as long as a kind is still being retried.
bool Intake::subscribed() const {
    return impl_->all_standing();
}

// Returns null when there is neither a NATS client nor a subscribe function in the options, so
// callers must check the result.
std::shared_ptr<Intake> prepare(const AppStatePtr& state, IntakeOptions options) {
    if (!state->nats && !options.subscribe) {
        logging::debug(kTarget, "vesko_nats: not configured, subscriber not started");
        return nullptr;
    }
    return std::make_shared<Intake>(state, std::move(options));
}

std::shared_ptr<Intake> run(const AppStatePtr& state, IntakeOptions options) {
    auto intake = prepare(state, std::move(options));
    if (intake) {
        // Replayed before a subscription exists, so spooled messages are taken up ahead of new
        // ones.
        intake->replay_spool();
        intake->subscribe();
    }
    return intake;
}

}  // namespace vesko_nats
