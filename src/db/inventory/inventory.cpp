/*
 * Turns scan and disk observations of a host name and port into hostname records and servings, and
 * reads or updates the asset and fleet rows built on them. Intake passes a declaration gate first,
 * then ensures the record, its public port and the serving, and finally the adoption gates of a
 * linked inventory asset. Batch intake tries one SQL statement and falls back to the same steps
 * name by name. The fleet functions accept either a hostname record's id or a serving's id, so
 * they look an id up one way and then the other. Steps wrapped in best_effort do not stop the work
 * that follows them.
 */
#include "db/inventory/inventory.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/name_keys.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/servings.hpp"

namespace db::inventory {

namespace ss = db::store_support;
namespace hr = db::hostname_records;

std::string new_id() {
    return ss::new_uuid();
}
std::string now_iso() {
    return ss::now_iso();
}

// --- intake --------------------------------------------------------------

namespace {

// The adoption gates of the inventory asset behind a minted endpoint.
void adopt_minted(Exec ex, const std::string& asset_id, std::optional<std::int32_t> score,
                  const std::string& now) {
    // An asset without a checklist stops here, so it is never promoted by a scan. The gates come
    // first and the state change after them. The condition on state leaves updated_at alone for an
    // asset that is already promoted, so repeated scans do not touch that row.
    if (!complete_adoption_gates_from_scan(ex, asset_id, score)) return;
    core::with_context("ensure_hostname_and_serving: promote inventory", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(tx,
                   "UPDATE inventory_assets SET state = 'inventory_promoted', updated_at = $2"
                   " WHERE id = $1 AND state <> 'inventory_promoted'",
                   asset_id, now);
        });
    });
}

// Everything after the declaration gate said yes. `known` is the record
// when the caller has just ensured it.
void ensure_minted(Exec ex, std::string_view hostname, std::int32_t port, const std::string& agent,
                   const std::string& seen_at, const std::string& first_seen_via,
                   std::optional<std::int32_t> score,
                   const std::optional<hr::HostnameRecord>& known = std::nullopt) {
    // Order matters: the record supplies both the port list and the asset id used further down.
    // Appending the port is best effort, while a failure in the record or the serving goes up to
    // the caller and ends the work for this name.
    auto now = now_iso();
    // An empty `known` may also mean that the caller's own ensure failed. In that case the record
    // is tried again here, and this time the error is not swallowed.
    auto rec = known ? *known
                     : core::with_context("ensure_hostname_and_serving: ensure hostname record",
                                          [&] { return hr::ensure(ex, hostname, first_seen_via); });
    // The record just read already lists the port: nothing to append.
    if (std::find(rec.public_endpoints.begin(), rec.public_endpoints.end(), port) ==
        rec.public_endpoints.end())
        best_effort(ex, [&] { hr::ensure_public_endpoint(ex, hostname, port, agent); });
    // Runs even when the port was already listed or could not be appended, since it also carries
    // seen_at to the serving. Adoption below is reached only when this succeeds.
    core::with_context("ensure_hostname_and_serving: upsert serving",
                       [&] { servings::upsert_for_record(ex, hostname, port, agent, seen_at); });
    // A record not linked to an inventory asset ends here. The link is the one in `rec`, so a link
    // made after that read is picked up by a later observation.
    if (rec.inventory_asset_id) adopt_minted(ex, *rec.inventory_asset_id, score, now);
}

// A refusal is an ordinary outcome, hence debug level: the callers log it and go on without an
// error.
void log_not_minting(std::string_view hostname, std::int32_t port, const std::string& agent) {
    logging::debug(
        ss::kLogTarget, "observation outside the declarations; not minting an endpoint",
        {{"host", std::string(hostname)}, {"port", std::to_string(port)}, {"agent", agent}});
}

}  // namespace

// Form for a single observation with no prepared gate: the declarations are consulted through `ex`
// on each call. The overloads that take a Gate ask that object instead and otherwise reach the
// same ensure_minted.
void ensure_hostname_and_serving(Exec ex, std::string_view hostname, std::int32_t port,
                                 const core::AgentId& agent_id, const std::string& seen_at,
                                 const std::string& first_seen_via,
                                 std::optional<std::int32_t> score, bool skip_declaration_gate) {
    const std::string& agent = agent_id.str();
    // The flag is tested first, so a caller that skips the gate does not pay for the declaration
    // lookup either.
    if (!skip_declaration_gate &&
        !declared_targets::observation_may_mint(ex, hostname, port, agent)) {
        log_not_minting(hostname, port, agent);
        return;
    }
    ensure_minted(ex, hostname, port, agent, seen_at, first_seen_via, score);
}

// An empty result means the gate refused; a failure to ensure the record throws instead. The
// record returned can be passed as `known` to ensure_hostname_and_serving_from_scan, which then
// does not ensure it a second time.
std::optional<hr::HostnameRecord> ensure_hostname_for_observation(
    Exec ex, std::string_view hostname, std::int32_t port, const declared_targets::Gate& gate) {
    if (!gate.may_mint(hostname, port)) return std::nullopt;
    return core::with_context("ensure_hostname_for_observation",
                              [&] { return hostname_records::ensure(ex, hostname, "scan"); });
}

void ensure_hostname_and_serving_from_scan(Exec ex, std::string_view hostname, std::int32_t port,
                                           const core::AgentId& agent_id,
                                           const std::string& seen_at, std::int32_t score,
                                           const declared_targets::Gate& gate,
                                           const std::optional<hr::HostnameRecord>& known) {
    const std::string& agent = agent_id.str();
    // The gate is asked even when `known` is given: having a record does not by itself allow a
    // serving on this port.
    if (!gate.may_mint(hostname, port)) {
        log_not_minting(hostname, port, agent);
        return;
    }
    ensure_minted(ex, hostname, port, agent, seen_at, "scan", score, known);
}

// Skips the declaration gate, so a name outside the declarations is minted too. With no score, the
// assessment and risk items of a linked asset's checklist stay as they are.
void ensure_hostname_and_serving_for_add_endpoint_san(Pool& pool, std::string_view hostname,
                                                      std::int32_t port,
                                                      const core::AgentId& agent_id,
                                                      const std::string& seen_at) {
    ensure_hostname_and_serving(pool, hostname, port, agent_id, seen_at, "scan", std::nullopt,
                                true);
}

// Runs in a fixed order: the record gives the id needed to set the fleet state, and the upserted
// serving gives the id needed to set the delivery mode. Each step has its own error context and
// nothing is swallowed, so a failure leaves the earlier steps to whatever they have already
// written. No declaration gate is consulted.
servings::Serving create_serving_for_add_endpoint(Pool& pool, const std::string& hostname,
                                                  std::int32_t port, const core::AgentId& agent_id,
                                                  const std::optional<std::string>& delivery_mode) {
    const std::string& agent = agent_id.str();
    const auto now = now_iso();
    auto record = core::with_context("create_serving_for_add_endpoint: ensure hostname record",
                                     [&] { return hr::ensure(pool, hostname, "scan"); });
    core::with_context("create_serving_for_add_endpoint: set fleet_state",
                       [&] { hr::set_fleet_state(pool, record.id, "fleet_managed"); });
    auto serving = core::with_context("create_serving_for_add_endpoint: upsert serving", [&] {
        return servings::upsert_from_scan(pool, hostname, port, agent, now);
    });
    // Without a value the stored delivery mode is left alone, so adding an endpoint again does not
    // reset an earlier choice. `serving` was filled before this write and is returned as the
    // upsert gave it.
    if (delivery_mode) {
        core::with_context("create_serving_for_add_endpoint: set delivery_mode", [&] {
            core::with_context("set_delivery_mode", [&] {
                pool.autocommit([&](pqxx::nontransaction& tx) {
                    // The agent condition restricts the write to a serving that belongs to an
                    // agent; a row without one is left unchanged and no error is raised.
                    tx.exec_params(
                        "UPDATE servings SET delivery_mode = $1, updated_at = canonical_now()"
                        " WHERE id = $2 AND agent_id IS NOT NULL",
                        *delivery_mode, serving.id);
                });
            });
        });
    }
    return serving;
}

void ensure_hostname_and_serving_from_disk_san(Exec ex, std::string_view hostname,
                                               const core::AgentId& agent_id,
                                               const std::string& seen_at, std::int32_t port) {
    // Keeps the gate on (the final false) and passes no score, because a name read from a
    // certificate on disk says nothing about how the endpoint was assessed.
    ensure_hostname_and_serving(ex, hostname, port, agent_id, seen_at, "disk_san", std::nullopt,
                                false);
}

void ensure_hostname_and_serving_from_disk_san(Exec ex, std::string_view hostname,
                                               const core::AgentId& agent_id,
                                               const std::string& seen_at, std::int32_t port,
                                               const declared_targets::Gate& gate) {
    const std::string& agent = agent_id.str();
    // Same outcome as the overload above, but the answer comes from the gate passed in, so many
    // names can share one gate.
    if (!gate.may_mint(hostname, port)) {
        log_not_minting(hostname, port, agent);
        return;
    }
    ensure_minted(ex, hostname, port, agent, seen_at, "disk_san", std::nullopt);
}

namespace {

// One row of the batch statement's result: what the caller must still do for a name after its
// record and serving are in place.
struct Minted {
    std::string hostname;
    std::optional<std::string> inventory_asset_id;
    bool lacks_port = false;
    bool fresh = false;  // created by this statement
};

// What to mint for one distinct canonical name: its port, and whether the
// served proof is to be latched on it.
struct MintItem {
    // Must already be in canonical form: the statement compares it with stored host names as is,
    // and find_minted later looks the result up by the same string.
    std::string host;
    std::int32_t port = 443;
    bool latch = false;
    std::string agent;  // whose serving it is
};

// The records and servings of distinct canonical names in one statement,
// as ensure_minted leaves them name by name; the caller appends the port to
// a record that lacks it. An existing record has its proof latched here; a
// new one cannot be by the statement that inserts it, so the caller does
// that too. A record another writer added after the statement began is
// missing from the result.
std::vector<Minted> ensure_minted_all(Exec ex, const std::vector<MintItem>& items,
                                      const std::string& seen_at, const std::string& first_seen_via,
                                      const std::string& observed_at) {
    // Except for `latched`, these are parallel arrays: index i in each describes items[i], and
    // unnest turns them back into rows with the position as n. `latched` is a separate, usually
    // shorter list of host names, and when it is empty the latching update matches nothing.
    std::vector<std::string> record_ids, hosts, serving_ids, latched, agents;
    std::vector<std::int64_t> ports;
    for (const auto& item : items) {
        agents.push_back(item.agent);
        // Ids are drawn for every item before it is known which rows exist. A name already
        // recorded keeps its stored id, and the one made here goes unused.
        record_ids.push_back(ss::new_uuid());
        hosts.push_back(item.host);
        serving_ids.push_back(ss::new_uuid());
        ports.push_back(item.port);
        if (item.latch) latched.push_back(item.host);
    }
    // Records are read name by name (OFFSET 0 keeps that order): a plan
    // made while the table was nearly empty would otherwise scan it whole.
    static const std::string sql =
        "WITH x AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $5::integer[],"
        " $6::text[]) WITH ORDINALITY AS x(id, hostname, serving_id, port, agent, n)),"
        " ins AS (INSERT INTO hostname_records (id, hostname, first_seen_via)"
        // Names already recorded are left out up front: a conflicting
        // insert costs about as much as a write. A probe per name (a
        // subquery with LIMIT is never made a join) rather than an anti-join
        // a plan could turn into a scan of every record.
        " SELECT id, hostname, $4 FROM x WHERE (SELECT 1 FROM hostname_records h"
        " WHERE h.hostname = x.hostname LIMIT 1) IS NULL ORDER BY n"
        " ON CONFLICT (hostname) DO NOTHING"
        " RETURNING hostname, inventory_asset_id, public_endpoints),"
        " old AS (SELECT h.* FROM x CROSS JOIN LATERAL (SELECT hostname, inventory_asset_id,"
        " public_endpoints FROM hostname_records WHERE hostname = x.hostname OFFSET 0) AS h),"
        " lat AS (UPDATE hostname_records SET proof_state = 'served_observed',"
        " last_served_observed_at = $10, updated_at = $10 WHERE hostname = ANY($9::text[])"
        " RETURNING 1),"
        " recs AS (SELECT hostname, inventory_asset_id, public_endpoints, true AS fresh FROM ins"
        " UNION ALL SELECT hostname, inventory_asset_id, public_endpoints, false FROM old),"
        " sv AS (INSERT INTO servings (id, hostname, port, agent_id, agent_status,"
        " last_vesko_seen_at, created_at, updated_at)"
        " SELECT x.serving_id, x.hostname, x.port, x.agent::uuid, 'healthy', $7, $8, $8"
        " FROM x JOIN recs ON recs.hostname = x.hostname ORDER BY x.n"
        " ON CONFLICT (hostname, port, agent_id) DO UPDATE SET agent_status = 'healthy',"
        " last_vesko_seen_at = EXCLUDED.last_vesko_seen_at, updated_at = EXCLUDED.updated_at"
        " RETURNING 1)"
        " SELECT recs.hostname, recs.inventory_asset_id, NOT (x.port = ANY(recs.public_endpoints)),"
        " recs.fresh FROM x JOIN recs ON recs.hostname = x.hostname ORDER BY x.n";
    // All parts of the statement see the table as it was at the start, so a record inserted by
    // `ins` is not found by `old` or `lat`; `recs` joins new and existing records for that reason.
    // PostgreSQL runs the writes in `lat` and `sv` to the end although the final SELECT does not
    // read them. It also refuses to let ON CONFLICT DO UPDATE touch one row twice, so a repeated
    // hostname, port and agent fails the whole statement, and the callers then go name by name.
    return core::with_context("ensure_hostname_and_serving: ensure records and servings", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            std::vector<Minted> out;
            // The arguments are bound by position, $1 to $10, and the columns are read by position
            // as well. A change to either list in the SQL has to be repeated here in the same
            // order.
            for (const auto& row :
                 db::cached(tx, sql, ss::text_array(record_ids), ss::text_array(hosts),
                            ss::text_array(serving_ids), first_seen_via, ss::int_array(ports),
                            ss::text_array(agents), seen_at, ss::now_iso(), ss::text_array(latched),
                            observed_at))
                out.push_back({row[0].as<std::string>(), ss::nullable_text(row[1]),
                               row[2].as<bool>(), row[3].as<bool>()});
            return out;
        });
    });
}

// The row the statement returned for a canonical name; none when another
// writer added the record meanwhile.
const Minted* find_minted(const std::vector<Minted>& minted, const std::string& host) {
    // The pointer refers into `minted`, so it is valid only while that vector is neither changed
    // nor destroyed. Null sends the caller to the name-by-name path.
    const auto m = std::find_if(minted.begin(), minted.end(),
                                [&](const Minted& r) { return r.hostname == host; });
    return m == minted.end() ? nullptr : &*m;
}

// What a returned record still needs: the port it lacks and its asset's
// adoption gates.
void complete_minted(Exec ex, const Minted& m, const std::string& host, std::int32_t port,
                     const std::string& agent, std::optional<std::int32_t> score,
                     const std::string& now) {
    // The port and the adoption are guarded separately, so a failed port append does not keep the
    // asset from being promoted, and neither failure stops the remaining names of the batch.
    if (m.lacks_port) best_effort(ex, [&] { hr::ensure_public_endpoint(ex, host, port, agent); });
    if (m.inventory_asset_id)
        best_effort(ex, [&] { adopt_minted(ex, *m.inventory_asset_id, score, now); });
}

}  // namespace

void ensure_hostnames_and_servings_from_disk_sans(Exec ex, const std::vector<std::string>& names,
                                                  const core::AgentId& agent_id,
                                                  const std::string& seen_at, std::int32_t port,
                                                  const declared_targets::Gate& gate) {
    // Wraps the arguments as a batch of one report. The report holds pointers to them, which is
    // enough because they outlive this call.
    ensure_hostnames_and_servings_from_disk_sans_of(ex, {{&names, &agent_id, &gate}}, seen_at,
                                                    port);
}

void ensure_hostnames_and_servings_from_disk_sans_of(Exec ex, const std::vector<DiskNames>& reports,
                                                     const std::string& seen_at,
                                                     std::int32_t port) {
    // Per report: its first names (distinct canonical names, minted together)
    // and the names met again, which repeat their writes after the others, as
    // they would have one by one; distinct names touch distinct rows.
    struct Names {
        // `first` and `hosts` are parallel: hosts[i] is the canonical form of first[i]. Suppose n1
        // and n3 share canonical host h1, and n2 has h2. The names n1, n2, n3 then give first =
        // {n1, n2}, hosts = {h1, h2} and again = {n3}.
        std::string agent;
        std::vector<std::string> first, hosts, again;
    };
    std::vector<Names> all;
    std::size_t firsts = 0;
    // Sorts the names of each report without writing anything. The agent, names and gate are
    // reached through pointers, which must stay valid for the whole call.
    for (const auto& r : reports) {
        Names n{r.agent_id->str(), {}, {}, {}};
        for (const auto& name : *r.names) {
            // The gate is asked with the name as reported; the canonical form is worked out only
            // for names it lets through.
            if (!r.gate->may_mint(name, port)) {
                log_not_minting(name, port, n.agent);
                continue;
            }
            auto host = hr::canonical_hostname(name);
            // Duplicates are looked for within one report only. The same host in two reports stays
            // in both, since each report brings its own agent and so its own serving.
            if (std::find(n.hosts.begin(), n.hosts.end(), host) != n.hosts.end()) {
                n.again.push_back(name);
            } else {
                n.first.push_back(name);
                n.hosts.push_back(std::move(host));
            }
        }
        // Counted over all reports, so two reports with one name each are enough for the batch
        // statement.
        firsts += n.first.size();
        all.push_back(std::move(n));
    }
    // Each name has its own best_effort, so one that fails does not keep the following names from
    // being written.
    const auto one_by_one = [&](const std::string& agent, const std::vector<std::string>& list) {
        for (const auto& name : list)
            best_effort(ex, [&] {
                ensure_minted(ex, name, port, agent, seen_at, "disk_san", std::nullopt);
            });
    };
    std::vector<MintItem> items;
    // No item asks for a latch: a certificate found on disk is not proof that the endpoint serves
    // it.
    for (const auto& n : all)
        for (const auto& host : n.hosts) items.push_back({host, port, false, n.agent});
    std::vector<Minted> minted;
    // With fewer than two first names the left side decides and the batch is not attempted.
    // Otherwise a false result from best_effort means the statement failed, and the names are
    // written singly below. With no names at all both loops simply have nothing to do.
    if (firsts < 2 || !best_effort(ex, [&] {
            minted = ensure_minted_all(ex, items, seen_at, "disk_san", now_iso());
        })) {
        // Within each report the repeats come after the first names, so their writes land last,
        // just as they do after a successful batch.
        for (const auto& n : all) {
            one_by_one(n.agent, n.first);
            one_by_one(n.agent, n.again);
        }
        return;
    }
    // A record added meanwhile by another writer was not read: those names
    // go one by one.
    const auto now = now_iso();
    // Reports are finished one after another: what the returned records still need, then the names
    // missing from the result, and the repeats at the end.
    for (const auto& n : all) {
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < n.first.size(); ++i) {
            // The statement has already written the record and the serving of a name found here.
            // Calling ensure_minted for it would repeat both, so only the port and the adoption
            // gates are left.
            if (const auto* m = find_minted(minted, n.hosts[i]))
                complete_minted(ex, *m, n.hosts[i], port, n.agent, std::nullopt, now);
            else
                rest.push_back(n.first[i]);
        }
        // These go in as reported, not in canonical form, because ensure_minted takes them through
        // the same path as a single observation.
        one_by_one(n.agent, rest);
        one_by_one(n.agent, n.again);
    }
}

void ensure_hostnames_and_servings_from_scans(Exec ex, const std::vector<ScannedEndpoint>& scans,
                                              const core::AgentId& agent_id,
                                              const std::string& seen_at,
                                              const std::string& observed_at,
                                              const declared_targets::Gate& gate) {
    // A batch of one report, pointing at the caller's own scans, agent and gate for the length of
    // this call.
    ensure_hostnames_and_servings_from_scans_of(ex, {{&scans, &agent_id, &gate}}, seen_at,
                                                observed_at);
}

void ensure_hostnames_and_servings_from_scans_of(Exec ex, const std::vector<ScanEndpoints>& reports,
                                                 const std::string& seen_at,
                                                 const std::string& observed_at) {
    // (scan, its agent) of every endpoint the gates let mint.
    std::vector<std::pair<const ScannedEndpoint*, std::string>> minting;
    // Filled in step with `minting`: items[i] is the canonical form of minting[i]. The second loop
    // relies on that index, so a scan must be added to both or to neither.
    std::vector<MintItem> items;
    for (const auto& r : reports) {
        const std::string& agent = r.agent_id->str();
        for (const auto& scan : *r.scans) {
            // Checked before the gate and before the batch, so one impossible port cannot spoil
            // the statement for the other scans. Ports 1 and 65535 pass; 0 and 65536 are logged
            // and skipped.
            if (scan.port < 1 || scan.port > 65535) {
                logging::debug(ss::kLogTarget,
                               "scanned port outside 1..65535; not minting an endpoint",
                               {{"host", scan.hostname}, {"port", std::to_string(scan.port)}});
                continue;
            }
            if (!r.gate->may_mint(scan.hostname, scan.port)) {
                log_not_minting(scan.hostname, scan.port, agent);
                continue;
            }
            // Keeps a pointer to the caller's scan for its score and latch, and copies the agent
            // so that each entry stands on its own.
            minting.push_back({&scan, agent});
            items.push_back({hr::canonical_hostname(scan.hostname), scan.port, scan.latch, agent});
        }
    }
    // When every scan was refused there is nothing to send, and the database is not touched.
    if (minting.empty()) return;
    // One by one: the record, its latch, then the rest of what minting does.
    const auto alone = [&](const ScannedEndpoint& scan, const std::string& agent) {
        // Stays empty if the ensure below fails. ensure_minted then tries the record once more, so
        // a passing failure does not lose the serving.
        std::optional<hr::HostnameRecord> known;
        best_effort(ex, [&] { known = hr::ensure(ex, scan.hostname, "scan"); });
        // Follows the ensure so that there is a record to latch. It has its own best_effort, so a
        // failed latch does not hold back the serving.
        if (scan.latch)
            best_effort(ex, [&] { hr::latch_served_observation(ex, scan.hostname, observed_at); });
        best_effort(ex, [&] {
            ensure_minted(ex, scan.hostname, scan.port, agent, seen_at, "scan", scan.score, known);
        });
    };
    std::vector<Minted> minted;
    // Unlike the disk names, even a single scan goes through the statement. If it fails, every
    // scan is replayed by `alone`, including its latch.
    if (!best_effort(
            ex, [&] { minted = ensure_minted_all(ex, items, seen_at, "scan", observed_at); })) {
        for (const auto& [scan, agent] : minting) alone(*scan, agent);
        return;
    }
    const auto now = now_iso();
    for (std::size_t i = 0; i < minting.size(); ++i) {
        const auto& [scan, agent] = minting[i];
        const auto* m = find_minted(minted, items[i].host);
        // Another writer added this record after the statement began, so neither its latch nor its
        // serving can be taken as done; the full single path is run.
        if (!m) {
            alone(*scan, agent);
            continue;
        }
        // An existing record was latched inside the statement, so the separate write is needed
        // only for a record that the statement itself inserted.
        if (m->fresh && scan->latch)
            best_effort(ex, [&] { hr::latch_served_observation(ex, items[i].host, observed_at); });
        complete_minted(ex, *m, items[i].host, scan->port, agent, scan->score, now);
    }
}

// Returns whether the asset has a checklist, not whether the writes succeeded: each write may fail
// quietly and the answer is still true. Reading the checklist is not guarded, so an error there
// reaches the caller.
bool complete_adoption_gates_from_scan(Exec ex, const std::string& asset_id,
                                       std::optional<std::int32_t> score) {
    // This copy is read once, before the writes. The tests on issuance_path and endpoint_type
    // further down therefore see the values from before this call.
    auto checklist = adoption::get_checklist(ex, asset_id);
    if (!checklist) return false;
    // Each write is best effort: the scan itself must not fail on them.
    auto quietly = [&](auto&& fn) { best_effort(ex, fn); };
    for (const char* f : {"vesko_ready", "owner_ready", "environment_ready", "deploy_ready"})
        quietly([&] { adoption::set_checklist_bool(ex, asset_id, f, true); });
    // Without a score the assessment, risk and refresh gates keep whatever they had; they are not
    // reset.
    if (score) {
        quietly([&] { adoption::set_checklist_bool(ex, asset_id, "assessment_complete", true); });
        // A score of 70 sets the flag and 69 clears it. The write is made either way, so a later,
        // lower score takes back a flag that an earlier scan had set.
        quietly([&] { adoption::set_checklist_bool(ex, asset_id, "risk_ready", *score > 69); });
        quietly([&] {
            adoption::upsert_gate_result(
                ex, asset_id, "ostrel_assessment_refresh", "passed", std::nullopt,
                nlohmann::json{{"score", *score}, {"source", "agent_scan"}});
        });
    }
    // Defaults are filled in only over the placeholder values, so a path or type that has already
    // been chosen is kept.
    if (checklist->issuance_path == "unchosen")
        quietly([&] { adoption::update_checklist_field(ex, asset_id, "issuance_path", "http01"); });
    if (checklist->endpoint_type == "unknown")
        quietly([&] {
            adoption::update_checklist_field(ex, asset_id, "endpoint_type", "linux_service");
        });
    // `checklist` still says "unchosen" after the default was written, so the substitution is
    // repeated here. Thus "unchosen" and "http01" both lead to the two gates below, while another
    // stored path leaves them alone.
    auto path =
        checklist->issuance_path == "unchosen" ? std::string("http01") : checklist->issuance_path;
    if (path == "http01")
        for (const char* gate : {"http01_public_reachable", "http01_challenge_route_ok"})
            quietly([&] {
                adoption::upsert_gate_result(ex, asset_id, gate, "passed", std::nullopt,
                                             nlohmann::json{{"source", "agent_scan"}});
            });
    return true;
}

void promote_inventory_blast_radius_for_targets(Exec ex,
                                                const std::vector<std::string>& target_ids) {
    // The assets whose key a scan of a target carries, once the target has
    // a certificate (an observation, or a scan that recorded one). The
    // update only ever sets one value, so targets may go together. The
    // distinct names and ports of a target's scans are walked one at a time
    // down idx_scans_target_host_port, so a long history of one key costs
    // two probes; a row without a port has no key. The keys go in as an
    // array: joined, the walk's guessed row count plans a scan of every asset.
    static const std::string sql =
        "WITH RECURSIVE t AS (SELECT t.id FROM unnest($1::text[]) AS t(id)"
        " WHERE EXISTS (SELECT 1 FROM certificate_observations o WHERE o.target_id = t.id)"
        " OR EXISTS (SELECT 1 FROM scans s2 WHERE s2.target_id = t.id"
        " AND cert_info_json(s2.cert_info) IS NOT NULL AND trim(s2.cert_info) <> ''"
        " AND s2.cert_info <> '{}')),"
        " k AS (SELECT t.id, f.hostname, f.port FROM t CROSS JOIN LATERAL"
        " (SELECT hostname, port FROM scans s WHERE s.target_id = t.id AND s.hostname IS NOT NULL"
        " AND s.port IS NOT NULL ORDER BY hostname, port LIMIT 1) AS f"
        " UNION ALL SELECT k.id, n.hostname, n.port FROM k CROSS JOIN LATERAL"
        " (SELECT hostname, port FROM scans s WHERE s.target_id = k.id"
        " AND (s.hostname, s.port) > (k.hostname, k.port) AND s.hostname IS NOT NULL"
        " AND s.port IS NOT NULL ORDER BY hostname, port LIMIT 1) AS n)"
        " UPDATE inventory_assets ia SET blast_radius = 'confirmed', updated_at = $2"
        " WHERE ia.asset_key = ANY (ARRAY(SELECT lower(trim(hostname)) || ':' || port::text FROM "
        "k))"
        " AND ia.blast_radius <> 'confirmed'";
    // Example of the walk: a target has a thousand scans of (a, 443), one of (a, 8443) and one of
    // (b, 443). The first probe finds (a, 443), and each next one asks for the smallest pair
    // greater than the last, giving (a, 8443), then (b, 443), then nothing. The keys "a:443",
    // "a:8443" and "b:443" are compared with asset_key. Assets already confirmed are left out, so
    // their updated_at does not move, and an empty target list updates nothing.
    core::with_context("promote_inventory_blast_radius_for_target", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(tx, sql, ss::text_array(target_ids), now_iso());
        });
    });
}

void promote_inventory_blast_radius_for_target(Exec ex, const std::string& target_id) {
    promote_inventory_blast_radius_for_targets(ex, {target_id});
}

// --- assets --------------------------------------------------------------

std::string upsert_inventory_asset(Pool& pool, std::string_view hostname, std::int32_t port,
                                   const std::string& state) {
    // The conflict is decided on this canonical key, not on the host name as written, so spellings
    // that share a key share one asset. The hostname column then holds the spelling given last,
    // unless the asset is promoted.
    auto key = hr::canonical_asset_key(hostname, port);
    auto now = now_iso();
    // A promoted asset is left wholly unchanged: the WHERE on the conflict branch rejects it, `up`
    // returns no row, and the second SELECT supplies the existing id. In the other cases `up`
    // returns the id itself and NOT EXISTS silences the second SELECT. The caller thus gets an id
    // whether the row was inserted, updated or left alone.
    return core::with_context("upsert_inventory_asset", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(
                tx,
                "WITH up AS (INSERT INTO inventory_assets (id, asset_key, hostname, port, state,"
                " created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)"
                " ON CONFLICT (asset_key) DO UPDATE SET hostname = EXCLUDED.hostname,"
                " port = EXCLUDED.port, state = EXCLUDED.state, updated_at = EXCLUDED.updated_at"
                " WHERE inventory_assets.state <> 'inventory_promoted' RETURNING id)"
                " SELECT id FROM up UNION ALL"
                " SELECT id FROM inventory_assets WHERE asset_key = $2 AND NOT EXISTS (SELECT 1 "
                "FROM up)",
                new_id(), key, std::string(hostname), port, state, now);
            // Both halves can come back empty if another writer committed a promoted row with this
            // key after the statement took its snapshot: the insert runs into it, but the SELECT
            // cannot see it.
            if (r.empty()) throw core::Error("asset row missing after upsert");
            return r[0][0].as<std::string>();
        });
    });
}

// Has no guard on the present state, so unlike the upsert above it can also move an asset out of
// inventory_promoted. An unknown id changes no row and raises no error.
void set_inventory_asset_state(Pool& pool, const std::string& asset_id, const std::string& state) {
    core::with_context("set_inventory_asset_state", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx, "UPDATE inventory_assets SET state = $2, updated_at = $3 WHERE id = $1",
                   asset_id, state, now_iso());
        });
    });
}

void backfill_probe_from_scans(Pool& pool, const std::string& asset_id, const std::string& hostname,
                               std::int32_t port) {
    // Takes the newest scan that has a score, passing over later ones without. The host name has
    // to match the scans table exactly as given; it is not made canonical here.
    auto scan = core::with_context("backfill_probe_from_scans: find scan", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return cached(
                tx,
                "SELECT id, score FROM scans WHERE hostname = $1 AND port = $2 AND score IS NOT "
                "NULL"
                " ORDER BY scanned_at DESC LIMIT 1",
                hostname, port);
        });
    });
    // With no scored scan the asset keeps its earlier probe values; they are not cleared.
    if (scan.empty()) return;
    auto now = now_iso();
    core::with_context("backfill_probe_from_scans: update", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The score cannot be null here, as the query above filters on it. last_probe_at
            // receives the time of this call, not the scan's scanned_at.
            cached(tx,
                   "UPDATE inventory_assets SET last_probe_score = $2, last_probe_scan_id = $3,"
                   " last_probe_at = $4, updated_at = $4 WHERE id = $1",
                   asset_id, scan[0]["score"].as<int>(), scan[0]["id"].as<std::string>(), now);
        });
    });
}

std::optional<InventoryAssetRow> get_inventory_asset(Pool& pool, const std::string& id) {
    return core::with_context("get_inventory_asset", [&] {
        // The return type is spelled out because the lambda returns both nullopt and a row, from
        // which the compiler could not deduce a single type.
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<InventoryAssetRow> {
            auto r = cached(
                tx,
                "SELECT inventory_assets.id, inventory_assets.asset_key, inventory_assets.hostname,"
                " inventory_assets.port, inventory_assets.state, inventory_assets.owner_team,"
                " inventory_assets.environment, inventory_assets.tags_json,"
                " inventory_assets.risk_score, inventory_assets.blast_radius,"
                " inventory_assets.last_probe_at, inventory_assets.last_probe_score,"
                " inventory_assets.last_probe_scan_id, s.tier AS score_tier,"
                " s.verification_code AS score_verification_code, s.findings AS "
                "score_findings_json,"
                " s.scan_type AS score_scan_type, s.scanned_at AS score_scanned_at,"
                " inventory_assets.promotion_ready, inventory_assets.notes,"
                " inventory_assets.created_at, inventory_assets.updated_at FROM inventory_assets"
                " LEFT JOIN scans s ON s.id = inventory_assets.last_probe_scan_id"
                " WHERE inventory_assets.id = $1",
                id);
            // Empty means only that the asset does not exist. The LEFT JOIN keeps an asset that
            // has no probe scan, or whose scan is no longer there; its score_ fields from the scan
            // are then empty, while last_probe_score comes from the asset's own column.
            if (r.empty()) return std::nullopt;
            const auto& row = r[0];
            // Nulls are tested first because pqxx throws when a null field is converted to a plain
            // integer.
            auto opt_i32 = [&](const char* c) -> std::optional<std::int32_t> {
                if (row[c].is_null()) return std::nullopt;
                return row[c].as<std::int32_t>();
            };
            auto opt_s = [&](const char* c) { return ss::nullable_text(row[c]); };
            InventoryAssetRow a;
            a.id = row["id"].as<std::string>();
            a.asset_key = row["asset_key"].as<std::string>();
            a.hostname = row["hostname"].as<std::string>();
            a.port = row["port"].as<std::int32_t>();
            a.state = row["state"].as<std::string>();
            a.owner_team = opt_s("owner_team");
            a.environment = opt_s("environment");
            a.tags_json = opt_s("tags_json");
            a.risk_score = opt_i32("risk_score");
            a.blast_radius = row["blast_radius"].as<std::string>();
            a.last_probe_at = opt_s("last_probe_at");
            a.last_probe_score = opt_i32("last_probe_score");
            a.last_probe_scan_id = opt_s("last_probe_scan_id");
            a.score_tier = opt_s("score_tier");
            a.score_verification_code = opt_s("score_verification_code");
            a.score_findings_json = opt_s("score_findings_json");
            a.score_scan_type = opt_s("score_scan_type");
            a.score_scanned_at = opt_s("score_scanned_at");
            // A null counts as 0 here, while the other nullable integers stay empty so that
            // readers can tell "no value" from zero.
            a.promotion_ready = opt_i32("promotion_ready").value_or(0);
            a.notes = opt_s("notes");
            a.created_at = row["created_at"].as<std::string>();
            a.updated_at = row["updated_at"].as<std::string>();
            return a;
        });
    });
}

// --- fleet asset ---------------------------------------------------------

std::string divergence_verdict(const std::optional<std::string>& served,
                               const std::optional<std::string>& installed,
                               std::optional<bool> predates) {
    // The order of the tests sets the answer. With nothing installed the verdict is "unknown" even
    // if a certificate is served, and with nothing served it is "not_served" whatever the form of
    // the installed fingerprint.
    if (!installed) return "unknown";
    if (!served) return "not_served";
    // Served fingerprints carry the "sha256:" prefix from the query, so an installed one in
    // another form could never equal them. It is reported as unknown instead of as a difference.
    if (installed->rfind("sha256:", 0) != 0) return "unknown";
    if (*served == *installed) return "agree";
    // The two differ, but the scan is older than the install and could not have seen the new
    // certificate. Served A at 10:00 and installed B at 11:00 gives "pending_recheck"; a scan at
    // 12:00 still showing A gives "diverged". An unset flag counts as false.
    if (predates.value_or(false)) return "pending_recheck";
    return "diverged";
}

namespace {

// The installed certificate of one host name ($1) and its newest served scan.
constexpr const char* kDivergenceSql = R"SQL(
WITH rec AS (SELECT hostname, public_endpoints FROM hostname_records WHERE hostname = $1),
served AS (
  SELECT sc.scanned_at, 'sha256:' || (cert_info_json(sc.cert_info)->>'fingerprint_sha256') AS fp
  FROM scans sc JOIN rec ON sc.hostname = rec.hostname AND sc.port = ANY(rec.public_endpoints)
  WHERE cert_info_json(sc.cert_info) IS NOT NULL AND cert_info_json(sc.cert_info)->>'fingerprint_sha256' IS NOT NULL
  ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1),
served_subject AS (
  SELECT ci.subject FROM cert_identities ci JOIN served ON ci.fingerprint_sha256 = served.fp
  ORDER BY ci.updated_at DESC LIMIT 1),
cand AS (
  SELECT c.*,
    (lower(c.subject) = lower($1)
     OR (c.sans IS NOT NULL AND strpos(lower(c.sans), '"' || lower(trim($1)) || '"') > 0)) AS names_host
  FROM certificates c
  WHERE c.source IN ('agent_discovery', 'renewal_ack') AND c.cert_file_path_retired_at IS NULL
    /*names*/
    AND (c.subject LIKE '*.%' OR (c.agent_id IS NULL AND c.vesko_id IS NULL)
         OR EXISTS (SELECT 1 FROM servings s WHERE s.hostname = $1
                    AND s.agent_id::text = COALESCE(c.agent_id::text, c.vesko_id)))),
inst AS (
  SELECT cand.fingerprint, cand.discovered_at FROM cand
  WHERE cand.names_host
     OR (cand.subject LIKE '*.%'
         AND length($1) > length(cand.subject) - 1
         AND right(lower($1), length(cand.subject) - 1) = lower(substr(cand.subject, 2))
         AND strpos(left(lower($1), length($1) - length(cand.subject) + 1), '.') = 0
         AND cand.agent_id IS NOT NULL
         AND EXISTS (SELECT 1 FROM served)
         AND (NOT EXISTS (SELECT 1 FROM served_subject)
              OR cand.subject = (SELECT subject FROM served_subject))
         AND EXISTS (SELECT 1 FROM servings s WHERE s.hostname = $1 AND s.agent_id = cand.agent_id))
  ORDER BY (cand.names_host OR COALESCE(cand.subject = (SELECT subject FROM served_subject), false)) DESC,
    (cand.not_after > (SELECT canonical_now())) DESC,
    CASE WHEN NOT EXISTS (SELECT 1 FROM served) OR cand.fingerprint = (SELECT fp FROM served)
         THEN COALESCE(cand.last_observed_at, cand.discovered_at) ELSE cand.discovered_at END DESC,
    cand.not_after DESC, cand.fingerprint ASC
  LIMIT 1)
SELECT (SELECT fp FROM served) AS served, (SELECT fingerprint FROM inst) AS installed,
  ((SELECT scanned_at FROM served) < (SELECT discovered_at FROM inst))
    AS observation_predates_install
)SQL";

}  // namespace

FleetAssetRow fleet_asset_row_from_hostname_record(Pool& pool, const hr::HostnameRecord& rec,
                                                   AssetFacts facts,
                                                   const std::optional<servings::Serving>& named) {
    // The first entry of this list supplies the port and the agent fields. A serving named by the
    // caller is the sole entry, so the row then describes that serving and not whichever the
    // lookup lists first.
    std::vector<servings::Serving> list;
    if (named) {
        list.push_back(*named);
    } else {
        // A failed lookup leaves the list empty, and the row is built from the record alone.
        try {
            list = servings::list_for_hostname(pool, rec.hostname);
        } catch (const std::exception&) {
        }
    }
    FleetAssetRow f;
    f.id = rec.id;
    f.hostname = rec.hostname;
    // The serving's port comes first, then the record's first public endpoint, and 443 when there
    // is neither. A record with endpoints {8443, 443} and no serving thus gets 8443.
    if (!list.empty())
        f.port = list.front().port;
    else
        f.port = rec.public_endpoints.empty() ? 443 : rec.public_endpoints.front();
    f.asset_key = rec.hostname + ":" + std::to_string(f.port);
    f.fleet_state = rec.fleet_state;
    f.inventory_asset_id = rec.inventory_asset_id;
    f.autopilot_enabled = rec.autopilot_enabled;
    f.renewal_policy_id = rec.renewal_policy_id;
    f.renewal_policy_configured = rec.renewal_policy_configured;
    f.renewal_window_pct = rec.renewal_window_pct;
    f.deploy_window = rec.deploy_window;
    f.respect_deploy_window = rec.respect_deploy_window;
    f.max_retries = rec.max_retries;
    f.created_at = rec.created_at;
    f.updated_at = rec.updated_at;
    // Without a serving the agent fields keep their defaults from FleetAssetRow.
    if (!list.empty()) {
        const auto& s = list.front();
        f.agent_id = s.agent_id;
        f.agent_status = s.agent_status;
        f.coverage_scope = s.coverage_scope;
        f.last_vesko_seen_at = s.last_vesko_seen_at;
        f.last_command_status = s.last_command_status;
        f.delivery_mode = s.delivery_mode;
    }
    // Lets a caller that needs only the row itself skip the divergence query; serving_divergence
    // then keeps its default.
    if (facts == AssetFacts::own_rows) return f;
    try {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // Only certificates naming the host or its parent wildcard can
            // be its installed one; the names index finds those.
            std::vector<std::string> names{rec.hostname};
            if (const auto dot = rec.hostname.find('.'); dot != std::string::npos && dot > 0)
                names.push_back("*" + rec.hostname.substr(dot));
            const auto keys = name_keys::keys_for(names);
            static const std::string scoped = [] {
                std::string sql = kDivergenceSql;
                sql.replace(sql.find("/*names*/"), 9,
                            "AND " + name_keys::identity_among("c.identity_key", "$2"));
                return sql;
            }();
            // Without keys the marker stays in the text as a plain SQL comment and $2 does not
            // occur, so only the host is bound. In the query, subject "*.example.com" (13
            // characters) fits "a.example.com": the last 12 characters agree and the 1 left over,
            // "a", has no dot. "a.b.example.com" leaves "a.b" and is rejected. A wildcard also
            // needs a served scan and a serving of this host by the certificate's own agent.
            auto r = keys.empty() ? cached(tx, kDivergenceSql, rec.hostname)
                                  : cached(tx, scoped, rec.hostname, ss::text_array(keys));
            if (r.empty()) return;
            std::optional<bool> predates;
            // The comparison in SQL is null when either the scan or the installed certificate is
            // missing, so it is tested before the conversion. The final SELECT has no FROM and
            // yields one row even then, and the verdict function sorts out the empty values.
            if (!r[0]["observation_predates_install"].is_null())
                predates = r[0]["observation_predates_install"].as<bool>();
            f.serving_divergence = divergence_verdict(
                ss::nullable_text(r[0]["served"]), ss::nullable_text(r[0]["installed"]), predates);
        });
    } catch (const std::exception& e) {
        // A verdict that cannot be computed is left out; the row stays useful.
        logging::warn(ss::kLogTarget, "serving divergence verdict could not be computed",
                      {{"hostname", rec.hostname}, {"error", e.what()}});
    }
    return f;
}

std::optional<FleetAssetRow> get_fleet_asset(Pool& pool, const std::string& route_id,
                                             AssetFacts facts) {
    // The id is tried as a record's first. For a record's id the row shows the first serving
    // listed; for a serving's id it shows that serving.
    if (auto rec = hr::get_by_id(pool, route_id))
        return fleet_asset_row_from_hostname_record(pool, *rec, facts);
    // A serving's own id names that serving: its port and its agent.
    auto serving = servings::get_by_id(pool, route_id);
    if (!serving) return std::nullopt;
    // The fleet settings live on the record, so a serving whose hostname has no record gives no
    // row at all.
    auto rec = hr::get_by_hostname(pool, serving->hostname);
    if (!rec) return std::nullopt;
    return fleet_asset_row_from_hostname_record(pool, *rec, facts, serving);
}

void set_fleet_state(Pool& pool, const std::string& route_id, const std::string& fleet_state) {
    auto rec = hr::resolve_route_id(pool, route_id);
    // An id that leads to no record is ignored without an error, so the caller does not learn that
    // nothing was changed.
    if (!rec) return;
    core::with_context("set_fleet_asset_state",
                       [&] { hr::set_fleet_state(pool, rec->id, fleet_state); });
}

void link_fleet_inventory(Pool& pool, const std::string& route_id, const std::string& asset_id) {
    auto rec = hr::resolve_route_id(pool, route_id);
    // As in set_fleet_state, an unresolved id changes nothing. Whether asset_id names an existing
    // asset is not checked here.
    if (!rec) return;
    core::with_context("link_fleet_inventory",
                       [&] { hr::set_inventory_asset_id(pool, rec->id, asset_id); });
}

void set_fleet_last_command_status(Pool& pool, const std::string& id, const std::string& status) {
    // Returns the number of rows changed, which is how the code below learns whether the id was a
    // serving's own.
    auto write = [&](const std::string& serving_id) {
        return core::with_context("set_fleet_last_command_status", [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) {
                return tx
                    .exec_params(
                        "UPDATE servings SET last_command_status = $2, updated_at = $3"
                        " WHERE id = $1",
                        serving_id, status, now_iso())
                    .affected_rows();
            });
        });
    };
    // One changed row means the id named a serving and the work is done. An error in this first
    // write goes up to the caller, whereas those in the lookup and second write below are dropped.
    if (write(id) > 0) return;
    try {
        auto rec = hr::get_by_id(pool, id);
        if (!rec) return;
        auto list = servings::list_for_hostname(pool, rec->hostname);
        // For a hostname with several servings the first listed takes the status. This differs
        // from the grace period, where setting a value through such an id is refused.
        if (!list.empty()) write(list.front().id);
    } catch (const std::exception&) {
    }
}

namespace {
// `count` is the number of rows and `ports` the distinct ports, so they may differ: three rows on
// ports 443 and 8443 read as "has 3 vesko rows (ports 443, 8443)".
std::string refusal_text(const std::string& action, const std::string& host, std::uint64_t count,
                         const std::vector<std::int32_t>& ports) {
    std::string p;
    for (auto port : ports) {
        if (!p.empty()) p += ", ";
        p += std::to_string(port);
    }
    return "cannot " + action + " " + host + ": that id names the hostname, but " + host + " has " +
           std::to_string(count) + " vesko rows (ports " + p +
           ") and the id does not say which one - act on the specific row's own id instead";
}
}  // namespace

// The base class is constructed before the members, so refusal_text reads the arguments while they
// are still whole; the moves into the members come afterwards. The members keep the details apart
// from the message, so a handler need not parse the text.
AmbiguousServingRefusal::AmbiguousServingRefusal(std::string action, std::string hostname,
                                                 std::uint64_t count,
                                                 std::vector<std::int32_t> ports)
    : core::Error(core::ErrorKind::conflict, refusal_text(action, hostname, count, ports)),
      action_(std::move(action)),
      hostname_(std::move(hostname)),
      count_(count),
      ports_(std::move(ports)) {}

// Meant for an id that did not match a serving directly. The default result covers three cases
// alike: no record with that id, a record without servings, and a failed lookup. One serving gives
// its id; several give the details needed for a refusal.
ServingFallback resolve_serving_id_fallback(Pool& pool, const std::string& id) {
    ServingFallback out;
    try {
        auto rec = hr::get_by_id(pool, id);
        if (!rec) return out;
        auto list = servings::list_for_hostname(pool, rec->hostname);
        if (list.size() == 1) {
            out.kind = ServingFallback::Kind::resolved;
            out.serving_id = list.front().id;
        } else if (list.size() > 1) {
            out.kind = ServingFallback::Kind::several;
            out.hostname = rec->hostname;
            // Counts the rows before the ports are reduced. Servings on 8443, 443 and 443 give a
            // count of 3 and ports {443, 8443}. The sort must come first, because std::unique
            // removes only neighbouring equal values.
            out.count = list.size();
            // Ascending, each port once (two agents on one port list it once).
            for (const auto& s : list) out.ports.push_back(s.port);
            std::sort(out.ports.begin(), out.ports.end());
            out.ports.erase(std::unique(out.ports.begin(), out.ports.end()), out.ports.end());
        }
    } catch (const std::exception&) {
        // Returns a new object and not `out`, which may have been partly filled when the exception
        // came.
        return ServingFallback{};
    }
    return out;
}

namespace {
// An empty result means that no serving has this id, which tells the caller to try the id as a
// hostname record's.
std::optional<std::int32_t> read_grace(Pool& pool, const std::string& serving_id, const char* ctx) {
    return core::with_context(ctx, [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::int32_t> {
            auto r =
                cached(tx, "SELECT verify_grace_seconds FROM servings WHERE id = $1", serving_id);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::int32_t>();
        });
    });
}
// Returns the number of rows changed; 0 means the id is not a serving's. The range of `n` is not
// checked here but in update_verify_grace_seconds, before the first write.
std::uint64_t write_grace(Pool& pool, const std::string& serving_id, std::int32_t n,
                          const char* ctx) {
    return core::with_context(ctx, [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return static_cast<std::uint64_t>(
                cached(tx,
                       "UPDATE servings SET verify_grace_seconds = $2, updated_at = $3"
                       " WHERE id = $1",
                       serving_id, n, now_iso())
                    .affected_rows());
        });
    });
}
}  // namespace

std::int32_t get_verify_grace_seconds(Pool& pool, const std::string& id) {
    // A serving's own id is answered directly; the fallback lookup is made only when no row
    // matched.
    if (auto v = read_grace(pool, id, "get_verify_grace_seconds")) return *v;
    auto fb = resolve_serving_id_fallback(pool, id);
    if (fb.kind == ServingFallback::Kind::resolved) {
        if (auto v = read_grace(pool, fb.serving_id, "get_verify_grace_seconds (resolved)"))
            return *v;
    } else if (fb.kind == ServingFallback::Kind::several) {
        logging::warn(
            ss::kLogTarget,
            "verify grace lookup: hostname-scoped id names several vesko rows; answering with the "
            "default",
            {{"fleet_asset_id", id},
             {"hostname", fb.hostname},
             {"servings", std::to_string(fb.count)}});
    }
    // Reached for an unknown id, for an ambiguous one, and when the resolved serving vanished
    // between the two reads.
    return 30;
}

void update_verify_grace_seconds(Pool& pool, const std::string& id, std::int32_t seconds) {
    // Tested before any write, so a refused value leaves the row as it was. 5 and 3600 are
    // accepted; 4 and 3601 are not.
    if (seconds < 5 || seconds > 3600)
        throw core::bad_request("verify_grace_seconds must be between 5 and 3600, got " +
                                std::to_string(seconds));
    // A changed row settles it. Otherwise the id may be a hostname record's, which stands for one
    // serving only if that hostname has exactly one.
    if (write_grace(pool, id, seconds, "update_verify_grace_seconds") > 0) return;
    auto fb = resolve_serving_id_fallback(pool, id);
    if (fb.kind == ServingFallback::Kind::resolved) {
        write_grace(pool, fb.serving_id, seconds, "update_verify_grace_seconds (resolved)");
    } else if (fb.kind == ServingFallback::Kind::several) {
        // Picking one of several servings could change the wrong endpoint, so nothing is written
        // and the error lists the ports to choose from. An id that leads to no serving falls
        // through and returns without an error.
        throw AmbiguousServingRefusal("set the verification grace period for", fb.hostname,
                                      fb.count, fb.ports);
    }
}

}  // namespace db::inventory
