// Attaching a host to a wildcard certificate's row (after checking that it
// answers and serves a matching certificate) and detaching it again.
#include "api/ui/manage_actions/wildcard.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/watchlist.hpp"
#include "health/liveness.hpp"
#include "manage_domain/serving.hpp"
#include "services/commands.hpp"

namespace api::ui::manage_actions {
namespace {

constexpr std::uint16_t kPort = 443;

// Both arms call this before anything else, so a row whose hostname lacks the "*." prefix is
// refused with 409 before any probe, write or audit entry.
void require_wildcard(const ActionContext& ctx) {
    if (!ctx.asset.hostname.starts_with("*."))
        throw refusal(409, ctx.asset.hostname + " is not a wildcard", "not_wildcard");
}

// "*.example.com" gives "example.com"; a name without the prefix comes back unchanged. The zone
// has no leading dot, so callers that match suffixes put one in front themselves.
std::string zone_of(const std::string& wildcard) {
    return wildcard.starts_with("*.") ? wildcard.substr(2) : wildcard;
}

// Upper-case letters are left out because the caller passes a host that is already lower-cased.
// Non-ASCII bytes and a nested "*" fail here too.
bool label_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Works by peeling the zone off the full hostname and checking what is left. With "*.example.com",
// "api.example.com" leaves the label "api" and is accepted, while "a.b.example.com" leaves "a.b"
// and is refused. A bare "api" is refused as well: the zone is never appended for the operator.
// The value returned is the whole hostname, not the label.
std::variant<std::string, ZoneLabelRefusal> validate_zone_label(std::string_view input,
                                                                const std::string& wildcard) {
    const auto zone = zone_of(wildcard);
    const auto host = core::normalize_hostname(input);
    const std::string enter =
        "enter the host label to put under " + wildcard + ", like host." + zone;
    if (host.empty()) return ZoneLabelRefusal{enter};
    // The leading dot makes the match stop at a label boundary: "badexample.com" ends with
    // "example.com" but not with ".example.com". It also keeps the bare zone "example.com" from
    // passing.
    const std::string suffix = "." + zone;
    if (!host.ends_with(suffix))
        return ZoneLabelRefusal{host + " is not directly under " + wildcard +
                                " - enter one label, like host." + zone};
    // Input such as ".example.com" would leave an empty label. It has to be turned away here,
    // since front() and back() below are undefined on an empty string.
    if (host == suffix) return ZoneLabelRefusal{enter};
    const auto label = host.substr(0, host.size() - suffix.size());
    if (label.find('.') != std::string::npos)
        return ZoneLabelRefusal{host + " has more than one label under " + wildcard +
                                " - a wildcard covers exactly one"};
    // 63 characters is the DNS limit for one label. Hyphens are allowed inside a label but not at
    // either end, so "a-b" passes and "-ab" does not.
    const bool bad = label.size() > 63 || label.front() == '-' || label.back() == '-' ||
                     !std::all_of(label.begin(), label.end(), label_char_ok);
    if (bad)
        return ZoneLabelRefusal{host + " is not a valid hostname under " + wildcard +
                                " - letters, digits and hyphens only, no spaces"};
    return host;
}

// The watchlist entry hangs on the id of the hostname record, so the record must exist first.
// Calling this again for a host that already has an entry returns early and adds nothing.
void record_monitored_endpoint(db::Pool& pool, const std::string& hostname) {
    const auto record = db::hostname_records::ensure(pool, hostname, "scan");
    if (db::watchlist::find_watchlist_by_target(pool, record.id)) return;
    core::with_context("insert_watchlist", [&] {
        db::watchlist::insert_watchlist(pool, core::new_uuid_v4(), record.id, std::nullopt,
                                        std::nullopt);
    });
}

// Runs its checks from cheapest to dearest: the row, the typed name, a liveness probe, then the
// TLS probe. Nothing is stored for monitoring until all of them pass. Refusals from the two probes
// are logged and audited before they are thrown; a bad name is simply answered with 400.
ActionResult run_arm(const ActionContext& ctx, const ma::WildcardAddHost& a) {
    require_wildcard(ctx);
    const auto& wildcard = ctx.asset.hostname;
    auto checked = validate_zone_label(a.hostname, wildcard);
    if (auto* r = std::get_if<ZoneLabelRefusal>(&checked)) throw refusal(400, r->message);
    const auto host = std::get<std::string>(checked);

    // Probes the same port that the TLS check and the scan command use, so a host that answers
    // only on another port is not accepted.
    const auto live = liveness::probe_host(host, kPort, 5);
    // Refused must be handled before the general test below: it also differs from Online, and
    // would otherwise be reported as "Offline" without its reason.
    if (live.status == liveness::LivenessStatus::Refused) {
        logging::warn(kLogTarget, "wildcard-add-host: address refused",
                      {{"hostname", host}, {"reason", live.refused}});
        db::audit::audit_command_refusal(ctx.pool, ctx.actor, "wildcard_add_host", host, kPort,
                                         "address_refused", "liveness probe: " + live.refused);
        throw refusal(409, host + " is not probed: " + live.refused, "address_refused", true);
    }
    if (live.status != liveness::LivenessStatus::Online) {
        // Only a failed name lookup gets its own code, dns_not_found; every other status that is
        // not Online is reported as offline.
        const bool dns = live.status == liveness::LivenessStatus::DnsNotFound;
        const std::string status = dns ? "DnsNotFound" : "Offline";
        logging::warn(kLogTarget, "wildcard-add-host: liveness probe failed",
                      {{"hostname", host}, {"status", status}});
        const std::string code = dns ? "dns_not_found" : "offline";
        db::audit::audit_command_refusal(ctx.pool, ctx.actor, "wildcard_add_host", host, kPort,
                                         code, "liveness probe: " + status);
        throw refusal(409, host + " could not be reached to verify its certificate", code, true);
    }
    // Holds the reason for a mismatch; empty means the certificate matched. An exception from the
    // probe is turned into a reason as well, so a check that could not finish blocks the host just
    // as a wrong certificate does.
    std::optional<std::string> mismatch;
    try {
        mismatch = manage_domain::serving::tls_probe_wildcard_match(host, kPort, wildcard);
    } catch (const std::exception&) {
        mismatch = "TLS probe task failed";
    }
    if (mismatch) {
        logging::warn(kLogTarget, "wildcard-add-host: TLS probe failed",
                      {{"hostname", host}, {"reason", *mismatch}});
        db::audit::audit_command_refusal(ctx.pool, ctx.actor, "wildcard_add_host", host, kPort,
                                         "cert_mismatch", *mismatch);
        // The operator gets this general sentence, while the probe's exact reason goes to the log
        // and the audit entry.
        throw refusal(409, host + " does not serve a certificate matching " + wildcard,
                      "cert_mismatch", true);
    }
    // A failure to record is logged and does not end the action: the scan, the audit entry and the
    // Ok answer still follow.
    try {
        record_monitored_endpoint(ctx.pool, host);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "wildcard-add-host: could not record the host for monitoring",
                      {{"hostname", host}, {"error", e.what()}});
    }
    // The agent is looked up by the wildcard's hostname, not the new host's. Without one, no scan
    // is sent and the audit detail carries null for scan_dispatched_to.
    std::optional<std::string> agent;
    drop_failure([&] { agent = manage_domain::serving::fleet_asset_agent_id(ctx.pool, wildcard); });
    if (agent)
        drop_failure([&] {
            wire::command::v1::ScanTarget cmd;
            cmd.hostname = host;
            cmd.port = kPort;
            services::commands::dispatch(ctx.state, core::AgentId::stored(*agent), std::move(cmd));
        });
    const nlohmann::json detail = {
        {"hostname", host},
        {"scan_dispatched_to", agent ? nlohmann::json(*agent) : nlohmann::json(nullptr)},
        {"wildcard", wildcard}};
    audit(ctx, "wildcard_host_added", detail);
    if (ctx.state.activity)
        drop_failure([&] {
            ctx.state.activity->emit_event(
                activity::Severity::Info, activity::EventCategory::Lifecycle,
                "Added " + ticked(host) + " to wildcard " + ticked(wildcard) + " by " +
                    actor_name(ctx.actor),
                host, ctx.fleet_id, nlohmann::ordered_json::parse(detail.dump()));
        });
    return dto::action_result::Ok{};
}

// Undoes the watchlist part of adding a host. The three refusals run from unknown id (404) through
// wrong zone to never attached (both 409), so the operator learns which one applies before
// anything is deleted.
ActionResult run_arm(const ActionContext& ctx, const ma::WildcardRemoveHost& a) {
    require_wildcard(ctx);
    const auto& wildcard = ctx.asset.hostname;
    const auto record = db::hostname_records::get_by_id(ctx.pool, a.target_id);
    if (!record) throw refusal(404, "no covered endpoint " + a.target_id);
    // The target id comes from the request, so this ties it to the wildcard being acted on;
    // without it the action could drop the monitoring of a host in another zone.
    if (!core::ascii_lower(record->hostname).ends_with("." + zone_of(wildcard)))
        throw refusal(409, record->hostname + " is not covered by wildcard " + wildcard,
                      "not_covered");
    if (!db::watchlist::find_watchlist_by_target(ctx.pool, record->id))
        throw refusal(409,
                      record->hostname + " is covered by " + wildcard +
                          " but was never added to it - there is nothing to remove",
                      "not_attached");
    // Deletes by target, so every watchlist row of this host goes, while the hostname record
    // itself stays. The statement commits on its own, and a failure further down does not bring
    // the rows back.
    core::with_context("delete_watchlist", [&] {
        ctx.pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("DELETE FROM watchlist WHERE target_id = $1", record->id);
        });
    });
    const nlohmann::json detail = {{"hostname", record->hostname}, {"wildcard", wildcard}};
    // The replace handler swaps invalid UTF-8 for a substitute character. A plain dump() would
    // throw on such bytes, after the rows are already gone.
    audit_text(ctx, "wildcard_host_removed",
               detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), record->id);
    if (ctx.state.activity)
        drop_failure([&] {
            ctx.state.activity->emit_event(
                activity::Severity::Info, activity::EventCategory::Lifecycle,
                "Removed " + ticked(record->hostname) + " from wildcard " + ticked(wildcard) +
                    " by " + actor_name(ctx.actor),
                record->hostname, ctx.fleet_id, nlohmann::ordered_json::parse(detail.dump()));
        });
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
