/*
 * Checks the parts of the policy code that need no database: sorting host names into internal and
 * public, validating a profile, and resolving a request to the built-in defaults. The first two
 * run tables of inputs and expected results, while the last follows a few requests through to the
 * finished profile. Exact rule names, reasons and error messages are compared, so a change of
 * wording fails here too.
 */
#include <gtest/gtest.h>

#include "ca/policy.hpp"

using policy::DomainClass;

TEST(Policy, InternalAndPublicNames) {
    const std::vector<std::string> corp = {"corp.example"};
    const std::vector<std::pair<std::string, DomainClass>> cases = {
        {"LOCALHOST", DomainClass::Internal},
        {"Db.Internal", DomainClass::Internal},
        {"x.svc", DomainClass::Internal},
        {"a.b.svc.cluster.local", DomainClass::Internal},
        {"localhost.example", DomainClass::Public},
        {"internal", DomainClass::Public},
        {"corp.example", DomainClass::Internal},
        {"a.CORP.example", DomainClass::Internal},
        {"xcorp.example", DomainClass::Public},
        {"10.1.2.3", DomainClass::Internal},
        {"127.0.0.1", DomainClass::Internal},
        {"172.31.0.1", DomainClass::Internal},
        {"192.168.1.1", DomainClass::Internal},
        {"192.0.2.7", DomainClass::Internal},
        {"172.32.0.1", DomainClass::Public},
        {"169.254.1.1", DomainClass::Public},
        {"100.64.0.1", DomainClass::Public},
        {"8.8.8.8", DomainClass::Public},
        {"fd00::1", DomainClass::Public},
        {"fe80::1", DomainClass::Public},
        {"::1", DomainClass::Internal},
    };
    for (const auto& [name, cls] : cases)
        EXPECT_EQ(policy::classify_domain(name, corp), cls) << name;
    // An empty list is rendered as a word, so a message that includes it does not end in a blank.
    EXPECT_EQ(policy::render_internal_domains({}), "unset");
    EXPECT_EQ(policy::render_internal_domains({"a", "b"}), "a, b");
}

TEST(Policy, ProfileValidation) {
    // The base profile sits on the limits, with 1095 days and a 64-character subject_cn, and its
    // key_usage holds an empty item and a trailing space. The first case leaves it unchanged,
    // which shows that all of this is accepted.
    auto base = [] {
        policy::CertProfile p;
        p.validity_days = 1095;
        p.key_usage = "digitalSignature,, keyEncipherment ";
        p.eku = {"serverAuth"};
        p.subject_cn = std::string(64, 'a');
        p.san_dns = {"a.internal"};
        return p;
    };
    // Each case pairs one change to the base profile with the message expected, and nullopt means
    // valid. As only one field is altered, the message can come from nothing else. Strings with a
    // null byte are given an explicit length, since otherwise they would end at that byte.
    const std::vector<
        std::pair<std::function<void(policy::CertProfile&)>, std::optional<std::string>>>
        cases = {
            {[](auto&) {}, std::nullopt},
            {[](auto& p) { p.validity_days = 0; }, "validity_days must be at least 1"},
            {[](auto& p) { p.validity_days = 1096; },
             "validity_days 1096 exceeds maximum 1095 (3 years)"},
            {[](auto& p) { p.eku = {"codeSigning"}; },
             "unknown EKU 'codeSigning' - allowed values: [\"clientAuth\", \"serverAuth\"]"},
            {[](auto& p) { p.key_usage = "DigitalSignature"; },
             "unknown key_usage 'DigitalSignature' - allowed values: [\"digitalSignature\", "
             "\"keyEncipherment\"]"},
            {[](auto& p) { p.subject_cn += "a"; }, "subject_cn length 65 exceeds maximum 64"},
            {[](auto& p) { p.subject_cn = ""; }, "subject_cn must not be empty"},
            {[](auto& p) { p.subject_cn = std::string("a\0b", 3); },
             "subject_cn must not contain null bytes"},
            {[](auto& p) {
                 // The empty name comes second to show that the message gives the zero-based
                 // position of the bad entry.
                 p.san_dns = {"a", ""};
             },
             "san_dns[1] must not be empty"},
            {[](auto& p) { p.san_uri = {std::string("\0", 1)}; },
             "san_uri[0] must not contain null bytes"},
        };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh profile for each case keeps one change from leaking into the next.
        auto p = base();
        cases[i].first(p);
        EXPECT_EQ(p.validate(), cases[i].second) << i;
    }
}

TEST(Policy, DefaultResolution) {
    policy::PolicyContext ctx;
    ctx.environment = "production";
    ctx.attributes = {{"hostname", "db.internal"}};
    auto d = policy::resolve_default(policy::IdentityType::Service, "db.internal",
                                     policy::CertUsage::ServerTls, ctx);
    // The rule is put together from version, identity type, environment, usage and domain class.
    EXPECT_EQ(d.rule, "v2_service_production_server_tls_internal");
    EXPECT_EQ(
        d.reason,
        "service + production + server_tls, host=db.internal -> ECDSA P-256, 47d, serverAuth");
    EXPECT_EQ(d.profile.subject_cn, "service:db.internal");
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(d.profile.to_json().dump(),
              "{\"algorithm\":\"EcdsaP256\",\"validity_days\":47,\"key_usage\":\"digitalSignature, "
              "keyEncipherment\",\"eku\":[\"serverAuth\"],\"subject_cn\":\"service:db.internal\","
              "\"san_dns\":[\"db.internal\"],\"san_uri\":[],\"policy_version\":\"v2\","
              "\"profile_version\":\"builtin-v2\",\"key_reuse_policy\":\"generate_new\"}");
    // Goes through text and back, so a field that is written but not read again would show up as a
    // difference.
    EXPECT_EQ(
        policy::CertProfile::from_json(nlohmann::json::parse(d.profile.to_json().dump())).to_json(),
        d.profile.to_json());

    // A client certificate needs no hostname, so the rule has no domain class and there is no DNS
    // name. The agent's workload id becomes a SPIFFE URI instead.
    policy::PolicyContext client;
    client.environment = "production";
    client.workload_id = "w1";
    auto c = policy::resolve_default(policy::IdentityType::Agent, "id",
                                     policy::CertUsage::ClientMtls, client);
    EXPECT_EQ(c.rule, "v2_agent_production_client_mtls");
    EXPECT_TRUE(c.profile.san_dns.empty());
    EXPECT_EQ(c.profile.san_uri, (std::vector<std::string>{"spiffe://korvane.local/agent/w1"}));
    // The same workload id gives a user no URI.
    auto u = policy::resolve_default(policy::IdentityType::User, "id",
                                     policy::CertUsage::ClientMtls, client);
    EXPECT_TRUE(u.profile.san_uri.empty());
    EXPECT_EQ(u.profile.validity_days, 90u);

    // A public name is refused in the normal case; break glass lets the same request through, but
    // for 1 day only.
    policy::PolicyContext pub = ctx;
    pub.attributes = {{"hostname", "example.com"}};
    EXPECT_THROW(policy::resolve_default(policy::IdentityType::Service, "x",
                                         policy::CertUsage::ServerTls, pub),
                 policy::PolicyError);
    pub.break_glass = true;
    auto bg = policy::resolve_default(policy::IdentityType::Service, "x",
                                      policy::CertUsage::ServerTls, pub);
    EXPECT_EQ(bg.profile.validity_days, 1u);
    EXPECT_EQ(bg.rule, "v2_break_glass_service_server_tls");
    // MtlsBoth also serves as a server certificate, so it needs the hostname just as ServerTls
    // does.
    policy::PolicyContext none;
    none.environment = "qa";
    try {
        policy::resolve_default(policy::IdentityType::Service, "x", policy::CertUsage::MtlsBoth,
                                none);
        FAIL();
    } catch (const policy::PolicyError& e) {
        EXPECT_STREQ(e.what(),
                     "missing required attribute: hostname (required for ServerTls/MtlsBoth - "
                     "cannot classify domain)");
    }
}
