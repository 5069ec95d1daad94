// The acceptance-policy signer, generation, versioned persistence and the
// publisher, against the real database (and a real nats-server at the end).
#include <future>
#include <map>
#include <span>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "core/encoding.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"
#include "db/base/migrate.hpp"
#include "fleet/fixture.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/persistence.hpp"
#include "services/acceptance_policy/publisher.hpp"
#include "services/acceptance_policy/signer.hpp"
#include "support/agent_simulator.hpp"

using namespace fleettest;
namespace ap = services::acceptance_policy;
using ::testing::HasSubstr;

namespace {

// Passed as the trust domain to the builds. Several tests spell the same text out in their
// resource URIs, so a change here has to be made there too.
constexpr const char* kTd = "fleet.test";

// The add_ helpers write rows directly with SQL and hand back the new id, so a test decides
// exactly which resources, identities and bindings a build reads and can later update or look up
// each by id.
class Policy : public FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone. Without this check the
        // signer would still be loaded, from a pool that a skipped test may not have.
        if (IsSkipped()) return;
        // The key lives in the database under this passphrase. A test that loads the signer again
        // must use the same words to get the same key.
        signer_ = ap::load_or_generate_acceptance_signer(pool(), "policy-test-passphrase");
    }
    // The type column is 'agent' even for /service/ URIs. As the tests expect the NATS server's
    // matcher for /agent/ URIs and not for /service/ ones, it is the URI and not this column that
    // decides.
    std::string add_resource(const std::string& uri) {
        auto id = "resource-" + core::new_uuid_v4();
        exec("INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) "
             "VALUES ($1, $2, 'agent', canonical_now(), canonical_now())",
             id, uri);
        return id;
    }
    std::string add_identity(const std::string& type, const std::string& name) {
        auto id = core::new_uuid_v4();
        exec("INSERT INTO identities (id, identity_type, name, created_at, updated_at) VALUES "
             "($1::uuid, $2, $3, canonical_now(), canonical_now())",
             id, type, name);
        return id;
    }
    // The matchers are cast to jsonb, so they must be valid JSON, though not necessarily an array.
    // The identity has to be a UUID but needs no row behind it: a fresh one makes an orphan. The
    // version "1" comes out in the policy as "v1", while "0" comes out as "0".
    std::string add_binding(const std::string& resource, const std::string& identity,
                            const std::string& matchers = "[]",
                            const std::string& version = "1", const std::string& status = "active") {
        auto id = "binding-" + core::new_uuid_v4();
        exec("INSERT INTO bindings (id, identity_id, resource_id, accept_matchers, status, "
             "policy_version, created_at, updated_at) VALUES ($1, $2::uuid, $3, $4::jsonb, $5, "
             "$6, canonical_now(), canonical_now())",
             id, identity, resource, matchers, status, version);
        return id;
    }
    // A whole build that is also stored: each successful call takes the next envelope version,
    // even if no binding changed since the last one. The list of orphans is dropped.
    wire::acceptance_policy::v1::Envelope build() {
        return ap::build_and_persist_current_envelope_with_orphans(pool(), *signer_, kTd, "default")
            .first;
    }
    // The pointer leads into e.policies and is good only as long as that envelope. On a temporary,
    // as in find(build(), r2)->policy_version, it lasts to the end of the full expression. Null
    // means that the envelope has no policy for the resource.
    const wire::acceptance_policy::v1::ResourcePolicy* find(
        const wire::acceptance_policy::v1::Envelope& e, const std::string& resource) {
        for (const auto& p : e.policies)
            if (p.resource_id == resource) return &p;
        return nullptr;
    }
    std::shared_ptr<ap::KeystoreSigningKeyService> signer_;
};

// Records what the publisher sends.
struct FakeTransport : ap::AcceptancePolicyTransport {
    // Guards sent, which a publisher's loop fills from its own thread while the test polls
    // count().
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> sent;
    // Read outside the lock, so set it while no publisher thread is running, as the publish_once
    // test does.
    bool fail = false;
    void publish_acceptance_policy(const std::string& subject, std::string_view payload) override {
        // Thrown before anything is recorded, so a failed send leaves sent as it was. The context
        // puts the "publish acceptance policy on" text into the message that the test looks for.
        if (fail) throw core::Error("nats down").with_context("publish acceptance policy on " + subject);
        std::lock_guard l(mu);
        // The payload is a view into the caller's buffer, so it is copied to outlive the call.
        sent.emplace_back(subject, std::string(payload));
    }
    std::size_t count() {
        std::lock_guard l(mu);
        return sent.size();
    }
};

}  // namespace

// Loading twice with one passphrase must give one key, and the kid must follow from the stored
// fingerprint. The order matters: the row is deleted last, because the checks before it compare
// against the key it holds.
TEST_F(Policy, SignerIsKeptInTheKeystoreAndSignsCanonically) {
    auto again = ap::load_or_generate_acceptance_signer(pool(), "policy-test-passphrase");
    EXPECT_EQ(again->active_kid(), signer_->active_kid());
    const auto fp = scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'acceptance-policy-signer'");
    // The fingerprint is 64 hex digits, that is 32 bytes, and the kid is its first 16 digits.
    // Anyone who has the public key can therefore work out the kid.
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(signer_->active_kid(), fp.substr(0, 16));
    EXPECT_EQ(ap::public_key_fingerprint_hex(signer_->verifying_public_key_pem()), fp);
    EXPECT_EQ(scalar("SELECT algo FROM ca_keystore WHERE id = 'acceptance-policy-signer'"),
              "ecdsa-p256");
    // A wrong passphrase has to be an error. Making a new key instead would silently change the
    // kid under which envelopes are signed.
    EXPECT_THAT(error_of([&] { ap::load_or_generate_acceptance_signer(pool(), "wrong"); }),
                HasSubstr("decrypt acceptance-policy signer key"));

    auto e = build();
    EXPECT_EQ(e.signature.alg, "ES256");
    EXPECT_EQ(e.signature.kid, signer_->active_kid());
    // An ES256 signature is 64 raw bytes. Base64 turns each 3 bytes into 4 characters and pads the
    // rest: 22 groups, so 88 characters.
    EXPECT_EQ(e.signature.value.size(), 88u);
    // The check runs over the written text with nothing but the public key, which is what a
    // receiver of the envelope has.
    EXPECT_EQ(testsupport::verify_envelope(wire::acceptance_policy::v1::write(e),
                                           signer_->verifying_public_key_pem()),
              "");
    // The kid is covered: a changed kid no longer verifies.
    auto tampered = e;
    tampered.signature.kid = "0000000000000000";
    EXPECT_NE(testsupport::verify_envelope(wire::acceptance_policy::v1::write(tampered),
                                           signer_->verifying_public_key_pem()),
              "");

    // A deleted row makes a new key.
    exec("DELETE FROM ca_keystore WHERE id = 'acceptance-policy-signer'");
    // signer_ still holds the old key in memory, so the two kids can be compared although the old
    // row is gone.
    auto fresh = ap::load_or_generate_acceptance_signer(pool(), "policy-test-passphrase");
    EXPECT_NE(fresh->active_kid(), signer_->active_kid());
}

// The rows are laid out so that each rule of the generator shows in one of the expected lists: the
// fallback to the identity's URI, sorting and merging, the status filter, the NATS matcher for
// agents, and orphans.
TEST_F(Policy, GenerationFromBindings) {
    auto agent_res = add_resource(std::string("spiffe://") + kTd + "/agent/web-1");
    auto service_res = add_resource(std::string("spiffe://") + kTd + "/service/api");
    auto foreign_res = add_resource(std::string("spiffe://") + kTd + "x/agent/other");
    auto svc = add_identity("service", "api");
    auto app = add_identity("app", "billing");
    // Enrollment's binding: no matchers, identity id names no identities row.
    auto orphan = add_binding(agent_res, core::new_uuid_v4(), "[]", "0");
    // An object is not a list of matchers, so this binding counts as having none and yields the
    // service's own URI.
    add_binding(agent_res, svc, "{\"a\":1}");
    // The number 7 is dropped, the two "a" become one and the rest is sorted. Since the binding
    // has matchers of its own, the app's URI is not added: it is missing from the list expected
    // below.
    add_binding(service_res, app, R"(["z","a","a",7,""])");
    // A plain JSON string is no list either, so this binding too falls back to its identity's URI.
    add_binding(service_res, svc, "\"just a string\"");
    // With status "active" this would add the app's URI to the service resource. Its absence from
    // the expected list shows that suspended bindings are left out.
    add_binding(service_res, app, "[]", "1", "suspended");
    add_binding(foreign_res, app);

    auto [e, orphans] =
        ap::build_and_persist_current_envelope_with_orphans(pool(), *signer_, kTd, "default");
    // One policy per resource, not per binding: five active bindings are spread over three
    // resources.
    ASSERT_EQ(e.policies.size(), 3u);
    const std::string nats = std::string("spiffe://") + kTd + "/ostrel/nats";
    const std::string svc_uri = std::string("spiffe://") + kTd + "/service/api";
    const std::string app_uri = std::string("spiffe://") + kTd + "/app/billing";
    // The server's URI comes first because the list is sorted and "ostrel" precedes "service". The
    // orphan on this resource adds no matcher and does not stop the build.
    EXPECT_EQ(find(e, agent_res)->accept_matchers, (std::vector<std::string>{nats, svc_uri}));
    // This resource has bindings at "0" and at "1". The "0" is the orphan's, so an orphan still
    // counts for the engine's version although it gives no matcher.
    EXPECT_EQ(find(e, agent_res)->engine_policy_version, "0");
    EXPECT_EQ(find(e, service_res)->accept_matchers,
              (std::vector<std::string>{"", "a", svc_uri, "z"}));
    EXPECT_EQ(find(e, service_res)->engine_policy_version, "v1");
    // Another trust domain that merely begins with ours does not accept the NATS server.
    EXPECT_EQ(find(e, foreign_res)->accept_matchers, (std::vector<std::string>{app_uri}));
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].binding_id, orphan);
    EXPECT_EQ(find(e, agent_res)->revocation_check,
              wire::acceptance_policy::v1::RevocationCheck::required);
    EXPECT_EQ(find(e, agent_res)->clock_skew_allowance_seconds, 60u);

    // The enrollment entry point audits an orphan once, when it becomes one.
    ap::build_and_persist_current_envelope(pool(), *signer_, kTd, "default");
    ap::build_and_persist_current_envelope(pool(), *signer_, kTd, "default");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE event_type = "
                     "'acceptance_policy_orphan_binding' AND binding_id = '" +
                     orphan + "'"),
              "1");
    const auto audit = exec(
        "SELECT id, actor IS NULL, target_id, detail, identity_id, policy_version IS NULL AND "
        "cert_serial IS NULL AND profile_version IS NULL, created_at FROM audit_log WHERE "
        "event_type = 'acceptance_policy_orphan_binding' AND binding_id = $1 ORDER BY id",
        orphan);
    // An assert, so that the loop below cannot pass by having no rows to look at.
    ASSERT_EQ(audit.size(), 1u);
    for (const auto& row : audit) {
        // Index 14 is the first digit after the second dash (8 digits, a dash, 4 digits, a dash),
        // where a UUID carries its version.
        EXPECT_EQ(row[0].as<std::string>()[14], '4');  // a version 4 UUID
        EXPECT_EQ(row[0].as<std::string>().size(), 36u);
        EXPECT_TRUE(row[1].as<bool>());
        EXPECT_EQ(row[2].as<std::string>(), agent_res);
        EXPECT_EQ(row[3].as<std::string>(),
                  "binding " + orphans[0].binding_id + " references identity " +
                      orphans[0].identity_id +
                      " not in identities table; excluded from acceptance policy for resource " +
                      agent_res);
        EXPECT_EQ(row[4].as<std::string>(), orphans[0].identity_id);
        EXPECT_TRUE(row[5].as<bool>());
        EXPECT_THAT(row[6].as<std::string>(), ::testing::EndsWith("+00:00"));
    }

    // Enrollment's bindings name their agent: an active agent's is no
    // orphan, a suspended one's is, audited once when it became one and
    // again after it was resolved for a while.
    auto agent = add_agent("web-1");
    // The identity id of this binding is found in agents and not in identities, so both tables
    // matter in deciding what is an orphan.
    auto enrolled = add_binding(agent_res, agent, "[]", "0");
    const auto orphan_rows = [&](const std::string& b) {
        return scalar(
            "SELECT count(*) FROM audit_log WHERE event_type = "
            "'acceptance_policy_orphan_binding' AND binding_id = '" +
            b + "'");
    };
    // Mixes the two entry points over several rounds. Neither may take the enrolled agent for an
    // orphan, and the known orphan must not be audited again merely because another build saw it.
    for (int i = 0; i < 3; ++i) {
        auto [again, now_orphans] =
            ap::build_and_persist_current_envelope_with_orphans(pool(), *signer_, kTd, "default");
        EXPECT_EQ(now_orphans, orphans);
        ap::build_and_persist_current_envelope(pool(), *signer_, kTd, "default");
    }
    EXPECT_EQ(orphan_rows(enrolled), "0");
    EXPECT_EQ(orphan_rows(orphan), "1");
    // Step by step: suspended makes the binding an orphan (one row), suspended again changes
    // nothing, active resolves it, and the last suspended makes it an orphan anew (two rows). The
    // other orphan was never resolved and stays at one.
    for (const char* status : {"suspended", "suspended", "active", "suspended"}) {
        exec("UPDATE agents SET status = $1 WHERE id = $2::uuid", std::string(status), agent);
        ap::build_and_persist_current_envelope(pool(), *signer_, kTd, "default");
    }
    EXPECT_EQ(orphan_rows(enrolled), "2");
    EXPECT_EQ(orphan_rows(orphan), "1");

    // A binding whose resource row is gone fails the build.
    add_binding("resource-missing", app);
    EXPECT_EQ(error_of([&] { build(); }), "Resource resource-missing not found");
}

// Two counters are followed here. The envelope's version goes up with each build, while a policy's
// version goes up when the content of that one policy differs from the hash stored for its
// resource.
TEST_F(Policy, VersionsFollowContent) {
    auto r1 = add_resource("spiffe://fleet.test/service/one");
    auto r2 = add_resource("spiffe://fleet.test/service/two");
    // The identity is a random id without a row, yet the binding's own matchers still reach the
    // policy. The version steps below depend on that.
    auto b1 = add_binding(r1, core::new_uuid_v4(), R"(["m1"])");
    auto b2 = add_binding(r2, core::new_uuid_v4(), R"(["m2"])");

    auto e1 = build();
    EXPECT_EQ(e1.version, 1u);
    EXPECT_EQ(find(e1, r1)->policy_version, 1u);
    // Nothing changed since the first build, so the envelope goes from 1 to 2 while the policy
    // stays at 1.
    auto e2 = build();
    EXPECT_EQ(e2.version, 2u);
    EXPECT_EQ(find(e2, r1)->policy_version, 1u);
    // Touches the first resource alone: its policy goes to 2 and the other must stay at 1.
    exec("UPDATE bindings SET accept_matchers = '[\"m1\",\"m3\"]' WHERE id = $1", b1);
    auto e3 = build();
    EXPECT_EQ(find(e3, r1)->policy_version, 2u);
    EXPECT_EQ(find(e3, r2)->policy_version, 1u);
    // A build writes the rows whose version or hash it changes and the rows
    // of resources new to the scope; the others stay as they are.
    const auto r3 = add_resource("spiffe://fleet.test/service/three");
    add_binding(r3, core::new_uuid_v4(), R"(["m3"])");
    exec("UPDATE bindings SET accept_matchers = '[\"m4\"]' WHERE id = $1", b2);
    // Reads version, hash and write time of each resource's row. The time is taken as whole
    // microseconds, so that two snapshots can be compared for exact equality.
    const auto projection = [&] {
        std::map<std::string, std::tuple<std::uint64_t, std::string, std::int64_t>> out;
        for (const auto& row : exec("SELECT resource_id, policy_version, encode(content_hash, "
                                    "'hex'), (extract(epoch FROM updated_at) * 1000000)::bigint "
                                    "FROM acceptance_policy_resource_versions"))
            out[row[0].as<std::string>()] = {row[1].as<std::uint64_t>(), row[2].as<std::string>(),
                                             row[3].as<std::int64_t>()};
        return out;
    };
    // Between the two snapshots lies exactly one build, which should leave r1's row alone, take r2
    // from 1 to 2 and add r3 at 1.
    const auto before = projection();
    const auto e4 = build();
    const auto after = projection();
    ASSERT_EQ(after.size(), 3u);
    for (const auto& p : e4.policies) {
        const auto& [version, hash, updated] = after.at(p.resource_id);
        EXPECT_EQ(version, p.policy_version) << p.resource_id;
        // The hash can be recomputed from the finished policy because it leaves the policy's own
        // version out. Otherwise raising the version would itself look like a change.
        EXPECT_EQ(hash, core::hex_encode(std::span<const std::uint8_t>(ap::content_hash_for_policy(p))))
            << p.resource_id;
        if (p.resource_id == r1) {
            // Compares the whole tuple with its write time, so even rewriting the row with the
            // same values would fail.
            EXPECT_EQ(after.at(r1), before.at(r1));
        } else if (p.resource_id == r2) {
            EXPECT_GT(updated, std::get<2>(before.at(r2)));
            EXPECT_EQ(version, 2u);
        }
    }
    EXPECT_EQ(find(e4, r3)->policy_version, 1u);
    // The stored document is the envelope as built, signature included.
    EXPECT_EQ(nlohmann::json::parse(scalar("SELECT payload::text FROM acceptance_policies WHERE "
                                           "version = " + std::to_string(e4.version))),
              wire::acceptance_policy::v1::to_json(e4));

    // A stored hash of the wrong length counts as absent.
    exec("UPDATE acceptance_policy_resource_versions SET content_hash = '\\x00'::bytea WHERE "
         "resource_id = $1",
         r2);
    // The content is what it was at version 2, but with no usable hash to compare against the
    // build takes it as changed and goes to 3. This is the fifth build, whose row is read next.
    EXPECT_EQ(find(build(), r2)->policy_version, 3u);

    // The stored row: raw signature, "+00:00" time, payload equal to the envelope.
    auto row = exec("SELECT length(signature), generated_at, payload->'signature'->>'value', "
                    "encode(signature, 'base64'), signing_key_id FROM acceptance_policies WHERE "
                    "version = 5");
    // The column holds the 64 raw bytes, while the payload holds the same signature as base64
    // text.
    EXPECT_EQ(row[0][0].as<int>(), 64);
    EXPECT_THAT(row[0][1].as<std::string>(), ::testing::EndsWith("+00:00"));
    // No dot means no fraction: the time is kept in whole seconds.
    EXPECT_EQ(row[0][1].as<std::string>().find('.'), std::string::npos);
    std::string b64 = row[0][3].as<std::string>();
    // PostgreSQL's encode() breaks base64 after 76 characters, so the 88 characters come back with
    // a newline inside, which the payload's value does not have.
    b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
    EXPECT_EQ(row[0][2].as<std::string>(), b64);
    EXPECT_EQ(row[0][4].as<std::string>(), signer_->active_kid());

    // Without bindings the envelope is still signed and stored, with no policies.
    exec("UPDATE bindings SET status = 'revoked'");
    // An empty envelope takes a number like any other. Without it, receivers would keep the
    // policies of the revoked bindings.
    auto empty = build();
    EXPECT_TRUE(empty.policies.empty());
    EXPECT_EQ(empty.version, 6u);
}

// The builds compete for the next version of one scope. Eight different versions with 8 as the
// highest mean that none was given twice and, counting from 1, none was left out.
TEST_F(Policy, ConcurrentBuildsOfOneScopeAllSucceed) {
    add_binding(add_resource("spiffe://fleet.test/service/c"), core::new_uuid_v4(), R"(["c"])");
    std::vector<std::future<std::uint64_t>> runs;
    // std::launch::async forces a thread for each build. With the default policy they could be
    // deferred and run one after the other inside get(), and nothing would compete.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return build().version; }));
    std::set<std::uint64_t> versions;
    // get() rethrows what a build threw, so one that lost the race and gave up fails the test
    // here.
    for (auto& f : runs) versions.insert(f.get());
    EXPECT_EQ(versions.size(), 8u);
    EXPECT_EQ(*versions.rbegin(), 8u);
}

// Text that must not be signed is refused by name of its field, before anything is stored.
TEST_F(Policy, UnsafeTextIsRefusedWithItsPath) {
    auto r = add_resource("spiffe://fleet.test/service/a");
    // C++ turns the doubled backslash into one, so the database receives the JSON escape and
    // stores the real U+2028 character.
    add_binding(r, core::new_uuid_v4(), "[\"ok\",\"x\\u2028y\"]");
    // The expected text is exactly 76 characters long, and the message continues after its comma.
    // The index is 1 because "ok" comes before "x" in the policy's list.
    EXPECT_EQ(error_of([&] { build(); }).substr(0, 76),
              "acceptance-policy field policies[0].accept_matchers[1] contains '\\u{2028}', ");
    // The failed build left no row behind, so it used up no version either.
    EXPECT_EQ(scalar("SELECT count(*) FROM acceptance_policies"), "0");
    // The bad matcher is still bound at this point. That the message names trust_domain shows that
    // this field is reported ahead of the policies.
    EXPECT_THAT(error_of([&] {
                    ap::build_and_persist_current_envelope_with_orphans(pool(), *signer_,
                                                                        "fleet\ttest", "default");
                }),
                HasSubstr("acceptance-policy field trust_domain contains '\\t'"));
}

// Each publish_once builds and stores one version, so the numbers below follow from the count of
// calls: five that succeed, then a sixth whose sending fails.
TEST_F(Policy, PublishOnceAuditsOrphanChangesAndThePublication) {
    auto transport = std::make_shared<FakeTransport>();
    ap::AcceptancePolicyPublisher pub(state_->pool, kTd, signer_, transport);
    auto r = add_resource("spiffe://fleet.test/agent/a");
    auto orphan = add_binding(r, core::new_uuid_v4());
    auto count = [&](const char* type) {
        return scalar(std::string("SELECT count(*) FROM audit_log WHERE event_type = '") + type + "'");
    };
    auto e = pub.publish_once("tenant-x", "default");
    ASSERT_EQ(transport->count(), 1u);
    // The subject carries the tenant that was asked for, while the stored row, checked below, is
    // under "default".
    EXPECT_EQ(transport->sent[0].first, "ca.acceptance-policy.fleet.tenant-x.default.updated");
    // What goes out is byte for byte the text of the returned envelope. Writing it again in
    // another way could differ from what receivers are expected to parse.
    EXPECT_EQ(transport->sent[0].second, wire::acceptance_policy::v1::write(e));
    EXPECT_EQ(scalar("SELECT tenant_id FROM acceptance_policies"), "default");
    EXPECT_EQ(count("acceptance_policy_orphan_binding"), "1");
    // The set of orphans is the same as at the last call, so no second row is written, although
    // the tenant in the subject is another.
    pub.publish_once("default", "default");
    EXPECT_EQ(count("acceptance_policy_orphan_binding"), "1");
    // Revoking the one binding empties the set of orphans. The first publication after it audits
    // the clearing, and the second finds nothing new to report.
    exec("UPDATE bindings SET status = 'revoked' WHERE id = $1", orphan);
    pub.publish_once("default", "default");
    pub.publish_once("default", "default");
    EXPECT_EQ(count("acceptance_policy_orphans_cleared"), "1");
    auto last = pub.publish_once("default", "default");
    // The detail is compared as exact text, so the order of its keys counts. Both counts are 0
    // because the only binding is revoked, and the version is 5 after five calls.
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'acceptance_policy_published' "
                     "ORDER BY created_at DESC LIMIT 1"),
              "{\"affected_resource_count\":0,\"binding_count\":0,\"generated_at\":\"" +
                  wire::format_rfc3339(last.generated_at) + "\",\"signing_key_id\":\"" +
                  signer_->active_kid() + "\",\"version\":5}");

    // A failed publication keeps the envelope but writes no publication audit.
    transport->fail = true;
    EXPECT_THAT(error_of([&] { pub.publish_once("default", "default"); }),
                HasSubstr("publish acceptance policy on"));
    // Version 6 was stored before the sending failed, so the next publication will go on from
    // there and not reuse the number.
    EXPECT_EQ(scalar("SELECT max(version) FROM acceptance_policies"), "6");
    EXPECT_EQ(count("acceptance_policy_published"), "5");
}

// A policy's hash is that of a fixed envelope holding it alone at version 0.
TEST(PolicyPieces, ContentHashIsOfThePolicyAloneInAFixedEnvelope) {
    using wire::acceptance_policy::v1::ResourcePolicy;
    using wire::acceptance_policy::v1::RevocationCheck;
    // The first policy has a quote, a backslash and a non-ASCII letter, which test the escaping in
    // the hashed text, and a version of 7, which would change the hash if it were not set to 0.
    // The second has nothing filled in.
    const ResourcePolicy policies[] = {
        {"r1", "spiffe://fleet.test/agent/a", 7, "v1", {"m\"1\\", "\xc3\xa9"}, RevocationCheck::required, 60},
        {"", "", 0, "0", {}, RevocationCheck::soft_fail, 0},
    };
    for (const auto& p : policies) {
        // Trust domain, scope, time and signature stay at their defaults, so the hash depends on
        // the policy alone and can be compared between builds.
        wire::acceptance_policy::v1::Envelope e;
        e.envelope_version = "1";
        e.policies = {p};
        e.policies[0].policy_version = 0;
        const auto text = wire::acceptance_policy::v1::signing_input(e);
        EXPECT_EQ(ap::content_hash_for_policy(p), crypto::sha256(crypto::view(text))) << text;
    }
}

// Three small pieces that need no database: how a subject is put together, the range of the random
// delay, and the notifier's behaviour without a listener and with a slow one.
TEST(PolicyPieces, SubjectJitterNotifier) {
    EXPECT_EQ(ap::acceptance_policy_subject("default", "default"),
              "ca.acceptance-policy.fleet.default.default.updated");
    for (int i = 0; i < 200; ++i) {
        // The delay is drawn from zero up to a fifth of the interval: 600 s allow 120000 ms, 5 ms
        // allow 1, and 4 ms allow 0 as the division drops the rest. Being random, it is drawn many
        // times.
        auto j = ap::republish_jitter(std::chrono::seconds(600));
        EXPECT_LE(j.count(), 120000);
        EXPECT_GE(j.count(), 0);
        EXPECT_EQ(ap::republish_jitter(std::chrono::milliseconds(4)).count(), 0);
        EXPECT_LE(ap::republish_jitter(std::chrono::milliseconds(5)).count(), 1);
    }
    ap::BindingChangeNotifier n(200);  // rounded up to 256
    // With no subscriber the event reaches nobody, which the caller can tell from the missing
    // value.
    EXPECT_EQ(n.notify("default", "default"), std::nullopt);
    auto rx = n.subscribe();
    // 257 events go into room for 256, so the oldest is overwritten and the receiver is told that
    // it missed 1. Had the capacity stayed at 200, it would have missed 57.
    for (int i = 0; i < 257; ++i) n.notify("t", std::to_string(i));
    auto first = rx.try_recv();
    EXPECT_EQ(first.status, core::RecvStatus::lagged);
    EXPECT_EQ(first.missed, 1u);
}

// Eleven events for two scopes arrive within one window of 300 ms and must give two publications,
// not eleven.
TEST_F(Policy, BindingChangesAreDebouncedIntoOnePublicationPerScope) {
    auto transport = std::make_shared<FakeTransport>();
    auto pub = std::make_shared<ap::AcceptancePolicyPublisher>(state_->pool, kTd, signer_, transport,
                                                               std::chrono::milliseconds(300));
    ap::BindingChangeNotifier notifier(256);
    // Subscribed before the first notify, since an event sent earlier would not reach this
    // receiver. The shared_ptr lets the lambda, whose captures are const, still move the receiver
    // into run().
    auto rx = std::make_shared<core::Receiver<ap::BindingChangeEvent>>(notifier.subscribe());
    std::thread loop([pub, rx] { pub->run(std::move(*rx)); });
    for (int i = 0; i < 10; ++i) notifier.notify("default", "b");
    notifier.notify("default", "a");
    // Waits at most 4 s (200 times 20 ms) and stops as soon as both publications have arrived.
    for (int i = 0; i < 200 && transport->count() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // The loop is still running and could add to sent, so the lock is held while its elements
        // are read.
        std::lock_guard l(transport->mu);
        ASSERT_EQ(transport->sent.size(), 2u);
        // "b" was notified first but "a" is published first: the collected scopes go out in sorted
        // order, not in order of arrival.
        EXPECT_EQ(transport->sent[0].first, "ca.acceptance-policy.fleet.default.a.updated");
        EXPECT_EQ(transport->sent[1].first, "ca.acceptance-policy.fleet.default.b.updated");
    }
    // Closing the channel ends the loop.
    { auto gone = std::move(notifier); }
    // The moved notifier was destroyed at the end of its block, which closed the channel. While it
    // is open, run() keeps waiting and the join would not return.
    loop.join();
    // Counted after the join, so that a late extra publication by the loop would show.
    EXPECT_EQ(transport->count(), 2u);
}

TEST_F(Policy, NotifiedChangeReachesAVeskoOverNats) {
    start_nats();
    auto agent_res = add_resource(std::string("spiffe://") + kTd + "/agent/web-1");
    auto service_res = add_resource(std::string("spiffe://") + kTd + "/service/api");
    // An agent's binding without matchers or a known identity: its resource still gets a policy,
    // which names the NATS server.
    add_binding(agent_res, core::new_uuid_v4(), "[]", "0");
    add_binding(service_res, add_identity("service", "api"));
    testsupport::AgentSimulator vesko({nats_->url(), core::new_uuid_v4()});
    auto pub = std::make_shared<ap::AcceptancePolicyPublisher>(
        state_->pool, kTd, signer_, std::make_shared<ap::NatsAcceptancePolicyTransport>(state_->nats));
    // A notifier of the test's own, so that the loop ends with the test: a
    // loop left running on the process-wide one outlives the test's NATS
    // client and database and can crash the process at exit.
    ap::BindingChangeNotifier notifier(256);
    auto rx = std::make_shared<core::Receiver<ap::BindingChangeEvent>>(notifier.subscribe());
    std::thread loop([pub, rx] { pub->run(std::move(*rx)); });
    // An ASSERT leaves the test early, and destroying a thread that was not joined would end the
    // process. This guard is declared after the notifier and the thread, so it is destroyed before
    // them. It must close the channel first and join second, or the join would wait forever.
    struct Join {
        ap::BindingChangeNotifier& n;
        std::thread& t;
        ~Join() {
            { auto gone = std::move(n); }
            t.join();
        }
    } join{notifier, loop};
    notifier.notify("default", "default");
    // Allows 20 s for the debounce, the build and the way through the server. It asks for one
    // envelope, as one scope was notified once.
    auto got = vesko.wait_policies(1, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(testsupport::verify_envelope(got[0].data, signer_->verifying_public_key_pem()), "");
    auto env = nlohmann::json::parse(got[0].data);
    EXPECT_EQ(env["signature"]["alg"], "ES256");
    EXPECT_EQ(env["signature"]["kid"].get<std::string>().size(), 16u);
    EXPECT_EQ(env["signature"]["value"].get<std::string>().size(), 88u);
    const std::string nats = std::string("spiffe://") + kTd + "/ostrel/nats";
    for (const auto& p : env["policies"]) {
        const auto& m = p["accept_matchers"];
        bool has = std::find(m.begin(), m.end(), nats) != m.end();
        // Checked in both directions: the agent's resource must accept the NATS server, and the
        // service's must not.
        EXPECT_EQ(has, p["resource_id"] == agent_res) << p.dump();
    }
}

namespace {

// The stored document of `version` put together from its frame and texts.
std::string stored_text(db::Pool& pool, std::uint64_t version) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        // exec_params1 throws unless exactly one row comes back, so an unknown version fails here.
        // The query asks by version alone, which is enough while a test's database holds one
        // tenant and scope.
        return tx
            .exec_params1(
                "SELECT payload_head || acceptance_policy_texts_of(tenant_id, "
                "fleet_scope, version) || payload_tail FROM "
                "acceptance_policy_envelopes WHERE version = $1",
                static_cast<std::int64_t>(version))[0]
            .as<std::string>();
    });
}

}  // namespace

// Each stored envelope reads back, byte for byte, as the whole document an
// earlier build stored as one value, while a build writes only the texts
// of the policies that changed.
TEST_F(Policy, StoredEnvelopesReadBackAsTheirWholeDocuments) {
    namespace wap = wire::acceptance_policy::v1;
    // The last build is kept in the process and may stem from an earlier test with other data.
    // Dropping it makes the first build here read everything from the database.
    ap::forget_last_build();
    const auto r1 = add_resource("spiffe://fleet.test/service/one");
    add_binding(r1, core::new_uuid_v4(), R"(["a"])");
    const auto r2 = add_resource("spiffe://fleet.test/agent/two");
    add_binding(r2, core::new_uuid_v4());
    std::vector<wap::Envelope> stored;
    stored.push_back(ap::build_and_persist_current_envelope(pool(), *signer_, kTd, "default"));
    // Counts the texts a build wrote: a text carries the version of the envelope it first appeared
    // in.
    const auto texts_from = [&](std::uint64_t v) {
        return scalar("SELECT count(*) FROM acceptance_policy_texts WHERE first_version = " +
                      std::to_string(v));
    };
    // Counts the texts a build ended. until_version is exclusive: it names the first envelope that
    // no longer has the text.
    const auto texts_until = [&](std::uint64_t v) {
        return scalar("SELECT count(*) FROM acceptance_policy_texts WHERE until_version = " +
                      std::to_string(v));
    };
    EXPECT_EQ(texts_from(stored.back().version), "2");

    // An enrolled agent's resource: one text more.
    const auto agent = core::new_uuid_v4();
    const auto r3 = add_resource("spiffe://fleet.test/agent/three");
    const auto b3 = add_binding(r3, agent);
    // Builds on the kept envelope and adds what concerns this agent. The other two policies keep
    // their texts, so one text begins and none ends.
    stored.push_back(
        ap::build_and_persist_after_enrollment(pool(), *signer_, kTd, "default", agent).first);
    EXPECT_EQ(texts_from(stored.back().version), "1");
    EXPECT_EQ(texts_until(stored.back().version), "0");

    // Its binding revoked: its text ends, nothing is written.
    exec("UPDATE bindings SET status = 'revoked' WHERE id = $1", b3);
    stored.push_back(
        ap::build_and_persist_after_enrollment(pool(), *signer_, kTd, "default", agent).first);
    EXPECT_EQ(texts_from(stored.back().version), "0");
    EXPECT_EQ(texts_until(stored.back().version), "1");

    // Nothing changed, then one resource's matchers: whole builds alike.
    stored.push_back(build());
    // An unchanged build stores a new frame but no text, as the existing texts simply cover one
    // version more.
    EXPECT_EQ(texts_from(stored.back().version), "0");
    // A changed policy ends its old text and begins a new one at the same version, hence one of
    // each below.
    exec("UPDATE bindings SET accept_matchers = '[\"b\"]'::jsonb WHERE resource_id = $1", r1);
    stored.push_back(build());
    EXPECT_EQ(texts_from(stored.back().version), "1");
    EXPECT_EQ(texts_until(stored.back().version), "1");
    // The open texts are those of the latest envelope: the first resource's new one and the
    // second's from the first build.
    EXPECT_EQ(scalar("SELECT count(*) FROM acceptance_policy_texts WHERE until_version IS NULL"),
              "2");

    for (const auto& e : stored) {
        SCOPED_TRACE(e.version);
        // The documents are stored with sorted keys, so they are compared with write_sorted and
        // not with the text that is published.
        const auto whole = wap::write_sorted(e);
        EXPECT_EQ(stored_text(pool(), e.version), whole);
        // A null payload shows that the document is not also kept whole, and that the text above
        // really came from its pieces.
        EXPECT_EQ(
            scalar("SELECT payload IS NULL FROM acceptance_policy_envelopes WHERE version = " +
                   std::to_string(e.version)),
            "t");
        // Compared as jsonb and as text, because jsonb calls 1 and 1.0 equal but prints them
        // differently.
        const auto row = exec(
            "SELECT payload = $1::jsonb, payload::text = $1::jsonb::text FROM acceptance_policies "
            "WHERE version = $2",
            whole, static_cast<std::int64_t>(e.version));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_STREQ(row[0][0].c_str(), "t");
        EXPECT_STREQ(row[0][1].c_str(), "t");
    }
}

// A database an earlier build filled, with its envelopes stored whole: the
// migration moves them into their frames and texts, each reads as before,
// and the next build numbers on and is stored in the new form.
TEST(PolicyUpgrade, StoredWholeDocumentsMoveIntoTheirTexts) {
    KORVANE_REQUIRE_DB();
    namespace wap = wire::acceptance_policy::v1;
    // Envelopes as an earlier build signed them: policies that change,
    // leave, come back, and one envelope with none.
    const auto policy = [](const std::string& id, const std::string& matcher) {
        wap::ResourcePolicy p;
        p.resource_id = id;
        p.resource_spiffe_uri = "spiffe://fleet.test/service/" + id;
        p.policy_version = 1;
        p.engine_policy_version = "v1";
        p.accept_matchers = {matcher};
        p.revocation_check = wap::RevocationCheck::required;
        p.clock_skew_allowance_seconds = 60;
        return p;
    };
    // Version 4 is missing, so the runs must follow the versions that exist. Take "r-b": matcher
    // "x" in 1 gives the run 1-2, "y" in 2 gives 2-3 as the empty envelope ends it, and "y" again
    // in 5 gives 5-6 because 6 lacks it. The same policy coming back after a gap starts a new
    // text.
    std::vector<wap::Envelope> old;
    for (const auto& [version, policies] :
         std::vector<std::pair<std::uint64_t, std::vector<wap::ResourcePolicy>>>{
             {1, {policy("r-a", "x"), policy("r-b", "x")}},
             {2, {policy("r-a", "x"), policy("r-b", "y")}},
             {3, {}},
             {5, {policy("r-a", "x"), policy("r-b", "y"), policy("r-c", "z")}},
             {6, {policy("r-a", "x"), policy("r-c", "z")}}}) {
        wap::Envelope e;
        e.envelope_version = "1";
        e.trust_domain = kTd;
        e.fleet_scope = "default";
        e.version = version;
        e.generated_at = wire::DateTime::from_sys(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        e.policies = policies;
        // A made-up signature is enough, because this test compares texts and does not verify
        // them.
        e.signature = {"ES256", "kid-of-old", "c2lnbmF0dXJl"};
        old.push_back(e);
    }
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    // The rows have to go in before db::migrate runs, while acceptance_policies still takes the
    // payload as one value.
    testsupport::make_baseline_only(*pool);
    pool->with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        for (const auto& e : old)
            tx.exec_params(
                "INSERT INTO acceptance_policies (tenant_id, fleet_scope, version, payload, "
                "signature, signing_key_id, generated_at) VALUES ('default', 'default', $1, "
                "$2::jsonb, '\\x00', 'kid-of-old', '2026-12-20T08:00:00+00:00')",
                static_cast<std::int64_t>(e.version), wap::write_sorted(e));
        // A pqxx::work rolls back when destroyed without a commit, which would leave the migration
        // nothing to move.
        tx.commit();
    });
    // Takes a query of two columns and keys the result by the first. That column must be unique,
    // as a repeated number would overwrite the earlier row, which is why the query on texts below
    // numbers its rows.
    const auto read = [&](const std::string& sql) {
        std::map<std::int64_t, std::string> out;
        pool->autocommit([&](pqxx::nontransaction& tx) {
            for (const auto& r : tx.exec(sql)) out[r[0].as<std::int64_t>()] = r[1].c_str();
        });
        return out;
    };
    // Kept as printed before the migration. It is compared twice: right after migrating and again
    // after the next build.
    const auto before = read("SELECT version, payload::text FROM acceptance_policies");
    ASSERT_EQ(before.size(), old.size());

    db::migrate(*pool);

    EXPECT_EQ(read("SELECT version, payload::text FROM acceptance_policies"), before);
    EXPECT_EQ(read("SELECT version, (payload IS NULL)::text FROM acceptance_policy_envelopes"),
              (std::map<std::int64_t, std::string>{
                  {1, "true"}, {2, "true"}, {3, "true"}, {5, "true"}, {6, "true"}}));
    // One text per run of versions with the same policy.
    EXPECT_EQ(read("SELECT row_number() OVER (ORDER BY resource_id, first_version), resource_id "
                   "|| ' ' || first_version || '-' || COALESCE(until_version::text, '') FROM "
                   "acceptance_policy_texts ORDER BY resource_id, first_version"),
              (std::map<std::int64_t, std::string>{{1, "r-a 1-3"},
                                                   {2, "r-a 5-"},
                                                   {3, "r-b 1-2"},
                                                   {4, "r-b 2-3"},
                                                   {5, "r-b 5-6"},
                                                   {6, "r-c 5-"}}));

    // The next build numbers on from the old ones and reads back whole.
    const auto signer = ap::load_or_generate_acceptance_signer(*pool, "upgrade-test");
    // The old envelopes were inserted without resources or bindings behind them, so the next build
    // needs one of each to have a policy.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) VALUES "
            "('r-a', 'spiffe://fleet.test/service/r-a', 'service', canonical_now(), "
            "canonical_now())");
        tx.exec(
            "INSERT INTO bindings (id, identity_id, resource_id, accept_matchers, status, "
            "policy_version, created_at, updated_at) VALUES ('binding-a', gen_random_uuid(), "
            "'r-a', '[\"x\"]'::jsonb, 'active', '1', canonical_now(), canonical_now())");
    });
    // Makes the next build read the migrated rows and not something kept in the process.
    ap::forget_last_build();
    const auto next = ap::build_and_persist_current_envelope(*pool, *signer, kTd, "default");
    // One more than the highest stored version, 6. The gap at 4 is not filled.
    EXPECT_EQ(next.version, 7u);
    EXPECT_EQ(stored_text(*pool, next.version), wap::write_sorted(next));
    // The new build may end texts that were open at version 6, such as that of "r-c", which has no
    // binding now. The older documents must read the same all the while.
    EXPECT_EQ(read("SELECT version, payload::text FROM acceptance_policies WHERE version < 7"),
              before);
}

namespace {

// The envelope a stored document describes, read back member by member.
wire::acceptance_policy::v1::Envelope envelope_of(const nlohmann::json& doc) {
    namespace wap = wire::acceptance_policy::v1;
    // at() throws on a missing member, so an incomplete document fails here and does not turn into
    // default values.
    wap::Envelope e;
    e.envelope_version = doc.at("envelope_version");
    e.trust_domain = doc.at("trust_domain");
    e.fleet_scope = doc.at("fleet_scope");
    e.version = doc.at("version");
    e.generated_at = wire::parse_rfc3339(doc.at("generated_at").get<std::string>());
    for (const auto& p : doc.at("policies")) {
        wap::ResourcePolicy r;
        r.resource_id = p.at("resource_id");
        r.resource_spiffe_uri = p.at("resource_spiffe_uri");
        r.policy_version = p.at("policy_version");
        r.engine_policy_version = p.at("engine_policy_version");
        r.accept_matchers = p.at("accept_matchers").get<std::vector<std::string>>();
        const auto check = p.at("revocation_check").get<std::string>();
        // A text other than "none" or "soft-fail" is read as required. The caller writes the
        // result out again and compares it with the document, so a wrong reading would show there.
        r.revocation_check = check == "none"        ? wap::RevocationCheck::none
                             : check == "soft-fail" ? wap::RevocationCheck::soft_fail
                                                    : wap::RevocationCheck::required;
        r.clock_skew_allowance_seconds = p.at("clock_skew_allowance_seconds");
        e.policies.push_back(std::move(r));
    }
    e.signature = {doc.at("signature").at("alg"), doc.at("signature").at("kid"),
                   doc.at("signature").at("value")};
    return e;
}

}  // namespace

// The enrollment's answer carries the envelope as text: after a whole build
// and after builds from the kept one, it is wire's text of the envelope the
// database stores and its signature covers, and holds the policies the
// envelope-returning build gives.
TEST_F(Policy, EnrollmentAnswerIsTheStoredEnvelopeAsWritten) {
    namespace wap = wire::acceptance_policy::v1;
    ap::forget_last_build();
    const auto service = add_resource("spiffe://fleet.test/service/one");
    add_binding(service, add_identity("service", "api"), R"(["spiffe://fleet.test/x","b"])");
    add_binding(service, core::new_uuid_v4());  // an orphan
    const auto unversioned = add_resource("spiffe://fleet.test/service/old");
    // A version of "0" is passed on without the "v", so the answer has to cover both forms.
    add_binding(unversioned, add_identity("service", "old"), "[]", "0");
    const auto key = crypto::public_key_from_pem(signer_->verifying_public_key_pem());
    // The lambda below captures this by reference, so the id assigned later is used by the checks
    // that follow it.
    std::string agent = core::new_uuid_v4();
    const auto check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // Starts with a character already in place: the function has to append to the text, as for
        // an answer under construction, and must not clear it.
        std::string text = "{";
        ap::build_and_persist_after_enrollment_into(text, pool(), *signer_, kTd, "default", agent);
        const auto version = std::stoull(scalar("SELECT max(version) FROM acceptance_policies"));
        const auto stored = stored_text(pool(), version);
        const auto envelope = envelope_of(nlohmann::json::parse(stored));
        // Makes sure that reading the document back lost nothing before the result is used as the
        // expected value. An ASSERT in a lambda leaves only the lambda, so the later steps still
        // run.
        ASSERT_EQ(wap::write_sorted(envelope), stored);
        // The answer uses wire's own member order while the database stores sorted keys, so the
        // two texts differ although they describe one envelope.
        EXPECT_EQ(text, "{" + wap::write(envelope));
        const auto sig = core::base64_decode(envelope.signature.value);
        ASSERT_TRUE(sig);
        // Verified over the signing input of the envelope read back from the database, so a stored
        // document that differed from the signed one would fail.
        EXPECT_TRUE(
            crypto::verify_es256(key.get(), crypto::view(wap::signing_input(envelope)), *sig));
        // This call makes and stores one more build, so each step takes two versions. Its version
        // and time differ from the first one's, hence only the policies are compared.
        EXPECT_EQ(ap::build_and_persist_after_enrollment(pool(), *signer_, kTd, "default", agent)
                      .first.policies,
                  envelope.policies);
    };
    check("a whole build");
    add_binding(add_resource("spiffe://fleet.test/agent/two.example.test"), agent);
    check("an enrolled agent's resource put in");
    exec("UPDATE bindings SET status = 'revoked' WHERE identity_id = $1::uuid", agent);
    check("the agent's binding revoked");
    // A fresh id for a second enrollment, after the first agent's policy has left the kept build
    // again.
    agent = core::new_uuid_v4();
    add_binding(add_resource("spiffe://fleet.test/agent/a.example.test"), agent);
    check("another agent enrolled");
}

// After a restart the build is kept from what the database stores: the
// next enrollment builds on it as on its own last build (a change made
// after it was kept is not read, as for a kept build), and stores what a
// whole build would, changed and dropped policies included.
TEST_F(Policy, ABuildKeptFromTheStoredEnvelopeServesTheNextEnrollment) {
    namespace wap = wire::acceptance_policy::v1;
    // The first build must come from this test's rows, and it is the envelope that is later read
    // back as if after a restart.
    ap::forget_last_build();
    const auto changed = add_resource("spiffe://fleet.test/service/changed");
    add_binding(changed, add_identity("service", "one"), R"(["a"])");
    const auto later = add_resource("spiffe://fleet.test/service/later");
    add_binding(later, add_identity("service", "two"), R"(["a"])");
    const auto gone = add_resource("spiffe://fleet.test/service/gone");
    const auto gone_binding = add_binding(gone, add_identity("service", "three"));
    const auto kept = add_resource("spiffe://fleet.test/agent/kept.example.test");
    add_binding(kept, core::new_uuid_v4());
    const auto first = build();
    // A restart, then changes before and after the build is kept.
    ap::forget_last_build();
    // Made before the build is kept, so this change and the revocation after it must show in the
    // next enrollment.
    exec("UPDATE bindings SET accept_matchers = '[\"b\"]'::jsonb WHERE resource_id = $1", changed);
    exec("UPDATE bindings SET status = 'revoked' WHERE id = $1", gone_binding);
    ASSERT_TRUE(ap::keep_stored_build(pool(), kTd, "default"));
    // Made after the build was kept, so the enrollment must still give ["a"] for this resource,
    // and the whole build at the end must give ["b"].
    exec("UPDATE bindings SET accept_matchers = '[\"b\"]'::jsonb WHERE resource_id = $1", later);
    const auto agent = core::new_uuid_v4();
    const auto agents = add_resource("spiffe://fleet.test/agent/new.example.test");
    add_binding(agents, agent);

    const auto [e, orphans] =
        ap::build_and_persist_after_enrollment(pool(), *signer_, kTd, "default", agent);
    // Just one more than the first: keeping the stored build does not itself store an envelope.
    EXPECT_EQ(e.version, first.version + 1);
    // The changed, the later, the kept and the new agent's resource. The revoked one has gone.
    ASSERT_EQ(e.policies.size(), 4u);
    EXPECT_EQ(find(e, gone), nullptr);
    ASSERT_NE(find(e, changed), nullptr);
    EXPECT_EQ(find(e, changed)->accept_matchers, std::vector<std::string>{"b"});
    // Its policy differs from what was stored, so its version goes up by one, although the
    // difference was found when keeping the build and not in a whole build.
    EXPECT_EQ(find(e, changed)->policy_version, find(first, changed)->policy_version + 1);
    EXPECT_EQ(find(e, later)->accept_matchers, std::vector<std::string>{"a"});
    EXPECT_EQ(find(e, kept)->policy_version, find(first, kept)->policy_version);
    ASSERT_NE(find(e, agents), nullptr);
    EXPECT_EQ(stored_text(pool(), e.version), wap::write_sorted(e));
    EXPECT_EQ(scalar("SELECT count(*) FROM acceptance_policy_texts WHERE until_version IS NULL"),
              "4");
    // Two texts are new at this version: the changed policy's and the new agent's. The other two
    // are carried on from the first envelope.
    EXPECT_EQ(scalar("SELECT count(*) FROM acceptance_policy_texts WHERE first_version = " +
                     std::to_string(e.version)),
              "2");
    const auto sig = core::base64_decode(e.signature.value);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(crypto::verify_es256(
        crypto::public_key_from_pem(signer_->verifying_public_key_pem()).get(),
        crypto::view(wap::signing_input(e)), *sig));

    // The next whole build reads the later change: nothing else differs.
    const auto whole = build();
    // One text is written, for this resource. The others match what the enrollment stored, so a
    // build made from the kept one left nothing for a whole build to correct.
    EXPECT_EQ(find(whole, later)->accept_matchers, std::vector<std::string>{"b"});
    EXPECT_EQ(scalar("SELECT count(*) FROM acceptance_policy_texts WHERE first_version = " +
                     std::to_string(whole.version)),
              "1");
}
