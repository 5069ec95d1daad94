/*
 * Pins the grades, codes and exact wording of the pre-flight findings by calling the finding
 * builders and graders directly, with no vesko in the tests. The first tests cover how a report
 * blocks, serialises and turns into an exception text; the middle ones compare builder output with
 * literal strings. The grading table then feeds hand-written result JSON through
 * grade_preflight_result and compares the resulting codes in order. The last test covers the
 * freshness limit, which is read from an environment variable, and how a last-seen time is judged
 * against such a limit.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "ca/policy.hpp"
#include "core/time.hpp"
#include "services/renewal_preflight.hpp"
#include "vesko/v1.hpp"

namespace {

using namespace services::renewal_preflight;
using G = PreflightGrade;
namespace v1 = wire::vesko::v1;

// Findings that differ in grade alone: code, message and remedy are fillers, so a result of
// blocks() in the test below can only come from the grades and their mix.
PreflightReport report(std::vector<G> grades) {
    PreflightReport r;
    for (auto g : grades) r.findings.push_back({g, "x", "m", "r"});
    return r;
}

TEST(PreflightReport, Blocks) {
    struct Case {
        std::vector<G> grades;
        // blocks_all is what blocks(false) must return and blocks_fatal_only what blocks(true)
        // must return. The flag narrows the question to Fatal findings: a lone CannotTakeEffect
        // gives true for blocks(false) and false for blocks(true). Informational findings block in
        // neither mode, however many there are.
        bool blocks_all, blocks_fatal_only;
    };
    const Case cases[] = {
        {{}, false, false},
        {{G::Informational, G::Informational}, false, false},
        {{G::CannotTakeEffect}, true, false},
        {{G::CannotTakeEffect, G::Fatal}, true, true},
        {{G::Informational, G::Fatal}, true, true},
    };
    for (const auto& c : cases) {
        auto r = report(c.grades);
        EXPECT_EQ(r.blocks(false), c.blocks_all);
        EXPECT_EQ(r.blocks(true), c.blocks_fatal_only);
    }
}

TEST(PreflightReport, JsonAndRefusalText) {
    // A report without findings still carries the "findings" key with an empty array, so a reader
    // of the JSON can index it without checking for the key.
    EXPECT_EQ(PreflightReport{}.to_json().dump(), R"({"findings":[]})");
    PreflightReport r{{vesko_dark_finding("svc.internal", "never"), no_deploy_hook_finding()}};
    // Comparing the dumped text pins the key order as well as the values. A JSON type that sorts
    // its keys would put code before grade and fail here.
    EXPECT_EQ(r.to_json()["findings"][0].dump(),
              R"J({"grade":"Fatal","code":"vesko_dark","message":"No live vesko is bound to svc.internal (last seen never)","remedy":"Re-enroll or restart the vesko (last seen never)"})J");
    EXPECT_EQ(r.to_json()["findings"][1]["grade"], "Informational");
    const PreflightRefusal refusal(r);
    const std::string text = refusal.what();
    // Each finding becomes "[code] message - remedy", and findings are joined with "; " in report
    // order behind one common prefix. Informational findings are listed too, not just the Fatal
    // one.
    EXPECT_EQ(text,
              "renewal pre-flight refused: [vesko_dark] No live vesko is bound to svc.internal "
              "(last seen never) - Re-enroll or restart the vesko (last seen never); "
              "[no_deploy_hook] No deploy hook is configured - the service will not "
              "automatically reload after install - Optionally create <data-dir>/hooks/deploy to "
              "reload the service after install");
    // recognised by type through a catch of the base
    try {
        // The catch has to be by reference: catching core::Error by value would slice off the
        // derived part, and the cast below would give null. The cast matters because callers need
        // the whole report from the exception, not only its text.
        throw PreflightRefusal(r);
    } catch (const core::Error& e) {
        auto* p = dynamic_cast<const PreflightRefusal*>(&e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->report().findings.size(), 2u);
    }
}

TEST(PreflightFindings, CatalogueTexts) {
    struct Case {
        PreflightFinding f;
        G grade;
        // The code alone does not identify a case. sibling_renewal_active comes from both the
        // active sibling and the failed sibling check, and preflight_no_ack appears with two
        // grades.
        const char* code;
        std::string message;
    };
    // Several entries come in pairs to pin what an argument changes. One domain reads "is", two
    // read "are"; one replica is "1 other Vesko", two are "2 other Veskos". Passing true to
    // preflight_no_ack_finding raises the grade but keeps the code, while
    // unsupported_finding(true) changes grade, code and message. For the built-in CA, the first
    // name goes through the policy message and the rest are appended as "Also not internal". The
    // detail of a layout finding would follow "not managed: " for the encoding reason; the "d"
    // passed for the other two reasons does not show in their messages.
    const Case cases[] = {
        {acme_domain_not_authorized_finding({"a.example"}), G::Fatal, "acme_domain_not_authorized",
         "`a.example` is not on the Ostrel's ACME domain allowlist, so the CA order would be refused"},
        {acme_domain_not_authorized_finding({"a.example", "b.example"}), G::Fatal,
         "acme_domain_not_authorized",
         "`a.example`, `b.example` are not on the Ostrel's ACME domain allowlist, so the CA order "
         "would be refused"},
        {replica_key_rotation_finding({"edge-1"}), G::Fatal, "replica_key_rotation",
         "This certificate is installed on 1 other Vesko (edge-1); rotating the key on this "
         "renewal would strand them serving a certificate whose key no longer matches"},
        {replica_needs_ostrel_driven_lane_finding({"a", "b"}), G::Fatal,
         "replica_needs_ostrel_driven_lane",
         "This certificate is installed on 2 other Veskos (a, b); the http01 lane never hands the "
         "issued certificate back to the Ostrel, so it has nothing to copy to them"},
        {replica_key_mismatch_finding({{"a", "/x/c.pem"}, {"b", "/y/c.pem"}}), G::Fatal,
         "replica_key_mismatch",
         "a (/x/c.pem), b (/y/c.pem) already holds a private key that no longer matches this "
         "certificate - its last copy attempt failed on a key mismatch"},
        {wildcard_requires_dns01_finding({"*.example.test"}, "http01"), G::Fatal,
         "wildcard_requires_dns01",
         "This renewal includes the wildcard name *.example.test and the profile's issuance path "
         "is 'http01' - a wildcard can only be validated via DNS-01"},
        {sibling_renewal_active_finding("b.example", "queued"), G::CannotTakeEffect,
         "sibling_renewal_active",
         "A renewal for b.example is queued on this Vesko's box - starting another renewal now "
         "can kill its hooks or verification probe"},
        {sibling_check_failed_finding(), G::CannotTakeEffect, "sibling_renewal_active",
         "Could not prove no sibling renewal is in flight on this Vesko's box (sibling check "
         "failed)"},
        {preflight_no_ack_finding(false), G::Informational, "preflight_no_ack",
         "The vesko did not answer the pre-flight check in time, so its held-key facts are "
         "unknown"},
        {preflight_no_ack_finding(true), G::Fatal, "preflight_no_ack",
         "The vesko did not answer the pre-flight check in time, so its held-key facts are "
         "unknown"},
        {unsupported_finding(false), G::Informational, "preflight_unsupported",
         "The vesko did not complete the pre-flight check (older vesko binary, or a transient "
         "issue)"},
        {unsupported_finding(true), G::Fatal, "key_reuse_unsupported",
         "Key reuse is requested, but this vesko cannot report or honor held-key facts (older "
         "vesko binary)"},
        {key_reuse_adoptable_finding("/etc/k.pem", std::string("rsa_2048")), G::Fatal,
         "key_reuse_adoptable",
         "Key reuse is requested, but the key this endpoint serves (rsa_2048) is at /etc/k.pem, "
         "which this Ostrel does not manage - reuse can only load a key the vesko itself holds"},
        {key_reuse_adoptable_finding("/etc/k.pem", std::nullopt), G::Fatal, "key_reuse_adoptable",
         "Key reuse is requested, but the key this endpoint serves is at /etc/k.pem, which this "
         "Ostrel does not manage - reuse can only load a key the vesko itself holds"},
        {builtin_ca_not_internal_finding({"a.com", "b.com", "c.com"}, {}), G::Fatal,
         "builtin_ca_not_internal",
         policy::not_internal_message("a.com", {}) + " Also not internal: b.com, c.com."},
        {layout_finding({"/etc/x.pem", v1::LayoutFindingReason::unsupported_encoding, ""}),
         G::Informational, "layout_unreadable_encoding",
         "/etc/x.pem could not be read as PEM, so it is not managed: "},
        {layout_finding({"/etc/x.pem", v1::LayoutFindingReason::foreign_cert_in_install_dir, "d"}),
         G::Fatal, "layout_install_dir_collision",
         "/etc/x.pem is a different service's certificate sitting in the managed directory under "
         "a name this renewal writes - installing would overwrite it"},
        {layout_finding({"/etc/x.pem", v1::LayoutFindingReason::not_writable, "d"}),
         G::CannotTakeEffect, "layout_not_writable",
         "/etc/x.pem cannot be replaced - its directory is not writable by the vesko"},
        {provider_eab_missing_finding("ZeroSSL"), G::Fatal, "provider_eab_missing",
         "ZeroSSL requires External Account Binding (EAB) credentials, but none are configured "
         "for this provider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.f.grade, c.grade);
        EXPECT_EQ(c.f.code, c.code);
        EXPECT_EQ(c.f.message, c.message);
    }
    // The loop above leaves remedies unchecked, so this one is compared separately, with the
    // provider name filled in.
    EXPECT_EQ(provider_eab_missing_finding("ZeroSSL").remedy,
              "Configure an EAB key ID and HMAC secret for ZeroSSL in Settings \u2192 Certificate "
              "Providers, then retry");
}

TEST(PreflightFindings, DuplicateCertLimit) {
    // Read as at most 5 identical certificates per 7 days; both numbers reappear in the messages
    // checked below.
    const DuplicateCertLimit five{5, 7};
    struct Case {
        std::int64_t issued, fresh;
        std::optional<DuplicateCertLimit> limit;
        std::optional<G> grade;
    };
    // The sum of issued and fresh decides. 3+3=6 is past the limit of 5 and Fatal; 3+2=5 reaches
    // it without passing it and stays Informational, as does 3+1=4; 2+1=3 gives no finding.
    // Without a limit even 100+100 gives none.
    const Case cases[] = {
        {3, 3, five, G::Fatal},         {3, 2, five, G::Informational},
        {3, 1, five, G::Informational}, {2, 1, five, std::nullopt},
        {100, 100, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = duplicate_cert_limit_finding(c.issued, c.fresh, c.limit, "Let's Encrypt");
        // An assertion rather than an expectation: once both sides agree on having a value,
        // *c.grade below can be dereferenced whenever f is set.
        ASSERT_EQ(f.has_value(), c.grade.has_value()) << c.issued << "+" << c.fresh;
        if (f) {
            EXPECT_EQ(f->grade, *c.grade);
        }
    }
    // The arrow on the optional relies on the loop having already asserted that these same counts
    // give a finding.
    EXPECT_EQ(duplicate_cert_limit_finding(3, 3, five, "LE")->message,
              "This fan-out would issue 3 more identical-name certificate(s); with 3 already "
              "issued in the last 7 days that is 6, past LE's limit of 5 identical certificates "
              "per 7 days");
    EXPECT_EQ(duplicate_cert_limit_finding(3, 1, five, "LE")->message,
              "This fan-out brings this hostname to 4 identical-name certificates in the last 7 "
              "days; LE allows at most 5 per 7 days");
}

// Builds the text of a preflight result. extra is spliced in just before the closing brace, so it
// must be empty or start with a comma, and files must be a complete JSON array. The defaults, one
// served file and a hook, describe a vesko that yields no findings when no key reuse is asked for.
std::string preflight_json(const std::string& extra = "", bool hook = true,
                           const char* files = R"(["/etc/tls/site/cert.pem"])") {
    return std::string(R"({"type":"preflight","served_reachable":true,"cert_dirs":["/etc/tls"],)") +
           R"("served_cert_files":)" + files + R"(,"deploy_hook_present":)" +
           (hook ? "true" : "false") + extra + "}";
}

// Keeps order and duplicates, so comparing against the expected list also checks the sequence and
// number of findings.
std::vector<std::string> codes(const std::vector<PreflightFinding>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.emplace_back(f.code);
    return out;
}

// The cases show the order of grading. A result that is absent, unparsable or of another type ends
// in a single finding, whose code depends on whether key reuse was requested. Otherwise layout
// findings come first, then lost coverage, then key reuse and the deploy hook. An adoptable key
// ends the list before the hook is looked at, and no files together with no hook gives
// cannot_take_effect alone, without no_deploy_hook beside it.
TEST(GradePreflightResult, Table) {
    using V = std::vector<std::string>;
    const std::optional<std::string> none;
    const std::optional<std::string> p384 = std::string("ecdsa_p384");
    // With these lists, a served c.example is in neither and counts as lost coverage, while a
    // served b.example is in the second list and raises nothing here, even though the first list
    // lacks it.
    const NarrowingCheck narrowing{{"a.example"}, {"a.example", "b.example"}};
    struct Case {
        const char* name;
        std::optional<std::string> result;
        std::string lane;
        // The key type as requested; its meaning depends on the lane. EC256 matches a held
        // ecdsa_p256 on http01 but stands for P-384 on direct_dns, and rsa_3072 matches a held
        // rsa3072 on direct_dns but stands for P-384 on http01.
        std::optional<std::string> reuse;
        std::optional<NarrowingCheck> narrowing;
        V expect;
    };
    // Well-formed JSON of a different result type, to show that parsing successfully is not enough
    // to count as a pre-flight answer.
    const std::string issuance =
        R"({"type":"issuance","serial":"01","domain":"a","install_path":"/x","not_before":"","not_after":"","subject":"a","sans":[],"fingerprint_sha256":"f"})";
    const Case cases[] = {
        {"no result", none, "http01", none, {}, {"preflight_unsupported"}},
        {"no result, reuse", none, "http01", p384, {}, {"key_reuse_unsupported"}},
        {"not json", std::string("{"), "http01", none, {}, {"preflight_unsupported"}},
        {"other kind", issuance, "http01", none, {}, {"preflight_unsupported"}},
        {"other kind, reuse", issuance, "http01", p384, {}, {"key_reuse_unsupported"}},
        {"all good", preflight_json(), "http01", none, {}, {}},
        {"no files, no hook", preflight_json("", false, "[]"), "http01", none, {},
         {"cannot_take_effect"}},
        {"files, no hook", preflight_json("", false), "http01", none, {}, {"no_deploy_hook"}},
        {"adoptable skips the hook step",
         preflight_json(R"(,"held_key_present":false,"adoptable_key_path":"/k.pem")", false),
         "direct_dns", p384, {}, {"key_reuse_adoptable"}},
        {"no held-key facts", preflight_json(), "direct_dns", p384, {}, {"key_reuse_unsupported"}},
        {"missing key", preflight_json(R"(,"held_key_present":false)"), "direct_dns", p384, {},
         {"key_reuse_key_missing"}},
        {"diverged",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"ecdsa_p384","held_key_serves":false)"),
         "direct_dns", p384, {}, {"key_reuse_diverged"}},
        {"ec256 on http01 matches",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"ecdsa_p256")"), "http01",
         std::string("EC256"), {}, {}},
        {"ec256 on direct_dns means p384",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"ecdsa_p256")"), "direct_dns",
         std::string("EC256"), {}, {"key_reuse_algo_mismatch"}},
        {"rsa_3072 on direct_dns",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"rsa3072")"), "direct_dns",
         std::string("rsa_3072"), {}, {}},
        {"rsa_3072 on http01 means p384",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"rsa3072")"), "http01",
         std::string("rsa_3072"), {}, {"key_reuse_algo_mismatch"}},
        {"p521 never matches",
         preflight_json(R"(,"held_key_present":true,"held_key_algo":"ecdsa_p521")"), "direct_dns",
         p384, {}, {"key_reuse_algo_mismatch"}},
        {"layout and coverage come first",
         preflight_json(
             R"(,"served_leaf_sans":["a.example","c.example"],"layout_findings":[{"path":"/p","reason":"multi_cert_bundle","detail":""}])",
             false),
         "http01", none, narrowing, {"layout_multi_cert_bundle", "narrows_served_coverage", "no_deploy_hook"}},
        {"a name the server already knew is not repeated",
         preflight_json(R"(,"served_leaf_sans":["a.example","b.example"])"), "http01", none,
         narrowing, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codes(grade_preflight_result(c.result, c.lane, c.reuse, c.narrowing)), c.expect);
    }
    // Without held_key_algo the held key cannot be matched, and the message calls it unknown. The
    // requested type is echoed with the caller's own capitalisation, not in a normalised form.
    auto mismatch = grade_preflight_result(
        preflight_json(R"(,"held_key_present":true)"), "direct_dns", std::string("EcDSA_P384"), {});
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].message,
              "Key reuse is requested, but the vesko's held key is unknown while this renewal "
              "would generate EcDSA_P384");
    auto narrowed = grade_preflight_result(
        preflight_json(R"(,"served_leaf_sans":["a.example","c.example"])"), "http01", none,
        narrowing);
    ASSERT_EQ(narrowed.size(), 1u);
    // The text around the name shows that c.example is the only one reported; a.example, which is
    // served as well, is left out.
    EXPECT_NE(narrowed[0].message.find("also serves c.example, which"), std::string::npos);
}

TEST(PreflightLiveness, FreshSecsAndIsFresh) {
    struct Case {
        const char* value;
        std::int64_t expect;
    };
    // Unset, empty, non-numeric, a lone sign and a number too large for 64 bits all fall back to
    // 600. Surrounding spaces and a leading plus are accepted, and a negative number is passed
    // through as it is, not replaced by the default.
    const Case cases[] = {{nullptr, 600}, {" 900 ", 900}, {"abc", 600}, {"-5", -5}, {"+7", 7},
                          {"", 600},      {"-", 600},     {"99999999999999999999", 600}};
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("KORVANE_PREFLIGHT_VESKO_FRESH_SECS", c.value);
        EXPECT_EQ(vesko_fresh_secs(), c.expect) << (c.value ? c.value : "unset");
    }
    // Takes a double so that cases can sit a fraction of a second off the limit; a negative
    // argument gives a time in the future.
    auto ago = [](double secs) {
        return core::format_iso(std::chrono::system_clock::now() -
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double>(secs)));
    };
    EXPECT_TRUE(is_fresh(ago(599), 600));
    // 600.4 seconds still passes a limit of 600 while 601.5 does not, which fits an age cut to
    // whole seconds and compared inclusively.
    EXPECT_TRUE(is_fresh(ago(600.4), 600));
    EXPECT_FALSE(is_fresh(ago(601.5), 600));
    EXPECT_FALSE(is_fresh(std::nullopt, 600));
    // The limit here is about 19 years, so age is not what rejects this value: it carries no UTC
    // offset, unlike the timestamps used elsewhere.
    EXPECT_FALSE(is_fresh(std::string("2026-12-19T01:00:00"), 600000000));
    // A negative limit demands a time in the future: an age of -100 is within -50, while an age of
    // 1 is not within -1.
    EXPECT_TRUE(is_fresh(ago(-100), -50));
    EXPECT_FALSE(is_fresh(ago(1), -1));
    EXPECT_TRUE(is_dns01_variant("dns01"));
    EXPECT_FALSE(is_dns01_variant("http01"));
    EXPECT_FALSE(is_dns01_variant("Direct_dns"));
}

}  // namespace
