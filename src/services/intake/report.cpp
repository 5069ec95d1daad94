#include "services/intake/report.hpp"

#include "services/intake/host_names.hpp"
#include "services/intake/scan_budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "activity/activity.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/shared_statement.hpp"
#include "db/base/store_support.hpp"
#include "db/base/write_groups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/report_repeat.hpp"
#include "db/inventory/scans.hpp"
#include "db/inventory/watchlist.hpp"
#include "db/renewals/renewals.hpp"
#include "notifications/webhook_queue.hpp"
#include "renewal/verify.hpp"
#include "scoring/findings.hpp"
#include "scoring/verification.hpp"
#include "services/renewal_close.hpp"
#include "services/scan_interval.hpp"

namespace agent {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::api::agent";

using J = nlohmann::json;

template <class F>
void dropped(F&& fn) {
    try {
        fn();
    } catch (const std::exception&) {
    }
}

std::string member_text(const J& obj, const char* name, const char* absent) {
    auto it = obj.find(name);
    return it == obj.end() ? std::string(absent) : it->dump();
}

std::optional<std::string> string_member(const J& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Whether any enabled watchlist entry has a webhook URL (without one no
// score can queue a webhook), and the open renewals of each target, newest
// first: one statement before the scans' writes, which change neither.
struct ScanContext {
    bool watched = true;
    std::map<std::string, std::vector<core::RenewalId>> renewals;
};

ScanContext read_scan_context(db::Exec ex, const std::vector<std::string>& target_ids) {
    static const std::string sql =
        std::string(
            "SELECT EXISTS (SELECT 1 FROM watchlist WHERE enabled = 1 AND webhook_url <> ''),"
            " r.target_id, r.id::text FROM (SELECT 1) AS one LEFT JOIN LATERAL"
            " (SELECT target_id, id, started_at FROM renewals WHERE target_id = ANY($1::text[])"
            " AND status IN (") +
        db::renewals::ACTIVE_STATUS_SQL().text() + ")) AS r ON true ORDER BY r.started_at DESC";
    return core::with_context("list_open_renewals_by_target", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            ScanContext out;
            for (const auto& row : db::cached(tx, sql, db::store_support::text_array(target_ids))) {
                out.watched = row[0].as<bool>();
                if (!row[1].is_null())
                    out.renewals[row[1].as<std::string>()].push_back(
                        core::RenewalId::stored(row[2].as<std::string>()));
            }
            return out;
        });
    });
}

void close_proven_renewals(AppState& state, const std::string& target_id, const std::string& target,
                           const std::vector<core::RenewalId>& ids) {
    for (const auto& id : ids) {
        try {
            auto status = services::renewal::close_after_install(state, id);
            if (status && *status == "closed") {
                logging::info(kTarget, "Renewal closed by scan ingest closure hook",
                              {{"renewal_id", id}, {"target_id", target_id}});
                if (state.dashboard)
                    state.dashboard->send(events::RenewalStateChanged{id, target, "closed"});
            }
        } catch (const std::exception& e) {
            logging::warn(kTarget, "Scan ingest closure hook failed",
                          {{"renewal_id", id}, {"target_id", target_id}, {"error", e.what()}});
        }
    }
}

void update_inventory_probe_result(db::Exec ex, const std::string& asset_key, std::int32_t score,
                                   const std::optional<std::string>& scan_id) {
    const std::string now = db::inventory::now_iso();
    core::with_context("update_inventory_probe_result_by_asset_key", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            static const std::string with_scan =
                "UPDATE inventory_assets SET risk_score = $1, last_probe_score = $2, "
                "last_probe_scan_id = $3, last_probe_at = $4, updated_at = $5 WHERE asset_key "
                "= $6";
            static const std::string without_scan =
                "UPDATE inventory_assets SET risk_score = $1, last_probe_score = $2, "
                "last_probe_at = $3, updated_at = $4 WHERE asset_key = $5";
            if (scan_id)
                db::cached(tx, with_scan, score, score, *scan_id, now, now, asset_key);
            else
                db::cached(tx, without_scan, score, score, now, now, asset_key);
        });
    });
}

// A reported scan, scored, with the row it is stored as.
struct ScoredScan {
    J obj;
    std::string target, target_id, tier;
    std::int32_t port = 443, score = 0;
    db::scans::NewScan row;
    std::optional<db::certificates::Sighting> sighting;  // of the certificate it saw
    std::string written_id;  // of the row the write left, once written in a batch
    // The certificate's chain links' ends, each with whether scoring takes
    // it for past: the only part of scoring that moves with the clock.
    std::vector<std::pair<core::Instant, bool>> links;
};

// Each chain link's end the scan's certificate names, as scoring reads them.
std::vector<std::pair<core::Instant, bool>> chain_links(const J& view, const core::Instant& now) {
    std::vector<std::pair<core::Instant, bool>> out;
    if (!view.is_object()) return out;
    const auto cert = view.find("certificate");
    if (cert == view.end() || !cert->is_object()) return out;
    const auto chain = cert->find("chain");
    if (chain == cert->end() || !chain->is_array()) return out;
    for (const auto& link : *chain) {
        if (!link.is_object()) continue;
        const auto end = link.find("not_after");
        if (end == link.end() || !end->is_string()) continue;
        if (const auto t = core::parse_rfc3339_instant(end->get_ref<const std::string&>()))
            out.push_back({*t, core::seconds_between(now, *t) < 0});
    }
    return out;
}

// Whether scoring at `now` takes each link as it did; a link ending within
// a few seconds of now counts as moved.
bool links_hold(const std::vector<std::pair<core::Instant, bool>>& links,
                const core::Instant& now) {
    return std::all_of(links.begin(), links.end(), [&](const auto& l) {
        const auto s = core::seconds_between(now, l.first);
        return (s < 0) == l.second && (s < -5 || s > 5);
    });
}

// Why a scan's endpoint cannot be stored, if it cannot: a name with a
// control character (a NUL would cut it short in every later comparison)
// or a port no TCP endpoint has.
std::optional<std::string> endpoint_fault(const J& view) {
    if (auto it = view.find("target"); it != view.end() && it->is_string())
        for (unsigned char c : it->get_ref<const std::string&>())
            if (c < 0x20 || c == 0x7F) return "target holds a control character";
    if (auto it = view.find("port"); it != view.end() && it->is_number_integer()) {
        const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() - 1 < 65535
                                                       : it->get<std::int64_t>() >= 1 &&
                                                             it->get<std::int64_t>() <= 65535;
        if (!in_range) return "port " + it->dump() + " is outside 1..65535";
    }
    return std::nullopt;
}

// None for a "*." target, which is not stored, and for a scan whose
// endpoint cannot be stored (logged).
std::optional<ScoredScan> score_scan(const wire::scan::v1::ScanResult& scan,
                                     const core::AgentId& agent_id, bool& noted) {
    J view;
    try {
        view = wire::scan::v1::to_json(scan);
    } catch (const std::exception&) {
        view = nullptr;
    }
    // One certificate, one identity: the served certificate's digest is
    // kept in the one spelling its sightings on disk and elsewhere have.
    if (view.is_object())
        if (auto c = view.find("certificate"); c != view.end() && c->is_object())
            if (auto f = c->find("fingerprint_sha256"); f != c->end() && f->is_string())
                if (auto one = core::canonical_sha256_fingerprint(f->get_ref<const std::string&>()))
                    *f = one->substr(7);
    ScoredScan s;
    s.target = view.is_object() && view.contains("target") && view["target"].is_string()
                   ? view["target"].get<std::string>()
                   : "unknown";
    if (s.target.rfind("*.", 0) == 0) return std::nullopt;
    if (view.is_object())
        if (auto fault = endpoint_fault(view)) {
            logging::warn(kTarget, "agent scan refused",
                          {{"agent_id", agent_id.str()}, {"target", s.target}, {"error", *fault}});
            noted = true;
            return std::nullopt;
        }
    // One finding that does not read costs only itself.
    std::vector<scoring::Finding> findings;
    if (view.is_object() && view.contains("findings"))
        findings =
            scoring::read_findings_each(view["findings"], [&](const scoring::UnreadFinding& f) {
                noted = true;
                logging::warn(kTarget, "agent scan finding dropped",
                              {{"agent_id", agent_id.str()},
                               {"target", s.target},
                               {"index", f.index},
                               {"check", f.check},
                               {"error", f.error}});
            });

    scoring::enrich_findings(findings, s.target, view);
    s.links = chain_links(view, core::to_instant(std::chrono::system_clock::now()));
    s.score = scoring::calculate(findings);
    s.tier = std::string(scoring::tier(s.score).label);
    if (view.is_object() && view.contains("port") && view["port"].is_number_integer())
        s.port = view["port"].get<std::int32_t>();
    std::optional<std::string> code;
    if (auto key = scoring::verification_key())
        dropped([&] { code = scoring::verification_code(s.target, s.score, *key); });
    s.target_id = db::scans::synthetic_target_id(s.target, s.port);
    s.obj = view.is_object() ? std::move(view) : J::object();
    std::string findings_text = "[]";
    dropped([&] { findings_text = scoring::write_findings(findings); });

    auto& row = s.row;
    row.target_id = s.target_id;
    row.agent_id = agent_id;
    row.scan_type = "agent_report";
    row.score = s.score;
    row.tier = s.tier;
    row.findings = findings_text;
    row.protocols = member_text(s.obj, "protocols", "[]");
    row.ciphers = member_text(s.obj, "ciphers", "[]");
    row.cert_info = member_text(s.obj, "certificate", "{}");
    row.verification_code = code;
    row.hostname = s.target;
    row.port = s.port;
    return s;
}

// The sighting of the certificate a scan saw; none without a usable one.
// `read` is the certificate as the scan was read, whose times are instants
// of any year.
std::optional<db::certificates::Sighting> scan_sighting(
    const J& view, const std::optional<wire::scan::v1::CertInfo>& read,
    const std::string& target_id, const core::AgentId& agent_id, bool& noted) {
    if (!view.is_object()) return std::nullopt;
    auto it = view.find("certificate");
    if (it == view.end() || !it->is_object()) return std::nullopt;
    const J& cert = *it;
    const auto text = [&](const char* name) { return string_member(cert, name).value_or(""); };
    const auto time = [&](const char* name) {
        auto t = string_member(cert, name);
        if (!t) return std::string();
        if (auto canonical = core::to_canonical(*t)) return *canonical;
        // A time the database cannot hold (year 0000, or past 9999 with five
        // year digits) is no sighting; say why.
        std::optional<wire::DateTime> instant;
        if (read)
            instant = std::string_view(name) == "not_before" ? read->not_before : read->not_after;
        if (instant || core::parse_rfc3339_instant(core::trim_view(*t))) {
            noted = true;
            logging::warn(
                kTarget, "agent scan certificate dropped",
                {{"agent_id", agent_id.str()},
                 {"target_id", target_id},
                 {"error", std::string(name) + " " + *t + " is outside the years 0001 to 9999"}});
        }
        return std::string();
    };
    db::certificates::Sighting s;
    s.serial = text("serial");
    s.subject = text("subject");
    s.issuer = text("issuer");
    s.not_before = time("not_before");
    s.not_after = time("not_after");
    if (s.serial.empty() || s.subject.empty() || s.issuer.empty() || s.not_before.empty() ||
        s.not_after.empty())
        return std::nullopt;
    const auto fp = string_member(cert, "fingerprint_sha256");
    s.fingerprint = fp && !fp->empty()
                        ? "sha256:" + *fp
                        : "scan:" + target_id + ":" + db::certificates::identity_serial(s.serial) +
                              ":" + s.not_after;
    s.target_id = target_id;
    s.issuer_dn = string_member(cert, "issuer_dn");
    s.sans = member_text(cert, "sans", "[]");
    s.key_type = string_member(cert, "key_type");
    s.authority_key_identifier_hex = string_member(cert, "authority_key_identifier_hex");
    s.serial_der_hex = string_member(cert, "serial_der_hex");
    s.ari_cert_id = string_member(cert, "ari_cert_id");
    s.source = "agent_scan";
    s.vesko_id = agent_id;
    return s;
}

// The advisory lock name of a sighting's certificate identity.
std::string identity_lock(const db::certificates::Sighting& s) {
    return "identity:" +
           db::certificates::identity_key_for(
               db::certificates::certificate_fingerprint_and_identity(s.fingerprint), s.serial);
}

// What follows from a recorded sighting: the blast radius of the target's
// asset, the hostname record when the gate lets the agent mint it (returned,
// with its served proof latched), else just the proof latch.
std::optional<db::hostname_records::HostnameRecord> after_sighting(
    db::Exec ex, const db::certificates::Sighting& s, const std::string& target, std::int32_t port,
    const std::string& target_id, const std::optional<db::declared_targets::Gate>& gate) {
    db::best_effort(
        ex, [&] { db::inventory::promote_inventory_blast_radius_for_target(ex, target_id); });
    std::optional<db::hostname_records::HostnameRecord> record;
    const std::string observed_at = core::now_iso();
    // The record and its proof together when the gate lets the agent mint
    // it; when it does not, or that fails outside a batch, each on its own.
    if (gate && gate->may_mint(target, port) && db::best_effort(ex, [&] {
            record = db::hostname_records::ensure_recording_served(ex, target, "scan", s.subject,
                                                                   s.sans, observed_at);
        }))
        return record;
    if (gate)
        db::best_effort(ex, [&] {
            record = db::inventory::ensure_hostname_for_observation(ex, target, port, *gate);
        });
    db::best_effort(ex, [&] {
        db::hostname_records::record_served_observation_if_covered(ex, target, s.subject, s.sans,
                                                                   observed_at);
    });
    return record;
}

void ensure_serving(db::Exec ex, const core::AgentId& agent_id, const ScoredScan& scan,
                    const db::declared_targets::Gate& gate,
                    const std::optional<db::hostname_records::HostnameRecord>& record) {
    db::best_effort(ex, [&] {
        db::inventory::ensure_hostname_and_serving_from_scan(ex, scan.target, scan.port, agent_id,
                                                             db::inventory::now_iso(), scan.score,
                                                             gate, record);
    });
}

// The watchlist as a report's scans read it: none when no entry can queue
// a webhook (or it could not be read).
using Watchlist = std::optional<std::vector<db::watchlist::WatchlistRow>>;

void score_against_watchlist(AppState& state, db::Exec ex, const Watchlist& watchlist,
                             const ScoredScan& scan) {
    if (!watchlist) return;
    db::best_effort(ex, [&] {
        // The report repeats what the endpoint served before: queue only a change.
        notifications::evaluate_and_notify(
            ex, *watchlist, scan.target_id, scan.target, scan.port, scan.score, scan.tier,
            *state.clock, [&] { return db::scans::previous_score_for_target(ex, scan.target_id); });
    });
}

// The writes of one scan, in the order the Ostrel has always made them,
// except that the inventory asset takes the score in the scan's own insert.
// Returns the id of the scan's row, empty when it was not stored.
std::string write_scan(AppState& state, db::Exec ex, const core::AgentId& agent_id,
                       const ScoredScan& scan,
                       const std::optional<db::declared_targets::Gate>& gate,
                       const Watchlist& watchlist) {
    const std::string asset_key = db::hostname_records::canonical_asset_key(scan.target, scan.port);
    std::string id;
    const bool stamped = db::best_effort(ex, [&] {
        id = db::scans::insert_scan_stamping_asset(ex, scan.row, asset_key,
                                                   db::inventory::now_iso());
    });
    // Should the one statement fail outside a batch, the scan row and the
    // asset's probe result still go in (or fail) on their own.
    if (!stamped) {
        try {
            id = db::scans::insert_scan_with_verification(ex, scan.row);
        } catch (const std::exception& e) {
            if (ex.abandoned()) throw;
            logging::warn(
                kTarget, "agent scan row not stored",
                {{"agent_id", agent_id.str()}, {"target", scan.target}, {"error", e.what()}});
        }
    }

    std::optional<db::hostname_records::HostnameRecord> record;
    if (scan.sighting)
        record = persist_scan_certificate(ex, *scan.sighting, scan.target, scan.port,
                                          scan.target_id, gate);

    if (!stamped) {
        std::optional<std::string> latest;
        db::best_effort(ex,
                        [&] { latest = db::scans::latest_scan_id_for_target(ex, scan.target_id); });
        db::best_effort(ex,
                        [&] { update_inventory_probe_result(ex, asset_key, scan.score, latest); });
    }
    score_against_watchlist(state, ex, watchlist, scan);
    if (gate) ensure_serving(ex, agent_id, scan, *gate, record);
    return id;
}

// One report's scans in a write, with its agent's gate.
struct ScanJob {
    AppState* state;
    const core::AgentId* agent_id;
    std::vector<ScoredScan>* scans;
    const db::declared_targets::Gate* gate;
    std::vector<std::string>* stored;  // the ids of the rows written
};

// The scans of distinct names, inside a batch, phase by phase: their rows
// and probe results in one statement, their certificates together, then
// what follows from each. Distinct names touch distinct rows (shared
// certificates are the sightings' own concern), so the rows are those of
// one scan after the other. The reports of a group have no name in common,
// so their scans go through the same statements.
void write_scans_together(db::Exec ex, const std::vector<ScanJob>& jobs,
                          const Watchlist& watchlist) {
    std::vector<db::scans::NewScan> rows;
    std::vector<std::string> asset_keys;
    for (const auto& job : jobs)
        for (const auto& scan : *job.scans) {
            rows.push_back(scan.row);
            asset_keys.push_back(db::hostname_records::canonical_asset_key(scan.target, scan.port));
        }
    const auto ids =
        db::scans::insert_scans_stamping_assets(ex, rows, asset_keys, db::inventory::now_iso());
    for (std::size_t k = 0; const auto& job : jobs)
        for (auto& scan : *job.scans) {
            job.stored->push_back(ids[k]);
            scan.written_id = ids[k++];
        }

    // (job, scan) of each sighting.
    std::vector<db::certificates::Sighting> sightings;
    std::vector<std::pair<std::size_t, std::size_t>> sighted;
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (std::size_t i = 0; i < jobs[j].scans->size(); ++i)
            if (const auto& scan = (*jobs[j].scans)[i]; scan.sighting) {
                sightings.push_back(*scan.sighting);
                sighted.push_back({j, i});
            }
    const auto observations = db::certificates::record_sightings(ex, sightings);

    // A recorded certificate that covers a name the agent may mint latches
    // the record's proof with the records and servings below; any other is
    // looked at alone (logged when it does not cover the name).
    const std::string observed_at = core::now_iso();
    std::vector<std::vector<db::inventory::ScannedEndpoint>> endpoints(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (const auto& scan : *jobs[j].scans)
            endpoints[j].push_back({scan.target, scan.port, scan.score, false});
    std::vector<std::string> recorded;
    for (std::size_t k = 0; k < sighted.size(); ++k)
        if (observations[k])
            recorded.push_back((*jobs[sighted[k].first].scans)[sighted[k].second].target_id);
    if (!recorded.empty())
        db::best_effort(
            ex, [&] { db::inventory::promote_inventory_blast_radius_for_targets(ex, recorded); });
    for (std::size_t k = 0; k < sighted.size(); ++k) {
        if (!observations[k]) continue;
        const auto [j, i] = sighted[k];
        const auto& scan = (*jobs[j].scans)[i];
        const auto& s = sightings[k];
        const auto host = db::hostname_records::canonical_hostname(scan.target);
        if (host.rfind("*.", 0) != 0 && jobs[j].gate->may_mint(scan.target, scan.port) &&
            db::certificates::subject_or_sans_cover_hostname(s.subject, s.sans, host))
            endpoints[j][i].latch = true;
        else
            db::best_effort(ex, [&] {
                db::hostname_records::record_served_observation_if_covered(
                    ex, scan.target, s.subject, s.sans, observed_at);
            });
    }
    // Scores against the watchlist before the servings: an entry on a
    // hostname record resolves its port from the name's servings as they
    // were before the scan, as scan by scan.
    for (const auto& job : jobs)
        for (const auto& scan : *job.scans)
            score_against_watchlist(*job.state, ex, watchlist, scan);
    std::vector<db::inventory::ScanEndpoints> minting;
    for (std::size_t j = 0; j < jobs.size(); ++j)
        minting.push_back({&endpoints[j], jobs[j].agent_id, jobs[j].gate});
    db::inventory::ensure_hostnames_and_servings_from_scans_of(
        ex, minting, db::inventory::now_iso(), observed_at);
}

// A report's scans as scored, with what their writes lock, and the open
// renewals of their targets as the writes found them (they write none).
struct ScanPart {
    std::vector<ScoredScan> kept;
    std::vector<std::string> locks, targets, target_ids;
    bool distinct = true;  // no endpoint name scanned twice
    std::map<std::string, std::vector<core::RenewalId>> renewals;
    bool watched = true;  // a watchlist entry could queue a webhook, as the writes found it
    bool noted = false;   // preparing logged something
    std::vector<std::string> stored;  // the ids of the rows the last try of its write wrote
};

// A scan's line in the report's activity entry.
nlohmann::ordered_json scan_summary(const std::string& target, std::int32_t score,
                                    const std::optional<std::string>& error) {
    return nlohmann::ordered_json{{"target", target},
                                  {"score", score},
                                  {"tier", std::string(scoring::tier(score).label)},
                                  {"error", error ? J(*error) : J(nullptr)}};
}

ScanPart prepare_scans(const core::AgentId& agent_id,
                       const std::vector<wire::scan::v1::ScanResult>& scans,
                       std::vector<nlohmann::ordered_json>& summaries) {
    ScanPart part;
    for (const auto& scan : scans) {
        auto scored = score_scan(scan, agent_id, part.noted);
        if (!scored) continue;
        const auto error = string_member(scored->obj, "error");
        summaries.push_back(scan_summary(scored->target, scored->score, error));
        scored->sighting =
            scan_sighting(scored->obj, scan.certificate, scored->target_id, agent_id, part.noted);
        part.kept.push_back(std::move(*scored));
    }
    // What the scans may lock (the names the certificates on disk use too):
    // the endpoint names and the identities.
    for (const auto& scan : part.kept) {
        part.locks.push_back("host:" + db::hostname_records::canonical_hostname(scan.target));
        if (scan.sighting) part.locks.push_back(identity_lock(*scan.sighting));
        part.targets.push_back(scan.target);
        part.target_ids.push_back(scan.target_id);
    }
    std::vector<std::string> hosts;
    for (const auto& scan : part.kept)
        hosts.push_back(db::hostname_records::canonical_hostname(scan.target));
    std::sort(hosts.begin(), hosts.end());
    part.distinct = std::adjacent_find(hosts.begin(), hosts.end()) == hosts.end();
    return part;
}

// A report's scans in a write of one or more reports.
struct ScanWrite {
    AppState* state;
    const core::AgentId* agent_id;
    ScanPart* part;
    const std::optional<db::declared_targets::Gate>* gate;
};

// The scans' writes, inside the caller's batch once its locks are held: of
// one report, or of a group's reports that lock nothing in common.
void write_scans(db::Exec ex, const std::vector<ScanWrite>& writes) {
    std::vector<std::string> target_ids;
    for (const auto& w : writes)
        target_ids.insert(target_ids.end(), w.part->target_ids.begin(), w.part->target_ids.end());
    ScanContext context;
    db::best_effort(ex, [&] { context = read_scan_context(ex, target_ids); });
    for (const auto& w : writes) {
        w.part->watched = context.watched;
        w.part->renewals.clear();  // of a try that failed
        for (const auto& id : w.part->target_ids)
            if (auto it = context.renewals.find(id); it != context.renewals.end())
                w.part->renewals[id] = it->second;
    }
    // Nothing in the reports' writes changes the watchlist: read once.
    Watchlist watchlist;
    if (context.watched)
        db::best_effort(ex, [&] { watchlist = db::watchlist::list_watchlist(ex); });
    std::vector<ScanJob> together;
    for (const auto& w : writes) {
        if (ex.in_batch() && *w.gate && w.part->distinct)
            together.push_back({w.state, w.agent_id, &w.part->kept, &**w.gate, &w.part->stored});
        else
            for (const auto& scan : w.part->kept)
                if (auto id = write_scan(*w.state, ex, *w.agent_id, scan, *w.gate, watchlist);
                    !id.empty())
                    w.part->stored.push_back(std::move(id));
    }
    if (!together.empty()) write_scans_together(ex, together, watchlist);
}

// Closing a renewal writes on its own connections: after the scans committed.
void close_scanned_renewals(AppState& state, const ScanPart& part) {
    for (const auto& scan : part.kept)
        if (auto it = part.renewals.find(scan.target_id); it != part.renewals.end())
            close_proven_renewals(state, scan.target_id, scan.target, it->second);
}

// The report's one declaration gate.
std::optional<db::declared_targets::Gate> load_gate(db::Exec ex, const core::AgentId& agent,
                                                    const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    return db::declared_targets::Gate::load(ex, agent, names);
}

}  // namespace

void ingest_scan_results(AppState& state, const core::AgentId& agent_id,
                         const std::vector<wire::scan::v1::ScanResult>& scans,
                         std::vector<nlohmann::ordered_json>& summaries) {
    auto part = prepare_scans(agent_id, scans, summaries);
    if (part.kept.empty()) return;
    // The scans of a report commit together; a failed statement makes them
    // run again one statement at a time.
    const auto failure = db::batched(*state.pool, [&](db::Exec ex) {
        part.stored.clear();  // of a try that failed
        ex.lock_in_order(part.locks);
        const auto gate = load_gate(ex, agent_id, part.targets);
        write_scans(ex, {{&state, &agent_id, &part, &gate}});
    });
    if (failure)
        logging::debug(kTarget, "report scans written one at a time after a failed batch",
                       {{"agent_id", agent_id.str()}, {"error", *failure}});
    close_scanned_renewals(state, part);
}

std::optional<db::hostname_records::HostnameRecord> persist_scan_certificate(
    db::Exec ex, const db::certificates::Sighting& s, const std::string& target, std::int32_t port,
    const std::string& target_id, const std::optional<db::declared_targets::Gate>& gate) {
    try {
        db::certificates::upsert_certificate_with_path_and_issuer_dn(ex, s);
    } catch (const std::exception& e) {
        if (ex.abandoned()) throw;
        logging::warn(kTarget, "agent scan certificate persistence failed",
                      {{"target_id", target_id}, {"error", e.what()}});
        return std::nullopt;
    }
    return after_sighting(ex, s, target, port, target_id, gate);
}

std::pair<bool, std::string> scan_cycle_event(
    const std::vector<nlohmann::ordered_json>& summaries) {
    const auto target = [](const nlohmann::ordered_json& s) {
        auto it = s.find("target");
        return it != s.end() && it->is_string() ? it->get<std::string>() : std::string("?");
    };
    const auto error = [](const nlohmann::ordered_json& s) -> std::optional<std::string> {
        auto it = s.find("error");
        if (it == s.end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (summaries.size() == 1) {
        const auto& s = summaries.front();
        if (auto e = error(s)) return {true, "Scan of `" + target(s) + "` had errors - " + *e};
        std::int64_t score = 0;
        if (auto it = s.find("score");
            it != s.end() && it->is_number_integer() &&
            !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
            score = it->get<std::int64_t>();
        std::string tier = "?";
        if (auto it = s.find("tier"); it != s.end() && it->is_string())
            tier = it->get<std::string>();
        return {false, "Scan completed for `" + target(s) + "` - score " + std::to_string(score) +
                           " (" + tier + ")"};
    }
    std::vector<const nlohmann::ordered_json*> failed;
    for (const auto& s : summaries)
        if (error(s)) failed.push_back(&s);
    const std::string n = std::to_string(summaries.size());
    if (failed.empty()) return {false, "Scan cycle completed - " + n + " endpoints scanned"};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
        auto it = failed[i]->find("target");
        if (it != failed[i]->end() && it->is_string()) names.push_back(it->get<std::string>());
    }
    std::string joined;
    for (const auto& nm : names) joined += (joined.empty() ? "" : ", ") + nm;
    if (names.size() < failed.size()) joined += ", ...";
    return {true, "Scan cycle completed with errors - " + std::to_string(failed.size()) + " of " +
                      n + " endpoints reported a scan error (" + joined + ")"};
}

bool is_system_trust_store_path(std::string_view raw) {
    const std::string path = core::trim(raw);
    static constexpr std::string_view kFiles[] = {"/etc/ssl/cert.pem",
                                                  "/etc/pki/tls/cert.pem",
                                                  "/etc/ssl/ca-bundle.pem",
                                                  "/etc/pki/tls/certs/ca-bundle.crt",
                                                  "/etc/ssl/certs/ca-certificates.crt",
                                                  "/etc/pki/tls/certs/ca-bundle.trust.crt"};
    static constexpr std::string_view kDirs[] = {"/usr/share/ca-certificates/",
                                                 "/usr/share/pki/ca-trust-source/",
                                                 "/etc/pki/ca-trust/extracted/pem/"};
    for (auto f : kFiles)
        if (path == f) return true;
    for (auto d : kDirs)
        if (path.rfind(d, 0) == 0) return true;
    constexpr std::string_view kHashed = "/etc/ssl/certs/";
    if (path.rfind(kHashed, 0) != 0) return false;
    const std::string_view name = std::string_view(path).substr(kHashed.size());
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    for (std::size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string normalize_sha256_fingerprint(std::string_view fingerprint) {
    std::string s = core::trim(fingerprint);
    while (s.rfind("sha256:", 0) == 0) s.erase(0, 7);
    while (s.rfind("SHA256:", 0) == 0) s.erase(0, 7);
    return core::ascii_lower(s);
}

std::optional<std::string> non_empty(std::string_view text) {
    std::string t = core::trim(text);
    if (t.empty()) return std::nullopt;
    return t;
}

namespace {

// The certificates on disk one agent reported.
struct AgentCerts {
    const core::AgentId* agent_id;
    const std::vector<const wire::report::v1::LocalCert*>* kept;
};

// The inventory asset candidates of the reports' certificates: one statement
// for all of them; when that fails outside a batch, one per asset, so that
// a bad one costs only itself.
void ensure_asset_candidates(db::Exec ex, const std::vector<AgentCerts>& reports) {
    struct Candidate {
        std::string key, hostname, path;
        const core::AgentId* agent_id;
    };
    std::vector<Candidate> all;
    for (const auto& r : reports)
        for (const auto* c : *r.kept)
            if (auto name = vesko_inventory::first_endpoint_name(*c))
                all.push_back({db::hostname_records::canonical_asset_key(*name, 443), *name,
                               c->path, r.agent_id});
    // The first name of a key wins, as one insert per certificate did; keys in
    // order so that concurrent reports take their locks in the same order.
    // (The reports of a group lock their names, so they share no key.)
    std::vector<Candidate> unique;
    for (auto& c : all)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Candidate& u) { return u.key == c.key; }))
            unique.push_back(c);
    std::sort(unique.begin(), unique.end(),
              [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
    const auto insert = [&](const std::vector<const Candidate*>& rows) {
        std::vector<std::string> ids, keys, hosts;
        for (const auto* r : rows) {
            ids.push_back(db::inventory::new_id());
            keys.push_back(r->key);
            hosts.push_back(r->hostname);
        }
        core::with_context("ensure_inventory_asset_candidate", [&] {
            const std::string t = db::inventory::now_iso();
            ex.run([&](pqxx::transaction_base& tx) {
                db::cached(
                    tx,
                    "INSERT INTO inventory_assets ( id, asset_key, hostname, port, state, "
                    "created_at, updated_at ) SELECT c.id, c.asset_key, c.hostname, 443, "
                    "'inventory_active', $4, $4 FROM unnest($1::text[], $2::text[], $3::text[]) "
                    "WITH ORDINALITY AS c(id, asset_key, hostname, n) WHERE (SELECT 1 FROM "
                    "inventory_assets a WHERE a.asset_key = c.asset_key LIMIT 1) IS NULL "
                    "ORDER BY c.n ON CONFLICT (asset_key) DO NOTHING",
                    db::store_support::text_array(ids), db::store_support::text_array(keys),
                    db::store_support::text_array(hosts), t);
            });
        });
    };
    if (unique.empty()) return;
    std::vector<const Candidate*> rows;
    for (const auto& u : unique) rows.push_back(&u);
    if (db::best_effort(ex, [&] { insert(rows); })) return;
    for (const auto& c : all) {
        try {
            insert({&c});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "vesko filesystem inventory: inventory_assets ensure failed",
                          {{"agent_id", c.agent_id->str()},
                           {"hostname", c.hostname},
                           {"path", c.path},
                           {"error", e.what()}});
        }
    }
}

// A file list a sighting did not write itself: its certificate, the list
// and the observation it goes to.
struct FileList {
    const wire::report::v1::LocalCert* cert;
    const std::vector<db::certificates::CertFile>* files;
    std::string observation;
};

// The file lists the sightings did not write themselves, in one statement;
// nothing else in a report reads them, so writing them last leaves the same rows.
void write_file_lists(db::Exec ex, const std::vector<FileList>& lists) {
    std::vector<std::pair<std::string, std::vector<db::certificates::CertFile>>> all;
    for (const auto& l : lists) all.push_back({l.observation, *l.files});
    if (all.empty() ||
        db::best_effort(ex, [&] { db::certificates::set_observations_files(ex, all); }))
        return;
    for (const auto& l : lists) {
        try {
            db::certificates::set_observation_files(ex, l.observation, *l.files);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "cert_files write failed",
                          {{"error", e.what()}, {"path", l.cert->path}});
        }
    }
}

// Gives each Vesko's observations without a path the path of the first
// certificate of the report with their serial. One statement after all the
// sightings: a sighting always sets its own path, so running it earlier,
// certificate by certificate, leaves the same rows.
void fill_missing_paths(db::Exec ex, const std::vector<AgentCerts>& reports) {
    // (agent, certificate) in the reports' order.
    std::vector<std::pair<const core::AgentId*, const wire::report::v1::LocalCert*>> all;
    for (const auto& r : reports)
        for (const auto* c : *r.kept) all.push_back({r.agent_id, c});
    const auto fill = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> paths, serials, agents;
        for (std::size_t i = from; i < to; ++i) {
            paths.push_back(all[i].second->path);
            serials.push_back(all[i].second->serial);
            agents.push_back(*all[i].first);
        }
        ex.run([&](pqxx::transaction_base& tx) {
            db::cached(tx,
                       // Each serial's identities are probed, then their
                       // observations by key and agent (OFFSET 0 keeps that
                       // order): joined, a plan may read every agent's rows.
                       "WITH f AS (SELECT DISTINCT ON (c.agent, c.serial) c.agent, c.serial,"
                       " c.path FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY"
                       " AS c(path, serial, agent, n) ORDER BY c.agent, c.serial, c.n)"
                       " UPDATE certificate_observations o SET cert_file_path = m.path"
                       " FROM (SELECT p.id, f.path FROM f CROSS JOIN LATERAL"
                       " (SELECT identity_key FROM cert_identities"
                       " WHERE canonical_serial(serial) = canonical_serial(f.serial)"
                       " OFFSET 0) AS i CROSS JOIN LATERAL (SELECT id FROM certificate_observations"
                       " WHERE identity_key = i.identity_key AND vesko_id = f.agent"
                       " AND cert_file_path IS NULL OFFSET 0) AS p) AS m"
                       " WHERE o.id = m.id",
                       db::store_support::text_array(paths), db::store_support::text_array(serials),
                       db::store_support::text_array(agents));
        });
    };
    if (all.empty() || db::best_effort(ex, [&] { fill(0, all.size()); })) return;
    for (std::size_t i = 0; i < all.size(); ++i) db::best_effort(ex, [&] { fill(i, i + 1); });
}

// The names a certificate on disk may make an endpoint of: the subject,
// then each SAN; a name met again (the subject is usually the first SAN)
// would only repeat the same writes.
std::vector<std::string> disk_names(const wire::report::v1::LocalCert& c) {
    std::vector<std::string> names;
    if (c.sans.empty() || c.is_expired || db::certificates::is_archive_path(c.path)) return names;
    if (auto subject = host_names::subject_name(c.subject)) names.push_back(std::move(*subject));
    for (const auto& san : c.sans)
        if (std::find(names.begin(), names.end(), san) == names.end()) names.push_back(san);
    return names;
}

// A report's certificates on disk as sightings, with what their writes lock
// and the names they may mint.
struct LocalPart {
    std::size_t dropped_trust_store = 0;
    std::vector<const wire::report::v1::LocalCert*> kept;
    std::vector<db::certificates::Sighting> sightings;
    std::vector<std::string> locks, names;
    bool noted = false;  // preparing logged something
};

// Why a certificate on disk cannot be stored, if it cannot: a validity time
// the database has no value for (year 0000) would fail every later read
// that orders certificates by expiry, for everyone.
std::optional<std::string> unstorable_time(const wire::report::v1::LocalCert& c) {
    const std::pair<const char*, const wire::DateTime*> times[] = {{"not_before", &c.not_before},
                                                                   {"not_after", &c.not_after}};
    for (const auto& [name, t] : times) {
        const core::Instant at{core::Instant::Seconds(std::chrono::seconds(t->seconds)),
                               static_cast<std::int64_t>(t->nanos)};
        if (!core::storable(at))
            return std::string(name) + " " + wire::format_rfc3339(*t) +
                   " is outside the years 0001 to 9999";
    }
    return std::nullopt;
}

LocalPart prepare_local(const core::AgentId& agent_id,
                        const std::vector<wire::report::v1::LocalCert>& certs) {
    LocalPart part;
    for (const auto& c : certs) {
        if (is_system_trust_store_path(c.path)) {
            ++part.dropped_trust_store;
            part.noted = true;
            logging::debug(kTarget,
                           "skipping OS trust-store bundle evidence (not part of the certificate "
                           "estate)",
                           {{"agent_id", agent_id.str()}, {"path", c.path}});
        } else if (auto fault = unstorable_time(c)) {
            part.noted = true;
            logging::warn(kTarget, "agent local certificate dropped",
                          {{"agent_id", agent_id.str()}, {"path", c.path}, {"error", *fault}});
        } else {
            part.kept.push_back(&c);
        }
    }
    for (const auto* c : part.kept) {
        std::string sans = "[]";
        dropped([&] { sans = J(c->sans).dump(); });
        db::certificates::Sighting s;
        s.serial = c->serial;
        const std::string fp =
            c->fingerprint_sha256 ? normalize_sha256_fingerprint(*c->fingerprint_sha256) : "";
        s.fingerprint =
            fp.empty() ? "fs:" + db::certificates::identity_serial(c->serial) : "sha256:" + fp;
        s.subject = c->subject;
        s.issuer = c->issuer;
        s.issuer_dn = c->issuer_dn;
        s.not_before = wire::format_rfc3339(c->not_before);
        s.not_after = wire::format_rfc3339(c->not_after);
        s.sans = sans;
        s.key_type = non_empty(c->key_type);
        s.authority_key_identifier_hex = c->authority_key_identifier_hex;
        s.serial_der_hex = c->serial_der_hex;
        s.ari_cert_id = c->ari_cert_id;
        s.source = "agent_discovery";
        s.cert_file_path = c->path;
        s.vesko_id = agent_id;
        part.sightings.push_back(std::move(s));
    }
    // Everything these writes may lock: the agent's own rows, the
    // certificate identities and the endpoint names.
    part.locks.push_back("agent:" + agent_id.str());
    for (const auto& s : part.sightings) part.locks.push_back(identity_lock(s));
    for (const auto* c : part.kept) {
        if (auto name = vesko_inventory::first_endpoint_name(*c))
            part.locks.push_back("host:" + db::hostname_records::canonical_hostname(*name));
        for (auto& n : disk_names(*c)) {
            part.locks.push_back("host:" + db::hostname_records::canonical_hostname(n));
            part.names.push_back(std::move(n));
        }
    }
    return part;
}

// A report's certificates on disk in a write of one or more reports; the
// names are minted only through the gate.
struct LocalWrite {
    const core::AgentId* agent_id;
    const LocalPart* part;
    std::optional<db::declared_targets::Gate> gate;
};

// The certificates' writes, inside the caller's batch once its locks are
// held: of one report, or of a group's reports that lock nothing in common.
std::vector<LocalCertsResult> write_local(db::Exec ex, const std::vector<LocalWrite>& writes) {
    const std::string now = core::now_iso();
    std::vector<LocalCertsResult> out(writes.size());
    std::vector<AgentCerts> reports;
    for (const auto& w : writes) reports.push_back({w.agent_id, &w.part->kept});
    ensure_asset_candidates(ex, reports);
    // The certificates, then their names: the endpoint writes read no
    // certificate row, so this leaves what certificate by certificate did.
    // A file list goes in with its sighting where that one is written set-wise.
    std::vector<db::certificates::Sighting> sightings;
    std::vector<std::vector<db::certificates::CertFile>> files;
    std::vector<std::pair<std::size_t, const wire::report::v1::LocalCert*>> owner;
    for (std::size_t w = 0; w < writes.size(); ++w) {
        out[w].dropped_trust_store = writes[w].part->dropped_trust_store;
        sightings.insert(sightings.end(), writes[w].part->sightings.begin(),
                         writes[w].part->sightings.end());
        for (const auto* c : writes[w].part->kept) {
            owner.push_back({w, c});
            files.emplace_back();
            for (const auto& f : c->files) files.back().push_back({f.path, f.shape, f.cert_count});
        }
    }
    std::vector<bool> files_written;
    const auto observations =
        db::certificates::record_sightings(ex, sightings, files, &files_written);
    std::vector<FileList> file_lists;
    for (std::size_t i = 0; i < owner.size(); ++i) {
        if (!observations[i]) continue;
        const auto [w, c] = owner[i];
        if (!c->files.empty() && !files_written[i])
            file_lists.push_back({c, &files[i], *observations[i]});
        out[w].groups[c->path].push_back(*observations[i]);
    }
    std::vector<db::inventory::DiskNames> minting;
    for (const auto& w : writes)
        if (w.gate && !w.part->names.empty())
            minting.push_back({&w.part->names, w.agent_id, &*w.gate});
    if (!minting.empty())
        db::inventory::ensure_hostnames_and_servings_from_disk_sans_of(ex, minting, now, 443);
    write_file_lists(ex, file_lists);
    fill_missing_paths(ex, reports);
    return out;
}

}  // namespace

LocalCertsResult ingest_local_certs(db::Exec ex, const core::AgentId& agent_id,
                                    const std::vector<wire::report::v1::LocalCert>& certs) {
    const auto part = prepare_local(agent_id, certs);
    ex.lock_in_order(part.locks);
    return write_local(ex, {{&agent_id, &part, load_gate(ex, agent_id, part.names)}}).front();
}

namespace {

// One report's paths to reconcile.
struct Reconcile {
    const core::AgentId* agent_id;
    const LocalCertsResult* local;
    const std::vector<std::string>* cert_dirs;
};

// The reconciliation of one report's paths, or of a group's reports at once.
void reconcile_cert_paths_of(db::Exec ex, const std::vector<Reconcile>& reports) {
    const auto retired_from = [&](const Reconcile& r, const std::string& path,
                                  std::uint64_t retired) {
        if (retired > 0)
            logging::info(kTarget, "Retired stale certificate(s) from an overwritten file",
                          {{"agent_id", r.agent_id->str()},
                           {"path", path},
                           {"retired", retired},
                           {"current", r.local->groups.at(path).size()}});
    };
    // All files in one statement; should that fail, file by file so that a
    // bad one costs only itself.
    std::vector<std::pair<std::string, const PathGroups*>> files;
    for (const auto& r : reports) files.push_back({*r.agent_id, &r.local->groups});
    std::vector<std::map<std::string, std::uint64_t>> retired;
    if (db::best_effort(
            ex, [&] { retired = db::certificates::clear_paths_not_in_files_of(ex, files); })) {
        for (std::size_t i = 0; i < reports.size(); ++i)
            for (const auto& [path, ids] : reports[i].local->groups)
                retired_from(reports[i], path, retired[i][path]);
    } else {
        for (const auto& r : reports)
            for (const auto& [path, ids] : r.local->groups) {
                try {
                    retired_from(r, path,
                                 db::certificates::clear_paths_not_in(ex, path, ids, *r.agent_id));
                } catch (const std::exception& e) {
                    logging::warn(
                        kTarget, "Could not reconcile certificate paths for this file",
                        {{"agent_id", r.agent_id->str()}, {"path", path}, {"error", e.what()}});
                }
            }
    }
    // The swept directories of all reports in one statement.
    std::vector<db::certificates::DirSweep> sweeps;
    std::vector<const Reconcile*> swept;
    for (const auto& r : reports) {
        if (r.cert_dirs->empty()) continue;
        db::certificates::DirSweep sweep{*r.agent_id, {}, {}};
        for (const auto& [path, ids] : r.local->groups)
            sweep.keep_ids.insert(sweep.keep_ids.end(), ids.begin(), ids.end());
        for (const auto& d : *r.cert_dirs) {
            std::string p = d;
            while (!p.empty() && p.back() == '/') p.pop_back();
            p += '/';
            if (p.size() > 1) sweep.dir_prefixes.push_back(std::move(p));
        }
        if (sweep.dir_prefixes.empty()) continue;
        sweeps.push_back(std::move(sweep));
        swept.push_back(&r);
    }
    // Outside a batch there is one report, so a failure is its own.
    const auto sweep_logged = [&](const std::vector<db::certificates::DirSweep>& list,
                                  const std::vector<const Reconcile*>& of) {
        const auto counts = db::certificates::clear_paths_under_dirs_of(ex, list);
        for (std::size_t i = 0; i < of.size(); ++i)
            if (counts[i] > 0)
                logging::info(kTarget,
                              "Retired the path of certificate(s) that vanished from a swept "
                              "directory",
                              {{"agent_id", of[i]->agent_id->str()},
                               {"retired", counts[i]},
                               {"dirs", J(*of[i]->cert_dirs).dump()}});
    };
    if (!sweeps.empty()) {
        try {
            sweep_logged(sweeps, swept);
        } catch (const std::exception& e) {
            if (ex.abandoned()) throw;
            for (const auto* r : swept)
                logging::warn(kTarget,
                              "Could not reconcile vanished certificate paths for this sweep",
                              {{"agent_id", r->agent_id->str()}, {"error", e.what()}});
        }
    }
    for (const auto& r : reports)
        if (r.local->dropped_trust_store > 0)
            logging::info(kTarget,
                          "Dropped OS trust-store bundle evidence at ingest (not part of the "
                          "certificate estate)",
                          {{"agent_id", r.agent_id->str()},
                           {"dropped_trust_store", r.local->dropped_trust_store}});
}

}  // namespace

void reconcile_cert_paths(db::Exec ex, const core::AgentId& agent_id, const LocalCertsResult& local,
                          const std::vector<std::string>& cert_dirs) {
    reconcile_cert_paths_of(ex, {{&agent_id, &local, &cert_dirs}});
}

namespace {

// Report transactions at once, and most reports in one of them.
constexpr std::size_t kReportLanes = 8;
constexpr std::size_t kReportGroupSize = 8;

// A write of a report that only stamped rows: what a repeat of the report
// stamps again, while nothing it depends on has changed since.
struct Remembered {
    std::string digest;
    db::report_repeat::Start start;
    db::report_repeat::Stamped stamped;
    std::vector<std::string> keys;  // of what the writes read
    std::chrono::steady_clock::time_point at;
};

// One report's writes, prepared before its transaction.
struct ReportWrite {
    AppState* state;
    core::AgentId agent_id;
    ScanPart scans;
    LocalPart local;
    std::vector<std::string> locks, names;
    std::vector<std::string> cert_dirs;
    std::string digest;  // of everything above the writes read
    // The agent's remembered write of the same report, if any.
    std::shared_ptr<const Remembered> previous;
    // Whether a write of the report tells what it stamped: only for a report
    // that repeats the agent's last one, the next may then repeat it too.
    bool capture = false;
    // Set by the last try of the writes: stamped again as the previous
    // write did, or (for a write in one transaction) where it began and
    // what it only stamped.
    bool repeated = false;
    std::optional<db::report_repeat::Start> start;
    std::optional<db::report_repeat::Stamped> stamped;
    std::vector<std::string> keys;  // of what the writes read, with `stamped`
    // Of a report taken for a repeat from its bytes alone: its parts above
    // are empty until a write in full reads them.
    struct Reread* reread = nullptr;
};

// What a report's bytes give its write when they repeat the agent's last
// report, but for its time: what reading and preparing them gave, without
// the scan rows (each is copied from the row the last report left) or the
// lock names (positions in the remembered write's keys). Small: a few
// hundred bytes an agent.
struct Unread {
    std::string bytes;  // the digest of the report's bytes but its time
    std::string hostname;
    std::size_t scan_count = 0, cert_count = 0;  // as the report carried them
    bool has_scan_results = false;
    std::string hooks;
    std::optional<std::int32_t> running;
    std::optional<std::string> interval_error;
    std::optional<std::vector<std::string>> declared;
    std::vector<std::string> cert_dirs;
    std::shared_ptr<const Remembered> write;  // the lock names' keys, the write's digest
    std::vector<std::uint16_t> lock_keys;
    std::vector<std::string> other_locks;  // not among the keys
    struct Scan {
        std::string row;  // the id of the row the last report left
        std::string target;
        std::int32_t port = 443, score = 0;
        std::optional<std::string> error;
        std::vector<std::pair<core::Instant, bool>> links;
    };
    std::vector<Scan> scans;
};

// A report being written from its bytes alone; read in full only should
// its write not be a repeat after all.
struct Reread {
    std::string_view bytes;
    std::shared_ptr<const Unread> unread;
    std::optional<wire::report::v1::AgentReport> report;  // once read
    std::vector<std::string> written;                     // the copied scan rows' ids
};

// A digest of what a report's writes read of it: the scans as scored, the
// certificates on disk as reported, the swept folders and the lock names.
// The report's time and the agent row's share are not read by the writes.
std::string write_digest(const ReportWrite& w) {
    std::string text;
    const auto put = [&](std::string_view v) {
        text += std::to_string(v.size());
        text += ':';
        text += v;
    };
    const auto opt = [&](const std::optional<std::string>& v) {
        text += v ? '+' : '-';
        if (v) put(*v);
    };
    const auto num = [&](std::int64_t v) { put(std::to_string(v)); };
    const auto list = [&](const std::vector<std::string>& v) {
        num(static_cast<std::int64_t>(v.size()));
        for (const auto& e : v) put(e);
    };
    const auto time = [&](const wire::DateTime& t) {
        num(t.seconds);
        num(t.nanos);
    };
    const auto sighting = [&](const db::certificates::Sighting& s) {
        for (const auto* v :
             {&s.serial, &s.fingerprint, &s.subject, &s.issuer, &s.not_before, &s.not_after})
            put(*v);
        for (const auto* v :
             {&s.target_id, &s.issuer_dn, &s.sans, &s.key_type, &s.authority_key_identifier_hex,
              &s.serial_der_hex, &s.ari_cert_id, &s.source, &s.cert_file_path, &s.vesko_id})
            opt(*v);
    };
    put(w.agent_id.str());
    num(static_cast<std::int64_t>(w.scans.kept.size()));
    for (const auto& scan : w.scans.kept) {
        put(scan.target);
        put(scan.target_id);
        put(scan.tier);
        num(scan.port);
        num(scan.score);
        const auto& r = scan.row;
        put(r.target_id);
        opt(r.agent_id ? std::optional<std::string>(r.agent_id->str()) : std::nullopt);
        put(r.scan_type);
        opt(r.score ? std::optional<std::string>(std::to_string(*r.score)) : std::nullopt);
        for (const auto* v : {&r.tier, &r.findings, &r.protocols, &r.ciphers, &r.cert_info,
                              &r.verification_code, &r.hostname})
            opt(*v);
        opt(r.port ? std::optional<std::string>(std::to_string(*r.port)) : std::nullopt);
        text += scan.sighting ? '+' : '-';
        if (scan.sighting) sighting(*scan.sighting);
    }
    list(w.scans.locks);
    list(w.scans.targets);
    list(w.scans.target_ids);
    num(w.scans.distinct);
    num(static_cast<std::int64_t>(w.local.dropped_trust_store));
    num(static_cast<std::int64_t>(w.local.kept.size()));
    for (const auto* c : w.local.kept) {
        for (const auto* v :
             {&c->path, &c->subject, &c->issuer, &c->serial, &c->sig_alg, &c->key_type})
            put(*v);
        for (const auto* v :
             {&c->issuer_dn, &c->fingerprint_sha256, &c->authority_key_identifier_hex,
              &c->serial_der_hex, &c->ari_cert_id})
            opt(*v);
        time(c->not_before);
        time(c->not_after);
        list(c->sans);
        num(c->is_expired);
        num(c->days_to_expiry);
        num(c->key_size);
        num(c->chain_length);
        num(static_cast<std::int64_t>(c->files.size()));
        for (const auto& f : c->files) {
            put(f.path);
            put(f.shape);
            num(f.cert_count);
        }
    }
    num(static_cast<std::int64_t>(w.local.sightings.size()));
    for (const auto& s : w.local.sightings) sighting(s);
    list(w.local.locks);
    list(w.local.names);
    list(w.locks);
    list(w.names);
    list(w.cert_dirs);
    const auto d = crypto::sha256(crypto::view(text));
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::atomic<std::size_t> stamped_again{0};

// What is known of each agent's reports, per database pool: the digest of
// its last one, and its remembered write. A remembered write is trusted for
// twelve hours at most: changes are kept for a day.
class RememberedWrites {
  public:
    struct Found {
        std::shared_ptr<const Remembered> write;  // of a report with this digest
        bool repeats_last = false;                // the agent's last report had it too
    };
    Found find(const db::Pool& pool, const core::AgentId& agent, const std::string& digest) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key(pool, agent));
        if (it == map_.end()) return {};
        Found out;
        out.repeats_last = it->second.last == digest;
        const auto& w = it->second.write;
        if (w && w->digest == digest &&
            std::chrono::steady_clock::now() - w->at <= std::chrono::hours(12))
            out.write = w;
        return out;
    }
    // After a report: its digest, and the write a repeat of it may stamp
    // again (none forgets the one remembered), unless it only stamped again.
    void after(const db::Pool& pool, const core::AgentId& agent, const std::string& digest,
               std::optional<std::shared_ptr<const Remembered>> write) {
        std::lock_guard lk(mu_);
        auto& known = map_[key(pool, agent)];
        known.last = digest;
        if (write) known.write = std::move(*write);
    }
    // What a repeat of the agent's last report's bytes may write unread.
    std::shared_ptr<const Unread> unread(const db::Pool& pool, const core::AgentId& agent) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key(pool, agent));
        return it == map_.end() ? nullptr : it->second.unread;
    }
    void keep_unread(const db::Pool& pool, const core::AgentId& agent,
                     std::shared_ptr<const Unread> unread) {
        std::lock_guard lk(mu_);
        map_[key(pool, agent)].unread = std::move(unread);
    }

  private:
    struct Known {
        std::string last;
        std::shared_ptr<const Remembered> write;
        std::shared_ptr<const Unread> unread;
    };
    static std::string key(const db::Pool& pool, const core::AgentId& agent) {
        return std::to_string(reinterpret_cast<std::uintptr_t>(&pool)) + "/" + agent.str();
    }
    mutable std::mutex mu_;
    std::unordered_map<std::string, Known> map_;
};

RememberedWrites& remembered_writes() {
    static RememberedWrites writes;
    return writes;
}

// Changes older than any remembered write are deleted about once an hour.
void forget_old_changes(db::Exec ex) {
    static std::mutex mu;
    static std::chrono::steady_clock::time_point last{};
    {
        std::lock_guard lk(mu);
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::hours(1))
            return;
        last = now;
    }
    db::report_repeat::forget_old_changes(ex);
}

// The repeats of a group whose previous writes still stand: their rows are
// stamped again and their scans written, in two statements for all of them.
// Returns the reports still to be written in full.
std::vector<ReportWrite*> write_repeats(db::Exec ex, const std::vector<ReportWrite*>& reports) {
    std::vector<ReportWrite*> repeats, full;
    std::vector<db::report_repeat::Repeat> previous;
    for (auto* r : reports) {
        if (r->previous) {
            repeats.push_back(r);
            previous.push_back({&r->previous->start, &r->previous->stamped, &r->previous->keys});
        } else {
            full.push_back(r);
        }
    }
    if (repeats.empty()) return full;
    const auto ok =
        db::report_repeat::stamp_again(ex, previous, core::now_iso(), db::inventory::now_iso());
    std::vector<db::scans::NewScan> rows;
    std::vector<std::string> asset_keys;
    std::vector<ScoredScan*> written;
    std::vector<ScanPart*> written_of;
    // The scans of a report taken unread are copied from the rows its last
    // one left, with today's verification code.
    std::vector<db::scans::ScanCopy> copies;
    std::vector<ReportWrite*> copied;
    const auto key = scoring::verification_key();
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        auto* r = repeats[i];
        if (!ok[i]) {
            full.push_back(r);
            continue;
        }
        r->repeated = true;
        if (r->reread && !r->reread->report) {
            r->reread->written.clear();
            for (const auto& scan : r->reread->unread->scans) {
                std::optional<std::string> code;
                if (key)
                    dropped(
                        [&] { code = scoring::verification_code(scan.target, scan.score, *key); });
                copies.push_back({scan.row, code,
                                  db::hostname_records::canonical_asset_key(scan.target, scan.port),
                                  copied.size()});
            }
            copied.push_back(r);
            continue;
        }
        for (auto& scan : r->scans.kept) {
            rows.push_back(scan.row);
            asset_keys.push_back(db::hostname_records::canonical_asset_key(scan.target, scan.port));
            written.push_back(&scan);
            written_of.push_back(&r->scans);
        }
    }
    if (!rows.empty()) {
        const auto ids =
            db::scans::insert_scans_stamping_assets(ex, rows, asset_keys, db::inventory::now_iso());
        for (std::size_t k = 0; k < ids.size(); ++k) {
            written[k]->written_id = ids[k];
            written_of[k]->stored.push_back(ids[k]);
        }
    }
    if (!copies.empty()) {
        const auto ids =
            db::scans::copy_scans_stamping_assets(ex, copies, db::inventory::now_iso());
        for (std::size_t k = 0; k < copies.size(); ++k)
            copied[copies[k].set]->reread->written.push_back(ids[k].value_or(""));
    }
    // A report whose earlier rows are gone is written in full: its stamps
    // are written again with the rest.
    for (auto* r : copied)
        if (std::any_of(r->reread->written.begin(), r->reread->written.end(),
                        [](const std::string& id) { return id.empty(); })) {
            r->repeated = false;
            full.push_back(r);
        }
    return full;
}

// Reads and prepares a report taken unread, for its write in full: its
// bytes read as the last report's did, so its parts come out the same.
void read_again(ReportWrite& w) {
    auto& rr = *w.reread;
    try {
        rr.report = wire::report::v1::read_agent_report(rr.bytes);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "agent report could not be read again",
                      {{"agent_id", w.agent_id.str()}, {"error", e.what()}});
        rr.report.emplace();
    }
    const auto& report = *rr.report;
    std::vector<nlohmann::ordered_json> summaries;
    const std::vector<wire::scan::v1::ScanResult> no_scans;
    const std::vector<wire::report::v1::LocalCert> no_certs;
    w.scans =
        prepare_scans(w.agent_id, report.scan_results ? *report.scan_results : no_scans, summaries);
    w.local = prepare_local(w.agent_id, report.local_certs ? *report.local_certs : no_certs);
    w.names = w.scans.targets;
    w.names.insert(w.names.end(), w.local.names.begin(), w.local.names.end());
    w.cert_dirs = report.cert_dirs;
}

// The keys of what a report's writes read (see db::report_repeat): its
// agent, its names as reported and canonical, its certificates' identities
// with the fingerprints and serials they are looked up by, its assets and
// its scanned targets.
std::vector<std::string> read_keys(const ReportWrite& w) {
    std::vector<std::string> keys{"global", "agent:" + w.agent_id.str()};
    for (const auto& n : w.names) {
        keys.push_back("host:" + n);
        keys.push_back("host:" + db::hostname_records::canonical_hostname(n));
    }
    const auto sighting = [&](const db::certificates::Sighting& s) {
        const auto fp = db::certificates::certificate_fingerprint_and_identity(s.fingerprint);
        const auto serial = db::certificates::identity_serial(s.serial);
        keys.push_back("identity:" + db::certificates::identity_key_for(fp, serial));
        keys.push_back("fingerprint:" + fp.fingerprint);
        keys.push_back("serial:" + serial);
    };
    for (const auto& scan : w.scans.kept) {
        if (scan.sighting) sighting(*scan.sighting);
        keys.push_back("asset:" +
                       db::hostname_records::canonical_asset_key(scan.target, scan.port));
        keys.push_back("target:" + scan.target_id);
    }
    for (const auto& s : w.local.sightings) sighting(s);
    for (const auto* c : w.local.kept)
        if (auto name = vesko_inventory::first_endpoint_name(*c))
            keys.push_back("asset:" + db::hostname_records::canonical_asset_key(*name, 443));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// What a report's write in one transaction only stamped, when a repeat of
// it may stamp the same again: nothing else in the transaction changed, no
// watchlist entry can queue a webhook and no renewal of its targets was open.
void remember_stamps(db::Exec ex, ReportWrite& r) {
    if (!r.scans.kept.empty() && (r.scans.watched || !r.scans.renewals.empty())) return;
    if (!r.scans.distinct) return;
    std::vector<std::string> identities, hosts;
    const auto identity = [&](const db::certificates::Sighting& s) {
        identities.push_back(db::certificates::identity_key_for(
            db::certificates::certificate_fingerprint_and_identity(s.fingerprint),
            db::certificates::identity_serial(s.serial)));
    };
    for (const auto& scan : r.scans.kept)
        if (scan.sighting) identity(*scan.sighting);
    for (const auto& s : r.local.sightings) identity(s);
    for (const auto& n : r.names) hosts.push_back(db::hostname_records::canonical_hostname(n));
    r.keys = read_keys(r);
    r.stamped = db::report_repeat::stamped_alone(ex, r.agent_id.str(), identities, hosts, r.keys);
}

// The writes of one report, or of a group's reports that lock nothing in
// common, inside the caller's batch once the locks are held: step by step,
// each step once for all of them, so a group pays for each statement once.
void write_reports(db::Exec ex, const std::vector<ReportWrite*>& given) {
    for (auto* r : given) {
        r->repeated = false;
        r->scans.renewals.clear();
        r->scans.stored.clear();
        r->start.reset();
        r->stamped.reset();
        r->keys.clear();
    }
    // Repeats and what they remember are for writes in one transaction.
    std::vector<ReportWrite*> reports = given;
    if (ex.in_batch()) {
        reports = write_repeats(ex, given);
        if (reports.empty()) return;
        if (std::any_of(reports.begin(), reports.end(),
                        [](const ReportWrite* r) { return r->capture; })) {
            forget_old_changes(ex);
            const auto start = db::report_repeat::begin(ex);
            for (auto* r : reports)
                if (r->capture) r->start = start;
        }
    }
    for (auto* r : reports)
        if (r->reread && !r->reread->report) read_again(*r);
    // The reports' declaration gates, in one statement.
    std::vector<std::optional<db::declared_targets::Gate>> gates(reports.size());
    std::vector<std::pair<std::string, std::vector<std::string>>> gated;
    for (const auto* r : reports)
        if (!r->names.empty()) gated.push_back({r->agent_id, r->names});
    if (!gated.empty()) {
        auto loaded = db::declared_targets::Gate::load_all(ex, gated);
        for (std::size_t i = 0, k = 0; i < reports.size(); ++i)
            if (!reports[i]->names.empty()) gates[i] = std::move(loaded[k++]);
    }
    std::vector<ScanWrite> scans;
    std::vector<LocalWrite> locals;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        auto* r = reports[i];
        if (!r->scans.kept.empty()) scans.push_back({r->state, &r->agent_id, &r->scans, &gates[i]});
        locals.push_back(
            {&r->agent_id, &r->local, !r->local.names.empty() ? gates[i] : std::nullopt});
    }
    if (!scans.empty()) write_scans(ex, scans);
    const auto results = write_local(ex, locals);
    std::vector<Reconcile> reconciles;
    for (std::size_t i = 0; i < reports.size(); ++i)
        reconciles.push_back({&reports[i]->agent_id, &results[i], &reports[i]->cert_dirs});
    reconcile_cert_paths_of(ex, reconciles);
    if (ex.in_batch())
        for (auto* r : reports)
            if (r->capture) remember_stamps(ex, *r);
}

db::WriteGroups<ReportWrite>& report_groups() {
    static db::WriteGroups<ReportWrite> groups(kReportLanes, kReportGroupSize, write_reports);
    return groups;
}

// A report's share of its agent row, written with those of other agents'
// reports that arrive meanwhile; the row as record_report answers it.
struct Seen {
    db::Pool* pool;
    db::agents::ReportSeen seen;
    std::string key;  // the agent id, lower case
    std::optional<db::agents::AgentRow> row;
    std::exception_ptr failure;
};

db::SharedStatement<Seen>& seen_statements() {
    static db::SharedStatement<Seen> shared(
        kReportGroupSize * kReportLanes,
        [](const std::vector<Seen*>& items) {
            std::vector<const db::agents::ReportSeen*> seen;
            for (const auto* i : items) seen.push_back(&i->seen);
            try {
                auto rows = db::agents::record_reports(*items.front()->pool, seen);
                for (std::size_t k = 0; k < items.size(); ++k) items[k]->row = std::move(rows[k]);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [](Seen& item) {
            try {
                item.row =
                    db::agents::record_report(*item.pool, item.seen.agent_id, item.seen.hooks_json,
                                              item.seen.running_seconds);
            } catch (...) {
                item.failure = std::current_exception();
            }
        },
        // One statement per database, and one row of an agent in each.
        [](const Seen& item, const std::vector<Seen*>& taken) {
            return taken.empty() || (taken.front()->pool == item.pool &&
                                     std::none_of(taken.begin(), taken.end(), [&](const Seen* t) {
                                         return t->key == item.key;
                                     }));
        });
    return shared;
}

// A report's share of its agent row, queued when the report arrives and
// waited for once its other writes are done: nothing else the report
// writes reads the row's seen time, hooks or running interval.
class SeenInFlight {
  public:
    SeenInFlight(db::Pool& pool, const core::AgentId& agent_id, const std::string& hooks,
                 std::optional<std::int32_t> running)
        : item_{&pool, {agent_id, hooks, running}, agent_id.str(), std::nullopt, {}},
          queued_(item_) {
        seen_statements().start(queued_);
    }
    SeenInFlight(const SeenInFlight&) = delete;
    SeenInFlight& operator=(const SeenInFlight&) = delete;
    // The queued item must be written before it goes away.
    ~SeenInFlight() { seen_statements().finish(queued_); }

    // The row as the write answered it; throws what the write threw.
    std::optional<db::agents::AgentRow> row() {
        seen_statements().finish(queued_);
        if (item_.failure) std::rethrow_exception(item_.failure);
        return std::move(item_.row);
    }

  private:
    Seen item_;
    db::SharedStatement<Seen>::Queued queued_;
};

}  // namespace

std::size_t reports_written_in_groups() {
    return report_groups().grouped();
}

std::size_t reports_stamped_again() {
    return stamped_again.load();
}

namespace {

std::atomic<std::size_t> taken_unread{0};

// Writes a prepared report: with other agents' reports waiting at the same
// time, in one transaction and one set of statements for them all; should
// that fail, as when alone.
void write_report(db::Pool& pool, ReportWrite& w) {
    const auto write = [&](db::Exec ex) {
        ex.lock_in_order(w.locks);
        write_reports(ex, {&w});
    };
    std::optional<std::string> failure;
    const auto result = report_groups().run(pool, w.locks, w);
    switch (result.outcome) {
        case db::WriteGroups<ReportWrite>::Outcome::committed:
            break;
        case db::WriteGroups<ReportWrite>::Outcome::failed_alone:
            failure = result.failure;
            write(db::Exec(pool));
            break;
        case db::WriteGroups<ReportWrite>::Outcome::failed_grouped:
            logging::debug(kTarget, "report written alone after its group failed",
                           {{"agent_id", w.agent_id.str()}, {"error", result.failure}});
            failure = db::batched(pool, write);
            break;
    }
    if (failure)
        logging::debug(kTarget, "report written one at a time after a failed batch",
                       {{"agent_id", w.agent_id.str()}, {"error", *failure}});
}

// What a report brought besides its write, as its reading gave it.
struct Arrival {
    std::string hostname;
    std::size_t scans = 0;  // as reported, before the scan budget
    std::optional<std::int32_t> running;
    std::optional<std::string> interval_error;
    std::vector<nlohmann::ordered_json> summaries;
};

// What reading a report's bytes gave (none when they are not kept); asked
// only of a report whose write left something to repeat.
using UnreadSource = std::function<std::optional<Unread>()>;

// What a repeat of a report's bytes may write unread, once its write is
// committed; none when its reading or preparing logged anything, its write
// left nothing to repeat, a scan's row is not known or scoring may move
// with the clock before long.
std::shared_ptr<const Unread> unread_of(const db::Pool& pool, const ReportWrite& w,
                                        const UnreadSource& source) {
    if (!source || w.scans.noted || w.local.noted) return nullptr;
    const auto found = remembered_writes().find(pool, w.agent_id, w.digest);
    if (!found.write || found.write->keys.size() > 0xFFFF) return nullptr;
    auto given = source();
    if (!given) return nullptr;
    auto& kept = *given;
    const auto now = core::to_instant(std::chrono::system_clock::now());
    kept.write = found.write;
    kept.lock_keys.clear();
    kept.other_locks.clear();
    const auto& keys = found.write->keys;
    for (const auto& lock : w.locks) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), lock);
        if (it != keys.end() && *it == lock)
            kept.lock_keys.push_back(static_cast<std::uint16_t>(it - keys.begin()));
        else
            kept.other_locks.push_back(lock);
    }
    kept.scans.clear();
    for (const auto& scan : w.scans.kept) {
        if (scan.written_id.empty() || !links_hold(scan.links, now)) return nullptr;
        kept.scans.push_back({scan.written_id, scan.target, scan.port, scan.score,
                              string_member(scan.obj, "error"), scan.links});
    }
    return std::make_shared<const Unread>(std::move(kept));
}

// After a report's write: the agent row's answer and the interval check,
// what a repeat of the report may reuse, the renewals its scans closed, the
// activity entry and the dashboard event. `unread` gives what reading the
// report's bytes gave, when a repeat of them may skip that.
void after_write(AppState& state, ReportWrite& w, SeenInFlight& seen, Arrival arrival,
                 const UnreadSource& unread) {
    db::Pool& pool = *state.pool;
    const auto& agent_id = w.agent_id;
    std::string display = arrival.hostname;
    auto& interval_error = arrival.interval_error;
    std::optional<db::agents::AgentRow> agent;
    try {
        agent = seen.row();
    } catch (const std::exception& e) {
        if (arrival.running) interval_error = e.what();
    }
    if (agent && !agent->name.empty()) display = agent->name;
    if (!interval_error && arrival.running && agent) {
        try {
            scan_interval::reconcile(state, agent_id, *agent);
        } catch (const std::exception& e) {
            interval_error = e.what();
        }
    }
    if (interval_error)
        logging::warn(kTarget, "scan interval reconcile failed",
                      {{"agent_id", agent_id.str()}, {"error", *interval_error}});
    // What the committed write leaves for a repeat of this report; a write
    // one statement at a time leaves nothing (its last try cleared it).
    if (w.repeated) {
        ++stamped_again;
        remembered_writes().after(pool, agent_id, w.digest, std::nullopt);
    } else {
        std::shared_ptr<const Remembered> kept;
        if (w.start && w.stamped)
            kept = std::make_shared<const Remembered>(
                Remembered{w.digest, std::move(*w.start), std::move(*w.stamped), std::move(w.keys),
                           std::chrono::steady_clock::now()});
        remembered_writes().after(pool, agent_id, w.digest, std::move(kept));
    }
    std::shared_ptr<const Unread> next;
    if (w.reread && !w.reread->report) {
        // Repeated unread: the same, but for the scans' rows.
        if (w.repeated) {
            auto copy = std::make_shared<Unread>(*w.reread->unread);
            for (std::size_t i = 0; i < copy->scans.size(); ++i)
                copy->scans[i].row = w.reread->written[i];
            next = std::move(copy);
        }
    } else {
        next = unread_of(pool, w, unread);
    }
    remembered_writes().keep_unread(pool, agent_id, std::move(next));
    close_scanned_renewals(state, w.scans);

    if (!arrival.summaries.empty() && state.activity) {
        auto [errors, message] = scan_cycle_event(arrival.summaries);
        state.activity->emit_event(
            errors ? activity::Severity::Warning : activity::Severity::Success,
            activity::EventCategory::Scan, std::move(message), display, std::nullopt,
            nlohmann::ordered_json{{"agent_id", agent_id.str()},
                                   {"results", std::move(arrival.summaries)},
                                   {"scan_count", arrival.scans}});
    }

    if (state.dashboard)
        state.dashboard->send(events::ScanReportReceived{agent_id, arrival.hostname});
}

// The report's bytes but its time: the top-level "timestamp" member's
// value, a string, and a digest of everything else. None when these bytes
// do not split so (the full reading judges them).
struct BytesKey {
    std::string digest;
    std::string_view timestamp;
};

std::optional<BytesKey> split_report_bytes(std::string_view b) {
    constexpr auto npos = std::string_view::npos;
    const auto ws = [&](std::size_t i) {
        while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
        return i;
    };
    // The end of the string starting at i.
    const auto string_end = [&](std::size_t i) -> std::size_t {
        for (++i; i < b.size(); ++i) {
            if (b[i] == '\\')
                ++i;
            else if (b[i] == '"')
                return i + 1;
        }
        return npos;
    };
    // The end of the value starting at i (what it holds is for the reader).
    const auto value_end = [&](std::size_t i) -> std::size_t {
        if (i >= b.size()) return npos;
        if (b[i] == '"') return string_end(i);
        if (b[i] == '{' || b[i] == '[') {
            std::size_t depth = 0;
            while (i < b.size()) {
                const char c = b[i];
                if (c == '"') {
                    i = string_end(i);
                    if (i == npos) return npos;
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return i + 1;
                ++i;
            }
            return npos;
        }
        std::size_t j = i;
        while (j < b.size() && std::string_view(",}] \t\n\r").find(b[j]) == npos) ++j;
        return j == i ? npos : j;
    };
    std::size_t i = ws(0);
    if (i >= b.size() || b[i] != '{') return std::nullopt;
    i = ws(i + 1);
    std::size_t ts_from = npos, ts_to = npos;
    if (i < b.size() && b[i] == '}') return std::nullopt;
    for (;;) {
        if (i >= b.size() || b[i] != '"') return std::nullopt;
        const auto key_end = string_end(i);
        if (key_end == npos) return std::nullopt;
        const auto key = b.substr(i, key_end - i);
        i = ws(key_end);
        if (i >= b.size() || b[i] != ':') return std::nullopt;
        i = ws(i + 1);
        const auto end = value_end(i);
        if (end == npos) return std::nullopt;
        if (key == "\"timestamp\"") {
            if (ts_from != npos || b[i] != '"') return std::nullopt;
            ts_from = i;
            ts_to = end;
        }
        i = ws(end);
        if (i < b.size() && b[i] == ',') {
            i = ws(i + 1);
            continue;
        }
        if (i < b.size() && b[i] == '}') break;
        return std::nullopt;
    }
    if (ws(i + 1) != b.size() || ts_from == npos) return std::nullopt;
    // The bytes are digested where they lie: a report is some kilobytes.
    const std::string at = std::to_string(ts_from) + ':';
    const auto d = crypto::sha256(
        {crypto::view(at), crypto::view(b.substr(0, ts_from)), crypto::view(b.substr(ts_to))});
    return BytesKey{std::string(reinterpret_cast<const char*>(d.data()), d.size()),
                    b.substr(ts_from, ts_to - ts_from)};
}

}  // namespace

std::optional<std::string> report_bytes_key(std::string_view bytes) {
    auto key = split_report_bytes(bytes);
    if (!key) return std::nullopt;
    return std::move(key->digest);
}

std::size_t reports_taken_unread() {
    return taken_unread.load();
}

bool process_repeated_report(AppState& state, const core::AgentId& agent_id,
                             std::string_view bytes) {
    if (!state.pool) return false;
    db::Pool& pool = *state.pool;
    const auto unread = remembered_writes().unread(pool, agent_id);
    if (!unread) return false;
    const auto key = split_report_bytes(bytes);
    if (!key || key->digest != unread->bytes) return false;
    const auto found = remembered_writes().find(pool, agent_id, unread->write->digest);
    if (found.write != unread->write) return false;
    // The time must read as the reader takes it; nothing else reads it.
    try {
        (void)json::parse<wire::DateTime>(key->timestamp);
    } catch (const std::exception&) {
        return false;
    }
    const auto now = core::to_instant(std::chrono::system_clock::now());
    for (const auto& scan : unread->scans)
        if (!links_hold(scan.links, now)) return false;
    if (unread->has_scan_results && state.scan_budget) {
        const auto at = state.clock ? state.clock->now() : std::chrono::system_clock::now();
        if (!state.scan_budget->take_all(agent_id, unread->scan_count, at)) return false;
    }
    ++taken_unread;
    logging::info(kTarget, "Agent report received",
                  {{"agent_id", agent_id.str()},
                   {"hostname", unread->hostname},
                   {"scans", unread->scan_count},
                   {"certs", unread->cert_count}});
    SeenInFlight seen(pool, agent_id, unread->hooks, unread->running);
    if (unread->declared) {
        try {
            db::declared_targets::replace_for_agent(pool, agent_id, *unread->declared);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "declared targets update failed",
                          {{"agent_id", agent_id.str()}, {"error", e.what()}});
        }
    }
    Reread reread{bytes, unread, std::nullopt, {}};
    ReportWrite w{&state, agent_id};
    w.reread = &reread;
    const auto& keys = unread->write->keys;
    for (const auto k : unread->lock_keys) w.locks.push_back(keys[k]);
    w.locks.insert(w.locks.end(), unread->other_locks.begin(), unread->other_locks.end());
    w.cert_dirs = unread->cert_dirs;
    w.digest = unread->write->digest;
    w.previous = found.write;
    w.capture = true;
    write_report(pool, w);

    Arrival arrival{
        unread->hostname, unread->scan_count, unread->running, unread->interval_error, {}};
    for (const auto& scan : unread->scans)
        arrival.summaries.push_back(scan_summary(scan.target, scan.score, scan.error));
    // Read in full after all: what a repeat may reuse comes of that reading.
    after_write(state, w, seen, std::move(arrival),
                [&]() -> std::optional<Unread> { return *unread; });
    return true;
}

void process_agent_report(AppState& state, const core::AgentId& agent_id_in,
                          wire::report::v1::AgentReport report, std::string_view bytes) {
    db::Pool& pool = *state.pool;
    const core::AgentId agent_id = agent_id_in;
    const std::string hostname = report.hostname;
    const std::size_t scans = report.scan_results ? report.scan_results->size() : 0;
    const std::size_t certs = report.local_certs ? report.local_certs->size() : 0;
    logging::info(
        kTarget, "Agent report received",
        {{"agent_id", agent_id.str()}, {"hostname", hostname}, {"scans", scans}, {"certs", certs}});
    host_names::keep_host_names(agent_id, report);

    bool cut = false;  // by the scan budget
    std::optional<agent::ScanBudget::Share> share;
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    if (report.scan_results && state.scan_budget) {
        auto& results = *report.scan_results;
        share = state.scan_budget->take(agent_id, results.size(), now);
        cut = share->allowed < results.size();
        results.erase(results.begin() + static_cast<std::ptrdiff_t>(share->allowed), results.end());
    }

    std::string hooks = "null";
    bool hooks_written = false;
    dropped([&] {
        hooks = wire::report::v1::write_hooks(report.hooks);
        hooks_written = true;
    });
    const std::vector<std::string> cert_dirs = report.cert_dirs;
    // The agent row's share of the report (seen, hooks, running interval) in
    // one statement, whose answer also names the agent and feeds the
    // interval check; it goes in while the rest of the report is written.
    std::optional<std::int32_t> running;
    std::optional<std::string> interval_error;
    if (report.scan_interval_seconds) {
        try {
            if (*report.scan_interval_seconds > static_cast<std::uint64_t>(INT64_MAX))
                throw core::Error("set_scan_interval_running: seconds out of range");
            running = db::agents::checked_running_seconds(
                static_cast<std::int64_t>(*report.scan_interval_seconds));
        } catch (const std::exception& e) {
            interval_error = e.what();
        }
    }
    SeenInFlight seen(pool, agent_id, hooks, running);
    if (report.declared_targets) {
        try {
            db::declared_targets::replace_for_agent(pool, agent_id, *report.declared_targets);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "declared targets update failed",
                          {{"agent_id", agent_id.str()}, {"error", e.what()}});
        }
    }

    // The scans and the certificates on disk of a report commit together,
    // under one set of locks taken in one order and one declaration gate;
    // a failed statement makes the whole report run again one statement at
    // a time.
    Arrival arrival{hostname, scans, running, interval_error, {}};
    const std::vector<wire::scan::v1::ScanResult> no_scans;
    const std::vector<wire::report::v1::LocalCert> no_certs;
    ReportWrite w{&state, agent_id};
    w.scans = prepare_scans(agent_id, report.scan_results ? *report.scan_results : no_scans,
                            arrival.summaries);
    w.local = prepare_local(agent_id, report.local_certs ? *report.local_certs : no_certs);
    w.locks = w.scans.locks;
    w.locks.insert(w.locks.end(), w.local.locks.begin(), w.local.locks.end());
    w.names = w.scans.targets;
    w.names.insert(w.names.end(), w.local.names.begin(), w.local.names.end());
    w.cert_dirs = cert_dirs;
    w.digest = write_digest(w);
    {
        const auto found = remembered_writes().find(pool, agent_id, w.digest);
        w.previous = found.write;
        w.capture = found.repeats_last || found.write;
    }
    write_report(pool, w);
    // Told once written: what the write stored, and what the keep rules of
    // the scans' names left of it. A share none of which went in while the
    // database is away is written (and told) when the report is again.
    if (share && share->allowed > 0 && w.scans.stored.empty() && !pool.answers())
        state.scan_budget->give_back(agent_id, *share, now);
    else if (share && share->first_cut) {
        std::optional<std::size_t> kept;
        try {
            kept = db::scans::count_scans(pool, w.scans.stored);
        } catch (const std::exception& e) {
            logging::debug(kTarget, "stored scans could not be counted",
                           {{"agent_id", agent_id.str()}, {"error", e.what()}});
        }
        state.scan_budget->warn_cut(agent_id.str(), scans, w.scans.stored.size(), kept);
    }

    // What reading the bytes gave, should they come again.
    UnreadSource unread;
    if (!bytes.empty() && !cut && hooks_written)
        unread = [&]() -> std::optional<Unread> {
            auto key = split_report_bytes(bytes);
            if (!key) return std::nullopt;
            Unread u;
            u.bytes = std::move(key->digest);
            u.hostname = hostname;
            u.scan_count = scans;
            u.cert_count = certs;
            u.has_scan_results = report.scan_results.has_value();
            u.hooks = hooks;
            u.running = running;
            u.interval_error = interval_error;
            u.declared = report.declared_targets;
            u.cert_dirs = cert_dirs;
            return u;
        };
    after_write(state, w, seen, std::move(arrival), unread);
}

}  // namespace agent

namespace vesko_inventory {

std::optional<std::string> first_endpoint_name(const wire::report::v1::LocalCert& cert) {
    for (const auto& san : cert.sans) {
        const std::string t = core::trim(san);
        if (!t.empty() && t.rfind("*.", 0) != 0) return san;
    }
    return agent::host_names::subject_name(cert.subject);
}

}  // namespace vesko_inventory
