#pragma once
// The CSR road: a Vesko's certificate signing request for an issuance
// command, checked against the stored command and handed to the lane the
// command's verb names. Answers carry failures as text (`error`).
//
// Runs on the work pool, one call per request; takes no lock of its own.
// After a certificate is issued, bookkeeping failures never change the
// answer: the Vesko always gets the certificate it was issued.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "csr/v1.hpp"
#include "runtime/app_state.hpp"

namespace api::agent_commands {

using wire::csr::v1::CsrOrderReply;

// Where the records a request keeps once it is answered are written: now,
// or in line behind what the intake holds while the database is away (and
// spooled with it). A record is data (`write_record` writes it); `what`
// names it in logs.
using KeepRecords = std::function<void(std::string what, std::string record)>;

// Thrown where a request's lookup met the database away before anything
// was done or answered: the request may wait for it.
struct DatabaseAway : core::Error {
    using core::Error::Error;
};

// Writes one kept record. Throws when it met the database away, so that
// it is held and written again; any other failure is only logged.
void write_record(AppState& state, const std::string& what, const std::string& record);

struct CsrContext {
    AppState& state;
    const core::CommandId& command_id;  // read once, from the request
    core::Bytes csr_der;
    std::string csr_pem;
    std::vector<std::string> domains;  // never empty
    std::optional<std::string> actor;  // "agent:{id}"
    nlohmann::json payload;
    KeepRecords keep;  // none: written at once
};

// Passes the record to the context's KeepRecords, or writes it at once
// (its failure then only logged).
void keep_records(const CsrContext& ctx, std::string what, const nlohmann::json& record);

// A lane's answer: the reply, or the error text that fails the request.
struct LaneResult {
    std::optional<CsrOrderReply> reply;
    std::string error;
    static LaneResult ok(CsrOrderReply r) { return {std::move(r), {}}; }
    static LaneResult fail(std::string e) { return {std::nullopt, std::move(e)}; }
};

// A request that passed the checks, ready for its lane; owns the command id
// its context borrows, so it may move to another thread as one piece.
struct PreparedCsr {
    core::CommandId command_id;
    std::string verb;
    std::optional<CsrContext> ctx;
};
// Either the answer (a refusal, or the certificate already issued) or the
// lane still to run.
struct CsrOrderStep {
    std::optional<LaneResult> answer;
    std::unique_ptr<PreparedCsr> lane;
};

// The checks against the stored command; no lane runs yet. Throws
// DatabaseAway when the command could not be looked up with the database
// away.
CsrOrderStep prepare_csr_order(AppState& state, const std::string& agent_id,
                               const wire::csr::v1::CsrSubmit& submit, KeepRecords keep = {});
// The lane the verb names; its error also fails the command's open renewal.
LaneResult run_csr_lane(PreparedCsr& lane);
// Both of the above, on the calling thread.
LaneResult process_csr_order(AppState& state, const std::string& agent_id,
                             const wire::csr::v1::CsrSubmit& submit);

// Fails the command's open renewal with `error` (source "csr_order");
// its own failures are only logged.
void fail_open_renewal_for_command(const CsrContext& ctx, const std::string& error);

// Built-in CA lane ("internal_ca").
LaneResult process_internal_ca(const CsrContext& ctx);

// ACME DNS-01 lanes (api/acme_lanes.cpp): on demand through the Ostrel's
// DNS provider ("direct"/"delegated"), or manual (the records to publish).
LaneResult process_acme_dns01_on_demand(const CsrContext& ctx, const std::string& verb,
                                        const std::string& lane, const std::string& path_label);
LaneResult process_acme_dns01_manual(const CsrContext& ctx);

// ["a", "b"] with each name in double quotes, as audit details write lists.
std::string list_notation(const std::vector<std::string>& items);

}  // namespace api::agent_commands
