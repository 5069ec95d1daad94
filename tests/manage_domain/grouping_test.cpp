// Grouping of endpoint rows per certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/ui/manage/estate.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"
#include "manage_domain/rows.hpp"

namespace {

namespace mr = manage_domain::rows;
using namespace managetest;
using manage_domain::row_state::RowActionKind;

// A host seen by a live scan serving the wildcard certificate.
db::inventory::ManageServiceRow under_wildcard(const std::string& host,
                                               const std::string& subject) {
    // Starts from the managed() row and changes only the certificate's subject and source, the two
    // facts that decide whether a host can go under a wildcard.
    auto r = managed(host);
    r.cert_subject = subject;
    r.cert_source = "live_scan";
    return r;
}

mr::RowDisplay show(const db::inventory::ManageServiceRow& r) {
    return mr::to_row_display(r, kNow);
}

std::vector<mr::CertRowDisplay> group(const std::vector<db::inventory::ManageServiceRow>& rs) {
    std::vector<mr::RowDisplay> rows;
    // Rows keep the order given here, which matters: it decides which group comes first and which
    // row opens it.
    for (const auto& r : rs) rows.push_back(show(r));
    return mr::group_by_cert(std::move(rows), kNow);
}

std::vector<std::string> member_names(const mr::CertRowDisplay& g) {
    std::vector<std::string> names;
    // The header row is not among the members, so a group of three rows yields two names.
    for (const auto& m : g.members) names.push_back(m.hostname);
    return names;
}

// The grouping as it was first written, walking the rows one by one and
// lower-casing and parsing each name where it is read: the plans must stay
// what it gives.
std::vector<mr::GroupPlan> walked_plans(const std::vector<mr::GroupingFacts>& rows) {
    const auto wildcard = [](std::string_view n) { return n.size() >= 2 && n.starts_with("*."); };
    std::vector<mr::GroupPlan> out;
    if (rows.empty()) return out;
    // Wildcards cover hosts of the same vesko only, so rows are split by its exact bytes:
    // "Vesko-a" and "vesko-a" are two buckets. The ordered map also fixes the order in which
    // wildcard groups are emitted. Its keys view the texts behind `rows`.
    std::map<std::string_view, std::vector<std::size_t>> buckets;
    for (std::size_t i = 0; i < rows.size(); ++i) buckets[rows[i].vesko_name].push_back(i);
    // Rows not placed under a wildcard, from all buckets. They stand in bucket order and not input
    // order, and the second stage below works through them in that order.
    std::vector<std::size_t> rest;
    for (const auto& [vesko, idx] : buckets) {
        struct Zone {
            std::size_t wildcard;
            std::vector<std::size_t> members;
        };
        std::unordered_map<std::string, Zone> zones;
        std::vector<std::string> zone_order;
        std::vector<bool> candidate(idx.size(), false);
        // Wildcards are collected in a pass of their own, so a host listed before its wildcard
        // still finds it. An unproven or adopting wildcard opens no zone and is treated as an
        // ordinary row in the next pass.
        for (std::size_t k = 0; k < idx.size(); ++k) {
            const auto& r = rows[idx[k]];
            if (!wildcard(r.hostname) || r.filter_category == "unproven" ||
                r.filter_category == "adopting")
                continue;
            candidate[k] = true;
            // Dropping the star leaves the zone with its leading dot: "*.Example.com" gives
            // ".example.com".
            auto zone = core::to_lower(r.hostname.substr(1));
            // When a zone has several wildcards, the last one becomes the head of the group, while
            // the zone keeps the place its first one earned in zone_order.
            auto [it, fresh] = zones.try_emplace(zone, Zone{idx[k], {}});
            if (fresh)
                zone_order.push_back(std::move(zone));
            else
                it->second.wildcard = idx[k];
        }
        for (std::size_t k = 0; k < idx.size(); ++k) {
            if (candidate[k]) continue;
            const auto& r = rows[idx[k]];
            // Cutting at the first dot limits a wildcard to one label: "api.example.com" looks up
            // ".example.com" and finds it, "a.b.example.com" looks up ".b.example.com" and does
            // not. A name without a dot matches no zone.
            const auto dot = r.hostname.find('.');
            Zone* zone = nullptr;
            if (dot != std::string::npos && !zones.empty()) {
                const auto it = zones.find(core::to_lower(r.hostname.substr(dot)));
                if (it != zones.end()) zone = &it->second;
            }
            // The name alone is not enough: a live scan must have seen the host with a wildcard
            // subject. A host that merely fits the zone goes to `rest`.
            if (zone && r.cert_subject && wildcard(core::to_lower(*r.cert_subject)) &&
                r.cert_source && *r.cert_source == "live_scan")
                zone->members.push_back(idx[k]);
            else
                rest.push_back(idx[k]);
        }
        // The unordered map has no usable order, so zones are emitted through zone_order. The
        // wildcard row comes first and its hosts follow in input order; a wildcard without hosts
        // still forms a group of one.
        for (const auto& name : zone_order) {
            const Zone& z = zones.at(name);
            mr::GroupPlan g;
            g.wildcard = true;
            g.rows.push_back(z.wildcard);
            g.rows.insert(g.rows.end(), z.members.begin(), z.members.end());
            out.push_back(std::move(g));
        }
    }
    // A SAN list counts only if it names the row's own host. When several rows share a host, the
    // last such list replaces the earlier ones and then applies to all of them.
    std::unordered_map<std::string, std::vector<std::string>> remembered;
    std::vector<std::string> keys;
    for (auto i : rest) {
        // Parallel to `rest`: keys[k] is the lower-cased name of row rest[k].
        keys.push_back(core::to_lower(rows[i].hostname));
        if (auto names = mr::san_names(rows[i].cert_sans);
            names && std::find(names->begin(), names->end(), keys.back()) != names->end())
            remembered[keys.back()] = std::move(*names);
    }
    // Holds positions in `rest`, not row indices; they are translated when the plans are written
    // out.
    std::vector<std::vector<std::size_t>> groups;
    // The first maps a name to the lowest group with a member that lists it, the second maps a
    // host to the lowest group that contains it. Together they let a row join from either side:
    // because it is listed, or because it lists someone.
    std::unordered_map<std::string, std::size_t> group_of_listed, group_of_host;
    const auto lower_into = [](std::unordered_map<std::string, std::size_t>& index,
                               const std::string& name, std::size_t g) {
        // Keeps the smallest group number when a name is entered again, so lookups give the
        // earliest group.
        auto [it, fresh] = index.try_emplace(name, g);
        if (!fresh && g < it->second) it->second = g;
    };
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const auto& key = keys[k];
        const auto own = remembered.find(key);
        // The row joins the lowest group found from either side, or opens a new one. With c
        // listing only zzz, e listing nothing and d listing d and c, c opens group 0, e opens
        // group 1, and d finds c in group 0. Groups are never merged: a row that links two of them
        // goes to the lower one and the other stays as it is.
        std::size_t best = std::numeric_limits<std::size_t>::max();
        if (const auto it = group_of_listed.find(key); it != group_of_listed.end())
            best = it->second;
        if (own != remembered.end())
            for (const auto& n : own->second)
                if (const auto it = group_of_host.find(n); it != group_of_host.end())
                    best = std::min(best, it->second);
        if (best == std::numeric_limits<std::size_t>::max()) {
            best = groups.size();
            groups.emplace_back();
        }
        groups[best].push_back(k);
        // Entered only after the row is placed, so rows see just those before them; this is what
        // makes the result depend on order.
        lower_into(group_of_host, key, best);
        if (own != remembered.end())
            for (const auto& n : own->second) lower_into(group_of_listed, n, best);
    }
    for (auto& members : groups) {
        // The first row after sorting becomes the header, so the order matters only for groups of
        // several rows.
        if (members.size() > 1) {
            // The subject used for ranking comes from the first member, in order of joining, that
            // has one.
            std::string cs;
            for (auto k : members)
                if (rows[rest[k]].cert_subject) {
                    cs = core::to_lower(*rows[rest[k]].cert_subject);
                    break;
                }
            // Rows with renewals of their own lead, then the host the subject names, then the rest
            // by hostname. Rows b, a and shop with subject "Shop.example.com" come out as shop, a,
            // b. The sort is stable, so rows with equal hostnames keep the order in which they
            // joined.
            std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
                const auto& ra = rows[rest[a]];
                const auto& rb = rows[rest[b]];
                if (ra.has_own_renewals != rb.has_own_renewals) return ra.has_own_renewals;
                const bool sa = keys[a] == cs, sb = keys[b] == cs;
                if (sa != sb) return sa;
                // Compares the names as written, not the lower-cased keys, so upper-case ASCII
                // letters sort before lower-case ones.
                return ra.hostname < rb.hostname;
            });
        }
        mr::GroupPlan g;
        for (auto k : members) g.rows.push_back(rest[k]);
        out.push_back(std::move(g));
    }
    return out;
}

// The texts a GroupingFacts views.
struct FactTexts {
    // facts() returns views into these strings, so the object must outlive them and stay where it
    // is: a short string can be stored inside the object, and moving it, as a growing vector does,
    // would leave the views dangling.
    std::string hostname, vesko;
    std::optional<std::string> subject, source, sans;
    std::string category;
    bool own = false;
    mr::GroupingFacts facts() const {
        auto view = [](const std::optional<std::string>& t) {
            return t ? std::optional<std::string_view>(*t) : std::nullopt;
        };
        return {hostname, vesko, view(subject), view(source), view(sans), category, own};
    }
};

// Rows drawn from small pools, so that names meet: hosts in and under a few
// zones in mixed case (some not ASCII, one lower-casing into more bytes and
// one ending in a final sigma), wildcards of each zone, names without a dot,
// SAN lists naming the row, its neighbours or others, spelt with escapes,
// broken or not lists at all.
std::vector<FactTexts> drawn_rows(std::mt19937& rng, std::size_t n) {
    const std::vector<std::string> zones{".zone.example",  ".ZONE.example",  ".b.zone.example",
                                         ".ΣΟΦΟΣ.example", ".İzmir.example", ".other.test"};
    const std::vector<std::string> labels{"api",   "API", "www",  "shop", "Shop", "a",
                                          "ΣΟΦΟΣ", "İ",   "mail", "x1",   "x2",   "x3"};
    // Near-identical names, two of them differing only in case, show up any folding of case when
    // rows are split by vesko.
    const std::vector<std::string> veskos{"", "vesko-a", "vesko-b", "Vesko-a", "vesko-\xc3\xa9"};
    const std::vector<std::string> categories{"healthy",  "attention", "unproven",
                                              "adopting", "covered",   "failed"};
    // Returns a reference into the pool, so the pool has to outlive its use; the lists above are
    // alive for the whole function.
    const auto pick = [&](const auto& pool) -> const auto& {
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    };
    const auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    };
    // About 5 in 100 names have no dot, 14 are wildcards (15 percent of the remaining 95) and the
    // other 81 are a label in a zone.
    const auto host = [&] {
        if (chance(5)) return pick(labels);
        if (chance(15)) return "*" + pick(zones);
        return pick(labels) + pick(zones);
    };
    const auto quoted = [&](const std::string& name) {
        if (chance(10) && !name.empty() && name[0] >= 'a' && name[0] <= 'z')
            return "\"\\u00" + std::to_string(static_cast<int>(name[0]) / 16) +
                   "0123456789abcdef"[name[0] % 16] + name.substr(1) + "\"";
        return "\"" + name + "\"";
    };
    std::vector<FactTexts> rows;
    for (std::size_t i = 0; i < n; ++i) {
        FactTexts r;
        r.hostname = host();
        r.vesko = pick(veskos);
        // Of the rows that get a subject, 30 percent carry a wildcard, 35 percent the row's own
        // name and 35 percent a random host.
        if (chance(70))
            r.subject = chance(30) ? "*" + pick(zones) : chance(50) ? r.hostname : host();
        if (chance(80)) r.source = chance(60) ? "live_scan" : "san_match";
        if (chance(85)) {
            // Texts that give no usable list: one is not JSON, the other is JSON but an object.
            if (chance(8)) {
                r.sans = chance(50) ? "not json" : R"({"a":1})";
            } else if (chance(5)) {
                // Well-formed JSON with a number among the names, which tests a list that goes
                // wrong only after its first entry.
                r.sans = R"(["a.zone.example",1])";
            } else {
                std::vector<std::string> names;
                // Left out about one time in five, because a list without the row's own name is
                // treated differently. Lower-casing it now and then tests matching between
                // different spellings.
                if (chance(80))
                    names.push_back(chance(30) ? core::to_lower(r.hostname) : r.hostname);
                // Up to three further names, about half of them taken from rows already drawn, so
                // that lists refer to real neighbours and groups form.
                for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0; --k)
                    names.push_back(!rows.empty() && chance(50) ? rows[rng() % rows.size()].hostname
                                                                : host());
                // Keeps the row's own name from always standing first in the list.
                std::shuffle(names.begin(), names.end(), rng);
                std::string text = "[";
                // Optional blanks around the commas are legal JSON and must not change the names
                // read.
                for (std::size_t k = 0; k < names.size(); ++k)
                    text += (k ? (chance(20) ? " , " : ",") : "") + quoted(names[k]);
                r.sans = text + "]";
            }
        }
        r.category = pick(categories);
        r.own = chance(15);
        rows.push_back(std::move(r));
    }
    return rows;
}

TEST(ManageGrouping, PlansAsTheRowByRowWalkOverVariedRows) {
    // A fixed seed draws the same rows on every run with the same standard library, so the round
    // named in a failure can be repeated.
    std::mt19937 rng(61);
    std::size_t grouped = 0;
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 1 to 60 over and over: round 0 has 1 row, round 59 has 60, round 60 has 1
        // again. The last round has 3000 rows, enough for long chains of shared names.
        const auto texts = drawn_rows(rng, round < 299 ? 1 + round % 60 : 3000);
        std::vector<mr::GroupingFacts> facts;
        // The views are taken once `texts` is complete and no longer changes.
        for (const auto& t : texts) facts.push_back(t.facts());
        const auto want = walked_plans(facts);
        const auto got = mr::plan_groups(facts);
        std::vector<mr::GroupingNames> names;
        // plan_groups() can be called with the names already prepared or without them; both ways
        // must match the walk.
        for (const auto& f : facts) names.push_back(mr::grouping_names(f));
        const auto given = mr::plan_groups(facts, names);
        // Fatal, because the loop below indexes all three results by the same group number.
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        ASSERT_EQ(given.size(), want.size()) << "round " << round;
        for (std::size_t g = 0; g < want.size(); ++g) {
            EXPECT_EQ(got[g].rows, want[g].rows) << "round " << round << " group " << g;
            EXPECT_EQ(got[g].wildcard, want[g].wildcard) << "round " << round << " group " << g;
            EXPECT_EQ(given[g].rows, want[g].rows) << "round " << round << " group " << g;
            // Counts groups of more than one row, so that the test cannot pass on rows that all
            // stand alone.
            grouped += want[g].rows.size() > 1;
        }
    }
    // The pools make names meet: groups of several rows are common.
    EXPECT_GT(grouped, 500u);
}

TEST(ManageGrouping, EmptyInputGivesNoGroups) {
    EXPECT_TRUE(mr::group_by_cert({}, kNow).empty());
}

TEST(ManageGrouping, WildcardCoversOneLabelSeenByALiveScanOfTheSameVesko) {
    // Every row but api.example.com breaks exactly one condition: this one the vesko,
    // c.example.com the live scan, and a.b.example.com the single label. Letter case differs
    // between the wildcard and the subject on purpose, since it must not matter.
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
    EXPECT_EQ(groups[0].header.hostname, "*.Example.com");
    EXPECT_EQ(member_names(groups[0]), (std::vector<std::string>{"api.example.com"}));
    // One wildcard group and three single rows make the four groups expected below.
    EXPECT_EQ(groups[0].header.state_label, "Healthy");
    // The other three stand alone.
    EXPECT_EQ(groups.size(), 4u);
    for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_TRUE(groups[i].members.empty());
}

TEST(ManageGrouping, WildcardHeaderStateFollowsItsHosts) {
    // No member, or only candidates: nothing serves it.
    auto candidate = under_wildcard("api.example.com", "*.example.com");
    // A candidate host is still listed under the wildcard but does not count as serving it, so
    // both cases give the same state with 0 and 1 members.
    candidate.proof_state = "candidate";
    for (const auto& rows : std::vector<std::vector<db::inventory::ManageServiceRow>>{
             {managed("*.example.com")}, {managed("*.example.com"), candidate}}) {
        const auto groups = group(rows);
        ASSERT_FALSE(groups.empty());
        EXPECT_EQ(groups[0].header.state_label, "No host serves this certificate");
        EXPECT_EQ(groups[0].header.filter_category, "not_serving");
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
    // Makes sure the wildcard alone reads "Candidate", so that the state found below can only come
    // from grouping it with its host.
    ASSERT_EQ(show(wild).state_label, "Candidate");
    groups = group({wild, under_wildcard("api.example.com", "*.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.state_label, "Needs Renewal");
    EXPECT_EQ(groups[0].header.state_class, "row-attention");
    // The renewal offered on the group uses the wildcard's own fleet id. The header's button falls
    // back to opening the drawer, so the same renewal is not offered twice.
    EXPECT_EQ(groups[0].hoisted_renewal_fleet_id, "fa-*.example.com");
    EXPECT_EQ(groups[0].hoisted_renewal_label, "Renew Now");
    EXPECT_EQ(groups[0].header.row_action_label, "Details");
    EXPECT_EQ(groups[0].header.row_action_kind, RowActionKind::Drawer);

    // A failed or renewing wildcard keeps its own state.
    auto failed = managed("*.example.com");
    failed.cohort_failed = 2;
    auto renewing = managed("*.example.com");
    renewing.cohort_in_flight = 1;
    // Neither wildcard has a host here, which for a plain managed one reads "No host serves this
    // certificate" as shown above; failed and renewing take precedence over that.
    EXPECT_EQ(group({failed})[0].header.state_label, "Failed");
    EXPECT_EQ(group({renewing})[0].header.state_label, "Renewing");
}

TEST(ManageGrouping, MultiNameGroupHeaderAndMembers) {
    const std::string sans = R"(["shop.example.com","b.example.com","a.example.com"])";
    auto row = [&](const std::string& host) {
        auto r = managed(host);
        // Written with a capital letter to show that the subject finds its host whatever the case.
        r.cert_subject = "Shop.example.com";
        r.cert_sans = sans;
        return r;
    };
    // The host named by the subject comes last in the input and still becomes the header; the
    // other two follow by name.
    auto groups = group({row("b.example.com"), row("a.example.com"), row("shop.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.hostname, "shop.example.com");
    EXPECT_EQ(member_names(groups[0]),
              (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(groups[0].group_profile_id, "0000000a-0000-4000-8000-000000000001");

    auto own = row("b.example.com");
    // Renewals of its own put b.example.com ahead even of the host the subject names.
    own.has_own_renewals = true;
    groups = group({row("a.example.com"), own, row("shop.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.hostname, "b.example.com");

    // A row whose list lacks its own name still joins through another's list.
    auto stray = managed("c.example.com");
    // This list does not name c.example.com, so it is ignored and c opens a group alone. The
    // unreadable list of e opens a second one, and d, arriving last, names c and joins the first.
    stray.cert_sans = R"(["zzz.example.com"])";
    auto lister = managed("d.example.com");
    lister.cert_sans = R"(["d.example.com","c.example.com"])";
    auto lone = managed("e.example.com");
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
    // One managed row covers its untracked siblings: they read "Covered" and lose their own adopt
    // button, while the group offers a single adoption for both.
    auto groups =
        group({with_sans(managed("shop.example.com")), with_sans(untracked("a.example.com")),
               with_sans(untracked("b.example.com"))});
    ASSERT_EQ(groups.size(), 1u);
    // The id is that of the first untracked row in group order, a before b; the count says how
    // many rows the offer stands for.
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
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.state_label, "Untracked");
    // The header is itself untracked here and is counted along with the member.
    EXPECT_EQ(groups[0].adopt_count, 2u);

    // A standalone untracked endpoint keeps its own action.
    groups = group({untracked("solo.example.com")});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].header.row_action_label, "Adopt");
    EXPECT_EQ(groups[0].header.row_action_kind, RowActionKind::Adopt);
    // The offer on the group is for several rows; a single row keeps the action on its header and
    // leaves the group field unset.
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
    // Paired with the hosts by position: a has 90, b has no score, c has 40.
    const std::optional<std::int32_t> scores[] = {90, std::nullopt, 40};
    int i = 0;
    for (auto h : {"a.example.com", "b.example.com", "c.example.com"}) {
        auto r = managed(h);
        r.cert_sans = sans;
        r.last_probe_score = scores[i++];
        rs.push_back(r);
    }
    // Index 1 is b.example.com, which comes out as the first member because a heads the group.
    rs[1].excluded_from_renewal = true;
    auto groups = group(rs);
    ASSERT_EQ(groups.size(), 1u);
    // The lower of the two scores and not their mean of 65; the missing one is not taken as 0.
    EXPECT_EQ(groups[0].aggregate_score, 40);
    EXPECT_EQ(groups[0].members[0].state_label, "Leaving certificate at next renewal");
    // Only the label changes: a row about to leave still counts as healthy for filtering.
    EXPECT_EQ(groups[0].members[0].filter_category, "healthy");

    groups = group({managed("x.example.com")});
    EXPECT_FALSE(groups[0].aggregate_score);
}

TEST(ManageGrouping, DrawerWildcardStateSkipsTheEndpointItself) {
    const auto wild = show(managed("*.example.com"));
    // Spelt differently from the endpoint passed below, so recognising the endpoint itself must
    // not depend on case.
    const auto self = show(under_wildcard("API.example.com", "*.example.com"));
    const auto peer = show(under_wildcard("web.example.com", "*.example.com"));
    // The only host under the wildcard is the endpoint being looked at. It is skipped, which
    // leaves nobody serving; with the peer added, the state becomes "Healthy".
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
    // Categories are matched by case, so "Healthy" is an unknown one. Unknown categories get 0,
    // the same rank as "failed", and not the 10 of "healthy".
    EXPECT_EQ(mr::severity_rank("Healthy"), 0);

    struct Case {
        const char* host;
        std::optional<std::string> subject, sans;
        std::optional<std::string_view> want;
    };
    // A wildcard covers exactly one label, whether it stands in the subject or in the SAN list, so
    // neither a.b.example.com nor example.com fits *.example.com. An exact name in the list gives
    // "san". A list that is broken or holds a number covers nothing.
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
