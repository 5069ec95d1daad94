#pragma once
// Start-up's NATS connection to the Vesko bus, with the cold-boot listener.
//
// NATS servers staple OCSP answers from this Ostrel, so while the connection
// is retried (a doubling back-off capped at 15 s, without a limit on
// attempts) the Vesko REST address serves health, OCSP and the CRL. Returns
// once connected, or at once when no NATS URL is configured.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "runtime/app_state.hpp"
#include "nats/transport.hpp"

namespace cold_boot {

void connect_vesko_nats(const std::string& listen, std::uint16_t vesko_rest_port,
                        std::shared_ptr<boost::asio::ssl::context> tls, const AppStatePtr& state,
                        const nats_transport::NatsSecurity& security);

}  // namespace cold_boot
