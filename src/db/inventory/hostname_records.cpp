/*
 * Keeps the hostname_records table: turns its rows into HostnameRecord values, creates and updates
 * them, and joins them with scans, servings and agents to answer questions about an endpoint.
 * Records are found by id or by canonical host name, and the reads that return whole records
 * select kColumns and build the result in from_row. Renewal settings, fleet state and proof state
 * are separate columns of one row, each written by its own update. Functions taking Exec run on
 * the executor the caller hands in, while most of those taking Pool commit each statement by
 * itself, so a sequence of them is not atomic. An update that matches no row changes nothing and
 * raises no error, so a record has to be created through ensure or ensure_recording_served first.
 */
#include "db/inventory/hostname_records.hpp"
#include "db/renewals/renewal_profiles.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/certificates/certificates.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/inventory/servings.hpp"
#include "db/base/store_support.hpp"

namespace db::hostname_records {

namespace ss = db::store_support;

// An unknown text gives nullopt, not a default state. set_group_autopilot relies on this: nullopt
// equals neither managed nor autopilot, so a member with an unknown state is left alone.
std::optional<FleetState> FleetStates::parse(std::string_view t) {
    if (t == "fleet_unmanaged") return FleetState::unmanaged;
    if (t == "fleet_managed") return FleetState::managed;
    if (t == "fleet_autopilot") return FleetState::autopilot;
    if (t == "fleet_degraded") return FleetState::degraded;
    if (t == "fleet_break_glass") return FleetState::break_glass;
    return std::nullopt;
}

std::string canonical_hostname(std::string_view text) {
    return ss::canonical_hostname(text);
}

// The port is always part of the key, even 443: the canonical name app.example.com with port 8443
// gives "app.example.com:8443".
std::string canonical_asset_key(std::string_view hostname, std::int32_t port) {
    return canonical_hostname(hostname) + ":" + std::to_string(port);
}

// Fields are looked up by column name, so the row must carry every name in kColumns, though their
// order is free and extra columns such as `inserted` do no harm. A new field needs both a line
// here and an entry in kColumns; a missing column, or a null in one read without a null check,
// throws.
HostnameRecord from_row(const pqxx::row& row) {
    HostnameRecord r;
    r.id = row["id"].as<std::string>();
    r.hostname = row["hostname"].as<std::string>();
    r.fleet_state = row["fleet_state"].as<std::string>();
    r.renewal_policy_id = ss::nullable_text(row["renewal_policy_id"]);
    r.autopilot_enabled = row["autopilot_enabled"].as<std::int32_t>();
    r.renewal_policy_configured = row["renewal_policy_configured"].as<bool>();
    // A null stays unset, which keeps "no value" distinct from a stored 0.
    if (!row["renewal_window_pct"].is_null())
        r.renewal_window_pct = static_cast<std::int16_t>(row["renewal_window_pct"].as<int>());
    r.excluded_from_renewal_at = ss::nullable_text(row["excluded_from_renewal_at"]);
    // SQL NULL leaves the window unset, whereas a stored JSON null comes back as a present
    // optional holding null.
    if (!row["deploy_window"].is_null())
        r.deploy_window = nlohmann::json::parse(row["deploy_window"].c_str());
    r.respect_deploy_window = row["respect_deploy_window"].as<bool>();
    r.max_retries = static_cast<std::int16_t>(row["max_retries"].as<int>());
    r.inventory_asset_id = ss::nullable_text(row["inventory_asset_id"]);
    r.public_endpoints = ss::parse_int_array(row["public_endpoints"]);
    r.proof_state = row["proof_state"].as<std::string>();
    r.last_served_observed_at = ss::nullable_text(row["last_served_observed_at"]);
    r.first_seen_via = row["first_seen_via"].as<std::string>();
    r.created_at = row["created_at"].as<std::string>();
    r.updated_at = row["updated_at"].as<std::string>();
    return r;
}

namespace {
// `where` is pasted into the statement text, so it must stay a fixed clause from this file; the
// value to look for travels only as $1.
std::optional<HostnameRecord> select_one(Exec ex, const char* where, const std::string& arg) {
    return ex.run([&](pqxx::transaction_base& tx) -> std::optional<HostnameRecord> {
        auto r =
            cached(tx, std::string("SELECT ") + kColumns + " FROM hostname_records " + where, arg);
        if (r.empty()) return std::nullopt;
        return from_row(r[0]);
    });
}
}  // namespace

std::optional<HostnameRecord> get_by_hostname(Exec ex, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("get_by_hostname",
                              [&] { return select_one(ex, "WHERE hostname = $1", host); });
}

std::optional<HostnameRecord> get_by_id(Pool& pool, const std::string& id) {
    return core::with_context("get_by_id", [&] { return select_one(pool, "WHERE id = $1", id); });
}

// `first_seen_via` is written only with a new row. If a host is first ensured with "scan" and
// later with another source, the second call returns the existing row, still marked "scan".
HostnameRecord ensure(Exec ex, std::string_view hostname, const std::string& first_seen_via) {
    auto host = canonical_hostname(hostname);
    // The row as inserted, else as it stood; a row another writer committed
    // after this statement began is read by the look-up below.
    auto found = core::with_context("ensure: insert hostname_records", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<HostnameRecord> {
            // DO NOTHING returns no row on a conflict, so the second half of the union reads the
            // existing record. NOT EXISTS keeps the halves exclusive, which means at most one row
            // comes back.
            auto r = cached(
                tx,
                std::string("WITH ins AS (INSERT INTO hostname_records (id, hostname, "
                            "first_seen_via) VALUES ($1, $2, $3) ON CONFLICT (hostname) DO NOTHING"
                            " RETURNING ") +
                    kColumns + ") SELECT " + kColumns + " FROM ins UNION ALL SELECT " + kColumns +
                    " FROM hostname_records WHERE hostname = $2 AND NOT EXISTS (SELECT 1 FROM ins)",
                ss::new_uuid(), host, first_seen_via);
            if (r.empty()) return std::nullopt;
            return from_row(r[0]);
        });
    });
    if (found) return *found;
    // A new statement takes a new snapshot under read committed, so it can see the row that caused
    // the conflict. It may still find nothing if that row was deleted in between, and then the
    // call throws.
    auto rec = get_by_hostname(ex, host);
    if (!rec) throw core::Error("ensure: row missing immediately after insert");
    return *rec;
}

// The id is tried as a record first, so a serving is read only when no record has it. A serving
// whose host name has no record also gives nullopt.
std::optional<HostnameRecord> resolve_route_id(Pool& pool, const std::string& id) {
    if (auto rec = get_by_id(pool, id)) return rec;
    auto serving = servings::get_by_id(pool, id);
    if (!serving) return std::nullopt;
    return get_by_hostname(pool, serving->hostname);
}

// Stores the text as passed, without running it through FleetStates::parse, and leaves
// autopilot_enabled alone; set_autopilot is the function that moves both columns together.
void set_fleet_state(Pool& pool, const std::string& id, const std::string& fleet_state) {
    core::with_context("set_fleet_state", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE hostname_records SET fleet_state = $2, updated_at = $3 WHERE id = $1",
                   id, fleet_state, ss::now_iso());
        });
    });
}

void set_inventory_asset_id(Pool& pool, const std::string& id, const std::string& asset_id) {
    core::with_context("set_inventory_asset_id", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(
                tx,
                "UPDATE hostname_records SET inventory_asset_id = $2, updated_at = $3 WHERE id = "
                "$1",
                id, asset_id, ss::now_iso());
        });
    });
}

void ensure_public_endpoint(Exec ex, std::string_view hostname, std::int32_t port,
                            const std::optional<std::string>& agent_id) {
    auto host = canonical_hostname(hostname);
    // Ascending without duplicates; an agent adds a port only to a name it
    // serves by the records or no agent holds, never to another agent's.
    core::with_context("ensure_public_endpoint", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // The port is appended, then the array is rebuilt sorted and distinct: {443, 8443}
            // plus 993 becomes {443, 993, 8443}. A row that already lists the port is not touched,
            // so repeated sightings do not move updated_at. A null agent id skips the serving
            // check, and a missing record is not created.
            cached(tx,
                   "UPDATE hostname_records SET public_endpoints = (SELECT array_agg(DISTINCT p"
                   " ORDER BY p) FROM unnest(array_append(public_endpoints, $2)) AS u(p)),"
                   " updated_at = $3 WHERE hostname = $1 AND NOT ($2 = ANY(public_endpoints))"
                   " AND ($4::uuid IS NULL OR serves_or_unheld($1, $4::uuid))",
                   host, port, ss::now_iso(), agent_id);
        });
    });
}

// Each count is the number of rows deleted, zero where nothing matched. An exception before the
// commit destroys the open transaction, which rolls back every delete made so far.
DeleteCounts delete_endpoint(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return pool.with_conn([&](pqxx::connection& c) {
        // Held by pointer so that the transaction can be opened inside the with_context lambda and
        // still outlive it.
        auto tx = core::with_context("delete_endpoint: begin",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        DeleteCounts n;
        n.servings = core::with_context("delete_endpoint: servings", [&] {
            return tx->exec_params("DELETE FROM servings WHERE hostname = $1", host)
                .affected_rows();
        });
        n.hostname_records = core::with_context("delete_endpoint: hostname_records", [&] {
            return tx->exec_params("DELETE FROM hostname_records WHERE hostname = $1", host)
                .affected_rows();
        });
        // The stored asset name is lowered and trimmed for the comparison because it may not be in
        // canonical form. With no port in the condition, the assets of all the host's ports go.
        n.inventory_assets = core::with_context("delete_endpoint: inventory_assets", [&] {
            return tx
                ->exec_params("DELETE FROM inventory_assets WHERE lower(trim(hostname)) = $1", host)
                .affected_rows();
        });
        core::with_context("delete_endpoint: commit", [&] { tx->commit(); });
        return n;
    });
}

std::vector<ProbeTarget> list_external_probe_targets(Pool& pool) {
    // The ports a managed name's servers by record declare (any declarer's
    // while no agent holds it), else its public ports: another agent's
    // declaration neither adds nor takes away a holder's port.
    return core::with_context("list_external_probe_targets", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Example: a managed name has public ports {443, 8443}. If an active agent that passes
            // serves_or_unheld declares 9443, only 9443 is listed, because one declared row
            // switches the public ports off for that name. Without such a declaration 443 and 8443
            // are listed, and with a null or empty array just 443. Unmanaged and wildcard names
            // never enter `managed`, so they yield no target by either route.
            auto r = tx.exec(
                "WITH managed AS (SELECT hostname, public_endpoints FROM hostname_records"
                " WHERE fleet_state <> 'fleet_unmanaged' AND hostname NOT LIKE '*.%'),"
                " declared AS (SELECT DISTINCT d.hostname, d.port FROM agent_declared_targets d"
                " JOIN agents a ON a.id = d.agent_id AND a.status = 'active'"
                " JOIN managed m ON m.hostname = d.hostname"
                " WHERE serves_or_unheld(d.hostname, d.agent_id))"
                " SELECT hostname, port FROM declared"
                " UNION"
                " SELECT m.hostname, p.port FROM managed m"
                " CROSS JOIN LATERAL unnest(CASE WHEN m.public_endpoints IS NULL"
                " OR cardinality(m.public_endpoints) = 0 THEN ARRAY[443]"
                " ELSE m.public_endpoints END) AS p(port)"
                " WHERE NOT EXISTS (SELECT 1 FROM declared d WHERE d.hostname = m.hostname)"
                " ORDER BY hostname, port");
            std::vector<ProbeTarget> out;
            for (const auto& row : r)
                out.push_back({row["hostname"].as<std::string>(), row["port"].as<std::int32_t>()});
            return out;
        });
    });
}

// --- renewal settings ----------------------------------------------------

void set_renewal_policy(Pool& pool, const std::string& id,
                        const std::optional<core::ProfileId>& profile_id) {
    // An empty profile_id stores NULL and so clears the policy. This update commits by itself: if
    // a later step throws, the policy stays saved.
    core::with_context("set_renewal_policy", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE hostname_records SET renewal_policy_id = $2::uuid, updated_at = $3"
                   " WHERE id = $1",
                   id, profile_id ? std::optional<std::string>(profile_id->str()) : std::nullopt,
                   ss::format_canonical(std::chrono::system_clock::now()));
        });
    });
    // Clearing the policy ends here; delivery modes already on the servings are not taken back.
    if (!profile_id) return;
    auto profile = renewal_profiles::get(pool, *profile_id);
    // A profile that no longer exists, or that names no delivery mode, has nothing to pass on to
    // the servings.
    if (!profile || profile->delivery_mode.empty()) return;
    auto rec = get_by_id(pool, id);
    // The state is read after the update. An unmanaged host keeps the policy just stored, but its
    // servings are not given a delivery mode.
    if (!rec || rec->fleet_state == "fleet_unmanaged") return;
    servings::set_delivery_mode_for_hostname_if_unset(pool, rec->hostname, profile->delivery_mode);
}

void set_renewal_config(Pool& pool, const std::string& id,
                        const std::optional<nlohmann::json>& deploy_window,
                        bool respect_deploy_window, std::int16_t max_retries) {
    // Left empty, this binds as SQL NULL and clears the stored window, so a caller who wants to
    // keep the window must pass it again.
    std::optional<std::string> window;
    if (deploy_window) window = deploy_window->dump();
    core::with_context("set_renewal_config", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // All three settings are replaced together, and the record is marked as configured
            // even when the values equal the old ones. Nothing in this file sets that mark back to
            // false.
            cached(
                tx,
                "UPDATE hostname_records SET deploy_window = $2::jsonb, respect_deploy_window = $3,"
                " max_retries = $4, updated_at = $5, renewal_policy_configured = true WHERE id = "
                "$1",
                id, window, respect_deploy_window, static_cast<int>(max_retries), ss::now_iso());
        });
    });
}

// Flag and fleet state change in one statement so that they cannot disagree. Switching off always
// ends in fleet_managed, whatever the state was before, so a caller who must keep a state such as
// fleet_degraded has to check it first, as set_group_autopilot does for the other members.
void set_autopilot(Pool& pool, const std::string& id, bool enabled) {
    core::with_context("set_autopilot", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(
                tx,
                "UPDATE hostname_records SET autopilot_enabled = $2, fleet_state = CASE WHEN $2 = 1"
                " THEN 'fleet_autopilot' ELSE 'fleet_managed' END, updated_at = $3 WHERE id = $1",
                id, enabled ? 1 : 0, ss::now_iso());
        });
    });
}

// Returns the names that were written, the requested host first. Each member is switched in its
// own commit, so an exception midway leaves the earlier ones switched.
std::vector<std::string> set_group_autopilot(Pool& pool, std::string_view hostname, bool enabled) {
    // The requested host is created if unknown and switched whatever its state, even if it is a
    // wildcard; the filters in the loop apply only to the other members.
    auto rec = ensure(pool, hostname, "scan");
    set_autopilot(pool, rec.id, enabled);
    std::vector<std::string> switched{rec.hostname};
    for (const auto& name : certificates::renewal_group_hostnames(pool, hostname)) {
        // The group may list the requested host too; without this skip it would be written and
        // reported twice.
        if (ss::ascii_iequals(name, rec.hostname)) continue;
        if (enabled && name.rfind("*.", 0) == 0) continue;
        auto member = get_by_hostname(pool, name);
        if (!member) continue;
        auto state = FleetStates::parse(member->fleet_state);
        // set_autopilot overwrites the fleet state, so unmanaged, degraded, break-glass and
        // unknown members must be kept from it. A member already in the wanted mode passes, is
        // written again and is reported.
        if (state != FleetState::managed && state != FleetState::autopilot) continue;
        set_autopilot(pool, member->id, enabled);
        switched.push_back(member->hostname);
    }
    return switched;
}

// True only when this call made the exclusion. False covers both a host already excluded, whose
// first timestamp is kept, and a host without a record.
bool set_excluded_from_renewal(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("set_excluded_from_renewal", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r =
                cached(tx,
                       "UPDATE hostname_records SET excluded_from_renewal_at = $2, updated_at = $2"
                       " WHERE hostname = $1 AND excluded_from_renewal_at IS NULL",
                       host, ss::now_iso());
            return r.affected_rows() > 0;
        });
    });
}

std::vector<std::string> excluded_renewal_names(Pool& pool) {
    return core::with_context("excluded_renewal_names", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec(
                "SELECT hostname FROM hostname_records WHERE excluded_from_renewal_at IS NOT NULL"
                " ORDER BY hostname");
            std::vector<std::string> out;
            for (const auto& row : r) out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

std::vector<HostnameRecord> list_autopilot_endpoints(Pool& pool) {
    return core::with_context("list_autopilot_endpoints", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx, std::string("SELECT ") + kColumns +
                                    " FROM hostname_records WHERE autopilot_enabled = 1"
                                    " ORDER BY hostname");
            std::vector<HostnameRecord> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(from_row(row));
            return out;
        });
    });
}

bool any_autopilot_endpoint(Pool& pool) {
    return core::with_context("any_autopilot_endpoint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // SELECT EXISTS yields one row even on an empty table, so the result can be indexed
            // without a check.
            return cached(tx,
                          "SELECT EXISTS (SELECT 1 FROM hostname_records WHERE autopilot_enabled = "
                          "1)")[0][0]
                .as<bool>();
        });
    });
}

// The name is bound as given, without canonical_hostname, so the caller must pass the spelling the
// scans are filed under. Scans with the same time are settled by the higher id.
std::optional<std::int32_t> renewal_port_for(Pool& pool, const std::string& hostname) {
    return core::with_context("renewal_port_for", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::int32_t> {
            auto r = cached(tx,
                            "SELECT port FROM scans WHERE hostname = $1"
                            " ORDER BY scanned_at DESC, id DESC LIMIT 1",
                            hostname);
            // Only the newest scan counts: if it has a null port and an older one has 443, the
            // answer is still none.
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return r[0][0].as<std::int32_t>();
        });
    });
}

// The inner query keeps the newest scan per name, with the same tie-break as renewal_port_for. The
// LEFT JOIN keeps armed names that have no scan at all.
std::map<std::string, std::optional<std::int32_t>> renewal_ports_of_armed(Pool& pool) {
    std::map<std::string, std::optional<std::int32_t>> out;
    core::with_context("renewal_ports_of_armed", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // One statement, so the names and their scans are of one moment;
            // a join rather than a probe per name.
            const auto r =
                cached(tx,
                       "SELECT hr.hostname, p.port FROM hostname_records hr"
                       " LEFT JOIN (SELECT DISTINCT ON (sc.hostname) sc.hostname, sc.port"
                       " FROM scans sc JOIN hostname_records a ON a.hostname = sc.hostname"
                       " AND a.autopilot_enabled = 1"
                       " ORDER BY sc.hostname, sc.scanned_at DESC, sc.id DESC) p"
                       " ON p.hostname = hr.hostname WHERE hr.autopilot_enabled = 1");
            for (const auto& row : r) {
                // operator[] creates the entry before the null check, so a name without a port is
                // still present in the map, with an empty value.
                auto& port = out[row[0].as<std::string>()];
                if (!row[1].is_null()) port = row[1].as<std::int32_t>();
            }
        });
    });
    return out;
}

// --- proof state ---------------------------------------------------------

namespace {

// What a served certificate proves of the canonical name: none when it does
// not cover it (logged); false for a wildcard record, which borrows its
// proof from the hosts under it; true when the record is to be latched.
std::optional<bool> served_latch(const std::string& host, const std::string& served_subject,
                                 const std::optional<std::string>& served_sans) {
    // Coverage is tested before the wildcard question, so a certificate that does not fit gives
    // none for plain and wildcard names alike.
    if (!certificates::subject_or_sans_cover_hostname(served_subject, served_sans, host)) {
        logging::debug(ss::kLogTarget,
                       "served certificate does not cover the scanned name; proof not latched",
                       {{"hostname", host}, {"served_subject", served_subject}});
        return std::nullopt;
    }
    return host.rfind("*.", 0) != 0;
}

}  // namespace

// Does no coverage check of its own. `observed_at` replaces the stored observation time as passed,
// without comparing the two, and also becomes updated_at.
void latch_served_observation(Exec ex, std::string_view hostname, const std::string& observed_at) {
    const auto host = canonical_hostname(hostname);
    core::with_context("record_served_observation", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(tx,
                   "UPDATE hostname_records SET proof_state = 'served_observed',"
                   " last_served_observed_at = $2, updated_at = $2 WHERE hostname = $1",
                   host, observed_at);
        });
    });
}

// The result tells whether the certificate covers the name, not whether a row was written: a
// covered wildcard returns true with no update, and so does a covered name that has no record.
bool record_served_observation_if_covered(Exec ex, std::string_view hostname,
                                          const std::string& served_subject,
                                          const std::optional<std::string>& served_sans,
                                          const std::string& observed_at) {
    auto host = canonical_hostname(hostname);
    const auto latch = served_latch(host, served_subject, served_sans);
    if (!latch) return false;
    if (*latch) latch_served_observation(ex, host, observed_at);
    return true;
}

HostnameRecord ensure_recording_served(Exec ex, std::string_view hostname,
                                       const std::string& first_seen_via,
                                       const std::string& served_subject,
                                       const std::optional<std::string>& served_sans,
                                       const std::string& observed_at) {
    auto host = canonical_hostname(hostname);
    const auto latch = served_latch(host, served_subject, served_sans);
    // An uncovered name and a wildcard both end as false here: the record is still ensured, but no
    // proof is written.
    const bool write = latch && *latch;
    // An existing record is latched and read back by the same statement; a
    // row the statement inserts is not visible to its own update.
    static const std::string sql =
        std::string("WITH ins AS (INSERT INTO hostname_records (id, hostname, first_seen_via)"
                    " VALUES ($1, $2, $3) ON CONFLICT (hostname) DO NOTHING RETURNING ") +
        kColumns +
        "), upd AS (UPDATE hostname_records SET proof_state = 'served_observed',"
        " last_served_observed_at = $5, updated_at = $5 WHERE hostname = $2 AND $4 RETURNING " +
        kColumns + ") SELECT true AS inserted, " + kColumns + " FROM ins UNION ALL SELECT false, " +
        kColumns + " FROM upd UNION ALL SELECT false, " + kColumns +
        " FROM hostname_records WHERE hostname = $2 AND NOT $4 AND NOT EXISTS (SELECT 1 FROM ins)";
    // One of three union arms supplies the row. A new host comes from `ins` with inserted = true;
    // an existing host with `write` set comes from `upd`, already latched; an existing host
    // without it comes from the plain select. No row comes back when the insert met a record that
    // this statement's snapshot could not see, and `upd` missed that record for the same reason.
    auto r = core::with_context("ensure: insert hostname_records", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            return cached(tx, sql, ss::new_uuid(), host, first_seen_via, write, observed_at);
        });
    });
    std::optional<HostnameRecord> rec;
    bool inserted = false;
    if (!r.empty()) {
        rec = from_row(r[0]);
        inserted = r[0]["inserted"].as<bool>();
    } else {
        // Another writer committed the row after this statement began.
        rec = get_by_hostname(ex, host);
        if (!rec) throw core::Error("ensure: row missing immediately after insert");
    }
    // These are the two cases the statement's own update could not reach: the row it inserted
    // itself and the row another writer had just added. `rec` was read before this latch, so the
    // returned record still shows the earlier proof state.
    if (write && (inserted || r.empty())) latch_served_observation(ex, host, observed_at);
    return *rec;
}

// The borrowed proof is worked out on each call and never stored, so a wildcard's proof_state
// column may still say something else. Plain names and records already latched return before any
// query.
std::string effective_proof_state(Pool& pool, const HostnameRecord& record) {
    if (record.proof_state == "served_observed") return record.proof_state;
    if (record.hostname.rfind("*.", 0) != 0) return record.proof_state;
    auto w = ss::lower(record.hostname);
    // "*.example.com" becomes ".example.com", the tail that the hosts under the wildcard share.
    auto d = w.substr(1);  // "." and the suffix
    bool proven = core::with_context("effective_proof_state", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(
                tx,
                "SELECT EXISTS (SELECT 1 FROM hostname_records h"
                " CROSS JOIN LATERAL (SELECT sc.cert_info FROM scans sc"
                "   WHERE sc.hostname = h.hostname AND sc.port = ANY(h.public_endpoints)"
                "   AND cert_info_json(sc.cert_info) IS NOT NULL ORDER BY sc.scanned_at DESC, "
                "sc.id DESC LIMIT 1) s"
                " JOIN cert_identities ci ON ci.fingerprint_sha256 ="
                "   'sha256:' || (cert_info_json(s.cert_info)->>'fingerprint_sha256')"
                " WHERE lower(trim(h.hostname)) LIKE '%' || $2 ESCAPE '\\'"
                " AND lower(trim(h.hostname)) NOT LIKE '%.%' || $2 ESCAPE '\\'"
                " AND lower(trim(h.hostname)) NOT LIKE '*.%'"
                " AND h.proof_state = 'served_observed'"
                " AND (lower(ci.subject) = $1 OR lower(ci.sans) LIKE '%\"' || $3 || '\"%' ESCAPE "
                "'\\'))",
                w, ss::like_escape(d), ss::like_escape(w));
            return r[0][0].as<bool>();
        });
    });
    return proven ? "served_observed" : record.proof_state;
}

// Either branch is enough: a serving by an active agent, with no age limit, or a scan by an active
// agent within the window. The expression is pasted in twice and must not use the aliases sv, ag,
// scv or ag2, which would bind to the inner tables.
std::string live_vesko_observation_sql(std::string_view h, int window_days) {
    std::string hs(h);
    // The cutoff is formatted as UTC text with microseconds and "+00:00" because scanned_at is
    // compared as text; the order is right only while scans are stored in that same layout.
    return "( EXISTS ( SELECT 1 FROM servings sv JOIN agents ag ON ag.id = sv.agent_id AND"
           " ag.status = 'active' WHERE sv.hostname = " +
           hs +
           " ) OR EXISTS ( SELECT 1 FROM scans scv JOIN agents ag2 ON ag2.id = scv.agent_id AND"
           " ag2.status = 'active' WHERE scv.hostname = " +
           hs + " AND scv.scanned_at > to_char( (now() - make_interval(days => " +
           std::to_string(window_days) +
           ")) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00' ) )";
}

bool has_live_vesko_observation(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("has_live_vesko_observation", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The placeholder appears twice in the text, but both places read the one bound host.
            // The window is the default of 30 days.
            auto r = cached(tx, "SELECT " + live_vesko_observation_sql("$1"), host);
            return r[0][0].as<bool>();
        });
    });
}

}  // namespace db::hostname_records
