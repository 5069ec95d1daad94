// The Activity page's filter and assembly, and the public signer route.
#include <gtest/gtest.h>

#include "api/acceptance_policy.hpp"
#include "api/badges.hpp"
#include "api/ui/activity_page.hpp"
#include "dto/text.hpp"
#include "support/log_capture.hpp"

namespace {

using activity::Severity;
using api::ui::activity::parse_severity_filter;

TEST(SeverityFilter, ReadsASubsetOrNamesTheFirstBadPart) {
    struct Case {
        // nullopt means the parameter was absent, which differs from an empty string: absent gives
        // no filter, empty is refused.
        std::optional<std::string> text;
        std::optional<std::vector<Severity>> severities;
        std::string refused_part;  // empty: accepted
    };
    // Parts are trimmed and repeats collapse, so " error , error " yields a single Error. Matching
    // is case-sensitive. A trailing or doubled comma leaves an empty part, and that is refused
    // like an unknown word instead of being skipped.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ""},
        {"warning,error", std::vector{Severity::Warning, Severity::Error}, ""},
        {" error , error ", std::vector{Severity::Error}, ""},
        {"Error", std::nullopt, "Error"},
        {"", std::nullopt, ""},
        {"info,", std::nullopt, ""},
        {"info,,error", std::nullopt, ""},
        {"info,fatal", std::nullopt, "fatal"},
    };
    for (const auto& c : cases) {
        const auto got = parse_severity_filter(c.text);
        // Derived from the text and the expected list, not from refused_part, because "", "info,"
        // and "info,,error" are refused with an empty part as the one named.
        const bool refused = c.severities == std::nullopt && c.text.has_value();
        EXPECT_EQ(got.severities, c.severities) << c.text.value_or("<none>");
        // Guards the dereference of the refusal below, which would be undefined on an empty
        // optional.
        ASSERT_EQ(got.refusal.has_value(), refused) << c.text.value_or("<none>");
        if (refused) {
            EXPECT_EQ(*got.refusal, "unknown severity `" + c.refused_part +
                                        "` in `severity`; expected a comma-separated subset of "
                                        "info, success, warning, error");
        }
    }
}

TEST(ActivityPage, CountsEveryEntryAndListsTheFilteredNewestFirst) {
    std::vector<activity::ActivityEvent> recent;
    const Severity cycle[] = {Severity::Info, Severity::Success, Severity::Warning,
                              Severity::Error};
    // Entries go in oldest first. With i % 4, info gets 0, 4 and 8, success 1, 5 and 9, warning 2
    // and 6, error 3 and 7. Ten entries keep the seconds to one digit, so the timestamps stay well
    // formed.
    for (int i = 0; i < 10; ++i) {
        activity::ActivityEvent e;
        e.id = "e" + std::to_string(i);
        e.timestamp = "2026-01-01T00:00:0" + std::to_string(i) + "+00:00";
        e.severity = cycle[i % 4];
        e.category = activity::EventCategory::Scan;
        e.message = "m";
        e.fleet_id = "f";  // not passed on
        recent.push_back(e);
    }
    health::HealthReport report;
    report.active_workload = 7;
    const auto page = api::ui::activity::monitor_page(
        report, recent, std::vector{Severity::Warning, Severity::Error});
    EXPECT_EQ(page.active_count, 7);
    // The filter asks for warnings and errors only, yet info and success are still counted: the
    // counts cover all ten entries.
    EXPECT_EQ(page.severity_counts.info, 3);
    EXPECT_EQ(page.severity_counts.success, 3);
    EXPECT_EQ(page.severity_counts.warning, 2);
    EXPECT_EQ(page.severity_counts.error, 2);
    ASSERT_EQ(page.events.size(), 4u);
    // The filter keeps 2, 3, 6 and 7, and the page reverses them to e7, e6, e3, e2.
    EXPECT_EQ(page.events[0].id, "e7");
    EXPECT_EQ(page.events[3].id, "e2");
    // Pins the member order and the exact set of members: fleet_id does not appear, and a hostname
    // that was never set is written as null instead of being left out.
    const auto text = api::ui::dto::to_text(page.events[0]);
    EXPECT_EQ(text, R"({"id":"e7","timestamp":"2026-01-01T00:00:07+00:00","severity":"error",)"
                    R"("category":"scan","message":"m","hostname":null})");
    EXPECT_TRUE(api::ui::dto::to_text(page).starts_with(R"({"active_count":7,"health":{)"));
    EXPECT_TRUE(api::ui::activity::monitor_page(report, {}, std::nullopt).events.empty());
}

TEST(PublicRoutes, TheSignerRouteWithoutASignerFailsLoudly) {
    // A default state has no signer, so the route must answer 500 with a JSON error and also log
    // an error that tells the operator the cause.
    AppState state;
    testsupport::LogCapture logs;
    const auto r = api::acceptance_policy::signer_public_key(state);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"acceptance-policy signer unavailable"})");
    EXPECT_NE(logs.text().find("ERROR"), std::string::npos);
    EXPECT_NE(logs.text().find("acceptance-policy signer endpoint hit with no signer provisioned"),
              std::string::npos);
    EXPECT_EQ(api::badges::serve("x y").body, R"({"badge":"todo","target":"x y"})");
}

}  // namespace
