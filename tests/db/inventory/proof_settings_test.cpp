/*
 * Checks, against a test store, how a hostname record is latched as served, how a wildcard record
 * borrows that proof from a host below it, when a name counts as live, and how renewal settings
 * are stored. The tests build their state through library calls and direct SQL, call the function
 * under test, then mostly read the record back with get_by_hostname, so that return value and
 * stored row are both checked. RenewalSettings adds nothing to ProofState and groups the later
 * tests under another name. Within a test the steps are ordered: later expectations rest on rows
 * written earlier.
 */
#include <gtest/gtest.h>

#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/servings.hpp"
#include "fixture.hpp"

namespace c = db::certificates;
namespace hr = db::hostname_records;

namespace {

class ProofState : public invtest::StoreTest {
  protected:
    // Fingerprint and serial both come from hex, so identity("aa", ...) stores sha256:aa and the
    // scans below refer to it by the bare "aa". Issuer and validity are constant; sans is the text
    // of a JSON array.
    void identity(const std::string& hex, const std::string& subject,
                  const std::optional<std::string>& sans = {}) {
        c::Sighting s;
        s.fingerprint = "sha256:" + hex;
        s.serial = hex;
        s.subject = subject;
        s.sans = sans;
        s.issuer = "CN=I";
        s.not_before = "2025-01-01T00:00:00+00:00";
        s.not_after = "2030-01-01T00:00:00+00:00";
        c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
    // Reads the stored state alone. The lookup result is dereferenced directly, so the host must
    // already have a record.
    std::string proof(const std::string& host) {
        return hr::get_by_hostname(pool(), host)->proof_state;
    }
    // Works the state out from the record and the rows present at the time of the call, so it can
    // differ from proof() for the same host. It needs an existing record too.
    std::string effective(const std::string& host) {
        return hr::effective_proof_state(pool(), *hr::get_by_hostname(pool(), host));
    }
};

// Written in the form the store returns, so a value read back can be compared as plain text.
const std::string kSeen = "2026-01-01T00:00:00+00:00";

}  // namespace

TEST_F(ProofState, LatchCoversExactlyOneLabel) {
    // none.example.com gets no record here, which the last case depends on.
    for (auto h : {"app.example.com", "*.example.com", "a.b.example.com"})
        hr::ensure(pool(), h, "scan");
    struct Case {
        const char* name;
        std::string host, subject;
        std::optional<std::string> sans;
        // The call answers whether the certificate covers the host, not whether anything was
        // written: the wildcard record gets true and still stays a candidate.
        bool answer;
        // A null pointer means that no record may exist afterwards.
        const char* stored;
    };
    // The cases share one store and run in order: app.example.com is still a candidate after the
    // first and becomes served_observed in the fourth. There the subject "x" matches nothing, so
    // the SAN alone must cover the host. Spaces and capitals go unchanged into both the call and
    // the lookup, so each has to normalise the name.
    const std::vector<Case> cases = {
        {"sibling only", "app.example.com", "other.example.com", {}, false, "candidate"},
        {"two labels under the wildcard",
         "a.b.example.com",
         "*.example.com",
         {},
         false,
         "candidate"},
        {"wildcard record is never latched",
         " *.Example.com",
         "*.example.com",
         {},
         true,
         "candidate"},
        {"wildcard SAN covers one label", " APP.example.com ", "x", R"(["*.example.com"])", true,
         "served_observed"},
        {"no record: answers, writes nothing",
         "none.example.com",
         "none.example.com",
         {},
         true,
         nullptr},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(
            hr::record_served_observation_if_covered(pool(), tc.host, tc.subject, tc.sans, kSeen),
            tc.answer)
            << tc.name;
        auto rec = hr::get_by_hostname(pool(), tc.host);
        if (!tc.stored) {
            EXPECT_FALSE(rec) << tc.name;
            // Skips the comparison below, which would dereference an empty record.
            continue;
        }
        EXPECT_EQ(rec->proof_state, tc.stored) << tc.name;
    }
    // The fourth case is the one that latched this host, and the stored time is the one passed in,
    // not the clock.
    EXPECT_EQ(hr::get_by_hostname(pool(), "app.example.com")->last_served_observed_at, kSeen);
}

TEST_F(ProofState, EnsureRecordingServedIsEnsureThenTheLatch) {
    hr::ensure(pool(), "old.example.com", "disk_san");
    hr::ensure(pool(), "kept.example.com", "disk_san");
    struct Case {
        const char* name;
        std::string host, subject;
        const char* first_seen_via;  // as stored afterwards
        const char* proof;
        // Whether last_served_observed_at must hold kSeen; otherwise it must be unset.
        bool stamped;
    };
    const std::vector<Case> cases = {
        {"new record, covered", "new.example.com", "new.example.com", "scan", "served_observed", true},
        {"new record, not covered", "bare.example.com", "other.example.com", "scan", "candidate", false},
        {"existing record, covered", " OLD.example.com", "old.example.com", "disk_san", "served_observed",
         true},
        {"existing record, not covered", "kept.example.com", "other.example.com", "disk_san", "candidate",
         false},
        {"wildcard record is never latched", "*.example.com", "*.example.com", "scan", "candidate", false},
    };
    for (const auto& tc : cases) {
        // The source is "scan" for new and known names alike, yet the two records made above keep
        // disk_san: the source takes effect only on creation. With no SANs passed, the subject
        // alone decides coverage.
        const auto rec = hr::ensure_recording_served(pool(), tc.host, "scan", tc.subject, {}, kSeen);
        const auto stored = hr::get_by_hostname(pool(), tc.host);
        // Has to stop the test on a missing record, since the lines below dereference it.
        ASSERT_TRUE(stored) << tc.name;
        EXPECT_EQ(rec.id, stored->id) << tc.name;
        EXPECT_EQ(stored->first_seen_via, tc.first_seen_via) << tc.name;
        EXPECT_EQ(stored->proof_state, tc.proof) << tc.name;
        // The "-" stands in for an unset time on both sides, so one comparison serves stamped and
        // unstamped cases.
        EXPECT_EQ(stored->last_served_observed_at.value_or("-"), tc.stamped ? kSeen : "-") << tc.name;
    }
}

TEST_F(ProofState, WildcardBorrowsProofFromServedHostUnderIt) {
    for (auto h : {"*.example.com", "app.example.com", "a.b.example.com", "new.example.com"})
        hr::ensure(pool(), h, "scan");
    identity("aa", "*.example.com");
    identity("bb", "app.example.com");
    // No scan exists yet, so there is no host to borrow from.
    EXPECT_EQ(effective("*.example.com"), "candidate");

    // A proven host two labels down serving the wildcard does not count, nor
    // does a candidate host one label down.
    hr::record_served_observation_if_covered(pool(), "a.b.example.com", "a.b.example.com", {},
                                             kSeen);
    add_scan("a.b.example.com", 443, "aa", "2026-01-02T00:00:00+00:00");
    add_scan("new.example.com", 443, "aa", "2026-01-02T00:00:00+00:00");
    EXPECT_EQ(effective("*.example.com"), "candidate");

    // The host one label down is now proven, and the next scan shows it serving the wildcard
    // certificate. Both are needed: each half alone left the wildcard a candidate above.
    hr::record_served_observation_if_covered(pool(), "app.example.com", "*.example.com", {}, kSeen);
    add_scan("app.example.com", 443, "aa", "2026-01-02T00:00:00+00:00");
    // A scan on a port that is not public is not looked at.
    add_scan("app.example.com", 8443, "bb", "2026-01-04T00:00:00+00:00");
    // The 8443 scan is the newest of all and shows "bb". If it counted, the wildcard certificate
    // would no longer be the one served and the answer would be candidate.
    EXPECT_EQ(effective("*.example.com"), "served_observed");
    // The borrowed proof is not written to the wildcard's own record.
    EXPECT_EQ(proof("*.example.com"), "candidate");

    // The host now serves a certificate naming only itself.
    add_scan("app.example.com", 443, "bb", "2026-01-03T00:00:00+00:00");
    // On port 443 the scan of 3 January now outranks that of 2 January, so the wildcard loses its
    // borrowed proof at once. The host keeps its own, because a latched record does not fall back
    // when the certificate changes.
    EXPECT_EQ(effective("*.example.com"), "candidate");
    EXPECT_EQ(effective("app.example.com"), "served_observed");
}

// A name can be live through a recent internal scan or through a serving, and in both ways a
// suspended agent's observation does not count. The scans of 2 and 31 days ago lie on either side
// of the age limit.
TEST_F(ProofState, LiveVeskoObservation) {
    auto active = add_agent("active"), off = add_agent("off", "suspended");
    // The conversion to UTC yields a timestamp without a zone, so the +00:00 is appended as text
    // to match the form of the other times here.
    auto days_ago = [&](int d) {
        return exec(
                   "SELECT to_char((now() - make_interval(days => $1)) AT TIME ZONE 'UTC',"
                   " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'",
                   d)[0][0]
            .as<std::string>();
    };
    hr::ensure(pool(), "old.example.com", "scan");
    add_scan("old.example.com", 443, std::nullopt, days_ago(31), active, "internal");
    hr::ensure(pool(), "recent.example.com", "scan");
    add_scan("recent.example.com", 443, std::nullopt, days_ago(2), active, "internal");
    add_scan("offscan.example.com", 443, std::nullopt, days_ago(2), off, "internal");
    db::servings::upsert_from_scan(pool(), "served.example.com", 443, active, kSeen);
    db::servings::upsert_from_scan(pool(), "offserved.example.com", 443, off, kSeen);
    struct Case {
        const char* host;
        bool live;
    };
    for (const auto& tc : std::vector<Case>{{"old.example.com", false},
                                            {"recent.example.com", true},
                                            {"offscan.example.com", false},
                                            {" Served.example.com", true},
                                            {"offserved.example.com", false}})
        EXPECT_EQ(hr::has_live_vesko_observation(pool(), tc.host), tc.live) << tc.host;
}

class RenewalSettings : public ProofState {};

TEST_F(RenewalSettings, AutopilotAndExclusion) {
    auto rec = hr::ensure(pool(), "bg.example.com", "scan");
    hr::set_fleet_state(pool(), rec.id, "fleet_break_glass");
    // Switching autopilot off also sets the fleet state: the record goes from fleet_break_glass to
    // fleet_managed.
    hr::set_autopilot(pool(), rec.id, false);
    auto got = hr::get_by_hostname(pool(), "bg.example.com");
    EXPECT_EQ(got->fleet_state, "fleet_managed");
    EXPECT_EQ(got->autopilot_enabled, 0);

    EXPECT_TRUE(hr::excluded_renewal_names(pool()).empty());
    hr::ensure(pool(), "a.example.com", "scan");
    EXPECT_TRUE(hr::set_excluded_from_renewal(pool(), " BG.example.com "));
    // Kept from before the repeated call, so a rewritten time would show. The repeat returns false
    // and must leave the first exclusion time alone.
    auto first = hr::get_by_hostname(pool(), "bg.example.com")->excluded_from_renewal_at;
    EXPECT_FALSE(hr::set_excluded_from_renewal(pool(), "bg.example.com"));
    EXPECT_EQ(hr::get_by_hostname(pool(), "bg.example.com")->excluded_from_renewal_at, first);
    EXPECT_TRUE(hr::set_excluded_from_renewal(pool(), "a.example.com"));
    // bg was excluded first, yet a comes first: the list is in name order, not in order of
    // exclusion.
    EXPECT_EQ(hr::excluded_renewal_names(pool()),
              (std::vector<std::string>{"a.example.com", "bg.example.com"}));

    // The retry budget is bounded by the schema.
    EXPECT_THROW(hr::set_renewal_config(pool(), rec.id, std::nullopt, true, 21), std::exception);
    // The window is stored as JSON and must read back equal, and 5 retries lie within the bound
    // that refused 21.
    hr::set_renewal_config(pool(), rec.id, nlohmann::json{{"days", "sat"}}, false, 5);
    got = hr::get_by_hostname(pool(), "bg.example.com");
    EXPECT_TRUE(got->renewal_policy_configured);
    EXPECT_EQ(got->max_retries, 5);
    EXPECT_FALSE(got->respect_deploy_window);
    EXPECT_EQ(got->deploy_window, (nlohmann::json{{"days", "sat"}}));
}

TEST_F(RenewalSettings, GroupAutopilotSwitchesManagedMembers) {
    // The SANs of this one certificate make up the group that the anchor name stands for.
    identity("g1", "a.example.com",
             R"(["a.example.com","b.example.com","c.example.com","*.example.com"])");
    for (auto h : {"b.example.com", "c.example.com", "*.example.com"}) {
        auto r = hr::ensure(pool(), h, "scan");
        // Converted to std::string because comparing two char pointers would compare addresses.
        // c.example.com is left unmanaged.
        if (std::string(h) != "c.example.com") hr::set_fleet_state(pool(), r.id, "fleet_managed");
    }
    // The anchor name has no record yet: it is created on the way.
    auto on = hr::set_group_autopilot(pool(), "A.example.com", true);
    // The anchor is switched on although it was not managed before. Of the others, c is passed
    // over as unmanaged and the wildcard although it is managed.
    EXPECT_EQ(on, (std::vector<std::string>{"a.example.com", "b.example.com"}));
    auto a = hr::get_by_hostname(pool(), "a.example.com");
    EXPECT_EQ(a->first_seen_via, "scan");
    EXPECT_EQ(a->fleet_state, "fleet_autopilot");
    EXPECT_EQ(hr::get_by_hostname(pool(), "c.example.com")->fleet_state, "fleet_unmanaged");
    EXPECT_EQ(hr::get_by_hostname(pool(), "*.example.com")->fleet_state, "fleet_managed");

    auto off = hr::set_group_autopilot(pool(), "a.example.com", false);
    // Switching off reaches further than switching on: the managed wildcard is now included. The
    // anchor is listed first.
    EXPECT_EQ(off, (std::vector<std::string>{"a.example.com", "*.example.com", "b.example.com"}));
    EXPECT_EQ(hr::get_by_hostname(pool(), "b.example.com")->autopilot_enabled, 0);
}

TEST_F(RenewalSettings, PolicyDeliveryModeReachesManagedServings) {
    auto agent = add_agent("v");
    auto profile = db::store_support::new_uuid();
    exec(
        "INSERT INTO renewal_profiles (id, name, email, delivery_mode) VALUES"
        " ($1::uuid, 'p', 'ops@example.com', 'agentless_push')",
        profile);
    // Recording a serving also creates the hostname record, which the lookups below rely on.
    db::servings::upsert_from_scan(pool(), "un.example.com", 443, agent, kSeen);
    db::servings::upsert_from_scan(pool(), "m.example.com", 443, agent, kSeen);
    db::servings::upsert_from_scan(pool(), "m.example.com", 8443, agent, kSeen);
    // Gives one serving a mode of its own, which the policy must not overwrite.
    exec("UPDATE servings SET delivery_mode = 'manual' WHERE port = 8443");
    auto un = hr::get_by_hostname(pool(), "un.example.com");
    auto m = hr::get_by_hostname(pool(), "m.example.com");
    hr::set_fleet_state(pool(), m->id, "fleet_managed");

    hr::set_renewal_policy(pool(), un->id, core::ProfileId::stored(profile));
    hr::set_renewal_policy(pool(), m->id, core::ProfileId::stored(profile));
    EXPECT_EQ(hr::get_by_hostname(pool(), "un.example.com")->renewal_policy_id, profile);
    // COALESCE is needed because joining text with NULL gives NULL. Of the three servings only
    // m:443 takes the profile's mode: m:8443 already had one, and un:443 belongs to an unmanaged
    // name even though its record did get the policy.
    auto modes = exec(
        "SELECT hostname || ':' || port || '=' || COALESCE(delivery_mode, '-')"
        " FROM servings ORDER BY hostname, port");
    std::vector<std::string> got;
    for (const auto& r : modes) got.push_back(r[0].as<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"m.example.com:443=agentless_push",
                                             "m.example.com:8443=manual", "un.example.com:443=-"}));

    // An empty policy clears the stored id.
    hr::set_renewal_policy(pool(), m->id, std::nullopt);
    EXPECT_FALSE(hr::get_by_hostname(pool(), "m.example.com")->renewal_policy_id);
}
