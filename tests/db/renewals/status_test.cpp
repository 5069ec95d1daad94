// The status vocabulary, the transition table, the SQL lists and the pure
// record helpers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/renewals/renewals.hpp"

namespace {

using namespace db::renewals;

// The status texts in use today, without the legacy "in_progress" and "completed". Each one needs
// a key in the table of allowed moves below, because allowed.at() throws for a status that is
// missing there.
const std::vector<std::string> kCanonical{"pending",       "queued",      "issued",
                                          "installed",     "verified",    "action_needed",
                                          "rolled_back",   "closed",      "failed",
                                          "timed_out",     "cancelled"};

TEST(RenewalTransitions, EveryFromToPair) {
    // Moves from a status to itself are left out here and added by the expectation below. closed
    // and cancelled lead nowhere else, and action_needed, unlike installed, cannot go to failed.
    const std::map<std::string, std::set<std::string>> allowed{
        {"pending", {"queued", "issued", "failed", "timed_out", "cancelled"}},
        {"queued", {"issued", "installed", "failed", "timed_out", "cancelled"}},
        {"issued", {"installed", "failed", "timed_out", "cancelled"}},
        {"installed",
         {"verified", "action_needed", "rolled_back", "failed", "timed_out", "cancelled"}},
        {"verified", {"closed", "failed", "timed_out", "cancelled"}},
        {"action_needed", {"verified", "closed", "cancelled"}},
        {"rolled_back", {"failed", "timed_out", "cancelled"}},
        {"failed", {"closed"}},
        {"timed_out", {"closed"}},
        {"closed", {}},
        {"cancelled", {}},
    };
    std::vector<std::string> targets = kCanonical;
    // These extra targets are in no allowed set, so every canonical status must refuse them.
    // Targets are compared as raw text: "queued" to "in_progress" is refused even though the
    // legacy text parses as queued.
    targets.insert(targets.end(), {"in_progress", "completed", "Queued", ""});
    for (const auto& from : kCanonical) {
        for (const auto& to : targets) {
            // For example closed to closed is expected to pass as a repeat, while closed to failed
            // is not.
            bool expect = from == to || allowed.at(from).count(to) > 0;
            EXPECT_EQ(can_transition_renewal(from, to), expect) << from << " -> " << to;
        }
    }
}

TEST(RenewalTransitions, UnknownFromTextsNeverBlock) {
    // A starting text outside the canonical list allows any target, even one that is no status at
    // all. A row with an odd status can therefore still be moved on.
    for (const char* from : {"in_progress", "completed", "Queued", "", "bogus"})
        for (const char* to : {"installed", "failed", "pending", "whatever"})
            EXPECT_TRUE(can_transition_renewal(from, to)) << from << " -> " << to;
    // Canonicalised first, the legacy texts follow their statuses.
    EXPECT_TRUE(can_transition_renewal(canonical_renewal_status("in_progress"), "installed"));
    // The raw text "completed" would let this move through, as the loop above shows. Only after it
    // is canonicalised to "closed" is the move refused, so callers must canonicalise a stored
    // status before asking.
    EXPECT_FALSE(can_transition_renewal(canonical_renewal_status("completed"), "failed"));
}

TEST(RenewalTransitions, RefusalText) {
    EXPECT_STREQ(renewal_disallow_transition_error("closed", "failed").what(),
                 "illegal renewal transition: 'closed' -> 'failed'");
    EXPECT_STREQ(renewal_not_found_error("abc").what(), "renewal not found: abc");
}

TEST(RenewalStatusParse, ExactTextsOnly) {
    // The two legacy texts parse to current statuses: in_progress to queued, completed to closed.
    EXPECT_EQ(RenewalStatuses::parse("in_progress"), RenewalStatus::queued);
    EXPECT_EQ(RenewalStatuses::parse("completed"), RenewalStatus::closed);
    EXPECT_EQ(RenewalStatuses::parse("action_needed"), RenewalStatus::action_needed);
    for (const char* bad : {"Queued", " queued", "", "queued "})
        EXPECT_FALSE(RenewalStatuses::parse(bad)) << bad;
    // Text that does not parse is returned unchanged, blank included, instead of being trimmed or
    // rejected.
    EXPECT_EQ(canonical_renewal_status(" queued"), " queued");
    EXPECT_EQ(canonical_renewal_status("in_progress"), "queued");
    for (const auto& s : kCanonical) EXPECT_EQ(canonical_renewal_status(s), s);
}

TEST(RenewalStatusSql, Lists) {
    // No statuses give empty text, and PostgreSQL does not accept an empty IN () list, so a caller
    // has to pass at least one.
    EXPECT_EQ(RenewalStatuses::sql_list({}), "");
    EXPECT_EQ(RenewalStatuses::sql_list({RenewalStatus::closed}), "'closed', 'completed'");
    // Each status is followed by its legacy text where it has one, so a query built from the list
    // also matches rows that still hold the old wording.
    EXPECT_EQ(RenewalStatuses::sql_list({RenewalStatus::queued, RenewalStatus::closed}),
              "'queued', 'in_progress', 'closed', 'completed'");
    EXPECT_EQ(ACTIVE_STATUS_SQL().text(),
              "'pending', 'queued', 'in_progress', 'issued', 'installed', 'verified', "
              "'action_needed'");
    EXPECT_EQ(CLOSED_STATUS_SQL().text(), "'closed', 'completed'");
    EXPECT_EQ(SETTLED_STATUS_SQL().text(), "'verified', 'closed', 'completed'");
    EXPECT_EQ(FAILURE_STATUS_SQL().text(), "'rolled_back', 'failed', 'timed_out'");
    // rolled_back counts as a failure but is missing from this list, in step with the transition
    // table, where failed and timed_out may go to closed and rolled_back may not.
    EXPECT_EQ(VERIFIED_CLOSE_EXIT_SQL().text(), "'failed', 'timed_out'");
    // Both calls must return the same object, so a reference to the list can be kept.
    EXPECT_EQ(&ACTIVE_STATUS_SQL(), &ACTIVE_STATUS_SQL());
}

TEST(NormalizeFingerprint, Cases) {
    // Outer blanks and a sha256: prefix go first, then every character that is not a hex digit is
    // dropped and the rest is lower-cased. In "sha1:ab" the s, h and colon drop out, leaving a, 1,
    // a, b. If nothing is left the result is empty, not an empty string.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"  SHA256:AB:CD  ", "abcd"},  // the prefix goes in any letter case
        {"Sha256:ab:cd", "abcd"},
        {"sha256:AB:cd:01", "abcd01"},
        {"AB CD-EF", "abcdef"},
        {"sha256:", std::nullopt},
        {"::  --", std::nullopt},
        {"", std::nullopt},
        {"\u00a0ab\u2003", "ab"},  // Unicode blanks trimmed
        {"xyz", std::nullopt},
        {"sha1:ab", "a1ab"},  // only the sha256 prefix is recognised
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_fingerprint(in), want) << in;
}

TEST(RenewalIds, ParseForms) {
    const std::string id = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    using core::RenewalId;
    EXPECT_EQ(RenewalId::parse_or_throw(id), id);
    // Upper case, missing dashes and, for command ids, surrounding braces are accepted, and each
    // form comes out as the same lower-case dashed text.
    EXPECT_EQ(RenewalId::parse_or_throw("0B1F2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), id);
    EXPECT_EQ(RenewalId::parse_or_throw("0b1f2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), id);
    EXPECT_EQ(parse_command_id("{" + id + "}"), id);
    for (const char* bad : {"", "nope", "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "0b1f2c3d_4e5f"}) {
        try {
            RenewalId::parse_or_throw(bad);
            ADD_FAILURE() << bad;
        } catch (const core::Error& e) {
            // The front of the chain is the outer message with the rejected text, and at least one
            // more entry beneath it gives the cause.
            EXPECT_EQ(e.chain().front(), std::string("invalid renewal id (not a uuid): ") + bad);
            EXPECT_GT(e.chain().size(), 1u);
        }
    }
    try {
        parse_command_id("x");
        ADD_FAILURE();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "invalid command id (not a uuid): x");
    }
}

TEST(HookState, Forms) {
    using nlohmann::json;
    auto empty = [](const RenewalHookState& s) { return !s.pre && !s.deploy && !s.post; };
    EXPECT_TRUE(empty(parse_hook_state(std::nullopt)));
    // Malformed state never throws; it yields no hooks. The last three show that a slot needs a
    // command_id and an integer exit_code in range: 5000000000 is beyond the 32-bit maximum of
    // 2147483647.
    for (const auto& v : {json(nullptr), json("x"), json(3), json::array({1, 2}),
                          json::parse(R"({"pre": {"exit_code": 1}})"),
                          json::parse(R"({"pre": {"command_id": "c", "exit_code": 1.5}})"),
                          json::parse(R"({"pre": {"command_id": "c", "exit_code": 5000000000}})")})
        EXPECT_TRUE(empty(parse_hook_state(v))) << v.dump();

    // In the object form, unknown keys such as "x" are ignored, and output that was not recorded
    // stays empty without invalidating the slot.
    auto s = parse_hook_state(json::parse(R"({"pre": {"command_id": "c1", "exit_code": 0}, "x": 1})"));
    ASSERT_TRUE(s.pre);
    EXPECT_EQ(s.pre->command_id, "c1");
    EXPECT_EQ(s.pre->exit_code, 0);
    EXPECT_FALSE(s.pre->stdout_text);
    EXPECT_FALSE(s.deploy);
    EXPECT_FALSE(s.post);

    // The array form goes by position: pre, deploy, post, each either null or a list of command
    // id, exit code, stdout and stderr.
    auto a = parse_hook_state(json::parse(R"([null, ["c2", 3, "out", null], null])"));
    ASSERT_TRUE(a.deploy);
    EXPECT_EQ(a.deploy->command_id, "c2");
    EXPECT_EQ(a.deploy->exit_code, 3);
    EXPECT_EQ(a.deploy->stdout_text, "out");
    EXPECT_FALSE(a.deploy->stderr_text);
    EXPECT_FALSE(a.pre);
}

TEST(TruncateChars, CutsAtCharacterBoundary) {
    EXPECT_EQ(truncate_chars("abc", 2), "ab");
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    // The limit counts characters, not bytes: two of the three two-byte characters are kept, which
    // makes four bytes. Cutting at two bytes would leave only one.
    EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    // Four bytes but just two characters, so a limit of 2 cuts nothing.
    EXPECT_EQ(truncate_chars("a\xe2\x82\xac", 2), "a\xe2\x82\xac");
}

}  // namespace
