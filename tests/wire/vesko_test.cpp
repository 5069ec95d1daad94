/*
 * Pins down which JSON texts the command acknowledgement and command result readers accept, the
 * exact messages they refuse with, and the text the result writer produces. The reading tests are
 * tables: each row pairs an input with either an expected value or an expected error, and
 * check_read runs the reader on it. Small builders supply a valid issuance or preflight body, so a
 * row spells out only the members it changes. The writing test goes the other way, comparing text
 * and then reading it back, so reader and writer have to agree. The last tests cover diagnostic
 * names and the position carried by a read error.
 */
#include "vesko/v1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_check.hpp"

namespace {

using namespace wire::vesko::v1;
using wiretest::check_read;

// The list is compared as text, so both the order and the backticks matter. Adding, renaming or
// reordering a result variant in the reader's message means editing this string too.
const char* kNineTags =
    "expected one of `issuance`, `dns_challenge_pending`, `rolled_back`, `revocation`, "
    "`scan_target`, `renewal_abandoned`, `preflight`, `declaration`, `key_adoption`";

// Kept at namespace scope because the table that uses it stores only a const char*, so the string
// behind c_str() has to outlive the row. It is defined after kNineTags, which it reads while being
// initialised.
const std::string kUnknownScanTarget = std::string("unknown variant `Scan_Target`, ") + kNineTags;

// One row of the acknowledgement table. A row either has a value and a null error, or has nullopt
// and an error text; no row has both.
struct AckCase {
    // An owning string rather than a pointer, so that a row can compute its input, as the one with
    // 129 nested brackets does.
    std::string input;
    std::optional<CommandAck> expect;
    // Not owned. The rows here point at string literals, which live for the whole program.
    const char* error;
};

// An acknowledgement can arrive as an object with its members in any order, or as an array in the
// order command_id, status, result, error. A status can be a bare string or a map with a single
// key whose value is null, so "received" and {"received":null} give the same value.
TEST(CommandAckRead, Table) {
    // Shared by the rows that must be indistinguishable after reading: result and error left out,
    // both given as null, members swapped with spaces around the object, and the array form.
    const CommandAck plain{"c1", AckStatus::completed, std::nullopt, std::nullopt};
    // Object and array forms differ on omissions. An object may leave out result and error, but
    // the array needs all four places, so ["c1","completed"] is refused with length 2 and the
    // nulls must be written out. A fifth element is reported as trailing characters, not as a
    // wrong length. In the last row the second bracket stands where command_id belongs, yet the
    // expected error is the nesting limit and not a type mismatch.
    const AckCase cases[] = {
        {R"({"command_id":"c1","status":"completed"})", plain, nullptr},
        {R"({"command_id":"c1","status":"completed","result":null,"error":null})", plain, nullptr},
        {R"( {"status":"completed","command_id":"c1"} )", plain, nullptr},
        {R"({"command_id":"c1","status":"failed"})",
         CommandAck{"c1", AckStatus::failed, std::nullopt, std::nullopt}, nullptr},
        {R"({"command_id":"c1","status":"completed","error":"late"})",
         CommandAck{"c1", AckStatus::completed, std::nullopt, "late"}, nullptr},
        {R"({"command_id":"c1","status":{"received":null}})",
         CommandAck{"c1", AckStatus::received, std::nullopt, std::nullopt}, nullptr},
        {R"({"command_id":"c1","status":"completed","result":{"type":"scan_target","hostname":"h","port":443}})",
         CommandAck{"c1", AckStatus::completed, ScanTarget{"h", 443}, std::nullopt}, nullptr},
        {R"(["c1","completed",null,null])", plain, nullptr},
        {R"({"command_id":"c1","status":"received"})",
         CommandAck{"c1", AckStatus::received, std::nullopt, std::nullopt}, nullptr},
        {R"({"command_id":"c1","status":"completed","result":["scan_target","h",443]})",
         CommandAck{"c1", AckStatus::completed, ScanTarget{"h", 443}, std::nullopt}, nullptr},
        // refusals
        {R"({"command_id":"c1","status":"completed","detail":""})", std::nullopt,
         "unknown field `detail`, expected one of `command_id`, `status`, `result`, `error`"},
        {R"({"command_id":"c1","status":"Completed"})", std::nullopt,
         "unknown variant `Completed`, expected one of `received`, `completed`, `failed`"},
        {R"({"command_id":"c1","status":"done"})", std::nullopt,
         "unknown variant `done`, expected one of `received`, `completed`, `failed`"},
        {R"({"command_id":"c1","status":{"received":{}}})", std::nullopt, "*"},
        {R"({"command_id":"c1","status":{}})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"command_id":"c1","status":3})", std::nullopt,
         "invalid type: integer `3`, expected string or map"},
        {R"({"command_id":"c1","status":null})", std::nullopt,
         "invalid type: null, expected string or map"},
        {R"({"command_id":"c1","status":{"completed":null,"failed":null}})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"command_id":"c1","status":{"done":null}})", std::nullopt,
         "unknown variant `done`, expected one of `received`, `completed`, `failed`"},
        {R"({"command_id":"c1"})", std::nullopt, "missing field `status`"},
        {R"({"status":"failed"})", std::nullopt, "missing field `command_id`"},
        {R"({"command_id":"c1","command_id":"c1","status":"failed"})", std::nullopt,
         "duplicate field `command_id`"},
        {R"({"command_id":null,"status":"failed"})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"({"command_id":"c1","status":"failed"} x)", std::nullopt, "trailing characters"},
        {R"(["c1","completed"])", std::nullopt,
         "invalid length 2, expected struct CommandAck with 4 elements"},
        {R"(["c1","completed",null,null,null])", std::nullopt, "trailing characters"},
        {R"("c1")", std::nullopt, "invalid type: string \"c1\", expected struct CommandAck"},
        // a bad result refuses the whole acknowledgement
        {R"({"command_id":"c1","status":"completed","result":{"type":"revocation"}})", std::nullopt,
         "missing field `cert_serial`"},
        {std::string(129, '[') + std::string(129, ']'), std::nullopt, "recursion limit exceeded"},
    };
    // The expected type is named explicitly because c.expect is already an optional of it.
    for (const auto& c : cases)
        check_read<CommandAck>(read_command_ack, c.input, c.expect, c.error);
}

// Same layout as AckCase, but for a bare result. The expected value can be written as a plain
// variant such as ScanTarget{"h", 443}, which converts to CommandResult inside the optional.
struct ResultCase {
    std::string input;
    std::optional<CommandResult> expect;
    // Not owned. Whatever it points to has to outlive the table, which is why the one computed
    // message is a namespace constant and not a temporary.
    const char* error;
};

// The value that kIssuanceRequired must read as. Only the eight required members are given, in
// declaration order; the other four keep their defaults, which the tests below treat as absent
// strings and a false install_path_rejected. Change this and the JSON text together.
Issuance minimal_issuance() {
    return Issuance{
        "01",           "a.example",   "/etc/tls/a", "2025-01-01T00:00:00Z", "2025-04-01T00:00:00Z",
        "CN=a.example", {"a.example"}, "ab"};
}

// Members only, with no braces, no type tag and no comma at either end, so the reading and writing
// tests can both wrap it. The order is also the order the writer must use, since the writing test
// compares against this text exactly.
const char* kIssuanceRequired =
    R"("serial":"01","domain":"a.example","install_path":"/etc/tls/a","not_before":"2025-01-01T00:00:00Z","not_after":"2025-04-01T00:00:00Z","subject":"CN=a.example","sans":["a.example"],"fingerprint_sha256":"ab")";

// Appends members to a valid issuance. The extra text must be empty or begin with a comma: passing
// ,"restored":true gives an object ending in "fingerprint_sha256":"ab","restored":true and a
// closing brace, while a missing comma would make the JSON malformed and test the wrong thing.
std::string issuance_with(const std::string& extra) {
    return std::string(R"({"type":"issuance",)") + kIssuanceRequired + extra + "}";
}

// Covers what holds for the tagged union itself, whichever variant is chosen. In an object the
// type member may come last, after the variant's own members; in an array the tag must be the
// first element and the variant's values follow by position.
TEST(CommandResultRead, UnionRules) {
    // Lengths in the array messages leave out the tag. ["dns_challenge_pending",null] has two
    // elements but is reported as length 1 against 0 expected. An empty array is refused with the
    // same missing type message as an object without a tag. Tags match by exact case, so
    // Scan_Target is unknown.
    const ResultCase cases[] = {
        {R"({"type":"scan_target","hostname":"h","port":443})", ScanTarget{"h", 443}, nullptr},
        {R"({"hostname":"h","port":443,"type":"scan_target"})", ScanTarget{"h", 443}, nullptr},
        {R"(["scan_target","h",443])", ScanTarget{"h", 443}, nullptr},
        {R"({"type":"dns_challenge_pending"})", DnsChallengePending{}, nullptr},
        {R"(["dns_challenge_pending"])", DnsChallengePending{}, nullptr},
        {R"(["dns_challenge_pending",null])", std::nullopt,
         "invalid length 1, expected 0 elements in sequence"},
        {R"({"hostname":"h","port":443})", std::nullopt, "missing field `type`"},
        {R"([])", std::nullopt, "missing field `type`"},
        {R"({"type":"scan_target","type":"scan_target","hostname":"h","port":1})", std::nullopt,
         "duplicate field `type`"},
        {R"({"type":4})", std::nullopt, "invalid type: integer `4`, expected variant identifier"},
        {R"({"type":"Scan_Target"})", std::nullopt, kUnknownScanTarget.c_str()},
        {"null", std::nullopt, "invalid type: null, expected internally tagged enum CommandResult"},
        {R"("scan_target")", std::nullopt,
         "invalid type: string \"scan_target\", expected internally tagged enum CommandResult"},
        {R"({"type":"dns_challenge_pending","detail":""})", std::nullopt,
         "unknown field `detail`, there are no fields"},
        {R"({"type":"scan_target","hostname":"h","port":1} 1)", std::nullopt,
         "trailing characters"},
    };
    for (const auto& c : cases) {
        check_read<CommandResult>(read_command_result, c.input, c.expect, c.error);
    }
}

// Covers scan_target, revocation and key_adoption, the variants with few members, including how
// strictly integers and booleans are typed.
TEST(CommandResultRead, SmallVariants) {
    // A port is any 32-bit signed integer, so -1 and 70000 are read as they stand; 2147483648 is
    // one past the maximum and is refused as an invalid value. Anything with a fraction or
    // exponent is a wrong type even when whole, and the message shows the parsed number, so 4.43e2
    // is reported as 443.0. Strings are not converted to numbers or booleans. In arrays, optional
    // places at the end may be dropped: ["key_adoption",true] is complete, but without the
    // required adopted it has length 0.
    const ResultCase cases[] = {
        // scan_target: i32 with no narrower range
        {R"({"type":"scan_target","hostname":"h","port":70000})", ScanTarget{"h", 70000}, nullptr},
        {R"({"type":"scan_target","hostname":"h","port":-1})", ScanTarget{"h", -1}, nullptr},
        {R"({"type":"scan_target","hostname":"h","port":-2147483648})", ScanTarget{"h", INT32_MIN},
         nullptr},
        {R"({"type":"scan_target","hostname":"h","port":443.0})", std::nullopt,
         "invalid type: floating point `443.0`, expected i32"},
        {R"({"type":"scan_target","hostname":"h","port":4.43e2})", std::nullopt,
         "invalid type: floating point `443.0`, expected i32"},
        {R"({"type":"scan_target","hostname":"h","port":"443"})", std::nullopt,
         "invalid type: string \"443\", expected i32"},
        {R"({"type":"scan_target","hostname":"h","port":2147483648})", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {R"(["scan_target","h"])", std::nullopt,
         "invalid length 1, expected struct variant CommandResult::ScanTarget with 2 elements"},
        {R"(["scan_target","h",1,2])", std::nullopt,
         "invalid length 3, expected 2 elements in sequence"},
        // revocation
        {R"({"type":"revocation","cert_serial":"0a","acme_revoked":true,"key_destroyed":false})",
         Revocation{"0a", true, false}, nullptr},
        {R"({"type":"revocation","cert_serial":"0a","acme_revoked":true})", std::nullopt,
         "missing field `key_destroyed`"},
        {R"({"type":"revocation","cert_serial":"0a","acme_revoked":"true","key_destroyed":false})",
         std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"revocation","cert_serial":"0a","acme_revoked":true,"key_destroyed":false,"x":1})",
         std::nullopt,
         "unknown field `x`, expected one of `cert_serial`, `acme_revoked`, `key_destroyed`"},
        // key_adoption
        {R"({"type":"key_adoption","adopted":false})", KeyAdoption{false}, nullptr},
        {R"({"type":"key_adoption","adopted":false,"refusal":null})", KeyAdoption{false}, nullptr},
        {R"({"type":"key_adoption","adopted":true,"adopted_algo":"ecdsa-p256","adopted_fingerprint":"ff","refusal":"no"})",
         KeyAdoption{true, "ecdsa-p256", "ff", "no"}, nullptr},
        {R"(["key_adoption",true])", KeyAdoption{true}, nullptr},
        {R"(["key_adoption"])", std::nullopt,
         "invalid length 0, expected struct variant CommandResult::KeyAdoption with 4 elements"},
        {R"({"type":"key_adoption"})", std::nullopt, "missing field `adopted`"},
    };
    for (const auto& c : cases) {
        check_read<CommandResult>(read_command_result, c.input, c.expect, c.error);
    }
}

// Covers the three variants that mix required members with optional or defaulted ones, where
// leaving a member out and giving it as null can have different outcomes.
TEST(CommandResultRead, IssuanceRollbackAbandonment) {
    // Each expected value starts from the minimal issuance and changes only what its row adds, so
    // a mismatch points at the added members.
    Issuance rejected = minimal_issuance();
    rejected.install_path_rejected = true;
    Issuance with_key = minimal_issuance();
    with_key.key_source = "generated";
    // Deliberately not a timestamp: the reader must keep this member as plain text and not parse
    // it as a date.
    with_key.key_generated_at = "yesterday";
    with_key.archived_cert_path = "/archive";
    // An empty list of names is a valid value. The rows further down show that null or a plain
    // string in its place is refused.
    Issuance empty_sans = minimal_issuance();
    empty_sans.sans.clear();

    // When several required members are absent, the first in declaration order is named: the
    // issuance row lacking both domain and sans reports domain. A defaulted member may be left out
    // but not be null, so rolled_back without a reason reads as served_wrong while "reason":null
    // is refused. The map form of an enum is looser here than in an acknowledgement's status:
    // {"reload_ineffective":{}} is accepted as a reason, whereas {"received":{}} is refused as a
    // status.
    const ResultCase cases[] = {
        {issuance_with(""), minimal_issuance(), nullptr},
        {issuance_with(R"(,"key_source":null,"install_path_rejected":false)"), minimal_issuance(),
         nullptr},
        {issuance_with(R"(,"install_path_rejected":true)"), rejected, nullptr},
        {issuance_with(
             R"(,"key_source":"generated","key_generated_at":"yesterday","archived_cert_path":"/archive")"),
         with_key, nullptr},
        {R"({"type":"issuance","serial":"01","domain":"a.example","install_path":"/etc/tls/a","not_before":"2025-01-01T00:00:00Z","not_after":"2025-04-01T00:00:00Z","subject":"CN=a.example","sans":[],"fingerprint_sha256":"ab"})",
         empty_sans, nullptr},
        {issuance_with(R"(,"install_path_rejected":null)"), std::nullopt,
         "invalid type: null, expected a boolean"},
        {issuance_with(R"(,"install_path_rejected":"true")"), std::nullopt,
         "invalid type: string \"true\", expected a boolean"},
        {issuance_with(R"(,"restored":true)"), std::nullopt,
         "unknown field `restored`, expected one of `serial`, `domain`, `install_path`, "
         "`not_before`, `not_after`, `subject`, `sans`, `fingerprint_sha256`, `key_source`, "
         "`key_generated_at`, `install_path_rejected`, `archived_cert_path`"},
        {R"({"type":"issuance","serial":"01","install_path":"/p","not_before":"","not_after":"","subject":"","fingerprint_sha256":""})",
         std::nullopt, "missing field `domain`"},
        {R"({"type":"issuance","serial":"01","domain":"d","install_path":"/p","not_before":"","not_after":"","subject":"","sans":null,"fingerprint_sha256":""})",
         std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"type":"issuance","serial":"01","domain":"d","install_path":"/p","not_before":"","not_after":"","subject":"","sans":"d","fingerprint_sha256":""})",
         std::nullopt, "invalid type: string \"d\", expected a sequence"},
        {R"(["issuance","01","d","/p","a","b","s",[]])", std::nullopt,
         "invalid length 7, expected struct variant CommandResult::Issuance with 12 elements"},
        {R"(["issuance","01","a.example","/etc/tls/a","2025-01-01T00:00:00Z","2025-04-01T00:00:00Z","CN=a.example",["a.example"],"ab"])",
         minimal_issuance(), nullptr},
        {R"(["issuance","01","d","/p","a","b","s",[],"f",null,null,false,null,1])", std::nullopt,
         "invalid length 13, expected 12 elements in sequence"},
        // rolled_back
        {R"({"type":"rolled_back","validation_error":"","restored":true})",
         RolledBack{"", true, RollbackReason::served_wrong}, nullptr},
        {R"({"type":"rolled_back","validation_error":"hook","restored":false,"reason":"deploy_hook_failed"})",
         RolledBack{"hook", false, RollbackReason::deploy_hook_failed}, nullptr},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":{"reload_ineffective":{}}})",
         RolledBack{"x", false, RollbackReason::reload_ineffective}, nullptr},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":null})",
         std::nullopt, "*"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":"Served_Wrong"})",
         std::nullopt,
         "unknown variant `Served_Wrong`, expected one of `served_wrong`, `reload_ineffective`, "
         "`deploy_hook_failed`"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":"served-wrong"})",
         std::nullopt,
         "unknown variant `served-wrong`, expected one of `served_wrong`, `reload_ineffective`, "
         "`deploy_hook_failed`"},
        {R"(["rolled_back"])", std::nullopt,
         "invalid length 0, expected struct variant CommandResult::RolledBack with 3 elements"},
        {R"(["rolled_back","x"])", std::nullopt,
         "invalid length 1, expected struct variant CommandResult::RolledBack with 3 elements"},
        {R"(["rolled_back","x",true])", RolledBack{"x", true, RollbackReason::served_wrong},
         nullptr},
        {R"(["rolled_back","x",true,"served_wrong",1])", std::nullopt,
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":5})",
         std::nullopt, "invalid type: integer `5`, expected string or map"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":{}})",
         std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":{"served_wrong":null,"deploy_hook_failed":null}})",
         std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":{"served_wrong":1}})",
         std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"type":"rolled_back","validation_error":"x","restored":false,"reason":{"Served_Wrong":null}})",
         std::nullopt,
         "unknown variant `Served_Wrong`, expected one of `served_wrong`, `reload_ineffective`, "
         "`deploy_hook_failed`"},
        {R"({"type":"rolled_back","restored":false})", std::nullopt,
         "missing field `validation_error`"},
        {R"(["issuance"])", std::nullopt,
         "invalid length 0, expected struct variant CommandResult::Issuance with 12 elements"},
        // renewal_abandoned
        {R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"abandoned","active_renewal_id":null,"restored":false})",
         RenewalAbandoned{"r", AbandonDisposition::abandoned, std::nullopt, false}, nullptr},
        {R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"correlation_mismatch","active_renewal_id":"r2","restored":true})",
         RenewalAbandoned{"r", AbandonDisposition::correlation_mismatch, "r2", true}, nullptr},
        {R"({"type":"renewal_abandoned","renewal_id":"r","restored":false})", std::nullopt,
         "missing field `disposition`"},
        {R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"abandon_renewal","restored":false})",
         std::nullopt,
         "unknown variant `abandon_renewal`, expected one of `abandoned`, `no_active_lifecycle`, "
         "`correlation_mismatch`"},
        {R"(["renewal_abandoned","r","abandoned"])", std::nullopt,
         "invalid length 3, expected struct variant CommandResult::RenewalAbandoned with 4 "
         "elements"},
        {R"(["renewal_abandoned","r","abandoned",null])", std::nullopt,
         "invalid length 3, expected struct variant CommandResult::RenewalAbandoned with 4 "
         "elements"},
        {R"(["renewal_abandoned","r","no_active_lifecycle",null,true])",
         RenewalAbandoned{"r", AbandonDisposition::no_active_lifecycle, std::nullopt, true},
         nullptr},
        {R"(["renewal_abandoned","r","abandoned",null,true,null])", std::nullopt,
         "invalid length 5, expected 4 elements in sequence"},
        {R"(["renewal_abandoned"])", std::nullopt,
         "invalid length 0, expected struct variant CommandResult::RenewalAbandoned with 4 "
         "elements"},
        {R"(["renewal_abandoned","r"])", std::nullopt,
         "invalid length 1, expected struct variant CommandResult::RenewalAbandoned with 4 "
         "elements"},
        {R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"abandoned"})", std::nullopt,
         "missing field `restored`"},
        {R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"abandoned","restored":null})",
         std::nullopt, "invalid type: null, expected a boolean"},
    };
    // For arrays that are too short, the length in these messages is the index of the first place
    // that has neither a value nor a default, not the number of values given.
    // ["renewal_abandoned","r","abandoned"] supplies two values, but index 2, active_renewal_id,
    // is optional and is passed over; restored at index 3 is required, so the message says length
    // 3. For arrays that are too long, the length is the real count without the tag.
    for (const auto& c : cases) {
        check_read<CommandResult>(read_command_result, c.input, c.expect, c.error);
    }
}

// Covers the variant with the most members, including its nested list of findings, and the small
// declaration variant whose port follows the same integer rules as scan_target.
TEST(CommandResultRead, PreflightAndDeclaration) {
    // Gives the first six members by position: reachable, no fingerprint, one certificate
    // directory, no certificate files, no key file, no deploy hook. The remaining seven keep their
    // defaults. It has to stay equal to what the base text below describes.
    Preflight minimal{true, std::nullopt, {"/etc/tls"}, {}, std::nullopt, false};
    // Three states are kept apart for this member. Absent and null both read as minimal, while an
    // explicit false must give this different value.
    Preflight held = minimal;
    held.held_key_present = false;
    Preflight findings = minimal;
    // The second finding expects an empty detail because its JSON leaves that member out; the same
    // JSON also puts reason before path, showing that order is free inside a finding.
    findings.layout_findings = {
        {"/etc/tls/a.pem", LayoutFindingReason::unsupported_encoding, "not PEM"},
        {"/etc/tls/b.pem", LayoutFindingReason::not_writable, ""}};
    // Required members only, with no braces, so that pf can append to it. Two of them hold
    // defaults-like values on purpose: an empty list and false must still be written out, or the
    // read fails with a missing field.
    const std::string base =
        R"("type":"preflight","served_reachable":true,"cert_dirs":["/etc/tls"],"served_cert_files":[],"deploy_hook_present":false)";
    // As with issuance_with, the extra text must be empty or start with a comma. Adding a member
    // that base already has produces a duplicate, not a replacement.
    auto pf = [&](const std::string& extra) { return "{" + base + extra + "}"; };

    // A repeated key is refused before its value is looked at: appending
    // "served_cert_files":"/a.pem" reports a duplicate, not a string where a list belongs. The row
    // after it therefore writes the whole object out to reach the type check. In arrays,
    // ["preflight",true] reports length 2, because the optional fingerprint at index 1 is passed
    // over and cert_dirs at index 2 is the first required place left empty.
    const ResultCase cases[] = {
        {pf(""), minimal, nullptr},
        {pf(R"(,"held_key_present":null)"), minimal, nullptr},
        {pf(R"(,"held_key_present":false)"), held, nullptr},
        {pf(R"(,"layout_findings":[{"path":"/etc/tls/a.pem","reason":"unsupported_encoding","detail":"not PEM"},{"reason":"not_writable","path":"/etc/tls/b.pem"}])"),
         findings, nullptr},
        {pf(R"(,"served_leaf_sans":null)"), std::nullopt,
         "invalid type: null, expected a sequence"},
        {pf(R"(,"renewal_id":"r")"), std::nullopt,
         "unknown field `renewal_id`, expected one of `served_reachable`, `served_fingerprint`, "
         "`cert_dirs`, `served_cert_files`, `served_key_file`, `deploy_hook_present`, "
         "`served_leaf_sans`, `held_key_present`, `held_key_algo`, `held_key_serves`, "
         "`adoptable_key_path`, `adoptable_key_algo`, `layout_findings`"},
        {pf(R"(,"layout_findings":[{"path":"/a","reason":"other"}])"), std::nullopt,
         "unknown variant `other`, expected one of `combined_cert_and_key`, `multi_cert_bundle`, "
         "`not_writable`, `unsupported_encoding`, `unsearchable_directory`, "
         "`foreign_cert_in_install_dir`"},
        {pf(R"(,"layout_findings":[{"path":"/a","reason":"Not_Writable"}])"), std::nullopt, "*"},
        {pf(R"(,"layout_findings":[{"path":"/a","reason":"not_writable","detail":null}])"),
         std::nullopt, "invalid type: null, expected a string"},
        {pf(R"(,"layout_findings":[{"reason":"not_writable"}])"), std::nullopt,
         "missing field `path`"},
        {pf(R"(,"layout_findings":[{}])"), std::nullopt, "missing field `path`"},
        {pf(R"(,"layout_findings":[{"path":"/a"}])"), std::nullopt, "missing field `reason`"},
        {pf(R"(,"layout_findings":[["/a","not_writable","d",1]])"), std::nullopt,
         "invalid length 4, expected 3 elements in sequence"},
        {pf(R"(,"layout_findings":[{"path":"/a","reason":"not_writable","note":""}])"),
         std::nullopt, "unknown field `note`, expected one of `path`, `reason`, `detail`"},
        {pf(R"(,"held_key_present":"true")"), std::nullopt,
         "invalid type: string \"true\", expected a boolean"},
        {pf(R"(,"served_cert_files":"/a.pem")"), std::nullopt,
         "duplicate field `served_cert_files`"},
        {R"({"type":"preflight","served_reachable":true,"cert_dirs":[],"served_cert_files":"/a.pem","deploy_hook_present":false})",
         std::nullopt, "invalid type: string \"/a.pem\", expected a sequence"},
        {R"({"type":"preflight","served_reachable":true,"cert_dirs":[1],"served_cert_files":[],"deploy_hook_present":false})",
         std::nullopt, "invalid type: integer `1`, expected a string"},
        {pf(R"(,"layout_findings":[["/a"]])"), std::nullopt,
         "invalid length 1, expected struct LayoutFinding with 3 elements"},
        {pf(R"(,"layout_findings":[["/a","not_writable"]])"),
         [] {
             // Repeats minimal's values because the lambda captures nothing. Building the value
             // here lets the row set a late member by name without listing the ones before it.
             Preflight p{true, std::nullopt, {"/etc/tls"}, {}, std::nullopt, false};
             // A finding given as an array may stop after reason, and detail is then empty.
             // Stopping after path is refused with length 1, as the row above shows.
             p.layout_findings = {{"/a", LayoutFindingReason::not_writable, ""}};
             return CommandResult(p);
         }(),
         nullptr},
        {R"({"type":"preflight","served_reachable":true,"served_cert_files":[]})", std::nullopt,
         "missing field `cert_dirs`"},
        {R"({"type":"preflight","served_reachable":"yes","cert_dirs":[],"served_cert_files":[],"deploy_hook_present":false})",
         std::nullopt, "invalid type: string \"yes\", expected a boolean"},
        {R"(["preflight"])", std::nullopt,
         "invalid length 0, expected struct variant CommandResult::Preflight with 13 elements"},
        {R"(["preflight",true])", std::nullopt,
         "invalid length 2, expected struct variant CommandResult::Preflight with 13 elements"},
        {R"(["preflight",true,null,[]])", std::nullopt,
         "invalid length 3, expected struct variant CommandResult::Preflight with 13 elements"},
        {R"(["preflight",true,null,["/etc/tls"],[],null])", std::nullopt,
         "invalid length 5, expected struct variant CommandResult::Preflight with 13 elements"},
        {R"(["preflight",true,null,["/etc/tls"],[],null,false])", minimal, nullptr},
        {R"(["preflight",true,null,[],[],null,false,[],null,null,null,null,null,[],1])",
         std::nullopt, "invalid length 14, expected 13 elements in sequence"},
        // declaration
        {R"({"type":"declaration","hostname":"h","port":65536,"outcome":"no_op"})",
         Declaration{"h", 65536, DeclarationOutcome::no_op}, nullptr},
        {R"({"type":"declaration","hostname":"h","port":-1,"outcome":"changed"})",
         Declaration{"h", -1, DeclarationOutcome::changed}, nullptr},
        {R"({"type":"declaration","hostname":"h","port":2147483648,"outcome":"changed"})",
         std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"declaration","hostname":"h","port":"443","outcome":"changed"})", std::nullopt,
         "invalid type: string \"443\", expected i32"},
        {R"({"type":"declaration","hostname":"h","port":443.0,"outcome":"changed"})", std::nullopt,
         "invalid type: floating point `443.0`, expected i32"},
        {R"({"type":"declaration","hostname":"h","port":null,"outcome":"changed"})", std::nullopt,
         "invalid type: null, expected i32"},
        {R"({"type":"declaration","hostname":"h","port":-2147483649,"outcome":"changed"})",
         std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {R"({"type":"declaration","hostname":"h","outcome":"changed"})", std::nullopt,
         "missing field `port`"},
        {R"({"type":"declaration","hostname":"h","port":1})", std::nullopt,
         "missing field `outcome`"},
        {R"(["declaration","h",1,"changed"])", Declaration{"h", 1, DeclarationOutcome::changed},
         nullptr},
        {R"({"type":"declaration","hostname":"h","port":443,"outcome":"no-op"})", std::nullopt,
         "unknown variant `no-op`, expected `changed` or `no_op`"},
        {R"({"type":"declaration","outcome":"changed"})", std::nullopt, "missing field `hostname`"},
        {R"(["declaration","h",1])", std::nullopt,
         "invalid length 2, expected struct variant CommandResult::Declaration with 3 elements"},
    };
    // The declaration rows mark both ends of the integer range: 65536 and -1 are accepted, while
    // 2147483648 and -2147483649 each lie one step outside and are refused. Their outcome must be
    // spelled no_op; the hyphenated form is an unknown variant.
    for (const auto& c : cases) {
        check_read<CommandResult>(read_command_result, c.input, c.expect, c.error);
    }
}

// Checks the writer in two ways: rows with a text demand that exact output, and every row must
// read back as an equal value. The exact text is what shows whether a member was omitted or
// written with its default, since both would read back the same.
TEST(CommandResultWrite, ExactTextAndRoundTrip) {
    // Sets all four members that minimal_issuance leaves at their defaults, so each of the twelve
    // is away from its default and has to survive the round trip.
    Issuance full = minimal_issuance();
    full.key_source = "reused";
    full.key_generated_at = "2025-01-01";
    full.install_path_rejected = true;
    full.archived_cert_path = "/old";
    // Lists are empty and optionals unset. The expected text still has cert_dirs,
    // served_cert_files and deploy_hook_present, because those are required on reading.
    Preflight pf_min{true, std::nullopt, {}, {}, std::nullopt, false};
    // Fills all thirteen members by position, in the order the reader's unknown-field message
    // lists them. Neighbours of the same type would still compile if swapped, so check the order
    // when adding a member.
    Preflight pf_full{false,
                      "fp",
                      {"/d"},
                      {"/d/c.pem"},
                      "/d/k.pem",
                      true,
                      {"a"},
                      true,
                      "rsa",
                      false,
                      "/k",
                      "ecdsa",
                      {{"/d/c.pem", LayoutFindingReason::multi_cert_bundle, "two"},
                       {"/d", LayoutFindingReason::unsearchable_directory, ""}}};
    // A named string, because the row keeps only the pointer from c_str(); a temporary would be
    // gone before the loop runs.
    const std::string minimal_issuance_text =
        std::string("{\"type\":\"issuance\",") + kIssuanceRequired + "}";
    struct {
        CommandResult value;
        // Null means the exact text is not compared. The two fully filled values use this and are
        // covered by the round trip and the searches after the loop.
        const char* text;
    } rows[] = {
        {DnsChallengePending{}, R"({"type":"dns_challenge_pending"})"},
        {ScanTarget{"h", -5}, R"({"type":"scan_target","hostname":"h","port":-5})"},
        {Revocation{"0a", false, true},
         R"({"type":"revocation","cert_serial":"0a","acme_revoked":false,"key_destroyed":true})"},
        {KeyAdoption{false}, R"({"type":"key_adoption","adopted":false})"},
        {KeyAdoption{true, "a", std::nullopt, "r"},
         R"({"type":"key_adoption","adopted":true,"adopted_algo":"a","refusal":"r"})"},
        {minimal_issuance(), minimal_issuance_text.c_str()},
        {full, nullptr},
        {RolledBack{"", true},
         R"({"type":"rolled_back","validation_error":"","restored":true,"reason":"served_wrong"})"},
        {RenewalAbandoned{"r", AbandonDisposition::no_active_lifecycle, std::nullopt, false},
         R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"no_active_lifecycle","restored":false})"},
        {RenewalAbandoned{"r", AbandonDisposition::abandoned, "r0", true},
         R"({"type":"renewal_abandoned","renewal_id":"r","disposition":"abandoned","active_renewal_id":"r0","restored":true})"},
        {pf_min,
         R"({"type":"preflight","served_reachable":true,"cert_dirs":[],"served_cert_files":[],"deploy_hook_present":false})"},
        {pf_full, nullptr},
        {Declaration{"h", 70000, DeclarationOutcome::no_op},
         R"({"type":"declaration","hostname":"h","port":70000,"outcome":"no_op"})"},
    };
    for (const auto& r : rows) {
        // The exact texts fix what may be dropped. Unset optionals vanish instead of being written
        // as null, and a false install_path_rejected is left out, but the reason of a rollback is
        // written even when it is the default served_wrong.
        std::string text = write(r.value);
        if (r.text) {
            // One side is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(text, r.text);
        }
        // A refusal throws instead of returning, and googletest then fails the test. On a plain
        // mismatch the written text is printed to show what was read back.
        EXPECT_TRUE(read_command_result(text) == r.value) << text;
    }
    // The full issuance puts install_path_rejected between its neighbours.
    std::string t = write(full);
    // find returns npos, the largest size_t, for a key that is not there. This line alone would
    // hold without install_path_rejected, but the next comparison would then have npos on its left
    // and fail, so the pair also proves the key is present.
    EXPECT_LT(t.find("\"key_generated_at\""), t.find("\"install_path_rejected\":true"));
    EXPECT_LT(t.find("\"install_path_rejected\""), t.find("\"archived_cert_path\""));
    // Empty lists that are only written when filled.
    EXPECT_EQ(write(pf_min).find("served_leaf_sans"), std::string::npos);
    EXPECT_EQ(write(pf_min).find("layout_findings"), std::string::npos);
    // The closing brace directly after the reason is the point of this search: a finding with an
    // empty detail must be written without that member. The reader fills the empty string back in,
    // so the round trip could not show it.
    EXPECT_NE(write(pf_full).find(R"({"path":"/d","reason":"unsearchable_directory"})"),
              std::string::npos);
}

// These names are a second spelling, separate from the JSON one: served_wrong on the wire is
// ServedWrong here. Neither can stand in for the other, as the reader matches its variants
// exactly.
TEST(RollbackReason, DiagnosticNames) {
    EXPECT_EQ(diagnostic_name(RollbackReason::served_wrong), "ServedWrong");
    EXPECT_EQ(diagnostic_name(RollbackReason::reload_ineffective), "ReloadIneffective");
    EXPECT_EQ(diagnostic_name(RollbackReason::deploy_hook_failed), "DeployHookFailed");
}

}  // namespace

namespace {

// A refused acknowledgement says where it went wrong, so the intake's log
// line points at the offending member.
TEST(CommandAckRead, ErrorCarriesPosition) {
    try {
        (void)read_command_ack("{\"command_id\":\"c1\",\n \"detail\":1}");
        // Reached only if the reader returns normally. Without it, an accepted input would skip
        // the catch block and the test would pass having checked nothing.
        ADD_FAILURE() << "accepted";
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.line(), 2u);
        // Columns count from 1 as well. On the second line the space is column 1, the opening
        // quote 2, the letters of detail 3 to 8 and the closing quote 9, so the position is the
        // end of the offending key and not its value.
        EXPECT_EQ(e.column(), 9u);
    }
}

}  // namespace
