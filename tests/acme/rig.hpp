#pragma once
// Everything an order against pebble needs: a database with a "pebble"
// provider, the two DNS views, pebble itself (trusted through
// SSL_CERT_FILE), the client registry, a resolver on the Ostrel's view and a
// fake Cloudflare publishing into both views.
#include <memory>

#include "acme/dns01.hpp"
#include "acme/fakes.hpp"
#include "acme/registry.hpp"
#include "dns_providers/cloudflare.hpp"
#include "support/database.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace acmetest {

struct PebbleRig {
    testsupport::TestDatabase db;
    testsupport::DnsFixture dns;
    testsupport::Pebble pebble{options(dns)};
    testsupport::ScopedEnv trust{"SSL_CERT_FILE", pebble.ca_file().c_str()};
    std::unique_ptr<acme::AcmeClientRegistry> registry;
    acme::DnsContext context;
    FakeCloudflare cloudflare{&dns};
    dns_providers::CloudflareDns provider{"cf-token", "zone-1", cloudflare.api_base()};

    explicit PebbleRig(const std::string& passphrase) {
        auto pool = db.pool();
        acme::providers::create_custom(*pool, {"pebble", "Pebble", pebble.directory_url(),
                                               std::nullopt, "pebble.test", false});
        registry = std::make_unique<acme::AcmeClientRegistry>(pool, passphrase);
        const auto port = dns.ostrel_view.dns_port();
        context.system_resolver = [port] {
            return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
        };
    }

  private:
    static testsupport::PebbleOptions options(const testsupport::DnsFixture& dns) {
        testsupport::PebbleOptions o;
        o.dns_server = dns.ca_view.dns_address();
        return o;
    }
};

}  // namespace acmetest
