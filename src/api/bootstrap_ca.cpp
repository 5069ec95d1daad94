/*
 * Serves health, OCSP and the CRL from a small state that holds only the CA and its client. The CA
 * routes each keep a shared_ptr to that state, so it lives as long as the router does. OCSP runs
 * through the same functions as the full REST routes.
 */
#include "api/bootstrap_ca.hpp"

#include "api/certificates.hpp"
#include "ca/log.hpp"

namespace bootstrap_ca {

// Comparing with half the cap before doubling keeps a huge delay from overflowing: 5 s gives 10 s,
// 7.5 s and above give 15 s. Zero stays zero, so the first delay must be positive.
std::chrono::nanoseconds next_vesko_nats_backoff(std::chrono::nanoseconds delay) {
    constexpr std::chrono::nanoseconds cap = std::chrono::seconds(15);
    if (delay >= cap / 2) return cap;
    return delay * 2;
}

http::Router router(std::shared_ptr<const BootstrapCaState> state) {
    http::Router r;
    // Health and OCSP answer from memory, on the I/O thread (see vesko_rest_routes).
    r.get(
        "/health", [](http::Request&) { return http::Response::text(200, "ok"); },
        http::Blocking::never);
    r.post(
        "/api/ca/ocsp",
        [state](http::Request& q) { return api::certificates::ocsp_post_answer(*state->ca, q); },
        http::Blocking::never);
    r.get(
        "/api/ca/ocsp/*request",
        [state](http::Request& q) {
            return api::certificates::ocsp_get_answer(*state->ca, q.param("request"));
        },
        http::Blocking::never);
    r.get("/api/ca/crl.pem", [state](http::Request&) {
        try {
            auto resp =
                http::Response::text(200, state->ca_client->get_crl(), "application/x-pem-file");
            resp.headers.set("cache-control", "max-age=3600");
            return resp;
        } catch (const std::exception& e) {
            ca::log::log_event(ca::log::Level::error, "bootstrap crl export failed",
                               {{"error", e.what()}});
            // The client gets a bare 500; the reason is only in the log.
            return http::Response::empty(500);
        }
    });
    return r;
}

}  // namespace bootstrap_ca
