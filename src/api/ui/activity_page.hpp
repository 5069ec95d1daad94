#pragma once
// The Activity page: the health report beside the newest 200 activity
// entries, counted per severity and optionally filtered by it.
// GET /activity?severity=warning,error, access_dashboard.
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "dto/pages.hpp"
#include "runtime/app_state.hpp"
#include "health/health.hpp"
#include "http/message.hpp"

namespace api::ui::activity {

http::Response activity_monitor(AppState& state, http::Request& req);

// A comma-separated subset of info, success, warning, error (blanks around
// a name ignored, repeats folded): `severities` none when `text` is none;
// `refusal` the 400 text naming the first part that is none of the four.
struct SeverityFilter {
    std::optional<std::vector<::activity::Severity>> severities;
    std::optional<std::string> refusal;
};
SeverityFilter parse_severity_filter(const std::optional<std::string>& text);

// The page from the report and the recent entries (oldest first): counts
// over all of them, the entries newest first and filtered.
dto::ActivityMonitor monitor_page(const health::HealthReport& report,
                                  const std::vector<::activity::ActivityEvent>& recent,
                                  const std::optional<std::vector<::activity::Severity>>& filter);

}  // namespace api::ui::activity
