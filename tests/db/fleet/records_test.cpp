// Agent, identity and binding records.
#include <gmock/gmock.h>

#include "core/encoding.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/bindings.hpp"
#include "db/fleet/identities.hpp"
#include "support/errors.hpp"
#include "support/store_test.hpp"

using testsupport::error_of;
using ::testing::HasSubstr;

namespace {

// Inserts rows by plain SQL, so that a test can choose states and times that the functions under
// test would set themselves.
class Records : public testsupport::StoreTest {
  protected:
    // Reads the first column of the first row, so the query has to return at least one row. NULL
    // becomes "<null>" and cannot be mistaken for an empty text.
    std::string scalar(const std::string& sql) {
        auto r = exec(sql);
        return r[0][0].is_null() ? std::string("<null>") : r[0][0].as<std::string>();
    }
    // The common name equals the agent's name, and enrolled_at also serves as last_seen. The stale
    // check below relies on that to control when an agent was last seen.
    std::string add_agent(const std::string& cn, const std::string& status = "active",
                          const std::string& enrolled_at = "2026-01-01T00:00:00+00:00") {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
             "($1::uuid, $2, $3, $3, $4, $2)",
             id, cn, enrolled_at, status);
        return id;
    }
    // Without an agent the identity is stored with a NULL agent_id.
    std::string add_identity(const std::optional<std::string>& agent, const std::string& name) {
        auto id = core::new_uuid_v4();
        exec(
            "INSERT INTO identities (id, identity_type, name, agent_id, created_at, updated_at) "
            "VALUES ($1::uuid, 'agent', $2, $3::uuid, canonical_now(), canonical_now())",
            id, name, agent);
        return id;
    }
    // The owner may be the id of an identity row or the id of an agent itself, and the tests use
    // both. The given time fills created_at and updated_at, so it settles which binding is newest.
    std::string add_binding(const std::string& identity, const std::string& status,
                            const std::string& updated_at = "2026-01-01T00:00:00+00:00") {
        auto id = "binding-" + core::new_uuid_v4();
        exec(
            "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
            "VALUES ($1, $2::uuid, 'resource-1', $3, $4, $4)",
            id, identity, status, updated_at);
        return id;
    }
};

}  // namespace

// Whatever the accepted spelling, the result is the lowercase form with hyphens. Braces, the
// "urn:uuid:" prefix and missing hyphens may be combined, as the last accepted input shows.
TEST(UuidForms, GeneralParserForms) {
    const std::string c = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* in :
         {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
          "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
          "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
          "urn:uuid:{0f8fad5bd9cb469fa16570867728950e}"})
        EXPECT_EQ(core::parse_uuid_any(in), c) << in;
    // Refused are an empty text, a digit too few, a brace that is not closed, a letter beyond f, a
    // leading blank (nothing is trimmed) and "uuid:" without "urn:".
    for (const char* in :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5bd9cb469fa16570867728950e",
          "0f8fad5b-d9cb-469f-a165-70867728950g", " 0f8fad5b-d9cb-469f-a165-70867728950e",
          "uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
        EXPECT_EQ(core::parse_uuid_any(in), std::nullopt) << in;
}

// Walks one agent through reading, the limits of the scan interval, renaming and the stale list.
// Later steps build on the rows of earlier ones.
TEST_F(Records, AgentReadsAndWrites) {
    auto a = add_agent("web-1.example.test");
    // Sets the configured interval only. The running interval is a separate value and must still
    // be unset in the read below.
    exec("UPDATE agents SET reported_hooks = '[\"x\"]', scan_interval = '6h' WHERE id = $1::uuid",
         a);
    auto row = db::agents::get_agent(pool(), testsupport::typed_agent(a));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, a);
    EXPECT_EQ(row->cert_cn, "web-1.example.test");
    EXPECT_EQ(row->reported_hooks->dump(), "[\"x\"]");
    EXPECT_FALSE(row->cert_fingerprint);
    EXPECT_FALSE(row->scan_interval_running_seconds);
    EXPECT_FALSE(db::agents::get_agent(pool(), testsupport::typed_agent(core::new_uuid_v4())));

    // The largest value of a signed 32-bit integer is still accepted. One more is refused with an
    // error and not wrapped to a negative number, and so is one below the smallest value,
    // -2147483648.
    db::agents::set_scan_interval_running(pool(), testsupport::typed_agent(a), 2147483647);
    EXPECT_EQ(error_of([&] {
                  db::agents::set_scan_interval_running(pool(), testsupport::typed_agent(a),
                                                        2147483648LL);
              }),
              "set_scan_interval_running: seconds out of range");
    EXPECT_THAT(error_of([&] {
                    db::agents::set_scan_interval_running(pool(), testsupport::typed_agent(a),
                                                          -2147483649LL);
                }),
                HasSubstr("set_scan_interval_running: seconds out of range"));
    // Neither refused write touched the stored value.
    EXPECT_EQ(
        db::agents::get_agent(pool(), testsupport::typed_agent(a))->scan_interval_running_seconds,
        2147483647);

    // Suspended and last seen in 2020, so by age alone it would be the first stale agent; its
    // status must keep it out of the list further down.
    auto b = add_agent("web-2.example.test", "suspended", "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(error_of([&] {
                  db::agents::rename_agent(pool(), testsupport::typed_agent(b),
                                           "web-1.example.test");
              }),
              "another Vesko is already named 'web-1.example.test'");
    // The refused rename left the old name in place.
    EXPECT_EQ(db::agents::get_agent(pool(), testsupport::typed_agent(b))->name,
              "web-2.example.test");

    // Stale: active only, strictly before the cut-off.
    auto stale = db::agents::list_stale_agents(pool(), "2026-01-01T00:00:00+00:00");
    // The first agent was last seen exactly at the cut-off, which is not yet stale.
    EXPECT_TRUE(stale.empty());
    // A cut-off a tenth of a second later makes that agent stale, while the suspended one is still
    // missing.
    stale = db::agents::list_stale_agents(pool(), "2026-01-01T00:00:00.1+00:00");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].id, a);
}

// From 1 to 64 characters are allowed, so 65 fails. Dots are fine within a name, but "." and ".."
// alone are refused, as are blanks, slashes and letters outside ASCII, here an accented e in
// UTF-8.
TEST(AgentNames, ValidVeskoName) {
    EXPECT_TRUE(db::agents::valid_vesko_name(std::string(64, 'a')));
    EXPECT_TRUE(db::agents::valid_vesko_name("web-1.example_test"));
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"),
          std::string("caf\xc3\xa9"), std::string("."), std::string("..")})
        EXPECT_FALSE(db::agents::valid_vesko_name(bad)) << bad;
}

// Deleting an agent removes its identity and its commands, but its bindings stay as rows with the
// status "revoked". A second agent with an identity and a binding is there to show that nothing
// else is touched.
TEST_F(Records, DeleteAgentTakesIdentitiesAndAudits) {
    auto a = add_agent("gone.example.test");
    const auto identity = add_identity(a, "gone.example.test");
    // Its active bindings end with it, filed under its identity's id or
    // under its own (as enrollment files them); another agent's stays.
    const auto bound = add_binding(identity, "active");
    // Filed under the agent's own id, so a deletion that looked only at the identity's id would
    // leave it active.
    const auto enrolled = add_binding(a, "active");
    const auto other = add_binding(add_identity(add_agent("kept.example.test"), "kept"), "active");
    // A queued command refers to the agent and has to disappear with it.
    exec(
        "INSERT INTO commands (id, agent_id, command, payload, payload_hash, created_at, "
        "expires_at) VALUES (gen_random_uuid(), $1::uuid, 'scan_now', '{}', 'h', canonical_now(), "
        "canonical_now())",
        a);
    // No actor is passed, which the audit row must record as NULL.
    db::agents::delete_agent_with_audit(pool(), testsupport::typed_agent(a), "Gone", std::nullopt);
    // The one agent and the one identity left are those of kept.example.test.
    EXPECT_EQ(scalar("SELECT count(*) FROM agents"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM commands"), "0");
    for (const auto& b : {bound, enrolled})
        EXPECT_EQ(scalar("SELECT status FROM bindings WHERE id = '" + b + "'"), "revoked") << b;
    EXPECT_EQ(scalar("SELECT status FROM bindings WHERE id = '" + other + "'"), "active");
    // The detail uses the name passed to the call, "Gone", and not the stored one. Without
    // coalesce the missing actor would turn the whole joined text into NULL.
    EXPECT_EQ(scalar("SELECT detail || '|' || target_id || '|' || coalesce(actor, 'null') FROM "
                     "audit_log WHERE event_type = 'vesko_deleted'"),
              "Vesko 'Gone' deleted|" + a + "|null");
    // A second deletion finds no agent, fails, and must not write another audit row: the count
    // below stays at 1.
    EXPECT_EQ(error_of([&] {
                  db::agents::delete_agent_with_audit(pool(), testsupport::typed_agent(a), "Gone",
                                                      "op");
              }),
              "Vesko not found");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE event_type = 'vesko_deleted'"), "1");
}

// Three agents cover the three situations: a binding under the agent's id, several under its
// identity's id, and none at all.
TEST_F(Records, IdentityAndBindingLookups) {
    // Binding under the agent id itself.
    auto a = add_agent("a.example.test");
    auto direct = add_binding(a, "active");
    EXPECT_EQ(db::bindings::get_active_binding_id_for_agent(pool(), testsupport::typed_agent(a)),
              direct);

    // Binding under the identity row's own id; the newest active wins.
    auto b = add_agent("b.example.test");
    auto ib = add_identity(b, "b.example.test");
    // The two youngest rows, suspended in June and pending in July, are passed over because of
    // their status. Of the two active ones March beats February. Sorting before filtering would
    // give the wrong row.
    add_binding(ib, "suspended", "2026-06-01T00:00:00+00:00");
    add_binding(ib, "active", "2026-02-01T00:00:00+00:00");
    auto newest = add_binding(ib, "active", "2026-03-01T00:00:00+00:00");
    add_binding(ib, "pending", "2026-07-01T00:00:00+00:00");
    EXPECT_EQ(db::bindings::get_active_binding_id_for_agent(pool(), testsupport::typed_agent(b)),
              newest);
    auto row = db::bindings::get_active_for_identity(pool(), ib);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->identity_id, ib);
    // A binding inserted without a profile or policy version reads back with no profile and with
    // the version "0", as text.
    EXPECT_FALSE(row->cert_profile);
    EXPECT_EQ(row->policy_version, "0");

    auto ident = db::identities::get_identity_by_agent_id(pool(), testsupport::typed_agent(b));
    ASSERT_TRUE(ident);
    EXPECT_EQ(ident->size(), 9u);
    EXPECT_TRUE((*ident)["description"].is_null());
    EXPECT_EQ((*ident)["agent_id"], b);

    // Having neither an identity nor a binding is no error; the lookup just returns nothing.
    auto c = add_agent("c.example.test");
    EXPECT_FALSE(
        db::bindings::get_active_binding_id_for_agent(pool(), testsupport::typed_agent(c)));
    // An id that is no UUID is reported as an error that quotes it, and not treated as an identity
    // without bindings.
    EXPECT_THAT(error_of([&] { db::bindings::get_active_for_identity(pool(), "q"); }),
                HasSubstr("invalid identity id (not a uuid): q"));
}

