#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/auth/mcp_tokens.hpp"

namespace {

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

constexpr const char* kFox = "The quick brown fox jumps over the lazy dog";
// HMAC-SHA256("key", kFox) and HMAC-SHA256("", kFox).
constexpr const char* kUnderKey =
    "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
constexpr const char* kUnderEmpty =
    "fb011e6154a19b9a4c767373c305275a5a69e8b68b0b4c9200c383dced19a416";

}  // namespace

// Which key hashes a token: APP_SECRET when it is UTF-8 text (even empty),
// else the deployment's fallback; never a key written into the program.
TEST(TokenHash, KeyComesFromTheApplicationSecretOrTheDeploymentFallback) {
    struct Case {
        std::optional<std::string> secret, fallback;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"key", std::nullopt, kUnderKey},
        {"key", "other", kUnderKey},
        {"", "key", kUnderEmpty},          // set but empty is the key itself
        {std::nullopt, "key", kUnderKey},  // unset: the fallback
        {"k\xff", "key", kUnderKey},       // not UTF-8: as if unset
        {std::nullopt, std::nullopt, nullptr},
        {std::nullopt, "", nullptr},
        {"k\xff", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        set_or_unset("APP_SECRET", c.secret);
        set_or_unset("KORVANE_APP_SECRET_FALLBACK", c.fallback);
        const auto label = c.secret.value_or("<unset>") + " / " + c.fallback.value_or("<unset>");
        if (c.expected) {
            EXPECT_EQ(enrollment::hash_token(kFox), c.expected) << label;
        } else {
            try {
                enrollment::hash_token(kFox);
                ADD_FAILURE() << label;
            } catch (const core::Error& e) {
                EXPECT_NE(std::string(e.what()).find("set APP_SECRET"), std::string::npos);
            }
        }
    }
    ::unsetenv("APP_SECRET");
    ::unsetenv("KORVANE_APP_SECRET_FALLBACK");
}
