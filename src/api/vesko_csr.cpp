/*
 * Answers a Vesko's CSR message on the reply subject the message names. The subject, the reply and
 * the payload are checked in that order, then prepare_csr_order either settles the request at once
 * or yields a lane to run. A lane that is not an ACME order runs on the calling thread; an ACME
 * order is posted to its account's queue and answered from there. A database outage surfaces as
 * DatabaseAway, which handle_csr_request turns into a reply and run_csr_request leaves to its
 * caller.
 */
#include "api/vesko_csr.hpp"

#include "api/acme_lanes.hpp"
#include "api/agent_commands.hpp"
#include "api/vesko_nats.hpp"
#include "core/logging.hpp"

namespace vesko_nats {

namespace {
constexpr std::string_view kTarget = "vesko_nats";
constexpr std::string_view kInbox = "_INBOX.";
}  // namespace

void publish_csr_reply(const AppState& state, const std::string& reply,
                       const wire::csr::v1::CsrOrderReply& answer) {
    // Without a NATS client the answer is dropped silently. Write and publish failures both end in
    // a log line, so the caller does not learn that a reply was lost.
    if (!state.nats) return;
    std::string body;
    try {
        body = wire::csr::v1::write(answer);
    } catch (const std::exception& e) {
        logging::error(kTarget, "vesko_nats: failed to marshal CSR reply", {{"error", e.what()}});
        return;
    }
    try {
        state.nats->publish(reply, body);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: CSR reply publish failed",
                      {{"error", e.what()}, {"reply", reply}});
    }
}

void handle_csr_request(AppState& state, const nats::Message& msg,
                        api::agent_commands::KeepRecords keep) {
    // Only DatabaseAway becomes a reply here; other exceptions pass through to the caller.
    try {
        run_csr_request(state, msg, std::move(keep));
    } catch (const api::agent_commands::DatabaseAway&) {
        answer_database_unavailable(state, msg);
    }
}

void answer_database_unavailable(const AppState& state, const nats::Message& msg) {
    if (!msg.reply) return;
    // Wanted for the log line alone: a payload that does not read leaves it empty, and the agent
    // still gets its answer.
    std::string command_id;
    try {
        command_id = wire::csr::v1::read_csr_submit(msg.data).command_id;
    } catch (const std::exception&) {
    }
    const auto agent = agent_id_from_subject(msg.subject);
    logging::warn(
        kTarget,
        "vesko_nats: csr request not answered while the database was unavailable - "
        "answered database unavailable",
        {{"agent_id", agent ? std::string(*agent) : std::string()}, {"command_id", command_id}});
    publish_csr_reply(state, *msg.reply,
                      wire::csr::v1::CsrOrderReply::failure("database unavailable"));
}

void run_csr_request(AppState& state, const nats::Message& msg,
                     api::agent_commands::KeepRecords keep) {
    // Refused where it enters, as every other kind of message is.
    const auto id = subject_agent("csr", msg.subject);
    if (!id) return;
    const std::string agent_id = id->str();
    if (!msg.reply || msg.reply->empty()) {
        logging::warn(kTarget, "vesko_nats: csr message has no reply subject - dropping",
                      {{"agent_id", agent_id}});
        return;
    }
    // Compares at most the first seven characters: "_INBOX.a1" passes, while "_INB" or
    // "korvane.vesko.x" differs and is dropped without a reply.
    if (msg.reply->compare(0, kInbox.size(), kInbox) != 0) {
        logging::warn(kTarget, "vesko_nats: csr reply subject outside _INBOX. - dropping",
                      {{"agent_id", agent_id}, {"reply", *msg.reply}});
        return;
    }
    wire::csr::v1::CsrSubmit submit;
    try {
        submit = wire::csr::v1::read_csr_submit(msg.data);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: invalid csr_submit payload",
                      {{"agent_id", agent_id}, {"error", e.what()}});
        publish_csr_reply(state, *msg.reply,
                          wire::csr::v1::CsrOrderReply::failure(
                              std::string("invalid csr_submit payload: ") + e.what()));
        return;
    }
    namespace ac = api::agent_commands;
    auto step = ac::prepare_csr_order(state, agent_id, submit, std::move(keep));
    // The reply subject is copied because a posted order answers after msg may be gone; state is
    // held by reference and must outlive that job.
    const auto answer = [&state, reply = *msg.reply](const ac::LaneResult& result) {
        publish_csr_reply(
            state, reply,
            result.reply ? *result.reply : wire::csr::v1::CsrOrderReply::failure(result.error));
    };
    // Past this line step.lane is dereferenced, so it must be set whenever step.answer is not.
    if (step.answer) return answer(*step.answer);
    if (!ac::acme_orders::runs_order(step.lane->verb)) return answer(ac::run_csr_lane(*step.lane));
    // An ACME order may wait minutes on the CA: it takes its turn among its
    // account's orders on the long-wait pool, which then answers.
    std::shared_ptr<ac::PreparedCsr> lane = std::move(step.lane);
    ac::acme_orders::post(ac::acme_orders::queue_of(*lane->ctx), [lane, answer] {
        // On the pool the caller's handlers no longer apply, so an exception is turned into a
        // failure reply here; otherwise the agent would be left without an answer.
        try {
            answer(ac::run_csr_lane(*lane));
        } catch (const std::exception& e) {
            logging::error(kTarget, "vesko_nats: csr lane failed",
                           {{"command_id", lane->command_id.str()}, {"error", e.what()}});
            answer(ac::LaneResult::fail(e.what()));
        }
    });
}

}  // namespace vesko_nats
