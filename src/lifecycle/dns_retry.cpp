#include "lifecycle/dns_retry.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/renewal_profiles.hpp"
#include "db/store_support.hpp"
#include "services/renewal.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
constexpr auto kTimeout = std::chrono::seconds(300);
constexpr const char* kTimeoutReason =
    "DNS verification timed out - TXT record not found within 5 minutes. Start again with Renew "
    "Now; the record value will change.";

struct DnsRetryRow {
    std::string id;
    std::optional<std::string> hostname;
    std::optional<nlohmann::json> metadata;
    std::string started_at;
};

std::vector<DnsRetryRow> select_parked(db::Pool& pool) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto r = db::cached(tx,
                            "SELECT id::text, hostname, metadata::text, started_at FROM renewals"
                            " WHERE status IN ('pending', 'queued')"
                            " AND status_detail = 'dns_challenge_pending' AND metadata IS NOT NULL"
                            " ORDER BY started_at");
        std::vector<DnsRetryRow> out;
        for (const auto& row : r) {
            DnsRetryRow d;
            d.id = row[0].as<std::string>();
            d.hostname = db::store_support::nullable_text(row[1]);
            if (!row[2].is_null()) {
                auto meta = nlohmann::json::parse(row[2].c_str(), nullptr, false);
                if (!meta.is_discarded()) d.metadata = std::move(meta);
            }
            d.started_at = row[3].is_null() ? "" : row[3].as<std::string>();
            out.push_back(std::move(d));
        }
        return out;
    });
}

std::optional<std::string> lookup_host(const DnsRetryRow& row) {
    if (row.hostname) return row.hostname;
    const auto& meta = *row.metadata;
    if (meta.is_object()) {
        auto it = meta.find("domains");
        if (it != meta.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
            return (*it)[0].get<std::string>();
    }
    return std::nullopt;
}

DnsTimeoutGate timeout_gate(db::Pool& pool, const DnsRetryRow& row) {
    auto host = lookup_host(row);
    if (!host) return DnsTimeoutGate::applies;
    auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(pool, *host);
    if (const auto* err = lookup.failed()) {
        logging::warn(kTarget,
                      "DNS retry: renewal profile unreadable; not applying the timeout this tick",
                      {{"renewal_id", row.id}, {"error", *err}});
        return DnsTimeoutGate::profile_unreadable;
    }
    if (const auto* profile = lookup.found();
        profile && db::renewal_profiles::is_manual_dns01_lane(profile->issuance_path))
        return DnsTimeoutGate::manual_lane;
    return DnsTimeoutGate::applies;
}

}  // namespace

void retry_dns_verifications(AppState& state) {
    auto rows = select_parked(*state.pool);
    if (rows.empty()) return;
    const auto now = state.clock->now();
    for (const auto& row : rows) {
        if (!row.metadata) continue;
        if (timeout_gate(*state.pool, row) != DnsTimeoutGate::applies) continue;
        auto started = core::parse_rfc3339(row.started_at);
        if (!started || now - *started <= kTimeout) continue;
        logging::warn(kTarget, "DNS verification timed out after 5 minutes",
                      {{"renewal_id", row.id}});
        try {
            services::renewal::fail_renewal_and_abandon_vesko_leg(
                state, row.id, std::string(kTimeoutReason), std::string("lifecycle"),
                std::string("dns_timeout"));
        } catch (const std::exception& e) {
            logging::warn(kTarget, "failed to mark timed-out renewal failed",
                          {{"renewal_id", row.id}, {"error", core::outermost_message(e)}});
        }
    }
}

}  // namespace lifecycle
