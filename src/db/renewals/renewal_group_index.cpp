/*
 * Decides which certificate stands for each host and which tracked hostnames are renewed together
 * because of it. A load reads certificates, served fingerprints and tracked names on separate
 * connections into one index, then builds lookups that point into the loaded strings. Choosing a
 * certificate gathers the anchors covering a host and tries rules in a fixed order, from served
 * and delivered down to latest expiry. Groups start from that choice and are remembered in a
 * resolver, which needs an index that no longer changes. A refresh rereads given identities and
 * hosts, rebuilding the lookups only when names or places changed.
 */
#include "db/renewals/renewal_group_index.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>

#include "core/error.hpp"
#include "db/base/side_by_side.hpp"
#include "db/base/store_support.hpp"
#include "db/base/without_jit.hpp"

namespace db::certificates {

namespace ss = db::store_support;

namespace {

// The newest live-file window shared with the lineage reads.
constexpr int kLiveFileWindowMinutes = 15;

// Certificate rows made anchors per thread, and the most threads a load uses.
constexpr std::size_t kRowsPerRun = 2048;
// A full batch of 8192 rows gives 8192 / 2048 = 4 runs, so raising this alone changes nothing: the
// batch size would have to grow too.
constexpr std::size_t kMostRuns = 4;
// Certificate rows fetched at a time by a whole load.
constexpr std::size_t kFetchRows = 4 * kRowsPerRun;

// Builds a condition, not a query: it refers to ci and agent_newest, so it works only inside
// certificates_sql, which defines both. A plain index gets the constant false, which avoids a
// lookup for each identity and leaves its anchors not installed.
std::string installed_expression(bool aware) {
    if (!aware) return "false";
    return "EXISTS (SELECT 1 FROM certificate_observations h"
           " JOIN agents ag ON ag.id = h.agent_id AND ag.status = 'active'"
           " JOIN agent_newest an ON an.agent_id = h.agent_id"
           " WHERE h.identity_key = ci.identity_key AND h.cert_file_path IS NOT NULL"
           " AND h.cert_file_path <> '' AND h.cert_file_path_retired_at IS NULL"
           // An archived copy is kept, not installed.
           " AND strpos(h.cert_file_path, '/backups/archive/') = 0"
           " AND COALESCE(h.last_observed_at, h.discovered_at) >= an.window_start)";
}

// Which observation stands for its identity: a renewal's own, then a held
// live file, then the newest discovery.
constexpr const char* kRepresentativeOrder =
    "(COALESCE(obs.source, '') = 'renewal_ack') DESC,"
    " (obs.cert_file_path IS NOT NULL AND obs.cert_file_path_retired_at IS NULL) DESC,"
    " obs.discovered_at DESC, obs.id";

// `keys_param`: limits the read to the identities of that text[] parameter.
std::string certificates_sql(bool aware, const char* keys_param = nullptr) {
    // Filters the observations before they are sorted, so a refresh sorts only the asked
    // identities. agent_newest must stay unfiltered, because an agent's window counts back from
    // its newest file of all. With a newest report at 12:00 the window starts at 11:45 and a file
    // last seen at 10:00 is out; read from that file's identity alone, the window would start at
    // 09:45 and let it in.
    const std::string only =
        keys_param ? std::string(" WHERE obs.identity_key = ANY(") + keys_param + "::text[])"
                   : std::string();
    const std::string only_ci =
        keys_param ? std::string(" AND ci.identity_key = ANY(") + keys_param + "::text[])"
                   : std::string();
    // The explicit frame matters: with an ORDER BY in the window the default frame ends at the
    // current row, so the representative, which sorts first, would see only its own ari_cert_id
    // and revoked flag. Over the whole partition, one revoked observation marks the identity as
    // revoked. An identity without observations is dropped by the join.
    return "WITH agent_newest AS ("
           " SELECT agent_id, to_char((max(COALESCE(last_observed_at, discovered_at))::timestamptz"
           " - make_interval(mins => " +
           std::to_string(kLiveFileWindowMinutes) +
           ")) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00' AS window_start"
           " FROM certificate_observations WHERE agent_id IS NOT NULL AND cert_file_path IS NOT "
           "NULL"
           " GROUP BY agent_id),"
           // One sorted pass over the observations for all identities: the
           // representative row and the identity-wide facts together (the
           // window is ordered like the pick, so one sort serves both).
           " representative AS (SELECT DISTINCT ON (obs.identity_key) obs.*,"
           "   max(obs.ari_cert_id) OVER identity AS identity_ari_cert_id,"
           "   bool_or(obs.revoked) OVER identity AS identity_revoked"
           "   FROM certificate_observations obs" +
           only + "   WINDOW identity AS (PARTITION BY obs.identity_key ORDER BY " +
           std::string(kRepresentativeOrder) +
           "   ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"
           "   ORDER BY obs.identity_key, " +
           kRepresentativeOrder +
           ")"
           " SELECT ci.identity_key, ci.subject, ci.sans, ci.not_after, ci.fingerprint_sha256," +
           // A plain index keeps none of the observation whole.
           std::string(aware ? " ci.not_before, ci.serial, ci.fingerprint, ci.issuer, ci.issuer_dn,"
                               " ci.key_type, o.id AS observation_id, o.target_id,"
                               " o.cert_file_path, o.source, o.discovered_at, o.vesko_id,"
                               " o.agent_id, o.authority_key_identifier_hex, o.serial_der_hex,"
                               " o.revoked_at, o.revoke_reason,"
                               " o.identity_ari_cert_id AS ari_cert_id,"
                             : "") +
           " o.identity_revoked AS revoked, " + installed_expression(aware) +
           " AS installed"
           " FROM cert_identities ci"
           " JOIN representative o ON o.identity_key = ci.identity_key"
           " WHERE ci.not_after IS NOT NULL" +
           only_ci +
           // Complete ties in the query methods go to the earlier anchor; fix the order.
           " ORDER BY ci.identity_key";
}

// Each host's newest served fingerprint; `hosts_param` limits it to the
// lower-cased names of that text[] parameter.
std::string served_fingerprints_sql(const char* hosts_param = nullptr) {
    // A cert_info_json call costs a subtransaction. Over every host the
    // scans are parsed once each (OFFSET 0 keeps the planner from copying
    // the call into each test); for a few hosts each endpoint's scans are
    // parsed newest first through the index until one names its
    // certificate, since an endpoint's history grows with each report.
    if (hosts_param)
        return std::string(
                   "SELECT DISTINCT ON (s.hostname) s.hostname, 'sha256:' || s.fp AS fp"
                   " FROM (SELECT hr.hostname, ls.scanned_at, ls.id, ls.fp FROM hostname_records hr"
                   " CROSS JOIN LATERAL (SELECT DISTINCT unnest(hr.public_endpoints) AS port) lp"
                   " CROSS JOIN LATERAL (SELECT sc.scanned_at, sc.id,"
                   " cert_info_json(sc.cert_info)->>'fingerprint_sha256' AS fp FROM scans sc"
                   " WHERE sc.hostname = hr.hostname AND sc.port = lp.port"
                   " AND cert_info_json(sc.cert_info)->>'fingerprint_sha256' IS NOT NULL"
                   " ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1) ls"
                   // The trimmed names find the records through their index.
                   " WHERE LOWER(TRIM(hr.hostname)) = ANY(ARRAY(SELECT trim(h) FROM unnest(") +
               hosts_param + "::text[]) h)) AND LOWER(hr.hostname) = ANY(" + hosts_param +
               "::text[]) OFFSET 0) s ORDER BY s.hostname, s.scanned_at DESC, s.id DESC";
    // fp is tested outside the OFFSET 0 subquery, so a newer scan without a fingerprint is passed
    // over and the newest one that has it wins. Hostnames come back as stored; the callers lower
    // them before using them as keys.
    return "SELECT DISTINCT ON (s.hostname) s.hostname, 'sha256:' || s.fp AS fp"
           " FROM (SELECT sc.hostname, sc.scanned_at, sc.id,"
           " cert_info_json(sc.cert_info)->>'fingerprint_sha256' AS fp"
           " FROM scans sc JOIN hostname_records hr ON hr.hostname = sc.hostname"
           " AND sc.port = ANY(hr.public_endpoints)"
           " OFFSET 0) s WHERE s.fp IS NOT NULL ORDER BY s.hostname, s.scanned_at DESC, s.id DESC";
}

// The names renewed under their own name, limited like served_fingerprints_sql.
std::string own_name_renewals_sql(const char* hosts_param = nullptr) {
    return std::string(
               "SELECT DISTINCT LOWER(hostname) AS hostname FROM renewals"
               " WHERE hostname IS NOT NULL") +
           (hosts_param ? std::string(" AND LOWER(hostname) = ANY(") + hosts_param + "::text[])"
                        : std::string());
}

// Latest expiry: later not_after wins, then the smaller name list.
bool later_expiry(const AnchorCert& a, const AnchorCert& best) {
    // Strict: equal expiry and equal names give false both ways, which lets the pick loop keep the
    // earlier anchor. Names compare element by element, so {a, b} comes before {a, c}, and {a}
    // before both.
    if (a.not_after != best.not_after) return a.not_after > best.not_after;
    return a.names < best.names;
}
// The soonest expiry wins, with the same tie rule on names. It is used when several certificates
// are served for one host.
bool earlier_expiry(const AnchorCert& a, const AnchorCert& best) {
    if (a.not_after != best.not_after) return a.not_after < best.not_after;
    return a.names < best.names;
}
// Validity outranks expiry: a valid anchor ending in May beats a revoked one ending in August.
// Dates count only between two of equal validity.
bool valid_first_later(const AnchorCert& a, const AnchorCert& best) {
    if (a.valid != best.valid) return a.valid;
    return later_expiry(a, best);
}

std::string after_first_dot(const std::string& host) {
    auto dot = host.find('.');
    return dot == std::string::npos ? std::string() : host.substr(dot + 1);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// The first three reads gather fingerprints, serials and successor ids; the last turns serials and
// ids into identity keys, so it must run after them. Serials from both sides must go through
// canonical_serial, or equal ones might not match.
DeliveredLinkage DeliveredLinkage::load(Pool& pool) {
    DeliveredLinkage l;
    std::unordered_set<std::string> serials, successors;
    without_jit(pool, [&](pqxx::work& tx) {
        core::with_context("DeliveredLinkage: deployed fingerprints", [&] {
            for (const auto& r :
                 tx.exec("SELECT DISTINCT deployed_fingerprint AS fp FROM cert_deployments"
                         " WHERE deployed_fingerprint IS NOT NULL AND deployed_fingerprint <> ''"))
                l.fingerprints.insert(r["fp"].as<std::string>());
        });
        core::with_context("DeliveredLinkage: issued serials", [&] {
            for (const auto& r : tx.exec(
                     "SELECT DISTINCT canonical_serial(issued_serial) AS sn FROM cert_deployments"
                     " WHERE canonical_serial(issued_serial) IS NOT NULL UNION"
                     " SELECT DISTINCT canonical_serial(issued_serial) AS sn FROM renewals"
                     " WHERE canonical_serial(issued_serial) IS NOT NULL"))
                serials.insert(r["sn"].as<std::string>());
        });
        core::with_context("DeliveredLinkage: renewal successors", [&] {
            for (const auto& r : tx.exec(
                     "SELECT DISTINCT o.id AS observation_id, ci.fingerprint AS fp FROM renewals r"
                     " JOIN certificate_observations o ON o.id = r.new_cert_id"
                     " JOIN cert_identities ci ON ci.identity_key = o.identity_key")) {
                // A successor counts in two ways: its observation id leads to its identity key in
                // the last read, and its fingerprint links it directly.
                successors.insert(r["observation_id"].as<std::string>());
                auto fp = r["fp"].as<std::string>();
                if (!fp.empty()) l.fingerprints.insert(fp);
            }
        });
        core::with_context("DeliveredLinkage: observation identities", [&] {
            for (const auto& r : tx.exec(
                     "SELECT identity_key, id, COALESCE(canonical_serial(serial_der_hex), '') AS sn"
                     " FROM certificate_observations")) {
                auto sn = r["sn"].as<std::string>();
                // One matching observation marks the whole identity, so other sightings of the
                // same certificate count as delivered too. A serial for which canonical_serial
                // gives NULL arrives as an empty text and must not match by serial.
                if (successors.count(r["id"].as<std::string>()) ||
                    (!sn.empty() && serials.count(sn)))
                    l.identity_keys.insert(r["identity_key"].as<std::string>());
            }
        });
    });
    return l;
}

bool DeliveredLinkage::contains(const std::string& fingerprint,
                                const std::string& identity_key) const {
    // Either link is enough. An empty fingerprint shows nothing and leaves the decision to the
    // identity key.
    return (!fingerprint.empty() && fingerprints.count(fingerprint)) ||
           identity_keys.count(identity_key);
}

// The plain index: expired certificates are left out and no installed or delivered evidence is
// read, so served_evidence gives at most one fingerprint for a host.
RenewalGroupIndex RenewalGroupIndex::load(Pool& pool) {
    return load_inner(pool, false);
}
// Keeps expired certificates as invalid anchors, fills each anchor's cert row, and adds the
// installed, delivered and per-agent evidence that best_cert_for weighs first.
RenewalGroupIndex RenewalGroupIndex::load_with_evidence(Pool& pool) {
    return load_inner(pool, true);
}
// Reads the clock once for the whole load, so all rows are judged against the same instant even
// when batches arrive seconds apart.
RenewalGroupIndex RenewalGroupIndex::load_inner(Pool& pool, bool aware) {
    return load_inner(pool, aware, std::chrono::system_clock::now());
}

namespace {
// Counts whole loads in this process; refresh does not add to it. Relaxed access is enough, as the
// number guards no other data.
std::atomic<std::uint64_t> g_loads{0};
}  // namespace

namespace {

// The columns of certificates_sql by number: a lookup by name per field
// scans the column names, which over every anchor of a large estate adds up.
struct AnchorColumns {
    // `aware`: the observation's own columns too, which a plain read lacks.
    AnchorColumns(const pqxx::result& r, bool aware)
        : not_after(r.column_number("not_after")),
          identity_key(r.column_number("identity_key")),
          fingerprint_sha256(r.column_number("fingerprint_sha256")),
          revoked(r.column_number("revoked")),
          subject(r.column_number("subject")),
          sans(r.column_number("sans")),
          installed(r.column_number("installed")) {
        // column_number throws for a name the result lacks, so a plain result must stop here.
        if (!aware) return;
        observation_id = r.column_number("observation_id");
        target_id = r.column_number("target_id");
        serial = r.column_number("serial");
        fingerprint = r.column_number("fingerprint");
        issuer = r.column_number("issuer");
        issuer_dn = r.column_number("issuer_dn");
        not_before = r.column_number("not_before");
        key_type = r.column_number("key_type");
        cert_file_path = r.column_number("cert_file_path");
        source = r.column_number("source");
        discovered_at = r.column_number("discovered_at");
        vesko_id = r.column_number("vesko_id");
        agent_id = r.column_number("agent_id");
        authority_key_identifier_hex = r.column_number("authority_key_identifier_hex");
        serial_der_hex = r.column_number("serial_der_hex");
        revoked_at = r.column_number("revoked_at");
        revoke_reason = r.column_number("revoke_reason");
        ari_cert_id = r.column_number("ari_cert_id");
    }
    pqxx::row::size_type not_after;
    pqxx::row::size_type identity_key;
    pqxx::row::size_type fingerprint_sha256;
    pqxx::row::size_type revoked;
    pqxx::row::size_type subject;
    pqxx::row::size_type sans;
    pqxx::row::size_type installed;
    // The fields from here on are set only in aware mode. Zero does not mark them as absent: it is
    // a real column, identity_key, so reading through an unset field would quietly return the
    // wrong text.
    pqxx::row::size_type observation_id = 0;
    pqxx::row::size_type target_id = 0;
    pqxx::row::size_type serial = 0;
    pqxx::row::size_type fingerprint = 0;
    pqxx::row::size_type issuer = 0;
    pqxx::row::size_type issuer_dn = 0;
    pqxx::row::size_type not_before = 0;
    pqxx::row::size_type key_type = 0;
    pqxx::row::size_type cert_file_path = 0;
    pqxx::row::size_type source = 0;
    pqxx::row::size_type discovered_at = 0;
    pqxx::row::size_type vesko_id = 0;
    pqxx::row::size_type agent_id = 0;
    pqxx::row::size_type authority_key_identifier_hex = 0;
    pqxx::row::size_type serial_der_hex = 0;
    pqxx::row::size_type revoked_at = 0;
    pqxx::row::size_type revoke_reason = 0;
    pqxx::row::size_type ari_cert_id = 0;
};

// One row of certificates_sql as an anchor; none without a readable expiry
// and, in plain mode, when expired at `now`. Whether it was delivered is
// the caller's to set.
std::optional<AnchorCert> anchor_from_row(const pqxx::row& r, const AnchorColumns& k, bool aware,
                                          std::chrono::system_clock::time_point now) {
    auto not_after = core::parse_rfc3339_instant(r[k.not_after].as<std::string>());
    if (!not_after) return std::nullopt;
    // A certificate is expired from the very instant of not_after: with both at 12:00:00 it
    // already counts as expired.
    bool expired = *not_after <= now;
    if (expired && !aware) return std::nullopt;
    AnchorCert a;
    a.identity_key = r[k.identity_key].as<std::string>();
    a.fingerprint_sha256 = ss::nullable_text(r[k.fingerprint_sha256]);
    // bool_or gives NULL when no observation has a value for revoked; that counts as not revoked.
    const bool revoked = !r[k.revoked].is_null() && r[k.revoked].as<bool>();
    a.not_after = *not_after;
    a.valid = !expired && !revoked;
    a.names = certificate_names(r[k.subject].as<std::string>(), ss::nullable_text(r[k.sans]));
    a.installed = r[k.installed].as<bool>();
    // Plain anchors end here with cert left null, so code that reads cert must know the index is
    // aware.
    if (!aware) return a;
    // Held by shared pointer, so copying an anchor shares the row instead of copying its strings.
    auto row = std::make_shared<CertificateRow>();
    auto& c = *row;
    c.id = r[k.observation_id].as<std::string>();
    c.target_id = ss::nullable_text(r[k.target_id]);
    c.serial = r[k.serial].as<std::string>();
    c.fingerprint = r[k.fingerprint].as<std::string>();
    c.fingerprint_sha256 = ss::nullable_text(r[k.fingerprint_sha256]);
    c.subject = r[k.subject].as<std::string>();
    c.issuer = r[k.issuer].as<std::string>();
    c.issuer_dn = ss::nullable_text(r[k.issuer_dn]);
    c.not_before = r[k.not_before].as<std::string>();
    c.not_after = r[k.not_after].as<std::string>();
    c.sans = ss::nullable_text(r[k.sans]);
    c.key_type = ss::nullable_text(r[k.key_type]);
    c.cert_file_path = ss::nullable_text(r[k.cert_file_path]);
    c.source = ss::nullable_text(r[k.source]);
    c.discovered_at = r[k.discovered_at].as<std::string>();
    c.vesko_id = ss::nullable_text(r[k.vesko_id]);
    c.agent_id = ss::nullable_text(r[k.agent_id]);
    c.authority_key_identifier_hex = ss::nullable_text(r[k.authority_key_identifier_hex]);
    c.serial_der_hex = ss::nullable_text(r[k.serial_der_hex]);
    c.revoked_at = ss::nullable_text(r[k.revoked_at]);
    c.revoke_reason = ss::nullable_text(r[k.revoke_reason]);
    c.ari_cert_id = ss::nullable_text(r[k.ari_cert_id]);
    c.revoked = revoked;
    a.cert = std::move(row);
    return a;
}

}  // namespace

std::uint64_t RenewalGroupIndex::loads_so_far() {
    return g_loads.load(std::memory_order_relaxed);
}

RenewalGroupIndex RenewalGroupIndex::load_inner(Pool& pool, bool aware,
                                                std::chrono::system_clock::time_point now) {
    g_loads.fetch_add(1, std::memory_order_relaxed);
    RenewalGroupIndex idx;
    idx.installed_aware = aware;
    // The reads are of separate tables and were never one snapshot: each
    // runs on a connection of its own, so a load costs its slowest read.
    auto certificates = [&] {
        // Filled by one of two parallel reads and used only after both are done, since setting
        // delivered needs the anchors and the linkage together.
        DeliveredLinkage linkage;
        std::vector<std::function<void()>> reads{[&] {
            without_jit(pool, [&](pqxx::work& tx) {
                const auto exec = [&](const std::string& sql) {
                    return core::with_context("RenewalGroupIndex: certificates",
                                              [&] { return tx.exec(sql); });
                };
                // Fetched a batch at a time: a large estate's whole result
                // was the biggest part of a load (about 1 kB a certificate).
                exec("SET LOCAL cursor_tuple_fraction = 1.0");
                // The cursor exists only within this transaction, so each fetch must go through
                // tx. The setting above has to come first: it takes effect when the cursor is
                // declared, and tells the planner that all rows will be read instead of favouring
                // a quick first few.
                exec("DECLARE renewal_group_certificates NO SCROLL CURSOR FOR " +
                     certificates_sql(aware));
                const auto fetch =
                    "FETCH " + std::to_string(kFetchRows) + " FROM renewal_group_certificates";
                auto rows = exec(fetch);
                // Each batch's runs, joined once all are in: grown a batch at
                // a time, the anchors were copied and held twice over.
                std::vector<std::vector<AnchorCert>> made;
                // Goes on until a batch is empty. A short batch means the cursor is used up, so no
                // fetch is queued and next stays empty. With exactly 8192 certificates the first
                // batch is full, and the second fetch returns nothing and ends the loop.
                while (!rows.empty()) {
                    const AnchorColumns columns(rows, aware);
                    // A batch's rows are made anchors in runs side by side,
                    // kept in row order (ties go to the earlier anchor),
                    // while the next batch is fetched.
                    const auto count = static_cast<std::size_t>(rows.size());
                    // Small batches are not split: 100 rows give 0, raised to 1; 7000 give 3; 8192
                    // give 4.
                    const auto runs = std::clamp<std::size_t>(count / kRowsPerRun, 1, kMostRuns);
                    std::vector<std::vector<AnchorCert>> parts(runs);
                    pqxx::result next;
                    std::vector<std::function<void()>> steps;
                    // The only step that uses the transaction, which cannot serve two threads at
                    // once; the others work on rows already in memory. It writes next, not rows,
                    // because the runs are still reading rows.
                    if (count == kFetchRows) steps.emplace_back([&] { next = exec(fetch); });
                    for (std::size_t i = 0; i < runs; ++i)
                        steps.emplace_back([&, i] {
                            // The cuts meet without gap or overlap: 7000 rows in 3 runs give 0 to
                            // 2333, 2333 to 4666 and 4666 to 7000, the end excluded. Each run
                            // writes only its own part, so no lock is needed.
                            const auto first = count * i / runs, last = count * (i + 1) / runs;
                            auto& part = parts[i];
                            part.reserve(last - first);
                            for (auto at = first; at < last; ++at)
                                if (auto a = anchor_from_row(
                                        rows[static_cast<pqxx::result::size_type>(at)], columns,
                                        aware, now))
                                    part.push_back(std::move(*a));
                        });
                    // The steps refer to variables of this loop pass, so all of them must have
                    // finished before the parts are moved out and rows is replaced.
                    side_by_side(steps);
                    for (auto& part : parts) made.push_back(std::move(part));
                    rows = std::move(next);
                }
                // made holds the parts by batch and then by run, so moving them over in that order
                // restores the row order of the query.
                std::size_t total = 0;
                for (const auto& part : made) total += part.size();
                idx.anchors.reserve(total);
                for (auto& part : made) {
                    std::move(part.begin(), part.end(), std::back_inserter(idx.anchors));
                    part = {};
                }
            });
        }};
        if (aware) reads.emplace_back([&] { linkage = DeliveredLinkage::load(pool); });
        side_by_side(reads);
        // Reads through a.cert, which anchor_from_row fills only when aware, so this must stay
        // behind the same condition.
        if (aware)
            for (auto& a : idx.anchors)
                a.delivered = linkage.contains(a.cert->fingerprint, a.identity_key);
    };
    auto tracked = [&] {
        without_jit(pool, [&](pqxx::work& tx) {
            core::with_context("RenewalGroupIndex: tracked hostnames", [&] {
                // Kept in lower case with repeats left in. build_lookups skips the repeats and
                // then points into this list, so it must not change afterwards without a rebuild.
                const auto rows = tx.exec("SELECT hostname FROM hostname_records");
                idx.tracked_hostnames.reserve(rows.size());
                for (const auto& r : rows)
                    idx.tracked_hostnames.push_back(ss::lower(r[0].as<std::string>()));
            });
            core::with_context("RenewalGroupIndex: own-name renewals", [&] {
                for (const auto& r : tx.exec(own_name_renewals_sql()))
                    idx.own_name_renewals.insert(r[0].as<std::string>());
            });
        });
    };
    auto served = [&] {
        without_jit(pool, [&](pqxx::work& tx) {
            core::with_context("RenewalGroupIndex: served fingerprints", [&] {
                const auto rows = tx.exec(served_fingerprints_sql());
                idx.served_fingerprints.reserve(rows.size());
                // Keyed in lower case; when two records differ only in case, the later row
                // overwrites the earlier.
                for (const auto& r : rows)
                    idx.served_fingerprints[ss::lower(r[0].as<std::string>())] =
                        r[1].as<std::string>();
            });
        });
    };
    // Finds the newest fingerprint for each host and each active agent serving it, where served
    // takes just one for the host. An agent whose scans hold no fingerprint adds nothing.
    auto per_serving = [&] {
        without_jit(pool, [&](pqxx::work& tx) {
            core::with_context("RenewalGroupIndex: per-serving served fingerprints", [&] {
                for (const auto& r : tx.exec(
                         "SELECT DISTINCT LOWER(hr.hostname) AS hostname,"
                         " 'sha256:' || served.fp AS fp"
                         " FROM hostname_records hr"
                         " JOIN servings sv ON sv.hostname = hr.hostname AND sv.agent_id IS NOT "
                         "NULL"
                         " JOIN agents a ON a.id = sv.agent_id AND a.status = 'active'"
                         " JOIN LATERAL ( SELECT x.fp FROM (SELECT sc.scanned_at, sc.id,"
                         " cert_info_json(sc.cert_info)->>'fingerprint_sha256' AS fp FROM scans sc"
                         " WHERE sc.hostname = hr.hostname AND sc.port = ANY(hr.public_endpoints)"
                         " AND sc.agent_id = sv.agent_id OFFSET 0) x WHERE x.fp IS NOT NULL"
                         " ORDER BY x.scanned_at DESC, x.id DESC LIMIT 1 ) served ON true"))
                    idx.per_serving_fingerprints[r[0].as<std::string>()].push_back(
                        r[1].as<std::string>());
            });
        });
        // Agents serving the same certificate collapse into one entry, and the number left decides
        // the kind of evidence: X and X leave one, while X and Y leave two and count as many.
        for (auto& [host, fps] : idx.per_serving_fingerprints) {
            std::sort(fps.begin(), fps.end());
            fps.erase(std::unique(fps.begin(), fps.end()), fps.end());
        }
    };
    // The tasks fill different members of idx, which is why they can run together without a lock;
    // a new task must not write a member that another one touches.
    if (aware)
        side_by_side({certificates, served, per_serving, tracked});
    else
        side_by_side({certificates, served, tracked});
    // Must follow all the reads, as it records positions and addresses in the finished lists.
    // Moving idx to the caller keeps those addresses, since a moved vector hands over its buffer.
    idx.build_lookups();
    return idx;
}

namespace {

// Where the anchors of identity keys are: anchors are in identity-key order
// after a load where the database orders them byte by byte, or a refresh,
// and are searched through otherwise.
class AnchorPlaces {
  public:
    // Holds a reference, and its map views the anchors' keys, so the list must outlive it and must
    // not change while it is being asked.
    explicit AnchorPlaces(const std::vector<AnchorCert>& anchors) : anchors_(anchors) {
        const auto by_key = [](const AnchorCert& a, const AnchorCert& b) {
            return a.identity_key < b.identity_key;
        };
        // This compares bytes, while the database sorts by its own collation, so the loaded order
        // can differ. Only then is the map built, at the cost of an entry for each anchor.
        sorted_ = std::is_sorted(anchors.begin(), anchors.end(), by_key);
        if (!sorted_)
            for (std::size_t i = 0; i < anchors.size(); ++i)
                at_.emplace(anchors[i].identity_key, i);
    }
    std::optional<std::size_t> of(const std::string& key) const {
        if (!sorted_) {
            auto it = at_.find(key);
            if (it == at_.end()) return std::nullopt;
            return it->second;
        }
        // lower_bound stops at the first key not less than the asked one, which for an absent key
        // is a neighbour; hence the test for equality.
        auto it = std::lower_bound(
            anchors_.begin(), anchors_.end(), key,
            [](const AnchorCert& a, const std::string& k) { return a.identity_key < k; });
        if (it == anchors_.end() || it->identity_key != key) return std::nullopt;
        return static_cast<std::size_t>(it - anchors_.begin());
    }

  private:
    const std::vector<AnchorCert>& anchors_;
    bool sorted_ = true;
    std::unordered_map<std::string_view, std::size_t> at_;
};

}  // namespace

// Rereads the given identities and hosts and leaves the others alone. The hosts must already be in
// lower case, as they serve directly as map keys and are compared with lowered columns. Rows are
// read in plain form, and tracked_hostnames and per_serving_fingerprints are not updated, so this
// fits an index made by load.
void RenewalGroupIndex::refresh(Pool& pool, const std::vector<std::string>& identity_keys,
                                const std::vector<std::string>& hosts,
                                std::chrono::system_clock::time_point now) {
    const std::set<std::string> asked(identity_keys.begin(), identity_keys.end());
    for (const auto& h : hosts) {
        // Cleared first because the reads only add entries: a host that no longer has a scan or
        // renewal would otherwise keep its old one.
        served_fingerprints.erase(h);
        own_name_renewals.erase(h);
    }
    std::map<std::string, AnchorCert> fresh;
    without_jit(pool, [&](pqxx::work& tx) {
        if (!asked.empty())
            core::with_context("RenewalGroupIndex: refresh certificates", [&] {
                const auto keys =
                    ss::text_array(std::vector<std::string>(asked.begin(), asked.end()));
                const auto rows = tx.exec_params(certificates_sql(false, "$1"), keys);
                const AnchorColumns columns(rows, false);
                for (const auto& r : rows)
                    if (auto a = anchor_from_row(r, columns, false, now)) {
                        // Copied before the anchor is moved from, since the map key and the anchor
                        // both need it.
                        auto key = a->identity_key;
                        fresh.insert_or_assign(std::move(key), std::move(*a));
                    }
            });
        // Leaves only this lambda; the anchors read above are still applied below.
        if (hosts.empty()) return;
        const auto names = ss::text_array(hosts);
        core::with_context("RenewalGroupIndex: refresh served fingerprints", [&] {
            for (const auto& r : tx.exec_params(served_fingerprints_sql("$1"), names))
                served_fingerprints[ss::lower(r["hostname"].as<std::string>())] =
                    r["fp"].as<std::string>();
        });
        core::with_context("RenewalGroupIndex: refresh own-name renewals", [&] {
            for (const auto& r : tx.exec_params(own_name_renewals_sql("$1"), names))
                own_name_renewals.insert(r[0].as<std::string>());
        });
    });
    // Served fingerprints and own-name renewals are in no derived lookup, so a change of hosts
    // alone needs no rebuild.
    if (asked.empty()) return;

    // The lookups are of the anchors' names and places alone: when every
    // asked identity keeps its place (anchored before and after, or neither)
    // and its names, the anchors are replaced where they stand.
    std::vector<std::pair<std::size_t, AnchorCert*>> in_place;
    bool stands = true;
    const AnchorPlaces places(anchors);
    for (const auto& key : asked) {
        const auto at = places.of(key);
        const auto f = fresh.find(key);
        if (!at && f == fresh.end()) continue;
        // A gained, lost or renamed anchor would make positions or name lists wrong, so the first
        // such key sends the whole refresh to the rebuild. No anchor has been changed by then, as
        // in_place only records pairs.
        if (!at || f == fresh.end() || anchors[*at].names != f->second.names) {
            stands = false;
            break;
        }
        in_place.emplace_back(*at, &f->second);
    }
    if (stands) {
        // From here on places must not be asked again: its keys may view strings that are being
        // replaced.
        for (auto [i, f] : in_place) {
            // The lookups view these names: the list itself stays.
            auto names = std::move(anchors[i].names);
            // by_fingerprint_ is the one lookup this path has to correct, since the others depend
            // on names and places alone. The position must leave the old fingerprint's list before
            // the anchor holding that old value is overwritten.
            if (anchors[i].fingerprint_sha256 != f->fingerprint_sha256) {
                if (const auto& old = anchors[i].fingerprint_sha256) {
                    auto& at = by_fingerprint_[std::hash<std::string>{}(*old)];
                    std::erase(at, i);
                }
                if (const auto& now = f->fingerprint_sha256) {
                    auto& at = by_fingerprint_[std::hash<std::string>{}(*now)];
                    // Inserted in order, because build_lookups makes these lists ascending: 5 put
                    // into {2, 9} gives {2, 5, 9}.
                    at.insert(std::lower_bound(at.begin(), at.end(), i), i);
                }
            }
            anchors[i] = std::move(*f);
            // Puts back the old list, equal in content to the new one but holding the very strings
            // that the lookups point at.
            anchors[i].names = std::move(names);
        }
        return;
    }
    // All asked anchors go and the freshly read ones come in, which covers gain, loss and renaming
    // alike; an identity missing from fresh, such as an expired one, stays out. Positions shift
    // here, so the lookups are invalid until build_lookups has run.
    std::erase_if(anchors, [&](const AnchorCert& a) { return asked.count(a.identity_key) != 0; });
    // A load leaves no room to spare: grown by doubling, the estate's index
    // kept room for as many anchors again after its first new certificate.
    anchors.reserve(anchors.size() + fresh.size());
    for (auto& [_, a] : fresh) anchors.push_back(std::move(a));
    // The order of a whole load, which ties are broken by.
    std::sort(anchors.begin(), anchors.end(), [](const AnchorCert& a, const AnchorCert& b) {
        return a.identity_key < b.identity_key;
    });
    build_lookups();
}

// Derives all lookups from anchors and tracked_hostnames; whatever changes an anchor's place or
// names must call it again. by_name_ has to be complete before the rarest names are counted.
// Positions are filed in ascending order, which the binary searches and the tie rule in
// best_cert_for count on.
void RenewalGroupIndex::build_lookups() {
    name_bits_.assign(anchors.size(), 0);
    for (std::size_t i = 0; i < anchors.size(); ++i)
        for (const auto& n : anchors[i].names) {
            // Two bits for each name form a small filter for same_lineage. A hash whose lowest six
            // bits are 3 and next six are 10 sets bits 3 and 10. A set containing another has at
            // least all of its bits, whereas equal bits prove nothing.
            auto h = std::hash<std::string>{}(n);
            name_bits_[i] |= (std::uint64_t{1} << (h % 64)) | (std::uint64_t{1} << ((h >> 6) % 64));
        }
    // Keyed by hash, so two fingerprints may share a list; best_cert_for compares the full text
    // after the lookup.
    by_fingerprint_.clear();
    for (std::size_t i = 0; i < anchors.size(); ++i)
        if (anchors[i].fingerprint_sha256)
            by_fingerprint_[std::hash<std::string>{}(*anchors[i].fingerprint_sha256)].push_back(i);
    by_name_.clear();
    tracked_set_.clear();
    tracked_by_parent_.clear();
    for (std::size_t i = 0; i < anchors.size(); ++i)
        for (const auto& n : anchors[i].names) {
            // A name repeated within one anchor would file it twice; as i only grows, looking at
            // the last entry is enough.
            auto& v = by_name_[n];
            if (v.empty() || v.back() != i) v.push_back(i);
        }
    by_rarest_name_.clear();
    rarest_name_.assign(anchors.size(), nullptr);
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const std::string* rarest = nullptr;
        std::size_t count = 0;
        for (const auto& n : anchors[i].names) {
            auto c = by_name_.find(n)->second.size();
            if (!rarest || c < count) rarest = &n, count = c;
        }
        rarest_name_[i] = rarest;
        if (rarest) by_rarest_name_[*rarest].push_back(i);
    }
    for (const auto& t : tracked_hostnames) {
        if (tracked_set_.insert(t).second) {
            auto dot = t.find('.');
            if (dot != std::string::npos)
                tracked_by_parent_[std::string_view(t).substr(dot + 1)].push_back(&t);
        }
    }
}

// Anchors whose names cover the host, in anchor order.
std::vector<std::size_t> RenewalGroupIndex::covering(const std::string& host) const {
    std::vector<std::size_t> out;
    if (auto it = by_name_.find(host); it != by_name_.end()) out = it->second;
    if (host.find('.') != std::string::npos) {
        auto wildcard = "*." + after_first_dot(host);
        if (wildcard != host)
            if (auto it = by_name_.find(wildcard); it != by_name_.end())
                out.insert(out.end(), it->second.begin(), it->second.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ServedEvidence RenewalGroupIndex::served_evidence(const std::string& host) const {
    ServedEvidence e;
    // With evidence, the fingerprints found per agent come first, since they can show several
    // certificates for one host. Failing that, or in a plain index, the single newest one counts,
    // so the kind many arises only from per-agent data.
    if (installed_aware) {
        if (auto it = per_serving_fingerprints.find(host); it != per_serving_fingerprints.end()) {
            e.fingerprints = it->second;
            e.kind = e.fingerprints.empty()       ? ServedEvidence::Kind::none
                     : e.fingerprints.size() == 1 ? ServedEvidence::Kind::one
                                                  : ServedEvidence::Kind::many;
            return e;
        }
    }
    if (auto it = served_fingerprints.find(host); it != served_fingerprints.end()) {
        e.kind = ServedEvidence::Kind::one;
        e.fingerprints = {it->second};
    }
    return e;
}

// True when another anchor that is installed, valid and delivered expires later and takes over
// this one's names. Plain anchors are not marked installed, so for them the answer is false.
bool RenewalGroupIndex::superseded_by_installed(std::size_t i) const {
    const auto& me = anchors[i];
    auto check = [&](std::size_t p) {
        const auto& o = anchors[p];
        return p != i && o.installed && o.valid && o.delivered && o.not_after > me.not_after &&
               name_set_supersedes(o.names, me.names);
    };
    // An empty name set has no list in by_name_ to start from, so each anchor is tested until one
    // fits.
    if (me.names.empty()) {
        for (std::size_t p = 0; p < anchors.size(); ++p)
            if (check(p)) return true;
        return false;
    }
    // A superseding set keeps every name verbatim, so it carries the first one.
    auto it = by_name_.find(me.names.front());
    if (it == by_name_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), check);
}

// The usual way in: each step walks only a list already narrowed to the anchors it could keep.
std::optional<std::size_t> RenewalGroupIndex::best_cert_for(const std::string& host) const {
    return best_cert_for(host, true);
}

// Walks all covering anchors in each step. It must pick the same anchor as the narrowed form,
// which makes the two comparable.
std::optional<std::size_t> RenewalGroupIndex::best_cert_for_by_scan(const std::string& host) const {
    return best_cert_for(host, false);
}

// Tries steps from the strongest evidence to the weakest and returns the first hit: delivered and
// valid anchors naming the host, then served ones that merely cover it, then the best expiry. The
// host must already be in lower case, since it is looked up as it stands.
std::optional<std::size_t> RenewalGroupIndex::best_cert_for(const std::string& host,
                                                            bool narrowed) const {
    using Better = std::function<bool(const AnchorCert&, const AnchorCert&)>;
    using Over = std::vector<std::size_t>;
    auto cands = covering(host);
    auto evidence = served_evidence(host);
    auto fp_of = [&](std::size_t i) -> const std::optional<std::string>& {
        return anchors[i].fingerprint_sha256;
    };
    auto served_one = [&](std::size_t i) {
        return fp_of(i) && evidence.fingerprints.size() == 1 &&
               *fp_of(i) == evidence.fingerprints[0];
    };
    auto served_any = [&](std::size_t i) {
        return fp_of(i) && contains(evidence.fingerprints, *fp_of(i));
    };
    // The anchors naming the host are its by-name list (ascending): a
    // search there instead of through each anchor's names, which for a
    // large wildcard group is most of the sweep's candidate time.
    static const std::vector<std::size_t> kNone;
    const auto named_it = by_name_.find(host);
    const auto& named = named_it == by_name_.end() ? kNone : named_it->second;
    auto names_host = [&](std::size_t i) {
        return std::binary_search(named.begin(), named.end(), i);
    };
    // Each step keeps a subset of the covering anchors; walking a superset
    // of that subset in the same ascending order picks the same anchor.
    auto pick_in = [&](const Over& over, const std::function<bool(std::size_t)>& keep,
                       const Better& better) -> std::optional<std::size_t> {
        // Only a strictly better anchor replaces the current one, so a complete tie stays with the
        // lower position. The result therefore depends on anchor order, which must stay by
        // identity key.
        std::optional<std::size_t> best;
        for (auto i : narrowed ? over : cands) {
            if (!keep(i)) continue;
            if (!best || better(anchors[i], anchors[*best])) best = i;
        }
        return best;
    };
    auto pick = [&](const std::function<bool(std::size_t)>& keep, const Better& better) {
        return pick_in(cands, keep, better);
    };
    // The anchors naming the host are among the covering ones.
    auto pick_named = [&](const std::function<bool(std::size_t)>& keep, const Better& better) {
        return pick_in(named, keep, better);
    };
    // The covering anchors that may serve one of the evidence fingerprints.
    Over served;
    // Built from hash lists, so it may first hold anchors that do not cover this host or that only
    // share a hash. The former are dropped by the search in cands, the latter by the keep tests,
    // which compare the full fingerprint.
    if (narrowed) {
        for (const auto& fp : evidence.fingerprints)
            if (auto it = by_fingerprint_.find(std::hash<std::string>{}(fp));
                it != by_fingerprint_.end())
                served.insert(served.end(), it->second.begin(), it->second.end());
        std::sort(served.begin(), served.end());
        served.erase(std::unique(served.begin(), served.end()), served.end());
        std::erase_if(served, [&](std::size_t i) {
            return !std::binary_search(cands.begin(), cands.end(), i);
        });
    }
    auto pick_served = [&](const std::function<bool(std::size_t)>& keep, const Better& better) {
        return pick_in(served, keep, better);
    };
    const bool aware = installed_aware;
    using K = ServedEvidence::Kind;
    auto delivered_valid_named = [&](std::size_t i) {
        return anchors[i].delivered && anchors[i].valid && names_host(i);
    };

    // Of several served certificates the one expiring first stands for the host: of X ending in
    // June and Y ending in August, X is taken. If an installed certificate already supersedes X, X
    // drops out and Y is next in line.
    if (aware && evidence.kind == K::many)
        if (auto b = pick_named(
                [&](std::size_t i) {
                    return delivered_valid_named(i) && served_any(i) && !superseded_by_installed(i);
                },
                earlier_expiry))
            return b;
    bool skip_to_b = false;
    if (aware && evidence.kind == K::one) {
        auto b = pick_named(
            [&](std::size_t i) { return delivered_valid_named(i) && served_one(i); }, later_expiry);
        // A served certificate superseded by an installed one is not returned. Its successor is
        // delivered, valid, later and still names the host, so the next step finds it or one that
        // expires later still.
        if (b && !superseded_by_installed(*b)) return b;
        skip_to_b = b.has_value();
    }
    (void)skip_to_b;
    // Reached when nothing served has settled the matter: takes the latest delivered and valid
    // certificate naming the host, whether or not a scan saw it.
    if (aware)
        if (auto b = pick_named(delivered_valid_named, later_expiry)) return b;
    // From here wildcards count too, since the anchor need only cover the host. A plain index
    // accepts a served certificate even when it is revoked; with evidence it must be valid.
    if (evidence.kind == K::one)
        if (auto b = pick_served(
                [&](std::size_t i) { return served_one(i) && (!aware || anchors[i].valid); },
                later_expiry))
            return b;
    // The same choice as in the first step, but without the need to be delivered or to name the
    // host.
    if (evidence.kind == K::many)
        if (auto b = pick_served(
                [&](std::size_t i) {
                    return served_any(i) && !superseded_by_installed(i) &&
                           (!aware || anchors[i].valid);
                },
                earlier_expiry))
            return b;
    // With evidence, expired and revoked anchors are among the candidates, so valid ones must come
    // first. A plain index has already dropped the expired ones and goes by date alone.
    Better last = aware ? Better(valid_first_later) : Better(later_expiry);
    if (own_name_renewals.count(host)) return pick_named(names_host, last);
    return pick([](std::size_t) { return true; }, last);
}

// The pointer leads into anchors and holds until the next refresh or the end of the index; null
// means that no anchor was found.
const AnchorCert* RenewalGroupIndex::anchor_for(std::string_view host) const {
    auto b = best_cert_for(ss::canonical_hostname(host));
    return b ? &anchors[*b] : nullptr;
}

bool RenewalGroupIndex::same_lineage(std::size_t i, std::size_t j) const {
    if (i == j) return true;
    // A quick refusal: when neither bit set contains the other, neither name set can. Bits 0110
    // and 0011 share 0010, equal to neither, so the slower comparison is skipped. The size test
    // passes over the filter when it has not been built for these anchors.
    if (name_bits_.size() == anchors.size()) {
        auto bi = name_bits_[i], bj = name_bits_[j];
        if ((bi & bj) != bj && (bi & bj) != bi) return false;
    }
    // Either direction counts, so the relation is symmetric, but it need not carry over: {a} and
    // {b} can each relate to {a, b} and yet not to one another.
    return name_set_supersedes(anchors[i].names, anchors[j].names) ||
           name_set_supersedes(anchors[j].names, anchors[i].names);
}

// Starts an empty resolver for each call, so nothing is remembered; many hosts are better asked
// through one GroupResolver. The result has to be a copy, as the resolver ends here.
std::vector<std::string> RenewalGroupIndex::group_for(std::string_view host) const {
    return GroupResolver(*this).group_for(host);
}

std::vector<std::string> RenewalGroupIndex::mutual_group_for(std::string_view host) const {
    return GroupResolver(*this).mutual_group_for(host);
}

// Remembers the answer, including the absence of an anchor, for the life of the resolver. Nothing
// here clears it, so the index must not be refreshed while a resolver on it is in use.
std::optional<std::size_t> GroupResolver::best_cert_for(const std::string& host) {
    if (auto it = best_.find(host); it != best_.end()) return it->second;
    auto b = index_.best_cert_for(host);
    best_.emplace(host, b);
    return b;
}

// Finds the anchors whose names contain this anchor's or are contained in them, without testing
// each anchor of the index when there are names to go by. The anchor itself is among the results.
std::vector<std::size_t> GroupResolver::lineage_of(std::size_t anchor) const {
    std::vector<std::size_t> out;
    const auto& names = index_.anchors[anchor].names;
    const auto* rarest =
        anchor < index_.rarest_name_.size() ? index_.rarest_name_[anchor] : nullptr;
    if (!rarest) {
        // No names: only another empty set shares the lineage.
        for (std::size_t p = 0; p < index_.anchors.size(); ++p)
            if (index_.anchors[p].names.empty()) out.push_back(p);
        return out;
    }
    // A set holding all our names holds our rarest one; a set held in ours
    // is filed under one of our names.
    auto take = [&](const std::vector<std::size_t>& cands) {
        for (auto p : cands)
            if (index_.same_lineage(p, anchor)) out.push_back(p);
    };
    // For {a, b, c} with rarest name c, a wider {a, b, c, d} is in the list of c. A narrower {a,
    // b} is filed under a or b and turns up in the loop over our names. same_lineage then refuses
    // sets that merely share a name.
    take(index_.by_name_.find(*rarest)->second);
    for (const auto& n : names)
        if (auto it = index_.by_rarest_name_.find(n); it != index_.by_rarest_name_.end())
            take(it->second);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

const std::unordered_map<std::size_t, std::vector<const std::string*>>&
GroupResolver::parent_by_anchor(const std::string& parent,
                                const std::vector<const std::string*>& names) {
    // Groups the tracked names below one parent by the anchor each would choose for itself,
    // leaving out those without one. Done once for a parent, it serves all wildcard anchors on
    // that parent.
    if (auto it = parents_.find(parent); it != parents_.end()) return it->second;
    std::unordered_map<std::size_t, std::vector<const std::string*>> by_anchor;
    for (const auto* t : names)
        if (auto b = best_cert_for(*t)) by_anchor[*b].push_back(t);
    return parents_.emplace(parent, std::move(by_anchor)).first->second;
}

// Tracked names the anchor covers and that it names or whose own anchor
// shares its lineage. Wildcard coverage goes by the lineage's anchors, not
// by every covered name, so a zone full of wildcards stays linear.
const std::vector<std::string>& GroupResolver::members_of(std::size_t anchor) {
    if (auto it = members_.find(anchor); it != members_.end()) return it->second;
    std::vector<std::string> out;
    const auto& names = index_.anchors[anchor].names;
    // Worked out only when a wildcard with tracked names below it turns up, then reused for the
    // anchor's other wildcards.
    std::optional<std::vector<std::size_t>> lineage;
    for (const auto& n : names) {
        // Names the anchor holds verbatim belong whatever their own anchor.
        if (index_.tracked_set_.count(n)) out.push_back(n);
        if (n.size() <= 2 || n[0] != '*' || n[1] != '.') continue;
        auto parent = n.substr(2);
        auto it = index_.tracked_by_parent_.find(parent);
        if (it == index_.tracked_by_parent_.end()) continue;
        const auto& by_anchor = parent_by_anchor(parent, it->second);
        if (!lineage) lineage = lineage_of(anchor);
        // A covered name joins through its own choice: x.a.com, whose best anchor is in this
        // lineage, is added, while y.a.com standing on an unrelated certificate is not, although
        // *.a.com covers it.
        for (auto p : *lineage)
            if (auto found = by_anchor.find(p); found != by_anchor.end())
                for (const auto* t : found->second) out.push_back(*t);
    }
    // group_for runs a binary search on this list, so it must be sorted; a name both held verbatim
    // and covered is kept once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return members_.emplace(anchor, std::move(out)).first->second;
}

// Returns a remembered list, valid as long as the resolver. Tracked hosts share the member list of
// their anchor; a host that is untracked or has no anchor gets a list of its own.
const std::vector<std::string>& GroupResolver::group_for(std::string_view host) {
    auto h = ss::canonical_hostname(host);
    auto b = best_cert_for(h);
    if (b) {
        const auto& m = members_of(*b);
        // A tracked host always belongs to its own anchor's members.
        if (std::binary_search(m.begin(), m.end(), h)) return m;
    }
    if (auto it = other_groups_.find(h); it != other_groups_.end()) return it->second;
    std::vector<std::string> out;
    if (b) out = members_of(*b);
    // out is a copy, because h belongs to this answer only and the member list is shared. h is
    // known to be absent from it, so one insertion at its sorted place is enough.
    out.insert(std::upper_bound(out.begin(), out.end(), h), h);
    return other_groups_.emplace(h, std::move(out)).first->second;
}

// Narrows group_for to names whose own best anchor shares the host's lineage, which drops a name
// the certificate holds verbatim but that itself stands on an unrelated one. The host is always
// included, alone when it has no anchor.
std::vector<std::string> GroupResolver::mutual_group_for(std::string_view host) {
    auto h = ss::canonical_hostname(host);
    auto b = best_cert_for(h);
    if (!b) return {h};
    std::vector<std::string> out{h};
    for (const auto& t : group_for(h)) {
        auto tb = best_cert_for(t);
        if (tb && index_.same_lineage(*tb, *b)) out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Loads the index on first use and keeps it, so later answers show the data as of then. resolver_
// is set last and is what the test looks at, so after a load that throws the next call tries
// again. The resolver works on *index_, which must therefore stay in place.
GroupResolver& GroupNames::resolver() {
    if (!resolver_) {
        index_ = std::make_unique<RenewalGroupIndex>(RenewalGroupIndex::load(pool_));
        ++loads_;
        resolver_ = std::make_unique<GroupResolver>(*index_);
    }
    return *resolver_;
}

// Calls resolver() for its effect of loading; before that index_ is null.
const RenewalGroupIndex& GroupNames::index() {
    resolver();
    return *index_;
}

const std::vector<std::string>& GroupNames::group_for(std::string_view host) {
    return resolver().group_for(host);
}

std::vector<std::string> GroupNames::mutual_group_for(std::string_view host) {
    return resolver().mutual_group_for(host);
}

// Costs a whole load for one host; GroupNames spreads one load over many questions.
std::vector<std::string> renewal_group_hostnames(Pool& pool, std::string_view hostname) {
    return RenewalGroupIndex::load(pool).group_for(hostname);
}

// The hostname must be passed in lower case, since only the stored side is lowered. Targets come
// best first: renewal_ack sources, then the newest discovery, then the id. A target with several
// observations of this identity appears once for each.
std::vector<std::string> observation_targets_for_hostname(Pool& pool,
                                                          const std::string& identity_key,
                                                          const std::string& hostname) {
    return core::with_context("observation_targets_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT o.target_id FROM certificate_observations o"
                " WHERE o.identity_key = $1 AND o.target_id IS NOT NULL AND EXISTS"
                " (SELECT 1 FROM scans s WHERE s.target_id = o.target_id AND lower(s.hostname) = "
                "$2)"
                " ORDER BY (COALESCE(o.source, '') = 'renewal_ack') DESC, o.discovered_at DESC, "
                "o.id",
                identity_key, hostname);
            std::vector<std::string> out;
            for (const auto& row : r) out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

// The bulk form of observation_targets_for_hostname: each list holds the targets, in the same
// order, that a single question for that identity and lower-cased host would give. A pair without
// targets has no entry.
std::map<std::pair<std::string, std::string>, std::vector<std::string>>
observation_targets_by_identity_and_host(Pool& pool) {
    return core::with_context("observation_targets_for_hostname", [&] {
        return without_jit(pool, [&](pqxx::work& tx) {
            // Every pair at once by joining the tables whole: a probe per
            // asked pair cost more than reading them all.
            auto r = tx.exec(
                "SELECT o.identity_key, s.hostname, o.target_id FROM certificate_observations o"
                " JOIN (SELECT DISTINCT target_id, lower(hostname) AS hostname FROM scans"
                " WHERE target_id IS NOT NULL AND hostname IS NOT NULL) s"
                " ON s.target_id = o.target_id"
                " ORDER BY o.identity_key, s.hostname,"
                " (COALESCE(o.source, '') = 'renewal_ack') DESC, o.discovered_at DESC, o.id");
            std::map<std::pair<std::string, std::string>, std::vector<std::string>> out;
            // Rows come grouped by pair: each group is filled where it was made.
            std::map<std::pair<std::string, std::string>, std::vector<std::string>>::iterator last;
            for (const auto& row : r) {
                std::pair<std::string, std::string> key{row[0].as<std::string>(),
                                                        row[1].as<std::string>()};
                // last points nowhere until the first insertion, so the empty test must come
                // first. The end hint makes insertions cheap while rows ascend as the map does; if
                // the database sorts differently, a pair still lands in its right place, and one
                // already present is reused.
                if (out.empty() || last->first != key)
                    last = out.try_emplace(out.end(), std::move(key));
                last->second.push_back(row[2].as<std::string>());
            }
            return out;
        });
    });
}

std::vector<std::string> hosts_serving_wildcard_lineage(Pool& pool,
                                                        const std::string& suffix_pattern,
                                                        const std::string& subject) {
    return core::with_context("hosts_serving_wildcard_lineage", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Only the newest scan with a fingerprint is joined, so a host that has switched to
            // another certificate does not match through an older scan.
            auto r = tx.exec_params(
                "SELECT hr.hostname FROM hostname_records hr"
                " JOIN LATERAL (SELECT sc.cert_info FROM scans sc WHERE sc.hostname = hr.hostname"
                "   AND sc.port = ANY(hr.public_endpoints) AND cert_info_json(sc.cert_info) IS NOT "
                "NULL"
                "   AND cert_info_json(sc.cert_info)->>'fingerprint_sha256' IS NOT NULL"
                "   ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1) s ON true"
                " JOIN cert_identities ci"
                "   ON ci.fingerprint_sha256 = 'sha256:' || "
                "(cert_info_json(s.cert_info)->>'fingerprint_sha256')"
                " WHERE ci.subject = $2 AND lower(hr.hostname) LIKE '_%' || $1 ESCAPE '\\'"
                " AND lower(hr.hostname) NOT LIKE '%.%' || $1 ESCAPE '\\'"
                " ORDER BY hr.hostname",
                suffix_pattern, subject);
            std::vector<std::string> out;
            for (const auto& row : r) out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

}  // namespace db::certificates
