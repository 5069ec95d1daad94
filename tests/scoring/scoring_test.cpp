/*
 * Checks the scoring of a scanned host from the scan document to the final score, tier and
 * verification code. Enrichment derives findings from the JSON scan and adds them to those an
 * agent already sent; calculate turns the failures into a score and tier names its band. Other
 * tests pin the stored JSON form of findings, with one reader that rejects the whole text on an
 * error and one that drops bad entries singly. The helpers reduce findings to "check=status"
 * strings, so most comparisons cover names, results and order but not severity or wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "scoring/findings.hpp"
#include "scoring/verification.hpp"
#include "support/scoped_env.hpp"

using scoring::Finding;
using scoring::FindingStatus;
using J = nlohmann::json;

namespace {

// Keeps the order of the findings, which the tests that look at the first or last entry depend on.
std::vector<std::string> checks(const std::vector<Finding>& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f.check + "=" + std::string(scoring::wire_name(f.status)));
    return out;
}

// The starting list is taken by value because enrich_findings changes it in place; the caller's
// own list stays as it was.
std::vector<std::string> enriched(const J& scan, std::string host = "api.example.com",
                                  std::vector<Finding> start = {}) {
    scoring::enrich_findings(start, host, scan);
    return checks(start);
}

// Only the check's name and its deduction matter to the score tests, so the other fields are
// fixed. Tests that need another status overwrite it afterwards.
Finding fail(std::string check, int deduction) {
    return Finding{"x", std::move(check), FindingStatus::Fail, scoring::Severity::High, deduction,
                   "", ""};
}

}  // namespace

// An empty document yields no findings. A certificate with just a subject yields the six checks
// listed, and none about names or the chain, since it has neither sans nor chain data.
TEST(Scoring, EnrichmentAddsOnlyTheChecksTheDocumentAllows) {
    EXPECT_TRUE(enriched(J::object()).empty());
    EXPECT_EQ(enriched({{"certificate", {{"subject", "x"}}}}),
              (std::vector<std::string>{"weak_key_rsa=pass", "weak_key_ecdsa=pass",
                                        "weak_signature_sha1=pass", "weak_signature_md5=pass",
                                        "self_signed=pass", "cert_expiring_7d=pass"}));
    // A Vesko's own finding for a check stays, and no second one is added.
    std::vector<Finding> own{{"certificate", "weak_key_rsa", FindingStatus::Pass,
                              scoring::Severity::Critical, 25, "d", "r"}};
    // The agent's pass stands even though the document describes a 1024-bit RSA key: enrichment
    // goes by the name of a check already present, not by its result.
    auto out = enriched({{"certificate", {{"key_type", "RSA"}, {"key_size", 1024}}}}, "h", own);
    EXPECT_EQ(out.front(), "weak_key_rsa=pass");
    EXPECT_EQ(std::count(out.begin(), out.end(), "weak_key_rsa=pass"), 1);
}

TEST(Scoring, CertificateChecksFollowTheirRules) {
    struct Case {
        J cert;
        std::string expect;
    };
    // Some rows show edges that are easy to miss. An RSA key without a size fails, while the type
    // name "rsa" in lower case is not treated as RSA. Issuer and subject are compared without
    // outer spaces or letter case. The 7-day check fails from 0 to 7 days; a negative count or
    // is_expired passes it, because that certificate is no longer about to expire.
    const Case cases[] = {
        {{{"key_type", "RSA"}}, "weak_key_rsa=fail"},
        {{{"key_type", "rsa"}, {"key_size", 512}}, "weak_key_rsa=pass"},
        {{{"key_type", "ECDSA"}, {"key_size", 255}}, "weak_key_ecdsa=fail"},
        {{{"key_type", "ECDSA"}, {"key_size", 256}}, "weak_key_ecdsa=pass"},
        {{{"sig_alg", "sha1WithRSA"}}, "weak_signature_sha1=fail"},
        {{{"sig_alg", "md5"}}, "weak_signature_md5=fail"},
        {{{"issuer", " Foo "}, {"subject", "foo"}}, "self_signed=info"},
        {{{"days_to_expiry", 7}}, "cert_expiring_7d=fail"},
        {{{"days_to_expiry", 0}}, "cert_expiring_7d=fail"},
        {{{"days_to_expiry", 8}}, "cert_expiring_7d=pass"},
        {{{"days_to_expiry", -1}}, "cert_expiring_7d=pass"},
        {{{"days_to_expiry", 3}, {"is_expired", true}}, "cert_expiring_7d=pass"},
        {{{"sans", {"*.example.com"}}}, "cert_name_mismatch=pass"},
        {{{"sans", {"example.com"}}}, "cert_name_mismatch=fail"},
    };
    for (const auto& c : cases) {
        auto out = enriched({{"certificate", c.cert}});
        // Searches the whole list, since other checks are added beside the expected one.
        EXPECT_NE(std::find(out.begin(), out.end(), c.expect), out.end()) << c.cert.dump();
    }
    // Wildcards cover exactly one further label, in any letter case.
    EXPECT_EQ(enriched({{"certificate", {{"sans", {"*.example.com"}}}}}, "API.Example.COM").front(),
              "cert_name_mismatch=pass");
    // "a.b" is two labels in front of example.com, one more than the wildcard covers. The next
    // case has none, so the bare domain fails too. The name check comes first in the list here,
    // which is why front() finds it.
    EXPECT_EQ(enriched({{"certificate", {{"sans", {"*.example.com"}}}}}, "a.b.example.com").front(),
              "cert_name_mismatch=fail");
    EXPECT_EQ(enriched({{"certificate", {{"sans", {"*.example.com"}}}}}, "example.com").front(),
              "cert_name_mismatch=fail");
    // A failed 7-day check drops the Vesko's 30-day warning.
    std::vector<Finding> own{{"certificate", "cert_expiring_30d", FindingStatus::Warn,
                              scoring::Severity::Medium, 0, "", ""}};
    // Two days left fails the 7-day check, and the weaker 30-day warning about the same expiry is
    // then removed from the list the agent sent.
    auto out = enriched({{"certificate", {{"days_to_expiry", 2}}}}, "h", own);
    EXPECT_EQ(std::count(out.begin(), out.end(), "cert_expiring_30d=warn"), 0);
}

TEST(Scoring, ChainAndCipherChecks) {
    // The chain key is present but null. That is reported as information, not as a failure.
    auto null_chain = enriched({{"certificate", {{"subject", "a"}, {"issuer", "b"}, {"chain", nullptr}}}});
    EXPECT_EQ(null_chain.back(), "chain_incomplete=info");
    J chain = {{"subject", "leaf"},
                  {"issuer_dn", "CN=I"},
                  {"chain", {{{"subject_dn", "CN=I"}, {"issuer_dn", "CN=R"}, {"not_after", "2000-01-01T00:00:00Z"}},
                             {{"subject_dn", "CN=R"}, {"issuer_dn", "CN=R"}, {"not_after", "x"}}}}};
    auto out = enriched({{"certificate", chain}});
    EXPECT_EQ(std::vector<std::string>(out.end() - 3, out.end()),
              (std::vector<std::string>{"chain_incomplete=pass", "chain_order_wrong=pass",
                                        "intermediate_expired=fail"}));
    // With issuer_dn emptied, the leaf offers only "CN=I, O=x", which is not the first entry's
    // subject "CN=I", so the order check turns to fail.
    chain["issuer_dn"] = "";
    chain["issuer"] = "CN=I, O=x";
    out = enriched({{"certificate", chain}});
    EXPECT_EQ(*(out.end() - 2), "chain_order_wrong=fail");

    struct Case {
        J ciphers;
        std::vector<std::string> expect;
    };
    // DES-CBC3-SHA is Triple DES and counts for that check alone, not as critical. Export and
    // anonymous (ADH) suites are critical. Rows without a protocol get no forward secrecy finding,
    // and neither does the TLS 1.3 row.
    const Case cases[] = {
        {J::array({{{"name", "DES-CBC3-SHA"}}}), {"weak_cipher_critical=pass", "weak_cipher_3des=fail"}},
        {J::array({{{"name", "EXP-RC4-MD5"}}}), {"weak_cipher_critical=fail", "weak_cipher_3des=pass"}},
        {J::array({{{"name", "ADH-AES128-SHA"}}}), {"weak_cipher_critical=fail", "weak_cipher_3des=pass"}},
        {J::array({{{"name", "TLS_AES_128_GCM_SHA256"}, {"protocol", "TLS 1.3"}}}),
         {"weak_cipher_critical=pass", "weak_cipher_3des=pass"}},
        {J::array({{{"name", "EDH-RSA-AES256-SHA"}, {"protocol", "TLS 1.2"}}}),
         {"weak_cipher_critical=pass", "weak_cipher_3des=pass", "no_forward_secrecy=fail"}},
    };
    for (const auto& c : cases) EXPECT_EQ(enriched({{"ciphers", c.ciphers}}), c.expect) << c.ciphers.dump();
    std::vector<Finding> l;
    // TLS 1.0 and 1.1 offer only suites with plain RSA key exchange, while TLS 1.2 has an ECDHE
    // one. The description therefore names the first two versions and leaves out the third.
    scoring::enrich_findings(l, "h",
                             {{"ciphers", {{{"name", "AES128-SHA"}, {"protocol", "TLS 1.0"}},
                                           {{"name", "AES256-SHA"}, {"protocol", "TLS 1.1"}},
                                           {{"name", "ECDHE-RSA-AES"}, {"protocol", "TLS 1.2"}}}}});
    EXPECT_EQ(l.back().description, "No forward secrecy ciphers available on TLS 1.0, TLS 1.1");
}

TEST(Scoring, ScoreAndTier) {
    EXPECT_EQ(scoring::calculate({}), 100);
    auto warn = fail("w", 5);
    warn.status = FindingStatus::Warn;
    // 100 - 25 - 15 = 60. The warning carries a deduction of 5, but only failures are subtracted.
    EXPECT_EQ(scoring::calculate({fail("a", 25), fail("b", 15), warn}), 60);
    EXPECT_EQ(scoring::calculate({fail("a", 25), fail("b", 25), fail("c", 25), fail("d", 25)}), 0);
    // A failed cert_revoked brings the score to 0 by itself, even with a deduction of 0.
    EXPECT_EQ(scoring::calculate({fail("cert_revoked", 0)}), 0);
    auto passed = fail("cert_name_mismatch", 25);
    passed.status = FindingStatus::Pass;
    // The passed check keeps its deduction of 25 without effect: 100 - 10 = 90.
    EXPECT_EQ(scoring::calculate({passed, fail("a", 10)}), 90);
    // Both sides of each boundary are listed: the tiers begin at 95, 85, 70 and 50. A score above
    // 100 is out of range and falls to "Failing", not to the top tier.
    const std::pair<int, const char*> tiers[] = {{95, "Exceptional"}, {94, "Strong"}, {85, "Strong"},
                                                 {84, "Adequate"},    {70, "Adequate"}, {69, "Weak"},
                                                 {50, "Weak"},        {49, "Failing"},  {0, "Failing"},
                                                 {101, "Failing"}};
    for (auto [s, label] : tiers) EXPECT_EQ(scoring::tier(s).label, label) << s;
}

// Writing and reading back must give an equal list, and the key order of the written text is
// fixed. The reader also takes a positional form, an array of field values with the status as
// {"fail":null}.
TEST(Scoring, FindingJsonRoundTripsAndTheReaderIsStrict) {
    std::vector<Finding> l{{"certificate", "weak_key_rsa", FindingStatus::Fail,
                            scoring::Severity::Critical, 25, "d", "r"}};
    EXPECT_EQ(scoring::read_findings(scoring::write_findings(l)), l);
    EXPECT_EQ(scoring::write_findings(l),
              R"([{"category":"certificate","check":"weak_key_rsa","status":"fail","severity":"critical","deduction":25,"description":"d","remediation":"r"}])");
    EXPECT_EQ(scoring::read_findings(
                  R"([["certificate","weak_key_rsa",{"fail":null},"critical",25,"d","r"]])"),
              l);
    // Older Veskos leave the remediation out: it reads as empty text.
    EXPECT_EQ(
        scoring::read_findings(
            R"([{"category":"c","check":"k","status":"fail","severity":"high","deduction":1,"description":"d"}])")
            .at(0)
            .remediation,
        "");
    // One fault per text: an unknown status, a fractional deduction and a repeated key. Each must
    // make the whole read fail; many JSON parsers would quietly accept the last of them.
    for (
        const char* bad :
        {R"([{"category":"c","check":"k","status":"error","severity":"high","deduction":1,"description":"d","remediation":"r"}])",
         R"([{"category":"c","check":"k","status":"fail","severity":"high","deduction":1.5,"description":"d","remediation":"r"}])",
         R"([{"category":"c","check":"k","check":"k","status":"fail","severity":"high","deduction":1,"description":"d","remediation":"r"}])"})
        EXPECT_THROW(scoring::read_findings(bad), json::ReadError) << bad;
}

// The stored findings text is what the JSON library's dump of the tree
// writes, for every text a finding may carry; text that is not UTF-8 fails
// the same way.
TEST(Scoring, WrittenFindingsAreTheTreesDump) {
    using scoring::Severity;
    // Chosen for what a hand-written JSON writer can get wrong: an empty list, quotes and
    // backslashes, control characters, both ends of the int range, and an embedded NUL. The NUL
    // text is built with an explicit length of 6, since a plain C string would stop at "nul". The
    // minimum is written as a subtraction because 2147483648 does not fit an int.
    const std::vector<std::vector<Finding>> cases = {
        {},
        {{"", "", FindingStatus::Pass, Severity::Info, 0, "", ""}},
        {{"tls", "q\"uote", FindingStatus::Warn, Severity::Low, -3, "back\\slash/", "tab\tnl\n"},
         {"c", "k", FindingStatus::Info, Severity::High, 2147483647, "\x01\x1f\x7f\b\f\r", "é ü"}},
        {{"cert", "emoji", FindingStatus::Fail, Severity::Medium, -2147483647 - 1,
          "\xF0\x9F\x94\x92 lock", std::string("nul\0in", 6)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoring::write_findings(c), scoring::to_json(c).dump()) << c.size();
    // Three kinds of invalid UTF-8: a byte that can never occur, a lead byte without its
    // continuation, and an encoded surrogate.
    for (const std::string bad : {"\xFF", "ok\xC3", "\xED\xA0\x80"}) {
        const std::vector<Finding> l{{"c", "k", FindingStatus::Fail, Severity::High, 1, bad, "r"}};
        std::string expected, got;
        try {
            (void)scoring::to_json(l).dump();
        } catch (const std::exception& e) {
            expected = e.what();
        }
        try {
            (void)scoring::write_findings(l);
        } catch (const std::exception& e) {
            got = e.what();
        }
        // Shows that the library's dump really threw. Otherwise two empty messages would compare
        // equal and the next check would pass for nothing.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
}

TEST(Scoring, VerificationCodes) {
    // A score of 84 gets no code, while 85 below does, so the lower limit lies between them.
    EXPECT_FALSE(scoring::verification_code_for_date("a", 84, "2026-03-01", "k"));
    // Known answers: HMAC-SHA256 over "subject|score|date", first three bytes.
    EXPECT_EQ(scoring::verification_code_for_date("api.example.com", 92, "2026-03-01", "k"),
              "KOR-9A67DD");
    EXPECT_EQ(scoring::verification_code_for_date("api.example.com", 85, "2026-03-01", "k"),
              "KOR-9B8926");
    const auto code = scoring::verification_code_for_date("api.example.com", 92, "2026-03-01", "k");
    ASSERT_TRUE(code);
    // Four characters of "KOR-" plus three bytes as six hex digits make 10. The ASSERT keeps the
    // substr and search below within the text.
    ASSERT_EQ(code->size(), 10u);
    EXPECT_EQ(code->substr(0, 4), "KOR-");
    EXPECT_EQ(code->find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
    // The subject enters the code as written, so another letter case gives another code; so does
    // the following day.
    EXPECT_NE(*code, *scoring::verification_code_for_date("API.example.com", 92, "2026-03-01", "k"));
    EXPECT_NE(*code, *scoring::verification_code_for_date("api.example.com", 92, "2026-03-02", "k"));

    // Empty counts as unset; the deployment's fallback takes over; no built-in key.
    {
        // The secret is present but empty, and the fallback is used all the same. The next block
        // sets both and shows that the secret wins.
        testsupport::ScopedEnv a("BADGE_HMAC_SECRET", "");
        testsupport::ScopedEnv b("KORVANE_BADGE_HMAC_FALLBACK", "fallback-key-22-chars!");
        EXPECT_EQ(scoring::verification_key(), "fallback-key-22-chars!");
    }
    {
        testsupport::ScopedEnv a("BADGE_HMAC_SECRET", "secret");
        testsupport::ScopedEnv b("KORVANE_BADGE_HMAC_FALLBACK", "other");
        EXPECT_EQ(scoring::verification_key(), "secret");
    }
    {
        testsupport::ScopedEnv a("BADGE_HMAC_SECRET", nullptr);
        testsupport::ScopedEnv b("KORVANE_BADGE_HMAC_FALLBACK", nullptr);
        // With neither variable giving a key, the result is empty, and the caller has to deal with
        // having no key.
        EXPECT_FALSE(scoring::verification_key());
    }
}

TEST(Scoring, FindingsReadOneAtATime) {
    // Mixes entries that read cleanly with ones that do not. The third and fourth are failed
    // cert_revoked findings in poor shape: one has an unknown severity, a fractional deduction and
    // no description, the other is an array cut short after the status.
    const J list = J::parse(R"([
        {"category":"c","check":"good","status":"fail","severity":"high","deduction":10,"description":"d"},
        {"category":"c","check":"odd","status":"error","severity":"high","deduction":1,"description":"d"},
        {"category":"c","check":"cert_revoked","status":"fail","severity":"severe","deduction":1.5},
        ["certificate","cert_revoked",{"fail":null}],
        {"category":"c","check":"cert_revoked","status":"warn","severity":"nope"},
        42
    ])");
    std::vector<scoring::UnreadFinding> dropped;
    // Unreadable entries go to the callback instead of ending the read, so one bad entry does not
    // cost the others.
    const auto read =
        scoring::read_findings_each(list, [&](const auto& f) { dropped.push_back(f); });
    // Both damaged revocations are kept, because losing one would lift the score of a revoked
    // certificate. The severity that could not be read becomes Critical, and the score falls to 0.
    EXPECT_EQ(checks(read),
              (std::vector<std::string>{"good=fail", "cert_revoked=fail", "cert_revoked=fail"}));
    EXPECT_EQ(read[1].severity, scoring::Severity::Critical);
    EXPECT_EQ(scoring::calculate(read), 0);
    // Entries 1, 4 and 5, counted from zero, are dropped. Each report carries the position, the
    // check's name where there is one, and the error text.
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].index, 1u);
    EXPECT_EQ(dropped[0].check, "odd");
    EXPECT_NE(dropped[0].error.find("unknown variant `error`"), std::string::npos)
        << dropped[0].error;
    EXPECT_EQ(dropped[1].check, "cert_revoked");  // a warning is no revocation
    EXPECT_EQ(dropped[2].index, 5u);
    dropped.clear();
    // A document that is not an array at all gives an empty list and a single report, so the
    // caller still learns that something was there.
    EXPECT_TRUE(
        scoring::read_findings_each(J("x"), [&](const auto& f) { dropped.push_back(f); }).empty());
    EXPECT_EQ(dropped.size(), 1u);
}
