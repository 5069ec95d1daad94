#pragma once
// Handing a certificate the Ostrel holds to one serving's Vesko.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/id.hpp"
#include "db/inventory/servings.hpp"
#include "runtime/app_state.hpp"

namespace services::delivery {

struct DeliverCertDispatch {
    db::servings::Serving serving;
    std::optional<std::string> command_id;  // set on success
    std::optional<std::string> error;       // the queue's failure otherwise
};

// Builds the deliver_cert command for the serving, with the directory in
// which its Vesko keeps the endpoint's certificate, and queues it. Never
// throws: a queue failure is carried in the result.
DeliverCertDispatch deliver_cert_to_serving(
    const AppState& state, const db::servings::Serving& serving, const std::string& cert_pem,
    const std::string& chain_pem, const std::vector<std::string>& domains,
    const std::optional<core::RenewalId>& renewal_id,
    const std::optional<std::string>& fallback_dir = std::nullopt);

// What deliver_renewal_cert did: a command (or its failure) per live
// serving, in serving order; no live serving; or refused (and audited).
struct DeliverOutcome {
    enum class Kind { dispatched, no_live_serving, refused };
    Kind kind = Kind::no_live_serving;
    std::vector<DeliverCertDispatch> dispatches;  // Kind::dispatched only
};

// Sends a renewal's certificate to the live servings of its host whose
// agents serve it by the Ostrel's records (never a mere declarer): the
// renewal's own serving when it names one, else every such serving for a
// renewal from before cohorts. A cohort renewal whose serving is gone, a
// renewal that cannot be found and a failed lookup are refused rather than
// broadcast to the host's other servings.
DeliverOutcome deliver_renewal_cert(const AppState& state,
                                    const std::optional<core::RenewalId>& renewal_id,
                                    const std::optional<std::string>& serving_id,
                                    const std::string& hostname, const std::string& cert_pem,
                                    const std::string& chain_pem,
                                    const std::vector<std::string>& domains);

}  // namespace services::delivery
