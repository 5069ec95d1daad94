/*
 * Lets Settings tests call an arm directly and compare whatever it throws as a plain value. A test
 * hands an action to refusal(), which sends it through run() with a caller built from state_ and
 * ctx_, and refusal_of() turns an exception into a status, message, state and refused flag. Where
 * success is expected, a test calls run() itself, so a throw fails it.
 */
#pragma once
// The Settings arms in process: the real database, an AppState with the
// activity feed and a CA passphrase, and the refusal an arm throws.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "api/ui/settings/arms.hpp"
#include "http/envelope.hpp"
#include "support/feed_state.hpp"
#include "support/store_test.hpp"

namespace settingstest {

namespace sa = api::ui::dto::settings_action;

struct Refusal {
    int status = 0;  // 0: the call returned
    std::string message;
    std::optional<std::string> state;
    bool refused = false;
    bool operator==(const Refusal&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.status << " " << r.message << " state=" << r.state.value_or("null")
              << " refused=" << r.refused;
}

// What the route would answer for a failure of `fn`.
inline Refusal refusal_of(const std::function<void()>& fn) {
    // Handlers are tried from top to bottom, so the std::exception one has to stay last. It
    // reports any other standard exception as a 500 with what() as the message.
    try {
        fn();
    } catch (const http::ApiError& e) {
        return {e.status, e.message, e.state, e.refused};
    } catch (const core::Error& e) {
        const auto a = http::ApiError::from_error(e);
        return {a.status, a.message, a.state, a.refused};
    } catch (const std::exception& e) {
        return {500, e.what()};
    }
    return {};
}

class SettingsTest : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // setup below would still run.
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        testsupport::with_activity_feed(*state_, pool_);
        state_->ca_passphrase = "settings test passphrase";
    }

    api::ui::settings::Caller caller() { return {*state_, ctx_}; }
    template <class A>
    void run(const A& a) {
        if constexpr (std::is_same_v<A, sa::RestoreBackup>)
            (void)api::ui::settings::restore_backup(caller(), a);
        else
            api::ui::settings::arm(caller(), a);
    }
    template <class A>
    Refusal refusal(const A& a) {
        return refusal_of([&] { run(a); });
    }
    std::int64_t count(const std::string& sql) { return std::stoll(value(sql)); }

    std::shared_ptr<AppState> state_;
    ::auth::AuthContext ctx_ = ::auth::AuthContext::user("1", "op", "super_admin");
};

}  // namespace settingstest
