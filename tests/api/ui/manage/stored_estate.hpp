#pragma once
// A fresh store with the Manage list's query helpers, and a small stored
// estate whose rows each reach one state through the real row read,
// grouping and DTO conversion.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/text.hpp"
#include "api/ui/manage/list.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/divergence_reviews.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/servings.hpp"
#include "http/envelope.hpp"
#include "support/store_test.hpp"

namespace managetest::stored {

namespace m = api::ui::manage;
using api::ui::dto::ManagePage;
using api::ui::dto::to_text;

inline const core::TimePoint kNow = *core::parse_rfc3339("2026-03-10T12:00:00Z");

class ManageListPage : public testsupport::StoreTest {
  protected:
    ManagePage page(const std::string& query) {
        return m::build_manage_page(pool(), m::read_manage_query(query), kNow);
    }
    // The 400 text of a refused query, or "" when it was accepted.
    std::string refusal(const std::string& query) {
        try {
            page(query);
            return "";
        } catch (const http::ApiError& e) {
            EXPECT_EQ(e.status, 400) << query;
            return e.body();
        }
    }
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

inline std::string rows_text(const ManagePage& p) {
    std::string out;
    for (const auto& r : p.rows) out += to_text(r) + "\n";
    return out;
}

class ManageEstate : public ManageListPage {
  protected:
    std::string agent_;
    std::string profile_;
    core::TimePoint now_ = std::chrono::system_clock::now();

    void SetUp() override {
        ManageListPage::SetUp();
        if (IsSkipped()) return;
        agent_ = add_agent("vesko-a");
        profile_ = db::store_support::new_uuid();
        exec(
            "INSERT INTO renewal_profiles (id, name, email, issuance_path, delivery_mode)"
            " VALUES ($1::uuid, 'default', 'ops@example.test', 'delegated_dns', 'vesko_local')",
            profile_);
    }
    std::string in_days(int days) {
        return core::format_canonical(now_ + std::chrono::hours(24 * days));
    }
    // The agent serves the host (with its delivery mode) and has proven it.
    void served_host(const std::string& host, bool managed) {
        db::servings::upsert_from_scan(pool(), host, 443, agent_, core::format_canonical(now_));
        grant_name(host, agent_, "carried_over");
        exec("UPDATE servings SET delivery_mode = 'vesko_local' WHERE hostname = $1", host);
        exec(
            "UPDATE hostname_records SET proof_state = 'served_observed', fleet_state = $2,"
            " renewal_policy_id = $3::uuid WHERE hostname = $1",
            host, managed ? "fleet_managed" : "fleet_unmanaged",
            managed ? std::optional(profile_) : std::nullopt);
    }
    // A certificate the agent holds on disk and that an external probe saw served.
    void cert_served(const std::string& fp, const std::vector<std::string>& names, int days,
                     int score) {
        cert_held(fp, names, days, agent_, -60);
        for (const auto& n : names)
            add_scan(n, 443, fp, core::format_canonical(now_ - std::chrono::hours(1)), std::nullopt,
                     "external", score);
    }
    // A certificate file `holder` keeps on disk, issued `from_days` from now.
    void cert_held(const std::string& fp, const std::vector<std::string>& names, int days,
                   const std::string& holder, int from_days) {
        db::certificates::Sighting s;
        s.fingerprint = "sha256:" + fp;
        s.serial = fp;
        s.subject = names.front();
        s.issuer = "CN=Test CA";
        s.not_before = in_days(from_days);
        s.not_after = in_days(days);
        std::string sans = "[";
        for (const auto& n : names) sans += (sans.size() > 1 ? ",\"" : "\"") + n + "\"";
        s.sans = sans + "]";
        s.source = "agent_discovery";
        s.vesko_id = holder;
        s.cert_file_path = "/etc/ssl/" + fp + ".pem";
        db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
    // The endpoint's inventory asset names a probe scan holding `findings`
    // (JSON text, or none) and `cert_info` as its last one.
    void last_probe(const std::string& fleet_id, const std::string& host, const Opt& findings,
                    const Opt& cert_info = {}) {
        const auto asset =
            db::inventory::upsert_inventory_asset(pool(), host, 443, "inventory_active");
        db::inventory::link_fleet_inventory(pool(), fleet_id, asset);
        const auto scan = add_scan(host, 443, std::nullopt,
                                   core::format_canonical(now_ - std::chrono::minutes(5)));
        exec("UPDATE scans SET findings = $2, cert_info = $3 WHERE id = $1", scan, findings,
             cert_info);
        exec("UPDATE inventory_assets SET last_probe_scan_id = $2 WHERE id = $1", asset, scan);
    }
    // A peer-verification review of `agent` for `resource`, stamped `updated_at`.
    void peer_review(const std::string& agent, const std::string& resource,
                     const std::string& peer_sans, const std::string& updated_at) {
        const auto id = db::divergence_reviews::record_verifier_divergence_review(
            pool(), testsupport::typed_agent(agent), "peer_verify", "enforce", resource,
            nlohmann::json::parse(peer_sans), "sha256:" + resource, std::nullopt, std::nullopt,
            false, true, "untrusted peer", updated_at, "audit-1");
        exec("UPDATE verifier_divergence_reviews SET updated_at = $2 WHERE id = $1", id,
             updated_at);
    }
    // Untracked, due for renewal, mismatched, and a group of three names
    // under one certificate (two of them covered).
    void each_state() {
        served_host("untracked.example", false);
        cert_served("u1", {"untracked.example"}, 80, 90);
        served_host("renew.example", true);
        cert_served("r1", {"renew.example"}, 10, 90);
        served_host("mismatch.example", true);
        cert_served("m1", {"mismatch.example"}, 80, 0);
        served_host("shop.example", true);
        served_host("shop-a.example", false);
        served_host("shop-b.example", false);
        cert_served("s1", {"shop.example", "shop-a.example", "shop-b.example"}, 80, 90);
    }
    // `host` served under the current certificate, and by a second Vesko
    // ("edge-b", returned) that still holds the lineage's previous one.
    std::string lagging_replica(const std::string& host) {
        served_host(host, true);
        cert_served("curr", {host}, 80, 90);
        const auto edge = add_agent("edge-b");
        db::servings::upsert_from_scan(pool(), host, 443, edge,
                                       core::format_canonical(now_ - std::chrono::hours(2)));
        confirm_serving(edge, host);
        cert_held("prev", {host}, 20, edge, -80);
        // The edge last reported its file before the current certificate was seen.
        exec(
            "UPDATE certificate_observations SET discovered_at = $2, last_observed_at = $2"
            " WHERE agent_id = $1::uuid",
            edge, core::format_canonical(now_ - std::chrono::hours(3)));
        return edge;
    }
    // The operator declared, through the Ostrel, that the agent serves the
    // name: a copy it holds is then a replica, not a claim.
    void confirm_serving(const std::string& agent, const std::string& host) {
        add_command(agent, "declare_serving",
                    nlohmann::json{{"hostname", host}, {"port", 443}}.dump(), "completed");
    }
    const api::ui::dto::ManageRow* row(const ManagePage& p, const std::string& host) {
        for (const auto& r : p.rows) {
            if (r.hostname == host) return &r;
            for (const auto& c : r.covered)
                if (c.hostname == host) return &c;
        }
        return nullptr;
    }
};

}  // namespace managetest::stored
