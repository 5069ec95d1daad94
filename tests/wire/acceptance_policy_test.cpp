/*
 * Pins the JSON texts of the acceptance policy envelope byte for byte. One fixture is compared
 * with two literals, the form that is signed and the form that is published, and the direct text
 * writers are then compared with the document-tree route over awkward strings. A signature is
 * computed over exact bytes, so a change in member order, escaping or number format would matter
 * even where the JSON means the same.
 */
#include "acceptance_policy/v1.hpp"

#include <gtest/gtest.h>

#include "core/json/write.hpp"

namespace {

using namespace wire::acceptance_policy::v1;
using wire::DateTime;

// The values are picked to expose lossy writers. 2^53 + 1 has no exact double and would come out
// as 9007199254740992; the first policy version is the largest 64-bit unsigned value. The second
// policy covers an empty matcher list and a zero allowance.
Envelope fixture() {
    Envelope e;
    e.envelope_version = "1";
    e.trust_domain = "korvane.test";
    e.fleet_scope = "prod";
    e.version = 9007199254740993ULL;  // 2^53 + 1
    e.generated_at = DateTime::from_civil(2025, 1, 2, 3, 4, 5, 123000000);
    e.policies = {
        ResourcePolicy{"r1",
                       "spiffe://korvane.test/r/1",
                       18446744073709551615ULL,
                       "v2-\xc3\xa9",
                       {"spiffe://korvane.test/a", "dns:*.example"},
                       RevocationCheck::soft_fail,
                       300},
        ResourcePolicy{"r2", "spiffe://korvane.test/r/2", 1, "v2", {}, RevocationCheck::none, 0},
    };
    e.signature = {"ES256", "0123456789abcdef", "c2lnbmF0dXJl"};
    return e;
}

// Checked by hand: members of every object sorted by name, the signature
// value emptied, integers exact, "/" and non-ASCII text unescaped.
const char* kSigned =
    R"({"envelope_version":"1","fleet_scope":"prod","generated_at":"2025-01-02T03:04:05.123Z",)"
    R"("policies":[{"accept_matchers":["spiffe://korvane.test/a","dns:*.example"],)"
    R"("clock_skew_allowance_seconds":300,"engine_policy_version":"v2-)"
    "\xc3\xa9"
    R"(","policy_version":18446744073709551615,"resource_id":"r1",)"
    R"("resource_spiffe_uri":"spiffe://korvane.test/r/1","revocation_check":"soft-fail"},)"
    R"({"accept_matchers":[],"clock_skew_allowance_seconds":0,"engine_policy_version":"v2",)"
    R"("policy_version":1,"resource_id":"r2","resource_spiffe_uri":"spiffe://korvane.test/r/2",)"
    R"("revocation_check":"none"}],"signature":{"alg":"ES256","kid":"0123456789abcdef","value":""},)"
    R"("trust_domain":"korvane.test","version":9007199254740993})";

// Same values as the signed form, but members stand in the envelope's own order, not sorted, and
// the signature value is present.
const char* kPublished =
    R"({"envelope_version":"1","trust_domain":"korvane.test","fleet_scope":"prod",)"
    R"("version":9007199254740993,"generated_at":"2025-01-02T03:04:05.123Z","policies":[)"
    R"({"resource_id":"r1","resource_spiffe_uri":"spiffe://korvane.test/r/1",)"
    R"("policy_version":18446744073709551615,"engine_policy_version":"v2-)"
    "\xc3\xa9"
    R"(","accept_matchers":["spiffe://korvane.test/a","dns:*.example"],)"
    R"("revocation_check":"soft-fail","clock_skew_allowance_seconds":300},)"
    R"({"resource_id":"r2","resource_spiffe_uri":"spiffe://korvane.test/r/2","policy_version":1,)"
    R"("engine_policy_version":"v2","accept_matchers":[],"revocation_check":"none",)"
    R"("clock_skew_allowance_seconds":0}],)"
    R"("signature":{"alg":"ES256","kid":"0123456789abcdef","value":"c2lnbmF0dXJl"}})";

TEST(Envelope, SignedFormIsByteExact) {
    EXPECT_EQ(signing_input(fixture()), kSigned);
}

TEST(Envelope, PublishedFormIsByteExact) {
    EXPECT_EQ(write(fixture()), kPublished);
}

// The tree sorts its members by name, so emptying the signature value and dumping it must give
// exactly the signed form.
TEST(Envelope, StoredTreeHoldsTheSameValuesInNameOrder) {
    Envelope e = fixture();
    nlohmann::json tree = to_json(e);
    EXPECT_EQ(tree["signature"]["value"], "c2lnbmF0dXJl");
    EXPECT_EQ(tree, nlohmann::json::parse(write(e)));
    e.signature.value.clear();
    EXPECT_EQ(json::dump(to_json(e)), kSigned);
}

// Only the value is left out of the signed bytes: the key id is part of them, so changing kid must
// change the input.
TEST(Envelope, SigningIgnoresTheCurrentSignatureValue) {
    Envelope a = fixture();
    Envelope b = fixture();
    b.signature.value = "other";
    EXPECT_EQ(signing_input(a), signing_input(b));
    b.signature.kid = "fedcba9876543210";
    EXPECT_NE(signing_input(a), signing_input(b));
}

// The texts are written without a document tree; they must stay what the
// trees give, whatever a text holds.
TEST(Envelope, TextsMatchTheDocumentTrees) {
    // The NUL is appended separately because a std::string built from a literal stops at the first
    // one. The last row is broken in three ways: 0xff never occurs in UTF-8, 0xc3 is followed by
    // "(" instead of a continuation byte, and the final three-byte sequence lacks its last byte.
    const struct {
        const char* name;
        std::string text;
        bool utf8;
    } rows[] = {
        {"plain", "spiffe://korvane.test/agent/web1", true},
        {"empty", "", true},
        {"quote and backslash", "a\"b\\c/d", true},
        {"control characters", std::string("\b\f\n\r\t\x01\x1f\x7f") + '\0' + "x", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x94\x92", true},
        {"not UTF-8", "ok\xff\xc3(\xe2\x82", false},
    };
    for (const auto& r : rows) {
        Envelope e = fixture();
        e.trust_domain = e.fleet_scope = e.envelope_version = r.text;
        e.signature = {r.text, r.text, r.text};
        for (auto& p : e.policies) {
            p.resource_id = p.resource_spiffe_uri = p.engine_policy_version = r.text;
            // Repeated entries must be kept, in the order given.
            p.accept_matchers = {r.text, "b", r.text};
        }
        EXPECT_EQ(write(e), json::dump(to_ordered_json(e))) << r.name;
        // Starts as the opposite of the expected answer, so the check below fails if write_sorted
        // leaves the flag untouched.
        bool utf8 = !r.utf8;
        EXPECT_EQ(write_sorted(e, &utf8), json::dump(to_json(e))) << r.name;
        EXPECT_EQ(utf8, r.utf8) << r.name;
        std::string appended = "prefix";
        // write_into must add to what the string already holds, not replace it.
        write_into(appended, e);
        EXPECT_EQ(appended, "prefix" + write(e)) << r.name;
        Envelope unsigned_copy = e;
        unsigned_copy.signature.value.clear();
        EXPECT_EQ(signing_input(e), json::canonical(to_json(unsigned_copy))) << r.name;
    }
}

// Default values are written out, never omitted: empty strings, 0, an empty array, and the epoch
// for the time.
TEST(Envelope, EmptyEnvelopeKeepsEveryMember) {
    Envelope e;
    EXPECT_EQ(
        write(e),
        R"({"envelope_version":"","trust_domain":"","fleet_scope":"","version":0,"generated_at":"1970-01-01T00:00:00Z","policies":[],"signature":{"alg":"","kid":"","value":""}})");
}

// The fraction takes no digits, or three, six or nine, whichever is the shortest that loses
// nothing: 123456000 ns gives .123456, and 0 drops the point as well.
TEST(Envelope, GeneratedAtFraction) {
    struct {
        std::uint32_t nanos;
        const char* text;
    } rows[] = {{0, "2025-01-02T03:04:05Z"},
                {123000000, "2025-01-02T03:04:05.123Z"},
                {123456000, "2025-01-02T03:04:05.123456Z"},
                {123456789, "2025-01-02T03:04:05.123456789Z"}};
    for (auto r : rows) {
        Envelope e;
        e.generated_at = DateTime::from_civil(2025, 1, 2, 3, 4, 5, r.nanos);
        EXPECT_EQ(to_json(e)["generated_at"], r.text);
    }
}

// The enumerator soft_fail has an underscore but its text a hyphen, as in the literals above.
TEST(RevocationCheck, Texts) {
    EXPECT_STREQ(to_string(RevocationCheck::required), "required");
    EXPECT_STREQ(to_string(RevocationCheck::none), "none");
    EXPECT_STREQ(to_string(RevocationCheck::soft_fail), "soft-fail");
}

}  // namespace
