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
void handle_csr_request(AppState& state, const nats::Message& msg,
                        api::agent_commands::KeepRecords keep = {});

// Publishes the reply on `reply`, which must be an "_INBOX." subject: a
// Vesko cannot steer the Ostrel's rights onto another subject.
void publish_csr_reply(const AppState& state, const std::string& reply,
                       const wire::csr::v1::CsrOrderReply& answer);

}  // namespace vesko_nats
