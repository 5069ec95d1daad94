#pragma once
// The Vesko CSR request ("korvane.vesko.{id}.csr"): read, processed through
// the CSR road and answered on the request's reply subject.
#include <string>

#include "api/agent_commands.hpp"
#include "csr/v1.hpp"
#include "nats/client.hpp"
#include "runtime/app_state.hpp"

namespace vesko_nats {

// One message of the csr subscription; every outcome is a reply or a log line.
// The records kept after the answer go through `keep` (in line with the
// intake's held messages while the database is away); inline without one.
// A request whose command cannot be looked up with the database away is
// answered "database unavailable".
void handle_csr_request(AppState& state, const nats::Message& msg,
                        api::agent_commands::KeepRecords keep = {});
// The same, but a request whose command cannot be looked up with the
// database away is not answered: it throws DatabaseAway, so that the
// request can wait for the database in the held line.
void run_csr_request(AppState& state, const nats::Message& msg,
                     api::agent_commands::KeepRecords keep = {});
// The answer of a request that waited for the database longer than its
// agent waits for the answer.
void answer_database_unavailable(const AppState& state, const nats::Message& msg);

// Publishes the reply on `reply`, which must be an "_INBOX." subject: a
// Vesko cannot steer the Ostrel's rights onto another subject.
void publish_csr_reply(const AppState& state, const std::string& reply,
                       const wire::csr::v1::CsrOrderReply& answer);

}  // namespace vesko_nats
