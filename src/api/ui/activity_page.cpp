/*
 * Answers the activity route: it checks the capability, parses the severity filter, derives the
 * health report, copies the recent feed entries and hands them to `monitor_page`, which builds the
 * payload. Parsing and page building work on plain values and touch no application state, so they
 * can be called without a request. The parser returns a refusal as text, and the handler turns it
 * into the 400.
 */
#include "api/ui/activity_page.hpp"

#include <algorithm>
#include <array>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "dto/pages.hpp"
#include "auth/extract.hpp"
#include "core/text.hpp"
#include "health/health.hpp"
#include "http/envelope.hpp"
#include "http/query.hpp"

namespace api::ui::activity {
namespace {

using ::activity::Severity;

// Bounds the counts as well as the list, since both come from the same copied entries.
constexpr std::size_t kShown = 200;

const http::QueryRecord& activity_query() {
    static const auto q = http::QueryRecord().param("severity");
    return q;
}

}  // namespace

SeverityFilter parse_severity_filter(const std::optional<std::string>& text) {
    SeverityFilter out;
    if (!text) return out;
    static constexpr std::array<Severity, 4> kAll = {Severity::Info, Severity::Success,
                                                     Severity::Warning, Severity::Error};
    std::vector<Severity> chosen;
    std::string_view rest = *text;
    // For `warning, error,warning` the parts are warning, error and warning, giving {Warning,
    // Error} in the order first named. An empty part matches no name, so `error,` is refused as
    // well.
    while (true) {
        const auto comma = rest.find(',');
        const std::string part = core::trim(rest.substr(0, comma));
        const auto* hit = std::find_if(
            kAll.begin(), kAll.end(), [&](Severity s) { return ::activity::wire_name(s) == part; });
        if (hit == kAll.end()) {
            out.refusal = "unknown severity `" + part +
                          "` in `severity`; expected a comma-separated subset of info, success, "
                          "warning, error";
            return out;
        }
        if (std::find(chosen.begin(), chosen.end(), *hit) == chosen.end()) chosen.push_back(*hit);
        // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
        // last part would be read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    out.severities = std::move(chosen);
    return out;
}

dto::ActivityMonitor monitor_page(const health::HealthReport& report,
                                  const std::vector<::activity::ActivityEvent>& recent,
                                  const std::optional<std::vector<Severity>>& filter) {
    dto::ActivityMonitor page;
    page.active_count = report.active_workload;
    page.health = report.to_json();
    for (const auto& e : recent) {
        switch (e.severity) {
            case Severity::Info:
                ++page.severity_counts.info;
                break;
            case Severity::Success:
                ++page.severity_counts.success;
                break;
            case Severity::Warning:
                ++page.severity_counts.warning;
                break;
            case Severity::Error:
                ++page.severity_counts.error;
                break;
        }
    }
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        // No filter lets every entry through; a filter drops only the row, since the counts were
        // taken above.
        if (filter && std::find(filter->begin(), filter->end(), it->severity) == filter->end())
            continue;
        page.events.push_back(
            {it->id, it->timestamp, std::string(::activity::wire_name(it->severity)),
             std::string(::activity::wire_name(it->category)), it->message, it->hostname});
    }
    return page;
}

http::Response activity_monitor(AppState& state, http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    const auto query = activity_query().read(req.query);
    const auto filter = parse_severity_filter(query.get("severity"));
    if (filter.refusal) throw http::ApiError::bad_request(*filter.refusal);

    // Comes after the filter check, so a bad query is refused before the health data is gathered.
    // Without an activity feed the page is still answered, with no events.
    const auto report = health::derive(health::gather(state));
    // Copied under the feed's read lock, oldest first.
    const auto recent =
        state.activity ? state.activity->recent(kShown) : std::vector<::activity::ActivityEvent>{};
    const auto page = monitor_page(report, recent, filter.severities);
    return answer(page);
}

}  // namespace api::ui::activity
