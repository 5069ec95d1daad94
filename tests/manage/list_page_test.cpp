// The Manage list page read from a real store.
#include <gtest/gtest.h>

#include <string>

#include "api/ui/dto/text.hpp"
#include "api/ui/manage/list.hpp"
#include "core/time.hpp"
#include "db/hostname_records.hpp"
#include "db/servings.hpp"
#include "http/envelope.hpp"
#include "support/store_test.hpp"

namespace {

namespace m = api::ui::manage;
using api::ui::dto::ManagePage;
using api::ui::dto::to_text;

// A fixed clock keeps row states from changing with the day the test runs. The scan in estate()
// lies 68 and a half days before it.
const core::TimePoint kNow = *core::parse_rfc3339("2026-03-10T12:00:00Z");

class ManageListPage : public testsupport::StoreTest {
  protected:
    ManagePage page(const std::string& query) {
        return m::build_manage_page(pool(), m::read_manage_query(query), kNow);
    }
    // The 400 text of a refused query, or "" when it was accepted.
    std::string refusal(const std::string& query) {
        // Covers a refusal from parsing as well as from building the page. Only ApiError is
        // caught, so another exception fails the test instead of passing for a refusal.
        try {
            page(query);
            return "";
        } catch (const http::ApiError& e) {
            EXPECT_EQ(e.status, 400) << query;
            return e.body();
        }
    }
    // Three hosts: one with a scanned serving on port 443, and two that have only a hostname
    // record with its public endpoints emptied.
    void estate() {
        const auto a = add_agent("vesko-a");
        db::servings::upsert_from_scan(pool(), "shop.example.com", 443, a,
                                       "2026-01-01T00:00:00+00:00");
        for (auto h : {"bare.example.com", "old.example.com"}) {
            auto rec = db::hostname_records::ensure(pool(), h, "scan");
            exec("UPDATE hostname_records SET public_endpoints = '{}' WHERE id = $1", rec.id);
        }
    }
};

// Adds up the eleven counters, one for each display filter other than "all". A new state must be
// added here too, or the comparison with the row count stops covering it.
std::uint32_t total(const api::ui::dto::ManageSummary& s) {
    return s.healthy + s.partial + s.attention + s.not_serving + s.renewing + s.failed +
           s.action_needed + s.adopting + s.unproven + s.stale + s.covered;
}

TEST_F(ManageListPage, RefusesBadParametersInTheirOrder) {
    // Names are matched by case: "expiry" is in the list, "Expiry" is refused. The whole body is
    // compared, so a change of wording shows up here.
    EXPECT_EQ(
        refusal("sort=Expiry"),
        R"({"error":"unknown sort \"Expiry\"; expected one of expiry, score, endpoint, renewal","state":null,"refused":false})");
    // Both parameters are bad and the answer speaks of the view, which fixes the order of the
    // checks.
    EXPECT_TRUE(refusal("view=fleet&sort=bogus")
                    .starts_with(R"({"error":"view=fleet is not available on this endpoint yet)"));
    EXPECT_EQ(
        refusal("view=Lifecycle"),
        R"({"error":"unknown view \"Lifecycle\"; expected \"lifecycle\"","state":null,"refused":false})");
    EXPECT_EQ(
        refusal("display=x"),
        R"({"error":"unknown display \"x\"; expected one of all, healthy, partial, attention, not_serving, renewing, failed, action_needed, adopting, unproven, stale, covered","state":null,"refused":false})");
    // Both values are valid on their own; the repetition is what gets refused.
    EXPECT_TRUE(refusal("sort=score&sort=expiry").find("duplicate field `sort`") !=
                std::string::npos);
    // This test adds no rows, so a page number past the end is accepted and not an error.
    EXPECT_EQ(refusal("view=lifecycle&sort=renewal&display=all&page=2"), "");
}

TEST_F(ManageListPage, SummaryCountsTheEstateWhateverFilterAndSearch) {
    estate();
    const auto all = page("");
    ASSERT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(total(all.summary), 3u);
    EXPECT_EQ(all.summary.stale, 2u);

    const auto stale = page("display=stale");
    EXPECT_EQ(stale.rows.size(), 2u);
    for (const auto& r : stale.rows) EXPECT_EQ(r.state_label, "Stale") << r.hostname;
    // Compared as text, so every field of the summary must be unaffected by the filter, not just
    // the stale count.
    EXPECT_EQ(to_text(stale.summary), to_text(all.summary));
    EXPECT_EQ(to_text(page("display=all")), to_text(all));

    const auto shop = page("q=shop");
    ASSERT_EQ(shop.rows.size(), 1u);
    EXPECT_EQ(shop.rows[0].hostname, "shop.example.com");
    EXPECT_EQ(to_text(shop.summary), to_text(all.summary));
    // An empty search term filters nothing, while one without a match empties the rows and leaves
    // the summary alone.
    EXPECT_EQ(page("q=").rows.size(), 3u);
    EXPECT_TRUE(page("q=zzz").rows.empty());
    EXPECT_EQ(to_text(page("q=zzz").summary), to_text(all.summary));

    // By endpoint: host names in byte order.
    const auto by_name = page("sort=endpoint");
    ASSERT_EQ(by_name.rows.size(), 3u);
    EXPECT_EQ(by_name.rows[0].hostname, "bare.example.com");
    EXPECT_EQ(by_name.rows[1].hostname, "old.example.com");
    EXPECT_EQ(by_name.rows[2].hostname, "shop.example.com");
}

}  // namespace
