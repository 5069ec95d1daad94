// The Manage list page read from a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/stored_estate.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/certificates/lineage.hpp"
#include "db/certificates/name_keys.hpp"
#include "db/fleet/divergence_reviews.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/manage_estate.hpp"
#include "db/inventory/servings.hpp"
#include "dto/text.hpp"
#include "http/envelope.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

using namespace managetest::stored;

// The SHA-256 of the bytes "hello", and a PEM text that holds them: a
// certificate of the built-in CA as the Manage read digests it.
constexpr const char* kHelloDigest =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Tests store this text as the cert_pem of a ca_certs row and use kHelloDigest as the serial and
// fingerprint of the served certificate. The two constants belong together: changing one without
// the other breaks the match between the record and what is served.
const std::string kHelloPem = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";

// Adds up the eleven category counters, the same eleven names the display parameter accepts
// besides "all". A category added to the summary has to be added here too, or the comparison with
// the number of rows fails for an estate that uses it.
std::uint32_t total(const api::ui::dto::ManageSummary& s) {
    return s.healthy + s.partial + s.attention + s.not_serving + s.renewing + s.failed +
           s.action_needed + s.adopting + s.unproven + s.stale + s.covered;
}

TEST_F(ManageListPage, RefusesBadParametersInTheirOrder) {
    // Parameter values are matched exactly, so the capital letter alone makes "Expiry" unknown.
    // The refusal repeats the value as sent and lists the accepted ones.
    EXPECT_EQ(
        refusal("sort=Expiry"),
        R"({"error":"unknown sort \"Expiry\"; expected one of expiry, score, endpoint, renewal","state":null,"refused":false})");
    // Both parameters are bad here, and the answer speaks only of the view: the view is judged
    // before the sort.
    EXPECT_TRUE(refusal("view=fleet&sort=bogus")
                    .starts_with(R"({"error":"view=fleet is not available on this endpoint yet)"));
    EXPECT_EQ(
        refusal("view=Lifecycle"),
        R"({"error":"unknown view \"Lifecycle\"; expected \"lifecycle\"","state":null,"refused":false})");
    EXPECT_EQ(
        refusal("display=x"),
        R"({"error":"unknown display \"x\"; expected one of all, healthy, partial, attention, not_serving, renewing, failed, action_needed, adopting, unproven, stale, covered","state":null,"refused":false})");
    // Each value would be accepted alone; it is the repetition that is refused, rather than one of
    // the two silently winning.
    EXPECT_TRUE(refusal("sort=score&sort=expiry").find("duplicate field `sort`") !=
                std::string::npos);
    // An empty refusal means the query was accepted, here with all four parameters set at once.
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
    // Comparing the whole summary as text covers every counter at once, including those that are
    // zero in this estate.
    EXPECT_EQ(to_text(stale.summary), to_text(all.summary));
    // Asking for "all" is the same as leaving the display out, down to the last byte of the page.
    EXPECT_EQ(to_text(page("display=all")), to_text(all));

    const auto shop = page("q=shop");
    ASSERT_EQ(shop.rows.size(), 1u);
    EXPECT_EQ(shop.rows[0].hostname, "shop.example.com");
    EXPECT_EQ(to_text(shop.summary), to_text(all.summary));
    // An empty search matches everything, while a search that matches nothing gives no rows but
    // keeps the summary of the full estate.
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

TEST_F(ManageEstate, EachFixtureReadsItsState) {
    each_state();

    struct Case {
        std::string host, label, category;
        // Null means that the row's action is not compared, as for the mismatch and the covered
        // rows, not that the row must have none.
        std::optional<std::string> action;  // the row action as JSON
    };
    const std::vector<Case> cases{
        {"untracked.example", "Untracked", "adopting",
         R"({"kind":"form","form":{"form":"adopt","profile_id":null},"label":"Adopt"})"},
        {"renew.example", "Needs Renewal", "attention",
         R"({"kind":"mutate","action":{"action":"renew","override_preflight":false},"label":"Renew Now"})"},
        {"mismatch.example", "Mismatch", "failed", std::nullopt},
        {"shop-a.example", "Covered", "covered", std::nullopt},
        {"shop-b.example", "Covered", "covered", std::nullopt},
    };
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The row is looked up by host rather than by position, so the test doesn't depend on the
        // list's sorting. The pointer leads into the page, which has to stay alive while it is
        // used.
        const auto* r = row(all, c.host);
        ASSERT_NE(r, nullptr) << to_text(all);
        EXPECT_EQ(r->state_label, c.label) << to_text(*r);
        EXPECT_EQ(api::ui::dto::to_string(r->filter_category), c.category);
        if (c.action) {
            ASSERT_TRUE(r->action);
            EXPECT_EQ(to_text(*r->action), *c.action);
        }
    }
    const auto* shop = row(all, "shop.example");
    ASSERT_NE(shop, nullptr);
    // The members' adoption is hoisted onto the group, beside its details.
    ASSERT_EQ(shop->group_actions.size(), 2u) << to_text(*shop);
    // Unlike the lone untracked row, whose form carries a null profile, the group's offer carries
    // the fixture's profile. The label counts the two unmanaged members. Only this fragment is
    // compared, so other keys of the action may change freely.
    const auto adopt = to_text(shop->group_actions[0]);
    EXPECT_NE(adopt.find(R"("action":{"kind":"form","form":{"form":"adopt","profile_id":")" +
                         profile_ + R"("},"label":"Adopt 2 endpoints"})"),
              std::string::npos)
        << adopt;
    EXPECT_NE(to_text(shop->group_actions[1]).find(R"("label":"Details")"), std::string::npos);

    // Filter and search choose rows; the summary always counts the estate.
    const auto covered =
        m::build_manage_page(pool(), m::read_manage_query("display=covered"), now_);
    const auto shop_only = m::build_manage_page(pool(), m::read_manage_query("q=shop"), now_);
    // Guards the summary checks below: if the filter or the search were ignored, the summaries
    // would agree for the wrong reason.
    EXPECT_NE(rows_text(covered), rows_text(all));
    EXPECT_NE(rows_text(shop_only), rows_text(all));
    EXPECT_EQ(to_text(covered.summary), to_text(all.summary));
    EXPECT_EQ(to_text(shop_only.summary), to_text(all.summary));
    for (const auto& r : shop_only.rows)
        EXPECT_NE(r.hostname.find("shop"), std::string::npos) << r.hostname;
}

// A second Vesko that serves the name but still holds the previous
// certificate of the lineage is a lagging replica: the group needs action.
TEST_F(ManageEstate, ALaggingReplicaTurnsItsGroupToActionNeeded) {
    // Returns the id of the second Vesko, which the replica entry has to repeat as its vesko_id
    // further down.
    const auto edge = lagging_replica("shop.example");

    const auto p = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    ASSERT_EQ(p.rows.size(), 1u) << rows_text(p);
    const auto& r = p.rows[0];
    EXPECT_EQ(api::ui::dto::to_string(r.filter_category), "action_needed") << to_text(r);
    EXPECT_EQ(r.state_label, "edge-b still serves the previous certificate");
    EXPECT_EQ(p.summary.action_needed, 1u);
    ASSERT_EQ(r.replicas.size(), 1u) << to_text(r);
    // Parsed again from the written text, so the count of seven applies to the keys a client
    // receives. A key added to the entry makes this fail until the count is raised.
    const auto replica = nlohmann::json::parse(to_text(r.replicas[0]));
    EXPECT_EQ(replica.size(), 7u) << replica;
    EXPECT_EQ(replica["vesko_id"], edge);
    EXPECT_EQ(replica["vesko_name"], "edge-b");
    EXPECT_EQ(replica["state"], "behind");
    EXPECT_EQ(replica["note"], "edge-b still serves the previous certificate");
    EXPECT_EQ(replica["lead_name"], "shop.example");
    // The filter has to pick the row by the same category that the summary counted; a category
    // changed only after filtering would give no rows here.
    EXPECT_EQ(m::build_manage_page(pool(), m::read_manage_query("display=action_needed"), now_)
                  .rows.size(),
              1u);
}

// The endpoint drawer on the same stored estate: the list's state, the
// Next action card and the card's action, every key written in order.
TEST_F(ManageEstate, EndpointDrawerReadsTheStoredEndpoint) {
    // calm.example and mismatch.example are set up alike except for their names and the last
    // number, 90 against 0. That number is what turns the card from "No action required" into
    // "Review mismatch".
    served_host("calm.example", true);
    cert_served("c1", {"calm.example"}, 80, 90);
    served_host("mismatch.example", true);
    cert_served("m1", {"mismatch.example"}, 80, 0);
    served_host("renew.example", true);
    cert_served("r1", {"renew.example"}, 10, 90);
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);

    struct Case {
        std::string host, title, readiness, readiness_class, action;
    };
    const std::vector<Case> cases{
        {"calm.example", "No action required", "Auto-ready", "ready",
         R"({"kind":"navigate","target":"renewals","label":"View History"})"},
        {"mismatch.example", "Review mismatch", "Mismatch", "danger",
         R"({"kind":"navigate","target":"detail","label":"Review Mismatch"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto* r = row(all, c.host);
        ASSERT_NE(r, nullptr);
        // The drawer is opened with the id taken from the list, and label, category and score are
        // compared with the list's row instead of written out. The two views are thus checked
        // against each other as well as against the expected card.
        const auto d = m::build_row_detail(pool(), r->fleet_id, now_);
        EXPECT_EQ(d.hostname, c.host);
        EXPECT_EQ(d.state_label, r->state_label);
        EXPECT_EQ(d.filter_category, r->filter_category);
        EXPECT_EQ(d.next_action_title, c.title);
        EXPECT_EQ(d.readiness_label, c.readiness);
        EXPECT_EQ(d.readiness_class, c.readiness_class);
        ASSERT_EQ(d.actions.size(), 1u);
        EXPECT_EQ(to_text(d.actions[0]), c.action);
        EXPECT_TRUE(d.read_failures.empty()) << to_text(d);
        EXPECT_TRUE(d.managed);
        EXPECT_EQ(d.renewal_profile_id, std::optional(profile_));
        EXPECT_EQ(d.score, r->score);
        // Null and an empty list mean different things here: an ordinary host has no list of
        // wildcard hosts at all, while a wildcard without hosts would have an empty one.
        EXPECT_EQ(d.wildcard_hosts, std::nullopt);
    }
    // The mismatch card names the serving Vesko.
    const auto mismatch = m::build_row_detail(pool(), row(all, "mismatch.example")->fleet_id, now_);
    EXPECT_NE(mismatch.next_action_body.find("Check the server block on vesko-a"),
              std::string::npos)
        << mismatch.next_action_body;

    // Every key is written, in the drawer's order, nulls and empty lists included.
    const auto text =
        to_text(m::build_row_detail(pool(), row(all, "calm.example")->fleet_id, now_));
    // The count is tied to the drawer's shape: a key added or dropped changes it even when that
    // key is not in the ordered list below.
    const auto v = nlohmann::json::parse(text);
    EXPECT_EQ(v.size(), 44u) << text;
    // Each search starts where the last key was found, so a key written earlier than its
    // predecessor is not found and fails the test. Only the relative order of these thirteen keys
    // is checked; others may stand between them.
    std::size_t at = 0;
    for (const char* key :
         {"\"fleet_id\"", "\"filter_category\"", "\"next_action_title\"", "\"actions\"",
          "\"available_mutations\"", "\"covered_endpoints_total\"", "\"cert_not_after\"",
          "\"renewal_profile_id\"", "\"proof_state\"", "\"wildcard_hosts\":null",
          "\"read_failures\":[]", "\"replicas\"", "\"holding_home\":null"}) {
        const auto next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << text;
        at = next;
    }

    // No such endpoint.
    try {
        // Reaching the next line means the call returned instead of throwing, which has to count
        // as a failure because the catch block with the checks would be skipped.
        m::build_row_detail(pool(), "nope", now_);
        ADD_FAILURE() << "no 404";
    } catch (const http::ApiError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_NE(e.body().find("\"error\":\"no fleet asset nope\""), std::string::npos)
            << e.body();
    }
}

// A row tells when the certificate it serves is revoked, whether an
// observation of it says so or the built-in CA's record of it; the drawer
// says the same.
TEST_F(ManageEstate, ARowServingARevokedCertificateSaysSo) {
    served_host("calm.example", true);
    // The fixture builds the fingerprint as "sha256:" followed by the serial. Using the digest as
    // the serial therefore makes the served fingerprint equal to the digest of kHelloPem, which
    // lets the CA's record match below.
    cert_served(kHelloDigest, {"calm.example"}, 80, 90);
    const auto id = value("SELECT id FROM hostname_records WHERE hostname = 'calm.example'");
    // Folds label, category and action into one text, so every step compares all three at once. It
    // rebuilds both list and drawer each time and checks that they agree. If the row is missing it
    // returns the whole page, so the failed comparison prints what was there.
    const auto state = [&] {
        const auto page = m::build_manage_page(pool(), m::read_manage_query(""), now_);
        const auto* r = row(page, "calm.example");
        if (!r) return to_text(page);
        const auto d = m::build_row_detail(pool(), id, now_);
        EXPECT_EQ(d.state_label, r->state_label);
        EXPECT_EQ(d.filter_category, r->filter_category);
        return r->state_label + " | " + std::string(api::ui::dto::to_string(r->filter_category)) +
               " | " + (r->action ? to_text(*r->action) : std::string());
    };
    const std::string revoked =
        "Revoked certificate served | attention | "
        R"({"kind":"mutate","action":{"action":"renew","override_preflight":false},)"
        R"("label":"Renew Now"})";
    // The unrevoked state is taken as a baseline rather than written out. The check that it holds
    // no "Revoked" keeps the later comparisons from passing on a row that was revoked from the
    // start.
    const auto healthy = state();
    EXPECT_EQ(healthy.find("Revoked"), std::string::npos) << healthy;

    const auto observation_revoked = [&](bool on) {
        exec("UPDATE certificate_observations SET revoked = $1 WHERE identity_key = $2", on,
             "sha256:" + std::string(kHelloDigest));
    };
    observation_revoked(true);
    EXPECT_EQ(state(), revoked);
    // Withdrawing the flag has to bring back the exact baseline; it also makes sure that the next
    // revocation can only come from the CA's record.
    observation_revoked(false);
    EXPECT_EQ(state(), healthy);

    // The CA's record of the serial, whose certificate is the one served.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, revoked,"
        " revoked_at, revoke_reason) VALUES ('ca-calm', $1, 'calm.example', $2, $3, $4, 1, $3,"
        " 'key_compromise')",
        std::string(kHelloDigest), kHelloPem, in_days(-60), in_days(80));
    // The observation's flag is off again by now, so the record alone brings the revoked state.
    // Record and served certificate match twice: by serial, and by the digest of the stored text.
    EXPECT_EQ(state(), revoked);
    exec("UPDATE ca_certs SET revoked = 0 WHERE id = 'ca-calm'");
    EXPECT_EQ(state(), healthy);
    // A revoked record of the same serial for another certificate says
    // nothing of this one, nor does one whose text holds no certificate.
    for (const char* pem :
         {"-----BEGIN CERTIFICATE-----\nd29ybGQ=\n-----END CERTIFICATE-----\n", "not a certificate",
          "-----BEGIN CERTIFICATE-----\n!!\n-----END "
          "CERTIFICATE-----\n"}) {
        // Sets the record to revoked again each time, so only the stored text can explain the
        // healthy answer. The three texts are a certificate with other contents, a text without
        // PEM lines, and PEM lines around something that is not base64.
        exec("UPDATE ca_certs SET revoked = 1, cert_pem = $1 WHERE id = 'ca-calm'",
             std::string(pem));
        EXPECT_EQ(state(), healthy) << pem;
    }
}

// The drawer reads its endpoint's certificate group, known certificates,
// profile and offers from the store, not from defaults.
TEST_F(ManageEstate, EndpointDrawerReadsItsGroupCertificatesAndOffers) {
    // One managed host leading the certificate, one managed secondary name and one unmanaged one:
    // the three roles whose offers and labels are told apart below.
    served_host("shop.example", true);
    served_host("shop-a.example", true);
    served_host("shop-b.example", false);
    cert_served("s1", {"shop.example", "shop-a.example", "shop-b.example"}, 80, 90);
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    // Uses EXPECT because an ASSERT can't stand in a lambda that returns a value. When the row is
    // missing, the host name is passed as the id, so a null pointer is not followed.
    const auto detail = [&](const std::string& host) {
        const auto* r = row(all, host);
        EXPECT_NE(r, nullptr) << host;
        return m::build_row_detail(pool(), r ? r->fleet_id : host, now_);
    };
    // Goes through the written JSON, so it reads the labels a client would see, whatever type of
    // offer carries them.
    const auto labels = [](const api::ui::dto::RowDetail& d) {
        std::vector<std::string> out;
        for (const auto& o : d.available_mutations) {
            const auto v = nlohmann::json::parse(to_text(o));
            out.push_back(v["label"].get<std::string>());
        }
        return out;
    };
    const auto offered = [&](const api::ui::dto::RowDetail& d, const std::string& label) {
        const auto l = labels(d);
        return std::find(l.begin(), l.end(), label) != l.end();
    };

    const auto shop = detail("shop.example");
    EXPECT_TRUE(shop.read_failures.empty()) << to_text(shop);
    EXPECT_EQ(shop.renewal_profile_name, std::optional<std::string>("default"));
    EXPECT_EQ(shop.renewal_profile_delivery_mode, std::optional<std::string>("vesko_local"));
    // Present and false, which differs from the null that a candidate's drawer gives for the same
    // field.
    EXPECT_EQ(shop.keep_private_key, std::optional(false));
    EXPECT_EQ(shop.issuance_path, std::optional<std::string>("delegated_dns"));
    EXPECT_EQ(shop.delivery_mode, std::optional<std::string>("vesko_local"));
    // The two other names of its certificate, the unmanaged one relabelled.
    ASSERT_EQ(shop.covered_endpoints.size(), 2u) << to_text(shop);
    // The total is compared apart from the list's length, as it is a field of its own. The
    // endpoint itself is not among its covered names: three names on the certificate leave two.
    EXPECT_EQ(shop.covered_endpoints_total, 2);
    std::vector<std::string> covered;
    for (const auto& c : shop.covered_endpoints) covered.push_back(c.hostname);
    EXPECT_NE(std::find(covered.begin(), covered.end(), "shop-b.example"), covered.end());
    EXPECT_NE(std::find(covered.begin(), covered.end(), "shop-a.example"), covered.end());
    for (const auto& c : shop.covered_endpoints)
        if (c.hostname == "shop-b.example") {
            EXPECT_EQ(c.state_label, "Covered");
        }
    // Its one known certificate, on the Vesko's disk, never delivered here.
    ASSERT_EQ(shop.certificates.size(), 1u) << to_text(shop);
    EXPECT_EQ(shop.certificates[0].fingerprint, "sha256:s1");
    EXPECT_EQ(shop.certificates[0].cert_file_path, std::optional<std::string>("/etc/ssl/s1.pem"));
    // Nothing in this estate yet links the certificate to a renewal made here, so it can't be
    // revoked. The same certificate becomes revocable further down, once a renewal points at it.
    EXPECT_FALSE(shop.certificates[0].revocable);
    EXPECT_TRUE(shop.certificates[0].files.empty());
    EXPECT_EQ(api::ui::dto::to_string(shop.certificates[0].provenance), "on_disk");
    EXPECT_TRUE(shop.certificates[0].served_now) << to_text(shop.certificates[0]);
    EXPECT_TRUE(shop.certificates[0].is_row_source);
    EXPECT_FALSE(shop.certificates[0].served_but_unheld);
    // Not held by a delivery of this system: it may be deleted; the primary
    // name is no secondary name of its certificate.
    EXPECT_TRUE(offered(shop, "Delete this endpoint")) << to_text(shop);
    EXPECT_FALSE(offered(shop, "Remove from certificate"));
    // An issuer text naming the built-in CA grants no revocation.
    exec("UPDATE cert_identities SET issuer = 'CN=Korvane Internal CA' WHERE serial = 's1'");
    const auto named = detail("shop.example");
    ASSERT_EQ(named.certificates.size(), 1u);
    EXPECT_FALSE(named.certificates[0].revocable);
    for (const auto& l : labels(named)) EXPECT_FALSE(l.starts_with("Revoke")) << l;
    // The issuer is put back because the revocation label checked further down spells out CN=Test
    // CA.
    exec("UPDATE cert_identities SET issuer = 'CN=Test CA' WHERE serial = 's1'");

    // A managed secondary name may leave the certificate; the unmanaged
    // member reads as the list shows it.
    EXPECT_TRUE(offered(detail("shop-a.example"), "Remove from certificate"));
    const auto b = detail("shop-b.example");
    EXPECT_EQ(b.state_label, "Covered");
    EXPECT_EQ(api::ui::dto::to_string(b.filter_category), "covered");

    // Once this system delivered the certificate, a Vesko holds it: no
    // delete, and it may be revoked.
    const auto cert_id =
        value("SELECT id FROM certificates WHERE fingerprint = 'sha256:s1' LIMIT 1");
    // A closed renewal that ended 47 hours ago. It doesn't yet name a certificate; the update that
    // follows links it to the one found above.
    add_renewal({.target_id = "t-shop.example",
                 .status = "closed",
                 .hostname = std::string("shop.example"),
                 .started_at = core::format_canonical(now_ - std::chrono::hours(48)),
                 .completed_at = core::format_canonical(now_ - std::chrono::hours(47))});
    // This link is what counts as a delivery: through new_cert_id the served certificate becomes
    // one that a renewal of this system produced, which flips both the delete offer and revocable.
    exec("UPDATE renewals SET new_cert_id = $1 WHERE hostname = 'shop.example'", cert_id);
    const auto held = detail("shop.example");
    EXPECT_FALSE(offered(held, "Delete this endpoint")) << to_text(held);
    ASSERT_EQ(held.certificates.size(), 1u);
    EXPECT_TRUE(held.certificates[0].revocable);
    // The label must name host, issuer and expiry exactly, since the offers are compared as whole
    // texts. The first ten characters of the stored time are its date, as in 2026-03-10.
    const auto revoke = "Revoke the shop.example certificate issued by CN=Test CA, expiring " +
                        held.certificates[0].not_after.substr(0, 10);
    EXPECT_TRUE(offered(held, revoke)) << to_text(held);
    EXPECT_EQ(held.last_renewal_status, std::optional<std::string>("closed"));
    EXPECT_TRUE(held.renewal_id.has_value());
}

// A candidate hides its profile's fields but not the assignment, and the
// drawer's actions still carry the profile.
// Without a scanner the installed certificate's deployment is recorded
// not_probed, and the renewal waits on an observation of it: the row and
// the drawer say that nothing outside ever saw the endpoint, not that a
// renewal is under way. A deployment still due for its probe is in flight.
TEST_F(ManageEstate, ANotProbedDeploymentShowsTheEndpointWasNeverExternallyObserved) {
    // Counts back from now_, so a larger number is earlier and a negative one lies ahead: at(-5)
    // is five minutes from now.
    const auto at = [&](int minutes_ago) {
        return core::format_canonical(now_ - std::chrono::minutes(minutes_ago));
    };
    const std::string never =
        "This endpoint has never been externally observed - external posture is unverified "
        "until the Ostrel can probe it.";
    const std::string waiting =
        "Waiting on the Ostrel's post-install check - the certificate was installed and the "
        "Ostrel re-probes this endpoint shortly to confirm it is being served.";
    struct Case {
        std::string host, deployment;
        std::optional<int> external_minutes_ago;  // an external look before the install
        std::string label, title;
        std::vector<std::string> blockers;
    };
    // The first two differ only in an external look ten hours back, which changes the sentence but
    // not the label. The third has a deployment still pending, and that alone makes it read
    // "Renewing".
    const std::vector<Case> cases{
        {"quiet.example", "not_probed", std::nullopt, "Partial", "No action required", {never}},
        {"once.example",
         "not_probed",
         600,
         "Partial",
         "No action required",
         {"No current external vantage - last external observation " + at(600) +
          ". External posture is unverified until the Ostrel can probe this endpoint."}},
        {"due.example", "pending", std::nullopt, "Renewing", "Monitor renewal progress", {waiting}},
    };
    for (const auto& c : cases) {
        served_host(c.host, true);
        cert_held("old-" + c.host, {c.host}, 80, agent_, -10);
        // Seen from inside two hours ago with the old certificate. The renewal starts 30 minutes
        // ago and installs 20 minutes ago, so no scan in this test is later than the installation
        // and nothing can confirm the new certificate.
        add_scan(c.host, 443, "old-" + c.host, at(120), agent_, "internal", 90);
        if (c.external_minutes_ago)
            add_scan(c.host, 443, "old-" + c.host, at(*c.external_minutes_ago), std::nullopt,
                     "external", 90);
        RenewalSpec spec;
        spec.target_id = "t-" + c.host;
        spec.status = "installed";
        spec.hostname = c.host;
        spec.started_at = at(30);
        spec.installed_at = at(20);
        const auto renewal = add_renewal(spec);
        // The deployed fingerprint matches none of the scanned ones, which begin with "old-". A
        // pending deployment gets a probe time five minutes ahead and no error, while a not_probed
        // one has its time behind it and the reason it was given up.
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
            " deployed_at, verify_after, verification_status, attempt_count, last_error,"
            " created_at, updated_at) VALUES (gen_random_uuid(), $1::uuid, $2, 443, $3, $4, $5,"
            " $6, 0, $7, $4, $4)",
            renewal, c.host, "sha256:new-" + c.host, at(19),
            at(c.deployment == "pending" ? -5 : 19), c.deployment,
            c.deployment == "pending"
                ? std::nullopt
                : Opt("active probe unavailable (no vesko binary on Ostrel host); not probed"));
    }

    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto* r = row(all, c.host);
        ASSERT_NE(r, nullptr) << rows_text(all);
        EXPECT_EQ(r->state_label, c.label) << to_text(*r);
        const auto d = m::build_row_detail(pool(), r->fleet_id, now_);
        EXPECT_EQ(d.state_label, r->state_label);
        EXPECT_EQ(d.next_action_title, c.title) << to_text(d);
        // Compares the whole list, so a second blocker, such as the waiting sentence beside the
        // one about external observation, would fail as well.
        EXPECT_EQ(d.blockers, c.blockers) << to_text(d);
        EXPECT_TRUE(d.read_failures.empty()) << to_text(d);
    }
}

TEST_F(ManageEstate, CandidateDrawerHidesTheProfileButKeepsTheAssignment) {
    served_host("cand.example", true);
    // Set up like an ordinary managed endpoint with a profile. Only the update below turns it into
    // a candidate, so what disappears from the drawer is due to the proof state.
    cert_served("k1", {"cand.example"}, 10, 90);
    exec("UPDATE hostname_records SET proof_state = 'candidate' WHERE hostname = 'cand.example'");
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    const auto* r = row(all, "cand.example");
    ASSERT_NE(r, nullptr);
    const auto d = m::build_row_detail(pool(), r->fleet_id, now_);
    EXPECT_EQ(d.proof_state, "candidate");
    EXPECT_EQ(d.renewal_profile_id, std::nullopt);
    EXPECT_EQ(d.renewal_profile_name, std::nullopt);
    EXPECT_EQ(d.renewal_profile_delivery_mode, std::nullopt);
    EXPECT_EQ(d.keep_private_key, std::nullopt);
    // The flag still tells that a profile is assigned although its id, name and delivery mode read
    // null. The issuance path isn't among the hidden fields either.
    EXPECT_TRUE(d.has_renewal_profile);
    EXPECT_EQ(d.issuance_path, std::optional<std::string>("delegated_dns"));
    // The profile's id still reaches the offers' forms.
    const auto text = to_text(d);
    // The id is null in the drawer's own field, so a match in the text can only come from the
    // offers.
    EXPECT_NE(text.find("\"profile_id\":\"" + profile_ + "\""), std::string::npos) << text;
}

// With the adoption checklist's table gone, the drawer still answers,
// names the one read that failed and logs it once.
TEST_F(ManageEstate, EndpointDrawerDegradesAFailedChecklistRead) {
    served_host("calm.example", true);
    cert_served("c1", {"calm.example"}, 80, 90);
    // Without an inventory asset behind the endpoint there would be no checklist to look up. The
    // asset and the link below make the drawer perform the read that is broken later.
    exec(
        "INSERT INTO inventory_assets (id, asset_key, hostname, port) VALUES"
        " ('ia-calm', 'calm.example:443', 'calm.example', 443)");
    exec("UPDATE hostname_records SET inventory_asset_id = 'ia-calm' WHERE hostname = $1",
         std::string("calm.example"));
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    const auto* r = row(all, "calm.example");
    ASSERT_NE(r, nullptr);
    // Shows that the same drawer reads without failures while the table exists, so the failure
    // reported later comes from the renamed table and not from the setup.
    EXPECT_TRUE(m::build_row_detail(pool(), r->fleet_id, now_).read_failures.empty());

    exec("ALTER TABLE adoption_checklist RENAME TO adoption_checklist_gone");
    // Starts capturing only now, after the good read, so the text holds nothing but what the
    // failing drawer wrote.
    testsupport::LogCapture log;
    const auto d = m::build_row_detail(pool(), r->fleet_id, now_);
    // Exactly one entry: the other reads of the drawer have to carry on and succeed after this one
    // failed.
    EXPECT_EQ(d.read_failures, std::vector<std::string>{"adoption checklist"});
    EXPECT_EQ(d.next_action_title, "No action required");
    const auto text = log.text();
    const std::string warn = "api/ui manage detail: read failed; rendering conservative default";
    // Searching again from one past the first hit finds a second warning if there is one; getting
    // none proves it was logged once.
    const auto first = text.find(warn);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warn, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("adoption checklist"), std::string::npos) << text;
    EXPECT_NE(text.find("get_checklist"), std::string::npos) << text;
}

// A wildcard name lists the watched hosts below its zone, at any depth,
// never another wildcard, and a "_" in its zone matches only itself.
TEST_F(ManageEstate, WildcardDrawerListsTheWatchedHostsBelowItsZone) {
    served_host("*.a_b.example", true);
    for (auto h : {"www.a_b.example", "deep.www.a_b.example", "www.axb.example", "*.x.a_b.example",
                   "a_b.example"}) {
        const auto id = add_hostname_record(h);
        exec("INSERT INTO watchlist (id, target_id) VALUES ($1, $1)", id);
    }
    add_scan("www.a_b.example", 443, std::nullopt, core::format_canonical(now_), std::nullopt,
             "external", 77);
    const auto hosts = m::wildcard_covered_hosts(pool(), "*.a_b.example");
    std::vector<std::string> names;
    for (const auto& h : hosts) names.push_back(h.hostname);
    // The names come back in byte order, not in the order they were added, which also fixes which
    // entry carries the score checked below.
    EXPECT_EQ(names, (std::vector<std::string>{"deep.www.a_b.example", "www.a_b.example"}));
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[1].score, std::optional(77));
    EXPECT_EQ(hosts[1].port, 443);
    // A bare "*" has no zone behind it, and the answer is an empty list rather than every watched
    // host.
    EXPECT_TRUE(m::wildcard_covered_hosts(pool(), "*").empty());

    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    const auto* w = row(all, "*.a_b.example");
    ASSERT_NE(w, nullptr) << rows_text(all);
    const auto d = m::build_row_detail(pool(), w->fleet_id, now_);
    ASSERT_TRUE(d.wildcard_hosts.has_value());
    // The drawer carries the same two hosts as the direct call; for a name that is no wildcard
    // this field is null instead.
    EXPECT_EQ(d.wildcard_hosts->size(), 2u);
    std::vector<std::string> offers;
    for (const auto& o : d.available_mutations)
        offers.push_back(nlohmann::json::parse(to_text(o))["label"].get<std::string>());
    // Attaching and removing hosts are offered for a wildcard, the removal by host name, while
    // autopilot is not.
    EXPECT_NE(std::find(offers.begin(), offers.end(), "Attach a host to this wildcard"),
              offers.end());
    EXPECT_NE(std::find(offers.begin(), offers.end(), "Remove www.a_b.example"), offers.end());
    EXPECT_EQ(std::find(offers.begin(), offers.end(), "Enable Autopilot"), offers.end());
}

// The findings drawer reads the one scan the endpoint's inventory asset names
// as its last probe, adds the Ostrel's own checks and scores the result.
TEST_F(ManageEstate, FindingsDrawerScoresTheLastProbe) {
    // One critical failure with a deduction of 25. It brings the score to 0, not to 75, so it
    // weighs more than its own deduction.
    const std::string mismatch =
        R"([{"category":"certificate","check":"cert_name_mismatch","status":"fail",)"
        R"("severity":"critical","deduction":25,"description":"names differ"}])";
    // One finding of each status. Only the failure counts towards the total, so the score is 100 -
    // 10 = 90 and the warning's 3 points cost nothing. The passed check is left out of the list,
    // while the informational one stays without being counted.
    const std::string mixed =
        R"([{"category":"c","check":"a","status":"fail","severity":"high","deduction":10,)"
        R"("description":"da","remediation":"fix a"},)"
        R"({"category":"c","check":"b","status":"warn","severity":"low","deduction":3,)"
        R"("description":"db"},)"
        R"({"category":"c","check":"c","status":"pass","severity":"info","deduction":0,)"
        R"("description":"dc"},)"
        R"({"category":"c","check":"d","status":"info","severity":"info","deduction":0,)"
        R"("description":"dd"}])";
    // Certificate details whose only name is another host's. With them the Ostrel's own check adds
    // a cert_name_mismatch, even where no findings were stored.
    const std::string other_host = R"({"sans":["other.example"]})";
    struct Case {
        std::string host;
        bool probed;
        Opt findings, cert_info;
        int score, projected;
        std::string tier;
        int fails, warns, total;
        std::vector<std::string> listed;  // check, in order
    };
    // In each row the projected score is the score plus the total deductions: 0 + 25 = 25, 90 + 10
    // = 100, 100 + 0 = 100. The unprobed host and the one with an empty list read the same, so no
    // probe counts as no findings.
    const std::vector<Case> cases{
        {"unprobed.example", false, {}, {}, 100, 100, "exceptional", 0, 0, 0, {}},
        {"empty.example", true, "[]", {}, 100, 100, "exceptional", 0, 0, 0, {}},
        {"named.example", true, mismatch, {}, 0, 25, "failing", 1, 0, 25, {"cert_name_mismatch"}},
        {"mixed.example", true, mixed, {}, 90, 100, "strong", 1, 1, 10, {"a", "b", "d"}},
        // the stored list does not read: only the Ostrel's own checks remain
        {"broken.example",
         true,
         "[{",
         other_host,
         0,
         25,
         "failing",
         1,
         0,
         25,
         {"cert_name_mismatch"}},
        {"nulls.example", true, {}, other_host, 0, 25, "failing", 1, 0, 25, {"cert_name_mismatch"}},
    };
    for (const auto& c : cases) served_host(c.host, true);
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto* r = row(all, c.host);
        ASSERT_NE(r, nullptr);
        // Stored after the page was read, because the probe needs the row's id. The drawer reads
        // the store afresh and sees it all the same.
        if (c.probed) last_probe(r->fleet_id, c.host, c.findings, c.cert_info);
        const auto d = m::build_findings_drawer(pool(), r->fleet_id, now_);
        const auto text = to_text(d);
        EXPECT_EQ(d.fleet_id, r->fleet_id);
        EXPECT_EQ(d.hostname, c.host);
        EXPECT_EQ(d.port, 443);
        EXPECT_EQ(d.score, c.score) << text;
        EXPECT_EQ(d.projected_score, c.projected) << text;
        EXPECT_EQ(api::ui::dto::to_string(d.tier), c.tier);
        EXPECT_EQ(d.fail_count, c.fails);
        EXPECT_EQ(d.warn_count, c.warns);
        EXPECT_EQ(d.total_deductions, c.total);
        std::vector<std::string> listed;
        for (const auto& f : d.findings) listed.push_back(f.check);
        EXPECT_EQ(listed, c.listed) << text;
        EXPECT_TRUE(d.peer_verification.empty());
        // The offers are the endpoint drawer's own.
        std::string offers, detail_offers;
        // Joined in order, so the comparison also fails when both drawers make the same offers in
        // a different sequence.
        for (const auto& o : d.available_mutations) offers += to_text(o);
        for (const auto& o : m::build_row_detail(pool(), r->fleet_id, now_).available_mutations)
            detail_offers += to_text(o);
        EXPECT_EQ(offers, detail_offers);
    }

    // Each listed finding keeps its stored fields; a missing remediation is null.
    const auto* mixed_row = row(all, "mixed.example");
    const auto text = to_text(m::build_findings_drawer(pool(), mixed_row->fleet_id, now_));
    EXPECT_NE(text.find(R"("findings":[{"category":"c","check":"a","status":"fail",)"
                        R"("severity":"high","deduction":10,"description":"da",)"
                        R"("remediation":"fix a"},{"category":"c","check":"b","status":"warn",)"
                        R"("severity":"low","deduction":3,"description":"db","remediation":null})"),
              std::string::npos)
        << text;
    // Fixes the order of the leading keys as well as their values, up to the start of the
    // findings.
    EXPECT_TRUE(text.starts_with(R"({"fleet_id":")" + mixed_row->fleet_id +
                                 R"(","hostname":"mixed.example","port":443,"score":90,)"
                                 R"("projected_score":100,"tier":"strong","fail_count":1,)"
                                 R"("warn_count":1,"total_deductions":10,"findings":[)"))
        << text;

    try {
        m::build_findings_drawer(pool(), "nope", now_);
        ADD_FAILURE() << "no 404";
    } catch (const http::ApiError& e) {
        EXPECT_EQ(e.status, 404);
        // The whole body is compared, so a refusal for an unknown id keeps the same three keys as
        // the refusals of the list page.
        EXPECT_EQ(e.body(), R"({"error":"no fleet asset nope","state":null,"refused":false})");
    }
}

// The serving Vesko's five most recently updated peer reviews; a failed
// review read empties the list, a failed scan read fails the drawer.
TEST_F(ManageEstate, FindingsDrawerListsThePeerReviewsAndFailsOnTheScanRead) {
    served_host("peer.example", true);
    // A review of another Vesko, later than all those below. It would head the list if the reviews
    // weren't limited to the Vesko serving this endpoint.
    const auto other = add_agent("vesko-b");
    peer_review(other, "other-res", R"(["spiffe://other"])", "2026-03-10T11:59:00+00:00");
    // A peer is shown only when the first entry of the stored list is a text. r2 is an empty list,
    // r3 is no list and r4 starts with a number, so all three give null, r4 in spite of the name
    // further on.
    const std::vector<std::pair<std::string, std::string>> reviews{
        {"r1", R"(["spiffe://one","spiffe://two"])"},
        {"r2", "[]"},
        {"r3", R"({"uri":"x"})"},
        {"r4", "[7,\"spiffe://late\"]"},
        {"r5", R"(["spiffe://five"])"},
        {"r6", R"(["spiffe://six"])"},
    };
    // The index becomes the minute, so r1 is updated at 10:00 and r6 at 10:05. The newest five are
    // r6 down to r2, and r1 drops out. The time format allows a single digit here, so at most ten
    // reviews.
    for (std::size_t i = 0; i < reviews.size(); ++i)
        peer_review(agent_, reviews[i].first, reviews[i].second,
                    "2026-03-10T10:0" + std::to_string(i) + ":00+00:00");
    // Three billion doesn't fit a signed 32-bit number; the drawer shows the largest one that
    // does, 2147483647, instead of a wrapped value.
    exec(
        "UPDATE verifier_divergence_reviews SET occurrence_count = 3000000000, status = "
        "'acknowledged' WHERE local_resource_uri = 'r5'");
    const auto all = m::build_manage_page(pool(), m::read_manage_query(""), now_);
    const auto* r = row(all, "peer.example");
    ASSERT_NE(r, nullptr);

    const auto d = m::build_findings_drawer(pool(), r->fleet_id, now_);
    std::string peers;
    for (const auto& p : d.peer_verification) peers += to_text(p) + "\n";
    EXPECT_EQ(
        peers,
        R"({"reason":"untrusted peer","peer":"spiffe://six","occurrence_count":1,"status":"open"})"
        "\n"
        R"({"reason":"untrusted peer","peer":"spiffe://five","occurrence_count":2147483647,"status":"acknowledged"})"
        "\n"
        R"({"reason":"untrusted peer","peer":null,"occurrence_count":1,"status":"open"})"
        "\n"
        R"({"reason":"untrusted peer","peer":null,"occurrence_count":1,"status":"open"})"
        "\n"
        R"({"reason":"untrusted peer","peer":null,"occurrence_count":1,"status":"open"})"
        "\n");

    // Renamed instead of dropped, so it can be put back before the scan read is tested; otherwise
    // two reads would be failing at once.
    exec("ALTER TABLE verifier_divergence_reviews RENAME TO reviews_gone");
    EXPECT_TRUE(m::build_findings_drawer(pool(), r->fleet_id, now_).peer_verification.empty());
    exec("ALTER TABLE reviews_gone RENAME TO verifier_divergence_reviews");

    // Gives the endpoint a probe to read. Without it the asset names no scan, as with the unprobed
    // host in the scoring test.
    last_probe(r->fleet_id, "peer.example", "[]");
    exec("ALTER TABLE scans RENAME TO scans_gone");
    try {
        m::build_findings_drawer(pool(), r->fleet_id, now_);
        ADD_FAILURE() << "a failed scan read was not reported";
    } catch (const http::ApiError& e) {
        ADD_FAILURE() << e.status << " " << e.body();
    } catch (const std::exception& e) {
        // Only an ordinary exception naming the failed read passes. An empty drawer would show a
        // score that no scan supports, and an ApiError would present the outage as a normal
        // refusal.
        EXPECT_NE(std::string(e.what()).find("get_inventory_asset"), std::string::npos) << e.what();
    }
}

// The endpoint and findings drawers read the endpoint's certificates through
// the names index; they answer byte for byte as the reads over every
// certificate identity do, SAN lists the index cannot read included.
TEST_F(ManageEstate, DrawersReadThroughTheNamesIndexAsOverEveryIdentity) {
    served_host("plain.example", true);
    cert_served("p1", {"plain.example"}, 80, 90);
    served_host("two.example", true);
    served_host("two-b.example", false);
    cert_served("t1", {"two.example", "two-b.example"}, 60, 85);
    // A second Vesko serves two.example and keeps its previous certificate.
    const auto edge = add_agent("edge-b");
    // The second Vesko's serving is recorded two hours ago and then confirmed. Together with the
    // older certificate t0 kept there, this gives two.example and its second name the replicas
    // expected in the table below.
    db::servings::upsert_from_scan(pool(), "two.example", 443, edge,
                                   core::format_canonical(now_ - std::chrono::hours(2)));
    confirm_serving(edge, "two.example");
    cert_held("t0", {"two.example", "two-b.example"}, 20, edge, -80);
    // Served without a certificate, so the indexed read has to find nothing instead of falling
    // back on someone else's.
    served_host("never.example", true);
    served_host("*.zone.example", true);
    served_host("api.zone.example", false);
    cert_served("w1", {"*.zone.example"}, 40, 70);
    served_host("found.example", true);
    cert_served("f1", {"found.example"}, 30, 60);
    // SAN lists that are no JSON list of names, and names in another case.
    served_host("odd.example", true);
    cert_held("o1", {"odd.example"}, 50, agent_, -10);
    cert_held("o3", {"odd.example"}, 45, agent_, -20);
    cert_held("o2", {"odd.example"}, 55, agent_, -5);
    // Names the host only in a text that isn't JSON, under another subject. Together with the
    // nested list of o2 and the capitals of o3, these are the forms in which an index of names
    // could differ from a read over all identities.
    exec("UPDATE cert_identities SET subject = 'other.example', sans = $2 WHERE serial = $1", "o1",
         R"(odd.example, "odd.example")");
    exec("UPDATE cert_identities SET subject = 'other.example', sans = $2 WHERE serial = $1", "o2",
         R"([1, ["odd.example"]])");
    exec("UPDATE cert_identities SET sans = $2 WHERE serial = $1", "o3", R"(["Odd.Example"])");
    // Served is the one whose SANs name the host inside a nested list: read
    // as installed, the endpoint agrees.
    add_scan("odd.example", 443, "o2", core::format_canonical(now_ + std::chrono::minutes(5)),
             std::nullopt, "external", 80);
    last_probe(value("SELECT id FROM hostname_records WHERE hostname = 'found.example'"),
               "found.example",
               R"([{"category":"protocol","check":"tls10","status":"fail","severity":"high",)"
               R"("deduction":15,"description":"TLS 1.0 offered","remediation":"Turn it off"}])");

    struct Case {
        std::string host;
        std::size_t certificates;
        bool replicas;
    };
    // The numbers of certificates and replicas keep the comparison below from passing on two
    // equally empty drawers. api.zone.example expects none although the wildcard's zone includes
    // it.
    const std::vector<Case> cases{
        {"plain.example", 1, false}, {"two.example", 1, true},     {"two-b.example", 1, true},
        {"never.example", 0, false}, {"*.zone.example", 1, false}, {"api.zone.example", 0, false},
        {"found.example", 1, false}, {"odd.example", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto id = value("SELECT id FROM hostname_records WHERE hostname = $1", c.host);
        const auto detail = m::build_row_detail(pool(), id, now_);
        EXPECT_EQ(detail.certificates.size(), c.certificates);
        EXPECT_EQ(!detail.replicas.empty(), c.replicas);
        const auto indexed = to_text(detail);
        const auto findings = to_text(m::build_findings_drawer(pool(), id, now_));
        // A switch shared by the whole process. Both indexed texts are taken before it goes off,
        // and it goes on again in the same round; left off, the next host would compare the full
        // read with itself. No ASSERT stands in between that could return early.
        db::name_keys::enabled() = false;
        const auto every = to_text(m::build_row_detail(pool(), id, now_));
        const auto every_findings = to_text(m::build_findings_drawer(pool(), id, now_));
        db::name_keys::enabled() = true;
        EXPECT_EQ(indexed, every);
        EXPECT_EQ(findings, every_findings);
    }
}

// The estate kept in memory answers every page byte for byte as the whole
// read does at the same moment, after any mix of writes.
class KeptEstate : public ManageEstate {
  protected:
    std::unique_ptr<m::EstateModel> model_;
    // Set to now_ and not advanced, so the model and the fresh reads it is compared with judge
    // ages and expiry at the same moment.
    std::shared_ptr<core::ManualClock> clock_;

    void SetUp() override {
        ManageEstate::SetUp();
        // The base may skip the test, and a skip there doesn't end this function. Going on would
        // write to a store that isn't set up.
        if (IsSkipped()) return;
        served_host("shop.example", true);
        served_host("shop-a.example", false);
        cert_served("s1", {"shop.example", "shop-a.example"}, 80, 90);
        served_host("renew.example", true);
        cert_served("r1", {"renew.example"}, 10, 90);
        served_host("*.zone.example", true);
        served_host("api.zone.example", false);
        cert_served("w1", {"*.zone.example"}, 40, 70);
        add_scan("api.zone.example", 443, "w1", core::format_canonical(now_), std::nullopt,
                 "external", 75);
        // A second Vesko keeps the previous certificate of shop.example.
        edge_ = add_agent("edge-b");
        db::servings::upsert_from_scan(pool(), "shop.example", 443, edge_,
                                       core::format_canonical(now_ - std::chrono::hours(2)));
        confirm_serving(edge_, "shop.example");
        cert_held("s0", {"shop.example", "shop-a.example"}, 20, edge_, -80);
        // The model is made and started after all the rows above are written, so its first build
        // reads them and the tests begin from a known estate.
        clock_ = std::make_shared<core::ManualClock>(now_);
        model_ = std::make_unique<m::EstateModel>(pool_, clock_);
        model_->start();
        // Starting returns before the build is done, so this waits for it, at most 300 times 50
        // ms, or 15 seconds.
        for (int i = 0; i < 300 && !model_->ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(model_->ready());
    }
    void TearDown() override {
        // Null when the set-up was skipped or stopped early. The model reads through the pool, so
        // it is stopped before the base takes the store down.
        if (model_) model_->stop();
        ManageEstate::TearDown();
    }
    void expect_same(const std::string& step) {
        SCOPED_TRACE(step);
        // A notification meaning everything rebuilds it: pages read afresh meanwhile.
        auto estate = model_->current();
        // No estate is given out while everything is being rebuilt, so this asks again for up to
        // ten seconds before calling it a failure.
        for (int i = 0; i < 200 && !estate; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            estate = model_->current();
        }
        ASSERT_NE(estate, nullptr) << model_->ready() << " " << model_->builds();
        // The names kept as replica candidates are those the whole read finds.
        EXPECT_EQ(*estate->candidates, db::certificates::possibly_replicated_names(pool()));
        // The whole list kept written is what answers a page without a search.
        EXPECT_TRUE(estate->page && estate->page->holds_at(now_));
        // Covers the plain page, a search, both kinds of sort, two filters and a search with a
        // sort. Each goes through the ready-made text and through the page built as objects, and
        // both must equal the page read without the kept estate.
        for (const auto* q : {"", "q=shop", "sort=score", "sort=renewal", "display=covered",
                              "display=action_needed", "q=zone&sort=endpoint"}) {
            const auto query = m::read_manage_query(q);
            const auto fresh = m::manage_page_text(pool(), query, now_);
            EXPECT_EQ(m::manage_page_text(pool(), query, now_, estate.get()), fresh) << q;
            EXPECT_EQ(to_text(m::build_manage_page(pool(), query, now_, estate.get())), fresh) << q;
        }
        // The drawers that take their group from it.
        for (const auto& r : exec("SELECT id, hostname FROM hostname_records")) {
            // Walks all host records, whether or not the last write touched them, so an endpoint
            // spoiled by its neighbour's change is caught too.
            const auto id = r[0].as<std::string>();
            EXPECT_EQ(to_text(m::build_row_detail(pool(), id, now_, estate.get())),
                      to_text(m::build_row_detail(pool(), id, now_)))
                << r[1].as<std::string>();
            EXPECT_EQ(to_text(m::build_findings_drawer(pool(), id, now_, estate.get())),
                      to_text(m::build_findings_drawer(pool(), id, now_)))
                << r[1].as<std::string>();
        }
    }
    std::string id_of(const std::string& host) {
        return value("SELECT id FROM hostname_records WHERE hostname = $1", host);
    }
    std::string edge_;
};

TEST_F(KeptEstate, AnswersAsTheWholeReadAfterRandomWrites) {
    expect_same("built");
    // Grows as steps add hosts, so later steps can also pick names that didn't exist when the
    // model was built.
    std::vector<std::string> hosts{"shop.example", "shop-a.example", "renew.example",
                                   "*.zone.example", "api.zone.example"};
    using Step = std::function<void(const std::string&, int)>;
    const std::vector<std::pair<std::string, Step>> steps{
        {"report",
         [&](const std::string& h, int n) {
             // The number varies both values the fixture takes: for n = 7 they are 37 and 67. The
             // serving is recorded first, the certificate after it, as two separate changes to the
             // same host.
             const auto fp = "rep" + std::to_string(n);
             db::servings::upsert_from_scan(pool(), h, 443, agent_, core::format_canonical(now_));
             cert_served(fp, {h}, 30 + n % 50, 60 + n % 40);
         }},
        {"report of a new host",
         [&](const std::string& h, int n) {
             const auto host = "n" + std::to_string(n) + ".zone.example";
             served_host(host, n % 2 == 0);
             // The certificate names the new host and the picked one, so the new host joins the
             // group of an existing one. Even numbers make it managed, odd ones leave it
             // unmanaged.
             cert_served("new" + std::to_string(n), {host, h}, 50, 80);
             hosts.push_back(host);
         }},
        {"the wildcard seen serving a new host",
         [&](const std::string&, int n) {
             // The host joins the wildcard's group: the groups are planned anew.
             const auto host = "w" + std::to_string(n) + ".zone.example";
             served_host(host, false);
             add_scan(host, 443, "w1", core::format_canonical(now_ - std::chrono::minutes(n)),
                      std::nullopt, "external", 50 + n);
             hosts.push_back(host);
         }},
        {"failed ack",
         [&](const std::string&, int n) {
             // Alternates between the two Veskos: odd numbers fail a command of the first, even
             // ones of the second, whose rows differ.
             exec(
                 "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
                 " created_at, expires_at, result) VALUES ($1::uuid, $2::uuid, 'deliver_cert',"
                 " '{}', $3, 'failed', canonical_now(), canonical_now(), 'install failed')",
                 db::store_support::new_uuid(), n % 2 ? agent_ : edge_, "h" + std::to_string(n));
         }},
        {"adopt or demote",
         [&](const std::string& h, int n) {
             // State and policy change together: odd numbers give the host a profile and make it
             // managed, even ones take both away again.
             exec(
                 "UPDATE hostname_records SET fleet_state = $2, renewal_policy_id = $3::uuid"
                 " WHERE hostname = $1",
                 h, n % 2 ? "fleet_managed" : "fleet_unmanaged",
                 n % 2 ? std::optional(profile_) : std::nullopt);
         }},
        {"sweep",
         [&](const std::string& h, int n) {
             // The remainder by four picks the status, so 0, 1, 2 and 3 give pending, failed,
             // closed and action_needed. Only a failed renewal gets an error text.
             static const char* statuses[] = {"pending", "failed", "closed", "action_needed"};
             exec(
                 "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port,"
                 " error_message) VALUES ($1::uuid, $2, 'acme', $3, canonical_now(), $4, 443, $5)",
                 db::store_support::new_uuid(), "t-" + h, statuses[n % 4], h,
                 n % 4 == 1 ? std::optional<std::string>("order failed") : std::nullopt);
         }},
        {"probe of one name",
         [&](const std::string& h, int n) {
             // The other names of its certificate's group stand as they were.
             add_scan(h, 443, "s1", core::format_canonical(now_ - std::chrono::minutes(30)),
                      std::nullopt, "external", 45 + n % 40);
         }},
        {"replica copy retired or back",
         [&](const std::string&, int) {
             // The second Vesko's copy alone changes: the pair's entry, not its rows.
             exec(
                 "UPDATE certificate_observations SET cert_file_path_retired_at = CASE WHEN"
                 " cert_file_path_retired_at IS NULL THEN canonical_now() END"
                 " WHERE agent_id = $1::uuid",
                 edge_);
         }},
        {"second Vesko serves, then holds a copy",
         [&](const std::string& h, int n) {
             // Seen apart: the copy alone makes the name a replica candidate.
             db::servings::upsert_from_scan(pool(), h, 443, edge_, core::format_canonical(now_));
             // Asking here makes the model take in the serving on its own. Without it both writes
             // could be applied together, and the case of a copy arriving alone would go untested.
             ASSERT_NE(model_->current(), nullptr);
             cert_held("copy" + std::to_string(n), {h}, 40 + n, edge_, -10);
         }},
        {"copy's names rewritten",
         [&](const std::string&, int n) {
             // The second Vesko's copy stops naming shop-a.example, or names
             // it again.
             exec(
                 "UPDATE cert_identities SET sans = $1 WHERE identity_key IN (SELECT"
                 " identity_key FROM certificate_observations WHERE cert_file_path ="
                 " '/etc/ssl/s0.pem')",
                 n % 2 ? R"(["shop.example"])" : R"(["shop.example","shop-a.example"])");
         }},
        {"served certificate revoked or back",
         [&](const std::string&, int) {
             // Flips the flag instead of setting it, so a repeated step changes something each
             // time and the way back is tested as well.
             exec(
                 "UPDATE certificate_observations SET revoked = NOT revoked WHERE identity_key IN"
                 " (SELECT identity_key FROM cert_identities WHERE fingerprint_sha256 IN"
                 " ('sha256:s1', 'sha256:r1'))");
         }},
        {"the CA's record of a served certificate revoked or back",
         [&](const std::string&, int) {
             // Host, certificate and record are made the first time this step is drawn; later
             // draws only flip the record. The model is asked before the record is inserted, so
             // the record's arrival has to reach it as a change of its own.
             if (value("SELECT count(*) FROM ca_certs WHERE id = 'ca-calm'") == "0") {
                 served_host("calm.example", true);
                 cert_served(kHelloDigest, {"calm.example"}, 80, 90);
                 hosts.push_back("calm.example");
                 ASSERT_NE(model_->current(), nullptr);
                 exec(
                     "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
                     " VALUES ('ca-calm', $1, 'calm.example', $2, $3, $4)",
                     std::string(kHelloDigest), kHelloPem, in_days(-60), in_days(80));
             }
             exec("UPDATE ca_certs SET revoked = 1 - revoked WHERE id = 'ca-calm'");
         }},
        {"agent suspended or back",
         [&](const std::string&, int n) {
             exec("UPDATE agents SET status = $2 WHERE id = $1::uuid", edge_,
                  n % 2 ? "suspended" : "active");
         }},
        {"restore",
         [&](const std::string&, int n) {
             // Written as a restore writes, unseen by the triggers; its caller
             // announces everything.
             pool_->transaction([&](pqxx::work& tx) {
                 // In PostgreSQL this keeps ordinary triggers from firing, so the model hears
                 // nothing of these writes. LOCAL ends the setting with the transaction, and the
                 // connection goes back to the pool unchanged.
                 tx.exec("SET LOCAL session_replication_role = replica");
                 tx.exec_params("UPDATE scans SET score = $1 WHERE vantage = 'external'",
                                40 + n % 50);
                 tx.exec("DELETE FROM renewals WHERE status = 'closed'");
             });
             // Sent after the transaction: a rebuild started by an earlier call could still read
             // the old scores.
             db::manage_estate::announce_everything(pool());
         }},
    };
    // Two fixed seeds with 18 steps each. The generator's output is laid down by the C++ standard,
    // so a failing run repeats with the same choice of steps.
    for (const unsigned seed : {7u, 19u}) {
        std::mt19937 rng(seed);
        for (int n = 0; n < 18; ++n) {
            const auto& [name, step] = steps[rng() % steps.size()];
            const auto& host = hosts[rng() % hosts.size()];
            step(host, n);
            expect_same(name + " " + host + " seed " + std::to_string(seed));
        }
    }
    EXPECT_GE(model_->builds(), 1u);
}

// The replica candidates are kept from the names each write can move: the
// names an identity has and had, and those its holders hold.
TEST_F(KeptEstate, ReplicaCandidatesFollowTheirNamesAndHolders) {
    // Finds the identity by the path of its file. The tests below rewrite its subject and names,
    // so a lookup by either would lose it halfway.
    const auto s0 =
        "(SELECT identity_key FROM certificate_observations WHERE cert_file_path ="
        " '/etc/ssl/s0.pem')";
    // Returns a copy of the kept set after comparing it with the full computation. The expected
    // sets below thus test both. Without an estate it reports a failure and returns an empty set,
    // as a lambda with a result can't use ASSERT.
    const auto candidates = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const auto estate = model_->current();
        EXPECT_NE(estate, nullptr);
        if (!estate) return std::unordered_set<std::string>{};
        const auto whole = db::certificates::possibly_replicated_names(pool());
        EXPECT_EQ(*estate->candidates, whole);
        return *estate->candidates;
    };
    using Set = std::unordered_set<std::string>;
    // Both names are on s1, held by the first Vesko, and on s0, kept by the second. renew.example
    // and the wildcard have one holder each and are left out.
    EXPECT_EQ(candidates("built"), (Set{"shop.example", "shop-a.example"}));
    exec(std::string("UPDATE cert_identities SET subject = 'shop.example', sans ="
                     " '[\"shop.example\"]' WHERE identity_key IN ") +
         s0);
    // The copy no longer names shop-a.example. The kept set has to drop a name that the new row
    // doesn't mention, so the names before the write matter as much as those after it.
    EXPECT_EQ(candidates("a name lost"), Set{"shop.example"});
    exec(std::string("UPDATE cert_identities SET subject = 'other.example', sans ="
                     " '[\"other.example\"]' WHERE identity_key IN ") +
         s0);
    // The subject counts as a name too, which is why it changes along with the list. other.example
    // isn't a candidate, as only the second Vesko holds it.
    EXPECT_EQ(candidates("the subject changed"), Set{});
    exec(std::string("UPDATE cert_identities SET subject = 'shop.example', sans ="
                     " '[\"shop.example\",\"shop-a.example\"]' WHERE identity_key IN ") +
         s0);
    EXPECT_EQ(candidates("the names back"), (Set{"shop.example", "shop-a.example"}));
    // The certificate rows stay as they are here; a change of the agent's status alone has to move
    // all the names it holds.
    exec("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid", edge_);
    EXPECT_EQ(candidates("holder suspended"), Set{});
    exec("UPDATE agents SET status = 'active' WHERE id = $1::uuid", edge_);
    EXPECT_EQ(candidates("holder back"), (Set{"shop.example", "shop-a.example"}));
    exec(
        "UPDATE certificate_observations SET cert_file_path_retired_at = canonical_now()"
        " WHERE cert_file_path = '/etc/ssl/s0.pem'");
    EXPECT_EQ(candidates("copy retired"), Set{});
    cert_held("r2", {"renew.example"}, 30, edge_, -5);
    // s0 stays retired from here on, so its two names don't return. renew.example enters because
    // the second Vesko now has a copy beside the first one's r1.
    EXPECT_EQ(candidates("a copy of another name"), Set{"renew.example"});
    exec("DELETE FROM certificate_observations WHERE cert_file_path = '/etc/ssl/r2.pem'");
    EXPECT_EQ(candidates("that copy gone"), Set{});
}

// Rows are announced one by one: a batch naming a good part of the estate
// builds it again rather than reading it host by host.
TEST_F(KeptEstate, AWriteOfManyRowsBuildsTheEstateAgain) {
    ASSERT_NE(model_->current(), nullptr);
    const auto before = model_->builds();
    // One statement, yet each of the 5000 rows is announced. That is far more than the handful of
    // hosts the fixture made, so the batch names nearly the whole estate.
    exec(
        "INSERT INTO hostname_records (id, hostname) SELECT 'bulk' || g, 'bulk-' || g ||"
        " '.example' FROM generate_series(1, 5000) g");
    auto estate = model_->current();
    for (int i = 0; i < 200 && !estate; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        estate = model_->current();
    }
    ASSERT_NE(estate, nullptr);
    // Equal pages alone wouldn't tell a rebuild from 5000 single reads; the counter does.
    EXPECT_GT(model_->builds(), before);
    // The text occurs in 111 of the new names: 42 itself, 420 to 429 and 4200 to 4299. The
    // comparison therefore runs over more than a single row.
    const auto query = m::read_manage_query("q=bulk-42");
    EXPECT_EQ(m::manage_page_text(pool(), query, now_, estate.get()),
              m::manage_page_text(pool(), query, now_));
}

// Notifications lost while the listener reconnects: the model is built
// again, and answers what was written meanwhile.
TEST_F(KeptEstate, RebuildsAfterItsConnectionIsLost) {
    const auto before = model_->builds();
    // With the triggers silenced, the change of state is not announced at all. The model can learn
    // of it only by building again, which is what losing its listening connection has to cause.
    pool_->transaction([&](pqxx::work& tx) {
        tx.exec("SET LOCAL session_replication_role = replica");
        tx.exec("UPDATE hostname_records SET fleet_state = 'fleet_unmanaged'");
        // Finds the listener by its last statement, a LISTEN, in this database only, and leaves
        // out the connection that runs this query.
        tx.exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
            " AND datname = current_database() AND query LIKE 'LISTEN%'");
    });
    // Waits for the build counter first and for readiness after it. Readiness alone could still be
    // that of the estate built before the connection was cut.
    for (int i = 0; i < 200 && model_->builds() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(model_->builds(), before);
    for (int i = 0; i < 200 && !model_->ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_same("after reconnecting");
}

// Built from ranges of a host or two, several read at once, the estate
// answers as the whole read; a page asked for while it is built waits for
// it rather than being read from scratch; host records that come and go
// move the renewal groups they join and leave.
TEST_F(KeptEstate, BuiltInSlicesAndKeptAsHostsComeAndGo) {
    // A range of one host puts every boundary between two hosts, and a range of two puts some
    // hosts together. A group spread over several ranges has to come out whole either way.
    for (const std::size_t slice : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE("slices of " + std::to_string(slice));
        // Stops the model in use before it is replaced, so only one of them listens and builds at
        // a time.
        model_->stop();
        model_ = std::make_unique<m::EstateModel>(pool_, clock_, m::EstateBuildOptions{slice, 3});
        model_->start();
        // Asked at once: the build is under way, and the answer is its estate.
        ASSERT_NE(model_->current(), nullptr);
        expect_same("built");
        const auto host = "s" + std::to_string(slice) + ".zone.example";
        served_host(host, true);
        // The certificate names the new host and renew.example, so both now belong to one renewal
        // group and the existing row has to be worked out again.
        cert_served("joins" + std::to_string(slice), {host, "renew.example"}, 50, 80);
        expect_same("a new host joins renew.example's group");
        exec("DELETE FROM servings WHERE hostname = $1", host);
        // The serving goes first, then the record. The certificate stays and still names the host,
        // so the group must lose its member through the record alone.
        exec("DELETE FROM hostname_records WHERE hostname = $1", host);
        expect_same("its record gone");
        // Comes back under the same name but unmanaged, so the model can't answer with the row it
        // had before.
        served_host(host, false);
        expect_same("its record back");
    }
}

// A page asked for while the estate is built waits for the build, not for
// what is written after it asked (as a restart's first sweep rewrites many
// hosts meanwhile): that is applied as any later write, and the next page
// asked for has it.
TEST_F(KeptEstate, APageAskedWhileBuiltWaitsNotForLaterWrites) {
    // The fixture's own model would also send asks on this channel and spoil the count of one
    // below.
    model_->stop();
    // Asks seen on the channel, as the listener sees them.
    struct Asks : pqxx::notification_receiver {
        explicit Asks(pqxx::connection& c)
            : pqxx::notification_receiver(c, db::manage_estate::kChannel) {}
        // Counts only the payloads that mark an ask. The notifications for changed rows share the
        // channel and are passed over.
        void operator()(const std::string& payload, int) override {
            if (payload.starts_with("sync:")) ++seen;
        }
        // No lock is needed: libpqxx calls the receiver from await_notification, which runs in the
        // thread that reads this number.
        int seen = 0;
    };
    pqxx::connection listen(pool_->url());
    Asks asks(listen);
    // The build waits at its first read until the write below commits.
    pqxx::connection writer(pool_->url());
    pqxx::work held(writer);
    // This mode also blocks plain reads, so the build can't get past this table. It has to be
    // taken before the model starts, or the build might be finished already.
    held.exec("LOCK TABLE hostname_records IN ACCESS EXCLUSIVE MODE");
    model_ = std::make_unique<m::EstateModel>(pool_, clock_);
    model_->start();
    // Runs in a thread of its own because the call waits for the build, and the build waits for
    // the lock that this thread still has to release.
    auto first = std::async(std::launch::async, [&] { return model_->current(); });
    // Each round waits for at most 50000 microseconds, so ten seconds in all. It makes sure that
    // the page was asked for before the write below becomes visible.
    for (int i = 0; i < 200 && asks.seen == 0; ++i) listen.await_notification(0, 50000);
    ASSERT_EQ(asks.seen, 1);
    held.exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged'"
        " WHERE hostname = 'renew.example'");
    // Publishes the change and releases the lock in one step: the write comes after the ask, yet
    // the build can go on only now.
    held.commit();
    const auto built = first.get();
    ASSERT_NE(built, nullptr);
    // One build, so the write made meanwhile didn't start a second one.
    EXPECT_EQ(model_->builds(), 1u);
    // The write is applied when a page next asks: a snapshot of its own.
    auto next = model_->current();
    ASSERT_NE(next, nullptr);
    // A different object: the earlier snapshot is left alone for whoever still holds it, and the
    // write appears in a new one.
    EXPECT_NE(next.get(), built.get());
    expect_same("the write after the ask");
}

// The rows the estate keeps give back the whole read's rows, group state
// applied, field by field: built in slices read side by side, and as writes
// are applied to them.
TEST_F(KeptEstate, KeepsTheWholeReadsRowsFieldByField) {
    const auto at = [&](int minutes_ago) {
        return core::format_canonical(now_ - std::chrono::minutes(minutes_ago));
    };
    // Compares the kept rows with the full read position by position, so their order is checked
    // too. The full read takes two steps, the rows and then the group state, and the kept rows
    // must equal the result of both.
    const auto expect_rows = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const auto estate = model_->current();
        ASSERT_NE(estate, nullptr);
        auto read = db::inventory::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
        db::inventory::apply_group_renewal_state(pool(), read);
        ASSERT_EQ(estate->rows.size(), read.size());
        // Counts the rows that carry a group renewal. With none, the rows would agree even if the
        // group state had never been applied to the kept ones.
        std::size_t grouped = 0;
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_TRUE(estate->rows[i]->row() == read[i]) << read[i].hostname;
            grouped += read[i].group_renewal_status.has_value();
        }
        EXPECT_GT(grouped, 0u);
    };
    // A failed renewal of a group of two names, one installed but not probed,
    // a probe's findings, a failed command.
    cert_served("g1", {"shop.example", "renew.example"}, 50, 80);
    RenewalSpec failed;
    failed.target_id = "t-renew.example";
    failed.status = "failed";
    failed.hostname = "renew.example";
    failed.started_at = at(50);
    add_renewal(failed);
    // The renewal is recorded without an error, so the text is added here and gives the group's
    // error message something to carry.
    exec("UPDATE renewals SET error_message = 'challenge failed' WHERE hostname = $1",
         "renew.example");
    RenewalSpec installed;
    installed.target_id = "t-api.zone.example";
    installed.status = "installed";
    installed.hostname = "api.zone.example";
    installed.started_at = at(30);
    installed.installed_at = at(20);
    const auto renewal = add_renewal(installed);
    // Installed but not probed, for a host outside the failed group, so two different kinds of
    // group state are present in one read.
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
        " deployed_at, verify_after, verification_status, attempt_count, created_at, updated_at)"
        " VALUES (gen_random_uuid(), $1::uuid, 'api.zone.example', 443, 'sha256:new', $2, $3,"
        " 'not_probed', 0, $2, $2)",
        renewal, at(19), at(19));
    last_probe(id_of("shop-a.example"), "shop-a.example", Opt(R"([{"id":"weak"}])"),
               Opt(R"({"subject":"shop-a.example"})"));
    add_command(agent_, "deliver_cert", "{}", "failed");
    // All the rows above are written before the loop, so each model meets them in its build. The
    // writes after the loop reach the last model as changes to an estate it already keeps.
    for (const std::size_t slice : {std::size_t{1}, std::size_t{3}}) {
        model_->stop();
        model_ = std::make_unique<m::EstateModel>(pool_, clock_, m::EstateBuildOptions{slice, 3});
        model_->start();
        expect_rows("built in slices of " + std::to_string(slice));
    }
    served_host("late.zone.example", true);
    // Naming renew.example on the same certificate brings the new host into a group whose renewal
    // failed. Its row must take on a state that was written before the host existed.
    cert_served("late", {"late.zone.example", "renew.example"}, 5, 60);
    expect_rows("a new host joins the failed group");
    // Changes no host record and no certificate, only the renewal; the rows of all names in its
    // group have to follow.
    exec("UPDATE renewals SET status = 'closed' WHERE hostname = 'renew.example'");
    expect_rows("the failed renewal closed");
}

// A certificate that expires changes its row with no write at all.
TEST_F(KeptEstate, TimeAloneChangesARow) {
    db::certificates::Sighting s;
    s.fingerprint = "sha256:soon";
    s.serial = "soon";
    s.subject = "renew.example";
    s.issuer = "CN=Test CA";
    s.not_before = in_days(-10);
    // Far enough ahead that the first read ends before it on a loaded machine.
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(6);
    // Uses the real clock, not now_. The pages are built for the same now_ before and after, so a
    // difference can only come from real time passing the expiry.
    s.not_after = core::format_canonical(expiry);
    s.sans = R"(["renew.example"])";
    s.source = "agent_discovery";
    s.vesko_id = agent_;
    s.cert_file_path = "/etc/ssl/soon.pem";
    db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    expect_same("before expiry");
    const auto listed = m::manage_page_text(pool(), m::read_manage_query(""), now_);
    // Taken right after the page was read. On a machine so slow that the expiry had passed by
    // then, the first page would already show the expired certificate, and the comparison below is
    // left out.
    const bool listed_before_expiry = std::chrono::system_clock::now() < expiry;
    // One second past the expiry, so a time cut to whole seconds has passed as well.
    std::this_thread::sleep_until(expiry + std::chrono::seconds(1));
    const auto after = m::manage_page_text(pool(), m::read_manage_query(""), now_);
    if (listed_before_expiry) {
        EXPECT_NE(after, listed) << "the expiry changes the whole read";
    }
    // Nothing was written since the last comparison, so the kept estate gets no notification. It
    // has to notice by itself that its ready-made page no longer holds.
    expect_same("after expiry");
}

}  // namespace
