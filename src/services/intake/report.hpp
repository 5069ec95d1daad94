#pragma once
// Report ingestion: what one Vesko report makes of the certificate store,
// the inventory and the scan history.
//
// The scans of a report and its certificates on disk are written in one
// transaction that takes its advisory locks up front in one order; when a
// statement fails, the report runs again one statement at a time. Reports
// of different agents waiting at the same time, with no lock in common, are
// written together, each step in one statement for all of them; when that
// fails each runs again as if alone. Failures are contained: logged or
// dropped as each step says, and the next item still runs. Reports of one
// Vesko may be processed at the same time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/hostname_records.hpp"
#include "report/v1.hpp"
#include "scan/v1.hpp"

namespace agent {

// Reports written so far together with others.
std::size_t reports_written_in_groups();

// Reports so far that repeated their agent's previous one while nothing it
// depends on had changed, and so only stamped its rows again.
std::size_t reports_stamped_again();

// Reports so far written from their bytes alone, as they repeated the
// agent's previous report but for its time.
std::size_t reports_taken_unread();

// Turns one report into database state, activity and a dashboard event.
// Never fails as a whole. `bytes`, when given, are the report's as it
// arrived, read with nothing logged: a repeat of them may then be written
// without reading them again.
void process_agent_report(AppState& state, const core::AgentId& agent_id,
                          wire::report::v1::AgentReport report, std::string_view bytes = {});

// Writes a report from its bytes alone when, but for their "timestamp"
// member, they are those of the agent's previous report, its reading and
// preparing depend on nothing that moved since (the scan budget, the clock
// for scoring) and that report's write may be repeated; as
// process_agent_report would. False, having done nothing, otherwise: the
// caller reads the report and calls process_agent_report.
bool process_repeated_report(AppState& state, const core::AgentId& agent_id,
                             std::string_view bytes);

// The digest of a report's bytes but for its top-level "timestamp" member's
// value; none for bytes that are not one JSON object with one such string.
std::optional<std::string> report_bytes_key(std::string_view bytes);

// Scores and stores each scan (skipping "*." targets) and appends one
// summary {target, score, tier, error} per stored scan.
void ingest_scan_results(AppState& state, const core::AgentId& agent_id,
                         const std::vector<wire::scan::v1::ScanResult>& scans,
                         std::vector<nlohmann::ordered_json>& summaries);

// Records the certificate a scan saw (a sighting with source "agent_scan")
// and what follows from it: the blast radius of the target's asset, the
// hostname record when the report's gate lets the agent mint it (returned),
// the served-proof latch. A failed sighting is logged and ends it.
std::optional<db::hostname_records::HostnameRecord> persist_scan_certificate(
    db::Exec ex, const db::certificates::Sighting& sighting, const std::string& target,
    std::int32_t port, const std::string& target_id,
    const std::optional<db::declared_targets::Gate>& gate);

// (errors flag, message) of the scan-cycle activity entry.
std::pair<bool, std::string> scan_cycle_event(const std::vector<nlohmann::ordered_json>& summaries);

// Observation ids this report recorded per reported file path.
using PathGroups = std::map<std::string, std::vector<std::string>>;
struct LocalCertsResult {
    PathGroups groups;
    std::size_t dropped_trust_store = 0;
};
// Records the certificates found on disk (source "agent_discovery"),
// leaving operating-system trust-store bundles out.
LocalCertsResult ingest_local_certs(db::Exec ex, const core::AgentId& agent_id,
                                    const std::vector<wire::report::v1::LocalCert>& certs);
// Retires paths of overwritten files and of files gone from swept
// directories, then logs the trust-store summary.
void reconcile_cert_paths(db::Exec ex, const core::AgentId& agent_id, const LocalCertsResult& local,
                          const std::vector<std::string>& cert_dirs);

bool is_system_trust_store_path(std::string_view path);
std::string normalize_sha256_fingerprint(std::string_view fingerprint);
std::optional<std::string> non_empty(std::string_view text);

}  // namespace agent

namespace vesko_inventory {
// The first SAN that is not blank and not a wildcard, as reported; else the
// subject's host name (agent::host_names::subject_name); else none.
std::optional<std::string> first_endpoint_name(const wire::report::v1::LocalCert& cert);
}  // namespace vesko_inventory
