/*
 * Brings stored scans up to kFindingsVersion by reading their findings back, enriching them with
 * the stored certificate and ciphers, and computing score and tier anew. The loop walks the scans
 * in id order, one transaction per batch. Within a batch the rows that read are gathered into
 * parallel arrays and written by a single statement, which also carries the new score to the
 * assets. A row that does not read is logged and keeps its old version, so a later run looks at it
 * again.
 */
#include "services/rescore.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/base/store_support.hpp"
#include "scoring/findings.hpp"

namespace services::rescore {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::services::rescore";

using J = nlohmann::json;

// Parsing does not throw: broken text gives a discarded value, which is neither array nor object,
// so the callers' type checks turn it away just like null.
J parsed_or_null(const pqxx::field& f) {
    if (f.is_null()) return nullptr;
    return J::parse(f.c_str(), nullptr, false);
}

// Four columns of equal length, where one index is one scan. rescore_row appends to them together
// and only at its end, because unnest pairs them by position.
struct Rescored {
    std::vector<std::string> ids, findings, scores, tiers;
};

// The scan's new findings, or none (logged) when its stored ones do not all read.
bool rescore_row(const pqxx::row& row, Rescored& out) {
    const std::string id = row["id"].c_str();
    const J stored = parsed_or_null(row["findings"]);
    bool readable = stored.is_array();
    auto findings = scoring::read_findings_each(
        stored, [&](const scoring::UnreadFinding&) { readable = false; });
    if (!readable) {
        logging::warn(kTarget, "stored scan not re-scored: its findings do not read",
                      {{"scan_id", id}});
        return false;
    }
    J document = J::object();
    if (J cert = parsed_or_null(row["cert_info"]); cert.is_object()) document["certificate"] = cert;
    if (J ciphers = parsed_or_null(row["ciphers"]); ciphers.is_array())
        document["ciphers"] = ciphers;
    scoring::enrich_findings(findings, row["hostname"].is_null() ? "" : row["hostname"].c_str(),
                             document);
    const auto score = scoring::calculate(findings);
    out.ids.push_back(id);
    out.findings.push_back(scoring::write_findings(findings));
    out.scores.push_back(std::to_string(score));
    out.tiers.push_back(std::string(scoring::tier(score).label));
    return true;
}

}  // namespace

std::size_t rescore_stored_scans(db::Pool& pool, std::size_t batch) {
    std::size_t done = 0;
    std::string after;  // rows in id order; one that is skipped is not read again
    for (;;) {
        const auto count = core::with_context("rescore stored scans", [&] {
            return pool.transaction([&](pqxx::work& tx) -> std::size_t {
                // A scan locked by another transaction is passed over instead of waited for, so
                // this run does not hold up other writers.
                const auto rows = db::cached(
                    tx,
                    "SELECT id, hostname, findings, cert_info, ciphers FROM scans WHERE id > $1"
                    " AND findings IS NOT NULL AND cert_info IS NOT NULL"
                    " AND (findings_version IS NULL OR findings_version < $2)"
                    " ORDER BY id LIMIT $3 FOR UPDATE SKIP LOCKED",
                    after, kFindingsVersion, static_cast<std::int64_t>(batch));
                if (rows.empty()) return 0;
                // Moves past the whole batch, including rows that do not read; these still match
                // the query and would otherwise be fetched again without end.
                after = rows.back()["id"].c_str();
                Rescored r;
                for (const auto& row : rows) rescore_row(row, r);
                // Returns the rows read, not the rows written, since 0 ends the loop. A batch of
                // 500 in which no scan reads must still lead on to the next one.
                if (r.ids.empty()) return rows.size();
                const auto a = [](const auto& v) { return db::store_support::text_array(v); };
                // The assets take their score from what the scan update returns, so a scan and its
                // asset change together or not at all.
                db::cached(tx,
                           "WITH x AS (SELECT * FROM unnest($1::text[], $2::text[], $3::integer[],"
                           " $4::text[]) AS x(id, findings, score, tier)),"
                           " upd AS (UPDATE scans s SET findings = x.findings, score = x.score,"
                           " tier = x.tier, findings_version = $5 FROM x WHERE s.id = x.id"
                           " RETURNING s.id, s.score)"
                           " UPDATE inventory_assets ia SET last_probe_score = upd.score"
                           " FROM upd WHERE ia.last_probe_scan_id = upd.id",
                           a(r.ids), a(r.findings), a(r.scores), a(r.tiers), kFindingsVersion);
                done += r.ids.size();
                return rows.size();
            });
        });
        if (count == 0) break;
    }
    return done;
}

}  // namespace services::rescore
