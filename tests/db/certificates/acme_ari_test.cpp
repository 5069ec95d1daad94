// The ARI state store on a real database.
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "db/certificates/acme_ari.hpp"
#include "support/errors.hpp"
#include "support/store_test.hpp"

namespace {

using db::acme_ari::AcmeAriStateRow;
using testsupport::error_of;

// Writes ARI state rows with upsert_state and reads them back with get_state, on a real database.
// A certificate id has one row: a second write replaces it whole, and the store sets updated_at
// itself. The table's own checks refuse bad values, and such errors reach the caller with a prefix
// naming the upsert.
class AcmeAriStore : public testsupport::StoreTest {};

TEST_F(AcmeAriStore, UpsertReplacesEveryColumnAndStampsItsOwnTime) {
    EXPECT_FALSE(db::acme_ari::get_state(pool(), "cert-1"));

    AcmeAriStateRow first;
    first.certificate_id = "cert-1";
    first.ari_cert_id = "YWJj.ZGVm";
    first.status = "supported";
    first.window_start = "2026-12-20T00:00:00+00:00";
    first.window_end = "2026-12-22T00:00:00+00:00";
    first.selected_renew_at = "2026-12-21T03:04:05.5+00:00";
    first.explanation_url = "https://ca.test/why";
    first.last_checked_at = "2026-12-19T00:00:00+00:00";
    first.next_check_at = "2026-12-19T06:00:00+00:00";
    first.retry_after_secs = 21600;
    first.updated_at = "2000-01-01T00:00:00+00:00";  // ignored
    db::acme_ari::upsert_state(pool(), first);
    const auto stored = db::acme_ari::get_state(pool(), "cert-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->window_end, first.window_end);
    EXPECT_EQ(stored->selected_renew_at, first.selected_renew_at);
    EXPECT_EQ(stored->retry_after_secs, 21600);
    EXPECT_EQ(stored->last_error, std::nullopt);
    EXPECT_NE(stored->updated_at, first.updated_at);

    // The window, retry and check times are left unset on purpose: they must overwrite the first
    // row's values with NULL, not leave stale ones beside the error.
    AcmeAriStateRow second;
    second.certificate_id = "cert-1";
    second.ari_cert_id = "YWJj.ZGVn";
    second.status = "error";
    second.last_error = "HTTP 503";
    db::acme_ari::upsert_state(pool(), second);
    EXPECT_EQ(value("SELECT count(*) FROM acme_ari_state"), "1");
    const auto replaced = db::acme_ari::get_state(pool(), "cert-1");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->ari_cert_id, "YWJj.ZGVn");
    EXPECT_EQ(replaced->status, "error");
    EXPECT_EQ(replaced->window_start, std::nullopt);
    EXPECT_EQ(replaced->retry_after_secs, std::nullopt);
    EXPECT_EQ(replaced->last_error, "HTTP 503");
    // The stamps are compared as parsed times rather than as text, and the second must be strictly
    // later.
    const auto t1 = core::parse_rfc3339(stored->updated_at), t2 = core::parse_rfc3339(replaced->updated_at);
    ASSERT_TRUE(t1 && t2);
    EXPECT_GT(*t2, *t1);
}

TEST_F(AcmeAriStore, TheSchemaRefusesUnknownStatusesAndOtherTimeForms) {
    struct Case {
        std::string name;
        AcmeAriStateRow row;
    };
    AcmeAriStateRow base;
    base.certificate_id = "cert-2";
    base.ari_cert_id = "YWJj.ZGVm";
    base.status = "supported";
    std::vector<Case> cases;
    // Every case changes one field of a valid row, so the refusal can be due to that field alone.
    auto bad_status = base;
    bad_status.status = "Supported";
    cases.push_back({"status", bad_status});
    auto zulu = base;
    // Z and +00:00 mean the same instant, but the column accepts only the second spelling; an
    // offset such as +02:00 is refused as well.
    zulu.next_check_at = "2026-12-19T06:00:00Z";
    cases.push_back({"next_check_at", zulu});
    auto local = base;
    local.selected_renew_at = "2026-12-19T06:00:00+02:00";
    cases.push_back({"selected_renew_at", local});
    for (const auto& c : cases) {
        const auto e = error_of([&] { db::acme_ari::upsert_state(pool(), c.row); });
        EXPECT_EQ(e.rfind("upsert acme_ari_state: ", 0), 0u) << c.name << ": " << e;
    }
    // None of the refused rows was stored, not even in part.
    EXPECT_EQ(value("SELECT count(*) FROM acme_ari_state"), "0");
}

}  // namespace
