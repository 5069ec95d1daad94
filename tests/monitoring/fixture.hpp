#pragma once
// Probing tests: a fresh database, an application state with the activity
// feed, the stand-in scanner as VESKO_PATH and a test PKI shared by the
// suite.
#include <memory>
#include <string>

#include "app_state.hpp"
#include "support/feed_state.hpp"
#include "support/scan_pki.hpp"
#include "support/scoped_env.hpp"
#include "support/store_test.hpp"
#include "support/tls_endpoint.hpp"

namespace monitortest {

inline testsupport::ScanPki& pki() {
    static testsupport::ScanPki p;
    return p;
}

class ProbeTest : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }
    // The one value of a query, "<none>" for no row or NULL.
    template <class... Args>
    std::string one(const std::string& sql, Args&&... args) {
        auto r = exec(sql, std::forward<Args>(args)...);
        return r.empty() || r[0][0].is_null() ? std::string("<none>") : r[0][0].c_str();
    }
    AppState state_;
    testsupport::ScopedEnv vesko_{"VESKO_PATH", KORVANE_VESKO_BIN};
    testsupport::ScopedEnv key_{"BADGE_HMAC_SECRET", "probe-test-key"};
};

}  // namespace monitortest
