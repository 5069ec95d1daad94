#pragma once
// In-memory sliding-window rate limits per client key.
//
// Threading: each limiter holds one mutex taken for the whole check (prune,
// count, record), so two concurrent attempts cannot both take the last free
// place. Nothing is persisted or shared between processes.
//
// Keys whose window has emptied are swept out once the map has doubled since
// the last sweep, so a client rotating its address cannot grow it without bound.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace auth {

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The shared core of both limiter types.
class SlidingWindow {
  public:
    SlidingWindow(std::uint64_t max, std::chrono::seconds window, MonotonicNow now);

    // None when admitted (and recorded); else the wait until a place frees up.
    std::optional<std::chrono::steady_clock::duration> check(const std::string& key);

    std::uint64_t max() const { return max_; }
    std::chrono::seconds window() const { return window_; }
    std::size_t key_count() const;

  private:
    using Instant = std::chrono::steady_clock::time_point;
    void sweep(Instant cutoff);

    std::uint64_t max_;
    std::chrono::seconds window_;
    MonotonicNow now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::deque<Instant>> keys_;
    std::size_t sweep_at_;
};

// Keyed by text; used for enrollment and issuance.
class RateLimiter {
  public:
    RateLimiter(std::uint64_t max, std::uint64_t window_secs, MonotonicNow now = {});
    // "<max>/<window seconds>" from `var`, or `default_text` when unset or malformed.
    static std::shared_ptr<RateLimiter> from_env(const char* var, std::string_view default_text,
                                                 MonotonicNow now = {});
    static std::shared_ptr<RateLimiter> from_text(std::optional<std::string_view> text,
                                                  std::string_view default_text,
                                                  MonotonicNow now = {});

    std::optional<std::chrono::steady_clock::duration> check(const std::string& key) {
        return window_.check(key);
    }
    std::uint64_t max() const { return window_.max(); }
    std::chrono::seconds window() const { return window_.window(); }
    std::size_t key_count() const { return window_.key_count(); }

  private:
    SlidingWindow window_;
};

// Keyed by client IP address; used for login. An IPv4 address and the same
// address mapped into IPv6 are different keys.
class LoginRateLimiter {
  public:
    LoginRateLimiter(std::uint32_t max, std::uint64_t window_secs, MonotonicNow now = {});
    static std::shared_ptr<LoginRateLimiter> from_env_str(std::string_view text,
                                                          MonotonicNow now = {});

    std::optional<std::chrono::steady_clock::duration> check_rate_limit(
        const boost::asio::ip::address& ip);
    std::uint64_t max() const { return window_.max(); }
    std::chrono::seconds window() const { return window_.window(); }
    std::size_t key_count() const { return window_.key_count(); }

  private:
    SlidingWindow window_;
};

// Whether `text` is exactly "<max>/<window seconds>" as the limiters read
// it, with the maximum at most `max_bound`. A text that is not falls back,
// wholly or in part, to default limits.
bool limit_text_well_formed(std::string_view text, std::uint64_t max_bound);

// Whole seconds of a wait, at least 1: the Retry-After value.
std::uint64_t retry_after_secs(std::chrono::steady_clock::duration wait);

}  // namespace auth
