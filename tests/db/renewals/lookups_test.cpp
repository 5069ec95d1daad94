// Renewal lookups and the metadata annotations.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/scans.hpp"
#include "support/store_test.hpp"

namespace {

using namespace db::renewals;
using nlohmann::json;

class RenewalLookups : public testsupport::StoreTest {
  protected:
    core::RenewalId with(const std::string& status, const std::string& host, int port,
                         const std::string& started = "2026-01-01T00:00:00+00:00",
                         const Opt& metadata = {}, const std::string& target = "t-x") {
        // No scan added in these tests uses the default target t-x, so a row made without an
        // explicit target is reached by its hostname and port and not through a scan.
        RenewalSpec r;
        r.status = status;
        r.hostname = host;
        r.port = port;
        r.started_at = started;
        r.metadata = metadata;
        r.target_id = target;
        return add_renewal(r);
    }
    // The only renewal: closed, installed at `installed`.
    void only_install(const std::string& target, const std::string& host,
                      const std::string& installed, const Opt& cert = {}) {
        // Empties the table so that a loop can call this once per case and have only that case's
        // row decide the answer. Renewals a test added earlier are lost.
        exec("DELETE FROM renewals");
        RenewalSpec r;
        r.status = "closed";
        r.target_id = target;
        r.hostname = host;
        r.installed_at = installed;
        r.certificate_id = cert;
        add_renewal(r);
    }
    json metadata(const std::string& id) {
        // Parsing the text makes comparisons depend on the JSON value and not on key order or
        // spacing.
        return json::parse(value("SELECT metadata::text FROM renewals WHERE id = $1::uuid", id));
    }
};

TEST_F(RenewalLookups, GetRenewalMapsEveryColumn) {
    auto id = with("in_progress", "a.example", 8443, "2026-01-01T00:00:00+00:00",
                   std::string(R"({"k": 1})"));
    // Sets what with() has no parameter for, and turns the port 8443 into NULL so that a stored
    // NULL must come back as an absent value.
    exec("UPDATE renewals SET rollback_at = '2026-03-01 10:00:00.5+00', port = NULL"
         " WHERE id = $1::uuid",
         id);
    auto r = get_renewal(pool(), id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->status, "in_progress");
    EXPECT_EQ(r->hostname, "a.example");
    EXPECT_FALSE(r->port);
    EXPECT_EQ((*r->metadata)["k"], 1);
    ASSERT_TRUE(r->rollback_at);
    // The half second must survive the round trip: it is written as .5 and printed with three
    // digits as .500.
    EXPECT_EQ(core::format_iso(*r->rollback_at), "2026-03-01T10:00:00.500+00:00");
    EXPECT_FALSE(get_renewal(pool(), testsupport::typed_renewal(db::store_support::new_uuid())));

    // Lenient fields are absent when a query did not select them.
    auto partial = exec(
        "SELECT id, target_id, certificate_id, method, status, initiated_by, pre_score, post_score,"
        " error_message, started_at, queued_at, issued_at, installed_at, verified_at, closed_at,"
        " timed_out_at, score_refreshed_at, command_id, issued_serial, verification_source,"
        " last_transition_source, last_transition_by, status_detail, new_cert_id, completed_at,"
        " hook_output, metadata, rollback_reason, rollback_at, rollback_source, retry_of"
        " FROM renewals WHERE id = $1::uuid",
        id);
    auto p = renewal_row_from_pg(partial[0]);
    // The row does have the hostname a.example, so its absence here comes from the column list and
    // not from a NULL in the table.
    EXPECT_FALSE(p.hostname);
    EXPECT_FALSE(p.serving_id);
    EXPECT_FALSE(p.renewal_cohort_id);
}

TEST_F(RenewalLookups, OpenRenewalByCommand) {
    auto agent = add_agent("a1");
    auto cmd = add_command(agent);
    // One spec is changed and added three times, so the three renewals share the command and
    // differ only in status and start time.
    RenewalSpec r;
    r.command_id = cmd;
    r.status = "in_progress";
    r.started_at = "2026-01-01T00:00:00+00:00";
    auto older = add_renewal(r);
    r.status = "installed";
    r.started_at = "2026-01-02T00:00:00+00:00";
    auto newer = add_renewal(r);
    // This is the newest of the three, yet the lookup must pass over it and return the installed
    // one. action_needed is thus not open here, although the host and port check below counts it
    // as active.
    r.status = "action_needed";
    r.started_at = "2026-01-03T00:00:00+00:00";
    add_renewal(r);
    auto found = find_open_renewal_by_command_id(pool(), core::CommandId::stored(cmd));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, newer);
    exec("UPDATE renewals SET status = 'closed' WHERE id = $1::uuid", newer);
    // With the newer one closed, the search falls back to the older renewal of the same command.
    EXPECT_EQ(find_open_renewal_by_command_id(pool(), core::CommandId::stored(cmd))->id, older);
    EXPECT_FALSE(
        find_open_renewal_by_command_id(pool(), core::CommandId::stored(add_command(agent))));
}

TEST_F(RenewalLookups, ActiveRenewalForHostPort) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"pending", true},   {"in_progress", true}, {"verified", true}, {"action_needed", true},
        {"rolled_back", false}, {"closed", false},  {"failed", false},  {"cancelled", false},
    };
    int port = 1000;
    for (const auto& [status, active] : cases) {
        // Each status gets a port of its own, from 1001 to 1008, so an active row from an earlier
        // case cannot answer for a later one.
        ++port;
        with(status, "h.example", port);
        EXPECT_EQ(has_active_renewal_for_target_host_port(pool(), "h.example", port), active)
            << status;
    }
    // Through the target of a scan of that host and port.
    with("queued", "", 0, "2026-01-01T00:00:00+00:00", {}, "scan-target");
    add_scan("s.example", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("scan-target"));
    EXPECT_TRUE(has_active_renewal_for_target_host_port(pool(), "s.example", 443));
    // Hostnames are compared case-sensitively here, so a caller has to pass the name in the form
    // in which it is stored.
    EXPECT_FALSE(has_active_renewal_for_target_host_port(pool(), "S.example", 443));
    EXPECT_FALSE(has_active_renewal_for_target_host_port(pool(), "s.example", 8443));
}

TEST_F(RenewalLookups, RecentInstallIsFoundByEachWayIn) {
    const auto ago = [](int hours) {
        return core::format_canonical(std::chrono::system_clock::now() - std::chrono::hours(hours));
    };
    // In seconds, 604800; the cases use hours, where the window is 168.
    const double week = 7 * 24 * 3600;
    // Ties t-scanned to one of the names asked for, so an install on that target counts although
    // the target itself is not the one passed in.
    add_scan("scanned.example", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("t-scanned"));
    struct Case {
        const char* why;
        std::string target, host, installed;
        bool held;
    };
    // The query is always for t-own with own.example and scanned.example. In the case outside the
    // window both target and name match, and only the age of 192 hours makes the answer false.
    const std::vector<Case> cases{
        {"own target", "t-own", "other.example", ago(1), true},
        {"own name", "t-else", "own.example", ago(1), true},
        {"target scanned at the name", "t-scanned", "", ago(1), true},
        {"installed before the window", "t-own", "own.example", ago(24 * 8), false},
        {"unrelated target and name", "t-else", "other.example", ago(1), false},
    };
    for (const auto& c : cases) {
        only_install(c.target, c.host, c.installed);
        EXPECT_EQ(has_recent_install_for_certificate(pool(), "t-own",
                                                     {"own.example", "scanned.example"}, week),
                  c.held)
            << c.why;
        EXPECT_EQ(recent_installs(pool(), week).covers("t-own", {"own.example", "scanned.example"}),
                  c.held)
            << c.why << " (the sweep's set)";
    }
    // Not installed at all is no install.
    exec("UPDATE renewals SET installed_at = NULL, target_id = 't-own'");
    EXPECT_FALSE(has_recent_install_for_certificate(pool(), "t-own", {"own.example"}, week));
}

// The sweep reads the recent installs once and answers every candidate from
// them: the same answer as the single read, wildcard covers included, and
// an unreadable install time fails that candidate only.
TEST_F(RenewalLookups, TheRecentInstallSetAnswersAsTheSingleRead) {
    const auto ago = [](int hours) {
        return core::format_canonical(std::chrono::system_clock::now() - std::chrono::hours(hours));
    };
    const double week = 7 * 24 * 3600;
    // The names of the candidate. No case but the last uses the candidate's target t-own, so the
    // ones before it depend on the name rules alone.
    const std::vector<std::string> wildcard{"*.zone.example", "zone.example"};
    add_scan("b.zone.example", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("t-b"));
    // This certificate carries both names of the wildcard candidate and one more, so it can
    // supersede it. The narrower one below has a.zone.example as its subject and does not.
    CertSpec wide;
    wide.subject = "*.zone.example";
    wide.sans = R"(["*.zone.example","zone.example","a.zone.example"])";
    wide.target_id = "t-wide";
    const auto superseding = add_cert(wide);
    CertSpec narrow;
    narrow.subject = "a.zone.example";
    narrow.target_id = "t-narrow";
    const auto narrower = add_cert(narrow);
    struct Case {
        const char* why;
        std::string target, host, installed;
        std::optional<std::string> cert;
        std::vector<std::string> names;
        std::optional<bool> held;  // none: the read fails
    };
    // An install under the wildcard counts only if several things hold at once: its host is
    // exactly one label below, its certificate supersedes the names, and it lies within the
    // window. The false cases each break one of these. For example, a.zone.example with the
    // narrower certificate has the right host and age but the wrong names.
    const std::vector<Case> cases{
        {"a host one label below the wildcard, its names superseding", "t-a", "a.zone.example",
         ago(1), superseding, wildcard, true},
        {"the same through a target scanned one label below", "t-b", "", ago(1), superseding,
         wildcard, true},
        {"names that do not supersede", "t-a", "a.zone.example", ago(1), narrower, wildcard, false},
        {"two labels below", "t-a", "x.a.zone.example", ago(1), superseding, wildcard, false},
        {"one label below, installed before the window", "t-a", "a.zone.example", ago(24 * 8),
         superseding, wildcard, false},
        {"no certificate to compare", "t-a", "a.zone.example", ago(1), std::nullopt, wildcard,
         false},
        {"a plain name is no wildcard",
         "t-a",
         "a.zone.example",
         ago(1),
         superseding,
         {"zone.example"},
         false},
        {"an unreadable time on the candidate's own target",
         "t-own",
         "own.example",
         "2026-13-45T00:00:00+00:00",
         std::nullopt,
         {"own.example"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        only_install(c.target, c.host, c.installed, c.cert);
        // The result has three states: true, false, and no value when the install time cannot be
        // read. The sweep's set reports that failure as an empty result, where the single read
        // throws.
        const auto set = recent_installs(pool(), week).covers("t-own", c.names);
        EXPECT_EQ(set, c.held) << c.why;
        // Asks whether an answer is expected at all, not whether it is true; the cases expecting
        // false take this branch as well.
        if (c.held) {
            EXPECT_EQ(has_recent_install_for_certificate(pool(), "t-own", c.names, week), *c.held)
                << c.why;
        } else {
            EXPECT_ANY_THROW(has_recent_install_for_certificate(pool(), "t-own", c.names, week))
                << c.why;
        }
    }
    // A bad time on an install of another certificate fails none of the
    // set's answers (the single read may cast that row too, and fail).
    exec("UPDATE renewals SET target_id = 't-else', hostname = 'else.example'");
    // Comparing with false, not just testing for a missing true, makes sure that this is a real
    // answer and not the empty result of a failed read.
    EXPECT_EQ(recent_installs(pool(), week).covers("t-own", {"own.example"}), false);
}

TEST_F(RenewalLookups, TheNewestRenewalOfEitherWayInPicksTheCohort) {
    add_scan("c.example", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("t-scan"));
    // (status and start of the one filed by host:port, of the one by the
    // scanned target, whether the newest cohort is in flight)
    struct Case {
        std::string by_host, host_started, by_scan, scan_started;
        bool in_flight;
    };
    // The later start decides, whichever way the renewal was found. In the second case the queued
    // one of 1 January loses to the closed one of 2 January, so nothing is in flight although an
    // active renewal exists.
    const std::vector<Case> cases{
        {"queued", "2026-01-02", "closed", "2026-01-01", true},
        {"queued", "2026-01-01", "closed", "2026-01-02", false},
        {"closed", "2026-01-02", "queued", "2026-01-01", false},
        {"closed", "2026-01-01", "queued", "2026-01-02", true},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM renewals");
        // The target t-other keeps this row from being found through the scan as well, so each of
        // the two rows has one way in.
        with(c.by_host, "c.example", 443, c.host_started + "T00:00:00+00:00", {}, "t-other");
        with(c.by_scan, "", 0, c.scan_started + "T00:00:00+00:00", {}, "t-scan");
        EXPECT_EQ(latest_cohort_has_in_flight_for_target_host_port(pool(), "c.example", 443),
                  c.in_flight)
            << c.by_host << " " << c.host_started << " / " << c.by_scan << " " << c.scan_started;
    }
    // An older active member of the newest cohort keeps it in flight.
    exec("DELETE FROM renewals");
    auto lead = with("queued", "c.example", 443, "2026-01-01T00:00:00+00:00");
    RenewalSpec member;
    member.status = "closed";
    member.hostname = "c.example";
    member.started_at = "2026-01-03T00:00:00+00:00";
    // The closed member of 3 January is the newest row and selects the cohort, and the queued lead
    // of 1 January then makes that cohort active. Had the member been a cohort of its own, as in
    // the cases above, the answer would be false.
    member.cohort_id = lead;
    add_renewal(member);
    EXPECT_TRUE(latest_cohort_has_in_flight_for_target_host_port(pool(), "c.example", 443));
    EXPECT_FALSE(latest_cohort_has_in_flight_for_target_host_port(pool(), "c.example", 8443));
}

TEST_F(RenewalLookups, OneReadOfManyEndpointsAnswersAsEachEndpointAlone) {
    // Endpoints reached by an active cohort by host and port, by a scanned
    // target, or by a closed member of that cohort; one whose newest cohort
    // closed after an older one went active; and ones no cohort reaches.
    add_scan("s.example", 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("t-s"));
    const auto lead = with("queued", "a.example", 443, "2026-01-01T00:00:00+00:00");
    with("in_progress", "", 0, "2026-01-01T00:00:00+00:00", {}, "t-s");
    with("queued", "c.example", 443, "2026-01-01T00:00:00+00:00");
    // Filed without a cohort id, so it does not belong with the queued renewal of the day before.
    // As the newest it settles c.example as not in flight.
    with("closed", "c.example", 443, "2026-01-02T00:00:00+00:00");
    with("closed", "d.example", 443, "2026-01-02T00:00:00+00:00");
    RenewalSpec member;
    member.status = "closed";
    member.hostname = "e.example";
    member.started_at = "2026-01-03T00:00:00+00:00";
    // e.example has only this closed renewal. It counts as in flight because the cohort's lead,
    // filed for a.example, is still queued.
    member.cohort_id = lead;
    add_renewal(member);

    // a.example appears with two ports, since the answer belongs to the pair and not to the host:
    // 443 is in flight and 8443 is not.
    const std::vector<HostPort> asked{{"a.example", 443},   {"s.example", 443}, {"c.example", 443},
                                      {"d.example", 443},   {"e.example", 443}, {"a.example", 8443},
                                      {"none.example", 443}};
    const std::set<HostPort> in_flight{{"a.example", 443}, {"s.example", 443}, {"e.example", 443}};
    EXPECT_EQ(host_ports_with_latest_cohort_in_flight(pool(), asked), in_flight);
    // Checks the batch read and the single read against the same expected set, so a change to the
    // rule has to be made in both.
    for (const auto& [host, port] : asked)
        EXPECT_EQ(latest_cohort_has_in_flight_for_target_host_port(pool(), host, port),
                  in_flight.contains({host, port}))
            << host << ":" << port;
    // No cohort in flight at all: none is.
    exec("UPDATE renewals SET status = 'closed'");
    EXPECT_TRUE(host_ports_with_latest_cohort_in_flight(pool(), asked).empty());
}

TEST_F(RenewalLookups, RenewalBelongsToFleet) {
    auto rec = add_hostname_record("f.example");
    // 7000 and 9443 are left out of the public ports: 7000 can be claimed only through the serving
    // or its scan, and 9443 by nothing.
    exec("UPDATE hostname_records SET public_endpoints = '{443,8443}' WHERE id = $1", rec);
    auto by_port = with("queued", "f.example", 8443);
    auto other_port = with("queued", "f.example", 9443);
    // The capital and the trailing space must not matter: the id has to equal the one for
    // f.example on 443, since the row's port 0 matches no endpoint.
    auto by_target = with("queued", "", 0, "2026-01-01T00:00:00+00:00", {},
                          db::scans::synthetic_target_id("F.example ", 443));
    auto serving = add_serving("f.example", 7000, add_agent("a1"));
    add_scan("f.example", 7000, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("scanned-target"));
    // Closed, and still part of the fleet: belonging does not depend on the renewal's status.
    auto by_scan = with("closed", "", 0, "2026-01-01T00:00:00+00:00", {}, "scanned-target");
    // The renewal's own endpoint counts: a serving's port that is neither a
    // public port nor scanned yet (a first issuance), or the serving itself.
    auto by_serving_port = with("queued", "f.example", 7000);
    RenewalSpec own;
    // Clears the hostname and port of the spec, and t-own is never scanned, so serving_id is the
    // only link left.
    own.hostname = std::nullopt;
    own.port = std::nullopt;
    own.target_id = "t-own";
    own.serving_id = serving;
    auto by_serving = add_renewal(own);
    // Either the hostname record or one of its servings may be passed as the asset, and both must
    // give the same answers.
    for (const auto& asset : {rec, serving}) {
        EXPECT_TRUE(renewal_belongs_to_fleet(pool(), asset, by_serving_port));
        EXPECT_TRUE(renewal_belongs_to_fleet(pool(), asset, by_serving));
        EXPECT_TRUE(renewal_belongs_to_fleet(pool(), asset, by_port));
        EXPECT_TRUE(renewal_belongs_to_fleet(pool(), asset, by_target));
        EXPECT_TRUE(renewal_belongs_to_fleet(pool(), asset, by_scan));
        EXPECT_FALSE(renewal_belongs_to_fleet(pool(), asset, other_port));
    }
    EXPECT_FALSE(renewal_belongs_to_fleet(pool(), "nothing", by_port));
    // No public ports: the servings' scans still claim renewals.
    exec("UPDATE hostname_records SET public_endpoints = '{}' WHERE id = $1", rec);
    // by_scan still reaches the fleet through the serving's scan on port 7000, while by_port on
    // 8443 depended on the public ports and drops out.
    EXPECT_TRUE(renewal_belongs_to_fleet(pool(), rec, by_scan));
    EXPECT_FALSE(renewal_belongs_to_fleet(pool(), rec, by_port));
}

TEST_F(RenewalLookups, LatestFailedFirstIssuance) {
    auto failed = with("failed", "n.example", 443, "2026-01-01T00:00:00+00:00",
                       std::string(R"({"add_endpoint": true})"));
    EXPECT_EQ(latest_failed_first_issuance_for_hostname_port(pool(), "n.example", 443)->id, failed);
    // Only the newest renewal counts.
    with("closed", "n.example", 443, "2026-01-02T00:00:00+00:00");
    EXPECT_FALSE(latest_failed_first_issuance_for_hostname_port(pool(), "n.example", 443));
    // Differs from the first row in two ways: the status is timed_out, and the flag is the JSON
    // string "true" instead of the boolean. The lookup finds nothing for it.
    with("timed_out", "m.example", 443, "2026-01-01T00:00:00+00:00",
         std::string(R"({"add_endpoint": "true"})"));
    EXPECT_FALSE(latest_failed_first_issuance_for_hostname_port(pool(), "m.example", 443));
}

TEST_F(RenewalLookups, LegacyCohort) {
    RenewalSpec r;
    auto lone = add_renewal(r);
    EXPECT_EQ(renewal_is_legacy_cohort(pool(), lone), true);
    // The second renewal points to the first one's id as its cohort, which makes it a member and
    // no longer legacy.
    r.cohort_id = lone;
    auto member = add_renewal(r);
    EXPECT_EQ(renewal_is_legacy_cohort(pool(), member), false);
    // A cohort id equal to the renewal's own id is treated like none at all, so the renewal stays
    // legacy.
    exec("UPDATE renewals SET renewal_cohort_id = id WHERE id = $1::uuid", lone);
    EXPECT_EQ(renewal_is_legacy_cohort(pool(), lone), true);
    EXPECT_FALSE(renewal_is_legacy_cohort(
        pool(), testsupport::typed_renewal(db::store_support::new_uuid())));
}

TEST_F(RenewalLookups, ActiveRenewalsBoundToProfiles) {
    EXPECT_TRUE(active_renewals_bound_to_profiles(pool(), {}).empty());
    auto profile = db::store_support::new_uuid();
    auto other = db::store_support::new_uuid();
    auto rec = add_hostname_record("p.example");
    exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE id = $1", rec, profile);
    // Bound in two ways, through the policy of its hostname record and through its metadata, but
    // it must be returned once; the size check below would catch a duplicate.
    auto both = with("queued", "p.example", 443, "2026-01-02T00:00:00+00:00",
                     R"({"profile_id": ")" + profile + "\"}");
    // q.example has no hostname record here, so the metadata alone binds this renewal to the
    // profile.
    auto by_meta = with("issued", "q.example", 443, "2026-01-03T00:00:00+00:00",
                        R"({"profile_id": ")" + profile + "\"}");
    // On the bound hostname but closed, so it is filtered out by status; the queued one after it
    // is active but names another profile.
    with("closed", "p.example", 443);
    with("queued", "r.example", 443, "2026-01-04T00:00:00+00:00",
         R"({"profile_id": ")" + other + "\"}");
    auto got = active_renewals_bound_to_profiles(pool(), {profile});
    ASSERT_EQ(got.size(), 2u);
    // Newest start first: 3 January comes before 2 January, the reverse of the order in which they
    // were added.
    EXPECT_EQ(got[0].id, by_meta);
    EXPECT_EQ(got[1].id, both);
    EXPECT_EQ(got[1].hostname, "p.example");
    EXPECT_EQ(got[1].status, "queued");
}

TEST_F(RenewalLookups, MetadataMerges) {
    // Each entry holds the stored metadata, the patch and the expected result. The merge works on
    // top-level keys only, so patching a with 1 replaces the whole object {"x": 1} and keeps b. A
    // null in the patch is stored and does not delete the key. Stored text or NULL counts as an
    // empty object, and an array patched with an array ends as an empty object.
    const std::vector<std::tuple<Opt, json, json>> cases{
        {std::string(R"({"a": {"x": 1}, "b": 2})"), json{{"a", 1}}, json{{"a", 1}, {"b", 2}}},
        {std::string(R"({"a": 1})"), json{{"c", nullptr}}, json{{"a", 1}, {"c", nullptr}}},
        {std::string("[5]"), json::array({1}), json::object()},
        {std::nullopt, json{{"k", "v"}}, json{{"k", "v"}}},
        {std::string("\"text\""), json{{"k", 1}}, json{{"k", 1}}},
    };
    for (const auto& [stored, patch, want] : cases) {
        auto id = with("queued", "m.example", 443, "2026-01-01T00:00:00+00:00", stored);
        merge_renewal_metadata(pool(), id, patch);
        EXPECT_EQ(metadata(id), want) << patch.dump();
    }
    // A missing renewal is success without a write.
    merge_renewal_metadata(pool(), testsupport::typed_renewal(db::store_support::new_uuid()),
                           json{{"a", 1}});
}

// A merge parked behind another writer's row lock still keeps that writer's key.
TEST_F(RenewalLookups, ConcurrentMergesKeepBothKeys) {
    auto id = with("queued", "m.example", 443, "2026-01-01T00:00:00+00:00",
                   std::string(R"({"base": true})"));
    auto side = side_connection();
    // This transaction keeps the row lock from its UPDATE until the commit below, which is what
    // makes the merge wait.
    pqxx::work first(*side);
    first.exec_params(
        "UPDATE renewals SET metadata = metadata || '{\"first\": 1}'::jsonb WHERE id = $1::uuid",
        id);
    // launch::async is required: a deferred task would not start before get(), and the wait for a
    // blocked writer would have nobody to wait for.
    auto second = std::async(std::launch::async,
                             [&] { merge_renewal_metadata(pool(), id, json{{"second", 2}}); });
    // Commits only once the merge is blocked. If the commit came first, the two writes would
    // simply follow each other and the test would prove nothing about concurrency.
    wait_for_lock_waiter();
    first.commit();
    // get() also rethrows an exception from the merge, so a failure in the other thread is not
    // lost.
    second.get();
    // A merge based on metadata read before the lock was granted would write back without "first";
    // all three keys must be present.
    EXPECT_EQ(metadata(id), (json{{"base", true}, {"first", 1}, {"second", 2}}));
}

TEST_F(RenewalLookups, SmallWrites) {
    auto id = with("queued", "w.example", 443);
    AcmeAccountRef a{"ops@example.com", "letsencrypt", true};
    EXPECT_TRUE(stamp_issuing_account(pool(), id, a));
    // The first stamp wins: a second account is refused with false, and the metadata still holds
    // the first one.
    EXPECT_FALSE(stamp_issuing_account(pool(), id, {"x@example.com", "zerossl", false}));
    EXPECT_EQ(metadata(id)["acme_account"], a.to_json());
    // An unknown renewal also gives false, so the result does not tell a missing row from one
    // already stamped.
    EXPECT_FALSE(stamp_issuing_account(
        pool(), testsupport::typed_renewal(db::store_support::new_uuid()), a));

    EXPECT_FALSE(issued_pem(pool(), id));
    exec("UPDATE renewals SET issued_cert_pem = 'C' WHERE id = $1::uuid", id);
    // The certificate alone is not enough; the pair is returned only once the chain is stored too.
    EXPECT_FALSE(issued_pem(pool(), id));
    exec("UPDATE renewals SET issued_chain_pem = 'K' WHERE id = $1::uuid", id);
    EXPECT_EQ(issued_pem(pool(), id), std::make_pair(std::string("C"), std::string("K")));

    update_renewal_status_detail(pool(), id, "waiting");
    EXPECT_EQ(value("SELECT status_detail FROM renewals WHERE id = $1::uuid", id), "waiting");
    auto prev = with("failed", "w.example", 443);
    set_retry_of(pool(), id, prev);
    EXPECT_EQ(value("SELECT retry_of::text FROM renewals WHERE id = $1::uuid", id), prev);
    // A retry must refer to an existing renewal, so an id without a row raises an error and is not
    // stored.
    EXPECT_THROW(
        set_retry_of(pool(), id, testsupport::typed_renewal(db::store_support::new_uuid())),
        std::exception);
    auto serving = add_serving("w.example", 443, add_agent("a1"));
    stamp_serving_and_cohort(pool(), id, serving, prev);
    auto r = get_renewal(pool(), id);
    EXPECT_EQ(r->serving_id, serving);
    EXPECT_EQ(r->renewal_cohort_id, prev);
}

}  // namespace
