/*
 * Builds the detail drawer of one fleet asset: reads its facts, derives state, next action and
 * offered mutations from them, and fills a dto::RowDetail. Two groups of reads run as submitted
 * tasks, join A and join B; the others run on the calling thread. Reads made through read_or carry
 * a label and a fallback value, so the drawer can be built from partial facts, and the collected
 * labels end in d.read_failures. A kept EstateSnapshot, when passed, supplies the group's names
 * and rows in place of the database. Replicas may override category and label, so the filter
 * category is taken after them.
 */
#include "api/ui/manage/detail.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/offers.hpp"
#include "api/ui/manage/replicas.hpp"
#include "api/ui/manage/rows.hpp"
#include "api/ui/time.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/drawer_reads.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/inventory/servings.hpp"
#include "db/inventory/vantage.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewal_status.hpp"
#include "fleet/vesko.hpp"
#include "manage_domain/detail.hpp"
#include "manage_domain/endpoint_card.hpp"
#include "manage_domain/issuer.hpp"
#include "manage_domain/provenance.hpp"
#include "manage_domain/renewal.hpp"
#include "manage_domain/replica.hpp"
#include "manage_domain/row_state.hpp"
#include "manage_domain/rows.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "services/long_ops.hpp"

namespace api::ui::manage {

namespace {

using db::inventory::FleetAssetRow;
using manage_domain::rows::RowDisplay;

constexpr std::size_t kCoveredLimit = 200;

// A star without the dot does not count. A match has at least two characters, which the substr(2)
// in wildcard_covered_hosts relies on.
bool is_wildcard_name(std::string_view name) {
    return name.size() >= 2 && name.starts_with("*.");
}

// The two members are independent: when the first read throws and the second finds a date,
// not_after is set and failed is true as well.
struct Expiry {
    std::optional<std::string> not_after;
    bool failed = false;
};

// Three steps, each logging its own failure: the inventory asset's
// certificate, the scanned certificates of the host and port, then the
// discovered ones naming the host. A failed second step ends the read.
Expiry certificate_expiry(db::Pool& pool, const FleetAssetRow& asset) {
    Expiry out;
    // Marks the result as failed but leaves not_after alone, so a later step can still supply a
    // date.
    const auto warn = [&](const char* message, const std::exception& e) {
        logging::warn(kLogTarget, message, {{"error", e.what()}, {"fleet_id", asset.id}});
        out.failed = true;
    };
    if (asset.inventory_asset_id) {
        try {
            out.not_after =
                db::inventory::get_inventory_asset_cert_not_after(pool, *asset.inventory_asset_id);
            // A read that succeeds without a date is no failure; it falls through to the scanned
            // certificates, as does an asset with no inventory id.
            if (out.not_after) return out;
        } catch (const std::exception& e) {
            warn("api/ui manage detail: failed to load certificate expiry context", e);
        }
    }
    try {
        out.not_after = db::certificates::scanned_cert_not_after(pool, asset.hostname, asset.port);
        if (out.not_after) return out;
    } catch (const std::exception& e) {
        warn("api/ui manage detail: certificate expiry fallback read failed", e);
        return out;
    }
    // This last read goes by host name alone, without the port. Its answer is final, even when it
    // is no date.
    try {
        out.not_after = db::certificates::identity_cert_not_after(pool, asset.hostname);
    } catch (const std::exception& e) {
        warn("api/ui manage detail: certificate identity expiry read failed", e);
    }
    return out;
}

// The default value, no host names and no state, also stands in for a failed group read.
struct GroupRead {
    std::vector<std::string> hostnames;
    std::optional<db::inventory::GroupRenewalState> state;
};

// Every task of a join finishes before any result is looked at, so no task
// outlives what it borrowed.
template <class... Futures>
void wait_all(Futures&... futures) {
    (futures.wait(), ...);
}

// Worst first, then scored before unscored, lower score, host name.
bool covered_before(const RowDisplay& a, const RowDisplay& b) {
    // A lower rank is worse and sorts first; score and name only decide between rows of equal
    // rank.
    const auto ra = manage_domain::rows::severity_rank(a.filter_category);
    const auto rb = manage_domain::rows::severity_rank(b.filter_category);
    if (ra != rb) return ra < rb;
    // Past this line either both rows have a score or neither has, so testing a.score is enough
    // before reading both. Within one rank, scores 70, none and 40 come out as 40, 70, none.
    if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
    if (a.score && *a.score != *b.score) return *a.score < *b.score;
    return a.hostname < b.hostname;
}

// Where the producing Vesko keeps the certificate; none when any step fails.
std::optional<dto::HoldingHomeDto> holding_home_of(db::Pool& pool, const std::string& fingerprint,
                                                   const std::optional<std::string>& vesko_id) {
    // A failure in here is neither logged nor added to the failure labels; the result is the same
    // as when no producing Vesko is found.
    try {
        const auto owner =
            manage_domain::replica::producing_vesko_for_certificate(pool, fingerprint, vesko_id);
        if (!owner) return std::nullopt;
        // An owner id that does not parse ends the search without a home, before any agent is
        // looked up.
        const auto owner_id = core::AgentId::parse(*owner);
        if (!owner_id) return std::nullopt;
        const auto holder = db::agents::get_agent(pool, *owner_id);
        if (!holder) return std::nullopt;
        std::optional<std::string> path;
        try {
            path = db::certificates::held_path_for_fingerprint_agent(pool, fingerprint, holder->id);
        } catch (const std::exception&) {
            // The home still names its Vesko.
        }
        return dto::HoldingHomeDto{holder->name, std::move(path)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each known certificate with its revocability, provenance, brand and
// files; the per-certificate reads run one after another.
std::vector<dto::CertificateRef> known_certificates(
    db::Pool& pool, const std::vector<db::certificates::CertificateRow>& known,
    const std::optional<std::string>& vesko_id,
    const std::optional<std::string>& served_fingerprint,
    const std::optional<std::string>& row_cert_fingerprint, std::vector<std::string>& failures) {
    std::vector<dto::CertificateRef> out;
    for (const auto& c : known) {
        dto::CertificateRef ref;
        ref.id = c.id;
        ref.subject = c.subject;
        ref.issuer = c.issuer;
        ref.not_after = time::to_rfc3339_utc(c.not_after);
        ref.revoked = c.revoked;
        ref.cert_file_path = c.cert_file_path;
        ref.fingerprint = c.fingerprint;
        // When this read throws, revocable keeps its default and the certificate is still listed.
        // The label is added once per failing certificate, so it can appear several times in the
        // failures.
        try {
            ref.revocable = db::certificates::revocation_authority(pool, c) !=
                            db::certificates::RevocationAuthority::NotRevocable;
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "api/ui manage detail: revocation authority read failed",
                          {{"error", e.what()}, {"cert_id", c.id}});
            failures.emplace_back("revocation authority");
        }
        // Files are looked up for one Vesko, so without an id the list stays empty and no failure
        // is noted.
        if (vesko_id) {
            try {
                for (auto& f :
                     db::certificates::files_for_certificate(pool, c.serial, c.issuer, *vesko_id))
                    ref.files.push_back({std::move(f.path), std::move(f.shape), f.cert_count});
            } catch (const std::exception& e) {
                logging::warn(kLogTarget, "api/ui manage detail: cert_files read failed",
                              {{"error", e.what()}, {"cert_id", c.id}});
                failures.emplace_back("certificate files");
            }
        }
        // The evidence is judged from the certificate's source, path and fingerprint against two
        // others: the one being served and the one the row is based on. Either may be absent.
        const auto evidence_of = manage_domain::provenance::classify_certificate_evidence(
            c.source, c.cert_file_path, c.fingerprint, served_fingerprint, row_cert_fingerprint);
        ref.provenance = evidence_of.provenance;
        ref.served_now = evidence_of.served_now;
        ref.is_row_source = evidence_of.is_row_source;
        // True when the host serves this certificate now but its provenance is wire_only; a served
        // certificate with another provenance does not count.
        ref.served_but_unheld = evidence_of.served_now &&
                                evidence_of.provenance == dto::CertificateProvenance::wire_only;
        std::tie(ref.issuer_org, ref.issuer_kind) =
            manage_domain::issuer::issuer_brand(c.issuer_dn, c.issuer, c.subject);
        out.push_back(std::move(ref));
    }
    return out;
}

// A secondary name of the multi-name certificate the host serves; false
// when that cannot be read.
bool secondary_name(db::Pool& pool, const std::string& host) {
    try {
        const auto served = db::certificates::served_certificate_names(pool, host);
        // Four conditions must hold: names were found, there are at least two, the host is not the
        // subject, and the host is listed. With subject a and names a and b, host b gives true and
        // host a gives false. Names compare without regard to ASCII case.
        return served && served->names.size() >= 2 && !core::ascii_iequals(host, served->subject) &&
               std::any_of(served->names.begin(), served->names.end(),
                           [&](const auto& n) { return core::ascii_iequals(n, host); });
    } catch (const std::exception&) {
        return false;
    }
}

// Recorded to leave its certificate at the next renewal; false when unreadable.
bool excluded(db::Pool& pool, const std::string& host) {
    try {
        const auto record = db::hostname_records::get_by_hostname(pool, host);
        // A host without a record counts as not excluded; only a set timestamp excludes it.
        return record && record->excluded_from_renewal_at.has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// The other endpoints of the group, worst first, at most 200; `total`
// counts them before the cut.
std::vector<dto::CoveredEndpoint> covered_list(const std::vector<RowDisplay>& displays,
                                               const std::string& host, std::int32_t& total) {
    std::vector<RowDisplay> others;
    for (const auto& r : displays)
        if (!core::ascii_iequals(r.hostname, host)) others.push_back(r);
    // Must come before the resize: with 250 other endpoints the total is 250 while the list holds
    // 200. The rows are copied out of displays because the caller still holds a pointer into it.
    total = static_cast<std::int32_t>(others.size());
    std::stable_sort(others.begin(), others.end(), covered_before);
    if (others.size() > kCoveredLimit) others.resize(kCoveredLimit);
    return covered_endpoints(std::move(others));
}

}  // namespace

// The message text is the same for each read, so the label logged under "input" is what tells them
// apart.
void log_read_failure(const char* label, const std::exception& error) {
    logging::warn(kLogTarget, "api/ui manage detail: read failed; rendering conservative default",
                  {{"input", label}, {"error", error.what()}});
}

std::vector<dto::WildcardHost> wildcard_covered_hosts(db::Pool& pool, const std::string& hostname) {
    // A plain host name covers no others, so it gets an empty list without a database call.
    if (!is_wildcard_name(hostname)) return {};
    std::vector<dto::WildcardHost> out;
    try {
        // Drops the leading "*." so that the query gets the parent name: "*.shop.test" asks for
        // hosts below "shop.test".
        for (auto& h : db::hostname_records::watched_hosts_below(pool, hostname.substr(2)))
            out.push_back({std::move(h.id), std::move(h.hostname), h.port, h.score});
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

namespace {

// Without the kept estate, the drawer's group questions share one index
// load (`groups`), made on the first of them.
std::vector<std::string> group_names(db::certificates::GroupNames& groups, const std::string& host,
                                     const EstateSnapshot* estate) {
    // The kept groups are keyed by canonical host name. A host for which the estate has no group
    // still goes to the index, so passing an estate does not rule out the index load.
    if (estate)
        if (auto group = estate->group_of(db::store_support::canonical_hostname(host)))
            return std::move(*group);
    return groups.group_for(host);
}

// The kept rows of the named hosts, group state applied, in the read's order.
std::vector<db::inventory::ManageServiceRow> group_rows(const std::vector<std::string>& hostnames,
                                                        const EstateSnapshot* estate) {
    // Takes each name in canonical form and skips those the estate does not keep. Rows are
    // compared by pointer, so two names that lead to the same kept row yield it once. The caller
    // must pass a non-null estate.
    std::vector<EstateSnapshot::RowPtr> kept;
    for (const auto& h : hostnames)
        if (const auto* kept_host = estate->hosts.find(db::store_support::canonical_hostname(h));
            kept_host && std::find(kept.begin(), kept.end(), kept_host->row) == kept.end())
            kept.push_back(kept_host->row);
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return in_read_order(*a, *b); });
    std::vector<db::inventory::ManageServiceRow> rows;
    rows.reserve(kept.size());
    for (const auto& r : kept) rows.push_back(r->row());
    return rows;
}

}  // namespace

// A null estate is allowed; group names and rows then come from the database. One `now` is handed
// to all the derivations below, so expiry, replicas and key age are measured from the same moment.
dto::RowDetail build_row_detail(db::Pool& pool, const std::string& fleet_id, core::TimePoint now,
                                const EstateSnapshot* estate) {
    namespace lo = services::long_ops;
    // Neither this read nor the hostname record below goes through read_or: an exception from them
    // leaves the function, before any task has been submitted. The record itself may be absent,
    // and the code below tests for that.
    const auto asset = require_fleet_asset(pool, fleet_id);
    // Used by one task at a time: join A's, then this thread after the join.
    db::certificates::GroupNames groups(pool);
    const auto record = db::hostname_records::get_by_hostname(pool, asset.hostname);
    const std::string& host = asset.hostname;
    // Only this thread appends to the list. The tasks of both joins report trouble by throwing, or
    // through Expiry::failed, and the labels are added after the wait.
    std::vector<std::string> failures;

    // Join A.
    auto a1 = lo::submit([&] { return certificate_expiry(pool, asset); });
    // Names and state are read in one task because the state query needs the names. If either part
    // throws, both are replaced by the empty GroupRead.
    auto a2 = lo::submit([&] {
        GroupRead g;
        g.hostnames = group_names(groups, host, estate);
        g.state = db::inventory::group_renewal_state(pool, g.hostnames);
        return g;
    });
    auto a3 = lo::submit(
        [&] { return db::inventory::is_vesko_enrolled_for_host_port(pool, host, asset.port); });
    auto a4 = lo::submit([&] {
        return db::renewals::has_recent_install_for_target_host_port(pool, host, asset.port);
    });
    // The last probe score is a fallback, used below only when the endpoint has no row of its own
    // among the group's displays.
    auto a5 = lo::submit([&]() -> std::optional<std::int32_t> {
        if (!asset.inventory_asset_id) return std::nullopt;
        const auto ia = db::inventory::get_inventory_asset(pool, *asset.inventory_asset_id);
        return ia ? ia->last_probe_score : std::nullopt;
    });
    // The lambdas borrow locals by reference, so the wait must come before the first get(), which
    // may rethrow, and before this thread uses `groups`.
    wait_all(a1, a2, a3, a4, a5);
    // Needs no read_or: certificate_expiry catches the exceptions of its own reads and reports
    // them through the flag. A date found after a failed step is kept along with the label.
    const auto expiry_read = a1.get();
    if (expiry_read.failed) failures.emplace_back("certificate expiry");
    const auto group = read_or(
        failures, "certificate renewal state", [&] { return a2.get(); }, GroupRead{});
    const bool enrolled = read_or(
        failures, "vesko enrollment", [&] { return a3.get(); }, false);
    const bool recent_install = read_or(
        failures, "recent install", [&] { return a4.get(); }, false);
    const auto probe_score = read_or(
        failures, "probe score", [&] { return a5.get(); }, std::optional<std::int32_t>{});

    const auto profile = read_or(
        failures, "renewal profile",
        [&] { return db::renewal_profiles::get_fleet_renewal_profile(pool, asset.id); },
        std::optional<db::renewal_profiles::RenewalProfileRow>{});
    // The asset's own delivery mode wins; the wildcard parent is asked only when the asset has
    // none.
    std::optional<std::string> delivery_mode = asset.delivery_mode;
    if (!delivery_mode)
        delivery_mode = read_or(
            failures, "wildcard delivery mode",
            [&] { return db::servings::wildcard_parent_delivery_mode(pool, host); },
            std::optional<std::string>{});
    // Lower-cased once here; the agent, replica, certificate and file reads below all use this
    // form.
    std::optional<std::string> vesko_id;
    if (asset.agent_id) vesko_id = core::ascii_lower(*asset.agent_id);
    std::optional<db::agents::AgentRow> agent;
    if (vesko_id)
        agent = read_or(
            failures, "vesko name",
            [&] { return db::agents::get_agent(pool, core::AgentId::stored(*vesko_id)); },
            std::optional<db::agents::AgentRow>{});

    // The endpoint's own facts.
    std::optional<std::string> vesko_name;
    if (agent) vesko_name = agent->name;
    // Without an agent row, whether none is assigned or the read failed, the Vesko counts as not
    // suspended.
    const bool vesko_suspended = agent && agent->status == "suspended";
    const bool autopilot_enabled = record && record->autopilot_enabled == 1;
    const bool has_renewal_profile = record && record->renewal_policy_id.has_value();
    // With no group state this is an empty optional, so each use of latest below has to test it
    // first. The reference extends the life of the temporary to the end of the function.
    const auto& latest = group.state ? std::optional(group.state->latest) : std::nullopt;
    const bool action_needed = latest && latest->status == "action_needed";
    // The record's public endpoints replace the asset's port rather than add to it: port 443 with
    // recorded endpoints {8443} is looked up as {8443}.
    std::vector<std::int32_t> scanned_ports{asset.port};
    if (record && !record->public_endpoints.empty()) scanned_ports = record->public_endpoints;
    const auto posture = read_or(
        failures, "vantage posture",
        [&] { return db::vantage::posture_for_hostname(pool, host, scanned_ports); },
        db::vantage::VantagePosture{db::vantage::NoInternalEvidence{}, {}, {}, {}, {}});
    // An endpoint without a record is taken as served. Only a wildcard record that is not itself
    // served_observed needs the extra read, and if that fails the recorded state stands.
    std::string effective_proof_state = "served_observed";
    if (record) {
        effective_proof_state = record->proof_state;
        if (record->proof_state != "served_observed" && is_wildcard_name(record->hostname))
            effective_proof_state = read_or(
                failures, "effective proof state",
                [&] { return db::hostname_records::effective_proof_state(pool, *record); },
                record->proof_state);
    }
    // Three outcomes are kept apart: seen, not seen, and unknown after a failed read.
    const auto live = read_or(
        failures, "live vesko observation",
        [&] { return std::optional(db::hostname_records::has_live_vesko_observation(pool, host)); },
        std::optional<bool>{});
    // Only a definite "not seen" turns served_observed into stale. An empty `live` does not
    // compare equal to false, so a failed read leaves the state as it was. The unadjusted
    // effective_proof_state is still used for the profile view and the offers.
    const std::string proof_state = effective_proof_state == "served_observed" && live == false
                                        ? "stale"
                                        : effective_proof_state;
    // The fallback is true: when the read fails, the certificate counts as held.
    const bool held = read_or(
        failures, "certificate held by vesko",
        [&] { return db::certificates::held_by_vesko(pool, host).has_value(); }, true);
    // Hides the profile's name, id, delivery mode and key setting from a candidate endpoint. The
    // profile itself still supplies issuance_path, profile_id and the offer facts.
    const auto* profile_view =
        effective_proof_state == "candidate" || !profile ? nullptr : &*profile;
    // An empty path in the profile is treated as no path.
    std::optional<std::string> issuance_path;
    if (profile && !profile->issuance_path.empty()) issuance_path = profile->issuance_path;
    const bool unprobed_install = group.state && group.state->latest_install_unprobed;
    // The flags describe the whole group's latest renewals, not just this endpoint's. Without a
    // group state, the default flags apply.
    const auto cohort = group.state ? manage_domain::row_state::cohort_flags(
                                          group.state->cohort_closed, group.state->cohort_failed,
                                          group.state->cohort_in_flight, unprobed_install)
                                    : manage_domain::row_state::CohortFlags{};
    const bool renewing = cohort.renewing;
    // A renewal that failed on only part of the group already counts as failed here.
    const bool has_failed_renewal = cohort.all_failed || cohort.partial_failure;

    // The group's rows, the endpoint's own among them.
    std::vector<db::inventory::ManageServiceRow> covered_rows;
    if (!group.hostnames.empty()) {
        // Set only when the rows came from the database. Kept rows already carry the group renewal
        // state, so applying it is limited to freshly read ones.
        bool read = false;
        covered_rows = read_or(
            failures, "covered endpoints",
            [&] {
                if (estate) return group_rows(group.hostnames, estate);
                auto rows =
                    db::inventory::list_manage_service_rows_for_hostnames(pool, group.hostnames);
                read = true;
                return rows;
            },
            std::vector<db::inventory::ManageServiceRow>{});
        if (read && !covered_rows.empty()) {
            try {
                // If this throws, the rows stay in the list, only the label is added, and the
                // displays are built from them as they are.
                db::inventory::apply_group_renewal_state(pool, covered_rows, groups.index());
            } catch (const std::exception& e) {
                logging::warn(kLogTarget, "covered endpoints: group renewal state",
                              {{"error", e.what()}, {"hostname", host}});
                failures.emplace_back("covered endpoint renewal state");
            }
        }
    }
    const auto displays = manage_domain::endpoint_card::group_displays(covered_rows, now);
    // Points into displays, so that vector must stay unchanged for the rest of the function. Null
    // when the endpoint has no row there, for example after a failed group read.
    const RowDisplay* own = manage_domain::endpoint_card::own_row(displays, host);
    // The fallbacks apply only when there is no own row. An own row without a score or date yields
    // none, even if the probe or the expiry read found one.
    const auto score = own ? own->score : probe_score;
    const auto expiry = own ? own->cert_not_after : expiry_read.not_after;

    manage_domain::row_state::RowStateInputs in;
    in.fleet_state = asset.fleet_state;
    in.agent_status = asset.agent_status;
    in.renewing = cohort.renewing;
    in.all_failed = cohort.all_failed;
    in.partial_failure = cohort.partial_failure;
    in.action_needed = action_needed;
    // The optional facts are set only when present; otherwise the input keeps its default, which
    // stands for not known.
    if (expiry) in.cert_not_after = *expiry;
    if (issuance_path) in.issuance_path = *issuance_path;
    if (delivery_mode) in.delivery_mode = *delivery_mode;
    in.vesko_enrolled = enrolled;
    in.has_policy = has_renewal_profile;
    in.has_recent_install = recent_install;
    in.score = score;
    in.proof_state = proof_state;
    in.vantage = manage_domain::rows::vantage_finding(posture.comparison);
    if (asset.serving_divergence) in.serving_divergence = *asset.serving_divergence;
    // Takes both the endpoint's own row, which may be null, and the inputs gathered above, along
    // with the displays of the whole group.
    auto endpoint = manage_domain::endpoint_card::endpoint_state(own, displays, in, now);
    std::string category = std::move(endpoint.category);
    std::string state_label = std::move(endpoint.state_label);
    // Refers into `endpoint`; only its two strings have been moved out, so this member is still
    // intact when the card is chosen.
    const auto& wildcard_state = endpoint.wildcard_state;

    // Replicas of the endpoint's certificate and where it is held.
    const auto row_cert_fingerprint = own ? own->cert_fingerprint : std::nullopt;
    // Replicas are looked up by the fingerprint of the own row, which is none when that row is
    // missing.
    auto [replicas, override_sentence] =
        certificate_replicas(pool, row_cert_fingerprint, vesko_id, now);
    // The replica finding outranks the endpoint state just computed. It changes the category and
    // label, and through them the filter category and offers, but not the Next action card, whose
    // facts do not include the category.
    if (override_sentence) {
        category = "action_needed";
        state_label = std::move(*override_sentence);
    }
    std::optional<dto::HoldingHomeDto> holding_home;
    // The home is only looked up when there are replicas to set it against.
    if (!replicas.empty() && row_cert_fingerprint)
        holding_home = holding_home_of(pool, *row_cert_fingerprint, vesko_id);

    // The Next action card.
    std::optional<db::renewals::VerifiedCloseEvidence> evidence;
    // Evidence is read only for a break-glass or failed endpoint whose latest renewal ended as
    // rolled_back, failed or timed_out. A status that does not parse skips the read; a failed read
    // leaves the card without evidence.
    if (latest && (asset.fleet_state == "fleet_break_glass" || has_failed_renewal)) {
        using db::renewals::RenewalStatus;
        const auto s = db::renewals::RenewalStatuses::parse(latest->status);
        if (s && (*s == RenewalStatus::rolled_back || *s == RenewalStatus::failed ||
                  *s == RenewalStatus::timed_out)) {
            try {
                evidence = db::renewals::verified_close_evidence(pool, latest->id);
            } catch (const std::exception& e) {
                logging::warn(kLogTarget,
                              "api/ui manage detail: verified_close_evidence check failed; "
                              "rendering without Mark Verified",
                              {{"hostname", host}, {"error", e.what()}});
                failures.emplace_back("verified-close evidence");
            }
        }
    }
    std::optional<db::cert_deployments::CertDeploymentRow> in_flight_deployment;
    // Read only while a renewal is under way, as input for the card. Join B reads the latest
    // deployment again for any latest renewal, to decide on retrying the verification.
    if (renewing && latest)
        in_flight_deployment = read_or(
            failures, "post-install verification detail",
            [&] { return db::cert_deployments::get_latest_for_renewal(pool, latest->id); },
            std::optional<db::cert_deployments::CertDeploymentRow>{});
    const bool verification_pending = read_or(
        failures, "deployment verification status",
        [&] { return db::cert_deployments::verification_pending_for_hostname(pool, host); }, false);

    manage_domain::detail::DetailFacts facts;
    facts.fleet_state = asset.fleet_state;
    facts.agent_status = asset.agent_status;
    facts.last_command_status = asset.last_command_status;
    facts.serving_divergence = asset.serving_divergence;
    facts.cert_not_after = expiry;
    facts.issuance_path = issuance_path;
    facts.delivery_mode = delivery_mode;
    facts.vesko_enrolled = enrolled;
    facts.has_active_renewal = renewing;
    facts.has_failed_renewal = has_failed_renewal;
    facts.action_needed = action_needed;
    // action_needed implies that latest is set, so the dereference holds.
    if (action_needed) facts.action_needed_detail = latest->status_detail;
    facts.has_renewal_profile = has_renewal_profile;
    facts.has_recent_install = recent_install;
    facts.score = score;
    facts.latest = latest;
    facts.proof_state = proof_state;
    // Differs from the vantage given to the row state: the card's version also takes the time of
    // the external scan and whether the latest install is still unprobed.
    facts.vantage = manage_domain::rows::unprobed_install_vantage(
        posture.comparison, posture.external_scanned_at, unprobed_install);
    facts.verification_pending = verification_pending;
    facts.vesko_name = vesko_name;
    facts.evidence = evidence;
    facts.deployment = in_flight_deployment;
    auto card = manage_domain::detail::derive_manage_detail_action(facts, now);
    // The ordinary card must be derived first, because the wildcard variant takes it over and
    // builds on it.
    if (wildcard_state)
        card = manage_domain::detail::wildcard_detail_action(*wildcard_state, std::move(card));
    std::optional<std::string> profile_id;
    // Taken from the profile and not from profile_view, so actions and offers know the id even for
    // a candidate endpoint, whose drawer fields leave it out.
    if (profile) profile_id = core::ascii_lower(profile->id);

    dto::RowDetail d;
    d.actions = detail_actions(card, profile_id);
    if (is_wildcard_name(host)) d.wildcard_hosts = wildcard_covered_hosts(pool, host);
    // A healthy agent is not enough: the host and port must be enrolled too. A failed enrollment
    // read therefore also shows as not connected.
    const bool vesko_connected =
        enrolled && (asset.agent_status == "healthy" || asset.agent_status == "connected");

    // Join B.
    auto b1 = lo::submit([&] {
        return db::certificates::list_certificates_for_hostname_scoped(pool, host, asset.port,
                                                                       vesko_id);
    });
    // An asset without an inventory id has no checklist; that is an empty answer and adds no
    // failure label.
    auto b2 = lo::submit([&]() -> std::optional<db::adoption::AdoptionChecklist> {
        if (!asset.inventory_asset_id) return std::nullopt;
        return db::adoption::get_checklist(pool, *asset.inventory_asset_id);
    });
    auto b3 = lo::submit([&] { return db::inventory::get_verify_grace_seconds(pool, asset.id); });
    auto b4 = lo::submit([&]() -> std::optional<db::cert_deployments::CertDeploymentRow> {
        if (!latest) return std::nullopt;
        return db::cert_deployments::get_latest_for_renewal(pool, latest->id);
    });
    auto b5 = lo::submit([&] {
        return static_cast<std::uint64_t>(db::servings::list_for_hostname(pool, host).size());
    });
    // The same rule as for join A: the tasks borrow host, asset, vesko_id and latest, so all must
    // finish before a result is taken.
    wait_all(b1, b2, b3, b4, b5);
    const auto known = read_or(
        failures, "known certificates", [&] { return b1.get(); },
        std::vector<db::certificates::CertificateRow>{});
    const auto checklist = read_or(
        failures, "adoption checklist", [&] { return b2.get(); },
        std::optional<db::adoption::AdoptionChecklist>{});
    // When the read fails, the offers are made with a grace of 30 seconds.
    const auto grace = read_or(
        failures, "verify grace period", [&] { return b3.get(); }, std::int32_t{30});
    const auto latest_deployment = read_or(
        failures, "latest deployment", [&] { return b4.get(); },
        std::optional<db::cert_deployments::CertDeploymentRow>{});
    const auto serving_count = read_or(
        failures, "serving count", [&] { return b5.get(); }, std::uint64_t{0});

    // Runs after the join because it needs the listed certificates and appends its own labels to
    // failures.
    d.certificates =
        known_certificates(pool, known, vesko_id, own ? own->served_fingerprint : std::nullopt,
                           row_cert_fingerprint, failures);

    const bool retry_verification =
        manage_domain::endpoint_card::retry_verification(latest, latest_deployment);
    // The renewal the card acts on comes first; the group's latest is used when the card names
    // none. With neither, the id stays empty.
    std::optional<std::string> renewal_id = card.renewal_id;
    if (!renewal_id && latest) renewal_id = latest->id.str();
    // Must follow the replica override above: both the offers and the drawer use the filter
    // category derived here.
    const auto filter_category = filter_category_of(category);

    const auto adoptable_key_path = read_or(
        failures, "adoptable key path",
        [&] { return db::commands::latest_adoptable_key_path(pool, host); },
        std::optional<std::string>{});
    // True when the host is itself a wildcard or shares its group with one. A failed read also
    // counts as membership.
    const bool wildcard_group_member = read_or(
        failures, "wildcard group membership",
        [&] {
            const auto names = group_names(groups, host, estate);
            return is_wildcard_name(host) ||
                   std::any_of(names.begin(), names.end(),
                               [](const auto& n) { return is_wildcard_name(n); });
        },
        true);
    const bool is_san_member = secondary_name(pool, host);
    const bool excluded_from_renewal = excluded(pool, host);

    OfferFacts offer;
    offer.adoptable_key_path = adoptable_key_path;
    offer.vesko_id = vesko_id;
    if (checklist) {
        offer.checklist_delivery_mode = checklist->delivery_mode;
        offer.checklist_issuance_path = checklist->issuance_path;
    }
    // The wildcard hosts and certificates in these facts are read from d, so both must be filled
    // before this block.
    offer.renewal_profile_id = profile_id;
    if (profile) offer.profile_issuance_path = profile->issuance_path;
    offer.wildcard_hosts = d.wildcard_hosts;
    offer.renewal_id = renewal_id;
    offer.fleet_state = asset.fleet_state;
    offer.effective_proof_state = effective_proof_state;
    offer.hostname = host;
    offer.agent_status = asset.agent_status;
    offer.certificates = d.certificates;
    offer.primary_action_label = card.primary_action_label;
    offer.serving_count = static_cast<std::int64_t>(serving_count);
    offer.verify_grace_seconds = grace;
    offer.filter_category = filter_category;
    offer.primary_action_kind = card.primary_action_kind;
    offer.local_scanner_available = vesko::OstrelVesko::discover().has_value();
    offer.held_by_vesko = held;
    offer.is_san_member = is_san_member;
    offer.excluded_from_renewal = excluded_from_renewal;
    offer.vesko_suspended = vesko_suspended;
    // Without a latest renewal there is no failed first issuance to offer a way out of.
    offer.failed_first_issuance =
        latest && manage_domain::renewal::is_failed_first_issuance(*latest);
    offer.vesko_connected = vesko_connected;
    offer.renewing = renewing;
    offer.autopilot_enabled = autopilot_enabled;
    // Wider than has_renewal_profile: a record marked as configured counts even when it holds no
    // policy id.
    offer.renewal_policy_set =
        record && (record->renewal_policy_configured || record->renewal_policy_id.has_value());
    offer.wildcard_group_member = wildcard_group_member;
    offer.retry_verification = retry_verification;
    d.available_mutations = detail_offers(offer);
    // Key source and age come from the metadata of the latest renewal; without one the call gets
    // no metadata.
    const auto key =
        manage_domain::endpoint_card::key_provenance(latest ? latest->metadata : std::nullopt, now);

    d.fleet_id = asset.id;
    d.hostname = host;
    d.port = asset.port;
    d.filter_category = filter_category;
    d.state_label = std::move(state_label);
    d.next_action_title = card.title;
    d.next_action_body = card.body;
    d.readiness_label = card.readiness_label;
    d.excluded_from_renewal = excluded_from_renewal;
    d.readiness_class = card.readiness_class;
    // The call also writes the uncut count into d through its last argument.
    d.covered_endpoints = covered_list(displays, host, d.covered_endpoints_total);
    d.renewal_id = renewal_id;
    d.dns_txt_records = card.dns_txt_records;
    d.blockers = card.blockers;
    if (expiry) d.cert_not_after = time::to_rfc3339_utc(*expiry);
    d.score = score;
    d.vesko_name = vesko_name;
    d.vesko_enrolled = enrolled;
    d.vesko_connected = vesko_connected;
    // Null without a profile or for a candidate endpoint; the renewal profile fields then keep
    // their defaults.
    if (profile_view) {
        d.renewal_profile_id = profile_id;
        d.renewal_profile_name = profile_view->name;
        if (!profile_view->delivery_mode.empty())
            d.renewal_profile_delivery_mode = profile_view->delivery_mode;
        d.keep_private_key = profile_view->keep_private_key;
    }
    d.issuance_path = issuance_path;
    d.delivery_mode = delivery_mode;
    d.has_renewal_profile = has_renewal_profile;
    // Any fleet state other than fleet_unmanaged counts as managed, break-glass included.
    d.managed = asset.fleet_state != "fleet_unmanaged";
    d.autopilot_enabled = autopilot_enabled;
    d.proof_state = proof_state;
    d.has_active_renewal = renewing;
    d.has_failed_renewal = has_failed_renewal;
    d.has_action_needed_renewal = action_needed;
    if (latest) d.last_renewal_status = latest->status;
    // Moved out here, so a read added below this line could no longer report its failure. Labels
    // may repeat and follow the order in which failures were noted.
    d.read_failures = std::move(failures);
    d.key_source = key.key_source;
    d.key_age_days = key.key_age_days;
    if (own) d.evidence_note = own->divergence_note;
    d.replicas = std::move(replicas);
    d.holding_home = std::move(holding_home);
    return d;
}

http::Response row_detail(AppState& state, http::Request& req) {
    // The capability check stands before the estate and the database are touched.
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    // Held in a local for the whole build, because build_row_detail gets only the raw pointer and
    // its tasks read through it.
    const auto estate = current_estate(state);
    return answer(
        build_row_detail(*state.pool, req.param("fleet_id"), state.clock->now(), estate.get()));
}

}  // namespace api::ui::manage
