// Creating renewals: names and predecessor, lane and profile, provider
// gates, the lane decision, the per-serving fan-out and create_renewal.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "acme/providers.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/base/store_support.hpp"
#include "db/ca/profiles.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/bindings.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/name_grants.hpp"
#include "db/inventory/scans.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "dns_providers/resolve.hpp"
#include "manage_domain/replica.hpp"
#include "renewal/renewal_domains.hpp"
#include "runtime/app_state.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"

namespace services::renewal {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::services::renewal";
using renewal_preflight::PreflightReport;
using renewal_preflight::PreflightRefusal;

// Runs a lookup whose failure may be treated as "nothing found": a std::exception is swallowed
// unlogged and a default-constructed result comes back, so the caller can't tell an error from an
// empty answer. The result type must be default-constructible, which is why lambdas with no useful
// result return 0 instead of void. Exceptions not derived from std::exception still pass through.
template <class F>
auto or_none(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception&) {
        return {};
    }
}

// create_renewal throws this in two cases: when the endpoint lock isn't obtained in time, and when
// the database already shows an active renewal. The caller sees the same conflict for both; the
// log line written before each throw tells them apart.
core::Error active_renewal_exists(const std::string& host, std::int32_t port) {
    return core::conflict("An active renewal already exists for " + host + ":" +
                          std::to_string(port));
}

// Renders the finding codes for a log field: codes a and b become ["a", "b"], and an empty list
// becomes []. Codes are quoted but not escaped, so the result is for reading, not for parsing as
// JSON.
std::string join_debug(const std::vector<PreflightFinding>& fs) {
    std::string out = "[";
    for (std::size_t i = 0; i < fs.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + std::string(fs[i].code) + "\"";
    }
    return out + "]";
}

}  // namespace

// --- the endpoint lock ---------------------------------------------------------

namespace {
// Keys now held, with one mutex and one condition variable shared by all endpoints. Access to held
// must happen under mu.
struct LockTable {
    std::mutex mu;
    std::condition_variable cv;
    // Presence of the key is what marks an endpoint as taken; the bool is set to true but not
    // read. Release must therefore erase the entry, since storing false would leave the endpoint
    // locked.
    std::map<std::string, bool> held;
};
LockTable& lock_table() {
    // A function-local static gives one table per process, built on first use and with thread-safe
    // initialisation. The lock thus excludes threads of this process only; across processes the
    // active-renewal checks in the database have to do the work.
    static LockTable t;
    return t;
}
}  // namespace

// Waits up to the given time for the endpoint's key, such as "a.example:443", to be free. A
// timeout doesn't throw: the object is built without ownership, so the caller must test owns()
// before going on. The host name is normalised first, so that spellings which normalise alike
// share one lock. The lock isn't reentrant: a second one for the same key on the same thread waits
// out the full time and fails.
EndpointLock::EndpointLock(std::string_view hostname, std::int32_t port,
                           std::chrono::milliseconds wait)
    : key_(core::normalize_hostname(hostname) + ":" + std::to_string(port)) {
    auto& t = lock_table();
    std::unique_lock lk(t.mu);
    // The predicate runs under the mutex before the first sleep and after each wake-up, so a free
    // key is taken at once and spurious wake-ups do no harm. The mutex is still held when the key
    // is stored, so no other thread can slip in between test and claim.
    owns_ = t.cv.wait_for(lk, wait, [&] { return !t.held.count(key_); });
    if (owns_) t.held[key_] = true;
}

EndpointLock::~EndpointLock() {
    // A lock that timed out must leave the table alone: erasing the key here would release the
    // endpoint while another holder is still working on it.
    if (!owns_) return;
    auto& t = lock_table();
    {
        std::lock_guard lk(t.mu);
        t.held.erase(key_);
    }
    // Waiters for different endpoints sleep on the same condition variable, so waking just one
    // could pick a thread whose key is still held and leave the right one asleep until its
    // timeout. The mutex is released first, so woken threads needn't queue behind this one.
    t.cv.notify_all();
}

// --- method, agent ---------------------------------------------------------------

std::string renewal_method(std::string_view lane) {
    // Turns a lane into the method stored on the renewal row. Two lanes keep their name;
    // everything else, an empty or unknown lane included, is stored as dns01.
    if (lane == "http01") return "http01";
    if (lane == "builtin_ca") return "builtin_ca";
    return "dns01";
}

std::optional<db::agents::AgentRow> agent_for_target(const AppState& state,
                                                     const std::string& hostname) {
    // The lookup is an optional hook on the state. An unset hook, a host name with no agent and an
    // id without a matching row all give an empty result, whereas database errors propagate to the
    // caller.
    if (!state.find_agent_for_domain) return std::nullopt;
    auto id = state.find_agent_for_domain(hostname);
    if (!id) return std::nullopt;
    return db::agents::get_agent(*state.pool, core::AgentId::stored(std::move(*id)));
}

// --- names and predecessor -------------------------------------------------------

std::optional<CertificateRow> resolve_predecessor_cert(db::Pool& pool, const std::string& hostname,
                                                       const std::string& target_id,
                                                       const std::optional<std::string>& cert_id) {
    // An explicit certificate id decides the matter alone: the target's certificates are then
    // neither listed nor ranked. Without one, pick_predecessor chooses from the target's list by
    // host name.
    if (cert_id) return db::certificates::get_certificate(pool, *cert_id);
    auto rows = core::with_context("list_certificates_for_target", [&] {
        return db::certificates::list_certificates_for_target(pool, target_id);
    });
    return pick_predecessor(std::move(rows), hostname);
}


// Plans what to order and where to install it. First issuance takes the host plus the additional
// names and has no predecessor. A renewal starts from the predecessor's names instead, and the
// additional names play no part. For host a.example whose predecessor holds a wildcard, just
// a.example is ordered and installs_in_place stays false. For a plain predecessor its names are
// carried over, minus wildcards.
PlannedRenewal resolve_predecessor_domains_install(db::Pool& pool, const std::string& hostname,
                                                   const std::string& target_id,
                                                   const std::optional<std::string>& cert_id,
                                                   const std::vector<std::string>& additional,
                                                   bool first_issuance) {
    PlannedRenewal out;
    if (first_issuance) {
        // The host comes first, and the additional names follow in the given order, trimmed,
        // lower-cased and without blanks or repeats. Host "A.example" with " a.example", "" and
        // "B.example" gives a.example, b.example.
        out.names.push_back(core::to_lower(hostname));
        for (const auto& a : additional) {
            auto n = core::to_lower(core::trim(a));
            if (n.empty() || std::find(out.names.begin(), out.names.end(), n) != out.names.end())
                continue;
            out.names.push_back(std::move(n));
        }
        return out;
    }
    // A failed lookup counts as having no predecessor. The plan then goes on from the host name
    // without SANs, and callers get no certificate id, no ARI id and no install directory from it.
    out.predecessor =
        or_none([&] { return resolve_predecessor_cert(pool, hostname, target_id, cert_id); });
    // The host and the predecessor are tested separately because their mix decides the names: a
    // wildcard host keeps its wildcard, a plain host under a wildcard predecessor gets a
    // certificate for itself alone, and a plain host with a plain predecessor inherits the names.
    const bool host_wildcard = hostname.size() > 1 && hostname.starts_with("*.");
    const bool pred_wildcard = out.predecessor && sans_hold_wildcard(out.predecessor->sans);
    const std::optional<std::string> sans =
        out.predecessor ? out.predecessor->sans : std::optional<std::string>{};
    std::vector<std::string> names;
    if (host_wildcard) {
        names = strip_wildcard_redundant_names(lifecycle::renewal_domains(hostname, sans));
    } else if (pred_wildcard) {
        names = {core::to_lower(hostname)};
    } else {
        names = lifecycle::renewal_domains(hostname, sans);
        std::erase_if(names, [](const std::string& n) { return n.size() > 1 && n.starts_with("*."); });
    }
    auto excluded = or_none([&] { return db::hostname_records::excluded_renewal_names(pool); });
    names = lifecycle::apply_renewal_exclusions(std::move(names), excluded);
    // True when the new certificate can take the predecessor's place. It is false for a plain host
    // leaving a wildcard certificate, because the narrower certificate wouldn't cover what the old
    // file covers; install_dir then stays empty in this plan.
    out.installs_in_place = out.predecessor && (host_wildcard || !pred_wildcard);
    if (out.installs_in_place && out.predecessor->cert_file_path)
        out.install_dir = directory_of(*out.predecessor->cert_file_path).value_or("");
    // Done last because it works on the names that are left after the exclusions, and so can't be
    // undone by them.
    out.names = lead_with_certificate_subject(std::move(names), out.predecessor);
    return out;
}

// Finds the directory where this agent keeps the certificate, trying sources from most to least
// specific: the agent's row with the same serial, the path recorded for the certificate's identity
// on this agent, the agent's newest row with a path, and then the certificate's own path. It
// returns an empty string if none of them yields a directory. Lookup errors are logged and move on
// to the next source.
std::string install_dir_from_agent_records(db::Pool& pool, const std::string& hostname,
                                           std::int32_t port, const core::AgentId& agent_id,
                                           const CertificateRow& cert) {
    // Stays empty if the lookup below throws, so both loops over it find nothing and the later
    // sources still get their turn.
    std::vector<CertificateRow> rows;
    try {
        rows = db::certificates::list_certificates_for_hostname_scoped(pool, hostname, port,
                                                                       agent_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal install path: scoped cert lookup failed - falling back to the "
                      "certificate's own path",
                      {{"hostname", hostname},
                       {"agent_id", agent_id.str()},
                       {"error", core::outermost_message(e)}});
    }
    std::optional<std::string> chosen;
    for (const auto& r : rows)
        if (r.serial == cert.serial && r.cert_file_path) {
            chosen = r.cert_file_path;
            break;
        }
    // Callers pass a default CertificateRow when there is no predecessor. Its id is empty, so
    // there is no identity to look up and this source is skipped.
    if (!chosen && !cert.id.empty()) {
        try {
            chosen = db::certificates::path_for_observation_identity(pool, cert.id, agent_id);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "renewal install path: identity-scoped path lookup failed",
                          {{"hostname", hostname},
                           {"certificate_id", cert.id},
                           {"error", core::outermost_message(e)}});
        }
    }
    if (!chosen) {
        const CertificateRow* best = nullptr;
        for (const auto& r : rows) {
            // Rows without a path are passed over even when they are the newest, since a directory
            // is what is wanted here.
            if (!r.cert_file_path) continue;
            // Rows are ranked by discovery time, then by serial, and on a full tie the later row
            // wins. With (T1, C), (T2, A) and (T2, B), where T2 is later, the third row is chosen.
            if (!best ||
                std::tie(r.discovered_at, r.serial) >= std::tie(best->discovered_at, best->serial))
                best = &r;
        }
        if (best) chosen = best->cert_file_path;
    }
    if (!chosen) chosen = cert.cert_file_path;
    if (!chosen) return "";
    return directory_of(*chosen).value_or("");
}

std::vector<std::string> planned_renewal_names(db::Pool& pool, const std::string& hostname,
                                               std::int32_t port) {
    // Runs the same planner as create_renewal, as a renewal without an explicit predecessor or
    // additional names. The preview therefore matches the names such a request would order, as
    // long as the stored data doesn't change in between. Nothing is authorised or inserted here.
    return resolve_predecessor_domains_install(pool, hostname,
                                               db::scans::synthetic_target_id(hostname, port),
                                               std::nullopt, {}, false)
        .names;
}

// --- lane and profile ---------------------------------------------------------------

std::optional<std::string> fleet_issuance_path(db::Pool& pool, const std::string& fleet_id,
                                               const std::optional<std::string>& asset_hint) {
    // The given id is tried as a route id first. If it resolves, the record's own id becomes the
    // profile key and its asset, when set, replaces the hint; if not, the id is used as the key
    // unchanged.
    std::string key = fleet_id;
    std::optional<std::string> asset = asset_hint;
    if (auto rec = or_none([&] { return db::hostname_records::resolve_route_id(pool, fleet_id); })) {
        key = rec->id;
        if (rec->inventory_asset_id) asset = rec->inventory_asset_id;
    }
    // The profile's lane wins over the asset's checklist. An empty path counts as not set, so a
    // profile that exists without a lane still lets the checklist decide.
    if (auto p = or_none([&] { return db::renewal_profiles::get_fleet_renewal_profile(pool, key); });
        p && !p->issuance_path.empty())
        return p->issuance_path;
    if (!asset) return std::nullopt;
    if (auto c = or_none([&] { return db::adoption::get_checklist(pool, *asset); });
        c && !c->issuance_path.empty())
        return c->issuance_path;
    return std::nullopt;
}

// Takes the raw lane from one source: the request's own path, else the fleet record, else the
// profile. The first of these that is present settles it even if it yields nothing. With both
// fleet_id and profile_id set and no lane on the fleet, raw is empty and goes to
// map_issuance_path, without the profile being asked.
std::string resolve_issuance_path(const AppState& state, const RenewalRequest& request) {
    std::string raw;
    if (request.issuance_path) {
        raw = *request.issuance_path;
    } else if (request.fleet_id) {
        raw = fleet_issuance_path(*state.pool, *request.fleet_id, std::nullopt).value_or("");
    } else if (request.profile_id) {
        // The id is parsed inside or_none, so a malformed profile id gives an empty raw lane here
        // instead of an exception.
        auto p = or_none([&] {
            return db::renewal_profiles::get(*state.pool,
                                             core::ProfileId::parse_or_throw(*request.profile_id));
        });
        raw = p ? p->issuance_path : "";
    }
    // The same question the pre-flight asks, so the lane it picks passes it.
    const bool needs_dns = raw.empty() || raw == "dns01";
    // The && skips the DNS provider lookup unless the raw lane is empty or dns01. For a lane such
    // as http01 the flag is simply false.
    return map_issuance_path(raw, needs_dns && renewal_preflight::dns_provider_configured_for(
                                                   state, request.hostname, request.profile_id));
}

ResolvedProfileConfig resolve_profile_config(db::Pool& pool,
                                             const std::optional<std::string>& route_id,
                                             const std::string& hostname,
                                             const std::optional<std::string>& profile_id) {
    namespace rp = db::renewal_profiles;
    // Profiles are tried in order: the fleet profile behind the route, the host name's profile,
    // then the profile id from the request. The requested id thus acts as a fallback and doesn't
    // override a profile already attached to the route or host. A failed lookup falls through to
    // the next, and defaults apply when none is found.
    std::optional<rp::RenewalProfileRow> p;
    if (route_id)
        if (auto rec = or_none([&] { return db::hostname_records::resolve_route_id(pool, *route_id); }))
            p = or_none([&] { return rp::get_fleet_renewal_profile(pool, rec->id); });
    if (!p) p = or_none([&] { return rp::get_hostname_renewal_profile(pool, hostname); });
    if (!p && profile_id)
        p = or_none([&] { return rp::get(pool, core::ProfileId::parse_or_throw(*profile_id)); });
    if (!p) return default_profile_config();
    // The values are matched to the fields of ResolvedProfileConfig by position. Reordering that
    // struct needs the same change here, as two swapped fields of one type would still compile.
    return {p->email, p->key_type, p->preferred_chain, p->provider_id, p->staging, p->keep_private_key};
}

// --- provider gates ----------------------------------------------------------------

namespace {

// Brings a name list into a canonical form so that comparing two vectors compares two sets.
// Sorting has to come before unique, which removes only neighbouring repeats. "B.example",
// "a.example" and "b.example " become a.example, b.example.
std::vector<std::string> name_set(std::vector<std::string> names) {
    for (auto& n : names) n = core::to_lower(core::trim(n));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Earlier orders of the same certificate in the window: public ACME
// renewals of the host name on these ports that reached the CA (issued or
// later, or carrying an order URL or an issued serial) and ordered the same
// names. A renewal whose command cannot be read is counted.
std::int64_t count_recent_identical_orders(db::Pool& pool, const std::string& hostname,
                                           const std::vector<std::string>& names,
                                           const std::vector<std::int32_t>& ports,
                                           std::int32_t window_days) {
    const auto wanted = name_set(names);
    std::vector<std::int64_t> port_list(ports.begin(), ports.end());
    return core::with_context("count_recent_dispatched_renewals_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The LEFT JOIN keeps renewals that have no command row. Their payload comes back null
            // and is counted below, whereas an inner join would drop them and make the count too
            // low.
            auto rows = tx.exec_params(
                "SELECT c.payload FROM renewals r LEFT JOIN commands c ON c.id = r.command_id "
                "WHERE r.hostname = $1 AND r.port = ANY($2::int[]) "
                "AND r.method IN ('acme', 'http01', 'dns01', 'delegated_dns', 'direct_dns') "
                "AND r.started_at IS NOT NULL AND r.started_at <> '' "
                "AND r.started_at::timestamptz > now() - make_interval(days => $3) "
                "AND (r.status IN ('issued', 'installed', 'verified', 'action_needed', 'closed', "
                "'completed') OR r.issued_at IS NOT NULL OR COALESCE(r.issued_serial, '') <> '' "
                "OR r.acme_order_url IS NOT NULL OR (r.metadata ->> 'order_url') IS NOT NULL)",
                hostname, db::store_support::int_array(port_list), window_days);
            std::int64_t n = 0;
            for (const auto& row : rows) {
                if (row[0].is_null()) {
                    ++n;
                    continue;
                }
                // Parsing with exceptions turned off yields a discarded value for bad JSON, which
                // isn't an object and so falls into the counted case below. One broken payload
                // therefore doesn't abort the whole count.
                auto payload = nlohmann::json::parse(row[0].as<std::string>(), nullptr, false);
                auto it = payload.is_object() ? payload.find("domains") : payload.end();
                if (!payload.is_object() || it == payload.end() || !it->is_array()) {
                    ++n;
                    continue;
                }
                std::vector<std::string> ordered;
                for (const auto& d : *it)
                    if (d.is_string()) ordered.push_back(d.get<std::string>());
                // The order counts only if both sets are equal. An earlier order for a.example and
                // b.example doesn't count when just a.example is wanted now, though a different
                // order or letter case of the same names does.
                if (name_set(std::move(ordered)) == wanted) ++n;
            }
            return n;
        });
    });
}

}  // namespace

// Checks the limits of the ACME provider for a whole batch of new orders. It throws
// PreflightRefusal if the required EAB credentials are incomplete or the duplicate limit finding
// is fatal, and otherwise returns at most one finding. Lanes outside public ACME, an unavailable
// provider row and a row without both limit values give an empty report. There is no override
// parameter, so these refusals hold even if the request overrides pre-flight.
PreflightReport cohort_provider_gates(db::Pool& pool, const std::string& hostname,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::int32_t>& ports,
                                      const std::string& method, const std::string& initiated_by,
                                      const std::string& provider_id, std::uint64_t new_orders) {
    PreflightReport report;
    if (!is_public_acme_lane(method)) return report;
    std::optional<acme::providers::AcmeProviderRow> row;
    try {
        row = acme::providers::get(pool, provider_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal: failed to load ACME provider row - duplicate-cert limit and EAB "
                      "preflight skipped",
                      {{"host", hostname}, {"provider_id", provider_id}, {"error", core::outermost_message(e)}});
        return report;
    }
    if (!row) {
        logging::warn(kTarget,
                      "renewal: ACME provider row not found - duplicate-cert limit and EAB "
                      "preflight skipped",
                      {{"host", hostname}, {"provider_id", provider_id}});
        return report;
    }
    // Both the key id and the stored key are needed; having one without the other is refused as
    // well.
    if (row->requires_eab && (!row->eab_kid || !row->eab_hmac_enc)) {
        logging::warn(kTarget, "renewal: provider requires EAB but no secret is configured - refusing",
                      {{"host", hostname}, {"provider_id", provider_id}, {"initiated_by", initiated_by}});
        throw PreflightRefusal(
            PreflightReport{{renewal_preflight::provider_eab_missing_finding(row->display_name)}});
    }
    // The limit and its window only make sense together, so if either is unset no duplicate check
    // is made.
    if (!row->dup_cert_limit || !row->dup_cert_window_days) return report;
    std::int64_t existing = 0;
    try {
        existing =
            count_recent_identical_orders(pool, hostname, names, ports, *row->dup_cert_window_days);
    } catch (const std::exception&) {
        existing = 0;
    }
    // The finding is based on past orders and the batch together. With 3 identical orders in the
    // window and a fan-out to 2 servings, it receives 3 existing and 2 new.
    auto finding = renewal_preflight::duplicate_cert_limit_finding(
        existing, static_cast<std::int64_t>(new_orders),
        renewal_preflight::DuplicateCertLimit{*row->dup_cert_limit, *row->dup_cert_window_days},
        row->display_name);
    if (!finding) return report;
    if (finding->grade == renewal_preflight::PreflightGrade::Fatal) {
        logging::warn(kTarget, "renewal: duplicate-cert-limit refusal",
                      {{"host", hostname},
                       {"projected_new_orders", static_cast<std::int64_t>(new_orders)},
                       {"existing", existing},
                       {"initiated_by", initiated_by}});
        throw PreflightRefusal(PreflightReport{{std::move(*finding)}});
    }
    report.findings.push_back(std::move(*finding));
    return report;
}

// --- lane decision -------------------------------------------------------------------

std::vector<db::servings::Serving> declared_first(db::Pool& pool, const std::string& hostname,
                                                  std::vector<db::servings::Serving> servings) {
    // The first serving has a special role: decide_renewal_lane tests the others against it, and
    // create_renewal sends a single dispatch to it. This ordering must therefore happen before
    // either of them sees the list.
    Declarations decls;
    try {
        decls = db::declared_targets::declarations_for_hostname(pool, hostname);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "declared-first ordering lookup failed",
                      {{"host", hostname}, {"error", core::outermost_message(e)}});
        // On failure the list goes back in its incoming order, so a missing declaration lookup
        // changes the preference but doesn't stop the renewal.
        return servings;
    }
    if (decls.empty()) return servings;
    // A stable sort keeps servings of equal rank in their incoming order, so the choice of the
    // first one doesn't change between runs on the same data.
    std::stable_sort(servings.begin(), servings.end(), [&](const auto& a, const auto& b) {
        return declared_rank(a, decls) < declared_rank(b, decls);
    });
    return servings;
}

// Decides between one dispatch that stands for all servings and one per serving. A single dispatch
// needs proof that the first serving holds the predecessor certificate and that the others hold it
// too. A missing certificate, a failed lookup or a non-holder leads to fan-out, with the reason
// and the number of other holders found so far.
LaneDecision decide_renewal_lane(db::Pool& pool, const std::string& hostname, std::int32_t port,
                                 const std::vector<db::servings::Serving>& servings,
                                 bool first_issuance, const std::optional<std::string>& cert_id) {
    if (first_issuance) return {true, "first_issuance", 0};
    // The code below calls servings.front(), so an empty list has to leave here.
    if (servings.empty()) return {true, "no_owner", 0};
    std::optional<CertificateRow> cert;
    try {
        cert = resolve_predecessor_cert(pool, hostname, db::scans::synthetic_target_id(hostname, port),
                                        cert_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal lane: predecessor lookup failed - routing per-serving fan-out",
                      {{"host", hostname}, {"error", core::outermost_message(e)}});
        return {true, "predecessor_lookup_failed", 0};
    }
    // The checks that follow search by fingerprint, so a certificate without one can't be shown to
    // be shared and goes the same way as no certificate.
    if (!cert || cert->fingerprint.empty()) return {true, "no_certificate", 0};
    const auto& first = servings.front();
    bool replicated = false;
    try {
        replicated =
            db::certificates::identity_possibly_replicated(pool, cert->fingerprint, first.agent_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal lane: replica gating check failed - routing per-serving fan-out",
                      {{"host", hostname}, {"error", core::outermost_message(e)}});
        return {true, "replica_lookup_failed", 0};
    }
    if (!replicated) return {true, "not_all_servings_hold_the_certificate", 0};
    // One dispatch stands for all only when the first serving holds this
    // very certificate: two servers with certificates of their own for one
    // name are two holders, renewed each on its own.
    bool first_holds = false;
    try {
        first_holds =
            db::certificates::agent_holds_fingerprint(pool, first.agent_id, cert->fingerprint);
        // Holding the certificate isn't enough if a deployment owner is recorded: that owner must
        // then be this same agent. When none is recorded, holding it suffices. An exception in
        // either lookup ends in fan-out.
        if (first_holds)
            if (auto owner = db::certificates::deployment_owner(pool, cert->fingerprint))
                first_holds = db::certificates::same_agent_id(*owner, first.agent_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal lane: replica lookup failed - routing per-serving fan-out",
                      {{"host", hostname}, {"error", core::outermost_message(e)}});
        return {true, "replica_lookup_failed", 0};
    }
    if (!first_holds) return {true, "not_all_servings_hold_the_certificate", 0};
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    try {
        replicas = manage_domain::replica::replicas_for_certificate_gated(
                       pool, cert->fingerprint, first.agent_id, std::chrono::system_clock::now())
                       .replicas;
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal lane: replica lookup failed - routing per-serving fan-out",
                      {{"host", hostname}, {"error", core::outermost_message(e)}});
        return {true, "replica_lookup_failed", 0};
    }
    // A replica still on an older certificate of the names holds not this one.
    // Its id comes from a stored row: nothing to check again.
    std::vector<std::string> holders;
    for (const auto& r : replicas)
        if (r.state == manage_domain::replica::ReplicaStateKind::current)
            holders.push_back(r.vesko_id);
    // The owner is added because it holds the certificate too and may be missing from the replica
    // list. If this lookup fails, one holder may go uncounted, which can only push the result
    // towards fan-out.
    if (auto owner = or_none([&] {
            return manage_domain::replica::owner_for_certificate(pool, cert->fingerprint,
                                                                 std::nullopt, first.agent_id);
        }))
        holders.push_back(*owner);
    std::size_t h = 0;
    // Starts at 1 because the first serving has already been shown to hold the certificate.
    for (std::size_t i = 1; i < servings.size(); ++i)
        if (std::find(holders.begin(), holders.end(), servings[i].agent_id) != holders.end()) ++h;
    // With 3 servings the two after the first must both be holders: h = 2 gives a single dispatch,
    // h = 1 gives fan-out with 1 reported as the holder count.
    if (h == servings.size() - 1) return {false, "", h};
    return {true, "not_all_servings_hold_the_certificate", h};
}

// --- fan-out ----------------------------------------------------------------------------

namespace {

// Looks for an active renewal by serving id, while create_renewal checks by host and port. Two
// servings of one name on the same port can thus each have their own renewal in a fan-out.
bool has_active_renewal_for_serving(db::Pool& pool, const std::string& serving_id) {
    return core::with_context("has_active_renewal_for_serving", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // fixed fragments only: the opening, the active list, the closing
            return tx
                .exec_params1(
                    std::string("SELECT EXISTS (SELECT 1 FROM renewals WHERE serving_id = $1 "
                                "AND status IN (") +
                        db::renewals::ACTIVE_STATUS_SQL().text() + "))",
                    serving_id)[0]
                .as<bool>();
        });
    });
}

// Inserts the row and stamps its serving and cohort in one transaction. Split in two, a failure in
// between would leave a renewal without a serving id, which has_active_renewal_for_serving
// couldn't find. If a step throws, the uncommitted transaction is rolled back when tx is
// destroyed, so no partial row remains.
core::RenewalId insert_renewal_for_serving(db::Pool& pool, const FanoutRequest& r,
                                           const std::optional<std::string>& certificate_id,
                                           std::int32_t port, const std::string& serving_id,
                                           const std::string& cohort_id) {
    const auto id = core::RenewalId::stored(core::new_uuid_v4());
    const std::string started_at = core::now_iso();
    return pool.with_conn([&](pqxx::connection& c) {
        // Held in an optional so that opening the transaction can fail under its own context label
        // while the object outlives that lambda.
        std::optional<pqxx::work> tx;
        core::with_context("insert_renewal_for_serving: begin transaction", [&] { tx.emplace(c); });
        core::with_context("insert_renewal_for_serving: insert", [&] {
            db::renewals::insert_renewal_row(*tx, id, r.target_id, certificate_id, r.method,
                                             r.initiator, r.pre_score, r.hostname, port, started_at);
        });
        core::with_context("insert_renewal_for_serving: stamp serving_id/renewal_cohort_id", [&] {
            tx->exec_params(
                "UPDATE renewals SET serving_id = $2, renewal_cohort_id = $3::uuid WHERE id = "
                "$1::uuid",
                id.str(), serving_id, cohort_id);
        });
        core::with_context("insert_renewal_for_serving: commit transaction", [&] { tx->commit(); });
        return id;
    });
}

std::optional<std::string> binding_for(db::Pool& pool, const core::AgentId& agent_id) {
    // A failed lookup looks the same as an agent without an active binding.
    return or_none([&] { return db::bindings::get_active_binding_id_for_agent(pool, agent_id); });
}

std::optional<std::string> reuse_algo_for(db::Pool& pool, bool first_issuance,
                                          const std::optional<std::string>& binding,
                                          const std::string& lane,
                                          const ResolvedProfileConfig& config) {
    // A first issuance has no predecessor in its plan and so no key to carry over. Otherwise the
    // configured key type is returned when reuse is requested, and pre-flight receives it as
    // reuse_key_algo.
    if (first_issuance) return std::nullopt;
    if (key_reuse_requested(pool, binding, lane, config.keep_private_key)) return config.key_type;
    return std::nullopt;
}

nlohmann::json add_endpoint_metadata(const std::optional<std::string>& profile_id,
                                     const std::string& agent_id, std::int32_t port) {
    nlohmann::ordered_json m;
    m["add_endpoint"] = true;
    // The key is written even without a profile, with JSON null as its value, so readers of the
    // metadata find the field in both cases.
    m["profile_id"] = profile_id ? nlohmann::ordered_json(*profile_id) : nlohmann::ordered_json();
    m["agent_id"] = agent_id;
    m["port"] = port;
    return nlohmann::json::parse(m.dump());
}


// The issuance command sent and recorded on the renewal; on failure the
// renewal is marked failed (best effort) and the failed step is named.
struct Dispatched {
    // Empty when the dispatch failed, but set when only the queue update failed, because by then
    // the command had already been sent.
    std::string command_id;
    // At most one of the two flags is set: a failed dispatch returns before the queue update is
    // tried.
    bool dispatch_failed = false;
    bool queue_failed = false;
    std::string error;  // top-level message of the failure
    // Keeps the original exception, so create_renewal can rethrow it with its type intact. The
    // fan-out only logs the message and moves on.
    std::exception_ptr cause;
};

// Reports a failed send or queue update through the flags instead of throwing, so that the fan-out
// can continue with the next serving while create_renewal turns the same result into an exception.
// The renewal row must already exist, since both the success and the failure path update it by id.
Dispatched dispatch_issuance(const AppState& state, const core::RenewalId& renewal_id,
                             const core::AgentId& agent_id,
                             wire::command::v1::CommandPayload payload, const std::string& source) {
    auto& pool = *state.pool;
    Dispatched d;
    // Marking the renewal failed is itself best effort: an error here is dropped so that it
    // doesn't hide the failure being reported.
    auto fail = [&](const std::string& message) {
        or_none([&] {
            db::renewals::mark_renewal_failed(pool, renewal_id, message, std::string("system"), source);
            return 0;
        });
    };
    try {
        // The command has to go out first, because the queue update records the id that dispatch
        // returns.
        d.command_id = services::commands::dispatch(state, agent_id, std::move(payload));
    } catch (const std::exception& e) {
        d.dispatch_failed = true;
        d.error = core::outermost_message(e);
        // Must be captured inside the handler; once the catch block is left there is no current
        // exception to take.
        d.cause = std::current_exception();
        fail("command queue failed: " + d.error);
        return d;
    }
    try {
        db::renewals::queue_renewal_command(pool, renewal_id, d.command_id, std::string("system"),
                                            source);
    } catch (const std::exception& e) {
        d.queue_failed = true;
        d.error = core::outermost_message(e);
        d.cause = std::current_exception();
        fail("renewal queue state update failed: " + d.error);
        // The command went out for a renewal nobody tracks: the Vesko must
        // not order and install for it.
        try {
            abandon_command_leg(state, renewal_id, d.command_id);
        } catch (const std::exception& abandon) {
            logging::warn(
                kTarget,
                "abandon_renewal dispatch failed after renewal failure - vesko lifecycle "
                "may be stranded",
                {{"renewal_id", renewal_id}, {"error", core::outermost_message(abandon)}});
        }
    }
    return d;
}

}  // namespace

// Gathers the payload inputs in one place for the single dispatch and the fan-out, so both build
// their commands from the same fields.
PayloadInputs issuance_inputs(const std::string& lane, const std::vector<std::string>& names,
                              const std::string& renewal_id,
                              const std::optional<std::string>& profile_id,
                              const std::string& install_dir,
                              const std::optional<std::string>& ari_id,
                              const std::optional<std::string>& binding,
                              const ResolvedProfileConfig& config, std::int32_t port,
                              bool first_issuance) {
    PayloadInputs pi;
    pi.lane = lane;
    pi.domains = names;
    pi.renewal_id = renewal_id;
    pi.profile_id = profile_id;
    pi.install_path = install_dir;
    pi.previous_ari_cert_id = ari_id;
    pi.binding_id = binding;
    pi.config = config;
    pi.serve_port = command_port(port);
    // Goes with reuse_algo_for, which returns nothing for a first issuance: pre-flight and command
    // then agree that no old key is reused.
    pi.skip_key_reuse = first_issuance;
    return pi;
}

// Renews one name on several servings, each with its own renewal row and command under a shared
// cohort id. Configuration, names and predecessor are planned once, so the servings order the same
// names; install directory, binding, port and pre-flight are worked out for each serving. A
// serving that is skipped or fails doesn't stop the rest. Only dispatched renewals appear in
// outcomes, and only pre-flight refusals appear in refusals.
FanoutResult dispatch_renewal_fanout(const AppState& state,
                                     const std::vector<db::servings::Serving>& servings,
                                     const FanoutRequest& r) {
    auto& pool = *state.pool;
    auto config = resolve_profile_config(pool, r.fleet_id, r.hostname, r.profile_id);
    auto plan = resolve_predecessor_domains_install(pool, r.hostname, r.target_id,
                                                    r.predecessor_cert_id, r.additional_names,
                                                    r.first_issuance);
    try {
        // Has to run before the per-serving pre-flight, which looks at whether the names are
        // listed. An error here is therefore only logged, and the decision is left to that check.
        db::profiles::authorize_acme_names(pool, plan.names);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal fan-out: could not authorize the planned names for ACME; pre-flight "
                      "refuses any still unlisted",
                      {{"host", r.hostname}, {"error", core::outermost_message(e)}});
    }
    std::optional<std::string> ari_id;
    std::optional<std::string> certificate_id;
    if (plan.predecessor) {
        certificate_id = plan.predecessor->id;
        if (!r.first_issuance) ari_id = plan.predecessor->ari_cert_id;
    }
    std::vector<std::int32_t> ports;
    // Ports are collected without repeats for the search of past orders, while the number of new
    // orders stays servings.size(). Servings on 443, 8443 and 443 give two ports but three new
    // orders.
    for (const auto& sv : servings)
        if (std::find(ports.begin(), ports.end(), sv.port) == ports.end()) ports.push_back(sv.port);
    // Runs once for the whole cohort and before the loop, so a refusal throws while no serving has
    // a renewal row or a command yet. Checked one serving at a time, part of the cohort could
    // already be on its way when the limit is reached.
    auto gates = cohort_provider_gates(pool, r.hostname, plan.names, ports, r.issuance_path,
                                       r.initiator, config.provider_id, servings.size());
    const std::string cohort = core::new_uuid_v4();
    FanoutResult out;
    out.outcomes.reserve(servings.size());

    for (const auto& serving : servings) {
        const auto agent_id = core::AgentId::stored(serving.agent_id);
        // Held to the end of this iteration, so it covers the active check, the insert and the
        // dispatch. It is released before the next serving, which may have the same port and would
        // otherwise wait for a lock its own thread holds.
        EndpointLock lock(r.hostname, serving.port);
        if (!lock.owns()) {
            logging::info(
                kTarget,
                "renewal fan-out: another renewal of this endpoint is being created - "
                "skipping",
                {{"host", r.hostname}, {"serving_id", serving.id}, {"agent_id", agent_id.str()}});
            continue;
        }
        bool active = false;
        try {
            active = has_active_renewal_for_serving(pool, serving.id);
        } catch (const std::exception& e) {
            // An unanswered check is no "no": renewing now could renew twice.
            logging::warn(kTarget,
                          "renewal fan-out: active-renewal check failed - skipping this serving",
                          {{"host", r.hostname},
                           {"serving_id", serving.id},
                           {"agent_id", agent_id.str()},
                           {"error", std::string(e.what())}});
            continue;
        }
        if (active) {
            logging::info(
                kTarget, "renewal fan-out: serving already has an active renewal - skipping",
                {{"host", r.hostname}, {"serving_id", serving.id}, {"agent_id", agent_id.str()}});
            continue;
        }
        // Without a predecessor an empty row is passed, and the directory then comes from what is
        // recorded for this agent and endpoint.
        const std::string install_dir = install_dir_from_agent_records(
            pool, r.hostname, serving.port, agent_id, plan.predecessor.value_or(CertificateRow{}));
        auto binding = binding_for(pool, agent_id);
        renewal_preflight::PreflightInputs pin;
        pin.hostname = r.hostname;
        pin.port = serving.port;
        pin.issuance_path = r.issuance_path;
        pin.profile_id = r.profile_id;
        pin.reuse_key_algo = reuse_algo_for(pool, r.first_issuance, binding, r.issuance_path, config);
        pin.narrowing = narrowing_check(r.first_issuance, plan.names, plan.predecessor);
        auto report = renewal_preflight::run_preflight_for_serving(state, agent_id, pin);
        // Passing false means no override applies here. A refusal is audited, logged and kept for
        // the caller, but affects this serving alone.
        if (report.blocks(false)) {
            std::string codes;
            for (const auto& f : report.findings) codes += (codes.empty() ? "" : ",") + std::string(f.code);
            db::audit::audit_command_refusal(pool, r.transition_source, "renew", r.hostname,
                                             serving.port, std::string(report.findings.front().code),
                                             "fan-out per-serving pre-flight refusal: " + codes);
            logging::warn(kTarget,
                          "renewal fan-out: per-serving pre-flight refusal - skipping this serving",
                          {{"host", r.hostname},
                           {"serving_id", serving.id},
                           {"agent_id", agent_id.str()},
                           {"codes", join_debug(report.findings)}});
            out.refusals.push_back({serving.id, agent_id, report.findings, serving.port});
            continue;
        }
        // The agent id stands in when the name can't be read or is empty.
        std::string label = agent_id;
        if (auto a = or_none([&] { return db::agents::get_agent(pool, agent_id); }); a && !a->name.empty())
            label = a->name;
        std::vector<PreflightFinding> findings;
        // Findings that didn't block are passed on with the agent in front, as in "web1: message",
        // since several servings may report the same thing. The loop copies each finding, so the
        // report itself stays unchanged.
        for (auto f : report.findings) {
            f.message = label + ": " + f.message;
            findings.push_back(std::move(f));
        }
        std::optional<core::RenewalId> inserted;
        try {
            inserted = insert_renewal_for_serving(pool, r, certificate_id, serving.port, serving.id,
                                                  cohort);
        } catch (const std::exception& e) {
            logging::error(kTarget, "renewal fan-out: renewal insert failed - skipping this serving",
                           {{"host", r.hostname}, {"serving_id", serving.id}, {"error", core::outermost_message(e)}});
            continue;
        }
        // Safe to dereference, because the catch above continues with the next serving whenever
        // the insert throws.
        const core::RenewalId& renewal_id = *inserted;
        if (r.metadata) or_none([&] { db::renewals::merge_renewal_metadata(pool, renewal_id, *r.metadata); return 0; });
        if (r.first_issuance)
            or_none([&] {
                db::renewals::update_renewal_metadata(pool, renewal_id,
                                                      add_endpoint_metadata(r.profile_id, agent_id, serving.port));
                return 0;
            });
        auto d = dispatch_issuance(
            state, renewal_id, agent_id,
            build_command_payload(pool, issuance_inputs(r.issuance_path, plan.names, renewal_id,
                                                        r.profile_id, install_dir, ari_id, binding,
                                                        config, serving.port, r.first_issuance)),
            r.transition_source);
        // dispatch_issuance has already tried to mark the row as failed. The serving goes into
        // neither outcomes nor refusals, so if nothing else succeeds create_renewal can report
        // only a general error for it.
        if (d.dispatch_failed) {
            logging::error(kTarget, "renewal fan-out: command dispatch failed",
                           {{"host", r.hostname},
                            {"serving_id", serving.id},
                            {"agent_id", agent_id.str()},
                            {"error", d.error}});
            continue;
        }
        if (d.queue_failed) {
            logging::error(kTarget, "renewal fan-out: renewal queue state update failed",
                           {{"host", r.hostname}, {"serving_id", serving.id}, {"error", d.error}});
            continue;
        }
        const std::string& command_id = d.command_id;
        logging::info(kTarget, "renewal fan-out: dispatched per-serving renewal",
                      {{"host", r.hostname},
                       {"serving_id", serving.id},
                       {"agent_id", agent_id.str()},
                       {"renewal_id", renewal_id},
                       {"command_id", command_id},
                       {"cohort_id", cohort}});
        out.outcomes.push_back({renewal_id, command_id, r.method, plan.names, agent_id, std::move(findings)});
    }
    if (!out.outcomes.empty()) {
        // The cohort's gate findings are shown once, ahead of the first outcome's own findings,
        // because create_renewal returns just that first outcome. With no outcome at all they are
        // dropped.
        auto& first = out.outcomes.front().findings;
        first.insert(first.begin(), gates.findings.begin(), gates.findings.end());
    }
    return out;
}

// --- create_renewal --------------------------------------------------------------------

RenewalOutcome create_renewal(const AppState& state, const RenewalRequest& req) {
    // Creates one renewal, or hands over to the fan-out. Without an explicit agent the live
    // servings are ordered and a lane is decided. On the single path the order is: lock the
    // endpoint, check for an active renewal, choose the agent, plan the names, pass provider gates
    // and pre-flight, insert the row, and send the command. Refusals come before the insert, so a
    // refused request leaves no renewal row behind.
    auto& pool = *state.pool;
    const std::string& host = req.hostname;
    // Set only when a replicated certificate is renewed by a single dispatch. It then fixes the
    // agent, the source of the install directory, which pre-flight runs, and the serving stamped
    // on the row.
    std::optional<db::servings::Serving> pinned;

    if (!req.agent_id) {
        // Only the name's holder and the agents proven to serve it: an
        // agent that merely declares or scans the name gets no issuance.
        std::vector<db::servings::Serving> servings;
        try {
            servings = db::servings::list_live_holders_for_hostname(pool, host);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "create_renewal: live-serving lookup failed - refusing",
                          {{"host", host}, {"error", core::outermost_message(e)}});
            // Rethrows the exception being handled inside with_context, which lets the original
            // error travel on with this label instead of being replaced by a new one. Control
            // doesn't come back to the code after the handler.
            core::with_context("live-serving lookup failed", [&] { throw; });
        }
        servings = declared_first(pool, host, std::move(servings));
        // With no serving or just one there is nothing to share or fan out, so the agent is found
        // through agent_for_target further down.
        if (servings.size() >= 2) {
            auto d = decide_renewal_lane(pool, host, req.port, servings, req.first_issuance,
                                         req.predecessor_cert_id);
            if (d.fan_out) {
                logging::info(kTarget,
                              "renewal lane: per-serving fan-out (" + std::to_string(servings.size()) +
                                  " servings, " + std::to_string(d.holders) +
                                  " of the others hold the certificate) - " + d.reason,
                              {{"host", host}, {"servings", servings.size()}, {"holders", d.holders},
                               {"reason", d.reason}});
                const auto lane = resolve_issuance_path(state, req);
                FanoutRequest fr;
                fr.hostname = host;
                fr.target_id = db::scans::synthetic_target_id(host, req.port);
                fr.method = renewal_method(lane);
                fr.issuance_path = lane;
                fr.initiator = req.initiated_by;
                fr.transition_source = req.initiated_by;
                fr.fleet_id = req.fleet_id;
                fr.profile_id = req.profile_id;
                fr.additional_names = req.additional_names;
                fr.predecessor_cert_id = req.predecessor_cert_id;
                fr.pre_score = req.pre_score;
                fr.first_issuance = req.first_issuance;
                auto result = dispatch_renewal_fanout(state, servings, fr);
                // One dispatched serving makes the request a success, and the first outcome stands
                // for the cohort. If 1 of 3 servings goes out and 2 are refused, the caller gets
                // that outcome, while the refusals are found in the audit and the log.
                if (!result.outcomes.empty()) return std::move(result.outcomes.front());
                // When nothing was dispatched, a pre-flight refusal is preferred to the general
                // error because it carries findings the caller can act on. Only the first
                // serving's refusal is passed on.
                if (!result.refusals.empty())
                    throw PreflightRefusal(PreflightReport{result.refusals.front().findings});
                throw core::Error("No serving of " + host +
                                  " could be dispatched a renewal (all skipped or failed)");
            }
            pinned = servings.front();
            std::string name = pinned->agent_id;
            if (auto a = or_none([&] {
                    return db::agents::get_agent(pool, core::AgentId::stored(pinned->agent_id));
                });
                a && !a->name.empty())
                name = a->name;
            logging::info(kTarget, "renewal lane: replicated certificate, single dispatch on " + name,
                          {{"host", host}, {"servings", servings.size()}, {"vesko", name}});
        }
    }

    // One renewal per endpoint: the check and the insert happen under this lock.
    EndpointLock lock(host, req.port);
    // The lock is taken after the fan-out branch on purpose: the fan-out locks the endpoints
    // itself, and holding this one around it would make a serving on the same port time out and be
    // skipped.
    if (!lock.owns()) {
        logging::info(
            kTarget, "create_renewal: another renewal of this endpoint is being created - refusing",
            {{"host", host}, {"port", req.port}, {"initiated_by", req.initiated_by}});
        throw active_renewal_exists(host, req.port);
    }
    bool active = false;
    try {
        active = db::renewals::has_active_renewal_for_target_host_port(pool, host, req.port);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "create_renewal: active-renewal check failed - refusing",
                      {{"host", host}, {"port", req.port}, {"error", std::string(e.what())}});
        // An unanswered check stops the request, since taking it for "no active renewal" could
        // lead to a second order for the same endpoint.
        core::with_context("active-renewal check failed", [&] { throw; });
    }
    if (active) {
        logging::info(kTarget, "create_renewal: active renewal exists - refusing duplicate",
                      {{"host", host}, {"port", req.port}, {"initiated_by", req.initiated_by}});
        throw active_renewal_exists(host, req.port);
    }

    std::optional<core::AgentId> chosen;
    // The agent comes from the request, from the pinned serving or from the host lookup, in that
    // order. A requested agent must exist and have the status active; otherwise the request ends
    // with not found or conflict instead of moving to another agent.
    if (req.agent_id) {
        auto a = core::with_context("agent lookup failed",
                                    [&] { return db::agents::get_agent(pool, *req.agent_id); });
        if (!a) throw core::not_found("Agent " + req.agent_id->str() + " not found");
        if (a->status != "active")
            throw core::conflict("Agent " + req.agent_id->str() +
                                 " is not active (status: " + a->status + ")");
        chosen = a->id;
    } else if (pinned) {
        chosen = core::AgentId::stored(pinned->agent_id);
    } else {
        auto a = core::with_context("agent lookup failed", [&] { return agent_for_target(state, host); });
        if (!a) {
            // Separates two reasons for having no agent: nobody holds the name, or a holder exists
            // but no agent was found for it. They are thrown as different types so the caller can
            // tell them apart.
            if (!core::with_context("holder lookup failed",
                                    [&] { return db::name_grants::has_holder(pool, host); })) {
                logging::warn(kTarget, "create_renewal: no Vesko holds this name - refusing",
                              {{"host", host}, {"initiated_by", req.initiated_by}});
                throw NoHolder(host);
            }
            logging::warn(kTarget, "create_renewal: no active Vesko agent - refusing",
                          {{"host", host}, {"initiated_by", req.initiated_by}});
            throw NoActiveVesko(host);
        }
        chosen = a->id;
    }
    const core::AgentId agent_id = std::move(*chosen);

    const std::string target_id = db::scans::synthetic_target_id(host, req.port);
    const std::string lane = resolve_issuance_path(state, req);
    const std::string method = renewal_method(lane);
    logging::info(kTarget, "create_renewal: resolved renewal context",
                  {{"host", host},
                   {"port", req.port},
                   {"initiated_by", req.initiated_by},
                   {"issuance_path", lane},
                   {"agent_id", agent_id.str()}});
    auto config = resolve_profile_config(pool, req.fleet_id, host, req.profile_id);
    auto binding = binding_for(pool, agent_id);
    auto plan = resolve_predecessor_domains_install(pool, host, target_id, req.predecessor_cert_id,
                                                    req.additional_names, req.first_issuance);
    try {
        db::profiles::authorize_acme_names(pool, plan.names);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "create_renewal: could not authorize the planned names for ACME; pre-flight "
                      "refuses any still unlisted",
                      {{"host", host}, {"error", core::outermost_message(e)}});
    }
    // Where the agent that runs the command holds the certificate, as the sweep sends it.
    std::string install_dir = plan.install_dir;
    // The agent's own records replace the planned directory when there is no predecessor, when the
    // renewal installs in place, or when a serving is pinned. What stays out is a first issuance,
    // and an unpinned plain host leaving a wildcard certificate; there install_dir remains empty
    // as planned.
    if (!req.first_issuance && (!plan.predecessor || plan.installs_in_place || pinned))
        install_dir = install_dir_from_agent_records(pool, host, req.port, agent_id,
                                                     plan.predecessor.value_or(CertificateRow{}));

    // Every public ACME renewal places an order, pinned or not.
    std::vector<PreflightFinding> findings =
        cohort_provider_gates(pool, host, plan.names, {req.port}, lane, req.initiated_by,
                              config.provider_id, 1)
            .findings;

    renewal_preflight::PreflightInputs pin;
    pin.hostname = host;
    pin.port = req.port;
    pin.issuance_path = lane;
    pin.profile_id = req.profile_id;
    pin.reuse_key_algo = reuse_algo_for(pool, req.first_issuance, binding, lane, config);
    pin.narrowing = narrowing_check(req.first_issuance, plan.names, plan.predecessor);
    // Left unset when the stored fingerprint is empty, so pre-flight doesn't receive an empty
    // string as if it were a real one.
    if (plan.predecessor && !plan.predecessor->fingerprint.empty())
        pin.fingerprint = plan.predecessor->fingerprint;
    PreflightReport report;
    if (pinned || req.agent_id) {
        // the Vesko that will run the command is the one graded
        report = renewal_preflight::run_preflight_for_serving(state, agent_id, pin);
    } else {
        auto agent = or_none([&] { return agent_for_target(state, host); });
        report = renewal_preflight::run_preflight_with_agent(state, agent, pin);
    }
    // The request's override applies to this report only. Refusals from cohort_provider_gates were
    // thrown earlier and aren't affected by it.
    if (report.blocks(req.override_preflight)) {
        logging::warn(kTarget, "create_renewal: pre-flight refusal",
                      {{"host", host}, {"port", req.port}, {"initiated_by", req.initiated_by},
                       {"codes", join_debug(report.findings)},
                       {"next_step", renewal_preflight::next_step(report, host,
                                                                  state.internal_domains)}});
        throw PreflightRefusal(std::move(report));
    }
    // Gate findings come first and pre-flight findings follow, the same order as in the first
    // outcome of a fan-out.
    findings.insert(findings.end(), report.findings.begin(), report.findings.end());

    const std::optional<std::string> cert_id =
        plan.predecessor ? std::optional<std::string>(plan.predecessor->id) : std::nullopt;
    // Still under the endpoint lock taken before the active check, so two requests for the same
    // endpoint in this process can't both pass the check and insert.
    const core::RenewalId renewal_id = core::with_context("renewal insert failed", [&] {
        return db::renewals::insert_renewal(pool, target_id, cert_id, method, req.initiated_by,
                                            req.pre_score, host, req.port);
    });

    // A renewal made by a single dispatch forms a cohort of its own, with its own id as cohort id;
    // a pinned one also records its serving. This is best effort: if the stamp fails, the renewal
    // goes on without it.
    or_none([&] {
        if (pinned) {
            db::renewals::stamp_serving_and_cohort(pool, renewal_id, pinned->id, renewal_id);
        } else {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                // The NULL condition keeps a cohort id that is already on the row.
                tx.exec_params(
                    "UPDATE renewals SET renewal_cohort_id = id WHERE id = $1::uuid "
                    "AND renewal_cohort_id IS NULL",
                    renewal_id.str());
            });
        }
        return 0;
    });
    if (req.first_issuance)
        or_none([&] {
            db::renewals::update_renewal_metadata(
                pool, renewal_id, add_endpoint_metadata(req.profile_id, agent_id, req.port));
            return 0;
        });

    std::optional<std::string> ari_id;
    // The ARI id names the certificate being replaced, so it is sent only for a renewal with a
    // known predecessor.
    if (!req.first_issuance && plan.predecessor) ari_id = plan.predecessor->ari_cert_id;
    auto d = dispatch_issuance(
        state, renewal_id, agent_id,
        build_command_payload(pool, issuance_inputs(lane, plan.names, renewal_id, req.profile_id,
                                                    install_dir, ari_id, binding, config, req.port,
                                                    req.first_issuance)),
        req.initiated_by);
    // Rethrows the stored exception, so callers that catch by type still see the error dispatch
    // raised. The renewal row stays, marked as failed if that update worked.
    if (d.dispatch_failed)
        core::with_context("command dispatch failed", [&] { std::rethrow_exception(d.cause); });
    // Differs from the case above in that the command had already gone out. dispatch_issuance has
    // by now tried to abandon it, and the message tells the caller which of the two steps failed.
    if (d.queue_failed)
        throw core::Error("Renewal command was queued but renewal state update failed: " + d.error);
    const std::string& command_id = d.command_id;
    return {renewal_id, command_id, method, plan.names, agent_id, std::move(findings)};
}

}  // namespace services::renewal
