/*
 * Admits at most a set number of events per key within a sliding window of time. Both limiters can
 * be built from a "max/seconds" text and wrap a SlidingWindow, whose check either records the
 * event and returns none or returns how long to wait; retry_after_secs turns that into whole
 * seconds. One mutex guards the keys, and the caller can supply the clock. Keys with no recent
 * event go in a sweep that runs as the map grows.
 */
#include "auth/rate_limit.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace auth {
namespace {

constexpr std::size_t kMinSweep = 1024;

// Digits with an optional leading "+"; no blanks, no "-".
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d > max without overflowing. For 32 bits, 429496729 takes a 5
        // (4294967295) but refuses a 6.
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return static_cast<T>(v);
}

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find('/', start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

MonotonicNow or_steady(MonotonicNow now) {
    if (now) return now;
    return [] { return std::chrono::steady_clock::now(); };
}

std::chrono::seconds clamp_window(std::uint64_t secs) {
    // steady_clock counts nanoseconds in 64 bits: keep the window representable.
    constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
    // Capped before the cast, since a count above the signed range would turn negative. 3153600000
    // s is about 3.2e18 ns, under the limit of 9.2e18.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

}  // namespace

SlidingWindow::SlidingWindow(std::uint64_t max, std::chrono::seconds window, MonotonicNow now)
    : max_(max), window_(window), now_(or_steady(std::move(now))), sweep_at_(kMinSweep) {}

std::optional<std::chrono::steady_clock::duration> SlidingWindow::check(const std::string& key) {
    std::lock_guard lock(mu_);
    const Instant now = now_();
    // An event exactly one window old is not before the cutoff and still counts; the wait is then
    // 0.
    const Instant cutoff = now - window_;
    auto [it, inserted] = keys_.try_emplace(key);
    auto& q = it->second;
    while (!q.empty() && q.front() < cutoff) q.pop_front();

    std::optional<std::chrono::steady_clock::duration> wait;
    // A refused attempt is not recorded, so repeated tries do not lengthen the wait.
    if (q.size() < max_) {
        q.push_back(now);
    } else if (q.empty()) {
        wait = window_;  // a maximum of 0 admits nothing
    } else {
        // The oldest event leaves first: with a 60 s window and an event 45 s old, the wait is 15
        // s.
        wait = window_ - (now - q.front());
    }
    // Comes last, because the sweep may erase this very key when the maximum is 0, leaving q
    // dangling.
    if (inserted && keys_.size() > sweep_at_) sweep(cutoff);
    return wait;
}

void SlidingWindow::sweep(Instant cutoff) {
    for (auto it = keys_.begin(); it != keys_.end();) {
        auto& q = it->second;
        while (!q.empty() && q.front() < cutoff) q.pop_front();
        it = q.empty() ? keys_.erase(it) : std::next(it);
    }
    // Doubling spreads the cost of full scans: with 1500 keys left, the next sweep waits for more
    // than 3000.
    sweep_at_ = std::max(kMinSweep, keys_.size() * 2);
}

std::size_t SlidingWindow::key_count() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

RateLimiter::RateLimiter(std::uint64_t max, std::uint64_t window_secs, MonotonicNow now)
    : window_(max, clamp_window(window_secs), std::move(now)) {}

std::shared_ptr<RateLimiter> RateLimiter::from_text(std::optional<std::string_view> text,
                                                    std::string_view default_text,
                                                    MonotonicNow now) {
    const auto parts = split_slash(text.value_or(default_text));
    if (parts.size() == 2) {
        const auto max = parse_unsigned<std::uint64_t>(parts[0]);
        const auto window = parse_unsigned<std::uint64_t>(parts[1]);
        // Both halves must parse, or the whole default is used.
        if (max && window) return std::make_shared<RateLimiter>(*max, *window, std::move(now));
    }
    // split_slash returns at least one piece, so d[0] exists; a default without a slash gets 300
    // seconds.
    const auto d = split_slash(default_text);
    const auto max = parse_unsigned<std::uint64_t>(d[0]).value_or(10);
    const auto window =
        (d.size() >= 2 ? parse_unsigned<std::uint64_t>(d[1]) : std::nullopt).value_or(300);
    return std::make_shared<RateLimiter>(max, window, std::move(now));
}

std::shared_ptr<RateLimiter> RateLimiter::from_env(const char* var, std::string_view default_text,
                                                   MonotonicNow now) {
    const char* v = std::getenv(var);
    return from_text(v ? std::optional<std::string_view>(v) : std::nullopt, default_text,
                     std::move(now));
}

LoginRateLimiter::LoginRateLimiter(std::uint32_t max, std::uint64_t window_secs, MonotonicNow now)
    : window_(max, clamp_window(window_secs), std::move(now)) {}

std::shared_ptr<LoginRateLimiter> LoginRateLimiter::from_env_str(std::string_view text,
                                                                 MonotonicNow now) {
    const auto parts = split_slash(text);
    std::uint32_t max = 5;
    std::uint64_t window = 60;
    if (parts.size() == 2) {
        // Each half falls back by itself: "7/x" gives 7 per 60 seconds, while "7" alone gives 5
        // per 60.
        max = parse_unsigned<std::uint32_t>(parts[0]).value_or(5);
        window = parse_unsigned<std::uint64_t>(parts[1]).value_or(60);
    }
    return std::make_shared<LoginRateLimiter>(max, window, std::move(now));
}

std::optional<std::chrono::steady_clock::duration> LoginRateLimiter::check_rate_limit(
    const boost::asio::ip::address& ip) {
    return window_.check(ip.to_string());
}

bool limit_text_well_formed(std::string_view text, std::uint64_t max_bound) {
    const auto parts = split_slash(text);
    if (parts.size() != 2) return false;
    const auto max = parse_unsigned<std::uint64_t>(parts[0]);
    // The bound applies to the maximum alone; the window needs only to parse.
    return max && *max <= max_bound && parse_unsigned<std::uint64_t>(parts[1]);
}

std::uint64_t retry_after_secs(std::chrono::steady_clock::duration wait) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // Fractions are dropped, 59.9 giving 59; a wait under one second becomes 1, so the result is
    // never 0.
    return secs < 1 ? 1 : static_cast<std::uint64_t>(secs);
}

}  // namespace auth
