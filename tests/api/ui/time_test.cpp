// Stored time texts as the operator views show them.
#include <gtest/gtest.h>

#include "api/ui/time.hpp"
#include "support/log_capture.hpp"

namespace {

using api::ui::time::to_rfc3339_utc;

TEST(ViewTimes, ReadsEachStoredFormAndWritesUtc) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"2024-03-01 10:00:00+00", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01 12:30:00.5+02:30", "2024-03-01T10:00:00.500+00:00"},
        {"2024-03-01 10:00:00.123456+00", "2024-03-01T10:00:00.123456+00:00"},
        {"2024-03-01 10:00:00.123456789-0130", "2024-03-01T11:30:00.123456789+00:00"},
        {"2024-03-01 10:00:00Z", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01T10:00:00.250-05:00", "2024-03-01T15:00:00.250+00:00"},
        {"2024-03-01T10:00:00", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01 10:00:00", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01", "2024-03-01T00:00:00+00:00"},
        {"2024-02-29T23:59:59.000001+00:00", "2024-02-29T23:59:59.000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_rfc3339_utc(c.in), c.out) << c.in;
}

TEST(ViewTimes, PassesUnreadableTextThroughWithOneWarning) {
    for (const char* raw : {"yesterday", "2024-02-30", "2024-03-01T10:00:00.5",
                            "2024-03-01T10:00:00+02", " 2024-03-01"}) {
        testsupport::LogCapture logs;
        EXPECT_EQ(to_rfc3339_utc(raw), raw);
        const auto text = logs.text();
        EXPECT_NE(text.find("api/ui: unparseable temporal value passed through unchanged"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("raw="), std::string::npos) << text;
        EXPECT_EQ(text.find("WARN"), text.rfind("WARN")) << text;
    }
}

}  // namespace
