// Start-up refusals of the NATS security settings, against the real binary.
#include <gmock/gmock.h>

#include "support/database.hpp"
#include "support/ostrel_process.hpp"

using ::testing::HasSubstr;

TEST(NatsStartup, PartialCredentialsAreRefusedBeforeTheDatabase) {
    // No database is needed: the refusal comes first.
    auto env = testsupport::base_env("postgresql://nobody@127.0.0.1:1/none");
    // The URL scheme does not ask for TLS here. The CA and key alone, without a certificate, are
    // enough for the refusal.
    env["KORVANE_VESKO_NATS_URL"] = "nats://127.0.0.1:1";
    env["KORVANE_VESKO_NATS_CA"] = "/tmp/ca.crt";
    env["KORVANE_VESKO_NATS_CLIENT_KEY"] = "/tmp/client.key";
    auto r = testsupport::run_ostrel({}, env);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR"));
    EXPECT_THAT(r.out, HasSubstr("Vesko NATS security configuration is invalid"));
    EXPECT_THAT(r.out, HasSubstr("incomplete NATS TLS configuration: ca, key set but cert missing"));
    // The missing line proves the order: the settings are judged before the first database
    // attempt, which could not succeed with this URL anyway.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("connecting to PostgreSQL")));

    env.erase("KORVANE_VESKO_NATS_CA");
    env.erase("KORVANE_VESKO_NATS_CLIENT_KEY");
    env["KORVANE_VESKO_NATS_URL"] = "tls://127.0.0.1:1";
    r = testsupport::run_ostrel({}, env);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("tls://127.0.0.1:1 requests TLS but no NATS client certificate"));
}
