/*
 * Checks the rules that turn a host, its stored certificates and its profile into a renewal plan:
 * the order of names, the predecessor, the issuance lane, and finally the command with its JSON
 * payload. Rows and inputs are built in memory, so no database is needed. The one piece of shared
 * state is the ACME_EMAIL environment variable: it has to be set before a default profile config
 * is built, and the tests that set it unset it again.
 */
#include <gtest/gtest.h>

#include "renewal/renewal_domains.hpp"
#include "ca/policy.hpp"
#include "services/renewal.hpp"

namespace {

using namespace services::renewal;
using V = std::vector<std::string>;
namespace cmd = wire::command::v1;

// The SANs are passed as raw JSON text, so a case can also hand in text that does not parse;
// nullopt stands for a row without a SAN list.
CertificateRow cert(std::string id, std::string subject, std::optional<std::string> sans) {
    CertificateRow r;
    r.id = std::move(id);
    r.subject = std::move(subject);
    r.sans = std::move(sans);
    return r;
}

TEST(PlanningRules, LeadWithSubject) {
    auto row = cert("1", " A.Example ", std::nullopt);
    // The row's subject is trimmed and lower-cased before the search, so " A.Example " finds
    // "a.example" and moves it to the front.
    EXPECT_EQ(lead_with_certificate_subject({"b.example", "a.example"}, row),
              (V{"a.example", "b.example"}));
    // Planned names are compared as they stand: "A.EXAMPLE" does not equal the folded subject, so
    // the order is kept.
    EXPECT_EQ(lead_with_certificate_subject({"B.EXAMPLE", "A.EXAMPLE"}, row),
              (V{"B.EXAMPLE", "A.EXAMPLE"}));
    EXPECT_EQ(lead_with_certificate_subject({"c", "b", "a.example"}, row), (V{"a.example", "c", "b"}));
    EXPECT_EQ(lead_with_certificate_subject({"b", "a"}, std::nullopt), (V{"b", "a"}));
}

TEST(PlanningRules, StripWildcardRedundant) {
    // A wildcard covers exactly one label. "web.example.org" is dropped, while "a.b.example.org"
    // (two labels deep) and the bare "example.org" still need their own entries.
    EXPECT_EQ(strip_wildcard_redundant_names(
                  {"*.example.org", "web.example.org", "a.b.example.org", "example.org"}),
              (V{"*.example.org", "a.b.example.org", "example.org"}));
    EXPECT_EQ(strip_wildcard_redundant_names({"b", "a"}), (V{"b", "a"}));
}

TEST(PlanningRules, PickPredecessor) {
    auto wild = cert("wild", "*.example.org", R"(["*.example.org"])");
    auto web = cert("web", "web.example.org", R"(["web.example.org"])");
    auto plain = cert("plain", "other.example.org", std::nullopt);
    auto wild2 = cert("wild2", "x.example.org", R"(["*.example.org","x.example.org"])");
    // the built-in CA's own subject form, behind a newer outside certificate
    auto outside = cert("outside", "other.example.org", R"(["web.example.org"])");
    auto builtin = cert("builtin", "service:web.example.org", R"(["web.example.org"])");
    struct Case {
        const char* host;
        std::vector<CertificateRow> rows;
        std::optional<std::string> expect;
    };
    // For a concrete host an exact SAN beats an earlier wildcard row, and so does a row without a
    // wildcard, even for another name; with only wildcard rows the first wins. A wildcard host
    // accepts just a row listing that wildcard, else nothing. Unreadable SANs count as no
    // wildcard, so "bad" is picked ahead of wild.
    const Case cases[] = {
        {"web.example.org", {wild, web}, "web"},
        {"Web.Example.Org", {wild, web}, "web"},
        {"web.example.org", {wild, plain}, "plain"},
        {"web.example.org", {wild, wild2}, "wild"},
        {"*.example.org", {web, plain, wild2}, "wild2"},
        {"*.example.org", {web, plain}, std::nullopt},
        {"web.example.org", {}, std::nullopt},
        {"web.example.org", {cert("bad", "z", "not json"), wild}, "bad"},
        {"web.example.org", {outside, builtin}, "builtin"},
        {"Web.Example.Org", {outside, builtin}, "builtin"},
    };
    for (const auto& c : cases) {
        auto got = pick_predecessor(c.rows, c.host);
        EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.expect) << c.host;
    }
}

TEST(PlanningRules, DeclaredRankStatusesAndLanes) {
    db::servings::Serving s;
    s.agent_id = "agent-a";
    s.port = 443;
    EXPECT_EQ(declared_rank(s, {{"agent-a", 443}}), 0);
    // The best match over all declared pairs counts: the same agent on another port gives 1, the
    // same port on another agent gives 2, so the result is 1.
    EXPECT_EQ(declared_rank(s, {{"agent-a", 8443}, {"agent-b", 443}}), 1);
    EXPECT_EQ(declared_rank(s, {{"agent-b", 443}}), 2);
    EXPECT_EQ(declared_rank(s, {{"agent-b", 8443}}), 3);
    EXPECT_EQ(declared_rank(s, {}), 3);

    for (auto st : {"failed", "closed", "timed_out", "completed", "cancelled"})
        EXPECT_TRUE(renewal_status_is_terminal(st)) << st;
    // Statuses are matched exactly, so "Failed" is not terminal, and neither are "verified" and
    // "rolled_back".
    for (auto st : {"Failed", "queued", "pending", "verified", "rolled_back", ""})
        EXPECT_FALSE(renewal_status_is_terminal(st)) << st;
    for (auto l : {"http01", "local_dns", "direct_dns", "delegated_dns"})
        EXPECT_TRUE(is_public_acme_lane(l)) << l;
    for (auto l : {"builtin_ca", "dns01", "HTTP01", ""}) EXPECT_FALSE(is_public_acme_lane(l)) << l;
}

TEST(PlanningRules, NarrowingCheck) {
    auto row = cert("1", "a.example", R"(["A.example","b.example"])");
    // Passing true, or having no predecessor row, turns the check off even where names would be
    // lost.
    EXPECT_FALSE(narrowing_check(true, {"a.example"}, row));
    EXPECT_FALSE(narrowing_check(false, {"a.example"}, std::nullopt));
    // The plan drops b.example, which the row covers, so both lists are reported; the covered
    // names come back in lower case.
    auto n = narrowing_check(false, {"a.example"}, row);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->planned_names, V{"a.example"});
    EXPECT_EQ(n->covered_names, (V{"a.example", "b.example"}));
}

TEST(IssuanceLane, MappingUrgencyAndTxtNames) {
    struct Case {
        const char* raw;
        bool dns;
        const char* lane;
    };
    // The flag decides only for "" and "dns01". Known lanes ignore it, "builtin" is an alias of
    // "builtin_ca", and anything else, including other case or a leading space, falls back to
    // local_dns even when the flag is true.
    const Case cases[] = {
        {"", true, "direct_dns"},      {"", false, "local_dns"},
        {"dns01", true, "direct_dns"}, {"dns01", false, "local_dns"},
        {"http01", false, "http01"},   {"builtin", false, "builtin_ca"},
        {"builtin_ca", true, "builtin_ca"}, {"delegated_dns", false, "delegated_dns"},
        {"direct_dns", false, "direct_dns"}, {"local_dns", true, "local_dns"},
        {"BUILTIN", true, "local_dns"}, {"unchosen", true, "local_dns"},
        {" http01", true, "local_dns"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map_issuance_path(c.raw, c.dns), c.lane) << '"' << c.raw << '"';
    EXPECT_EQ(to_string(RenewalUrgency::Urgent), "Urgent");
    EXPECT_EQ(to_string(RenewalUrgency::NotYet), "NotYet");
    // The leading "*." is removed, so the wildcard and its base name share one record name. The
    // duplicate is kept, one entry per domain, and a bare "*" is left alone.
    EXPECT_EQ(dns01_txt_record_names({"*.example.org", "example.org", "*"}),
              (V{"_acme-challenge.example.org", "_acme-challenge.example.org", "_acme-challenge.*"}));
}

PayloadInputs inputs(std::string lane) {
    PayloadInputs in;
    in.lane = std::move(lane);
    in.domains = {"svc.internal"};
    in.renewal_id = "r1";
    in.profile_id = "p1";
    in.install_path = "/etc/tls/site";
    in.binding_id = "b1";
    // The email is taken from ACME_EMAIL at this moment, so a caller that checks it must set the
    // variable first.
    in.config = default_profile_config();
    in.serve_port = 8443;
    return in;
}

TEST(CommandPayload, Lanes) {
    struct Case {
        const char* lane;
        bool reuse;
        const char* payload;
    };
    // The strings are compared whole, with keys in alphabetical order. serve_port appears only
    // together with key_reuse, although the inputs always carry 8443, and delegated_dns leaves out
    // the install path.
    const Case cases[] = {
        {"http01", false,
         R"({"domains":["svc.internal"],"email":"ops@example.test","install_path":"/etc/tls/site","renewal_id":"r1","staging":false})"},
        {"http01", true,
         R"({"domains":["svc.internal"],"email":"ops@example.test","install_path":"/etc/tls/site","key_reuse":"reuse_existing","renewal_id":"r1","serve_port":8443,"staging":false})"},
        {"delegated_dns", true,
         R"({"domains":["svc.internal"],"key_algo":"ecdsa_p384","key_reuse":"reuse_existing","profile_id":"p1","renewal_id":"r1","serve_port":8443})"},
        {"direct_dns", false,
         R"({"domains":["svc.internal"],"install_path":"/etc/tls/site","key_algo":"ecdsa_p384","profile_id":"p1","renewal_id":"r1"})"},
        {"builtin_ca", false,
         R"({"binding_id":"b1","break_glass":false,"domains":["svc.internal"],"install_path":"/etc/tls/site","key_algo":"ecdsa_p384","profile_id":"p1","renewal_id":"r1"})"},
    };
    setenv("ACME_EMAIL", "ops@example.test", 1);
    for (const auto& c : cases) {
        auto p = payload_for_lane(inputs(c.lane), c.reuse);
        EXPECT_EQ(p.to_payload_string(), c.payload) << c.lane;
    }
    unsetenv("ACME_EMAIL");

    struct Verb {
        const char* lane;
        const char* verb;
    };
    // An unknown lane, or a known one in other case such as "Http01", ends as the manual DNS
    // command.
    for (auto [lane, verb] : {Verb{"http01", "acme_http01"}, Verb{"direct_dns", "acme_dns01_direct"},
                              Verb{"delegated_dns", "acme_dns01_delegated"},
                              Verb{"local_dns", "acme_dns01_manual"}, Verb{"builtin_ca", "internal_ca"},
                              Verb{"Http01", "acme_dns01_manual"}, Verb{"x", "acme_dns01_manual"}})
        EXPECT_EQ(payload_for_lane(inputs(lane), false).command_name(), verb) << lane;

    // The default key type and chain do not show in the http01 payloads above; values that differ
    // from the defaults must reach the command.
    auto rsa = inputs("http01");
    rsa.config.key_type = "rsa_2048";
    rsa.config.preferred_chain = "ISRG Root X1";
    auto http = std::get<cmd::AcmeHttp01>(payload_for_lane(rsa, false).value());
    EXPECT_EQ(http.key_type, "rsa_2048");
    EXPECT_EQ(http.preferred_chain, "ISRG Root X1");

    // break_glass overrides the lane: an http01 request becomes an internal CA command, and the
    // reuse request is dropped along with its port.
    auto glass = inputs("http01");
    glass.break_glass = true;
    auto ca = std::get<cmd::InternalCa>(payload_for_lane(glass, true).value());
    EXPECT_TRUE(ca.break_glass);
    EXPECT_FALSE(ca.key_reuse);
    EXPECT_FALSE(ca.serve_port);

    // An empty install path is left unset for direct_dns but stays an empty string for http01.
    auto empty = inputs("direct_dns");
    empty.install_path.clear();
    EXPECT_FALSE(std::get<cmd::AcmeDns01Direct>(payload_for_lane(empty, false).value()).install_path);
    empty.lane = "http01";
    EXPECT_EQ(std::get<cmd::AcmeHttp01>(payload_for_lane(empty, false).value()).install_path, "");
}

TEST(ProfileConfig, Defaults) {
    {
        // A variable that is set but empty is respected; only an unset one brings in the built-in
        // address.
        setenv("ACME_EMAIL", "", 1);
        EXPECT_EQ(default_profile_config().email, "");
    }
    unsetenv("ACME_EMAIL");
    auto d = default_profile_config();
    EXPECT_FALSE(d.email.empty());
    EXPECT_EQ(d.key_type, "ecdsa_p384");
    EXPECT_EQ(d.preferred_chain, "default");
    EXPECT_EQ(d.provider_id, "letsencrypt");
    EXPECT_FALSE(d.staging);
    EXPECT_FALSE(d.keep_private_key);
}

TEST(Ports, CommandPortAndDirectory) {
    EXPECT_EQ(command_port(443), 443);
    // Zero is a present value here, unlike 70000 and -1, which lie outside the 16-bit port range
    // and give no value.
    EXPECT_EQ(command_port(0), 0);
    EXPECT_FALSE(command_port(70000));
    EXPECT_FALSE(command_port(-1));
    EXPECT_EQ(directory_of("/srv/tls/site/cert.pem"), "/srv/tls/site");
    // A file directly under the root gives an empty directory, which is distinct from the missing
    // value for a path without a slash.
    EXPECT_EQ(directory_of("/cert.pem"), "");
    EXPECT_FALSE(directory_of("cert.pem"));
}

TEST(RenewalDomains, NamesAndExclusions) {
    // The subject leads, everything is lower-cased, and a SAN that repeats it is dropped.
    EXPECT_EQ(lifecycle::renewal_domains("Shop.Example", R"(["SHOP.example","api.example"])"),
              (V{"shop.example", "api.example"}));
    // SAN text that does not parse, or parses to something other than an array, leaves the subject
    // alone.
    EXPECT_EQ(lifecycle::renewal_domains("A", "not json"), V{"a"});
    EXPECT_EQ(lifecycle::renewal_domains("A", R"({"x":1})"), V{"a"});
    EXPECT_EQ(lifecycle::renewal_domains("A", R"(["", "b"])"), (V{"a", "", "b"}));
    EXPECT_EQ(lifecycle::renewal_domains("A", std::nullopt), V{"a"});
    // The first name survives even when it is excluded: "a.x" stays and only "b.x" goes.
    // Exclusions match without regard to case.
    EXPECT_EQ(lifecycle::apply_renewal_exclusions({"a.x", "b.x", "c.x"}, {"A.X", "B.X"}),
              (V{"a.x", "c.x"}));
    EXPECT_EQ(lifecycle::apply_renewal_exclusions({"a", "b"}, {}), (V{"a", "b"}));
    // Case folding covers ASCII only. The bytes are an upper-case and a lower-case e with acute
    // accent, which do not match, so the name stays.
    EXPECT_EQ(lifecycle::apply_renewal_exclusions({"a", "\xc3\x89x"}, {"\xc3\xa9x"}),
              (V{"a", "\xc3\x89x"}));
}

}  // namespace
