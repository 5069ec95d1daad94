// The NATS security resolver: which transport a configuration asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nats/transport.hpp"

namespace {

TEST(NatsSecurity, ResolveTable) {
    using namespace nats_transport;
    using O = std::optional<std::string>;
    const O none;
    struct Case {
        O url, ca, cert, key;
        bool strict;
        std::string expect;  // variant name or refusal text
    };
    const std::vector<Case> cases = {
        {none, O("ca"), none, none, true, "not_configured"},
        {O("  "), none, none, none, true, "not_configured"},
        {O("nats://h:4222"), none, none, none, false, "plaintext"},
        {O("nats://h:4222"), none, none, none, true,
         "strict crypto mode requires NATS mTLS; configure the client certificate, key and CA"},
        {O("tls://h:4222"), none, none, none, false,
         "tls://h:4222 requests TLS but no NATS client certificate, key or CA was configured"},
        {O("TLS://h:4222"), none, none, none, false, "plaintext"},
        {O("nats://h"), none, O("c"), none, false,
         "incomplete NATS TLS configuration: cert set but ca, key missing. Set all three or none; "
         "a partial credential is refused rather than silently downgraded to plaintext"},
        {O("nats://h"), O("a"), O("   "), O("k"), false,
         "incomplete NATS TLS configuration: ca, key set but cert missing. Set all three or none; "
         "a partial credential is refused rather than silently downgraded to plaintext"},
        {O("nats://h"), O(" a "), O(" c "), O(" k "), true, "mtls: a | c | k "},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            auto s = resolve_security(c.url, c.ca, c.cert, c.key, c.strict);
            if (std::holds_alternative<NotConfigured>(s)) got = "not_configured";
            if (std::holds_alternative<Plaintext>(s)) got = "plaintext";
            if (auto* m = std::get_if<MutualTls>(&s))
                got = "mtls:" + m->ca + "|" + m->cert + "|" + m->key;
        } catch (const NatsTransportError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect);
    }
    auto opts = apply_security({}, MutualTls{"a", "c", "k"});
    ASSERT_TRUE(opts.tls);
    EXPECT_EQ(opts.tls->cert_file, "c");
    EXPECT_FALSE(apply_security({}, Plaintext{}).tls);
}

}  // namespace
