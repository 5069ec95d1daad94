// Profile resolution through the registry table, against a real database.
#include <gtest/gtest.h>

#include "db/base/pool.hpp"
#include "ca/policy.hpp"
#include "support/database.hpp"

namespace {

// Empties cert_profiles, so that the only rows a test can match are those it adds itself. The
// table must already exist.
void make_registry(db::Pool& pool) {
    pool.autocommit([](pqxx::nontransaction& tx) { tx.exec("DELETE FROM cert_profiles"); });
}

// Identity type and usage are fixed to service and server_tls, the pair that resolve() below asks
// for, so rows differ in what they match only by environment. The timestamps are constant because
// the expected profile version contains one. The days value is not checked here, which lets a test
// store 0 or 2000.
void add_row(db::Pool& pool, const std::string& id, const std::string& env, int days,
             const std::string& algo = "EcdsaP256", const std::string& reuse = "generate_new") {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO cert_profiles (id, identity_type, environment, usage, algorithm, "
            "validity_days, key_reuse_policy, created_at, updated_at) VALUES ($1, 'service', $2, "
            "'server_tls', $3, $4, $5, '2026-01-02T03:04:05+00:00', '2026-01-02T03:04:05+00:00')",
            id, env, algo, days, reuse);
    });
}

// The host name meets the server_tls need for a hostname attribute, and being internal it gives
// the rule its "_internal" ending.
policy::PolicyContext ctx_for(const std::string& env, bool break_glass = false) {
    policy::PolicyContext ctx;
    ctx.environment = env;
    ctx.attributes = {{"hostname", "db.internal"}};
    ctx.break_glass = break_glass;
    return ctx;
}

policy::ProfileDecision resolve(db::Pool& pool, const policy::PolicyContext& ctx) {
    return policy::resolve(pool, policy::IdentityType::Service, "db.internal",
                           policy::CertUsage::ServerTls, ctx);
}

}  // namespace

TEST(PolicyRegistry, ExactRowThenWildcardThenDefaults) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    make_registry(*pool);

    // No row: the built-in defaults.
    EXPECT_EQ(resolve(*pool, ctx_for("production")).profile.profile_version, "builtin-v2");

    add_row(*pool, "any", "*", 30);
    // From here production matches only the "*" row, while staging matches both rows and must take
    // the exact one: 60 days, not 30.
    add_row(*pool, "stg", "staging", 60, "EcdsaP384", "reuse_existing");
    auto wild = resolve(*pool, ctx_for("production"));
    EXPECT_EQ(wild.profile.validity_days, 30u);
    EXPECT_EQ(wild.profile.algorithm, ca::KeyAlgorithm::EcdsaP256);
    EXPECT_EQ(wild.profile.profile_version, "registry-2026-01-02T03:04:05+00:00");
    // The rule and the reason name the environment asked for, production, not the "*" of the row
    // that matched.
    EXPECT_EQ(wild.rule, "registry_service_production_server_tls_internal");
    EXPECT_EQ(wild.reason,
              "service + production + server_tls, host=db.internal -> EcdsaP256, 30d, serverAuth "
              "[registry]");

    auto exact = resolve(*pool, ctx_for("staging"));
    EXPECT_EQ(exact.profile.validity_days, 60u);
    EXPECT_EQ(exact.profile.algorithm, ca::KeyAlgorithm::EcdsaP384);
    EXPECT_EQ(exact.profile.key_reuse_policy, policy::KeyReusePolicy::ReuseExisting);

    // Break glass overrides the row: its 60 days become 1, and the rule no longer names the
    // environment or the domain class.
    auto glass = resolve(*pool, ctx_for("staging", true));
    EXPECT_EQ(glass.profile.validity_days, 1u);
    EXPECT_EQ(glass.rule, "registry_break_glass_service_server_tls");

    // A missing host name is refused with the registry path's own wording.
    policy::PolicyContext bare;
    bare.environment = "staging";
    try {
        policy::resolve(*pool, policy::IdentityType::Service, "x", policy::CertUsage::ServerTls,
                        bare);
        ADD_FAILURE() << "resolved without a host name";
    } catch (const policy::PolicyError& e) {
        EXPECT_STREQ(e.what(),
                     "missing required attribute: hostname (required for ServerTls/MtlsBoth)");
    }
}

TEST(PolicyRegistry, OutOfRangeValidityFallsBackToDefaults) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    make_registry(*pool);
    // One value is too short and one too long. The result is the default 47 days, not a value
    // clamped to the nearest limit, so the whole row is set aside.
    for (int days : {0, 2000}) {
        // Without this the second round would still find the 0-day row of the first.
        pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("DELETE FROM cert_profiles"); });
        add_row(*pool, "bad", "production", days);
        auto d = resolve(*pool, ctx_for("production"));
        EXPECT_EQ(d.profile.validity_days, 47u) << days;
        EXPECT_EQ(d.profile.profile_version, "builtin-v2") << days;
    }
}
