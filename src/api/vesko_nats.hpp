#pragma once
// The Vesko NATS intake: which Vesko sent a message (the agent id in its
// subject), and the handlers of policy status and verification decisions.
//
// Handlers never answer on NATS (only the csr request is answered) and
// never fail: a message with an unusable subject or payload is logged at
// WARN and dropped. Each message runs as its own task: reports on the
// intake's report executor, the rest on the work pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/held_reports.hpp"
#include "common/datetime.hpp"
#include "core/id.hpp"
#include "nats/client.hpp"
#include "policy_status/v1.hpp"
#include "runtime/app_state.hpp"
#include "verification_decision/v1.hpp"

namespace vesko_nats {

// How the intake runs; the defaults are the server's.
struct IntakeOptions {
    // Report ingestion's own executor: its threads, the reports it queues
    // at most, and its database connections (none: the shared pool). A
    // burst of reports then waits there, never in front of the other
    // messages or the HTTP routes on the work pool.
    std::size_t report_threads = 3;
    std::size_t report_queue = 32;
    db::PoolPtr report_pool;
    // While that queue is full nats.c holds reports back, this many at most.
    nats::PendingLimits report_pending{20000, 64 * 1024 * 1024};
    // Reports that failed with the database away, held until it is back.
    HeldReportLimits held_reports;
    // How long a CSR request waits for the database: a Vesko waits 60 s
    // for the answer, so one held longer is answered before that, while
    // the agent still listens.
    std::chrono::seconds csr_wait{50};
    // Where what is held is also written, so that it outlives the process;
    // none: held in memory only.
    std::filesystem::path spool_dir;
    // The wait before a failed subscription is tried again, doubling up
    // to 15 s as the NATS reconnect does.
    std::chrono::milliseconds retry_wait{1000};
    // Subscribes one subject; the NATS client's own when unset.
    std::function<std::unique_ptr<nats::Subscription>(
        const std::string& subject, std::function<void(nats::Message)> handler, nats::Poster post,
        std::optional<nats::PendingLimits> limits)>
        subscribe;
};

// The intake's subscriptions and its report executor, held for the life of
// the process; dropping it unsubscribes and then runs the reports queued.
class Intake {
  public:
    Intake(const AppStatePtr& state, IntakeOptions options);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;
    // Writes what an earlier process held and spooled, in order; nothing
    // is taken meanwhile.
    HeldReports::Replayed replay_spool();
    // Subscribes (once).
    void subscribe();
    // True once all six subscriptions stand.
    bool subscribed() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Subscribes, in this order, to korvane.vesko.*.{report, ack, heartbeat, csr,
// verification_decision, policy_status}. Reports run on the intake's own
// bounded executor, every other message as its own task on the work pool.
// A subscription that fails is logged and tried again with back-off until it
// stands; the others run meanwhile. None without a NATS client.
std::shared_ptr<Intake> run(const AppStatePtr& state, IntakeOptions options = {});
// The same intake, its subscriptions not yet made and its spool not yet
// replayed: the server replays, republishes what is pending and then
// subscribes, in that order.
std::shared_ptr<Intake> prepare(const AppStatePtr& state, IntakeOptions options = {});

// The message tasks.
void handle_report_msg(AppState& state, const nats::Message& msg);
void handle_ack_msg(AppState& state, const nats::Message& msg);
void handle_heartbeat_msg(AppState& state, const nats::Message& msg);
// Vesko-originated CSR orders are subsystem 10's; until they are built a
// csr request is logged and gets no reply.
void handle_csr_msg(AppState& state, const nats::Message& msg);
void handle_verification_decision_msg(AppState& state, const nats::Message& msg);
void handle_policy_status_msg(AppState& state, const nats::Message& msg);

// The third token of "korvane.vesko.<id>.<kind>[...]" (at least four
// tokens, the first two exact, the id not empty); not checked as a UUID.
std::optional<std::string_view> agent_id_from_subject(std::string_view subject);
// The agent the subject names, parsed once here for everything the message
// reaches. A subject of another shape, or an id that is not a UUID in its
// canonical lower-case form, is refused with one warning, "vesko_nats:
// {kind} on malformed subject" (with the id's refusal as its error), and
// gives none.
std::optional<core::AgentId> subject_agent(std::string_view kind, std::string_view subject);

// A UTC instant as stored: RFC 3339, "+00:00", 0/3/6/9 fraction digits.
// Throws for one outside the years 0001 to 9999, which the database cannot
// hold.
std::string time_text(const wire::DateTime& t);

void ingest_policy_status(db::Pool& pool, const core::AgentId& agent_id,
                          const wire::policy_status::v1::PolicyStatus& status);
// With `hold_outage` a failure with the database away is thrown (the held
// line then holds the message) rather than logged.
void handle_policy_status(AppState& state, const std::string& subject, std::string_view payload,
                          bool hold_outage = false);

// Validates and records one decision (audit row, and a review when the
// verdicts disagree); refuses a resource the agent holds no binding for and
// an evaluation time the database cannot hold. Returns the audit row's id.
std::string ingest_verification_decision(
    db::Pool& pool, const core::AgentId& agent_id,
    const wire::verification_decision::v1::VerificationDecision& decision);
void handle_verification_decision(AppState& state, const std::string& subject,
                                  std::string_view payload, bool hold_outage = false);
// Whether the subject's agent may have one more decision recorded now (its
// budget, AppState::decision_budget); a refusal is logged there.
bool decision_within_budget(AppState& state, const std::string& subject);

}  // namespace vesko_nats
