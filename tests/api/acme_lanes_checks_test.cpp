// The checks every ACME CSR lane runs before an order: eligibility for a
// public CA, which account governs the order, the predecessor's ARI id, and
// the on-demand lane without a DNS provider. Real PostgreSQL; no CA needed.
#include <gtest/gtest.h>

#include "acme/config_source.hpp"
#include "acme/registry.hpp"
#include "api/acme_lanes.hpp"
#include "crypto/keys.hpp"
#include "db/ca/profiles.hpp"
#include "db/base/store_support.hpp"
#include "dns_providers/resolve.hpp"
#include "support/csr.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

namespace ac = api::agent_commands;

// Calls the lane checks directly, mostly without a whole order. Only the last test goes through
// process_csr_order, and it stops before a CA is contacted.
class LaneChecks : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
        // Makes corp.example internal by configuration, so app.corp.example is refused although
        // its ending is not a reserved one such as .local.
        state_.internal_domains = {"corp.example"};
        state_.acme_registry = std::make_shared<acme::AcmeClientRegistry>(pool_, "checks pass");
    }

    // A context as the CSR intake builds it; `command_id_` must outlive it.
    ac::CsrContext context(const std::vector<std::string>& domains,
                           nlohmann::json payload = nlohmann::json::object()) {
        return ac::CsrContext{state_, command_id_, {}, {}, domains, "agent:a", std::move(payload)};
    }

    // Writes the row directly and stores no EAB credentials. That is enough for "letsencrypt",
    // while a "zerossl" profile made here is refused when a client is asked for.
    std::string add_profile(const std::string& name, const std::string& provider = "letsencrypt") {
        auto id = db::store_support::new_uuid();
        exec("INSERT INTO renewal_profiles (id, name, email, provider_id, staging)"
             " VALUES ($1::uuid, $2, 'ops@example.test', $3, false)",
             id, name, provider);
        return id;
    }
    // The host record has to be there first: the UPDATE would otherwise match no row and leave the
    // host unbound without an error.
    void bind(const std::string& hostname, const std::string& profile) {
        add_hostname_record(hostname);
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1",
             hostname, profile);
    }

    AppState state_;
    // A fresh id with no row in commands. The eligibility check, the one user of context(), works
    // without one.
    core::CommandId command_id_ = core::CommandId::stored(db::store_support::new_uuid());
};

// Flattens the result for comparison: the refusal text, or an empty string when the check passed
// and returned the allowlist.
std::string refusal_of(const std::variant<std::vector<std::string>, std::string>& v) {
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}

TEST_F(LaneChecks, EligibilityForAPublicCa) {
    const std::string non_public =
        "ACME issuance requested for non-public domains - use internal_ca for internal hosts";
    const std::string empty_list =
        "ACME domain allowlist is empty - all ACME issuance is rejected (fail-closed). Adopt a "
        "certificate, or add domains under Settings.";
    // One order with the state it meets. Records and allowlist are separate because a managed
    // record can admit a name that no allowlist entry covers.
    struct Case {
        std::vector<std::string> domains;
        std::vector<std::pair<std::string, std::string>> records;  // hostname, fleet_state
        std::vector<std::string> allowlist;
        std::string refusal;  // empty: passes
    };
    // The rows also pin the order of the checks. svc.internal with an empty allowlist is refused
    // as non-public, not for the empty list, and localhost is refused although the list has an
    // entry. A wildcard covers one label: *.wild.test admits a.wild.test but not a.b.wild.test,
    // and one uncovered name refuses the whole order.
    const std::vector<Case> cases = {
        {{"localhost"}, {}, {"*.example.test"}, non_public},
        {{"svc.internal"}, {}, {}, non_public},
        {{"printer.local"}, {}, {}, non_public},
        {{"api.svc"}, {}, {}, non_public},
        {{"app.corp.example"}, {}, {}, non_public},
        {{"10.1.2.3"}, {}, {}, non_public},
        {{"127.0.0.1"}, {}, {}, non_public},
        {{"web.example.test", "svc.internal"}, {}, {"*.example.test"},
         "mixed public and internal domains not supported in a single CSR order"},
        // A managed host name joins an empty list on its first order.
        {{"auto.example.test"}, {{"auto.example.test", "fleet_autopilot"}}, {}, ""},
        {{"bg.example.test"}, {{"bg.example.test", "fleet_break_glass"}}, {}, ""},
        {{"un.example.test"}, {{"un.example.test", "fleet_unmanaged"}}, {}, empty_list},
        {{"none.example.test"}, {}, {}, empty_list},
        {{"a.wild.test"}, {}, {"*.wild.test"}, ""},
        {{"a.wild.test", "a.b.wild.test"}, {}, {"*.wild.test"},
         "domain 'a.b.wild.test' is not authorized for ACME issuance - not on the ACME domain "
         "allowlist (Settings)"},
    };
    for (const auto& c : cases) {
        // A passing case can add its host to the allowlist. If auto.example.test stayed there,
        // un.example.test would meet a non-empty list and get a different refusal, so each case
        // starts from empty tables.
        exec("DELETE FROM acme_domain_allowlist");
        exec("DELETE FROM hostname_records");
        for (const auto& [host, fs] : c.records) add_hostname_record(host, fs);
        for (const auto& entry : c.allowlist) db::profiles::add_acme_domain(pool(), entry);
        const auto ctx = context(c.domains);
        const auto result = ac::ensure_public_acme_eligible(ctx);
        // Compares the whole text, so a refusal for the wrong reason fails as well as a wrong
        // pass.
        EXPECT_EQ(refusal_of(result), c.refusal) << c.domains.front();
        if (c.refusal.empty()) {
            // On success the variant holds the allowlist in force for the order, already including
            // names that joined it during this call.
            const auto& list = std::get<std::vector<std::string>>(result);
            for (const auto& name : c.domains) {
                if (!c.records.empty()) {
                    // Checked only for cases with host records. In the a.wild.test case the list
                    // holds the pattern *.wild.test, so the name itself need not appear.
                    EXPECT_NE(std::find(list.begin(), list.end(), name), list.end()) << name;
                }
            }
        }
    }
}

// A profile_id of another type counts as absent and does not throw, so the order goes on to the
// host's own profile or the default account.
TEST_F(LaneChecks, ProfileIdIsTakenOnlyAsAString) {
    EXPECT_EQ(ac::payload_profile_id(nlohmann::json{{"profile_id", "p-1"}}), "p-1");
    EXPECT_EQ(ac::payload_profile_id(nlohmann::json{{"profile_id", 5}}), std::nullopt);
    EXPECT_EQ(ac::payload_profile_id(nlohmann::json{{"profile_id", nullptr}}), std::nullopt);
    EXPECT_EQ(ac::payload_profile_id(nlohmann::json::object()), std::nullopt);
    // Even a payload that is no object, and so has no keys at all, gives nullopt.
    EXPECT_EQ(ac::payload_profile_id(nlohmann::json::array()), std::nullopt);
}

// Precedence is explicit profile, then the host's bound profile, then the environment default, and
// "unconfigured" if none of them applies.
TEST_F(LaneChecks, WhichAccountGovernsTheOrder) {
    const auto explicit_id = add_profile("explicit");
    const auto host_id = add_profile("host");
    bind("p.example.test", host_id);
    // Created and then deleted, which gives a well-formed id that finds no row, unlike
    // "not-a-uuid", which cannot be a key at all.
    const auto deleted = add_profile("deleted");
    exec("DELETE FROM renewal_profiles WHERE id = $1::uuid", deleted);

    // Turns the variant into a short label that names both the kind of source and the profile, so
    // a right profile reached by the wrong route still fails.
    auto name_of = [&](const std::optional<std::string>& profile, const std::string& host) {
        auto source = acme::resolve_acme_config_source(state_, host, profile);
        if (auto* p = std::get_if<acme::ExplicitProfile>(&source)) return "explicit:" + p->profile.name;
        if (auto* p = std::get_if<acme::HostnameProfile>(&source)) return "host:" + p->profile.name;
        if (std::holds_alternative<acme::EnvironmentDefault>(source)) return std::string("default");
        return std::string("unconfigured");
    };
    struct Case {
        std::optional<std::string> profile;
        std::string host;
        bool with_default;
        std::string expected;
    };
    // An id that finds no profile is no error: for p.example.test both the deleted id and
    // "not-a-uuid" fall back to the host's binding. The host is matched without regard to case.
    // q.example.test has no binding, so with_default alone decides between "default" and
    // "unconfigured", and an explicit profile wins over the default.
    const std::vector<Case> cases = {
        {explicit_id, "p.example.test", false, "explicit:explicit"},
        {deleted, "p.example.test", false, "host:host"},
        {"not-a-uuid", "p.example.test", false, "host:host"},
        {std::nullopt, "P.Example.Test", false, "host:host"},
        {std::nullopt, "q.example.test", false, "unconfigured"},
        {std::nullopt, "q.example.test", true, "default"},
        {explicit_id, "q.example.test", true, "explicit:explicit"},
    };
    for (const auto& c : cases) {
        // Only the presence of the default matters to the choice of source, so an empty client
        // will do. It is set anew in each round because the previous case may have left one.
        state_.acme_default =
            c.with_default ? std::make_shared<acme::SharedAcmeClient>(acme::AcmeClient{}) : nullptr;
        EXPECT_EQ(name_of(c.profile, c.host), c.expected) << c.host << " " << c.profile.value_or("-");
    }

    // The default account is handed out as it is, never through the registry.
    state_.acme_default = std::make_shared<acme::SharedAcmeClient>(acme::AcmeClient{});
    auto got = acme::resolve_acme_client_for(state_, "q.example.test", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<acme::SharedAcmeClient>>(got));
    EXPECT_EQ(std::get<std::shared_ptr<acme::SharedAcmeClient>>(got), state_.acme_default);
    // The registry still holds no client, so the default did not pass through it on the way.
    EXPECT_EQ(state_.acme_registry->size(), 0u);

    state_.acme_default.reset();
    got = acme::resolve_acme_client_for(state_, "q.example.test", std::nullopt);
    // std::get throws if a client came back, so this line also checks that the call was refused.
    EXPECT_EQ(std::get<std::string>(got),
              "ACME client not configured (no renewal profile and no ACME_EMAIL)");

    // Refused before any request: the provider needs EAB and none is stored.
    const auto bad = add_profile("bad one", "zerossl");
    got = acme::resolve_acme_client_for(state_, "q.example.test", bad);
    const auto text = std::get<std::string>(got);
    // rfind with position 0 matches only at the start, so this is a prefix test. The provider's
    // own reason follows the prefix and is checked separately.
    EXPECT_EQ(text.rfind("ACME provider 'zerossl' refused for profile 'bad one': ", 0), 0u) << text;
    EXPECT_NE(text.find("requires External Account Binding (EAB) credentials and none are stored"),
              std::string::npos)
        << text;
}

// The predecessor's ARI id is handed out only with proof that one of the
// Ostrel's renewals issued it.
TEST_F(LaneChecks, PredecessorAriNeedsProofOfIssuance) {
    // The defaults describe a certificate with an ARI id, a live renewal and no proof, so each
    // case names only what it changes. Designated initialisers must follow the order of
    // declaration; a field added here has to keep that order for the cases below.
    struct Case {
        std::string name;
        std::string subject = "web.example.test";
        std::vector<std::string> order = {"web.example.test"};
        std::string source = "agent_discovery";
        std::optional<std::string> serial_der_hex = std::string("0a1b");
        std::optional<std::string> ari = std::string("aki.serial");
        std::string proof;  // "", "deployment", "issued_serial", "new_cert"
        std::optional<std::string> metadata;
        bool renewal = true;
        bool certificate_link = true;
        bool expected = false;
    };
    std::vector<Case> cases;
    cases.push_back({.name = "acknowledged renewal", .source = "renewal_ack", .expected = true});
    cases.push_back({.name = "deployed", .proof = "deployment", .expected = true});
    cases.push_back({.name = "issued serial", .proof = "issued_serial", .expected = true});
    // The proof row is written, but the certificate has no serial to compare with it, so the
    // renewal's issued serial proves nothing.
    cases.push_back({.name = "issued serial, none known",
                     .serial_der_hex = std::nullopt,
                     .proof = "issued_serial"});
    cases.push_back({.name = "new cert of a renewal", .proof = "new_cert", .expected = true});
    cases.push_back({.name = "no proof"});
    cases.push_back({.name = "proof, no ari id", .source = "renewal_ack", .ari = std::nullopt});
    // A renewal that adds an endpoint does not hand out the id even with proof. Only a JSON true
    // has this effect: false, or the text "true", leaves the id available.
    cases.push_back({.name = "adding an endpoint",
                     .source = "renewal_ack",
                     .metadata = R"({"add_endpoint":true})"});
    cases.push_back({.name = "add_endpoint false",
                     .source = "renewal_ack",
                     .metadata = R"({"add_endpoint":false})",
                     .expected = true});
    cases.push_back({.name = "add_endpoint as text",
                     .source = "renewal_ack",
                     .metadata = R"({"add_endpoint":"true"})",
                     .expected = true});
    cases.push_back({.name = "no renewal", .source = "renewal_ack", .renewal = false});
    cases.push_back({.name = "no predecessor", .source = "renewal_ack", .certificate_link = false});
    // Covering is not enough: *.w.example.test would match a.w.example.test, but the id is given
    // only when the order asks for the wildcard name too, as in the next case.
    cases.push_back({.name = "wildcard predecessor, plain order",
                     .subject = "*.w.example.test",
                     .order = {"a.w.example.test"},
                     .source = "renewal_ack"});
    cases.push_back({.name = "wildcard predecessor, wildcard order",
                     .subject = "*.w.example.test",
                     .order = {"w.example.test", "*.w.example.test"},
                     .source = "renewal_ack",
                     .expected = true});

    const auto agent = add_agent("edge");
    // Rows are not deleted between cases, so this number keeps them apart. The third case, for
    // example, has fp-3, ari-3 and serial 0a1b3; with shared values its proof would also hold for
    // later certificates.
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        const std::string fp = "fp-" + std::to_string(n);
        const std::string ari = "ari-" + std::to_string(n);
        CertSpec spec;
        spec.target_id = "t-" + std::to_string(n);
        spec.serial = "s" + std::to_string(n);
        spec.fingerprint_sha256 = fp;
        spec.source = c.source;
        spec.subject = c.subject;
        spec.serial_der_hex = c.serial_der_hex ? std::optional(*c.serial_der_hex + std::to_string(n))
                                               : std::nullopt;
        const auto cert = add_cert(spec);
        // A case without an ARI id leaves the column as add_cert wrote it, so there is proof but
        // nothing to hand out.
        if (c.ari) exec("UPDATE certificate_observations SET ari_cert_id = $2 WHERE id = $1", cert, ari);

        const auto command = add_command(agent, "acme_dns01_direct");
        RenewalSpec r;
        // For "no renewal" the row is still inserted, only without the command, so the lookup by
        // command has to come back empty.
        r.command_id = c.renewal ? std::optional(command) : std::nullopt;
        r.metadata = c.metadata;
        if (c.certificate_link) r.certificate_id = cert;
        const auto renewal = add_renewal(r);

        if (c.proof == "deployment") {
            // This proof goes by fingerprint: the deployment row carries the same fp as the
            // certificate.
            exec("INSERT INTO cert_deployments (id, renewal_id, hostname, deployed_fingerprint,"
                 " deployed_at, verify_after, created_at, updated_at) VALUES ($1::uuid, $2::uuid,"
                 " 'h', $3, canonical_now(), canonical_now(), canonical_now(), canonical_now())",
                 db::store_support::new_uuid(), renewal, fp);
        } else if (c.proof == "issued_serial") {
            // This proof goes by serial: another, already closed renewal issued it, so the proof
            // need not come from the renewal that is now open.
            RenewalSpec other;
            // Stored lower-case: the proof ignores letter case.
            other.issued_serial = "0a1b" + std::to_string(n);
            other.status = "closed";
            add_renewal(other);
        } else if (c.proof == "new_cert") {
            // This proof goes by id: a closed renewal names the certificate as the new one it
            // produced.
            RenewalSpec other;
            other.status = "closed";
            const auto id = add_renewal(other);
            exec("UPDATE renewals SET new_cert_id = $2 WHERE id = $1::uuid", id, cert);
        }

        // Made afresh in each round and after the inserts, so a "withheld" line from an earlier
        // case cannot be counted for this one.
        testsupport::LogCapture log;
        const auto got =
            ac::resolve_predecessor_ari(pool(), core::CommandId::stored(command), c.order);
        EXPECT_EQ(got, c.expected ? std::optional(ari) : std::nullopt) << c.name;
        const bool withheld = log.text().find("ARI `replaces` withheld") != std::string::npos;
        // The line is logged only when a predecessor that the order does replace lacks proof or an
        // ARI id. Without a predecessor, for an added endpoint or for a wildcard that does not
        // match, the result is nullopt and the log stays silent.
        const bool expect_withheld = c.name == "no proof" || c.name == "proof, no ari id" ||
                                     c.name == "issued serial, none known";
        EXPECT_EQ(withheld, expect_withheld) << c.name << "\n" << log.text();
        if (expect_withheld) {
            EXPECT_NE(log.text().find(c.source), std::string::npos) << c.name;
        }
    }
}

// One certificate seen on two targets has two observation rows. The renewal points at the older
// one, yet the id must come from the row with the latest discovered_at.
TEST_F(LaneChecks, NewestRecordOfTheFingerprintGivesTheAriId) {
    CertSpec spec;
    spec.target_id = "t-a";
    spec.serial = "sa";
    spec.fingerprint_sha256 = "fp-shared";
    spec.discovered_at = "2026-01-01T00:00:00+00:00";
    const auto older = add_cert(spec);
    exec("UPDATE certificate_observations SET ari_cert_id = 'ari-old' WHERE id = $1", older);
    // Read back from the store and not built here, so the second row is sure to count as the same
    // certificate whatever form the key has.
    const auto identity =
        value("SELECT identity_key FROM certificate_observations WHERE id = $1", older);
    const auto newer = db::store_support::new_uuid();
    exec("INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
         " identity_key, ari_cert_id) VALUES ($1, 't-b', 'agent_discovery',"
         " '2026-06-01T00:00:00+00:00', $2, 'ari-new')",
         newer, identity);

    const auto command = add_command(add_agent("edge"), "acme_dns01_direct");
    RenewalSpec r;
    // Linked to the older row on purpose: a lookup that only followed certificate_id would return
    // "ari-old".
    r.command_id = command;
    r.certificate_id = older;
    add_renewal(r);
    EXPECT_EQ(
        ac::resolve_predecessor_ari(pool(), core::CommandId::stored(command), {"svc.internal"}),
        "ari-new");
}

// Without a DNS provider the on-demand lanes fail before any order: the
// dummy default account below has no ACME account behind it at all.
TEST_F(LaneChecks, OnDemandWithoutDnsProviderOpensNoOrder) {
    state_.acme_default = std::make_shared<acme::SharedAcmeClient>(acme::AcmeClient{});
    // The slot exists but no provider is put in it, which is how "none configured" looks to the
    // lane.
    state_.dns_provider = std::make_shared<dns_providers::DnsProviderSlot>();
    const auto agent = add_agent("edge");
    add_hostname_record("web.example.test", "fleet_managed");
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto csr = core::base64_encode(testsupport::make_csr_der(key.get(), {"web.example.test"}));

    // Each tuple gives the same failure in its three spellings: the verb opens the error text, the
    // lane opens the activity wording, and the path goes into the metadata, as in
    // acme_dns01_direct, "direct" and direct_dns.
    for (const auto& [verb, lane, path] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"acme_dns01_direct", "direct", "direct_dns"},
             {"acme_dns01_delegated", "delegated", "delegated_dns"}}) {
        // The queries below read activity_events without a WHERE, so the event of the first verb
        // must be gone before the second runs.
        exec("DELETE FROM activity_events");
        // The number 7 is not a string, so it counts as no profile and the order falls to the
        // default account.
        const auto cmd = add_command(agent, verb, R"({"domains":["web.example.test"],"profile_id":7})");
        RenewalSpec r;
        r.status = "queued";
        r.command_id = cmd;
        const auto renewal = add_renewal(r);

        const auto result = ac::process_csr_order(state_, agent, {cmd, csr});
        // One text serves four places: the error returned to the caller, the command's result, the
        // renewal's error_message, and the base for telling the operator what to change.
        const std::string expected =
            verb +
            " selected but no DNS provider could be resolved for this renewal. No DNS provider is "
            "configured on this Ostrel. Either configure a DNS provider in Settings → DNS "
            "providers and select it on the renewal profile, or change the profile's "
            "issuance_path to local_dns (manual TXT publish).";
        EXPECT_FALSE(result.reply);
        EXPECT_EQ(result.error, expected);
        EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "failed");
        EXPECT_EQ(value("SELECT result FROM commands WHERE id = $1::uuid", cmd), expected);
        EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "failed");
        EXPECT_EQ(value("SELECT error_message FROM renewals WHERE id = $1::uuid", renewal), expected);
        EXPECT_EQ(value("SELECT message FROM activity_events"),
                  "Renewal failed for `web.example.test`: " + lane +
                      " DNS-01 selected but no DNS provider configured");
        // Parsed before comparing, so the order of keys and the spacing in the stored JSON do not
        // matter.
        EXPECT_EQ(nlohmann::json::parse(value("SELECT metadata FROM activity_events")),
                  (nlohmann::json{{"domains", {"web.example.test"}},
                                  {"issuance_path", path},
                                  {"missing", "dns_provider"},
                                  {"reason", "No DNS provider is configured on this Ostrel."}}));
        EXPECT_EQ(value("SELECT severity FROM activity_events"), "error");
    }
}

}  // namespace
