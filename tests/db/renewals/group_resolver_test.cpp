/*
 * Checks that a resolver reused over many hosts gives the same groups and anchors as an uncached
 * recomputation, and that the indexed anchor search agrees with a scan over the anchors. Each test
 * fills a RenewalGroupIndex by hand, calls build_lookups() after the last change, and then queries
 * it directly or through a GroupResolver. The reference groups use best_cert_for and same_lineage
 * of that same index, so they test the grouping and not the choice of anchor. That choice is
 * compared with best_cert_for_by_scan on seeded pseudo-random estates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "db/certificates/certificates.hpp"
#include "db/renewals/renewal_group_index.hpp"

namespace c = db::certificates;

namespace {

// A valid anchor served as sha256:<key>, expiring on 1 January of the year.
void add_anchor(c::RenewalGroupIndex& idx, const std::string& key, std::vector<std::string> names,
                int year) {
    c::AnchorCert a;
    a.identity_key = key;
    a.names = std::move(names);
    // Because the fingerprint follows from the key, a test can point served_fingerprints at an
    // anchor by writing "sha256:" and its key.
    a.fingerprint_sha256 = "sha256:" + key;
    a.not_after = std::chrono::sys_days(std::chrono::year(year) / 1 / 1);
    a.valid = true;
    idx.anchors.push_back(a);
}

// Two wildcard lineages over one zone, a SAN certificate spanning names, an
// unrelated exact certificate and a few names nothing covers.
c::RenewalGroupIndex fixture() {
    c::RenewalGroupIndex idx;
    auto add = [&](const std::string& key, std::vector<std::string> names, int year) {
        add_anchor(idx, key, std::move(names), year);
    };
    add("wild-old", {"*.example.com"}, 2030);
    add("wild-new", {"*.example.com", "api.example.com"}, 2031);
    add("app", {"app.example.com"}, 2035);
    add("pair", {"mail.example.com", "smtp.example.com"}, 2032);
    add("other-wild", {"*.example.org"}, 2033);
    // A wildcard stands for exactly one label, so deep.a.example.com falls outside *.example.com
    // although it is in the zone.
    idx.tracked_hostnames = {"app.example.com",    "api.example.com",  "web.example.com",
                             "www.example.com",    "mail.example.com", "smtp.example.com",
                             "deep.a.example.com", "shop.example.org", "x.test"};
    // The newest scan of www served the older wildcard; web has its own renewals.
    idx.served_fingerprints["www.example.com"] = "sha256:wild-old";
    idx.own_name_renewals.insert("web.example.com");
    // Comes after the last change to the index; a new entry for the fixture belongs above this
    // call.
    idx.build_lookups();
    return idx;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The group as defined, without any caching.
std::vector<std::string> plain_group(const c::RenewalGroupIndex& idx, const std::string& h) {
    // Starting with h keeps an untracked host, or one without an anchor, in its own group. h is
    // used as given, so callers must pass it in canonical form.
    std::vector<std::string> out{h};
    auto b = idx.best_cert_for(h);
    if (b) {
        const auto& names = idx.anchors[*b].names;
        for (const auto& t : idx.tracked_hostnames) {
            // A name listed on the anchor joins whatever its own anchor is, while one covered only
            // by a wildcard must resolve to the same lineage. For api.example.com on wild-new, www
            // joins through wild-old, app is covered but has its own certificate, and web has no
            // anchor to compare.
            if (has(names, t)) {
                out.push_back(t);
            } else if (c::names_cover_hostname(names, t)) {
                auto tb = idx.best_cert_for(t);
                if (tb && idx.same_lineage(*tb, *b)) out.push_back(t);
            }
        }
    }
    std::sort(out.begin(), out.end());
    // unique drops only adjacent repeats, so it needs the sort. The sorted order also matters to
    // the tests, which compare whole vectors: h itself is often found a second time among the
    // tracked names.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Applies the lineage check to every member of the plain group, including names listed on the
// anchor, which plain_group lets in unchecked. A host without an anchor is a group of one.
std::vector<std::string> plain_mutual_group(const c::RenewalGroupIndex& idx, const std::string& h) {
    auto b = idx.best_cert_for(h);
    if (!b) return {h};
    std::vector<std::string> out{h};
    for (const auto& t : plain_group(idx, h)) {
        auto tb = idx.best_cert_for(t);
        if (tb && idx.same_lineage(*tb, *b)) out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The first nine are the fixture's tracked names and the last three are untracked. Of these,
// example.com is the bare zone name, which *.example.com does not cover.
const std::vector<std::string> kHosts = {
    "app.example.com",  "api.example.com",  "web.example.com",    "www.example.com",
    "mail.example.com", "smtp.example.com", "deep.a.example.com", "shop.example.org",
    "x.test",           "new.example.com",  "example.com",        "new.example.org",
};

}  // namespace

TEST(GroupResolver, AnswersEqualThePlainDefinition) {
    auto idx = fixture();
    // One resolver reused across all hosts, in both orders, so that cached
    // anchors and members from earlier hosts feed later answers.
    for (bool reversed : {false, true}) {
        // Built anew for each direction; otherwise the reversed pass would be answered from what
        // the forward pass had cached.
        c::GroupResolver r(idx);
        auto hosts = kHosts;
        if (reversed) std::reverse(hosts.begin(), hosts.end());
        for (const auto& h : hosts) {
            EXPECT_EQ(r.group_for(h), plain_group(idx, h)) << h;
            EXPECT_EQ(r.mutual_group_for(h), plain_mutual_group(idx, h)) << h;
            EXPECT_EQ(r.best_cert_for(h), idx.best_cert_for(h)) << h;
        }
    }
}

TEST(GroupResolver, WildcardGroupsAndCanonicalHosts) {
    auto idx = fixture();
    c::GroupResolver r(idx);
    // The newer wildcard anchors api, the served older one www; both are one
    // lineage, so one group. app has its own certificate; web, with its own
    // renewals, needs a certificate naming it.
    const std::vector<std::string> zone = {"api.example.com", "www.example.com"};
    EXPECT_EQ(r.group_for("api.example.com"), zone);
    // Surrounding spaces and capitals must be removed before the lookup, and the group must hold
    // the canonical name, not the text passed in.
    EXPECT_EQ(r.group_for(" WWW.Example.com "), zone);
    EXPECT_EQ(r.group_for("web.example.com"), (std::vector<std::string>{"web.example.com"}));
    EXPECT_EQ(r.group_for("app.example.com"), (std::vector<std::string>{"app.example.com"}));
    EXPECT_EQ(r.group_for("mail.example.com"),
              (std::vector<std::string>{"mail.example.com", "smtp.example.com"}));
    // An untracked host joins its anchor's members.
    EXPECT_EQ(r.group_for("new.example.com"),
              (std::vector<std::string>{"api.example.com", "new.example.com", "www.example.com"}));
    EXPECT_EQ(r.group_for("x.test"), (std::vector<std::string>{"x.test"}));
    // The index has a group_for of its own, which must agree with the resolver for an untracked
    // host too.
    EXPECT_EQ(idx.group_for("new.example.com"), r.group_for("new.example.com"));
}

// Nested wildcard and SAN sets in one zone, each host served a different one:
// lineages reach both larger and smaller sets, filed under different names.
TEST(GroupResolver, NestedSetsInOneZoneEqualThePlainDefinition) {
    c::RenewalGroupIndex idx;
    auto add = [&](const std::string& key, std::vector<std::string> names, int year) {
        add_anchor(idx, key, std::move(names), year);
    };
    add("w", {"*.z.com"}, 2030);
    add("wa", {"*.z.com", "a.z.com"}, 2031);
    // The wildcard is second here and in wc, so nothing may depend on it being the first name of a
    // certificate.
    add("wab", {"b.z.com", "*.z.com", "a.z.com"}, 2032);
    add("ab", {"a.z.com", "b.z.com"}, 2033);
    add("b", {"b.z.com"}, 2034);
    add("wc", {"c.z.com", "*.z.com"}, 2029);
    add("bc", {"b.z.com", "c.z.com"}, 2028);
    // An anchor without names covers no host; building the lookups and resolving must both cope
    // with the empty list.
    add("none", {}, 2030);
    idx.tracked_hostnames = {"a.z.com", "b.z.com", "c.z.com", "d.z.com",
                             "e.z.com", "f.z.com", "*.z.com", "x.y.z.com"};
    // g.z.com is served ab, which names only a.z.com and b.z.com, so a served fingerprint can lead
    // to an anchor that does not cover the host.
    idx.served_fingerprints = {{"a.z.com", "sha256:wa"},  {"b.z.com", "sha256:b"},
                               {"c.z.com", "sha256:bc"},  {"d.z.com", "sha256:wab"},
                               {"e.z.com", "sha256:w"},   {"f.z.com", "sha256:wc"},
                               {"*.z.com", "sha256:wab"}, {"g.z.com", "sha256:ab"}};
    idx.build_lookups();
    std::vector<std::string> hosts = idx.tracked_hostnames;
    for (auto h : {"g.z.com", "h.z.com", "z.com", "q.other"}) hosts.push_back(h);
    for (bool reversed : {false, true}) {
        c::GroupResolver r(idx);
        auto order = hosts;
        if (reversed) std::reverse(order.begin(), order.end());
        for (const auto& h : order) {
            EXPECT_EQ(r.group_for(h), plain_group(idx, h)) << h;
            EXPECT_EQ(r.mutual_group_for(h), plain_mutual_group(idx, h)) << h;
        }
    }
    // The served wildcard-with-SANs anchor pulls in the names its lineage anchors.
    auto d = c::GroupResolver(idx).group_for("d.z.com");
    EXPECT_TRUE(has(d, "a.z.com") && has(d, "e.z.com") && has(d, "*.z.com")) << d.size();
    // c.z.com lies under the same wildcard, but it is served bc and its anchor is not of d's
    // lineage, so coverage alone does not bring it in.
    EXPECT_FALSE(has(d, "c.z.com"));
}

namespace {

// A deterministic estate of exact, SAN and wildcard anchors over a few zones
// whose fingerprints repeat, go missing or are served by several endpoints.
c::RenewalGroupIndex varied_index(bool aware, unsigned seed) {
    c::RenewalGroupIndex idx;
    idx.installed_aware = aware;
    auto next = [&] {
        // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on each run.
        // Seed 1 yields 16838 and then 5758, so the first anchor gets zone 2 and a two-host name
        // list. Adding or moving a next() call changes every later draw.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const auto host = [](unsigned h, unsigned z) {
        return "h" + std::to_string(h) + ".z" + std::to_string(z) + ".example.com";
    };
    for (unsigned i = 0; i < 300; ++i) {
        const unsigned z = next() % 4;
        std::vector<std::string> names;
        switch (next() % 4) {
            case 0:
                names = {"*.z" + std::to_string(z) + ".example.com"};
                break;
            case 1:
                names = {"*.z" + std::to_string(z) + ".example.com", host(next() % 20, z)};
                break;
            case 2:
                // Both draws can hit the same host, which is why the list is sorted and made
                // unique below. A braced list is evaluated left to right, so the order of the
                // draws is fixed.
                names = {host(next() % 20, z), host(next() % 20, z)};
                break;
            default:
                names = {host(next() % 20, z)};
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        c::AnchorCert a;
        a.identity_key = "k" + std::to_string(1000 + i);
        a.names = std::move(names);
        if (next() % 8 != 0) a.fingerprint_sha256 = "sha256:f" + std::to_string(next() % 120);
        a.not_after =
            std::chrono::sys_days(std::chrono::year(2030 + static_cast<int>(next() % 5)) / 1 / 1);
        a.valid = next() % 5 != 0;
        a.delivered = next() % 3 == 0;
        a.installed = next() % 3 == 0;
        idx.anchors.push_back(std::move(a));
    }
    for (unsigned z = 0; z < 4; ++z)
        for (unsigned h = 0; h < 20; ++h) {
            const auto name = host(h, z);
            idx.tracked_hostnames.push_back(name);
            // Kind 0 leaves the host without a served fingerprint, 1 gives one from the range the
            // anchors use, 2 one that no anchor has, and 3 a list of one to three. Anchors of
            // other zones draw from the same range, so a match may not cover the host.
            const auto kind = next() % 4;
            if (kind == 1)
                idx.served_fingerprints[name] = "sha256:f" + std::to_string(next() % 120);
            if (kind == 2) idx.served_fingerprints[name] = "sha256:unknown";
            if (kind == 3) {
                auto& fps = idx.per_serving_fingerprints[name];
                for (unsigned n = 1 + next() % 3; n > 0; --n)
                    fps.push_back("sha256:f" + std::to_string(next() % 120));
                std::sort(fps.begin(), fps.end());
                fps.erase(std::unique(fps.begin(), fps.end()), fps.end());
            }
            if (next() % 4 == 0) idx.own_name_renewals.insert(name);
        }
    idx.build_lookups();
    return idx;
}

}  // namespace

TEST(GroupResolver, NarrowedAnchorSearchPicksWhatTestingEveryCoveringAnchorPicks) {
    // Counts the hosts that got an anchor. Without it the test would also pass if both searches
    // returned nothing for each host.
    std::size_t found = 0;
    for (const bool aware : {false, true})
        for (unsigned seed = 1; seed <= 20; ++seed) {
            const auto idx = varied_index(aware, seed);
            std::vector<std::string> hosts = idx.tracked_hostnames;
            hosts.push_back("*.z1.example.com");
            hosts.push_back("nothing.example.net");
            for (const auto& h : hosts) {
                const auto got = idx.best_cert_for(h);
                EXPECT_EQ(got, idx.best_cert_for_by_scan(h))
                    << h << " aware=" << aware << " seed=" << seed;
                found += got.has_value();
            }
        }
    EXPECT_GT(found, 0u);
}
