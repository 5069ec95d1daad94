// Policy status and verification decisions: the two read-only reports.
#include <gtest/gtest.h>

#include "policy_status/v1.hpp"
#include "read_check.hpp"
#include "verification_decision/v1.hpp"

namespace {

using wire::DateTime;
using wiretest::check_read;
namespace ps = wire::policy_status::v1;
namespace vd = wire::verification_decision::v1;

// The validated text is placed between quotes already present, so it is passed bare. The extra
// text follows the last member and needs its own leading comma.
std::string status_with(const std::string& validated, const std::string& extra) {
    return R"({"event_type":"acceptance_policy_applied","fleet_scope":"prod","envelope_version":7,"policy_generated_at":"2025-06-01T00:00:00Z","validated_at":")" +
           validated + R"(","signing_key_id":"0123456789abcdef")" + extra + "}";
}

// All six members are required here, unlike in a scan, so even the array form cannot be shortened:
// five elements are refused, and a seventh is trailing text.
TEST(PolicyStatusRead, Table) {
    // The validation time is 01:04:05 UTC. One row writes it as 03:04:05+02:00 and another with Z,
    // and both must give this value.
    ps::PolicyStatus ok{"acceptance_policy_applied",
                        "prod",
                        7,
                        DateTime::from_civil(2025, 6, 1),
                        DateTime::from_civil(2025, 6, 1, 1, 4, 5),
                        "0123456789abcdef"};
    ps::PolicyStatus max = ok;
    // The largest unsigned 64-bit value, 18446744073709551615, has to be read exactly. Going
    // through a double would round it up to 2^64.
    max.envelope_version = UINT64_MAX;
    std::string max_text = status_with("2025-06-01T01:04:05Z", "");
    // Only envelope_version matches ":7,", and the replacement puts the colon and comma back. The
    // number is edited in as text so that all its digits reach the reader.
    max_text.replace(max_text.find(":7,"), 3, ":18446744073709551615,");
    // One above the maximum, 18446744073709551616, is reported as a floating point number, while
    // -1 is reported as an integer of invalid value. An unknown member is refused even when its
    // value is null. Several refusal texts stop right after the faulty member: the fault is
    // reported as it is met, before missing members are looked for. For the same reason the row
    // that puts a null validated_at in front of the good one fails on the null, not on the
    // repetition.
    struct {
        std::string input;
        std::optional<ps::PolicyStatus> expect;
        const char* error;
    } cases[] = {
        {status_with("2025-06-01T03:04:05+02:00", ""), ok, nullptr},
        {status_with("2025-06-01T01:04:05Z", ""), ok, nullptr},
        {max_text, max, nullptr},
        {R"(["acceptance_policy_applied","prod",7,"2025-06-01T00:00:00Z","2025-06-01T01:04:05Z","0123456789abcdef"])",
         ok, nullptr},
        {status_with("2025-06-01T01:04:05Z", R"(,"note":null)"), std::nullopt,
         "unknown field `note`, expected one of `event_type`, `fleet_scope`, `envelope_version`, "
         "`policy_generated_at`, `validated_at`, `signing_key_id`"},
        {status_with("2025-06-01T01:04:05", ""), std::nullopt, "*"},
        {R"({"event_type":"e","fleet_scope":"f","envelope_version":1,"policy_generated_at":"2025-06-01T00:00:00Z","validated_at":"2025-06-01T00:00:00Z"})",
         std::nullopt, "missing field `signing_key_id`"},
        {R"({"event_type":"e","fleet_scope":"f","envelope_version":1.0})", std::nullopt,
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"event_type":"e","fleet_scope":"f","envelope_version":"1"})", std::nullopt,
         "invalid type: string \"1\", expected u64"},
        {R"({"event_type":"e","fleet_scope":"f","envelope_version":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"({"event_type":"e","event_type":"e"})", std::nullopt, "duplicate field `event_type`"},
        {R"({"event_type":"e","fleet_scope":"f","envelope_version":18446744073709551616})",
         std::nullopt, "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {status_with("2025-06-01T01:04:05Z", "").replace(0, 1, R"({"validated_at":null,)"),
         std::nullopt, "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {R"({"fleet_scope":"f","envelope_version":1,"policy_generated_at":"2025-06-01T00:00:00Z","validated_at":"2025-06-01T00:00:00Z","signing_key_id":"k"})",
         std::nullopt, "missing field `event_type`"},
        {R"(["e","f",1,"2025-06-01T00:00:00Z","2025-06-01T00:00:00Z","k","x"])", std::nullopt,
         "trailing characters"},
        {R"(["e","f",1,"2025-06-01T00:00:00Z","2025-06-01T00:00:00Z"])", std::nullopt,
         "invalid length 5, expected struct PolicyStatus with 6 elements"},
    };
    for (const auto& c : cases) {
        check_read<ps::PolicyStatus>(ps::read_policy_status, c.input, c.expect, c.error);
    }
}

// Holds the six required members. The two accept flags are opposite, so mixing them up cannot pass
// unnoticed. Because mode is already present, a row that appends a second one tests duplicates.
std::string decision_with(const std::string& extra) {
    return R"({"event_type":"verification_decision","mode":"enforce","local_resource_uri":"spiffe://td/r","would_accept":false,"observed_accept":true,"evaluated_at":"2025-06-01T00:00:00Z")" +
           extra + "}";
}

// Three structs cover the accepted rows: only the required members, a policy version of zero, and
// the peer details filled in.
TEST(VerificationDecisionRead, Table) {
    // Must agree with decision_with(""), which is the text it is compared with. The peer lists
    // stay empty and the optional members absent.
    vd::VerificationDecision minimal;
    minimal.event_type = "verification_decision";
    minimal.mode = "enforce";
    minimal.local_resource_uri = "spiffe://td/r";
    minimal.would_accept = false;
    minimal.observed_accept = true;
    minimal.evaluated_at = DateTime::from_civil(2025, 6, 1);
    vd::VerificationDecision zero = minimal;
    // Zero is a version like any other and must not compare equal to an absent one, which is what
    // null gives.
    zero.policy_version = 0;
    // Fills the four peer lists, the subject, the chain flag and the reason. The policy version
    // stays absent, as the matching text does not mention it.
    vd::VerificationDecision filled = minimal;
    filled.peer_uri_sans = {"spiffe://td/p"};
    filled.peer_dns_names = {"p.example"};
    filled.peer_subject_dn = "CN=p";
    filled.peer_leaf_ekus = {"clientAuth"};
    filled.peer_chain_fingerprints_sha256 = {"aa", "bb"};
    filled.chain_validated = true;
    filled.reason = "no matcher";

    // Null is accepted for peer_subject_dn and policy_version, but refused for the peer lists and
    // for chain_validated, although all of these may be left out. The array form has 20 elements
    // with the required evaluated_at last, so 19 are refused and a 21st is trailing text. A
    // repeated member is refused even if the first value was null. Where several members are
    // missing, the error names the first in declared order: without mode, observed_accept and
    // evaluated_at, it names mode. The "June" row swaps out exactly the 20 characters of the
    // timestamp.
    struct {
        std::string input;
        std::optional<vd::VerificationDecision> expect;
        const char* error;
    } cases[] = {
        {decision_with(""), minimal, nullptr},
        {decision_with(R"(,"peer_subject_dn":null,"policy_version":null)"), minimal, nullptr},
        {decision_with(R"(,"policy_version":0)"), zero, nullptr},
        {decision_with(
             R"(,"peer_uri_sans":["spiffe://td/p"],"peer_dns_names":["p.example"],"peer_subject_dn":"CN=p","peer_leaf_ekus":["clientAuth"],"peer_chain_fingerprints_sha256":["aa","bb"],"chain_validated":true,"reason":"no matcher")"),
         filled, nullptr},
        {decision_with(R"(,"peer_uri_sans":null)"), std::nullopt,
         "invalid type: null, expected a sequence"},
        {decision_with(R"(,"chain_validated":"true")"), std::nullopt,
         "invalid type: string \"true\", expected a boolean"},
        {decision_with(R"(,"policy_version":"3")"), std::nullopt,
         "invalid type: string \"3\", expected u64"},
        {decision_with(R"(,"policy_version":1.0)"), std::nullopt,
         "invalid type: floating point `1.0`, expected u64"},
        {decision_with(R"(,"policy_version":-1)"), std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {decision_with(R"(,"peer_dns_names":[1])"), std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {decision_with(R"(,"chain_validated":null)"), std::nullopt,
         "invalid type: null, expected a boolean"},
        {decision_with(R"(,"mode":"shadow")"), std::nullopt, "duplicate field `mode`"},
        {decision_with(R"(,"peer_subject_dn":null,"peer_subject_dn":"CN=p")"), std::nullopt,
         "duplicate field `peer_subject_dn`"},
        {R"({"event_type":"e","mode":"m","local_resource_uri":"u","would_accept":true,"evaluated_at":"2025-06-01T00:00:00Z"})",
         std::nullopt, "missing field `observed_accept`"},
        {R"({"event_type":"e","local_resource_uri":"u","would_accept":true})", std::nullopt,
         "missing field `mode`"},
        {R"(["verification_decision","enforce","spiffe://td/r",[],[],null,null,[],[],null,null,null,false,null,null,null,false,true,null,"2025-06-01T00:00:00Z"])",
         minimal, nullptr},
        {R"(["e","m","u",[],[],null,null,[],[],null,null,null,false,null,null,null,true,true,null,"2025-06-01T00:00:00Z",1])",
         std::nullopt, "trailing characters"},
        {decision_with(R"(,"fleet_scope":"prod")"), std::nullopt, "*"},
        {R"({"event_type":"e","mode":"m","local_resource_uri":"u","observed_accept":true,"evaluated_at":"2025-06-01T00:00:00Z"})",
         std::nullopt, "missing field `would_accept`"},
        {R"({"mode":"m"})", std::nullopt, "missing field `event_type`"},
        {R"({"event_type":"e","mode":"m","local_resource_uri":"u","would_accept":true,"observed_accept":true})",
         std::nullopt, "missing field `evaluated_at`"},
        {decision_with("").replace(decision_with("").find("2025-06-01T00:00:00Z"), 20, "June"),
         std::nullopt, "*"},
        {R"(["e","m","u",[],[],null,null,[],[],null,null,null,false,null,null,null,true,true,null])",
         std::nullopt, "invalid length 19, expected struct VerificationDecision with 20 elements"},
    };
    for (const auto& c : cases) {
        check_read<vd::VerificationDecision>(vd::read_verification_decision, c.input, c.expect,
                                             c.error);
    }
}

}  // namespace
