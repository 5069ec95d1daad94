/*
 * Covers enrollment in both directions: reading a request from JSON, validating its fields, and
 * writing the response. Reading and validation are separate steps, and reading alone applies no
 * length or hostname rule. The request tests start from a shared minimal request and change just
 * the fields they are about.
 */
#include "enroll/v1.hpp"

#include <gtest/gtest.h>

#include "read_check.hpp"

namespace {

using namespace wire::enroll::v1;
using wiretest::check_read;

// Sets the three members a request cannot do without and leaves the others at their defaults. The
// table compares it with a body holding just these three, so it also pins what absent members read
// as.
EnrollRequest base() {
    EnrollRequest r;
    r.csr_pem = "CSR";
    r.enrollment_token = "tok";
    r.hostname = "h.example";
    return r;
}

// Puts extra in front of the closing brace, so it must be empty or start with a comma, as in
// ,"usage":"server". The three values must stay the same as those in base().
std::string body(const std::string& extra) {
    return R"({"csr_pem":"CSR","enrollment_token":"tok","hostname":"h.example")" + extra + "}";
}

// Null is accepted for segment, location and labels, where it equals leaving them out, but refused
// for environment and usage, which may be absent yet must be strings when given. The messages for
// arrays of three and of five elements both say length 5, so that number is not a count of the
// elements sent.
TEST(EnrollRequestRead, Table) {
    EnrollRequest empty_env = base();
    empty_env.environment = "";
    EnrollRequest placed = base();
    placed.segment = "dmz";
    placed.location = "fra";
    // The input sends label a twice, first 1 and then 2, and the later value wins. A repeated
    // member of the request itself, such as hostname, is refused instead.
    placed.labels = std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}};
    EnrollRequest arr = base();
    arr.environment = "staging";
    arr.usage = "server";

    struct {
        std::string input;
        std::optional<EnrollRequest> expect;
        const char* error;
    } cases[] = {
        {body(""), base(), nullptr},
        {body(R"(,"environment":"")"), empty_env, nullptr},
        {body(R"(,"segment":null,"location":null,"labels":null)"), base(), nullptr},
        {body(R"(,"segment":"dmz","location":"fra","labels":{"b":"1","a":"1","a":"2"})"), placed,
         nullptr},
        {R"(["CSR","tok","h.example","staging","server",null,null,null])", arr, nullptr},
        {body(R"(,"environment":null)"), std::nullopt, "invalid type: null, expected a string"},
        {body(R"(,"usage":null)"), std::nullopt, "invalid type: null, expected a string"},
        {body(R"(,"labels":{"a":null})"), std::nullopt, "invalid type: null, expected a string"},
        {body(R"(,"labels":{})"),
         [] {
             // An empty object yields a map that is set but empty, whereas null leaves labels as
             // base() has them.
             EnrollRequest r = base();
             r.labels = std::map<std::string, std::string>{};
             return r;
         }(),
         nullptr},
        {R"(["CSR","tok","h.example"])", std::nullopt,
         "invalid length 5, expected struct EnrollRequest with 8 elements"},
        {R"(["CSR","tok","h.example","staging","server",null,null,null,null])", std::nullopt,
         "trailing characters"},
        {R"({"csr_pem":"CSR","enrollment_token":"tok"})", std::nullopt, "missing field `hostname`"},
        {body(R"(,"labels":{"a":1})"), std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {body(R"(,"labels":[])"), std::nullopt, "*"},
        {body(R"(,"extra":"")"), std::nullopt,
         "unknown field `extra`, expected one of `csr_pem`, `enrollment_token`, `hostname`, "
         "`environment`, `usage`, `segment`, `location`, `labels`"},
        {R"({"csr_pem":"CSR","hostname":"h"})", std::nullopt, "missing field `enrollment_token`"},
        {R"({"enrollment_token":"t"})", std::nullopt, "missing field `csr_pem`"},
        {body(R"(,"hostname":"again")"), std::nullopt, "duplicate field `hostname`"},
        {R"({"csr_pem":1,"enrollment_token":"t","hostname":"h"})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {R"(["CSR","tok","h.example","staging","server"])", std::nullopt,
         "invalid length 5, expected struct EnrollRequest with 8 elements"},
    };
    for (const auto& c : cases) {
        check_read<EnrollRequest>(read_enroll_request, c.input, c.expect, c.error);
    }
}

// No result means the request is valid. The limits are 64 characters for environment and 32 for
// usage, and both may be empty. A leading wildcard label passes while a trailing dot does not. The
// last row breaks two rules and reports the hostname, so that check comes first.
TEST(EnrollRequestValidate, Table) {
    struct {
        std::string hostname, environment, usage;
        std::optional<std::string> result;
    } rows[] = {
        {"h.example", "production", "client_mtls", std::nullopt},
        {"*.h.example", "", "", std::nullopt},
        {"h.example.", "production", "client_mtls", "invalid hostname"},
        {"", "production", "client_mtls", "invalid hostname"},
        {"h", std::string(64, 'e'), std::string(32, 'u'), std::nullopt},
        {"h", std::string(65, 'e'), "u", "field exceeds maximum length"},
        {"h", "e", std::string(33, 'u'), "field exceeds maximum length"},
        {"bad host", std::string(65, 'e'), "u", "invalid hostname"},
    };
    for (const auto& r : rows) {
        EnrollRequest req = base();
        req.hostname = r.hostname;
        req.environment = r.environment;
        req.usage = r.usage;
        // Prints the length of environment, since a run of 64 or 65 equal letters is hard to tell
        // apart by eye.
        EXPECT_EQ(req.validate(), r.result) << r.hostname << " " << r.environment.size();
    }
}

// An unset re_enrollment_token is written as null, not left out, so the response has the same six
// members either way.
TEST(EnrollResponseWrite, AllSixMembers) {
    EnrollResponse r;
    r.agent_id = "a1";
    r.cert_pem = "CERT";
    r.resource_spiffe_uri = "spiffe://td/r";
    r.acceptance_policy.envelope_version = "1";
    r.acceptance_policy.trust_domain = "td";
    r.acceptance_policy.fleet_scope = "fleet";
    r.acceptance_policy.version = 3;
    r.acceptance_policy.generated_at = wire::DateTime::from_civil(2025, 1, 2, 3, 4, 5);
    r.acceptance_policy.signature = {"ES256", "0123456789abcdef", "sig"};
    r.acceptance_policy_signer = "PUB";
    // The policy list was not filled above and still appears, as an empty array.
    const std::string policy =
        R"({"envelope_version":"1","trust_domain":"td","fleet_scope":"fleet","version":3,"generated_at":"2025-01-02T03:04:05Z","policies":[],"signature":{"alg":"ES256","kid":"0123456789abcdef","value":"sig"}})";
    EXPECT_EQ(
        write(r),
        R"({"agent_id":"a1","cert_pem":"CERT","resource_spiffe_uri":"spiffe://td/r","re_enrollment_token":null,"acceptance_policy":)" +
            policy + R"(,"acceptance_policy_signer":"PUB"})");
    // Once set, the token is written as a string in place of the null.
    r.re_enrollment_token = "again";
    EXPECT_NE(write(r).find(R"("re_enrollment_token":"again")"), std::string::npos);
}

}  // namespace
