#include "api/ui/time.hpp"

#include "runtime/api_ui_log_target.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "manage_domain/time.hpp"

namespace api::ui::time {

std::string to_rfc3339_utc(std::string_view text) {
    if (text.empty()) return {};
    if (const auto t = manage_domain::time::parse_dashboard_datetime(text))
        return core::format_iso(*t);
    logging::warn(kLogTarget, "api/ui: unparseable temporal value passed through unchanged",
                  {{"raw", text}});
    return std::string(text);
}

}  // namespace api::ui::time
