#pragma once
// Probing tests: a fresh database, an application state with the activity
// feed, the stand-in scanner as VESKO_PATH and a test PKI shared by the
// suite.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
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

// A scanner script of the test's own, for what the stand-in never does.
class ScriptedProbe : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/korvane-scripted-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A scanner that runs `before` (shell) and then prints `doc`.
    std::string scanner(const nlohmann::json& doc, const std::string& before = {}) {
        const auto path = dir_ + "/vesko";
        std::ofstream(dir_ + "/doc.json") << doc.dump();
        std::ofstream(path) << "#!/bin/sh\n" << before << "\ncat " << dir_ << "/doc.json\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir_;
};

}  // namespace monitortest
