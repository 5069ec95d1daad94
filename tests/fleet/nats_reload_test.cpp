// The check that nats-server read the authorization file the Ostrel
// rewrote, against a stand-in monitoring endpoint: one whose
// config_load_time never moves (a nats-server hung in its reload), then
// moves again, and one that follows each rewrite.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "core/time.hpp"
#include "fleet/fixture.hpp"
#include "fleet/nats_acl.hpp"
#include "fleet/nats_reload.hpp"
#include "health/health.hpp"
#include "runtime/nats_reload_status.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace fleettest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// nats-server's /varz, reduced to the member the check reads; `load`
// answers the time, or none for an endpoint that fails.
class StandInMonitor {
  public:
    StandInMonitor() : server_(router()) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    void answer(std::function<std::optional<core::TimePoint>()> load) {
        std::lock_guard lock(mu_);
        load_ = std::move(load);
    }

  private:
    http::Router router() {
        http::Router r;
        r.get("/varz", [this](http::Request&) {
            std::lock_guard lock(mu_);
            const auto at = load_ ? load_() : std::nullopt;
            if (!at) return http::Response::text(503, "no");
            return http::Response::json(
                200, nlohmann::json{{"server_id", "stand-in"},
                                    {"config_load_time", core::format_iso(*at)}});
        });
        return r;
    }
    std::mutex mu_;
    std::function<std::optional<core::TimePoint>()> load_;
    testsupport::TestServer server_;
};

class NatsReload : public FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        if (IsSkipped()) return;
        nats_reload::note_read();
        dir_ = fs::temp_directory_path() / ("nats-reload-" + core::new_uuid_v4());
        fs::create_directories(dir_);
        env_.emplace("KORVANE_VESKO_NATS_MONITOR_URL", monitor_.url().c_str());
        check_ = nats_reload::watch(pool_, {300ms, 50ms, 100ms});
    }
    void TearDown() override {
        check_.reset();
        nats_reload::note_read();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        FleetTest::TearDown();
    }
    void rewrite() { nats_acl::regenerate(*pool_, dir_ / "nats-server.conf"); }
    // Waits up to 5 s for `done`.
    template <class F>
    bool soon(F done) {
        for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(50ms);
        return done();
    }

    StandInMonitor monitor_;
    std::optional<testsupport::ScopedEnv> env_;
    std::shared_ptr<nats_reload::ReloadCheck> check_;
    fs::path dir_;
};

}  // namespace

TEST(NatsReloadTime, ReadsConfigLoadTimeOfVarz) {
    const auto at = nats_reload::config_load_time(
        R"({"server_id":"N","config_load_time":"2026-12-29T18:54:01.123456789Z","now":"x"})");
    ASSERT_TRUE(at);
    EXPECT_EQ(core::format_iso(*at), "2026-12-29T18:54:01.123456789+00:00");
    for (const char* body : {"", "[]", R"({"now":"2026-12-29T18:54:01Z"})",
                             R"({"config_load_time":12})", R"({"config_load_time":"yesterday"})"})
        EXPECT_FALSE(nats_reload::config_load_time(body)) << body;
}

TEST_F(NatsReload, ALoadTimeThatNeverMovesIsAnErrorAndDegradesNatsWithoutFailingReadiness) {
    const auto stuck = std::chrono::system_clock::now() - 1h;
    monitor_.answer([stuck] { return stuck; });
    const auto ready_before = health::check_readiness(state());
    testsupport::LogCapture log;
    const auto before = std::chrono::system_clock::now();
    rewrite();
    ASSERT_TRUE(soon([] { return nats_reload::missed_since().has_value(); })) << log.text();
    const auto since = *nats_reload::missed_since();
    EXPECT_EQ(since,
              core::format_iso(core::TimePoint(std::chrono::floor<std::chrono::seconds>(before))));
    EXPECT_THAT(log.text(), HasSubstr("nats-server did not reload; agents enrolled since " + since +
                                      " are refused"));
    EXPECT_THAT(log.text(), HasSubstr("ERROR"));

    // Readiness shows it and stays as it was; a second rewrite keeps the
    // first time it was missed and logs no second ERROR.
    const auto ready = health::check_readiness(state());
    EXPECT_EQ(ready.ok, ready_before.ok);
    EXPECT_EQ(ready.body["overall"], ready_before.body["overall"]);
    ASSERT_TRUE(ready.body.contains("nats")) << ready.body.dump();
    EXPECT_EQ(ready.body["nats"]["status"], "degraded");
    EXPECT_EQ(ready.body["nats"]["name"], "nats");
    EXPECT_EQ(ready.body["nats"]["detail"], nats_reload::missed_message(since));
    EXPECT_FALSE(ready_before.body.contains("nats"));
    std::this_thread::sleep_for(1100ms);
    rewrite();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(nats_reload::missed_since(), since);
    const auto text = log.text();
    EXPECT_EQ(text.find("did not reload"), text.rfind("did not reload")) << text;

    // The health report's fleet area says so, whatever else it says.
    health::HealthInputs in;
    in.vesko_bus_configured = true;
    in.active_veskos = 2;
    in.nats_reload_missed_since = since;
    const auto fleet = health::derive(in).areas.at(1);
    EXPECT_EQ(fleet.state, health::HealthState::Degraded);
    EXPECT_EQ(fleet.reason, nats_reload::missed_message(since) + ".");
    in.stale_veskos = 2;
    const auto worse = health::derive(in).areas.at(1);
    EXPECT_EQ(worse.state, health::HealthState::ActionRequired);
    EXPECT_THAT(worse.reason, HasSubstr(nats_reload::missed_message(since)));

    // nats-server restarted: it has read the file, and the mark goes.
    monitor_.answer([] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(soon([] { return !nats_reload::missed_since(); })) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("nats-server read the authorization file again"));
    EXPECT_FALSE(health::check_readiness(state()).body.contains("nats"));
}

TEST_F(NatsReload, AReloadAfterEachRewriteOrAnEndpointThatDoesNotAnswerIsNoError) {
    // Loaded a moment after each rewrite, as nats-server on its signal.
    monitor_.answer([] { return std::chrono::system_clock::now(); });
    testsupport::LogCapture log;
    rewrite();
    rewrite();
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(nats_reload::missed_since());
    EXPECT_THAT(log.text(), Not(HasSubstr("did not reload")));

    // The same text written again asks nothing of nats-server.
    monitor_.answer([] { return std::chrono::system_clock::now() - 1h; });
    rewrite();
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(nats_reload::missed_since());
    EXPECT_THAT(log.text(), Not(HasSubstr("did not reload")));

    // An endpoint that does not answer says nothing of the reload.
    ASSERT_EQ(::truncate((dir_ / "nats-server.conf").c_str(), 0), 0);
    monitor_.answer([] { return std::nullopt; });
    rewrite();
    ASSERT_TRUE(soon([&] { return log.text().find("did not answer") != std::string::npos; }));
    EXPECT_FALSE(nats_reload::missed_since());
    EXPECT_THAT(log.text(), Not(HasSubstr("did not reload")));
}
