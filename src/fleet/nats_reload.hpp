#pragma once
// After each rewrite of the NATS authorization file, whether nats-server
// read it again: the config_load_time of its monitoring endpoint (/varz)
// moves within a few seconds. A reload that never completes (nats-server
// 2.9.10 can hang in its OCSP monitor and ignore every later signal) leaves
// every agent enrolled since refused "certificate not pinned" with nothing
// else showing it: the check logs ERROR "nats-server did not reload; agents
// enrolled since … are refused" and marks NATS degraded for readiness and
// the health report (runtime/nats_reload_status) until a read is seen.
//
// Threading: a check runs one thread of its own; rewritten() may be called
// from any thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/time.hpp"
#include "db/base/pool.hpp"

namespace nats_reload {

// The config_load_time of a /varz answer; none when the answer is no JSON
// object or has no readable time there.
std::optional<core::TimePoint> config_load_time(std::string_view varz_body);

struct CheckOptions {
    // How long nats-server has to read a rewritten file.
    std::chrono::milliseconds window{std::chrono::seconds(10)};
    std::chrono::milliseconds poll{500};
    // How often a missed or unanswered check asks again.
    std::chrono::milliseconds recheck{std::chrono::seconds(5)};
};

class ReloadCheck {
  public:
    // The monitoring endpoint is the one vesko_connz reads
    // (KORVANE_VESKO_NATS_MONITOR_URL, else the setting); without one a
    // rewrite goes unchecked.
    ReloadCheck(db::PoolPtr pool, CheckOptions options);
    ~ReloadCheck();
    ReloadCheck(const ReloadCheck&) = delete;
    ReloadCheck& operator=(const ReloadCheck&) = delete;

    // The file was rewritten at `at` (taken before it was put in place).
    void rewritten(core::TimePoint at);

  private:
    void run();
    // The endpoint's config_load_time; none when it did not answer one.
    std::optional<core::TimePoint> loaded(std::string& url_shown) const;

    db::PoolPtr pool_;
    CheckOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool pending_ = false;  // a rewrite not yet seen read
    bool fresh_ = false;    // rewritten since the last poll
    bool missed_ = false;
    bool unanswered_ = false;  // the endpoint did not answer in the window
    core::TimePoint first_unread_{};
    core::TimePoint last_rewrite_{};
    std::chrono::steady_clock::time_point deadline_{};
    std::optional<core::TimePoint> baseline_;
    std::thread thread_;
};

// Starts a check that every later rewrite reports to, in place of an
// earlier one; the check ends when the last pointer to it goes.
std::shared_ptr<ReloadCheck> watch(db::PoolPtr pool, CheckOptions options = {});
// The file was rewritten at `at`: tells the current check, if any.
void rewritten(core::TimePoint at);

}  // namespace nats_reload
