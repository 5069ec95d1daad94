/*
 * Answers three dashboard requests about a single endpoint by turning database rows into drawer
 * DTOs. Each handler checks the caller's capability, then hands the pool and the path's fleet id
 * to a builder, which loads the fleet asset first and follows the ids on that row to the scan,
 * reviews or agent. The findings builder passes one enriched list through scoring, the breakdown
 * and the output rows. The time is read once per request and passed down, and nothing is kept
 * between requests.
 */
#include "api/ui/manage/drawers.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/command_enrichment.hpp"
#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/offers.hpp"
#include "api/ui/time.hpp"
#include "auth/extract.hpp"
#include "core/text.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/commands.hpp"
#include "db/fleet/divergence_reviews.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/scans.hpp"
#include "http/envelope.hpp"
#include "manage_domain/endpoint_card.hpp"
#include "manage_domain/findings.hpp"
#include "scoring/findings.hpp"

namespace api::ui::manage {

namespace {

// Handed to the renewals query as its limit, so no further rows are fetched.
constexpr std::size_t kDrawerRenewals = 10;
// Applied in memory after the read, because the pending commands query is given no limit.
constexpr std::size_t kDrawerCommands = 10;
constexpr std::int64_t kDrawerPeerReviews = 5;

std::optional<std::string> rfc3339(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return api::ui::time::to_rfc3339_utc(*text);
}

// Gives its callers nothing to test, so a refusal can reach them only as an exception. It must
// stay the first statement of each handler, ahead of the reads.
void require_dashboard(AppState& state, const http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
}

// The scan the endpoint's inventory asset names as its last probe; none
// when any link is missing.
std::optional<db::scans::ScanRow> last_probe_scan(db::Pool& pool,
                                                  const db::inventory::FleetAssetRow& asset) {
    // A missing link yields no scan, but a read that fails throws on to the caller; the two must
    // not be merged, or a database error would look like an endpoint that was never probed.
    if (!asset.inventory_asset_id) return std::nullopt;
    const auto inventory = db::inventory::get_inventory_asset(pool, *asset.inventory_asset_id);
    if (!inventory || !inventory->last_probe_scan_id) return std::nullopt;
    return db::scans::get_scan(pool, *inventory->last_probe_scan_id);
}

nlohmann::json json_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    // The false argument makes a syntax error come back as a discarded value instead of an
    // exception. That value is swapped for a plain null, so absent text and broken text such as
    // "{" look the same to the checks.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

// The scan's findings with the Ostrel's own checks added; no scan, none.
std::vector<scoring::Finding> enriched_findings(const std::optional<db::scans::ScanRow>& scan,
                                                const std::string& hostname) {
    std::vector<scoring::Finding> list;
    // Returning here also skips the enrichment, so an endpoint without a scan is not judged on
    // null facts.
    if (!scan) return list;
    if (scan->findings) {
        try {
            // The list is assigned only once read_findings has returned, so a throw leaves it
            // empty, not half filled.
            list = scoring::read_findings(*scan->findings);
        } catch (const std::exception&) {
            // an unreadable list counts as none; the checks below still run
        }
    }
    const nlohmann::json facts = {{"certificate", json_or_null(scan->cert_info)},
                                  {"ciphers", json_or_null(scan->ciphers)}};
    scoring::enrich_findings(list, hostname, facts);
    return list;
}

dto::FindingStatus status_dto(scoring::FindingStatus s) {
    switch (s) {
        case scoring::FindingStatus::Pass:
            return dto::FindingStatus::pass;
        case scoring::FindingStatus::Fail:
            return dto::FindingStatus::fail;
        case scoring::FindingStatus::Warn:
            return dto::FindingStatus::warn;
        // Leaves the switch for the shared return below, which also catches a value outside the
        // enum. With no default label, compilers that check switches can point out a newly added
        // status.
        case scoring::FindingStatus::Info:
            break;
    }
    return dto::FindingStatus::info;
}

dto::FindingSeverity severity_dto(scoring::Severity s) {
    switch (s) {
        case scoring::Severity::Critical:
            return dto::FindingSeverity::critical;
        case scoring::Severity::High:
            return dto::FindingSeverity::high;
        case scoring::Severity::Medium:
            return dto::FindingSeverity::medium;
        case scoring::Severity::Low:
            return dto::FindingSeverity::low;
        case scoring::Severity::Info:
            break;
    }
    return dto::FindingSeverity::info;
}

dto::PeerVerificationEntry peer_entry(
    const db::divergence_reviews::VerifierDivergenceReviewRow& r) {
    dto::PeerVerificationEntry e;
    e.reason = r.reason;
    // The peer is the first URI name. If the value is not an array, is empty or starts with
    // something other than a string, the field keeps its default.
    const auto& sans = r.peer_uri_sans;
    if (sans.is_array() && !sans.empty() && sans.front().is_string())
        e.peer = sans.front().get<std::string>();
    // The range is tested before the cast because narrowing would wrap: 3000000000 would turn into
    // -1294967296, whereas here it is shown as 2147483647.
    const bool fits = r.occurrence_count >= std::numeric_limits<std::int32_t>::min() &&
                      r.occurrence_count <= std::numeric_limits<std::int32_t>::max();
    e.occurrence_count = fits ? static_cast<std::int32_t>(r.occurrence_count)
                              : std::numeric_limits<std::int32_t>::max();
    e.status = r.status;
    return e;
}

// The five most recently updated reviews of the endpoint's Vesko; a failed
// read of this side view lists none.
std::vector<dto::PeerVerificationEntry> peer_verification(
    db::Pool& pool, const db::inventory::FleetAssetRow& asset) {
    std::vector<dto::PeerVerificationEntry> out;
    if (!asset.agent_id) return out;
    try {
        for (const auto& r : db::divergence_reviews::list_verifier_divergence_reviews_for_agent(
                 pool, core::AgentId::stored(*asset.agent_id), kDrawerPeerReviews))
            out.push_back(peer_entry(r));
    } catch (const std::exception&) {
        // An exception part way through the loop may leave entries already added; clearing them
        // keeps the rule of a whole list or none.
        out.clear();
    }
    return out;
}

}  // namespace

// Labels are matched by exact text, including case, so renaming a tier in scoring without changing
// this chain makes the findings drawer throw.
dto::Tier tier_dto(std::string_view label) {
    if (label == "Exceptional") return dto::Tier::exceptional;
    if (label == "Strong") return dto::Tier::strong;
    if (label == "Adequate") return dto::Tier::adequate;
    if (label == "Weak") return dto::Tier::weak;
    if (label == "Failing") return dto::Tier::failing;
    throw std::logic_error("scoring::tier() produced an unknown tier name: " + std::string(label));
}

// Throws when there is no row, so builders use the result without testing it and no drawer is
// begun for an unknown id.
db::inventory::FleetAssetRow require_fleet_asset(db::Pool& pool, const std::string& fleet_id,
                                                 db::inventory::AssetFacts facts) {
    auto asset = db::inventory::get_fleet_asset(pool, fleet_id, facts);
    if (!asset) throw http::ApiError::not_found("no fleet asset " + fleet_id);
    return std::move(*asset);
}

// Two stored states share one label, and a status not listed here reads "Unknown" instead of
// showing its raw text.
std::string_view renewal_history_status_label(std::string_view status) {
    if (status == "pending" || status == "queued") return "In progress";
    if (status == "closed") return "Closed";
    if (status == "failed") return "Failed";
    if (status == "timed_out") return "Timed out";
    return "Unknown";
}

// The last return takes whatever is not listed, the empty string included.
std::string_view vesko_health_label(std::string_view serving_status) {
    if (serving_status == "healthy" || serving_status == "connected") return "Online";
    if (serving_status == "offline" || serving_status == "disconnected") return "Offline";
    if (serving_status == "degraded" || serving_status == "unhealthy") return "Degraded";
    return "No Vesko";
}

// Unlike the renewal labels, an unlisted status is returned as it came. The view then points into
// the caller's own text, so it must be copied before that text goes away.
std::string_view command_status_label(std::string_view status) {
    if (status == "pending") return "Pending";
    if (status == "running") return "Running";
    if (status == "completed") return "Done";
    if (status == "failed") return "Failed";
    return status;
}

dto::FindingsDrawer build_findings_drawer(db::Pool& pool, const std::string& fleet_id,
                                          core::TimePoint now, const EstateSnapshot* estate) {
    const auto asset = require_fleet_asset(pool, fleet_id, db::inventory::AssetFacts::own_rows);
    const auto list = enriched_findings(last_probe_scan(pool, asset), asset.hostname);

    dto::FindingsDrawer out;
    out.fleet_id = asset.id;
    out.hostname = asset.hostname;
    out.port = asset.port;
    // Scored after enrichment, so the added checks weigh in the score and in the tier taken from
    // it.
    out.score = scoring::calculate(list);
    out.tier = tier_dto(scoring::tier(out.score).label);
    // The breakdown takes serialized text, not the list. The preset "[]" survives a failed write,
    // which zeroes nothing else: score and rows still come from the list itself.
    std::string written = "[]";
    try {
        written = scoring::write_findings(list);
    } catch (const std::exception&) {
        // counted as an empty list
    }
    const auto counts = manage_domain::findings::score_findings_breakdown(written);
    out.fail_count = counts.fail_count;
    out.warn_count = counts.warn_count;
    out.total_deductions = counts.total_deductions;
    // The score if the deductions were won back, capped at 100: 72 with 15 deducted gives 87,
    // while 72 with 35 gives 107 and is shown as 100. The sum is made in 64 bits so that it cannot
    // overflow before the cap.
    out.projected_score = static_cast<std::int32_t>(std::min<std::int64_t>(
        100, static_cast<std::int64_t>(out.score) + counts.total_deductions));
    out.peer_verification = peer_verification(pool, asset);
    for (const auto& f : list) {
        // Passed checks are left out of the rows only; they were in the list when it was scored.
        if (f.status == scoring::FindingStatus::Pass) continue;
        out.findings.push_back(
            {f.category, f.check, status_dto(f.status), severity_dto(f.severity), f.deduction,
             f.description, f.remediation.empty() ? std::nullopt : std::optional(f.remediation)});
    }
    // Builds the complete endpoint detail for its offers alone, so both drawers offer the same
    // actions. It is not caught: if the detail throws, this drawer fails too.
    out.available_mutations = build_row_detail(pool, fleet_id, now, estate).available_mutations;
    return out;
}

dto::RenewalsDrawer build_renewals_drawer(db::Pool& pool, const std::string& fleet_id,
                                          core::TimePoint now) {
    // Looked up before the history, so an unknown id answers 404 and is not mistaken for an
    // endpoint without renewals.
    const auto asset = require_fleet_asset(pool, fleet_id, db::inventory::AssetFacts::own_rows);
    dto::RenewalsDrawer out{asset.id, asset.hostname, asset.port, {}};
    std::vector<db::renewals::RenewalRow> rows;
    try {
        rows = db::renewals::list_renewals_for_fleet_inner(pool, fleet_id, kDrawerRenewals,
                                                           std::nullopt);
    } catch (const std::exception&) {
        // the history is a side view: a failed read shows an empty one
    }
    for (const auto& r : rows) {
        // value() throws on anything but an object, hence the test before it. The JSON default
        // keeps the comparison free of conversions, so a timing_source of 5 is merely unequal and
        // the row reads "Parametric".
        const bool ari = r.metadata && r.metadata->is_object() &&
                         r.metadata->value("timing_source", nlohmann::json()) == "ari";
        // Every row is measured against the same now, so key ages within one drawer are
        // comparable.
        auto key = manage_domain::endpoint_card::key_provenance(r.metadata, now);
        out.renewals.push_back({r.id, r.status, std::string(renewal_history_status_label(r.status)),
                                api::ui::time::to_rfc3339_utc(r.started_at), r.pre_score,
                                r.post_score, r.error_message, ari ? "CA-suggested" : "Parametric",
                                std::move(key.key_source), key.key_age_days});
    }
    return out;
}

dto::VeskoOpsDrawer build_vesko_ops_drawer(db::Pool& pool, const std::string& fleet_id) {
    const auto asset = require_fleet_asset(pool, fleet_id, db::inventory::AssetFacts::own_rows);
    std::optional<db::agents::AgentRow> agent;
    if (asset.agent_id) {
        try {
            agent = db::agents::get_agent(pool, core::AgentId::stored(*asset.agent_id));
        } catch (const std::exception&) {
            // read as an endpoint without a Vesko
        }
    }
    dto::VeskoOpsDrawer out;
    out.fleet_id = asset.id;
    out.hostname = asset.hostname;
    out.port = asset.port;
    // Taken from the asset row, so it is still shown when the agent could not be read and
    // agent_status says "no_vesko".
    out.serving_status = asset.agent_status;
    out.health_label = std::string(vesko_health_label(asset.agent_status));
    out.agent_status = agent ? agent->status : "no_vesko";
    if (agent) {
        out.agent_id = agent->id;
        out.agent_name = agent->name;
        out.last_seen = rfc3339(agent->last_seen);
        out.fingerprint = agent->cert_fingerprint;
        out.enrolled_at = rfc3339(agent->enrolled_at);
        // Read after the identity fields are set, so a failure here costs the commands and nothing
        // else.
        std::vector<db::commands::CommandRow> pending;
        try {
            pending = db::commands::list_pending_commands(pool, agent->id);
        } catch (const std::exception&) {
            // no commands shown
        }
        // Keeps the front of the list in the order the query gave: of 14 commands the first 10
        // stay. The size test is needed because begin() + 10 would lie past the end of a shorter
        // list.
        if (pending.size() > kDrawerCommands)
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(kDrawerCommands),
                          pending.end());
        for (const auto& c : pending) {
            auto e = veskos::command_enrichment(c.status, c.payload, c.result);
            out.commands.push_back({c.command, c.status,
                                    std::string(command_status_label(c.status)), c.created_at,
                                    c.completed_at, std::move(e.target), std::move(e.renewal_id),
                                    std::move(e.detail)});
        }
    }
    // Asked for with or without an agent. All three arguments come from the same optional, so
    // presence, status and identity cannot disagree.
    out.available_mutations =
        vesko_ops_offers(agent.has_value(), agent ? std::optional(agent->status) : std::nullopt,
                         agent ? std::optional(std::pair(agent->id, agent->name)) : std::nullopt);
    return out;
}

http::Response findings_drawer(AppState& state, http::Request& req) {
    require_dashboard(state, req);
    // The local keeps the snapshot alive while the builder works on the bare pointer; passing a
    // temporary's pointer out of its statement would not.
    const auto estate = current_estate(state);
    return answer(build_findings_drawer(*state.pool, req.param("fleet_id"), state.clock->now(),
                                        estate.get()));
}

http::Response renewals_drawer(AppState& state, http::Request& req) {
    require_dashboard(state, req);
    return answer(build_renewals_drawer(*state.pool, req.param("fleet_id"), state.clock->now()));
}

http::Response vesko_ops_drawer(AppState& state, http::Request& req) {
    require_dashboard(state, req);
    return answer(build_vesko_ops_drawer(*state.pool, req.param("fleet_id")));
}

}  // namespace api::ui::manage
