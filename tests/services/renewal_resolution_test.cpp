// What a renewal resolves from the database before anything is sent: the
// predecessor and planned names, the profile settings, the lane, key reuse
// and the declared-first order of servings.
#include <gtest/gtest.h>

#include "acme/registry.hpp"
#include "db/fleet/agents.hpp"
#include "db/certificates/certificates.hpp"
#include "db/ca/profiles.hpp"
#include "db/inventory/scans.hpp"
#include "dns_providers/store.hpp"
#include "services/renewal_fixture.hpp"
#include "services/renewal.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace services::renewal;
using V = std::vector<std::string>;

class Resolution : public renewaltest::RenewalTest {
  protected:
    // A stored Google Cloud DNS provider that no profile names yet.
    void add_provider(const std::string& id) {
        state().ca_passphrase = "renewal-test-passphrase";
        dns_providers::store::upsert(
            pool(), id, "Google", "gcloud",
            dns_providers::encrypt_provider_config(
                state().ca_passphrase,
                {{"project_id", "p"}, {"managed_zone", "z"}, {"service_account_json", "{}"}}));
    }
    std::string add_cert(const std::string& target, const std::string& subject,
                         const std::optional<std::string>& sans,
                         const std::string& discovered_serial,
                         const std::optional<std::string>& path = std::nullopt) {
        db::certificates::Sighting s;
        s.serial = discovered_serial;
        s.fingerprint = "sha256:" + discovered_serial;
        s.subject = subject;
        s.issuer = "Test CA";
        s.not_before = "2026-01-01T00:00:00+00:00";
        s.not_after = "2027-01-01T00:00:00+00:00";
        s.target_id = target;
        s.sans = sans;
        s.cert_file_path = path;
        s.source = "agent_scan";
        return db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
};

TEST_F(Resolution, PlannedNamesPredecessorAndInstallDirectory) {
    const std::string host = "web.example.org";
    const auto target = db::scans::synthetic_target_id(host, 443);
    add_cert(target, "web.example.org",
             R"(["api.example.org","web.example.org","*.x.example.org"])", "01",
             "/etc/ssl/site/cert.pem");
    exec(
        "INSERT INTO hostname_records (id, hostname, excluded_from_renewal_at) VALUES "
        "(gen_random_uuid()::text, 'api.example.org', '2026-12-01T00:00:00+00:00')");
    auto plan = resolve_predecessor_domains_install(pool(), host, target, std::nullopt, {}, false);
    ASSERT_TRUE(plan.predecessor);
    // the predecessor carries a wildcard: a plain host orders itself alone, without its directory
    EXPECT_EQ(plan.names, V{"web.example.org"});
    EXPECT_EQ(plan.install_dir, "");

    const std::string plain = "shop.example.org";
    const auto t2 = db::scans::synthetic_target_id(plain, 443);
    add_cert(t2, "shop.example.org", R"(["API.example.org","shop.example.org","cdn.example.org"])",
             "02", "/etc/ssl/shop/cert.pem");
    auto p2 = resolve_predecessor_domains_install(pool(), plain, t2, std::nullopt, {}, false);
    EXPECT_EQ(p2.names, (V{"shop.example.org", "cdn.example.org"}));  // api excluded
    EXPECT_EQ(p2.install_dir, "/etc/ssl/shop");
    EXPECT_EQ(planned_renewal_names(pool(), plain, 443), p2.names);

    auto first =
        resolve_predecessor_domains_install(pool(), "Shop.Example.org", t2, std::nullopt,
                                            {"  api.example.org ", "", "shop.example.org"}, true);
    EXPECT_EQ(first.names, (V{"shop.example.org", "api.example.org"}));
    EXPECT_FALSE(first.predecessor);

    // an explicit certificate id that names no row: no predecessor, though the target has some
    auto none =
        resolve_predecessor_domains_install(pool(), plain, t2, core::new_uuid_v4(), {}, false);
    EXPECT_FALSE(none.predecessor);
    EXPECT_EQ(none.names, V{"shop.example.org"});
}

TEST_F(Resolution, ProfileConfigOrder) {
    testsupport::ScopedEnv email("ACME_EMAIL", nullptr);
    auto agent = add_live_agent("edge");
    auto serving = add_serving(agent, "p.example.test");
    auto host_profile = bind_profile("p.example.test", "http01", "rsa_2048");
    auto other = bind_profile("other.example.test", "http01", "ecdsa_p256");
    // a serving's route id finds the host's profile, whatever profile id is given
    EXPECT_EQ(resolve_profile_config(pool(), serving, "p.example.test", other).key_type,
              "rsa_2048");
    // an unknown route id falls back to the host name's profile
    EXPECT_EQ(resolve_profile_config(pool(), std::string("nope"), "p.example.test", other).key_type,
              "rsa_2048");
    // no profile for the host: the explicit profile id
    EXPECT_EQ(resolve_profile_config(pool(), std::nullopt, "x.example.test", other).key_type,
              "ecdsa_p256");
    // a deleted or malformed profile id: the defaults
    auto d =
        resolve_profile_config(pool(), std::nullopt, "x.example.test", std::string("not-a-uuid"));
    EXPECT_EQ(d, default_profile_config());
    EXPECT_FALSE(d.staging);
    (void)host_profile;
}

TEST_F(Resolution, IssuanceLaneAndKeyReuse) {
    auto agent = add_live_agent("edge");
    auto serving = add_serving(agent, "l.example.test");
    RenewalRequest r;
    r.hostname = "l.example.test";
    r.fleet_id = serving;
    EXPECT_EQ(resolve_issuance_path(state(), r), "local_dns");  // no profile, no provider
    auto profile = bind_profile("l.example.test", "builtin");
    EXPECT_EQ(resolve_issuance_path(state(), r), "builtin_ca");
    r.issuance_path = "http01";
    EXPECT_EQ(resolve_issuance_path(state(), r), "http01");  // explicit wins
    r.issuance_path.reset();
    r.fleet_id = "names-nothing";
    r.profile_id = profile;
    EXPECT_EQ(resolve_issuance_path(state(), r), "local_dns");  // a fleet id never falls back
    r.fleet_id.reset();
    EXPECT_EQ(resolve_issuance_path(state(), r), "builtin_ca");

    exec(
        "INSERT INTO cert_profiles (id, identity_type, environment, usage, validity_days, "
        "key_reuse_policy, created_at, updated_at) VALUES ('keep', 'workload', 'prod', 'server', "
        "30, "
        "'reuse_existing', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    exec(
        "INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, created_at, "
        "updated_at) VALUES ('b1', gen_random_uuid(), 'r', 'keep', 'active', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    EXPECT_TRUE(key_reuse_requested(pool(), std::string("b1"), "builtin_ca", false));
    EXPECT_FALSE(key_reuse_requested(pool(), std::string("b1"), "http01", false));
    EXPECT_FALSE(key_reuse_requested(pool(), std::string("missing"), "builtin_ca", false));
    EXPECT_TRUE(key_reuse_requested(pool(), std::nullopt, "http01", true));
}

TEST_F(Resolution, DeclaredFirst) {
    auto a = add_live_agent("a");
    auto b = add_live_agent("b");
    auto c = add_live_agent("c");
    db::servings::Serving sa, sb, sc;
    sa.id = "sa", sa.agent_id = a, sa.port = 443;
    sb.id = "sb", sb.agent_id = b, sb.port = 443;
    sc.id = "sc", sc.agent_id = c, sc.port = 8443;
    auto order = [&] {
        std::string out;
        for (const auto& s : declared_first(pool(), "d.example.test", {sa, sb, sc}))
            out += s.id + " ";
        return out;
    };
    EXPECT_EQ(order(), "sa sb sc ");  // no declarations: unchanged
    exec(
        "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, "
        "'d.example.test', 8443)",
        c);
    exec(
        "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, "
        "'d.example.test', 8443)",
        b);
    // c declared its own pair (0), b declared another port (1), a matches nothing (3)
    EXPECT_EQ(order(), "sc sb sa ");
}

TEST_F(Resolution, LaneDecisionFansOutUnlessEveryServingHoldsTheCertificate) {
    auto a = add_live_agent("a");
    auto b = add_live_agent("b");
    db::servings::Serving sa, sb;
    sa.id = "sa", sa.agent_id = a;
    sb.id = "sb", sb.agent_id = b;
    const std::string host = "lane.example.test";
    auto first = decide_renewal_lane(pool(), host, 443, {sa, sb}, true, std::nullopt);
    EXPECT_TRUE(first.fan_out);
    EXPECT_EQ(first.reason, "first_issuance");
    auto none = decide_renewal_lane(pool(), host, 443, {sa, sb}, false, std::nullopt);
    EXPECT_EQ(none.reason, "no_certificate");
    EXPECT_EQ(decide_renewal_lane(pool(), host, 443, {}, false, std::nullopt).reason, "no_owner");
    add_cert(db::scans::synthetic_target_id(host, 443), host, std::nullopt, "0c");
    auto lone = decide_renewal_lane(pool(), host, 443, {sa, sb}, false, std::nullopt);
    EXPECT_TRUE(lone.fan_out);
    EXPECT_EQ(lone.reason, "not_all_servings_hold_the_certificate");
    EXPECT_EQ(lone.holders, 0u);
}

TEST_F(Resolution, ApexAndWildcardCollideOnAProviderWithOneValuePerName) {
    namespace pf = services::renewal_preflight;
    add_provider("gc");
    auto profile = bind_profile("*.example.test", "direct_dns");
    exec("UPDATE renewal_profiles SET dns_provider_id = 'gc' WHERE id = $1::uuid", profile);
    db::profiles::authorize_acme_names(pool(), {"*.example.test", "example.test"});
    auto agent = add_live_agent("edge");
    auto row = db::agents::get_agent(pool(), agent);
    pf::PreflightInputs in;
    in.hostname = "*.example.test";
    in.issuance_path = "direct_dns";
    in.narrowing =
        pf::NarrowingCheck{{"*.example.test", "example.test"}, {"*.example.test", "example.test"}};
    auto codes = [&] {
        std::vector<std::string> out;
        // a Fatal finding keeps the round trip from running, so no Vesko is needed
        for (const auto& f : pf::run_preflight_with_agent(state(), row, in).findings)
            out.emplace_back(f.code);
        return out;
    };
    EXPECT_EQ(codes(), V{"wildcard_txt_collision"});
    in.issuance_path = "http01";
    EXPECT_EQ(codes(), V{"wildcard_requires_dns01"});
    exec("UPDATE renewal_profiles SET dns_provider_id = NULL WHERE id = $1::uuid", profile);
    in.issuance_path = "direct_dns";
    // no provider resolves: no collision finding, but the missing provider is fatal
    EXPECT_EQ(codes(), V{"dns_provider_missing"});
}

}  // namespace

namespace {

// The ACME check asks for the default account start-up opened, not for the
// environment: ACME_EMAIL whose account did not open configures nothing.
TEST_F(Resolution, PreflightAcmeCheckFollowsTheDefaultAccount) {
    namespace pf = services::renewal_preflight;
    testsupport::ScopedEnv email("ACME_EMAIL", "ops@example.test");
    pf::PreflightInputs in;
    in.hostname = "svc.internal";
    in.issuance_path = "builtin_ca";
    auto codes = [&] {
        std::vector<std::string> out;
        // no Vesko: vesko_dark is fatal, so no round trip runs
        for (const auto& f : pf::run_preflight_with_agent(state(), std::nullopt, in).findings)
            out.emplace_back(f.code);
        return out;
    };
    state().acme_default.reset();
    // every lane asks, the built-in CA's too
    EXPECT_EQ(codes(), (V{"acme_unresolvable", "vesko_dark"}));
    in.issuance_path = "http01";
    EXPECT_EQ(codes(), (V{"acme_unresolvable", "vesko_dark"}));
    state().acme_default = std::make_shared<acme::SharedAcmeClient>(acme::AcmeClient{});
    EXPECT_EQ(codes(), V{"vesko_dark"});
    state().acme_default.reset();
    bind_profile("svc.internal", "builtin");
    EXPECT_EQ(codes(), V{"vesko_dark"});
}

// The lane asks the pre-flight's question: a provider row that nothing
// names for this host does not make the lane direct_dns.
TEST_F(Resolution, EmptyPathTakesDirectDnsOnlyWithAProviderForTheHost) {
    add_provider("gc");
    RenewalRequest r;
    r.hostname = "l.example.test";
    EXPECT_EQ(resolve_issuance_path(state(), r), "local_dns");
    auto profile = bind_profile("l.example.test", "");
    EXPECT_EQ(resolve_issuance_path(state(), r), "local_dns");
    exec("UPDATE renewal_profiles SET dns_provider_id = 'gc' WHERE id = $1::uuid", profile);
    EXPECT_EQ(resolve_issuance_path(state(), r), "direct_dns");
}

}  // namespace
