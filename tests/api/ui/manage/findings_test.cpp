// The counts behind the findings drawer and the tier of a score.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "api/ui/manage/drawers.hpp"
#include "manage_domain/findings.hpp"
#include "scoring/findings.hpp"

namespace {

namespace f = manage_domain::findings;
using api::ui::dto::Tier;

// Builds one complete finding as a JSON object. The check and status go in unescaped, so they must
// hold no quotes or backslashes; the deduction is written as a bare number, sign included.
std::string finding(const char* check, const char* status, int deduction) {
    return std::string(R"({"category":"certificate","check":")") + check + R"(","status":")" +
           status + R"(","severity":"high","deduction":)" + std::to_string(deduction) +
           R"(,"description":"d","remediation":"r"})";
}

TEST(FindingsBreakdown, CountsFailuresWarningsAndWhatFailuresCost) {
    struct Case {
        const char* name;
        std::optional<std::string> json;
        int fails, warns, total;
    };
    // One unreadable entry voids the whole list: a valid failure costing 5 followed by an entry
    // with only a check gives 0, 0, 0 rather than 1, 0, 5. A failure counts whatever its
    // deduction, so -10 and 0 still make two failures with a total of 0.
    const Case cases[] = {
        {"no text", std::nullopt, 0, 0, 0},
        {"not JSON", "[{", 0, 0, 0},
        {"not a list", R"({"check":"x"})", 0, 0, 0},
        {"a finding that does not read", "[" + finding("a", "fail", 5) + R"(,{"check":"b"}])", 0, 0,
         0},
        {"empty", "[]", 0, 0, 0},
        {"one failure", "[" + finding("cert_name_mismatch", "fail", 25) + "]", 1, 0, 25},
        {"failures add up past 100",
         "[" + finding("a", "fail", 60) + "," + finding("b", "fail", 60) + "]", 2, 0, 120},
        {"a warning's deduction is not counted",
         "[" + finding("a", "warn", 10) + "," + finding("b", "fail", 5) + "]", 1, 1, 5},
        {"pass and info count nowhere",
         "[" + finding("a", "pass", 10) + "," + finding("b", "info", 10) + "]", 0, 0, 0},
        {"a negative deduction adds nothing",
         "[" + finding("a", "fail", -10) + "," + finding("b", "fail", 0) + "]", 2, 0, 0},
    };
    for (const auto& c : cases) {
        // The view borrows the text held in cases, which outlives the call. Absent text stays
        // nullopt instead of becoming an empty string.
        const auto got = f::score_findings_breakdown(
            c.json ? std::optional<std::string_view>(*c.json) : std::nullopt);
        EXPECT_EQ(got.fail_count, c.fails) << c.name;
        EXPECT_EQ(got.warn_count, c.warns) << c.name;
        EXPECT_EQ(got.total_deductions, c.total) << c.name;
    }
}

TEST(FindingsTier, EachBandEdgeOfTheScore) {
    struct Case {
        int score;
        Tier tier;
    };
    // Both sides of each edge are listed, so moving a threshold by one point fails a row. Scores
    // outside 0 to 100 are not clamped: 101 is failing, not exceptional.
    const Case cases[] = {
        {100, Tier::exceptional}, {95, Tier::exceptional}, {94, Tier::strong},
        {85, Tier::strong},       {84, Tier::adequate},    {70, Tier::adequate},
        {69, Tier::weak},         {50, Tier::weak},        {49, Tier::failing},
        {0, Tier::failing},       {101, Tier::failing},    {-1, Tier::failing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::ui::manage::tier_dto(scoring::tier(c.score).label), c.tier) << c.score;
    // The label must match exactly what scoring::tier produces; the enumerator's own spelling is
    // refused with a throw, not mapped to a default tier.
    EXPECT_THROW(api::ui::manage::tier_dto("exceptional"), std::logic_error);
}

}  // namespace
