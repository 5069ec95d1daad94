#pragma once
// A fresh database with an AppState whose clock stands at kNow, the
// activity feed recording; helpers to read a renewal's columns.
#include <chrono>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "support/feed_state.hpp"
#include "support/store_test.hpp"

namespace lifecycle_test {

inline const auto kNow = *core::parse_rfc3339("2026-06-01T00:00:00+00:00");

inline std::string ago(std::chrono::microseconds d) {
    return core::format_canonical(kNow - d);
}

class StateTest : public testsupport::StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
        state_.clock = std::make_shared<core::ManualClock>(kNow);
    }
    // The column of the renewal as text ("" for NULL).
    std::string col(const std::string& id, const std::string& column) {
        return value("SELECT " + column + " FROM renewals WHERE id = $1::uuid", id);
    }
    AppState state_;
};

}  // namespace lifecycle_test
