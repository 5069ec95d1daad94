// Filter categories, host-name search, candidate names and the row and
// group forms of the Manage list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/ui/manage/estate.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/rows.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"
#include "dto/text.hpp"
#include "manage_domain/rows.hpp"

namespace {

namespace m = api::ui::manage;
namespace mr = manage_domain::rows;
using namespace managetest;
using api::ui::dto::to_text;
using manage_domain::row_state::RowActionKind;

// Runs rows through the two steps the list itself needs, display form first and then grouping by
// certificate. Both steps get the same kNow, so dates are judged against one instant. The result
// holds display copies made from the rows, so a test that edits a row afterwards must call this
// again to see the change.
std::vector<mr::CertRowDisplay> group(const std::vector<db::inventory::ManageServiceRow>& rs) {
    std::vector<mr::RowDisplay> rows;
    for (const auto& r : rs) rows.push_back(mr::to_row_display(r, kNow));
    return mr::group_by_cert(std::move(rows), kNow);
}

// Category names match exactly: a capital letter or a leading space is enough to be turned down,
// and "all" is no category either. Rejection here is an empty result, while filter_category_of
// below throws for an unknown name.
TEST(ManageList, FilterCategoryNames) {
    for (const char* bad : {"Healthy", " healthy", "all", ""})
        EXPECT_FALSE(m::parse_filter_category(bad)) << bad;
    EXPECT_EQ(m::parse_filter_category("covered"), api::ui::dto::FilterCategory::covered);
    // Takes each listed name through parsing and back to text. A name added to the list but not to
    // the parser, or spelled differently in to_string, fails here.
    for (auto name : m::kFilterCategoryNames) {
        const auto c = m::parse_filter_category(name);
        // Must stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(api::ui::dto::to_string(*c), name);
    }
    // Caught by hand because the whole message is compared, not just the exception type. FAIL()
    // covers the case where nothing is thrown.
    try {
        m::filter_category_of("bogus\"x");
        FAIL();
    } catch (const core::Error& e) {
        // The name is quoted and escaped inside the message: the input bogus"x must appear as
        // "bogus\"x", with a backslash before its inner quote.
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: derive_manage_row_state produced "
                     "an unknown filter_category: \"bogus\\\"x\"");
    }
}

// The search may match anywhere in the host name and is case-sensitive. An underscore stands for
// exactly one code point and a percent sign for a run of them, possibly empty.
TEST(ManageList, HostnameSearchFollowsLikeRulesPerCodePoint) {
    struct Case {
        const char* host;
        const char* search;
        bool match;
    };
    // Some traces: "a_c" finds "a1c" inside "xa1c", but in "ac.example.com" the underscore uses up
    // the c and the next character is a dot, so it fails. In "100%.example" the pattern "0%."
    // takes a 0, lets the wildcard cover the literal percent sign, then meets the dot. For "aab"
    // in "aaab" the try at the first a breaks at the third character, and the matcher must start
    // again one place later. A byte-wise underscore would stop halfway through the two-byte letter
    // and miss "b_cher".
    const Case cases[] = {
        {"shop.example.com", "shop", true},
        {"eshop.example.com", "shop", true},
        {"Shop.example.com", "shop", false},
        {"abc.example.com", "a_c", true},
        {"xa1c.example.com", "a_c", true},
        {"ac.example.com", "a_c", false},
        {"anything.example", "", true},
        {"anything.example", "%", true},
        {"a.example", "a%e", true},
        {"a.example", "x%x", false},
        {"b\u00fccher.example", "b_cher", true},  // one code point, two bytes
        {"100%.example", "0%.", true},
        {"short", "shorter", false},
        {"aaab", "aab", true},  // retry after a partial match
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::hostname_matches_search(c.host, c.search), c.match)
            << c.host << " ~ " << c.search;
}

// The certificate's names are folded to lower case before the comparison; the candidates here are
// already given in lower case.
TEST(ManageList, GroupCandidateNamesAreLowerCased) {
    auto r = managed("www.example.org");
    r.cert_subject = "EXAMPLE.org";
    auto g = group({r});
    EXPECT_TRUE(m::group_matches_candidate_names(g[0], {"example.org"}));
    EXPECT_FALSE(m::group_matches_candidate_names(g[0], {"other.org"}));

    // With the subject gone, the name looked for next has to come from the SAN list.
    r.cert_subject.reset();
    // A SAN list that does not parse as JSON gives no names and raises no error, so the group just
    // fails to match.
    r.cert_sans = "not-json";
    g = group({r});
    EXPECT_FALSE(m::group_matches_candidate_names(g[0], {"san.example.org"}));
    r.cert_sans = R"(["SAN.example.org"])";
    g = group({r});
    EXPECT_TRUE(m::group_matches_candidate_names(g[0], {"san.example.org"}));
}

// Checks the complete JSON text for a kind, so key order, an explicit null and the label all
// count. "L" is passed as the label each time, which shows where a kind keeps the caller's label
// and where it puts its own.
TEST(ManageList, RowActionForEachKind) {
    const std::optional<std::string> none;
    const std::optional<std::string> rid = "r-1";
    const std::optional<std::string> pid = "p-1";
    struct Case {
        RowActionKind kind;
        // These refer to the three optionals declared above the table, which outlive it.
        const std::optional<std::string>& renewal;
        const std::optional<std::string>& profile;
        const char* json;
    };
    // The ids choose the branch. DnsVerify and MarkVerified act on a renewal only when they have
    // its id; without one they turn into navigation, to the detail and activity targets. Adopt
    // stays a form either way, but a profile id fills profile_id and changes the label to
    // "Promote". Demote and MarkVerified ignore the "L" they are given.
    const Case cases[] = {
        {RowActionKind::Drawer, none, none, R"({"kind":"navigate","target":"detail","label":"L"})"},
        {RowActionKind::Renew, none, none,
         R"({"kind":"mutate","action":{"action":"renew","override_preflight":false},"label":"L"})"},
        {RowActionKind::Scan, none, none,
         R"({"kind":"mutate","action":{"action":"scan_now"},"label":"L"})"},
        {RowActionKind::VeskoOps, none, none,
         R"({"kind":"navigate","target":"vesko_ops","label":"L"})"},
        {RowActionKind::Activity, none, none,
         R"({"kind":"navigate","target":"activity","label":"L"})"},
        {RowActionKind::Renewals, none, none,
         R"({"kind":"navigate","target":"renewals","label":"L"})"},
        {RowActionKind::Adopt, none, none,
         R"({"kind":"form","form":{"form":"adopt","profile_id":null},"label":"L"})"},
        {RowActionKind::Adopt, none, pid,
         R"({"kind":"form","form":{"form":"adopt","profile_id":"p-1"},"label":"Promote"})"},
        {RowActionKind::DnsVerify, none, none,
         R"({"kind":"navigate","target":"detail","label":"L"})"},
        {RowActionKind::DnsVerify, rid, none,
         R"({"kind":"mutate","action":{"action":"dns_verify","renewal_id":"r-1"},"label":"L"})"},
        {RowActionKind::Demote, none, none,
         R"({"kind":"mutate","action":{"action":"demote"},"label":"Stop managing this endpoint"})"},
        {RowActionKind::MarkVerified, none, none,
         R"({"kind":"navigate","target":"activity","label":"Review Activity"})"},
        {RowActionKind::MarkVerified, rid, none,
         R"({"kind":"mutate","action":{"action":"verify_failed_renewal","renewal_id":"r-1"},"label":"Mark Verified"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_text(m::row_action_for_kind(c.kind, "L", c.renewal, c.profile)), c.json)
            << static_cast<int>(c.kind);
}

// The same Details action lands in different places: on the row itself for a single host, in
// group_actions for a wildcard.
TEST(ManageList, StandaloneRowAndWildcardGroupShapes) {
    auto solo = group({managed("solo.example.com")});
    auto row = m::cert_group_to_dto(solo[0]);
    EXPECT_TRUE(row.covered.empty());
    EXPECT_TRUE(row.group_actions.empty());
    EXPECT_FALSE(row.aggregate_score);
    EXPECT_FALSE(row.group_automation);
    ASSERT_TRUE(row.action);  // its own action even for Drawer
    EXPECT_EQ(to_text(*row.action), R"({"kind":"navigate","target":"detail","label":"Details"})");
    EXPECT_EQ(row.cert_not_after, "2026-06-08T12:00:00+00:00");
    EXPECT_TRUE(row.managed);

    // A wildcard name is no single host to list, so the row stands for the certificate only. Its
    // action moves to group_actions, where the fleet_id says which entry it applies to.
    auto wild = group({managed("*.example.com")});
    row = m::cert_group_to_dto(wild[0]);
    EXPECT_TRUE(row.certificate_only);
    EXPECT_TRUE(row.covered.empty());
    EXPECT_FALSE(row.action);
    // Stops the test before the element is read if the list is empty.
    ASSERT_EQ(row.group_actions.size(), 1u);
    EXPECT_EQ(
        to_text(row.group_actions[0]),
        R"({"fleet_id":"fa-*.example.com","action":{"kind":"navigate","target":"detail","label":"Details"}})");
}

TEST(ManageList, GroupAutomationAndAdoptLabels) {
    // The shared SAN list is what puts these rows in one group. Without it, managed rows for
    // different hosts stay apart, as the replica test below relies on.
    const std::string sans = R"(["a.example.com","b.example.com","c.example.com","d.example.com"])";
    // Takes the row by value, so each call edits its own copy of the fixture.
    auto with = [&](db::inventory::ManageServiceRow r, bool autopilot) {
        r.cert_sans = sans;
        r.autopilot_enabled = autopilot;
        return r;
    };
    // The untracked row has autopilot off, yet the group still counts as auto_: only the managed
    // members decide the automation value.
    auto g = group({with(managed("a.example.com"), true), with(managed("b.example.com"), true),
                    with(untracked("c.example.com"), false)});
    auto row = m::cert_group_to_dto(g[0]);
    EXPECT_EQ(row.group_automation, api::ui::dto::GroupAutomationDto::auto_);
    ASSERT_EQ(row.group_actions.size(), 2u);
    // The label counts the untracked members, here just c.example.com, and uses the singular for
    // one. The next group has c and d, giving "Adopt 2 endpoints".
    EXPECT_EQ(
        to_text(row.group_actions[0].action),
        R"({"kind":"form","form":{"form":"adopt","profile_id":"0000000a-0000-4000-8000-000000000001"},"label":"Adopt 1 endpoint"})");
    // Three rows went in and two are covered, because one member serves as the group's header.
    EXPECT_EQ(row.covered.size(), 2u);
    EXPECT_EQ(row.covered[1].state_label, "Covered");
    EXPECT_FALSE(row.covered[1].action);  // Details inside a group

    // One managed member on autopilot and one off makes the group mixed, whatever the untracked
    // members have.
    g = group({with(managed("a.example.com"), true), with(managed("b.example.com"), false),
               with(untracked("c.example.com"), false), with(untracked("d.example.com"), false)});
    row = m::cert_group_to_dto(g[0]);
    EXPECT_EQ(row.group_automation, api::ui::dto::GroupAutomationDto::mixed);
    EXPECT_EQ(
        to_text(row.group_actions[0].action),
        R"({"kind":"form","form":{"form":"adopt","profile_id":"0000000a-0000-4000-8000-000000000001"},"label":"Adopt 2 endpoints"})");

    // An expiring member keeps nothing of its own: the group renews.
    auto exp = with(managed("b.example.com"), false);
    // Close enough to kNow for a renewal to be offered. The group action then carries the fleet_id
    // of this member, fa-b.example.com, so the renewal is aimed at the row that is expiring. With
    // autopilot off on both rows the group is manual.
    exp.cert_not_after = "2026-03-20";
    g = group({with(managed("a.example.com"), false), exp});
    row = m::cert_group_to_dto(g[0]);
    EXPECT_EQ(row.group_automation, api::ui::dto::GroupAutomationDto::manual);
    ASSERT_EQ(row.group_actions.size(), 2u);
    EXPECT_EQ(
        to_text(row.group_actions[0]),
        R"({"fleet_id":"fa-b.example.com","action":{"kind":"mutate","action":{"action":"renew","override_preflight":false},"label":"Renew Now"}})");
}

// Overrides are looked up by the fleet_id of the group's header, and the rows come out in the
// order of the groups.
TEST(ManageList, ReplicaOverridesReplaceTheLabelInTheListForm) {
    auto g = group({managed("a.example.com"), managed("b.example.com")});
    m::ReplicaOverrides overrides;
    manage_domain::replica::ReplicaRef ref;
    ref.vesko_name = "vesko-b";
    ref.state = manage_domain::replica::ReplicaStateKind::behind;
    overrides[g[1].header.fleet_id] = {{ref}, "vesko-b still serves the previous certificate"};
    // An entry without a label must leave the computed one alone: this row still reads "Healthy"
    // and has no replicas.
    overrides[g[0].header.fleet_id] = {{}, std::nullopt};
    const auto rows = m::groups_to_dto(g, overrides);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state_label, "Healthy");
    EXPECT_TRUE(rows[0].replicas.empty());
    EXPECT_EQ(rows[1].state_label, "vesko-b still serves the previous certificate");
    ASSERT_EQ(rows[1].replicas.size(), 1u);
    EXPECT_EQ(rows[1].replicas[0].vesko_name, "vesko-b");

    // Covered endpoints can also be built straight from display rows, with no group around them.
    // The call takes over the vector, so it is moved in.
    std::vector<mr::RowDisplay> covered{mr::to_row_display(untracked("x.example.com"), kNow)};
    const auto ce = m::covered_endpoints(std::move(covered));
    ASSERT_EQ(ce.size(), 1u);
    EXPECT_EQ(ce[0].hostname, "x.example.com");
    EXPECT_EQ(ce[0].filter_category, api::ui::dto::FilterCategory::adopting);
    EXPECT_EQ(ce[0].state_label, "Untracked");
}

}  // namespace

namespace {

TEST(ManageList, SortOrders) {
    // Builds a group by hand with only the fields the sorts read, so each order can be tested
    // without going through the grouping.
    auto g = [](const std::string& host, std::optional<std::string> not_after,
                std::optional<std::int32_t> score = {}, int port = 443) {
        mr::CertRowDisplay c;
        c.header.hostname = host;
        c.header.port = port;
        c.header.cert_not_after = std::move(not_after);
        c.aggregate_score = score;
        return c;
    };
    const auto names = [](const std::vector<mr::CertRowDisplay>& gs) {
        std::vector<std::string> out;
        for (const auto& x : gs)
            out.push_back(x.header.hostname + ":" + std::to_string(x.header.port));
        return out;
    };
    // Expiry compares whole days, not instants: "also-ten" ends an hour after "ten" but falls on
    // the same day, so the name decides and it comes first. The unreadable date "soon" goes after
    // the expired group and before the valid dates still ahead. A group with no date goes last.
    std::vector<mr::CertRowDisplay> groups{
        g("ten", "2026-03-20T12:00:00Z"), g("none", std::nullopt), g("bad", "soon"),
        g("expired", "2026-03-07T12:00:00Z"), g("also-ten", "2026-03-20T13:00:00Z")};
    m::sort_groups(groups, "expiry", kNow);
    EXPECT_EQ(names(groups), (std::vector<std::string>{"expired:443", "bad:443", "also-ten:443",
                                                       "ten:443", "none:443"}));

    // Lowest score first, with the group that has no score ahead of the one with 0.
    groups = {g("b", {}, 80), g("a", {}, std::nullopt), g("c", {}, 0)};
    m::sort_groups(groups, "score", kNow);
    EXPECT_EQ(names(groups), (std::vector<std::string>{"a:443", "c:443", "b:443"}));

    // Host name first, then port ascending, so x:443 moves ahead of x:8443.
    groups = {g("x", {}, {}, 8443), g("x", {}, {}, 443), g("a", {}, {}, 9)};
    m::sort_groups(groups, "endpoint", kNow);
    EXPECT_EQ(names(groups), (std::vector<std::string>{"a:9", "x:443", "x:8443"}));

    // A renewal in progress goes first, then the latest start down to the oldest, and groups never
    // renewed go last. The indexes below refer to the order given here, so the fields must be set
    // before the sort.
    groups = {g("old", {}), g("never", {}), g("new", {}), g("busy", {})};
    groups[0].header.latest_renewal_started_at = "2026-01-01T00:00:00+00:00";
    groups[2].header.latest_renewal_started_at = "2026-03-01T00:00:00+00:00";
    groups[3].header.renewing = true;
    m::sort_groups(groups, "renewal", kNow);
    EXPECT_EQ(names(groups),
              (std::vector<std::string>{"busy:443", "new:443", "old:443", "never:443"}));
}

namespace sorting {

using RowPtr = m::EstateSnapshot::RowPtr;

// Draws n rows from the caller's generator, so successive calls give different data while the
// whole run stays repeatable. Numbers come from 0 to n, about as many as there are rows, which is
// what makes some names collide.
std::vector<RowPtr> drawn_rows(std::mt19937& rng, std::size_t n) {
    const std::vector<std::string> states{"fleet_managed", "fleet_unmanaged", "fleet_adopting"};
    std::vector<RowPtr> rows;
    for (std::size_t i = 0; i < n; ++i) {
        db::inventory::ManageServiceRow r;
        r.fleet_state = states[rng() % states.size()];
        // Names meet now and then, and sort by byte: upper case and non-ASCII too.
        r.hostname = (rng() % 4 == 0   ? "Host"
                      : rng() % 3 == 0 ? "h\xc3\xa9"
                                       : "host") +
                     std::to_string(rng() % (n + 1)) + ".example";
        rows.push_back(std::make_shared<const m::KeptRow>(r));
    }
    return rows;
}

// Reduces rows to state and name for comparison. Rows equal in both may legitimately end up in a
// different order after two different sorts, so comparing the pointers would fail on such ties.
std::vector<std::pair<std::string, std::string>> keys_of(const std::vector<RowPtr>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows) out.emplace_back(r->fleet_state(), r->hostname());
    return out;
}

}  // namespace sorting

// A whole estate sorted in parts side by side and merged is in the order
// one sort gives, and each row's name place orders as the names do, whether
// the rows come in read order or not.
TEST(ManageList, RowsSortedInPartsAndNamePlacesOrderAsTheNames) {
    // A fixed seed makes a failing case come back on the next run.
    std::mt19937 rng(61);
    // The sizes include none and one, where there are fewer rows than workers, an exact multiple
    // of 8192, and a multiple with 5 rows left over, so parts of uneven length get merged too.
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{2 * 8192},
          std::size_t{3 * 8192 + 5}, std::size_t{40000}}) {
        for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(workers) + " workers");
            auto rows = sorting::drawn_rows(rng, n);
            // Copies only the pointers, so both orders are over the same rows.
            auto once = rows;
            std::sort(once.begin(), once.end(),
                      [](const auto& a, const auto& b) { return m::in_read_order(*a, *b); });
            m::sort_in_read_order(rows, workers);
            ASSERT_EQ(sorting::keys_of(rows), sorting::keys_of(once));
            auto shuffled = rows;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            for (const auto* in : {&rows, &shuffled}) {
                // The expected places come from a sorted map, which holds each distinct name once
                // in byte order. For Host1, host1, host1 and h\xc3\xa91 the places are 0, 1, 1 and
                // 2: equal names share a place and no number is skipped.
                std::map<std::string, std::uint32_t> place;
                // Only enters the name. Numbering has to wait until all names are in, since a
                // later one may sort before those already there.
                for (const auto& r : *in) place[std::string(r->hostname())];
                std::uint32_t at = 0;
                for (auto& [name, p] : place) p = at++;
                // ranks[i] belongs to the row at position i of the input, not to a position in
                // sorted order. The shuffled pass would catch a mix-up of the two.
                const auto ranks = m::host_name_ranks(*in);
                ASSERT_EQ(ranks.size(), in->size());
                for (std::size_t i = 0; i < in->size(); ++i)
                    ASSERT_EQ(ranks[i], place.at(std::string((*in)[i]->hostname())))
                        << (*in)[i]->hostname();
            }
        }
    }
}

// Sorting kept groups by their names' places gives the order sorting by
// the names gives, for every sort, ties and missing keys included.
TEST(ManageList, SortOrdersByNamePlacesAreTheOrdersByNames) {
    std::mt19937 rng(62);
    // Few names for up to 200 groups, so ties on the name are common and the later sort keys get
    // used. "b.example" and "b.example." differ only by a final dot and must not be taken as
    // equal.
    const std::vector<std::string> names{"a.example",        "B.example", "b.example", "b.example.",
                                         "\xc3\xa9.example", "z",         ""};
    const std::vector<std::optional<std::string>> started{std::nullopt, "2026-01-01T00:00:00+00:00",
                                                          "2026-03-01T00:00:00+00:00", ""};
    for (int round = 0; round < 50; ++round) {
        std::vector<m::GroupKeys> keys(1 + rng() % 200);
        for (auto& k : keys) {
            k.hostname = names[rng() % names.size()];
            k.port = rng() % 3 == 0 ? 8443 : 443;
            // One draw in four leaves the expiry at its default and one sets an empty instant. The
            // other two give a time from 400 hours before kNow to 1599 hours after it, so expired
            // groups and groups ending on the same day at different hours both turn up.
            if (const auto e = rng() % 4; e == 1)
                k.expiry = std::optional<core::Instant>{};
            else if (e > 1)
                k.expiry = core::to_instant(kNow + std::chrono::hours(rng() % 2000) -
                                            std::chrono::hours(400));
            // A third of the groups get no score and the rest 0, 20, 40, 60 or 80, so a missing
            // score meets a real 0.
            if (rng() % 3) k.score = static_cast<std::int32_t>(rng() % 5) * 20;
            k.renewing = rng() % 5 == 0;
            k.renewal_started_at = started[rng() % started.size()];
        }
        // The pointers refer into keys, which must not grow from here on, or they would dangle.
        std::vector<const m::GroupKeys*> of;
        for (const auto& k : keys) of.push_back(&k);
        std::map<std::string, std::uint32_t> place;
        for (const auto& k : keys) place[k.hostname];
        std::uint32_t at = 0;
        for (auto& [name, p] : place) p = at++;
        // Runs parallel to the pointer list: ranks[i] is the place of the name of of[i]. Both are
        // filled from keys in the same order.
        std::vector<std::uint32_t> ranks;
        for (const auto& k : keys) ranks.push_back(place.at(k.hostname));
        // The call without ranks compares the names themselves and serves as the reference. The
        // results must be equal in full, so groups that tie must also come out in the same order
        // both ways.
        for (const auto* sort : {"expiry", "score", "endpoint", "renewal"})
            EXPECT_EQ(m::sorted_order(of, sort, kNow, &ranks), m::sorted_order(of, sort, kNow))
                << sort << " round " << round;
    }
}

}  // namespace
