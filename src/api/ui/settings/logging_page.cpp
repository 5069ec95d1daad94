/*
 * Changes the process's log level at run time and builds the page that reports on logging. The arm
 * checks the level against kLevels, applies it through the logging module, then logs and audits
 * the change. The page handler reads that module's state back, and offers the same kLevels as
 * choices. The boot filter is read from the environment, which the arm does not alter.
 */
#include "api/ui/settings/logging_page.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/settings/arms.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "http/envelope.hpp"

namespace api::ui::settings {
namespace {

// Entries must stay lower-case, because the submitted level is lower-cased before it is compared.
constexpr std::array<std::string_view, 5> kLevels = {"error", "warn", "info", "debug", "trace"};

// An unset variable and one that is not valid UTF-8 both read as empty, so undecodable bytes do
// not reach the answer.
std::string boot_filter() {
    const char* v = std::getenv(std::string(logging::kFilterEnv).c_str());
    if (!v || !core::is_valid_utf8(v)) return "";
    return v;
}

}  // namespace

void arm(Caller c, const sa::SetLogLevel& a) {
    const auto level = core::to_lower(core::trim(a.level));
    if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
        std::string all;
        for (const auto l : kLevels) all += (all.empty() ? "" : ", ") + std::string(l);
        refuse(level + " is not a log level - one of " + all);
    }
    // Comes after the level check, so a misspelt level gets its 400 even where the level cannot be
    // changed at run time.
    if (!logging::runtime_control()) {
        http::ApiError e(409, "this process installed no reloadable log subscriber - change " +
                                  std::string(logging::kFilterEnv) +
                                  " in the env file and restart");
        e.state = "runtime_control_unavailable";
        e.refused = true;
        throw e;
    }
    // Read before set_level, since the log line and the audit row both report the old level next
    // to the new one.
    const auto previous = logging::current_level();
    try {
        logging::set_level(level);
    } catch (const std::exception& e) {
        throw http::ApiError(409, core::outermost_message(e));
    }
    const auto actor = c.ctx.actor();
    logging::warn(kLogTarget, "log level changed at runtime",
                  {{"from", previous}, {"to", level}, {"actor", actor.value_or("anonymous")}});
    // The new level is already in force, so a failed audit write is dropped rather than answered
    // as a failed action.
    try {
        db::audit::insert_audit(*c.state.pool, "settings_log_level_set", actor, std::nullopt,
                                std::string(logging::kOwnTarget) + " level " + previous + " -> " +
                                    level + " (runtime only; " + std::string(logging::kFilterEnv) +
                                    " unchanged)");
    } catch (const std::exception&) {
    }
}

http::Response logging_page(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, ::auth::Capability::access_dashboard);
        dto::LoggingPage page;
        for (auto& r : db::audit::list_operator_actions(*state.pool, 50))
            page.recent_actions.push_back({std::move(r.id), std::move(r.created_at),
                                           r.actor.value_or(""), std::move(r.event_type),
                                           std::move(r.target_id), std::move(r.detail)});
        page.ostrel.sink = logging::journal_attached() ? "journald" : "stdout";
        page.ostrel.unit = logging::systemd_unit();
        page.ostrel.level = logging::current_level();
        page.ostrel.boot_filter = boot_filter();
        page.ostrel.filter = logging::current_filter();
        page.ostrel.runtime_control = logging::runtime_control();
        page.vesko = {"korvane-vesko", "/var/log/korvane-vesko/vesko.log", "--log-level"};
        for (const auto l : kLevels) page.levels.emplace_back(l);
        return answer(page);
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

}  // namespace api::ui::settings
