/*
 * Turns a profile's stored JSON into a checked window and tests an instant against it. Reading
 * stops at the first fault and yields either the window or the fault's text; `parse_deploy_window`
 * is the same reading with the text dropped. Bounds stay strings throughout, and the test orders
 * times by comparing text.
 */
#include "lifecycle/deploy_window.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/text.hpp"

namespace lifecycle {

namespace {

// ISO order, Monday first: `is_within_window` indexes this with the ISO weekday minus one, so
// Wednesday (3) finds "wed" at index 2. Another order would shift the days.
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Two bytes read as an unsigned decimal, a lone leading '+' allowed ("+5").
std::optional<unsigned> two_digit(std::string_view s) {
    if (s.size() != 2) return std::nullopt;
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

bool valid_bound(std::string_view s) {
    // The length is checked first so that `s[2]` and both substrings are in range. "9:30" fails
    // here on its length, "24:00" below on its hour.
    if (s.size() != 5 || s[2] != ':') return false;
    auto h = two_digit(s.substr(0, 2));
    auto m = two_digit(s.substr(3, 2));
    return h && *h < 24 && m && *m < 60;
}

bool is_string_list(const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

}  // namespace

DeployWindowRead read_deploy_window(const nlohmann::json& value) {
    auto fault = [](std::string text) { return DeployWindowRead{std::nullopt, std::move(text)}; };
    // These point into `value`, so both accepted shapes can share the checks below without copying
    // anything first.
    const nlohmann::json *days = nullptr, *start = nullptr, *end = nullptr;
    if (value.is_object()) {
        auto d = value.find("days"), s = value.find("start"), e = value.find("end");
        if (d == value.end() || s == value.end() || e == value.end())
            return fault("a deploy window needs `days`, `start` and `end`");
        days = &*d;
        start = &*s;
        end = &*e;
    } else if (value.is_array() && value.size() == 3) {
        days = &value[0];
        start = &value[1];
        end = &value[2];
    } else {
        return fault("a deploy window needs `days`, `start` and `end`");
    }
    if (!is_string_list(*days)) return fault("deploy-window `days` must be a list of day names");
    if (!start->is_string() || !end->is_string())
        return fault("deploy-window `start` and `end` must be times written HH:MM");

    DeployWindow w;
    // An empty list passes and gives a window that is open on no day.
    for (const auto& d : *days) {
        auto text = d.get<std::string>();
        auto folded = core::ascii_lower(text);
        bool known = false;
        for (auto name : kDays) known = known || folded == name;
        if (!known)
            return fault("unknown deploy-window day `" + text +
                         "`, expected one of `mon`, `tue`, `wed`, `thu`, `fri`, `sat`, `sun`");
        // Stored in its original case ("Mon" stays "Mon"), which is why `is_within_window` folds
        // the case again.
        w.days.push_back(std::move(text));
    }
    w.start = start->get<std::string>();
    w.end = end->get<std::string>();
    for (const auto* bound : {&w.start, &w.end})
        if (!valid_bound(*bound))
            return fault("invalid deploy-window time `" + *bound +
                         "`, expected HH:MM from 00:00 to 23:59");
    return {std::move(w), {}};
}

std::optional<DeployWindow> parse_deploy_window(const nlohmann::json& value) {
    return read_deploy_window(value).window;
}

bool is_within_window(const DeployWindow& window, core::TimePoint now) {
    using namespace std::chrono;
    auto day = floor<days>(now);
    auto weekday = static_cast<unsigned>(std::chrono::weekday(sys_days(day)).iso_encoding());
    std::string_view today = kDays[weekday - 1];
    auto tod = now - day;
    auto h = duration_cast<hours>(tod).count();
    // At 14:37:20 the day is 877 whole minutes old, and 877 % 60 = 37. Seconds are dropped, giving
    // "14:37".
    auto m = duration_cast<minutes>(tod).count() % 60;
    char hhmm[32];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(h), static_cast<int>(m));
    std::string_view text(hhmm);
    for (const auto& d : window.days) {
        if (d.size() != 3 || core::ascii_lower(d) != today) continue;
        // Zero-padded HH:MM text sorts in time order. For 09:00 to 17:00, 16:59:59 becomes "16:59"
        // and is inside, while 17:00:00 is outside. The first entry for today decides, so a
        // repeated day changes nothing.
        return window.start <= text && text < window.end;
    }
    return false;
}

}  // namespace lifecycle
