#pragma once
// The cold-boot listener's router: while start-up retries its NATS
// connection, health, OCSP and the CRL are served on the Vesko REST address
// so the NATS server can staple OCSP before the Ostrel needs NATS.
#include <chrono>
#include <memory>

#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "http/router.hpp"

namespace bootstrap_ca {

struct BootstrapCaState {
    ca::CaLockPtr ca;
    ca::CaClientPtr ca_client;
};

// GET /health, POST /api/ca/ocsp, GET /api/ca/ocsp/*request, GET /api/ca/crl.pem.
http::Router router(std::shared_ptr<const BootstrapCaState> state);

// Twice the delay, saturating, and never more than 15 s.
std::chrono::nanoseconds next_vesko_nats_backoff(std::chrono::nanoseconds delay);

}  // namespace bootstrap_ca
