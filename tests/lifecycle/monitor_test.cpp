// The external monitoring loop: its schedule rules, one sweep over managed
// and watched endpoints, the abort on a missing scanner, and readiness.
#include <gtest/gtest.h>

#include "activity/activity.hpp"
#include "core/time.hpp"
#include "db/inventory/scans.hpp"
#include "lifecycle/monitor_probe.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace lifecycle;
using namespace std::chrono_literals;
using monitortest::pki;

// Checks the monitoring rules on plain values, then whole sweeps against a local TLS endpoint, a
// missing scanner and a scripted one. In a sweep, refresh_due_monitored_domain_probes picks the
// due endpoints, probes them and returns stats; finish_probe_sweep then takes those stats to
// publish readiness and raise warnings, so it has to come second. Scans stored by one sweep are
// the evidence that the next one ages. Because the two steps are separate, the staleness test can
// hand in stats of its own. The time helper needs readable text, as it dereferences the parse
// result unchecked.
core::TimePoint at(const char* text) {
    return *core::parse_rfc3339(text);
}

TEST(MonitorRules, IntervalText) {
    // A bare number counts as seconds, and results under 300 are raised to 300, so "4m" (240)
    // gives 300 while "301" stays. Unreadable text, a fraction or a minus sign gives six hours,
    // 21600. So does overflow: 9999999999999999 days in seconds does not fit in 64 bits. Blanks
    // and case are ignored, so " 7 H " is 7 * 3600 = 25200.
    const std::pair<const char*, std::uint64_t> cases[] = {{"6h", 21600},
                                                           {"90m", 5400},
                                                           {"2d", 172800},
                                                           {"45", 300},
                                                           {"0s", 300},
                                                           {"1.5h", 21600},
                                                           {"", 21600},
                                                           {"  ", 21600},
                                                           {"5m", 300},
                                                           {"4m", 300},
                                                           {"abc", 21600},
                                                           {"+10m", 600},
                                                           {"-1h", 21600},
                                                           {"301", 301},
                                                           {"99999999999999999999s", 21600},
                                                           {"9999999999999999d", 21600},
                                                           {" 7 H ", 25200}};
    for (const auto& [text, secs] : cases)
        EXPECT_EQ(monitor_scan_interval_secs(text), secs) << text;
}

TEST(MonitorRules, DueSummaryAndOrder) {
    const auto now = at("2026-05-01T12:00:00Z");
    EXPECT_TRUE(monitored_domain_probe_due(std::nullopt, 300, now));
    EXPECT_TRUE(monitored_domain_probe_due(std::string("garbage"), 300, now));
    // Exactly 300 seconds old is already due; one second younger, 299, is not. A missing or
    // unreadable time above counts as due.
    EXPECT_TRUE(monitored_domain_probe_due(std::string("2026-05-01T11:55:00+00:00"), 300, now));
    EXPECT_FALSE(monitored_domain_probe_due(std::string("2026-05-01T11:55:01+00:00"), 300, now));

    const std::vector<ProbeEvidence> evidence{
        {"b.example", 443, std::string("2026-05-01T10:00:00+00:00")},
        {"a.example", 8443, std::string("2026-05-01T10:00:00+00:00")},
        {"a.example", 443, std::string("2026-05-01T10:00:00+00:00")},
        {"z.example", 443, std::string("not a time")},
        {"c.example", 443, std::string("2026-05-01T08:00:00.500+00:00")},
        {"y.example", 443, std::nullopt},
    };
    auto s = summarize_probe_evidence(evidence, now);
    // The endpoint without a time and the one with unreadable text both count as never probed, and
    // neither enters the oldest age.
    EXPECT_EQ(s.never_probed, 2u);
    // From 08:00:00.500 to 12:00:00 is 14399.5 seconds, which gives 14399.
    EXPECT_EQ(s.oldest_external_age_secs, 4 * 3600 - 1);  // truncated toward zero
    // Endpoints without a usable time come first, then the oldest evidence. Ties go by host and
    // then port, which puts y before z and, among the three probed at 10:00, a on 443 before a on
    // 8443 before b.
    const std::vector<Endpoint> expected{{"y.example", 443},  {"z.example", 443},
                                         {"c.example", 443},  {"a.example", 443},
                                         {"a.example", 8443}, {"b.example", 443}};
    EXPECT_EQ(order_probe_targets_by_staleness(evidence), expected);
    // A batch of zero would probe nothing, so the limit is raised to one.
    EXPECT_EQ(probe_batch_limit(0), 1u);
    EXPECT_EQ(probe_batch_limit(7), 7u);
    for (const char* bad : {"", "  ", "*.example.com", "a.*.example"})
        EXPECT_FALSE(is_concrete_hostname(bad)) << bad;
    EXPECT_TRUE(is_concrete_hostname(" a.example "));
}

class MonitorSweep : public monitortest::ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        // The base set-up may skip the test, but that does not end this function, so it has to
        // return here itself.
        if (IsSkipped()) return;
        state_.scan_interval_text = "5m";
    }
    void managed(const std::string& host, int port) {
        add_hostname_record(host);
        // Replaces the host's public endpoints with this one port, so the sweep probes the port
        // the test has chosen.
        exec("UPDATE hostname_records SET public_endpoints = ARRAY[$2::int] WHERE hostname = $1",
             host, port);
    }
    std::vector<std::string> activity_messages() {
        std::vector<std::string> out;
        for (const auto& e : state_.activity->recent(100)) out.push_back(e.message);
        return out;
    }
};

// Readiness is process-wide: this test sees it before any sweep of this
// program and after its own.
TEST_F(MonitorSweep, ProbesWhatIsDueOnceAndPublishes) {
    auto before = probe_sweep_readiness(state_);
    // Zero means that no tick has finished in this process. If another test has finished one
    // already, the starting state can no longer be seen and is not checked.
    if (LAST_PROBE_TICK_UNIX.load() == 0) {
        EXPECT_EQ(before.message, "no probe tick completed yet (interval 300s)");
        EXPECT_EQ(before.extra.dump(), R"({"last_tick_unix":0,"stats":null})");
        EXPECT_TRUE(before.healthy);
    }
    testsupport::ScanLeafSpec spec;
    spec.common_name = "managed.localhost";
    spec.dns_names = {"managed.localhost"};
    auto cert = pki().leaf(spec);
    testsupport::TlsEndpoint endpoint(cert);
    managed("managed.localhost", endpoint.port());
    // The same endpoint watched through its serving, and a wildcard entry.
    const auto agent = add_agent("vesko-managed");
    const auto serving = db::store_support::new_uuid();
    exec(
        "INSERT INTO servings (id, hostname, port, agent_id, agent_status)"
        " VALUES ($1, $2, $3, $4::uuid, 'healthy')",
        serving, std::string("managed.localhost"), endpoint.port(), agent);
    exec("INSERT INTO watchlist (id, target_id) VALUES ('w1', $1)", serving);
    exec("INSERT INTO hostname_records (id, hostname) VALUES ('wild', '*.wild.localhost')");
    exec("INSERT INTO watchlist (id, target_id) VALUES ('w2', 'wild')");

    auto stats = refresh_due_monitored_domain_probes(state_);
    // The hostname record and the watched serving name the same host and port and fold into one
    // target. The wildcard entry names no host that could be probed and is left out.
    EXPECT_EQ(stats.targets, 1u);
    EXPECT_EQ(stats.due, 1u);
    EXPECT_EQ(stats.attempted, 1u);
    EXPECT_EQ(stats.failed, 0u);
    // Still 1 after a successful probe, because the evidence is summed up as it stood before
    // probing. The null oldest age in the published stats below has the same cause.
    EXPECT_EQ(stats.never_probed, 1u);
    EXPECT_FALSE(stats.aborted_missing_vesko);
    finish_probe_sweep(state_, stats);
    // The scan is stored under the serving's id, so the result belongs to the serving as well as
    // to the hostname.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE scan_type = 'network_probe' AND target_id = $1"
                  " AND hostname = 'managed.localhost'",
                  serving),
              "1");

    auto after = probe_sweep_readiness(state_);
    // rfind with position 0 is a prefix test; the number of seconds after the prefix varies from
    // run to run.
    EXPECT_EQ(after.message.rfind("last probe tick ", 0), 0u) << after.message;
    EXPECT_NE(after.message.find("s ago (interval 300s)"), std::string::npos) << after.message;
    EXPECT_EQ(after.extra["stats"].dump(),
              R"({"targets":1,"due":1,"attempted":1,"failed":0,"never_probed":1,)"
              R"("oldest_external_age_secs":null,"aborted_missing_vesko":false})");
    EXPECT_TRUE(after.healthy);

    // Scanned just now: nothing is due at the next sweep.
    auto again = refresh_due_monitored_domain_probes(state_);
    EXPECT_EQ(again.due, 0u);
    EXPECT_EQ(again.never_probed, 0u);
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(again.oldest_external_age_secs);
    EXPECT_LT(*again.oldest_external_age_secs, 300);
}

TEST_F(MonitorSweep, AMissingScannerAbortsTheSweep) {
    testsupport::ScopedEnv v("VESKO_PATH", "/nonexistent");
    managed("gone.localhost", testsupport::closed_port());
    testsupport::LogCapture logs;
    auto stats = refresh_due_monitored_domain_probes(state_);
    EXPECT_TRUE(stats.aborted_missing_vesko);
    // The endpoint was found due, but the sweep stopped before any run, so nothing counts as
    // attempted.
    EXPECT_EQ(stats.attempted, 0u);
    EXPECT_EQ(stats.due, 1u);
    finish_probe_sweep(state_, stats);
    const auto text = logs.text();
    EXPECT_NE(text.find("external monitoring aborted this tick: Ostrel Vesko binary unavailable "
                        "(set VESKO_PATH or install 'vesko' on PATH)"),
              std::string::npos)
        << text;
    // The summary line is logged for an aborted sweep too.
    EXPECT_NE(text.find("refreshed monitored endpoint probe evidence"), std::string::npos);
    auto messages = activity_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "External monitoring aborted: the Ostrel's Vesko binary was not found (set "
                        "VESKO_PATH or install 'vesko' on PATH). 1 managed endpoint(s) were due "
                        "and none were probed."),
              messages.end());
    // A missing scanner says nothing about the endpoint, so no scan is stored for it.
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "0");
}

TEST_F(MonitorSweep, StaleEvidenceWarnsPastTwiceTheInterval) {
    // With the interval at 300 seconds the limit is 600. An age of exactly 600 stays silent and
    // 601 warns, hence the single message.
    for (std::int64_t age : {600, 601}) {
        ProbeSweepStats stats;
        stats.targets = 1;
        stats.oldest_external_age_secs = age;
        finish_probe_sweep(state_, stats);
    }
    auto messages = activity_messages();
    ASSERT_EQ(messages.size(), 1u);
    // Hours are rounded to one decimal: 601 seconds is 0.167 and shows as 0.2h, 300 seconds is
    // 0.083 and shows as 0.1h.
    EXPECT_EQ(messages[0],
              "External probe evidence is 0.2h old on at least one managed endpoint (probe "
              "interval 0.1h): the probe sweep is not keeping up.");
}

class ScriptedSweep : public monitortest::ScriptedProbe {};

// Six due endpoints, a scanner that takes a while: never more than four
// runs at once, and a failing run is counted and does not stop the rest.
TEST_F(ScriptedSweep, FourProbesAtATime) {
    const auto log = dir_ + "/runs";
    // The script logs a start and an end time in nanoseconds around a 0.4 second sleep, long
    // enough for runs to overlap. Its second argument is the host: names beginning with "bad" exit
    // with 2, but only after the end is logged.
    testsupport::ScopedEnv v("VESKO_PATH",
                             scanner(nlohmann::json::object(),
                                     "echo \"start $(date +%s%N)\" >> " + log +
                                         "; sleep 0.4; echo \"end $(date +%s%N)\" >> " + log +
                                         "; case \"$2\" in bad*) echo broken >&2; exit 2;; esac")
                                 .c_str());
    for (const char* h :
         {"h1.example", "h2.example", "h3.example", "h4.example", "bad.example", "h6.example"}) {
        add_hostname_record(h);
    }
    state_.scan_interval_text = "5m";
    auto stats = refresh_due_monitored_domain_probes(state_);
    EXPECT_EQ(stats.due, 6u);
    EXPECT_EQ(stats.attempted, 6u);
    EXPECT_EQ(stats.failed, 1u);
    std::ifstream in(log);
    // A start counts +1 and an end -1 at its time.
    std::vector<std::pair<long long, int>> edges;
    std::string what;
    long long at = 0;
    while (in >> what >> at) edges.emplace_back(at, what == "start" ? 1 : -1);
    // Pairs sort by time and then by step, so an end comes before a start at the same instant and
    // runs that merely touch do not count as overlapping.
    std::sort(edges.begin(), edges.end());
    int running = 0, most = 0;
    // The running sum is the number of runs open at that moment, and its highest value is the
    // peak.
    for (const auto& [t, d] : edges) most = std::max(most, running += d);
    // Six runs with two entries each; the failing one is included.
    EXPECT_EQ(edges.size(), 12u);
    EXPECT_LE(most, 4);
    // A peak of at least two shows that probes do overlap, which the upper bound alone would not
    // prove.
    EXPECT_GE(most, 2);
}

}  // namespace
