#pragma once
// Handing a certificate the Ostrel holds to one serving's Vesko.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "db/servings.hpp"

namespace services::delivery {

struct DeliverCertDispatch {
    db::servings::Serving serving;
    std::optional<std::string> command_id;  // set on success
    std::optional<std::string> error;       // the queue's failure otherwise
};

// Builds the deliver_cert command for the serving, with the directory in
// which its Vesko keeps the endpoint's certificate, and queues it. Never
// throws: a queue failure is carried in the result.
DeliverCertDispatch deliver_cert_to_serving(const AppState& state,
                                            const db::servings::Serving& serving,
                                            const std::string& cert_pem, const std::string& chain_pem,
                                            const std::vector<std::string>& domains,
                                            const std::optional<std::string>& renewal_id,
                                            const std::optional<std::string>& fallback_dir = std::nullopt);

}  // namespace services::delivery
