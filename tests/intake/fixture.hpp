#pragma once
// The store fixture with the one reading the intake tests use.
#include <string>

#include "app_state.hpp"
#include "support/feed_state.hpp"
#include "support/store_test.hpp"

namespace intaketest {

class DbTest : public testsupport::StoreTest {
  protected:
    // The one value of a query, "<none>" for no row or NULL.
    template <class... Args>
    std::string one(const std::string& sql, Args&&... args) {
        auto r = exec(sql, std::forward<Args>(args)...);
        return r.empty() || r[0][0].is_null() ? std::string("<none>") : r[0][0].c_str();
    }
};

// The same with an application state whose activity feed writes to the
// test database.
class FeedDbTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }
    AppState state_;
};

}  // namespace intaketest
