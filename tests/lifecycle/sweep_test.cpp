// The sweep frame: counts, admission, the closing event and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "lifecycle/start.hpp"
#include "lifecycle/sweep.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

using namespace std::chrono_literals;

// Seeds hostname records and certificates, runs a sweep and checks both the summary it returns and
// the lines it logs. The sweep reads the pool and a manual clock from state_; the clock stands at
// 1 June 2026, so which certificates are due does not change with the day of the run. Admission of
// a single candidate and the staleness cutoff are tested further down as plain calls without a
// database.
class Sweep : public testsupport::StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        state_.pool = pool_;
        state_.clock =
            std::make_shared<core::ManualClock>(*core::parse_rfc3339("2026-06-01T00:00:00+00:00"));
    }
    void armed_with_cert(const std::string& host) {
        auto id = add_hostname_record(host, "fleet_autopilot");
        // Autopilot on the record and a certificate with the host as its subject together make the
        // name count as a unit. Serial and target id come from the host too, so several names can
        // be seeded side by side.
        exec("UPDATE hostname_records SET autopilot_enabled = 1 WHERE id = $1", id);
        CertSpec c;
        c.subject = host;
        c.serial = host;
        c.target_id = "t-" + host;
        add_cert(c);
    }
    AppState state_;
};

TEST_F(Sweep, EmptyEstateCompletesWithZeroCounts) {
    testsupport::LogCapture logs;
    auto s = lifecycle::check_all(state_, std::chrono::steady_clock::now());
    EXPECT_EQ(s.endpoints_considered, 0u);
    EXPECT_EQ(s.units, 0u);
    EXPECT_EQ(s.dispatched, 0u);
    EXPECT_EQ(s.skipped_no_agent_units, 0u);
    auto text = logs.text();
    auto at = text.find("lifecycle sweep complete");
    // This must stop the test, since the substr below needs a valid start.
    ASSERT_NE(at, std::string::npos) << text;
    // The eight fields, in their order.
    auto line = text.substr(at, text.find('\n', at) - at);
    // Each search starts at the previous match, so a field that is present but out of order fails.
    // Only the key of duration_ms is checked, as its value varies.
    std::size_t pos = 0;
    for (const char* f :
         {"endpoints_considered=0", "units=0", "dispatched=0", "skipped_no_agent_units=0",
          "wildcard_skipped=0", "no_anchor_certificate=0", "preflight_refused=0", "duration_ms="}) {
        auto next = line.find(f, pos);
        ASSERT_NE(next, std::string::npos) << f << " in " << line;
        pos = next;
    }
}

TEST_F(Sweep, SummaryCarriesTheCandidateCounts) {
    armed_with_cert("one.example");
    armed_with_cert("two.example");
    // This name is armed but has no certificate. As a wildcard it is counted under
    // wildcard_skipped and not as lacking an anchor certificate.
    auto id = add_hostname_record("*.wild.example", "fleet_autopilot");
    exec("UPDATE hostname_records SET autopilot_enabled = 1 WHERE id = $1", id);
    auto s = lifecycle::check_all(state_, std::chrono::steady_clock::now());
    // Two plain names and the wildcard are considered; only the plain names become units.
    EXPECT_EQ(s.endpoints_considered, 3u);
    EXPECT_EQ(s.units, 2u);
    EXPECT_EQ(s.wildcard_skipped, 1u);
    EXPECT_EQ(s.no_anchor_certificate, 0u);
}

// Certificates of any year anchor their names and are due by their own
// dates: with no Vesko serving them, a due one is counted as waiting for one.
TEST_F(Sweep, ValidityOfAnyYearDecidesWhetherARenewalIsDue) {
    struct Case {
        const char* host;
        const char* not_before;
        const char* not_after;
        bool due;
    };
    // Measured from 1 June 2026, fresh.example has 78 of its 90 days left and is not due, while
    // late.example has 9 of its 101 left and is. The two certificates from past centuries have
    // long expired, and far.example has thousands of years to run.
    const Case cases[] = {
        {"far.example", "2025-01-01T00:00:00+00:00", "9999-12-31T23:59:59+00:00", false},
        {"old.example", "1600-01-01T00:00:00+00:00", "1700-01-01T00:00:00+00:00", true},
        {"first.example", "0001-01-01T00:00:00+00:00", "0001-12-31T00:00:00+00:00", true},
        {"fresh.example", "2026-05-20T00:00:00+00:00", "2026-08-18T00:00:00+00:00", false},
        {"late.example", "2026-03-01T00:00:00+00:00", "2026-06-10T00:00:00+00:00", true},
    };
    for (const auto& c : cases) {
        auto id = add_hostname_record(c.host, "fleet_autopilot");
        exec("UPDATE hostname_records SET autopilot_enabled = 1 WHERE id = $1", id);
        CertSpec spec;
        spec.subject = c.host;
        spec.serial = c.host;
        spec.target_id = std::string("t-") + c.host;
        spec.not_before = c.not_before;
        spec.not_after = c.not_after;
        add_cert(spec);
    }
    testsupport::LogCapture logs;
    const auto s = lifecycle::check_all(state_, std::chrono::steady_clock::now());
    EXPECT_EQ(s.units, 5u);
    EXPECT_EQ(s.no_anchor_certificate, 0u);
    // The three due names are old, first and late; no agent serves them, so they are counted here
    // and not dispatched.
    EXPECT_EQ(s.skipped_no_agent_units, 3u);
    const auto text = logs.text();
    for (const auto& c : cases) {
        const bool waiting =
            text.find("renewal skipped - no active vesko serves this endpoint hostname=" +
                      std::string(c.host)) != std::string::npos;
        // Comparing both ways also fails the test if a name that is not due is logged as waiting.
        EXPECT_EQ(waiting, c.due) << c.host << "\n" << text;
    }
}

TEST_F(Sweep, AFailedCandidateReadEndsTheSweepWithOneError) {
    // Renaming the column makes the candidate query fail inside the database.
    exec("ALTER TABLE hostname_records RENAME COLUMN autopilot_enabled TO autopilot_gone");
    // check_all lets the exception out, whereas run_sweep_pass below turns it into a log line.
    // Capture starts after this call, so the text holds only what the pass wrote.
    EXPECT_THROW(lifecycle::check_all(state_, std::chrono::steady_clock::now()), std::exception);
    testsupport::LogCapture logs;
    lifecycle::run_sweep_pass(state_, std::chrono::steady_clock::now());
    auto text = logs.text();
    EXPECT_NE(text.find("Lifecycle check error: "), std::string::npos) << text;
    EXPECT_EQ(text.find("lifecycle sweep complete"), std::string::npos) << text;
}

TEST(SweepAdmission, DatesGroupsAndEndpoints) {
    // This candidate is admitted against empty sets; each case below works on a copy with one
    // thing changed.
    lifecycle::RenewalCandidate c;
    c.hostname = "w.example";
    c.port = 443;
    c.group_key = "w.example";
    c.cert.not_before = "2026-01-01T00:00:00+00:00";
    c.cert.not_after = "2026-04-01T00:00:00Z";
    lifecycle::SweepSets sets;
    EXPECT_TRUE(lifecycle::admit_candidate(c, sets));

    auto bad = c;
    bad.cert.not_after = "next tuesday";
    EXPECT_FALSE(lifecycle::admit_candidate(bad, sets));
    // Starting again from c undoes the bad end date, so only the empty start date can cause the
    // refusal.
    bad = c;
    bad.cert.not_before = "";
    EXPECT_FALSE(lifecycle::admit_candidate(bad, sets));
    // Any year RFC 3339 writes is a date.
    for (const char* end :
         {"9999-12-31T23:59:59+00:00", "1700-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"}) {
        auto far = c;
        far.cert.not_after = end;
        EXPECT_TRUE(lifecycle::admit_candidate(far, sets)) << end;
    }

    auto by_group = sets;
    by_group.dispatched_groups.insert("w.example");
    EXPECT_FALSE(lifecycle::admit_candidate(c, by_group));
    auto by_endpoint = sets;
    by_endpoint.dispatched_endpoints.insert({"w.example", 443});
    EXPECT_FALSE(lifecycle::admit_candidate(c, by_endpoint));
    // An endpoint is the host together with its port: an entry for 8443 leaves 443 admissible, and
    // adding 443 blocks it.
    auto other_port = sets;
    other_port.no_agent_endpoints.insert({"w.example", 8443});
    EXPECT_TRUE(lifecycle::admit_candidate(c, other_port));
    other_port.no_agent_endpoints.insert({"w.example", 443});
    EXPECT_FALSE(lifecycle::admit_candidate(c, other_port));
}

TEST(StalenessCutoff, RepresentableOnlyWithinTheClock) {
    auto now = *core::parse_rfc3339("2026-06-01T00:00:00+00:00");
    EXPECT_EQ(lifecycle::hours_before(now, 2), now - 2h);
    EXPECT_TRUE(lifecycle::hours_before(now, 24 * 365 * 100));
    // The result is empty when the cutoff would fall outside the clock's range. A 64-bit count of
    // nanoseconds reaches about 292 years either side of 1970, so a hundred years back fits and a
    // thousand does not. The largest unsigned value must be refused before any conversion can wrap
    // it.
    EXPECT_FALSE(lifecycle::hours_before(now, 24ull * 365 * 1000));
    EXPECT_FALSE(lifecycle::hours_before(now, ~0ull));
}

}  // namespace
