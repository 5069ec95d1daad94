/*
 * Stores scan rows and reads them back, and keeps an inventory asset's probe result pointing at
 * the newest scan of its target. Scans are inserted singly, in a batch, or as copies of earlier
 * rows; the stamping variants insert and update the asset in one statement, so neither happens
 * without the other. Ids, scan times and vantages of new scans are worked out here before the
 * statement runs, while the bystander mark is read back from the database. Readers that need the
 * newest scan of a target share one ordering, time and then id.
 */
#include "db/inventory/scans.hpp"

#include <set>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/row.hpp"
#include "db/base/store_support.hpp"

namespace db::scans {
namespace {

// row_to_scan looks these columns up by name, so a column taken out here makes it throw.
constexpr const char* kColumns =
    "id, target_id, hostname, port, agent_id, scan_type, score, tier, verification_code, "
    "findings, protocols, ciphers, cert_info, scanned_at";

// Null and a value that does not convert to T both give none, so one bad optional column does not
// lose the whole row.
template <class T>
std::optional<T> lenient(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    try {
        return f.as<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string new_id() {
    return core::new_uuid_v4();
}

// Hashes the normalized name and the port, "a:443" for host a and port 443, and lays the first 16
// bytes of the digest out as 32 hex digits in groups of 8-4-4-4-12. The same host and port thus
// give the same id without a look-up. Changing the text or the cut would separate new scans from
// the stored ones of the same target.
std::string synthetic_target_id(std::string_view hostname, std::int32_t port) {
    const std::string text = core::normalize_hostname(hostname) + ":" + std::to_string(port);
    const auto digest = crypto::sha256(crypto::view(text));
    const std::string hex = core::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// The ids stand in the order of the ports, and a port given twice gives its id twice.
std::vector<std::string> synthetic_target_ids(std::string_view hostname,
                                              const std::vector<std::int32_t>& ports) {
    std::vector<std::string> out;
    out.reserve(ports.size());
    for (auto p : ports) out.push_back(synthetic_target_id(hostname, p));
    return out;
}

std::optional<std::string> agent_param(const std::optional<core::AgentId>& id) {
    if (!id) return std::nullopt;
    return id->str();
}

// The vantage is stored with the scan, and latest_external_scan_at selects by it. An unknown type
// throws rather than falling back to a default, so a new scan type needs its entry here before its
// scans can be stored.
std::string vantage_for_scan_type(std::string_view scan_type) {
    if (scan_type == "agent_report") return "internal";
    if (scan_type == "network_probe" || scan_type == "ostrel_tls_probe" ||
        scan_type == "adopt_refresh" || scan_type == "inventory_include")
        return "external";
    throw core::Error("scan_type '" + std::string(scan_type) +
                      "' has no declared vantage; add it to vantage_for_scan_type");
}

namespace {

// A target's newest scan first, in idx_scans_target's order; of two
// rows stamped alike, the greater id.
const std::string kNewestFirst = " ORDER BY scanned_at DESC, id DESC";

// The tail of a statement that inserts the rows of CTE `x` (in its column
// `n`'s order) as scans and makes each asset's newest non-bystander scan its
// probe result, stamped with parameter `now`: CTEs ins, latest and probe.
std::string inserted_and_probed(const std::string& agent_column, const std::string& now) {
    // The parts of one statement share a snapshot, so reading scans does not show the rows ins has
    // just added; latest therefore joins both with UNION ALL. The stored half is cut to its newest
    // row before the two are compared. If the inserted row is stamped 10:00 and a stored one
    // 10:05, the asset gets the stored row's id. CTE x must supply the columns named here, with
    // asset_key and n besides. The agent column is passed in because one caller has it as text and
    // needs a cast.
    return " ins AS (INSERT INTO scans (id, target_id, agent_id, scan_type, score, tier, findings,"
           " protocols, ciphers, cert_info, verification_code, scanned_at, hostname, port,"
           " findings_version, vantage) SELECT id, target_id, " +
           agent_column +
           ", scan_type, score, tier,"
           " findings, protocols, ciphers, cert_info, verification_code, scanned_at, hostname, "
           "port,"
           " 4, vantage FROM x ORDER BY n RETURNING id, target_id, scanned_at, bystander),"
           " latest AS (SELECT x.asset_key, x.score, l.id FROM x"
           " JOIN ins mine ON mine.id = x.id AND NOT mine.bystander CROSS JOIN LATERAL"
           " (SELECT id FROM (SELECT id, scanned_at FROM ins WHERE ins.target_id = x.target_id"
           " AND NOT ins.bystander"
           " UNION ALL (SELECT id, scanned_at FROM scans WHERE scans.target_id = x.target_id"
           " AND NOT scans.bystander" +
           kNewestFirst + " LIMIT 1)) AS s" + kNewestFirst +
           " LIMIT 1) AS l),"
           " probe AS (UPDATE inventory_assets ia SET risk_score = latest.score,"
           " last_probe_score = latest.score, last_probe_scan_id = latest.id, last_probe_at = " +
           now + ", updated_at = " + now +
           " FROM latest WHERE ia.asset_key = latest.asset_key RETURNING 1)";
}

// The insert of one scan row, alone or as the first CTE of a statement.
const std::string kInsertScan =
    "INSERT INTO scans (id, target_id, agent_id, scan_type, score, tier, findings, "
    "protocols, ciphers, cert_info, verification_code, scanned_at, hostname, port, "
    "findings_version, vantage) VALUES ($1, $2, $3::uuid, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13, $14, 4, $15)";

// Runs sql (kInsertScan or a statement around it; `more` are its further
// parameters) for a new row. The agent id and the scan type are checked
// before any statement.
template <class... More>
std::string insert_scan(Exec ex, const std::string& sql, const NewScan& s, const More&... more) {
    const std::string id = new_id();
    const std::string scanned_at = core::now_iso();
    const auto agent = agent_param(s.agent_id);
    // Worked out ahead of with_context, so an unknown scan type throws before the insert and
    // without the insert_scan context.
    const std::string vantage = vantage_for_scan_type(s.scan_type);
    core::with_context("insert_scan", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // The order is that of $1 to $15 in kInsertScan; whatever a caller adds in `more`
            // begins at $16.
            cached(tx, sql, id, s.target_id, agent, s.scan_type, s.score, s.tier, s.findings,
                   s.protocols, s.ciphers, s.cert_info, s.verification_code, scanned_at, s.hostname,
                   s.port, vantage, more...);
        });
    });
    return id;
}

}  // namespace

// Stores the scan alone and leaves the inventory asset as it is.
std::string insert_scan_with_verification(Exec ex, const NewScan& s) {
    return insert_scan(ex, kInsertScan, s);
}

// If no asset has the key, the update matches nothing, but the scan is stored and its id returned
// all the same. A scan without a score sets the asset's scores to null.
std::string insert_scan_stamping_asset(Exec ex, const NewScan& s, const std::string& asset_key,
                                       const std::string& now) {
    // The newest scan of the target is nearly always the row inserted here,
    // but a row stamped later (another writer, a clock step) still wins, as
    // a separate look-up after the insert would have found. The stored rows
    // give only their newest, by index, however long the history.
    // A bystander's scan (an agent that neither holds nor declares the name)
    // is stored apart: it never becomes the asset's probe result.
    static const std::string sql =
        "WITH ins AS (" + kInsertScan +
        " RETURNING id, scanned_at, bystander),"
        " latest AS (SELECT id FROM (SELECT id, scanned_at FROM ins UNION ALL"
        " (SELECT id, scanned_at FROM scans WHERE target_id = $2 AND NOT bystander" +
        kNewestFirst + " LIMIT 1)) AS s" + kNewestFirst +
        " LIMIT 1),"
        " probe AS (UPDATE inventory_assets SET risk_score = $5, last_probe_score = $5,"
        " last_probe_scan_id = (SELECT id FROM latest), last_probe_at = $17, updated_at = $17"
        " WHERE asset_key = $16 AND NOT (SELECT bystander FROM ins) RETURNING 1)"
        " SELECT count(*) FROM probe";
    return insert_scan(ex, sql, s, asset_key, now);
}

// asset_keys runs parallel to scans: too short a list throws at the missing key, before anything
// is written. The returned ids are in the order of the scans.
std::vector<std::string> insert_scans_stamping_assets(Exec ex, const std::vector<NewScan>& scans,
                                                      const std::vector<std::string>& asset_keys,
                                                      const std::string& now) {
    using Texts = std::vector<std::string>;
    using Opts = std::vector<std::optional<std::string>>;
    Texts ids, targets, types, vantages, stamps, keys;
    // Scores and ports are kept as texts because the arrays go through text_array; the statement
    // casts them to integer arrays, and a missing value stays null.
    Opts agents, tiers, findings, protocols, ciphers, certs, codes, hosts, score_texts, port_texts;
    // Each array must get one entry per scan, absent values included. unnest pads a shorter array
    // with nulls at its end, so a skipped entry would shift later values onto the wrong scans.
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const auto& s = scans[i];
        ids.push_back(new_id());
        stamps.push_back(core::now_iso());
        agents.push_back(agent_param(s.agent_id));
        vantages.push_back(vantage_for_scan_type(s.scan_type));
        targets.push_back(s.target_id);
        types.push_back(s.scan_type);
        score_texts.push_back(s.score ? std::optional(std::to_string(*s.score)) : std::nullopt);
        tiers.push_back(s.tier);
        findings.push_back(s.findings);
        protocols.push_back(s.protocols);
        ciphers.push_back(s.ciphers);
        certs.push_back(s.cert_info);
        codes.push_back(s.verification_code);
        hosts.push_back(s.hostname);
        port_texts.push_back(s.port ? std::optional(std::to_string(*s.port)) : std::nullopt);
        keys.push_back(asset_keys.at(i));
    }
    // The same columns as kInsertScan, row by row in the scans' order.
    static const std::string sql =
        "WITH x AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[],"
        " $5::integer[], $6::text[], $7::text[], $8::text[], $9::text[], $10::text[], $11::text[],"
        " $12::text[], $13::text[], $14::integer[], $15::text[], $16::text[]) WITH ORDINALITY"
        " AS x(id, target_id, agent_id, scan_type, score, tier, findings, protocols, ciphers,"
        " cert_info, verification_code, scanned_at, hostname, port, vantage, asset_key, "
        "n))," + inserted_and_probed("agent_id::uuid", "$17") +
        " SELECT count(*) FROM probe";
    const auto a = [](const auto& v) { return store_support::text_array(v); };
    core::with_context("insert_scan", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(tx, sql, a(ids), a(targets), a(agents), a(types), a(score_texts), a(tiers),
                   a(findings), a(protocols), a(ciphers), a(certs), a(codes), a(stamps), a(hosts),
                   a(port_texts), a(vantages), a(keys), now);
        });
    });
    return ids;
}

// Copies earlier scans under new ids and times, taking only the verification code and asset key
// from the caller. Sets go whole or not at all: if A and B are set 1, C is set 2 and B's earlier
// row is gone, A and B both give none while C is copied. The findings version 4 stands in this
// statement, in kInsertScan and in inserted_and_probed, and must change in all of them together.
std::vector<std::optional<std::string>> copy_scans_stamping_assets(
    Exec ex, const std::vector<ScanCopy>& copies, const std::string& now) {
    std::vector<std::string> previous, ids, stamps, keys, sets;
    std::vector<std::optional<std::string>> codes;
    for (const auto& c : copies) {
        previous.push_back(c.previous_id);
        ids.push_back(new_id());
        codes.push_back(c.verification_code);
        stamps.push_back(core::now_iso());
        keys.push_back(c.asset_key);
        sets.push_back(std::to_string(c.set));
    }
    // A set is copied only when each of its rows still stands as written
    // (rows of an earlier findings version are scored again in place); then
    // the same columns, probe and order as insert_scans_stamping_assets.
    static const std::string sql =
        "WITH c AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[],"
        " $5::text[], $6::integer[]) WITH ORDINALITY AS c(previous_id, id, verification_code,"
        " scanned_at, asset_key, copy_set, n)),"
        " x AS (SELECT c.id, s.target_id, s.agent_id, s.scan_type, s.score, s.tier, s.findings,"
        " s.protocols, s.ciphers, s.cert_info, c.verification_code, c.scanned_at, s.hostname,"
        " s.port, s.vantage, c.asset_key, c.n FROM c JOIN scans s ON s.id = c.previous_id"
        " AND s.findings_version = 4 WHERE NOT EXISTS (SELECT 1 FROM c g WHERE"
        " g.copy_set = c.copy_set AND NOT EXISTS (SELECT 1 FROM scans p WHERE"
        " p.id = g.previous_id AND p.findings_version = 4)))," + inserted_and_probed("agent_id",
                                                                                   "$7") +
        " SELECT id FROM ins";
    const auto a = [](const auto& v) { return store_support::text_array(v); };
    std::vector<std::optional<std::string>> out(copies.size());
    core::with_context("copy_scans", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // The rows come back in no promised order and refused copies are absent, so results
            // are matched by id to the copy that asked for them.
            std::set<std::string> written;
            for (const auto& row :
                 cached(tx, sql, a(previous), a(ids), a(codes), a(stamps), a(keys), a(sets), now))
                written.insert(row[0].as<std::string>());
            for (std::size_t i = 0; i < copies.size(); ++i)
                if (written.count(ids[i])) out[i] = ids[i];
        });
    });
    return out;
}

// The id, target, scan type and time are required and throw when null; the other fields go through
// lenient and become none.
ScanRow row_to_scan(const pqxx::row& row) {
    ScanRow r;
    r.id = row["id"].as<std::string>();
    r.target_id = row["target_id"].as<std::string>();
    r.scan_type = row["scan_type"].as<std::string>();
    r.scanned_at = row["scanned_at"].as<std::string>();
    r.hostname = lenient<std::string>(row["hostname"]);
    r.port = lenient<std::int32_t>(row["port"]);
    r.agent_id = lenient<std::string>(row["agent_id"]);
    r.score = lenient<std::int32_t>(row["score"]);
    r.tier = lenient<std::string>(row["tier"]);
    r.verification_code = lenient<std::string>(row["verification_code"]);
    r.findings = lenient<std::string>(row["findings"]);
    r.protocols = lenient<std::string>(row["protocols"]);
    r.ciphers = lenient<std::string>(row["ciphers"]);
    r.cert_info = lenient<std::string>(row["cert_info"]);
    return r;
}

std::optional<ScanRow> get_scan(Pool& pool, const std::string& id) {
    return core::with_context("get_scan", [&]() -> std::optional<ScanRow> {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<ScanRow> {
            auto rs =
                cached(tx, std::string("SELECT ") + kColumns + " FROM scans WHERE id = $1", id);
            if (rs.empty()) return std::nullopt;
            return row_to_scan(rs[0]);
        });
    });
}

std::size_t count_scans(Pool& pool, const std::vector<std::string>& ids) {
    // An empty list needs no query. Otherwise rows are counted, not list entries, so an id given
    // twice counts once and an unknown id not at all.
    if (ids.empty()) return 0;
    return core::with_context("count_scans", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params1("SELECT count(*) FROM scans WHERE id = ANY($1::text[])",
                              store_support::text_array(ids))[0]
                .as<std::size_t>();
        });
    });
}

// Bystanders' scans count here, so the result can differ from the scan an asset's probe result
// points at.
std::optional<std::string> latest_scan_id_for_target(Exec ex, const std::string& target_id) {
    return core::with_context("latest_scan_id_for_target", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<std::string> {
            static const std::string sql =
                "SELECT id FROM scans WHERE target_id = $1" + kNewestFirst + " LIMIT 1";
            auto rs = cached(tx, sql, target_id);
            if (rs.empty()) return std::nullopt;
            return rs[0][0].as<std::string>();
        });
    });
}

// Skips the newest scan and takes the one after it, so the current scan must already be stored.
// With scores 80 (newest), 65 and 50 this gives 65; with a single scan it gives none. If that
// second row lacks a score or tier the result is none too, and no older scan is tried.
std::optional<std::pair<std::int32_t, std::string>> previous_score_for_target(
    Exec ex, const std::string& target_id) {
    return core::with_context("previous_score_for_target", [&] {
        return ex.run(
            [&](pqxx::transaction_base& tx) -> std::optional<std::pair<std::int32_t, std::string>> {
                static const std::string sql =
                    "SELECT score, tier FROM scans WHERE target_id = $1" + kNewestFirst +
                    " LIMIT 1 OFFSET 1";
                auto rs = cached(tx, sql, target_id);
                if (rs.empty() || rs[0][0].is_null() || rs[0][1].is_null()) return std::nullopt;
                return std::make_pair(rs[0][0].as<std::int32_t>(), rs[0][1].as<std::string>());
            });
    });
}

// Matches the stored host name and port rather than the target id, and the name is compared
// exactly as given, without normalizing. Only the time is returned, so scans stamped alike need no
// further ordering.
std::optional<std::string> latest_external_scan_at(Pool& pool, const std::string& hostname,
                                                   std::int32_t port) {
    return core::with_context("latest_external_scan_at", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto rs = cached(
                tx,
                "SELECT scanned_at FROM scans WHERE hostname = $1 AND port = $2 AND vantage = "
                "'external' ORDER BY scanned_at DESC LIMIT 1",
                hostname, port);
            if (rs.empty()) return std::nullopt;
            return rs[0][0].as<std::string>();
        });
    });
}

}  // namespace db::scans
