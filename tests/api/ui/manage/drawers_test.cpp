// The renewals and Vesko-operations drawers on real PostgreSQL, and the pure
// pieces they show: command enrichment, key provenance and the label tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "api/ui/command_enrichment.hpp"
#include "dto/text.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/offers.hpp"
#include "db/inventory/scans.hpp"
#include "http/envelope.hpp"
#include "manage_domain/detail.hpp"
#include "manage_domain/endpoint_card.hpp"
#include "manage_domain/time.hpp"
#include "support/store_test.hpp"

namespace {

using api::ui::veskos::command_enrichment;
using api::ui::veskos::CommandEnrichment;
using nlohmann::json;
namespace m = api::ui::manage;
namespace card = manage_domain::endpoint_card;

// One row: a stored command's status, payload and result as text, and the enrichment expected from
// them. want lists target, renewal id and detail in that order, so {"h", "r-1"} expects no detail
// and {} expects none of the three.
struct EnrichCase {
    const char* name;
    std::string status;
    std::string payload;
    std::optional<std::string> result;
    CommandEnrichment want;
};

// Target and renewal id come from the payload, the detail from status and result, and one can fail
// without the other. A payload that is not JSON still leaves a failed command its detail "boom",
// while the same result under the status "Failed" gives nothing, because the status is compared
// letter for letter.
TEST(CommandEnrichment, TargetRenewalAndDetail) {
    // The completed case uses three fields of this result: domain, not_after and install_path fill
    // the sentence "issued ..., expires ..., installed at ...".
    const std::string issuance =
        R"({"type":"issuance","serial":"01","domain":"shop.example","install_path":"/etc/ssl/a.pem",)"
        R"("not_before":"2026-01-01T00:00:00Z","not_after":"2026-04-01T00:00:00Z","subject":"CN=shop",)"
        R"("sans":[],"fingerprint_sha256":"ab","install_path_rejected":false})";
    // A hostname takes the port with it only if the port is usable: 8443 gives "web01:8443", while
    // -1, 8443.5 and the text "8443" give plain "web01". A hostname key that is present but null
    // rules out primary_domain, though not domains. Several domains shrink to the first and a
    // count, so three give "a.example +2 more". A failed command with a rolled_back result shows
    // its validation_error, or the whole result text when that is empty. A completed command with
    // an unreadable result shows nothing, where a failed one shows the raw text.
    const std::vector<EnrichCase> cases{
        {"host and port", "pending", R"({"hostname":"web01","port":8443})", {}, {"web01:8443"}},
        {"negative port", "pending", R"({"hostname":"web01","port":-1})", {}, {"web01"}},
        {"fractional port", "pending", R"({"hostname":"web01","port":8443.5})", {}, {"web01"}},
        {"text port", "pending", R"({"hostname":"web01","port":"8443"})", {}, {"web01"}},
        {"null hostname falls to domains",
         "pending",
         R"({"hostname":null,"primary_domain":"p.example","domains":["d.example"]})",
         {},
         {"d.example"}},
        {"null hostname, no domains",
         "pending",
         R"({"hostname":null,"primary_domain":"p.example"})",
         {},
         {}},
        {"primary domain without hostname",
         "pending",
         R"({"primary_domain":"p.example"})",
         {},
         {"p.example"}},
        {"three domains",
         "pending",
         R"({"domains":["a.example","b.example","c.example"]})",
         {},
         {"a.example +2 more"}},
        {"one domain", "pending", R"({"domains":["a.example"]})", {}, {"a.example"}},
        {"empty domains", "pending", R"({"domains":[]})", {}, {}},
        {"renewal id", "pending", R"({"renewal_id":"r-1","hostname":"h"})", {}, {"h", "r-1"}},
        {"renewal id not text", "pending", R"({"renewal_id":7})", {}, {}},
        {"payload not json",
         "failed",
         "not json",
         std::string("boom"),
         {std::nullopt, std::nullopt, "boom"}},
        {"failed rolled back",
         "failed",
         "{}",
         std::string(
             R"({"type":"rolled_back","validation_error":"served wrong","restored":true,"reason":"served_wrong"})"),
         {std::nullopt, std::nullopt, "served wrong"}},
        {"failed rolled back, empty reason",
         "failed",
         "{}",
         std::string(
             R"({"type":"rolled_back","validation_error":"","restored":true,"reason":"served_wrong"})"),
         {std::nullopt, std::nullopt,
          R"({"type":"rolled_back","validation_error":"","restored":true,"reason":"served_wrong"})"}},
        {"completed issuance",
         "completed",
         "{}",
         issuance,
         {std::nullopt, std::nullopt,
          "issued shop.example, expires 2026-04-01T00:00:00Z, installed at /etc/ssl/a.pem"}},
        {"completed scan target",
         "completed",
         "{}",
         std::string(R"({"type":"scan_target","hostname":"h","port":443})"),
         {}},
        {"completed, unreadable result", "completed", "{}", std::string("garbage"), {}},
        {"failed without result", "failed", "{}", std::nullopt, {}},
        {"status compared exactly", "Failed", "{}", std::string("boom"), {}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share one EXPECT line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(command_enrichment(c.status, c.payload, c.result), c.want);
    }
}

// The source must be text, or the whole result is empty; the time then decides nothing but the
// age. That is why a bad time still leaves "generated" in place, while a bad source leaves
// nothing.
TEST(KeyProvenance, SourceAndWholeDaysOfAge) {
    // A fixed clock makes the day counts exact; the ages below are measured from noon on 10 June.
    const auto now = *core::parse_rfc3339("2026-06-10T12:00:00Z");
    const auto at = [](const std::string& t) {
        return std::optional(json{{"key_source", "generated"}, {"key_generated_at", t}});
    };
    EXPECT_EQ(card::key_provenance(std::nullopt, now), card::KeyProvenance{});
    EXPECT_EQ(card::key_provenance(json::array({1}), now), card::KeyProvenance{});
    EXPECT_EQ(card::key_provenance(json{{"key_source", 3}}, now), card::KeyProvenance{});
    // An unreadable time counts as zero days, not as an unknown age, unlike the time 36 hours
    // ahead below, which gets no age.
    EXPECT_EQ(card::key_provenance(at("not a time"), now), (card::KeyProvenance{"generated", 0}));
    // Days are cut toward zero: 12 hours ahead is -0.5 and becomes 0, 36 hours ahead is -1.5 and
    // becomes -1, which is reported as no age, and 47 hours ago is 1.96 and becomes 1.
    EXPECT_EQ(card::key_provenance(at("2026-06-11T00:00:00Z"), now),
              (card::KeyProvenance{"generated", 0}));  // 12 hours ahead
    EXPECT_EQ(card::key_provenance(at("2026-06-12T00:00:00Z"), now),
              (card::KeyProvenance{"generated", std::nullopt}));  // 36 hours ahead
    EXPECT_EQ(card::key_provenance(at("2026-06-08T13:00:00Z"), now),
              (card::KeyProvenance{"generated", 1}));  // 47 hours ago
    EXPECT_EQ(card::key_provenance(json{{"key_generated_at", 5}}, now), card::KeyProvenance{});
}

TEST(DrawerLabels, ExactTables) {
    // Words without a label of their own become "Unknown", even those that are states elsewhere,
    // such as "verified" and "completed". "pending" and "queued" share a label, so the status
    // cannot be read back from it.
    const std::vector<std::pair<std::string, std::string>> renewal{
        {"pending", "In progress"}, {"queued", "In progress"},  {"closed", "Closed"},
        {"failed", "Failed"},       {"timed_out", "Timed out"}, {"verified", "Unknown"},
        {"Failed", "Unknown"},      {"in_progress", "Unknown"}, {"completed", "Unknown"}};
    for (const auto& [s, l] : renewal) EXPECT_EQ(m::renewal_history_status_label(s), l) << s;
    // Two words lead to each of Online, Offline and Degraded. A word that does not match exactly,
    // such as "Healthy", gets "No Vesko", the same label as a real no_vesko.
    const std::vector<std::pair<std::string, std::string>> health{
        {"healthy", "Online"},       {"connected", "Online"},  {"offline", "Offline"},
        {"disconnected", "Offline"}, {"degraded", "Degraded"}, {"unhealthy", "Degraded"},
        {"no_vesko", "No Vesko"},    {"Healthy", "No Vesko"}};
    for (const auto& [s, l] : health) EXPECT_EQ(m::vesko_health_label(s), l) << s;
    // Unlike the two tables above, a status without a label is shown as stored: "delivered" and
    // "expired" come back unchanged.
    const std::vector<std::pair<std::string, std::string>> command{
        {"pending", "Pending"}, {"running", "Running"},     {"completed", "Done"},
        {"failed", "Failed"},   {"delivered", "delivered"}, {"expired", "expired"}};
    for (const auto& [s, l] : command) EXPECT_EQ(m::command_status_label(s), l) << s;
}

// Goes through the JSON text and not through the offer types, so the labels compared are the
// serialized ones, in the order offered. An offer without a text label makes the conversion to
// string throw.
std::vector<std::string> offer_labels(const std::vector<api::ui::dto::MutationOffer>& offers) {
    std::vector<std::string> out;
    for (const auto& o : offers) out.push_back(json::parse(api::ui::dto::to_text(o))["label"]);
    return out;
}

// The first argument says whether there is an agent; without one the only offer is to deploy. With
// one, Re-enroll comes first and Rename last, and the status decides what stands between:
// suspended gives Enable, active gives Disable, revoked gives neither.
TEST(VeskoOpsOffers, ByAgentAndStatus) {
    using V = std::vector<std::string>;
    EXPECT_EQ(offer_labels(m::vesko_ops_offers(false, std::nullopt, std::nullopt)),
              V{"Deploy Vesko"});
    EXPECT_EQ(offer_labels(m::vesko_ops_offers(true, "suspended", std::pair("id", "n"))),
              (V{"Re-enroll", "Enable Vesko", "Rename Vesko"}));
    EXPECT_EQ(offer_labels(m::vesko_ops_offers(true, "active", std::pair("id", "n"))),
              (V{"Re-enroll", "Disable Vesko", "Rename Vesko"}));
    EXPECT_EQ(offer_labels(m::vesko_ops_offers(true, "revoked", std::pair("id", "n"))),
              (V{"Re-enroll", "Rename Vesko"}));
    // Relies on rename being the last offer. Both sides are parsed before they are compared, so
    // the order of the keys does not matter here.
    const auto rename = json::parse(
        api::ui::dto::to_text(m::vesko_ops_offers(true, "active", std::pair("a1", "web")).back()));
    EXPECT_EQ(rename, json::parse(R"({"kind":"form","form":{"form":"rename_vesko","agent_id":"a1",)"
                                  R"("name":"web"},"label":"Rename Vesko","section":"management",)"
                                  R"("glyph":"edit"})"));
}

// The counterpart of offer_labels for a drawer already turned into JSON, where the offers are
// objects under available_mutations.
std::vector<std::string> offer_labels_of(const json& drawer) {
    std::vector<std::string> out;
    for (const auto& o : drawer["available_mutations"]) out.push_back(o["label"]);
    return out;
}

// Each drawer helper builds from the database on every call and reads the result back through its
// JSON text. Rows therefore have to be inserted before the helper is called, and the tests see
// field names, nulls and label texts as they are serialized.
class Drawers : public testsupport::StoreTest {
  protected:
    json vesko_ops(const std::string& fleet) {
        return json::parse(api::ui::dto::to_text(m::build_vesko_ops_drawer(pool(), fleet)));
    }
    json renewals(const std::string& fleet) {
        return json::parse(api::ui::dto::to_text(
            m::build_renewals_drawer(pool(), fleet, std::chrono::system_clock::now())));
    }
    void command(const std::string& agent, const std::string& verb, const std::string& status,
                 const std::string& created, const std::string& expires,
                 const std::string& payload = "{}") {
        // $1 is used twice: the new uuid is both the id and the payload_hash, so the hash differs
        // from row to row and says nothing about the payload. Creation and expiry come from the
        // caller, because order and expiry are what the tests vary.
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at) VALUES ($1::uuid, $2::uuid, $3, $4, $1, $5, $6, $7)",
            db::store_support::new_uuid(), agent, verb, payload, status, created, expires);
    }
};

TEST_F(Drawers, UnknownFleetIdIs404) {
    // The unary plus turns each captureless lambda into a plain function pointer. That gives both
    // the same type, which a braced list in a range-for needs.
    for (const auto& call : {+[](db::Pool& p) { m::build_vesko_ops_drawer(p, "nope"); },
                             +[](db::Pool& p) {
                                 m::build_renewals_drawer(p, "nope",
                                                          std::chrono::system_clock::now());
                             }}) {
        try {
            call(pool());
            // Without this a builder that returned normally would pass unnoticed. An exception of
            // another type is not caught here and fails the test by itself.
            ADD_FAILURE() << "no error";
        } catch (const http::ApiError& e) {
            EXPECT_EQ(e.status, 404);
            EXPECT_EQ(e.message, "no fleet asset nope");
        }
    }
}

TEST_F(Drawers, VeskoOpsWithoutVesko) {
    const auto fleet = add_hostname_record("bare.example");
    const auto d = vesko_ops(fleet);
    EXPECT_EQ(d["fleet_id"], fleet);
    EXPECT_EQ(d["hostname"], "bare.example");
    EXPECT_EQ(d["agent_status"], "no_vesko");
    EXPECT_EQ(d["serving_status"], "no_vesko");
    EXPECT_EQ(d["health_label"], "No Vesko");
    // The keys have to be present with null as their value: d is const, and nlohmann's const
    // operator[] requires the key to exist instead of adding it.
    for (const char* k : {"agent_id", "agent_name", "last_seen", "fingerprint", "enrolled_at"})
        EXPECT_TRUE(d[k].is_null()) << k;
    // Having no commands is an empty array, in contrast to the single fields above, which are null
    // when there is no agent.
    EXPECT_EQ(d["commands"], json::array());
    EXPECT_EQ(d["available_mutations"],
              json::parse(R"([{"kind":"mutate","action":{"action":"deploy_vesko"},)"
                          R"("label":"Deploy Vesko","section":"management","glyph":"plus"}])"));
}

TEST_F(Drawers, VeskoOpsListsTenOpenCommandsOldestFirst) {
    // The agent's status and the serving's health are separate inputs: "suspended" leads to the
    // Enable Vesko offer, "unhealthy" on the serving to the label "Degraded".
    const auto agent = add_agent("web-a", "suspended");
    add_serving("shop.example", 443, agent, "unhealthy");
    const auto fleet = value("SELECT id FROM hostname_records WHERE hostname = 'shop.example'");
    // This drawer takes no clock argument, so the rows that must stay open get an expiry far
    // ahead.
    const std::string later = "2099-01-01T00:00:00+00:00";
    // Twelve rows at seconds 00 to 11, two more than the drawer lists. Oldest first keeps 00 to
    // 09, so the last entry is 00:00:09 and the two newest are cut. Row 1 is delivered instead of
    // pending, which still counts as open.
    for (int i = 0; i < 12; ++i) {
        const std::string at =
            "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
        command(agent, "scan_now", i == 1 ? "delivered" : "pending", at, later,
                R"({"hostname":"shop.example","port":443})");
    }
    // This row and the two after it are older than the twelve, so if one were let in it would come
    // first and push the expected entry from index 0. Expiry keeps this one out, and their status
    // the other two.
    command(agent, "scan_now", "pending", "2025-12-01T00:00:00+00:00",
            "2026-01-01T00:00:00+00:00");  // run out
    command(agent, "scan_now", "completed", "2025-12-01T00:00:00+00:00", later);
    command(agent, "scan_now", "failed", "2025-12-01T00:00:00+00:00", later);

    const auto d = vesko_ops(fleet);
    EXPECT_EQ(d["agent_id"], agent);
    EXPECT_EQ(d["agent_name"], "web-a");
    EXPECT_EQ(d["agent_status"], "suspended");
    EXPECT_EQ(d["serving_status"], "unhealthy");
    EXPECT_EQ(d["health_label"], "Degraded");
    EXPECT_FALSE(d["last_seen"].is_null());
    ASSERT_EQ(d["commands"].size(), 10u);
    EXPECT_EQ(d["commands"][0]["created_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(d["commands"][9]["created_at"], "2026-01-01T00:00:09+00:00");
    EXPECT_EQ(d["commands"][0]["status_label"], "Pending");
    EXPECT_EQ(d["commands"][1]["status_label"], "delivered");
    EXPECT_EQ(d["commands"][0]["target"], "shop.example:443");
    EXPECT_EQ(offer_labels_of(d),
              (std::vector<std::string>{"Re-enroll", "Enable Vesko", "Rename Vesko"}));
}

TEST_F(Drawers, RenewalsDrawerShowsTheTenNewestOfTheEndpoint) {
    const auto fleet = add_hostname_record("shop.example");
    // One renewal a day from 1 to 12 January, of which the ten newest are 12 down to 3. The newest
    // alone is queued and has "ari" in small letters; the others hold "ARI", which does not match
    // and is labelled "Parametric". No scan ties t-other to this endpoint, so the rows have to be
    // found by their hostname.
    for (int i = 0; i < 12; ++i)
        add_renewal({.target_id = "t-other",
                     .status = i == 11 ? "queued" : "verified",
                     .hostname = std::string("shop.example"),
                     .started_at = "2026-01-" + std::string(i < 9 ? "0" : "") +
                                   std::to_string(i + 1) + "T00:00:00+00:00",
                     .metadata = i == 11
                                     ? std::optional<std::string>(
                                           R"({"timing_source":"ari","key_source":"reused"})")
                                     : std::optional<std::string>(R"({"timing_source":"ARI"})")});
    // Another host and another target, so this row must not take one of the ten places.
    add_renewal({.target_id = "t-elsewhere", .hostname = std::string("other.example")});
    auto d = renewals(fleet);
    ASSERT_EQ(d["renewals"].size(), 10u);
    EXPECT_EQ(d["renewals"][0]["started_at"], "2026-01-12T00:00:00+00:00");
    EXPECT_EQ(d["renewals"][9]["started_at"], "2026-01-03T00:00:00+00:00");
    EXPECT_EQ(d["renewals"][0]["status_label"], "In progress");
    EXPECT_EQ(d["renewals"][0]["timing_source_label"], "CA-suggested");
    EXPECT_EQ(d["renewals"][0]["key_source"], "reused");
    // This renewal is verified, a status that the history labels show as "Unknown".
    EXPECT_EQ(d["renewals"][1]["status_label"], "Unknown");
    EXPECT_EQ(d["renewals"][1]["timing_source_label"], "Parametric");
}

TEST_F(Drawers, RenewalsFoundByTargetIdsAndFailuresGiveAnEmptyList) {
    const auto fleet = add_hostname_record("shop.example");
    EXPECT_EQ(renewals(fleet)["renewals"], json::array());
    // By the synthetic target of a public port, host and port not matching.
    add_renewal({.target_id = db::scans::synthetic_target_id("shop.example", 443),
                 .hostname = std::nullopt,
                 .port = std::nullopt,
                 .started_at = "2026-02-01T00:00:00+00:00"});
    // By the target of a scan of one of the host's servings.
    const auto agent = add_agent("web-a");
    // The link runs in steps: from the host to its serving on 8443, from there to the scan of that
    // host and port, from the scan to its target t-scan, and from the target to the renewal. The
    // renewal has neither host nor port, so it does not match directly.
    add_serving("shop.example", 8443, agent);
    add_scan("shop.example", 8443, std::nullopt, "2026-01-01T00:00:00.000000+00:00", agent,
             "external", std::nullopt, std::string("t-scan"));
    add_renewal({.target_id = "t-scan",
                 .hostname = std::nullopt,
                 .port = std::nullopt,
                 .started_at = "2026-01-15T00:00:00+00:00"});
    auto d = renewals(fleet);
    // Newest first puts the renewal of 1 February, found by the synthetic target, at index 0 and
    // the one found through the scan at index 1.
    ASSERT_EQ(d["renewals"].size(), 2u);
    EXPECT_EQ(d["renewals"][1]["started_at"], "2026-01-15T00:00:00+00:00");

    // Renaming the table makes the read of the renewals fail for real. The drawer still has to
    // come back with the asset's own fields and an empty list. The name is put back before the
    // checks, so the table is restored whatever they find.
    exec("ALTER TABLE renewals RENAME TO renewals_gone");
    d = renewals(fleet);
    exec("ALTER TABLE renewals_gone RENAME TO renewals");
    EXPECT_EQ(d["fleet_id"], fleet);
    EXPECT_EQ(d["hostname"], "shop.example");
    EXPECT_EQ(d["port"], 8443);  // the fleet asset's port is its serving's
    EXPECT_EQ(d["renewals"], json::array());
}

// The drawer's offers: which are shown, in which order, per fact.
TEST(DetailOffers, ByFacts) {
    using V = std::vector<std::string>;
    using manage_domain::row_state::RowActionKind;
    // A managed endpoint held by a healthy Vesko; unchanged, it gets Renew Now, Stop managing and
    // Assign a renewal profile. Each case alters a copy, so its label list can be read as the
    // difference from these three.
    m::OfferFacts base;
    base.hostname = "web.example";
    base.fleet_state = "fleet_managed";
    base.effective_proof_state = "served_observed";
    base.agent_status = "healthy";
    base.held_by_vesko = true;
    struct Case {
        const char* name;
        std::function<void(m::OfferFacts&)> change;
        V labels;
    };
    // Subject and time are shaped for the label: the blanks around CN=x are trimmed and the time
    // is cut to its date, which gives "Revoke the CN=x certificate issued by R3, expiring
    // 2030-01-02".
    api::ui::dto::CertificateRef cert;
    cert.id = "c1";
    cert.subject = "  CN=x  ";
    cert.issuer = "R3";
    cert.not_after = "2030-01-02T03:04:05Z";
    cert.revocable = true;
    // The labels are compared as a whole list, so an extra offer or a changed order fails just as
    // a missing one does.
    const std::vector<Case> cases{
        {"managed", [](auto&) {},
         V{"Renew Now", "Stop managing this endpoint", "Assign a renewal profile"}},
        {"unmanaged, no profile",
         [](auto& f) {
             // Being unmanaged swaps Stop managing for Promote, which comes last; the check after
             // the loop relies on that when it takes back().
             f.fleet_state = "fleet_unmanaged";
             f.is_san_member = true;
         },
         V{"Renew Now", "Promote"}},
        {"autopilot state gets neither demote nor promote",
         [](auto& f) { f.fleet_state = "fleet_autopilot"; },
         V{"Renew Now", "Assign a renewal profile"}},
        {"candidate, renewing, connected, scan card",
         [](auto& f) {
             // For a candidate the external probe takes the place of Renew Now. The scan offer
             // gets its text from primary_action_label, here "Check current cert", and Cancel
             // renewal ends the list while a renewal with an id is running.
             f.effective_proof_state = "candidate";
             f.renewing = true;
             f.renewal_id = "r1";
             f.vesko_connected = true;
             f.local_scanner_available = true;
             f.primary_action_kind = RowActionKind::Scan;
             f.primary_action_label = "Check current cert";
         },
         V{"Probe Now (external)", "Check current cert", "Stop managing this endpoint",
           "Assign a renewal profile", "Cancel renewal"}},
        {"failed first issuance renews a candidate",
         [](auto& f) {
             // Brings Renew Now back and removes the external probe, although the proof state is
             // still candidate.
             f.effective_proof_state = "candidate";
             f.failed_first_issuance = true;
         },
         V{"Renew Now", "Stop managing this endpoint", "Assign a renewal profile"}},
        {"suspended Vesko, not held, revocable certificate, one serving",
         [&](auto& f) {
             // With the Vesko suspended and the endpoint not held by it, Renew Now goes and Delete
             // this endpoint appears. Setting a profile id turns Assign a renewal profile into
             // Change renewal policy. The revoke offer comes from the revocable certificate.
             f.vesko_suspended = true;
             f.held_by_vesko = false;
             f.renewal_profile_id = "p1";
             f.certificates = {cert};
             f.vesko_id = "a1";
             f.serving_count = 1;
         },
         V{"Stop managing this endpoint", "Delete this endpoint", "Change renewal policy",
           "Revoke the CN=x certificate issued by R3, expiring 2030-01-02",
           "Set verification grace period"}},
        {"wildcard with hosts, autopilot on",
         [](auto& f) {
             // The list holds one host, which gives one Remove offer, followed by the offer to
             // attach another. Disable Autopilot is offered although renewal_policy_set was not
             // set, so turning it off does not depend on the policy that turning it on needs.
             f.hostname = "*.a.b";
             f.vesko_connected = true;
             f.autopilot_enabled = true;
             f.wildcard_hosts = std::vector<api::ui::dto::WildcardHost>{{"h1", "x.a.b", 443, {}}};
         },
         V{"Renew Now", "Stop managing this endpoint", "Disable Autopilot",
           "Assign a renewal profile", "Remove x.a.b", "Attach a host to this wildcard"}},
        {"enable autopilot needs health and a policy", [](auto& f) { f.renewal_policy_set = true; },
         V{"Renew Now", "Stop managing this endpoint", "Enable Autopilot",
           "Assign a renewal profile"}},
        {"manual delivery withholds autopilot",
         [](auto& f) {
             // The same facts as the case before plus manual delivery: this one addition removes
             // Enable Autopilot and leaves the other three offers as they were.
             f.renewal_policy_set = true;
             f.checklist_delivery_mode = "manual";
         },
         V{"Renew Now", "Stop managing this endpoint", "Assign a renewal profile"}},
        {"break-glass with both choices made",
         [](auto& f) {
             // With both checklist choices made, Emergency Renew is offered, and the key path
             // gives the adoption offer its text. Stop managing is missing because the endpoint is
             // in break-glass and not in the managed state.
             f.fleet_state = "fleet_break_glass";
             f.checklist_issuance_path = "acme";
             f.checklist_delivery_mode = "vesko_local";
             f.adoptable_key_path = "/k.pem";
         },
         V{"Renew Now", "Emergency Renew", "Adopt key from /k.pem", "Assign a renewal profile"}},
        {"break-glass with an undecided choice",
         [](auto& f) {
             // "undecided" is a stored value yet counts as no choice, so it is not enough for the
             // field to be set: Emergency Renew stays away.
             f.fleet_state = "fleet_break_glass";
             f.checklist_issuance_path = "acme";
             f.checklist_delivery_mode = "undecided";
         },
         V{"Renew Now", "Assign a renewal profile"}},
        {"mark verified with a renewal",
         [](auto& f) {
             // Mark Verified and Retry Verification are added at the end; they stand beside Renew
             // Now and do not replace it.
             f.primary_action_kind = RowActionKind::MarkVerified;
             f.renewal_id = "r1";
             f.retry_verification = true;
         },
         V{"Renew Now", "Stop managing this endpoint", "Assign a renewal profile",
           "Retry Verification", "Mark Verified"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time, or the change made by one case would carry over into the next.
        auto f = base;
        c.change(f);
        EXPECT_EQ(offer_labels(m::detail_offers(f)), c.labels);
    }
    // Promote without a profile carries none; the wildcard suffix drops "*.".
    auto f = base;
    f.fleet_state = "fleet_unmanaged";
    // Compared as text, so profile_id must be written out as null and may not be left out.
    EXPECT_EQ(
        api::ui::dto::to_text(m::detail_offers(f).back()),
        R"({"kind":"form","form":{"form":"adopt","profile_id":null},"label":"Promote","section":"management","glyph":"plus"})");
    f = base;
    f.hostname = "*.a.b";
    // Sets the optional to an empty list: a wildcard that has no hosts yet is still offered the
    // attach form, and it comes last.
    f.wildcard_hosts.emplace();
    EXPECT_NE(api::ui::dto::to_text(m::detail_offers(f).back()).find(R"("suffix":"a.b")"),
              std::string::npos);
    // A blank subject and an empty issuer each drop their part of the sentence. This change has to
    // come after the loop, because one of the cases captured cert by reference and reads it when
    // it is called.
    cert.subject = " ";
    cert.issuer = "";
    f = base;
    f.certificates = {cert};
    EXPECT_EQ(offer_labels(m::detail_offers(f)).back(),
              "Revoke the certificate expiring 2030-01-02");
}

TEST(DetailActions, MarkVerifiedBringsReviewActivity) {
    manage_domain::detail::ManageDetailAction card;
    card.primary_action_kind = manage_domain::row_state::RowActionKind::MarkVerified;
    card.primary_action_label = "Mark Verified";
    // Captures card by reference, so a second call after renewal_id is set shows the actions of
    // the changed card.
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& a : m::detail_actions(card, std::nullopt))
            out.push_back(api::ui::dto::to_text(a));
        return out;
    };
    // Without a renewal id verify_failed_renewal would have nothing to name, so that action is
    // left out and just the navigation remains, although the card's kind is MarkVerified.
    EXPECT_EQ(texts(), std::vector<std::string>{
                           R"({"kind":"navigate","target":"activity","label":"Review Activity"})"});
    card.renewal_id = "r1";
    EXPECT_EQ(
        texts(),
        (std::vector<std::string>{
            R"({"kind":"mutate","action":{"action":"verify_failed_renewal","renewal_id":"r1"},"label":"Mark Verified"})",
            R"({"kind":"navigate","target":"activity","label":"Review Activity"})"}));
}

// The facts each card case starts from: a managed endpoint on a healthy Vesko.
manage_domain::detail::DetailFacts managed_endpoint_facts() {
    // Together these facts give "No action required": the expiry is nearly six months after the 10
    // March that both tests use as now, the score is above 0, and a healthy Vesko can deliver.
    // Changing any default here shifts the starting point of both card tests, so a case may then
    // stop at another step than the one it names.
    manage_domain::detail::DetailFacts base;
    base.fleet_state = "fleet_managed";
    base.agent_status = "healthy";
    base.cert_not_after = "2026-09-01T00:00:00+00:00";
    base.issuance_path = "delegated_dns";
    base.delivery_mode = "vesko_local";
    base.vesko_enrolled = true;
    base.has_renewal_profile = true;
    base.proof_state = "served_observed";
    base.score = 90;
    return base;
}

// The Next action card: the first step that holds decides.
TEST(NextActionCard, FirstMatchingStepDecides) {
    namespace d = manage_domain::detail;
    // The clock is passed in, so the renewal window does not move with the day of the run: an
    // expiry of 20 March is nine and a half days off and due, that of 1 September is not.
    const auto now = *core::parse_rfc3339("2026-03-10T12:00:00Z");
    auto base = managed_endpoint_facts();
    struct Case {
        const char* name;
        std::function<void(d::DetailFacts&)> change;
        std::string title, readiness;
        std::vector<std::string> blockers;
    };
    // Taken from the function itself, so the test fixes where the message appears and not how it
    // is worded. It is expected as the blocker in the table and as the body in the check after the
    // loop.
    const std::string no_vesko = d::delivery_blocker_message(false, std::nullopt);
    // The last command's status is judged by the whole word before the colon: "install_failed:
    // disk full" adds a blocker, "install_failed_later: x" does not, though it begins alike. That
    // blocker changes neither title nor readiness, so a card can say "No action required" and
    // still list something.
    const std::vector<Case> cases{
        {"healthy", [](auto&) {}, "No action required", "Auto-ready", {}},
        {"score 0", [](auto& f) { f.score = 0; }, "Review mismatch", "Mismatch", {}},
        {"score 0 unmanaged falls through",
         [](auto& f) {
             // The mismatch step passes over an unmanaged endpoint even at a score of 0, and a
             // later step offers adoption instead.
             f.score = 0;
             f.fleet_state = "fleet_unmanaged";
         },
         "Adopt this endpoint",
         "Vesko connected",
         {}},
        {"failed latest empties the blockers",
         [](auto& f) {
             // latest is unset in the base, so the row is created here from its id before the
             // status is filled in. The degraded state is set along with it, and still no blocker
             // may appear beside "Renewal failed".
             f.latest.emplace(db::renewals::RenewalRow{
                 .id = core::RenewalId::stored("7d3f6a52-0000-4000-8000-000000000002")});
             f.latest->status = "failed";
             f.fleet_state = "fleet_degraded";
         },
         "Renewal failed",
         "Failed",
         {}},
        {"command failure blocker",
         [](auto& f) { f.last_command_status = "install_failed: disk full"; },
         "No action required",
         "Auto-ready",
         {"The last command dispatched to this service failed."}},
        {"no command blocker for a later failure",
         [](auto& f) { f.last_command_status = "install_failed_later: x"; },
         "No action required",
         "Auto-ready",
         {}},
        {"no delivery: the text twice",
         [](auto& f) {
             f.delivery_mode.reset();
             f.vesko_enrolled = false;
         },
         "No Vesko serves this endpoint",
         "No Vesko",
         {no_vesko}},
        {"no expiry",
         [](auto& f) { f.cert_not_after.reset(); },
         "Confirm certificate context",
         "Needs certificate data",
         {"No certificate expiry is currently recorded for this service."}},
        {"inside the window",
         [](auto& f) { f.cert_not_after = "2026-03-20T00:00:00Z"; },
         "Queue renewal now",
         "Ready to renew",
         {}},
        {"offline Vesko",
         [](auto& f) { f.agent_status = "disconnected"; },
         "Restore Vesko before renewal",
         "Vesko blocked",
         {"Vesko is enrolled but not healthy."}},
        {"break-glass without failures",
         [](auto& f) { f.fleet_state = "fleet_break_glass"; },
         "Emergency certificate in use",
         "Operator intervention",
         {}},
        {"in flight",
         [](auto& f) { f.has_active_renewal = true; },
         "Monitor renewal progress",
         "In progress",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = base;
        c.change(f);
        const auto card = d::derive_manage_detail_action(f, now);
        EXPECT_EQ(card.title, c.title);
        EXPECT_EQ(card.readiness_label, c.readiness);
        EXPECT_EQ(card.blockers, c.blockers);
    }
    auto f = base;
    f.delivery_mode.reset();
    f.vesko_enrolled = false;
    EXPECT_EQ(d::derive_manage_detail_action(f, now).body, no_vesko);
}

}  // namespace

// The card steps that read the latest renewal, its deployment, the
// verified-close evidence and the vantage verdict.
TEST(NextActionCard, RenewalDeploymentEvidenceAndVantageSteps) {
    namespace d = manage_domain::detail;
    namespace v = db::vantage;
    using K = manage_domain::row_state::RowActionKind;
    const auto now = *core::parse_rfc3339("2026-03-10T12:00:00Z");
    auto base = managed_endpoint_facts();
    // Parses the metadata here, so malformed JSON in a case throws at once and does not reach the
    // card as missing metadata.
    const auto renewal = [](std::string status, std::optional<std::string> meta = std::nullopt) {
        db::renewals::RenewalRow r{
            .id = core::RenewalId::stored("7d3f6a52-0000-4000-8000-000000000001")};
        r.status = std::move(status);
        if (meta) r.metadata = nlohmann::json::parse(*meta);
        return r;
    };
    // An in-flight DNS-01 order with the given metadata and last error.
    const auto dns_order = [&](std::string meta, std::optional<std::string> error = {}) {
        // Has to capture by copy: meta and error are parameters of dns_order and are gone by the
        // time the loop calls the returned function.
        return [=](d::DetailFacts& f) {
            f.has_active_renewal = true;
            f.latest = renewal("pending", meta);
            f.latest->status_detail = "dns_challenge_pending";
            f.latest->error_message = error;
        };
    };
    db::renewals::VerifiedCloseEvidence evidence;
    evidence.vantage = "external";
    // One hour before now, which the expected body shows as "1h ago".
    evidence.scanned_at = "2026-03-10T11:00:00+00:00";
    evidence.serial = "0a1b";
    // Longer than serial on purpose of telling them apart in the output: the card shows this one
    // in capitals, 0A1B2C.
    evidence.serial_der_hex = "0a1b2c";
    db::cert_deployments::CertDeploymentRow deployment{
        .renewal_id = core::RenewalId::stored("7d3f6a52-0000-4000-8000-000000000001")};
    deployment.verify_after = "2026-08-22T10:11:12.123456+00:00";
    deployment.attempt_count = 1;
    deployment.last_error = "  served fingerprint mismatch  ";

    // kind is the action behind the card's button. body_start is compared as a prefix, so long
    // texts need not be repeated in full. renewal_id says whether the card must carry an id and is
    // false unless a row sets it.
    struct Case {
        const char* name;
        std::function<void(d::DetailFacts&)> change;
        std::string title, readiness;
        K kind;
        std::string body_start;  // empty: not checked
        std::vector<std::string> blockers;
        bool renewal_id = false;
    };
    // The time in brackets is the one the last row gives to InternalNotCurrent. The text is
    // expected as a blocker, while that card keeps the title "No action required".
    const std::string recheck =
        "Waiting on the Vesko's next scan - the external view already shows a newer certificate "
        "than the last internal scan (2026-03-09T00:00:00+00:00) could have seen, so the two "
        "views are not yet comparable.";
    // In the DNS-01 row with two records, the check lists b first, where it found "x", but a comes
    // first among the challenges and found nothing, and the body speaks of a record not found yet.
    // Without any check the order's last error is used: "TXT record not found" gives a text of its
    // own, while "SERVFAIL" is quoted as the previous attempt.
    const std::vector<Case> cases{
        {"rolled back beats a score of 0 and break-glass",
         [&](auto& f) {
             // A score of 0 and break-glass each lead to a different card when set alone, so this
             // row fixes the order: the rollback is looked at before both.
             f.latest = renewal("rolled_back");
             // Source and reason are stored as codes and turned into a sentence. The next row
             // leaves both unset and gets "an unrecorded source" and "unknown" in their place.
             f.latest->rollback_source = "ostrel_verification";
             f.latest->rollback_reason = "served_wrong";
             f.score = 0;
             f.fleet_state = "fleet_break_glass";
         },
         "Certificate rolled back",
         "Rolled back",
         K::Activity,
         "Rolled back by Ostrel verification: after install the endpoint served a different "
         "certificate than the one deployed. The previous certificate is still in service.",
         {}},
        {"rolled back without source or reason",
         [&](auto& f) { f.latest = renewal("rolled_back"); },
         "Certificate rolled back",
         "Rolled back",
         K::Activity,
         "Rolled back by an unrecorded source: unknown.",
         {}},
        {"failed first issuance",
         [&](auto& f) {
             // add_endpoint must be the JSON value true. The next row has the text "true" instead
             // and gets the general failure card, which leads to Activity and carries no renewal
             // id.
             f.has_failed_renewal = true;
             f.latest = renewal("failed", R"({"add_endpoint": true})");
         },
         "First certificate not issued",
         "Retry available",
         K::Renew,
         "Fix the cause, then retry",
         {},
         true},
        {"add_endpoint as text is no first issuance",
         [&](auto& f) {
             f.has_failed_renewal = true;
             f.latest = renewal("failed", R"({"add_endpoint": "true"})");
         },
         "Renewal failed",
         "Operator intervention",
         K::Activity,
         "",
         {}},
        {"evidence offers Mark Verified",
         [&](auto& f) {
             // The evidence turns the offered action of a failed renewal from Activity into
             // MarkVerified, and the card then carries the renewal's id for it. The latest status
             // is timed_out here, so this step is not limited to the status "failed".
             f.has_failed_renewal = true;
             f.latest = renewal("timed_out");
             f.evidence = evidence;
         },
         "Review failure before retrying",
         "Operator intervention",
         K::MarkVerified,
         "The endpoint now serves the certificate this renewal issued - serial 0A1B2C, seen by "
         "external scan 1h ago.",
         {},
         true},
        {"DNS-01 without records",
         [&](auto& f) {
             // The renewal has no metadata and so no records to add; the card goes straight to
             // completing the order and keeps the DnsVerify action. The degraded fleet state does
             // not get in the way of an order in flight.
             f.has_active_renewal = true;
             f.fleet_state = "fleet_degraded";
             f.latest = renewal("pending");
             f.latest->status_detail = "dns_challenge_pending";
         },
         "Complete renewal",
         "Ready to complete",
         K::DnsVerify,
         "No DNS records are required",
         {},
         true},
        {"DNS-01 first checked record found nothing",
         dns_order(
             R"({"dns_challenges": [{"txt_record": "_acme-challenge.a", "txt_value": "v1"},
                                        {"txt_record": "_acme-challenge.b", "txt_value": "v2"}],
                     "dns_last_check": [{"record": "_acme-challenge.b", "expected": "v2", "found": ["x"]},
                                        {"record": "_acme-challenge.a", "expected": "v1", "found": []}]})"),
         "Add DNS TXT record",
         "Awaiting DNS",
         K::DnsVerify,
         "The last check did not find the record yet",
         {},
         true},
        {"DNS-01 no check, not-found error",
         dns_order(R"({"dns_challenges": [{"txt_record": "n"}]})", "TXT record not found"),
         "Add DNS TXT record",
         "Awaiting DNS",
         K::DnsVerify,
         "DNS record not detected yet",
         {},
         true},
        {"DNS-01 no check, other error",
         dns_order(R"({"dns_challenges": [{"txt_record": "n"}]})", "SERVFAIL"),
         "Add DNS TXT record",
         "Awaiting DNS",
         K::DnsVerify,
         "Previous attempt: SERVFAIL\n\n",
         {},
         true},
        {"failed check of the deployment",
         [&](auto& f) {
             // One attempt and a real error text together give the waiting card with its Scan
             // action. Each of the next two rows takes one of them away and falls back to
             // monitoring.
             f.has_active_renewal = true;
             f.deployment = deployment;
         },
         "Installed - waiting for a scan to confirm",
         "Awaiting confirmation",
         K::Scan,
         "The certificate is installed. The last check failed: ",
         {}},
        {"a deployment without attempts is only monitored",
         [&](auto& f) {
             f.has_active_renewal = true;
             f.deployment = deployment;
             f.deployment->attempt_count = 0;
         },
         "Monitor renewal progress",
         "In progress",
         K::Renewals,
         "",
         {}},
        {"a blank deployment error is only monitored",
         [&](auto& f) {
             f.has_active_renewal = true;
             f.deployment = deployment;
             // Nothing is left of this once blanks are trimmed, so it counts as no error although
             // the field is set.
             f.deployment->last_error = " \t";
         },
         "Monitor renewal progress",
         "In progress",
         K::Renewals,
         "",
         {}},
        {"edge stale",
         [](auto& f) { f.vantage = v::EdgeStale{}; },
         "Edge is serving a stale certificate",
         "Edge stale",
         K::Scan,
         "Korvane observed two",
         {"The external edge and the internal (Vesko) view disagree on the served certificate."}},
        {"vantage mismatch",
         [](auto& f) { f.vantage = v::Mismatch{}; },
         "External and internal views disagree",
         "Vantage mismatch",
         K::Scan,
         "",
         {"The external and internal vantage observe different certificates, not explained by "
          "delivery lag."}},
        {"one vantage with a time",
         [](auto& f) { f.vantage = v::ExternalNotCurrent{"2026-02-01T00:00:00+00:00"}; },
         "No action required",
         "Auto-ready",
         K::Renewals,
         "",
         {"No current external vantage - last external observation 2026-02-01T00:00:00+00:00. "
          "External posture is unverified until the Ostrel can probe this endpoint."}},
        {"one vantage with a time, check pending",
         [](auto& f) {
             // The same verdict as in the row before. The pending check swaps the blocker for one
             // that explains the gap by the recent install; title, readiness and action stay the
             // same.
             f.vantage = v::ExternalNotCurrent{"2026-02-01T00:00:00+00:00"};
             f.verification_pending = true;
         },
         "No action required",
         "Auto-ready",
         K::Renewals,
         "",
         {"Waiting on the Ostrel's post-install check - the certificate was installed and the "
          "Ostrel re-probes this endpoint shortly to confirm it is being served. Last external "
          "observation 2026-02-01T00:00:00+00:00, from before the install."}},
        {"never externally observed",
         [](auto& f) { f.vantage = v::ExternalNotCurrent{}; },
         "No action required",
         "Auto-ready",
         K::Renewals,
         "",
         {"This endpoint has never been externally observed - external posture is unverified "
          "until the Ostrel can probe it."}},
        {"awaiting the Vesko's scan",
         [](auto& f) { f.vantage = v::InternalNotCurrent{"2026-03-09T00:00:00+00:00"}; },
         "No action required",
         "Auto-ready",
         K::Renewals,
         "",
         {recheck}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = base;
        c.change(f);
        const auto card = d::derive_manage_detail_action(f, now);
        EXPECT_EQ(card.title, c.title);
        EXPECT_EQ(card.readiness_label, c.readiness);
        EXPECT_EQ(card.primary_action_kind, c.kind);
        // The body is streamed because EXPECT_TRUE by itself would report just that the prefix did
        // not match.
        if (!c.body_start.empty()) {
            EXPECT_TRUE(card.body.starts_with(c.body_start)) << card.body;
        }
        EXPECT_EQ(card.blockers, c.blockers);
        // Compares presence alone; the value of the id is checked after the loop.
        EXPECT_EQ(card.renewal_id.has_value(), c.renewal_id) << card.renewal_id.value_or("");
    }

    // The deployment's next check: its time cut before the fraction, attempt + 1.
    auto f = base;
    f.has_active_renewal = true;
    // attempt_count is the number of attempts made, so 1 announces attempt 2. The T becomes a
    // blank and the time ends before the fraction: "2026-08-22T10:11:12.123456+00:00" is shown as
    // "2026-08-22 10:11:12", the zone being cut off with the fraction.
    f.deployment = deployment;
    EXPECT_NE(d::derive_manage_detail_action(f, now).body.find(
                  " Next check (attempt 2) at 2026-08-22 10:11:12. A scan now"),
              std::string::npos);
    // With no fraction there is nothing to cut at, so the zone stays in the text.
    f.deployment->verify_after = "2026-08-22T10:11:12+00:00";
    EXPECT_NE(d::derive_manage_detail_action(f, now).body.find("at 2026-08-22 10:11:12+00:00."),
              std::string::npos);

    // The records of a DNS-01 order, with what the last check found at each.
    f = base;
    f.has_active_renewal = true;
    // Record a has a text value and a check that found "old" where "v1" was expected. Record b has
    // the number 7 as its value and no check at all. It is kept, with an empty value, and not
    // dropped. The status is queued, where the rows above use pending, and the DNS card appears
    // for both.
    f.latest =
        renewal("queued",
                R"({"dns_challenges": [{"txt_record": "_acme-challenge.a", "txt_value": "v1"},
                               {"txt_record": "_acme-challenge.b", "txt_value": 7}],
            "dns_last_check": [{"record": "_acme-challenge.a", "expected": "v1", "found": ["old"]}]})");
    f.latest->status_detail = "dns_challenge_pending";
    const auto dns = d::derive_manage_detail_action(f, now);
    ASSERT_EQ(dns.dns_txt_records.size(), 2u);
    EXPECT_EQ(dns.dns_txt_records[0].name, "_acme-challenge.a");
    EXPECT_EQ(dns.dns_txt_records[0].found, std::optional(std::vector<std::string>{"old"}));
    EXPECT_EQ(dns.dns_txt_records[1].value, "");
    // No value means that the record was not checked; an empty list would mean that a check ran
    // and found nothing.
    EXPECT_EQ(dns.dns_txt_records[1].found, std::nullopt);
    EXPECT_TRUE(dns.body.starts_with("The last check found a different value")) << dns.body;
    EXPECT_EQ(dns.renewal_id, std::optional<std::string>("7d3f6a52-0000-4000-8000-000000000001"));

    // A plain failed renewal carries its id and its raw message.
    f = base;
    // has_failed_renewal stays as in the base; the failed status of the latest renewal is enough
    // for this card. Its error message goes into the body unchanged, set off by blank lines.
    f.latest = renewal("failed");
    f.latest->error_message = "rate limited";
    f.fleet_state = "fleet_degraded";
    const auto failed = d::derive_manage_detail_action(f, now);
    EXPECT_EQ(failed.body,
              "Last renewal failed:\n\nrate limited\n\nClick Retry to start a fresh certificate "
              "request.");
    EXPECT_TRUE(failed.blockers.empty());
    EXPECT_EQ(failed.renewal_id, f.latest->id);
}

// A wildcard header's card: texts of the wildcard state, the derived
// card's blockers, records and renewal, never its body.
TEST(NextActionCard, WildcardCardKeepsBlockersNotBody) {
    namespace d = manage_domain::detail;
    // Title and body are filled with texts of their own so that the checks can tell whether one of
    // them leaks into the wildcard card. Blockers, renewal id and records are what has to be
    // carried over.
    d::ManageDetailAction derived;
    derived.title = "No action required";
    derived.body = "derived body";
    derived.blockers = {"b1"};
    derived.renewal_id = "r1";
    derived.dns_txt_records = {{"n", "v", std::nullopt}};
    struct Case {
        std::string_view category;
        std::string readiness, readiness_class, body_start;
    };
    // The category picks readiness, class and body. "attention" and "not_serving" share the class
    // "warning", so the class alone does not tell them apart.
    for (const auto& c : std::vector<Case>{
             {"attention", "Renewal due", "warning", "This certificate is due for renewal."},
             {"not_serving", "Waiting for a host", "warning", "No host is presenting"},
             {"healthy", "Ready", "ready", "The hosts under this certificate are serving it."}}) {
        SCOPED_TRACE(c.category);
        // The card's title, button label and action kind have to come from this state. Its label
        // differs from the derived title, so a mix-up would show.
        manage_domain::row_state::ManageRowState state{
            c.category, "row-x", "Wildcard label", "Renew Now",
            manage_domain::row_state::RowActionKind::Renew};
        const auto card = d::wildcard_detail_action(state, derived);
        EXPECT_EQ(card.title, "Wildcard label");
        EXPECT_EQ(card.primary_action_label, "Renew Now");
        EXPECT_EQ(card.primary_action_kind, manage_domain::row_state::RowActionKind::Renew);
        EXPECT_EQ(card.readiness_label, c.readiness);
        EXPECT_EQ(card.readiness_class, c.readiness_class);
        EXPECT_TRUE(card.body.starts_with(c.body_start)) << card.body;
        EXPECT_EQ(card.blockers, derived.blockers);
        EXPECT_EQ(card.renewal_id, derived.renewal_id);
        EXPECT_EQ(card.dns_txt_records.size(), 1u);
    }
}
