#pragma once
// The scan records: one `scans` row per TLS scan of an endpoint, from a
// Vesko's report (vantage internal) or from the Ostrel's own probe
// (external), and the ids that go with them.
//
// Each operation is one statement, on the pool outside any transaction or
// in the caller's batch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::scans {

struct ScanRow {
    std::string id;
    std::string target_id;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> port;
    std::optional<std::string> agent_id;
    std::string scan_type;
    std::optional<std::int32_t> score;
    std::optional<std::string> tier;
    std::optional<std::string> verification_code;
    std::optional<std::string> findings;
    std::optional<std::string> protocols;
    std::optional<std::string> ciphers;
    std::optional<std::string> cert_info;
    std::string scanned_at;
};

// A random version 4 UUID, lower-case hyphenated (also used for audit and
// review row ids).
std::string new_id();

// The endpoint's deterministic id: SHA-256 of the trimmed, lower-cased host
// name, ":" and the port; its first 16 bytes as hex grouped 8-4-4-4-12.
std::string synthetic_target_id(std::string_view hostname, std::int32_t port);
std::vector<std::string> synthetic_target_ids(std::string_view hostname,
                                              const std::vector<std::int32_t>& ports);

// The agent id as a statement takes it: none stays none.
std::optional<std::string> agent_param(const std::optional<core::AgentId>& id);

// "internal" for "agent_report"; "external" for the probe types; else
// "scan_type '<t>' has no declared vantage; add it to vantage_for_scan_type".
std::string vantage_for_scan_type(std::string_view scan_type);

struct NewScan {
    std::string target_id;
    std::optional<core::AgentId> agent_id;
    std::string scan_type;
    std::optional<std::int32_t> score;
    std::optional<std::string> tier;
    std::optional<std::string> findings;
    std::optional<std::string> protocols;
    std::optional<std::string> ciphers;
    std::optional<std::string> cert_info;
    std::optional<std::string> verification_code;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> port;
};

// Inserts one row stamped with a new id, the current time, the scan type's
// vantage and findings version 4; returns the id. Context "insert_scan".
std::string insert_scan_with_verification(Exec ex, const NewScan& scan);
// The same, and in the same statement the inventory asset of asset_key
// takes the scan's score as its risk and latest probe, pointing at the
// target's newest scan, stamped `now`.
std::string insert_scan_stamping_asset(Exec ex, const NewScan& scan, const std::string& asset_key,
                                       const std::string& now);
// insert_scan_stamping_asset for several scans of distinct targets and
// assets (asset_keys[i] is scans[i]'s), in one statement; the new rows' ids
// in the scans' order.
std::vector<std::string> insert_scans_stamping_assets(Exec ex, const std::vector<NewScan>& scans,
                                                      const std::vector<std::string>& asset_keys,
                                                      const std::string& now);
// A scan written again as an earlier row of it stands (its columns but the
// id, the time and the verification code), stamping its asset as
// insert_scans_stamping_assets does.
struct ScanCopy {
    std::string previous_id;  // the row it repeats
    std::optional<std::string> verification_code;
    std::string asset_key;
    std::size_t set = 0;  // the scans of one set are copied all or none
};
// The copies in one statement; each copy's new id, none for every copy of a
// set one of whose rows is gone or was scored again since.
std::vector<std::optional<std::string>> copy_scans_stamping_assets(
    Exec ex, const std::vector<ScanCopy>& copies, const std::string& now);

ScanRow row_to_scan(const pqxx::row& row);
std::optional<ScanRow> get_scan(Pool& pool, const std::string& id);
// How many of these scan ids still name a row. Context "count_scans".
std::size_t count_scans(Pool& pool, const std::vector<std::string>& ids);
std::optional<std::string> latest_scan_id_for_target(Exec ex, const std::string& target_id);
// The score and tier of the target's scan before its newest one (none
// without one, or when that scan has no score).
std::optional<std::pair<std::int32_t, std::string>> previous_score_for_target(
    Exec ex, const std::string& target_id);
std::optional<std::string> latest_external_scan_at(Pool& pool, const std::string& hostname,
                                                   std::int32_t port);

}  // namespace db::scans
