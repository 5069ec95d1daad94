// Grouping of endpoint rows per certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"
#include "api/ui/manage/estate.hpp"
#include "manage_domain/rows.hpp"

namespace {

namespace mr = manage_domain::rows;
using namespace managetest;
using manage_domain::row_state::RowActionKind;

// A host seen by a live scan serving the wildcard certificate.
db::inventory::ManageServiceRow under_wildcard(const std::string& host,
                                               const std::string& subject) {
    // Changes only the subject and the source of the shared managed row. A test that overrides one
    // more field, such as the Vesko name or the proof state, therefore isolates what that field
    // does to the grouping.
    auto r = managed(host);
    r.cert_subject = subject;
    r.cert_source = "live_scan";
    return r;
}

mr::RowDisplay show(const db::inventory::ManageServiceRow& r) {
    return mr::to_row_display(r, kNow);
}

// Displays the rows in input order and groups them at the same kNow, so both steps judge expiry at
// one instant and the tests can vary the input order to show that it doesn't decide the result.
std::vector<mr::CertRowDisplay> group(const std::vector<db::inventory::ManageServiceRow>& rs) {
    std::vector<mr::RowDisplay> rows;
    for (const auto& r : rs) rows.push_back(show(r));
    return mr::group_by_cert(std::move(rows), kNow);
}

// Leaves out the header row. Comparing the returned vector checks the order of the members as well
// as who they are.
std::vector<std::string> member_names(const mr::CertRowDisplay& g) {
    std::vector<std::string> names;
    for (const auto& m : g.members) names.push_back(m.hostname);
    return names;
}

TEST(ManageGrouping, EmptyInputGivesNoGroups) {
    EXPECT_TRUE(mr::group_by_cert({}, kNow).empty());
}

TEST(ManageGrouping, WildcardCoversOneLabelSeenByALiveScanOfTheSameVesko) {
    // Each of the three hosts left outside breaks one condition: a.b.example.com has two labels
    // before the zone, this one sits on another Vesko, and not_live was matched through san_match
    // rather than seen by a scan.
    auto other_vesko = under_wildcard("b.example.com", "*.example.com");
    other_vesko.vesko_name = "vesko-b";
    auto not_live = under_wildcard("c.example.com", "*.example.com");
    not_live.cert_source = "san_match";
    const auto groups = group({
        managed("*.Example.com"),
        under_wildcard("api.example.com", "*.EXAMPLE.com"),
        under_wildcard("a.b.example.com", "*.example.com"),
        other_vesko,
        not_live,
    });
    ASSERT_FALSE(groups.empty());
    // The header keeps the spelling of the wildcard's own row, while the match ignores case:
    // "*.Example.com" takes in a host whose subject reads "*.EXAMPLE.com".
    EXPECT_EQ(groups[0].header.hostname, "*.Example.com");
    EXPECT_EQ(member_names(groups[0]), (std::vector<std::string>{"api.example.com"}));
    EXPECT_EQ(groups[0].header.state_label, "Healthy");
    // The other three stand alone.
    EXPECT_EQ(groups.size(), 4u);
    // Five rows with one absorbed as a member leave four groups. Index 0 is the wildcard's, so the
    // loop starts at 1.
    for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_TRUE(groups[i].members.empty());
}

TEST(ManageGrouping, WildcardHeaderStateFollowsItsHosts) {
    // No member, or only candidates: nothing serves it.
    auto candidate = under_wildcard("api.example.com", "*.example.com");
    candidate.proof_state = "candidate";
    for (const auto& rows : std::vector<std::vector<db::inventory::ManageServiceRow>>{
             {managed("*.example.com")}, {managed("*.example.com"), candidate}}) {
        const auto groups = group(rows);
        ASSERT_FALSE(groups.empty());
        EXPECT_EQ(groups[0].header.state_label, "No host serves this certificate");
        EXPECT_EQ(groups[0].header.filter_category, "not_serving");
        // The first round holds one row and expects no member, the second holds two and expects
        // one. A candidate is thus still listed under the wildcard, though it doesn't count as
        // serving the certificate.
        EXPECT_EQ(groups[0].members.size(), rows.size() - 1);
    }

    // Expiring in 10 days, managed, with a profile and a served member: the
    // renew action moves to the group.
    auto wild = managed("*.example.com");
    wild.cert_not_after = kTenDays;
    wild.has_recent_install = true;  // its own state reads "Deploy Issue"
    auto groups = group({wild, under_wildcard("api.example.com", "*.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    // "Deploy Issue" is not one of the states a wildcard gives up.
    EXPECT_EQ(groups[0].header.state_label, "Deploy Issue");

    // A candidate wildcard ("Candidate") takes the state of its served host.
    wild.has_recent_install = false;
    wild.proof_state = "candidate";
    // Checks the wildcard's own label before grouping, so the "Needs Renewal" read below can only
    // come from the grouping step. The ten-day expiry set earlier is still in place here.
    ASSERT_EQ(show(wild).state_label, "Candidate");
    groups = group({wild, under_wildcard("api.example.com", "*.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.state_label, "Needs Renewal");
    EXPECT_EQ(groups[0].header.state_class, "row-attention");
    // The hoisted id is the wildcard row's own, not its member's. With the renewal offered on the
    // group, the header's own action falls back to opening the details, so the same renewal isn't
    // offered twice.
    EXPECT_EQ(groups[0].hoisted_renewal_fleet_id, "fa-*.example.com");
    EXPECT_EQ(groups[0].hoisted_renewal_label, "Renew Now");
    EXPECT_EQ(groups[0].header.row_action_label, "Details");
    EXPECT_EQ(groups[0].header.row_action_kind, RowActionKind::Drawer);

    // A failed or renewing wildcard keeps its own state.
    auto failed = managed("*.example.com");
    // Neither this row nor the renewing one has a host beneath it, which would otherwise read "No
    // host serves this certificate" as in the loop above. The failed and in-flight counts win over
    // that label.
    failed.cohort_failed = 2;
    auto renewing = managed("*.example.com");
    renewing.cohort_in_flight = 1;
    EXPECT_EQ(group({failed})[0].header.state_label, "Failed");
    EXPECT_EQ(group({renewing})[0].header.state_label, "Renewing");
}

TEST(ManageGrouping, MultiNameGroupHeaderAndMembers) {
    const std::string sans = R"(["shop.example.com","b.example.com","a.example.com"])";
    // The subject's capital S differs from the host name's spelling. The row for shop.example.com
    // still becomes the header, though it comes last both in the input and in byte order, so the
    // subject match ignores case.
    auto row = [&](const std::string& host) {
        auto r = managed(host);
        r.cert_subject = "Shop.example.com";
        r.cert_sans = sans;
        return r;
    };
    auto groups = group({row("b.example.com"), row("a.example.com"), row("shop.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.hostname, "shop.example.com");
    EXPECT_EQ(member_names(groups[0]),
              (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(groups[0].group_profile_id, "0000000a-0000-4000-8000-000000000001");

    auto own = row("b.example.com");
    // Renewals of its own outrank the subject match: b.example.com leads the group although the
    // subject still names shop.example.com.
    own.has_own_renewals = true;
    groups = group({row("a.example.com"), own, row("shop.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.hostname, "b.example.com");

    // A row whose list lacks its own name still joins through another's list.
    auto stray = managed("c.example.com");
    // The stray row lists only zzz.example.com, so nothing in its own list ties it to the group.
    // The link is one-sided, from d.example.com's list, which names both d and c.
    stray.cert_sans = R"(["zzz.example.com"])";
    auto lister = managed("d.example.com");
    lister.cert_sans = R"(["d.example.com","c.example.com"])";
    auto lone = managed("e.example.com");
    // A list that can't be parsed adds no names and raises no error; the row ends up in a group of
    // its own.
    lone.cert_sans = "not json";
    groups = group({stray, lone, lister});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].header.hostname, "c.example.com");
    EXPECT_EQ(member_names(groups[0]), (std::vector<std::string>{"d.example.com"}));
    EXPECT_EQ(groups[1].header.hostname, "e.example.com");
}

TEST(ManageGrouping, CoveredSiblingsAndTheGroupAdoptAction) {
    const std::string sans = R"(["shop.example.com","a.example.com","b.example.com"])";
    auto with_sans = [&](db::inventory::ManageServiceRow r) {
        r.cert_sans = sans;
        r.cert_subject = "shop.example.com";
        return r;
    };
    auto groups =
        group({with_sans(managed("shop.example.com")), with_sans(untracked("a.example.com")),
               with_sans(untracked("b.example.com"))});
    ASSERT_EQ(groups.size(), 1u);
    // One offer stands for the whole group: it carries the id of a.example.com, the first
    // untracked row, and a count of 2 for both untracked rows.
    EXPECT_EQ(groups[0].adopt_fleet_id, "fa-a.example.com");
    EXPECT_EQ(groups[0].adopt_count, 2u);
    for (const auto& m : groups[0].members) {
        EXPECT_EQ(m.state_label, "Covered") << m.hostname;
        EXPECT_EQ(m.filter_category, "covered");
        EXPECT_EQ(m.state_class, "row-covered");
        EXPECT_EQ(m.row_action_label, "Details");
        EXPECT_EQ(m.row_action_kind, RowActionKind::Drawer);
    }

    // All unmanaged: labels stay, the offer still counts them.
    groups =
        group({with_sans(untracked("shop.example.com")), with_sans(untracked("a.example.com"))});
    // With no managed row in the group, nothing is relabelled "Covered". The count of 2 here
    // includes the header, which is itself untracked.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.state_label, "Untracked");
    EXPECT_EQ(groups[0].adopt_count, 2u);

    // A standalone untracked endpoint keeps its own action.
    groups = group({untracked("solo.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.row_action_label, "Adopt");
    EXPECT_EQ(groups[0].header.row_action_kind, RowActionKind::Adopt);
    EXPECT_FALSE(groups[0].adopt_fleet_id);

    // So does a standalone expiring one.
    auto expiring = managed("solo.example.com");
    expiring.cert_not_after = kTenDays;
    groups = group({expiring});
    EXPECT_EQ(groups[0].header.row_action_label, "Renew Now");
    EXPECT_FALSE(groups[0].hoisted_renewal_fleet_id);
}

TEST(ManageGrouping, LeavingLabelAndAggregateScore) {
    const std::string sans = R"(["a.example.com","b.example.com","c.example.com"])";
    std::vector<db::inventory::ManageServiceRow> rs;
    // The expected aggregate of 40 shows that the missing middle score is skipped: read as zero it
    // would pull a lowest score to 0, and the mean of the two known scores would be 65.
    const std::optional<std::int32_t> scores[] = {90, std::nullopt, 40};
    int i = 0;
    for (auto h : {"a.example.com", "b.example.com", "c.example.com"}) {
        auto r = managed(h);
        r.cert_sans = sans;
        r.last_probe_score = scores[i++];
        rs.push_back(r);
    }
    rs[1].excluded_from_renewal = true;
    auto groups = group(rs);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].aggregate_score, 40);
    // The header is a.example.com, so members[0] is the excluded b.example.com. Only its label
    // changes; its category stays healthy, so the filters still count it there.
    EXPECT_EQ(groups[0].members[0].state_label, "Leaving certificate at next renewal");
    EXPECT_EQ(groups[0].members[0].filter_category, "healthy");

    groups = group({managed("x.example.com")});
    EXPECT_FALSE(groups[0].aggregate_score);
}

TEST(ManageGrouping, DrawerWildcardStateSkipsTheEndpointItself) {
    const auto wild = show(managed("*.example.com"));
    // Written "API" here and "api" in the endpoint passed below, so the endpoint must be
    // recognised as itself without regard to case. Otherwise it would count as a serving host and
    // the first answer would be "Healthy".
    const auto self = show(under_wildcard("API.example.com", "*.example.com"));
    const auto peer = show(under_wildcard("web.example.com", "*.example.com"));
    auto st = mr::wildcard_certificate_state(wild, {&self}, show(managed("api.example.com")), kNow);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state_label, "No host serves this certificate");
    st = mr::wildcard_certificate_state(wild, {&self, &peer}, show(managed("api.example.com")),
                                        kNow);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state_label, "Healthy");
    // Not a wildcard: keeps its own state.
    EXPECT_FALSE(mr::wildcard_certificate_state(self, {&peer}, self, kNow));
}

TEST(ManageGrouping, SeverityRankAndCoverage) {
    EXPECT_EQ(mr::severity_rank("failed"), 0);
    EXPECT_EQ(mr::severity_rank("action_needed"), 1);
    EXPECT_EQ(mr::severity_rank("covered"), 9);
    EXPECT_EQ(mr::severity_rank("healthy"), 10);
    // Categories are matched exactly. An unknown text, here a capitalised one, gets rank 0 like
    // "failed", and so sorts with the most severe instead of vanishing among the healthy.
    EXPECT_EQ(mr::severity_rank("Healthy"), 0);

    struct Case {
        const char* host;
        std::optional<std::string> subject, sans;
        std::optional<std::string_view> want;
    };
    // A wildcard stands for exactly one label, so neither a.b.example.com nor the bare zone is
    // covered. An exact name in the list gives "san", a wildcard in the list gives "wildcard", and
    // a text that is no list of strings gives no coverage rather than an error.
    const Case cases[] = {
        {"api.example.com", "*.example.com", std::nullopt, "wildcard"},
        {"API.Example.com", "*.EXAMPLE.COM", std::nullopt, "wildcard"},
        {"a.b.example.com", "*.example.com", std::nullopt, std::nullopt},
        {"example.com", "*.example.com", std::nullopt, std::nullopt},
        {"api.example.com", "example.com", R"(["example.com","api.example.com"])", "san"},
        {"api.example.com", "example.com", R"(["example.com"])", std::nullopt},
        {"api.example.com", "example.com", R"(["example.com","*.example.com"])", "wildcard"},
        {"api.example.com", std::nullopt, "garbage", std::nullopt},
        {"api.example.com", std::nullopt, R"(["a",1])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mr::cert_coverage(c.host, c.subject, c.sans), c.want)
            << c.host << " " << c.subject.value_or("-");
}

}  // namespace
