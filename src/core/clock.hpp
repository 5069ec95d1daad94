#pragma once
// Time source. Real by default; tests set a fixed or moving clock.
#include <chrono>
#include <memory>
#include <mutex>

namespace core {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
};

// A clock that stands still until told to move; for tests.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::chrono::system_clock::time_point t) : t_(t) {}
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mu_);
        return t_;
    }
    void set(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mu_);
        t_ = t;
    }
    void advance(std::chrono::system_clock::duration d) {
        std::lock_guard lock(mu_);
        t_ += d;
    }

  private:
    mutable std::mutex mu_;
    std::chrono::system_clock::time_point t_;
};

std::shared_ptr<Clock> system_clock();

}  // namespace core
