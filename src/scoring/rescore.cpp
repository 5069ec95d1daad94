/*
 * Walks the stored scans that qualify in id order, one batch at a time: read a page, recompute
 * each row in memory, write the results back in a single statement. The findings rules themselves
 * come from enrich_findings, calculate and tier; this code only feeds them stored columns and
 * saves what they give. Written rows carry the current version and so drop out of the selection,
 * which lets a run that stopped midway resume with the batches not yet written.
 */
#include "scoring/rescore.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "scoring/findings.hpp"

namespace scoring {

namespace {

constexpr int kBatch = 500;

// SQL NULL and text that is not JSON both come back as a JSON null: the false argument makes the
// parser return a discarded value instead of throwing, so one bad column does not end the run.
nlohmann::json parsed_or_null(const pqxx::field& f) {
    if (f.is_null()) return nullptr;
    auto v = nlohmann::json::parse(f.c_str(), nullptr, false);
    return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

}  // namespace

std::uint64_t rescore_stored_scans(db::Pool& pool) {
    return core::with_context("rescore stored scans", [&] {
        std::uint64_t done = 0;
        std::string after;
        while (true) {
            auto rows = pool.autocommit([&](pqxx::nontransaction& tx) {
                return tx.exec_params(
                    "SELECT id, hostname, findings, cert_info, ciphers FROM scans"
                    " WHERE findings IS NOT NULL AND cert_info IS NOT NULL"
                    " AND (findings_version IS NULL OR findings_version < $1) AND id > $2"
                    " ORDER BY id LIMIT $3",
                    kFindingsVersion, after, kBatch);
            });
            if (rows.empty()) return done;
            nlohmann::json updates = nlohmann::json::array();
            for (const auto& row : rows) {
                // Moves on before the findings are read, so a row skipped below is not selected
                // again in this run; otherwise a page of unreadable rows would repeat forever.
                after = row["id"].as<std::string>();
                std::vector<Finding> findings;
                try {
                    findings = read_findings(row["findings"].c_str());
                } catch (const std::exception&) {
                    continue;
                }
                nlohmann::json doc{{"certificate", parsed_or_null(row["cert_info"])},
                                   {"ciphers", parsed_or_null(row["ciphers"])}};
                const std::string host =
                    row["hostname"].is_null() ? "" : row["hostname"].as<std::string>();
                enrich_findings(findings, host, doc);
                const auto score = calculate(findings);
                // The order matters: the statement below picks these four values by position, 0 to
                // 3.
                updates.push_back(
                    {after, write_findings(findings), score, std::string(tier(score).label)});
            }
            if (updates.empty()) continue;
            // One statement per batch for the scans and their assets.
            pool.autocommit([&](pqxx::nontransaction& tx) {
                // The asset update takes its scores from the rows the scan update returns, so both
                // tables change together or not at all, even without an explicit transaction.
                tx.exec_params(
                    "WITH u AS (SELECT e->>0 AS id, e->>1 AS findings, (e->>2)::int AS score,"
                    "  e->>3 AS tier FROM jsonb_array_elements($1::jsonb) e),"
                    " s AS (UPDATE scans sc SET findings = u.findings, score = u.score,"
                    "  tier = u.tier, findings_version = $2 FROM u WHERE sc.id = u.id"
                    "  RETURNING sc.id, sc.score)"
                    " UPDATE inventory_assets ia SET last_probe_score = s.score FROM s"
                    " WHERE ia.last_probe_scan_id = s.id",
                    updates.dump(), kFindingsVersion);
            });
            done += updates.size();
        }
    });
}

}  // namespace scoring
