#pragma once
// What an in-process ACME order against pebble needs: pebble validating
// through the CA's view of two mock DNS servers, known to the database as
// the provider "pebble" and trusted through SSL_CERT_FILE; and the server
// state's ACME members, with lookups aimed at the Ostrel's view and short
// waits. Header-only: the state's members live in the application layer.
#include <chrono>
#include <memory>
#include <string>

#include "acme/orders.hpp"
#include "acme/providers.hpp"
#include "acme/registry.hpp"
#include "runtime/app_state.hpp"
#include "support/challtestsrv.hpp"
#include "support/feed_state.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace testsupport {

inline bool pebble_orders_available() {
    return pebble_available() && challtestsrv_available();
}

inline void start_pebble_orders(db::Pool& pool, std::unique_ptr<DnsFixture>& dns,
                                std::unique_ptr<Pebble>& pebble,
                                std::unique_ptr<ScopedEnv>& trust) {
    dns = std::make_unique<DnsFixture>();
    PebbleOptions o;
    o.dns_server = dns->ca_view.dns_address();
    pebble = std::make_unique<Pebble>(o);
    trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", pebble->ca_file().c_str());
    acme::providers::create_custom(
        pool, {"pebble", "Pebble", pebble->directory_url(), std::nullopt, "pebble.test", false});
}

// The activity feed, the client registry and the order settings.
inline void equip_for_orders(AppState& state, const db::PoolPtr& pool,
                             const std::string& passphrase, const DnsFixture& dns) {
    with_activity_feed(state, pool);
    state.ca_passphrase = passphrase;
    state.acme_registry = std::make_shared<acme::AcmeClientRegistry>(pool, passphrase);
    auto settings = std::make_shared<acme::OrderSettings>();
    const auto port = dns.ostrel_view.dns_port();
    settings->dns.system_resolver = [port] {
        return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
    };
    settings->timing.propagation = std::chrono::seconds(3);
    state.acme_orders = settings;
}

}  // namespace testsupport
