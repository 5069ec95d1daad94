// Verified-close evidence and the two closing operations of the renewal store.
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/audit.hpp"
#include "db/renewals/renewals.hpp"
#include "db/base/store_support.hpp"

namespace db::renewals {

namespace ss = db::store_support;

namespace {

// What a renewal_ack row tells of the issued certificate. Serial and expiry must be present in the
// row; the DER serial and the fingerprint may be missing, and the expiry stays text until
// verified_close_evidence parses it.
struct IssuedCert {
    std::string id;
    std::string serial;
    Opt serial_der_hex;
    Opt fp;
    std::string not_after;
};

// A ts_text column as a timestamp; the empty text counts as no time.
constexpr const char* kScannedAt = "NULLIF(scanned_at, '')::timestamptz";

// Runs fn in autocommit on a connection leased for this call alone, so two successive queries may
// see different states of the database. T is spelled out by the caller because fn may return
// either a value or nullopt, from which no common type could be deduced.
template <class T, class F>
T query(Pool& pool, const char* context, F&& fn) {
    return core::with_context(context, [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> T { return fn(tx); });
    });
}

// Looks at the first row only, so the order of the query decides which certificate is taken. A
// null serial or not_after throws instead of counting as no certificate.
std::optional<IssuedCert> issued_cert_from(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    IssuedCert c;
    c.serial = r[0]["serial"].as<std::string>();
    c.serial_der_hex = ss::opt_text(r[0], "serial_der_hex");
    c.fp = ss::opt_text(r[0], "fp");
    c.not_after = r[0]["not_after"].as<std::string>();
    return c;
}

// The renewal_ack record of the issued certificate: by serial, else the
// newest one recorded while the renewal ran.
std::optional<IssuedCert> resolve_issued_cert(Pool& pool, const RenewalRow& r) {
    static const std::string cols =
        "SELECT serial, serial_der_hex, COALESCE(fingerprint_sha256, fingerprint) AS fp, not_after"
        " FROM certificates WHERE source = 'renewal_ack' AND target_id = $1 ";
    // A serial that cannot be brought to canonical form counts as absent. In that case, and also
    // when no record carries the serial, the search falls through to the time window below.
    const auto serial = r.issued_serial ? core::canonical_serial(*r.issued_serial) : std::nullopt;
    if (serial) {
        auto c = query<std::optional<IssuedCert>>(
            pool, "resolve_issued_cert: by serial", [&](pqxx::nontransaction& tx) {
                return issued_cert_from(tx.exec_params(
                    cols + "AND canonical_serial(serial) = $2 ORDER BY discovered_at DESC LIMIT 1",
                    r.target_id, *serial));
            });
        if (c) return c;
    }
    // Both ends of the window are inclusive: for a renewal started at 10:00 and completed at
    // 10:05, a record discovered at 10:03 counts and one at 10:06 does not. Without a completion
    // time the window has no end, so nothing is guessed. An empty discovered_at becomes NULL and
    // matches no window.
    if (!r.completed_at || r.completed_at->empty()) return std::nullopt;
    return query<std::optional<IssuedCert>>(
        pool, "resolve_issued_cert: by discovered_at window", [&](pqxx::nontransaction& tx) {
            return issued_cert_from(tx.exec_params(
                cols +
                    "AND NULLIF(discovered_at, '')::timestamptz >= NULLIF($2, '')::timestamptz"
                    " AND NULLIF(discovered_at, '')::timestamptz <= NULLIF($3, '')::timestamptz"
                    " ORDER BY discovered_at DESC LIMIT 1",
                r.target_id, r.started_at, *r.completed_at));
        });
}

// No row and a null first column give the same answer, so a caller cannot tell them apart.
Opt first_text(const pqxx::result& r) {
    if (r.empty() || r[0][0].is_null()) return std::nullopt;
    return std::string(r[0][0].c_str());
}

// Tests the length only and expects text already normalised: 32 bytes make 64 hex digits, while a
// SHA-1 fingerprint has 40 and is turned away.
bool is_sha256_hex(const std::optional<std::string>& fp) {
    return fp && fp->size() == 64;
}

// The normalised SHA-256 of a text, when it is one.
Opt sha256_hex(const Opt& text) {
    if (!text) return std::nullopt;
    auto fp = normalize_fingerprint(*text);
    // A shorter digest becomes none here, so it is treated as unknown and never compared with a
    // SHA-256 value, which it could not equal.
    return is_sha256_hex(fp) ? fp : std::nullopt;
}

// The DER digest of the first certificate of a PEM; none when it reads as none.
Opt pem_digest(const Opt& pem) {
    if (!pem || pem->empty()) return std::nullopt;
    try {
        const auto cert = crypto::x509_from_pem(*pem);
        // The digest is taken over the DER bytes, because the same certificate can be wrapped in
        // PEM text in different ways.
        const auto d = crypto::sha256(crypto::x509_to_der(cert.get()));
        return core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A serial matches a certificate row by its DER serial or its serial text.
constexpr const char* kSerialMatches =
    "(canonical_serial(serial_der_hex) = $2 OR canonical_serial(serial) = $2)";

}  // namespace

// Collects up to four candidate sources in one statement and returns the first that yields a
// SHA-256. With an empty issued_cert_pem, an unreadable CA copy and a deployed fingerprint of 40
// digits, the answer comes from the ack record. None means that the renewal row is gone or that no
// source is usable.
Opt issued_certificate_fingerprint(Pool& pool, const RenewalRow& r) {
    const std::string& id = r.id.str();
    const auto serial = r.issued_serial ? core::canonical_serial(*r.issued_serial) : std::nullopt;
    struct Known {
        Opt issued_pem, ca_pem, deployed, ack_fp;
    };
    auto row = query<std::optional<Known>>(
        pool, "issued_certificate_fingerprint",
        [&](pqxx::nontransaction& tx) -> std::optional<Known> {
            // Without a usable serial $2 is NULL, and the two lookups by serial find nothing while
            // the renewal's own PEM and its newest deployment still answer. The text casts give
            // PostgreSQL a type for a parameter that is otherwise only tested for NULL.
            auto res = tx.exec_params(
                std::string(
                    "SELECT r.issued_cert_pem,"
                    " (SELECT cert_pem FROM ca_certs WHERE $2::text IS NOT NULL"
                    " AND canonical_serial(serial) = $2 LIMIT 1) AS ca_pem,"
                    " (SELECT deployed_fingerprint FROM cert_deployments"
                    " WHERE renewal_id = r.id ORDER BY created_at DESC LIMIT 1) AS deployed,"
                    " (SELECT COALESCE(fingerprint_sha256, fingerprint) FROM certificates"
                    " WHERE $2::text IS NOT NULL AND source = 'renewal_ack'"
                    " AND target_id = r.target_id AND ") +
                    kSerialMatches +
                    " ORDER BY discovered_at DESC LIMIT 1) AS ack_fp"
                    " FROM renewals r WHERE r.id = $1::uuid",
                id, serial);
            if (res.empty()) return std::nullopt;
            return Known{ss::opt_text(res[0], "issued_cert_pem"), ss::opt_text(res[0], "ca_pem"),
                         ss::opt_text(res[0], "deployed"), ss::opt_text(res[0], "ack_fp")};
        });
    if (!row) return std::nullopt;
    // What the Ostrel holds of the certificate itself comes first; the
    // Vesko's word for what it installed only where the Ostrel holds none.
    if (auto fp = pem_digest(row->issued_pem)) return fp;
    if (auto fp = pem_digest(row->ca_pem)) return fp;
    if (auto fp = sha256_hex(row->deployed)) return fp;
    return sha256_hex(row->ack_fp);
}

// Looks for a scan, made after a failed or timed-out renewal completed, that shows the issued
// certificate being served. It only reads, and returns none at the first condition that does not
// hold. The candidates run from newest to oldest, so the evidence returned is the newest scan that
// passes the fingerprint and vantage rules.
std::optional<VerifiedCloseEvidence> verified_close_evidence(Pool& pool,
                                                             const core::RenewalId& renewal_id) {
    const std::string& id = renewal_id.str();
    auto renewal = query<std::optional<RenewalRow>>(
        pool, "verified_close_evidence: load renewal",
        [&](pqxx::nontransaction& tx) -> std::optional<RenewalRow> {
            auto r = tx.exec_params("SELECT * FROM renewals WHERE id = $1::uuid", id);
            if (r.empty()) return std::nullopt;
            return renewal_row_from_pg(r[0]);
        });
    if (!renewal) return std::nullopt;
    auto status = RenewalStatuses::parse(renewal->status);
    // Other statuses have no use for this path: it exists for a renewal that was given up although
    // its certificate may have gone live.
    if (status != RenewalStatus::failed && status != RenewalStatus::timed_out) return std::nullopt;

    auto cert = resolve_issued_cert(pool, *renewal);
    if (!cert) return std::nullopt;
    auto fingerprint = cert->fp ? normalize_fingerprint(*cert->fp) : std::nullopt;
    if (!fingerprint) return std::nullopt;
    // Any year a certificate names: 9999 is a common "never" not-after.
    auto not_after = core::parse_rfc3339_instant(cert->not_after);
    // An expiry equal to the present gives 0 and is refused like a past one, and so is a date that
    // does not parse.
    if (!not_after ||
        core::seconds_between(core::to_instant(std::chrono::system_clock::now()), *not_after) <= 0)
        return std::nullopt;

    // The endpoint and the completion time bound the scan search below. An empty completion time
    // has to stop here, since casting empty text to timestamptz is an error in PostgreSQL.
    if (!renewal->hostname || !renewal->port || !renewal->completed_at ||
        renewal->completed_at->empty())
        return std::nullopt;
    auto host = ss::lower(ss::trim(*renewal->hostname));
    auto port = *renewal->port;

    // The comparison is strict: a scan stamped with the completion time itself is not evidence.
    // The CASE repeats the JSON test of the WHERE clause so that the cast is not reached for text
    // that is not JSON, whatever order the planner picks. Only the newest 200 scans are
    // considered.
    auto candidates = query<pqxx::result>(
        pool, "verified_close_evidence: candidate scans", [&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                std::string("SELECT id, agent_id::text AS agent_id, vantage, scanned_at,"
                            " CASE WHEN text_is_jsonb(cert_info) THEN"
                            " cert_info::jsonb ->> 'fingerprint_sha256' END AS scan_fp"
                            " FROM scans WHERE hostname = $1 AND port = $2 AND ") +
                    kScannedAt + " > $3::timestamptz AND text_is_jsonb(cert_info) ORDER BY " +
                    kScannedAt + " DESC LIMIT 200",
                host, port, *renewal->completed_at);
        });
    if (candidates.empty()) return std::nullopt;

    // There is no time limit here: a single external scan of the endpoint, even one older than the
    // renewal, shows that it can be reached from outside. From then on internal scans are not
    // accepted as evidence.
    bool external_seen = query<bool>(
        pool, "verified_close_evidence: external eligibility", [&](pqxx::nontransaction& tx) {
            return tx
                .exec_params(
                    "SELECT EXISTS (SELECT 1 FROM scans WHERE vantage = 'external'"
                    " AND hostname = $1 AND port = $2)",
                    host, port)[0][0]
                .as<bool>();
        });

    // Ties internal evidence to an agent. For a renewal with a serving_id, only the active agent
    // of that serving counts; if the serving has none, this stays empty and every internal scan is
    // passed over.
    Opt own_serving_agent;
    bool cohort_member = false;
    if (renewal->serving_id) {
        own_serving_agent = query<Opt>(
            pool, "verified_close_evidence: own serving agent", [&](pqxx::nontransaction& tx) {
                return first_text(tx.exec_params(
                    "SELECT s.agent_id::text FROM servings s JOIN agents a ON a.id = s.agent_id"
                    " AND a.status = 'active' WHERE s.id = $1 LIMIT 1",
                    *renewal->serving_id));
            });
    } else {
        cohort_member = renewal_is_legacy_cohort(pool, renewal_id) == false;
    }

    // Filled when the first internal scan needs it and then kept for the rest of the loop. The
    // optional separates "not loaded yet" from a loaded set that is empty, so an endpoint without
    // active agents is not queried again for each scan.
    std::optional<std::unordered_set<std::string>> live_agents;
    for (const auto& row : candidates) {
        auto scan_fp = ss::opt_text(row, "scan_fp");
        // The wanted fingerprint is known to be set here, so a scan whose fingerprint does not
        // normalise compares unequal and is skipped.
        if (!scan_fp || normalize_fingerprint(*scan_fp) != fingerprint) continue;
        auto vantage = row["vantage"].as<std::string>();
        auto agent = ss::opt_text(row, "agent_id");
        if (vantage == "internal") {
            // An internal scan that names no agent cannot be tied to the endpoint, whatever
            // certificate it saw.
            if (external_seen || !agent) continue;
            if (renewal->serving_id) {
                if (!own_serving_agent || *own_serving_agent != *agent) continue;
            } else {
                if (cohort_member) continue;
                if (!live_agents) {
                    live_agents = query<std::unordered_set<std::string>>(
                        pool, "verified_close_evidence: live serving agents",
                        [&](pqxx::nontransaction& tx) {
                            std::unordered_set<std::string> out;
                            for (const auto& a : tx.exec_params(
                                     "SELECT s.agent_id::text FROM servings s JOIN agents a"
                                     " ON a.id = s.agent_id AND a.status = 'active'"
                                     " WHERE s.hostname = $1 AND s.port = $2"
                                     " AND s.agent_id IS NOT NULL",
                                     host, port))
                                out.insert(a[0].as<std::string>());
                            return out;
                        });
                }
                if (!live_agents->count(*agent)) continue;
            }
        } else if (vantage != "external") {
            continue;
        }
        VerifiedCloseEvidence e;
        // A scan id that is not a UUID throws and ends the search; the loop does not go on to an
        // older candidate.
        e.scan_id = core::with_context("verified_close_evidence: scan id not a uuid", [&] {
            return parse_uuid_as(row["id"].as<std::string>(), "scan id: ");
        });
        e.vantage = vantage;
        // The agent is reported only where it took part in the decision; for an external scan the
        // field stays empty even if the row names one.
        if (vantage == "internal") e.agent_id = agent;
        e.scanned_at = row["scanned_at"].as<std::string>();
        e.fingerprint = *fingerprint;
        e.serial = cert->serial;
        e.serial_der_hex = cert->serial_der_hex;
        return e;
    }
    return std::nullopt;
}

// Closes a failed or timed-out renewal on the strength of a scan. Evidence and status are read
// before the transaction starts, so they only decide whether to try; the conditional UPDATE
// decides whether the close takes place. Missing evidence and a status changed in the meantime
// both end in a conflict error, and a caller may look again after either.
VerifiedCloseEvidence mark_renewal_verified_closed(Pool& pool, const core::RenewalId& renewal_id,
                                                   const std::string& actor) {
    const std::string& id = renewal_id.str();
    auto evidence = verified_close_evidence(pool, renewal_id);
    if (!evidence) throw core::conflict("no verified-close evidence for renewal " + id);
    auto renewal = get_renewal(pool, renewal_id);
    if (!renewal) throw renewal_not_found_error(id);
    auto canonical = canonical_renewal_status(renewal->status);
    if (!can_transition_renewal(canonical, "closed"))
        throw renewal_disallow_transition_error(canonical, "closed");

    // One time serves the metadata, the closing columns and the audit entry, so the three records
    // of this close agree.
    auto now = core::now_iso();
    nlohmann::json close{{"actor", actor},
                         {"scan_id", evidence->scan_id},
                         {"vantage", evidence->vantage},
                         {"fingerprint", evidence->fingerprint},
                         {"scanned_at", evidence->scanned_at},
                         {"at", now}};
    // The audit entry gets a fuller copy than the renewal's metadata, adding serial, agent and
    // endpoint. The renewal was read again after the evidence was found, hence the defaults of an
    // empty host name and port 0.
    auto detail = close;
    detail["serial"] = evidence->serial;
    detail["agent_id"] = evidence->agent_id ? nlohmann::json(*evidence->agent_id) : nullptr;
    detail["hostname"] = renewal->hostname.value_or("");
    detail["port"] = renewal->port.value_or(0);

    // Status change and audit entry share one transaction: if the audit insert throws, the
    // uncommitted work is rolled back when tx is destroyed, and the renewal does not stay closed
    // without its entry. Beginning, aborting and committing by hand gives each step its own error
    // context, which Pool::transaction would not.
    pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("mark_renewal_verified_closed: begin transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // The status condition is the guard: of two concurrent closes one updates.
        auto changed = core::with_context("mark_renewal_verified_closed: update status+metadata", [&] {
            // The merge keeps the other metadata keys and replaces an earlier verified_close.
            // Metadata that is not an object starts afresh from an empty one, since joining an
            // array and an object with || would append to the array. COALESCE leaves closing and
            // completion times already recorded as they are.
            return tx
                ->exec_params(
                    std::string("UPDATE renewals SET status = 'closed', metadata = (CASE WHEN"
                                " jsonb_typeof(metadata) = 'object' THEN metadata ELSE"
                                " '{}'::jsonb END) || jsonb_build_object('verified_close',"
                                " $2::jsonb), closed_at = COALESCE(closed_at, $3),"
                                " completed_at = COALESCE(completed_at, $3),"
                                " last_transition_source = 'verified_close',"
                                " last_transition_by = $4 WHERE id = $1::uuid AND status IN (") +
                        VERIFIED_CLOSE_EXIT_SQL() + ")",
                    id, close.dump(), now, actor)
                .affected_rows();
        });
        // No row changed means that the status left the accepted list, or the row went away, after
        // the checks above. Aborting before the throw ends the transaction without an audit entry.
        if (changed != 1) {
            core::with_context("mark_renewal_verified_closed: rollback on concurrent status change",
                               [&] { tx->abort(); });
            throw core::conflict("renewal " + id + " changed concurrently; re-check state");
        }
        core::with_context("mark_renewal_verified_closed: audit insert", [&] {
            db::audit::insert_audit(*tx, "renewal_verified_closed", actor, renewal->target_id,
                                    detail.dump(), std::nullopt, evidence->serial, std::nullopt,
                                    std::nullopt, std::nullopt, now);
        });
        core::with_context("mark_renewal_verified_closed: commit transaction",
                           [&] { tx->commit(); });
    });
    return *evidence;
}

// Moves a renewal as far towards closed as the recorded certificates and scans prove, and returns
// the status reached, or none for an unknown renewal. Without enough proof it returns the status
// it found, so it can be called again when new scans arrive. No transaction spans the steps: if a
// later one throws, those already written stay.
Opt try_close_renewal_after_install(Pool& pool, const core::RenewalId& renewal_id) {
    auto renewal = get_renewal(pool, renewal_id);
    if (!renewal) return std::nullopt;
    const auto& r = *renewal;
    auto status = canonical_renewal_status(r.status);
    if (status != "issued" && status != "installed" && status != "verified" &&
        status != "action_needed" && status != "closed")
        return status;
    // Without a target and a serial there is nothing to look a certificate up by, so the renewal
    // is left as it is.
    if (r.target_id.empty() || !r.issued_serial || r.issued_serial->empty()) return status;
    // The ack and the scan each spell the serial their own way.
    const auto issued_serial = core::canonical_serial(*r.issued_serial);
    if (!issued_serial) return status;

    // The certificate the renewal installed is known by its fingerprint; a
    // certificate that only shares its serial (another signer's look-alike)
    // proves nothing. Without a known fingerprint only the install's own
    // record, keyed by serial, stands for it.
    const auto issued_fp = issued_certificate_fingerprint(pool, r);
    struct Observed {
        std::string id;
        Opt fingerprint;
    };
    auto observed = query<std::optional<Observed>>(
        pool, "try_close_renewal_after_install: observed cert query",
        [&](pqxx::nontransaction& tx) -> std::optional<Observed> {
            auto res = tx.exec_params(
                std::string(
                    "SELECT id, COALESCE(fingerprint_sha256, fingerprint) AS fp FROM certificates"
                    // An array of targets, so the lookup stays on the target index.
                    " WHERE target_id = ANY (ARRAY(SELECT $1::text UNION ALL SELECT id FROM"
                    " servings WHERE hostname = $3 AND port = $4)) AND ") +
                    kSerialMatches + (issued_fp ? "" : " AND source = 'renewal_ack'") +
                    " ORDER BY discovered_at DESC LIMIT 50",
                r.target_id, *issued_serial, r.hostname, r.port);
            // The rows come newest first, and the fingerprint is tested here and not in SQL
            // because stored fingerprints need normalising before they compare.
            for (const auto& row : res) {
                auto fp = ss::opt_text(row, "fp");
                // With a known fingerprint, a row must carry the same one. Without it the test
                // turns round: a row with a usable SHA-256 is skipped, and only one lacking it,
                // such as an ack that recorded 40 digits, is accepted on its serial.
                if (issued_fp ? sha256_hex(fp) != issued_fp : is_sha256_hex(sha256_hex(fp)))
                    continue;
                return Observed{row["id"].as<std::string>(), fp};
            }
            return std::nullopt;
        });
    if (!observed) return status;
    // A row that the renewal already names as its certificate_id is not a new certificate, so it
    // proves no progress.
    if (r.certificate_id && !r.certificate_id->empty() && *r.certificate_id == observed->id)
        return status;

    const std::string& id = renewal_id.str();
    // Written before any scan is consulted, so new_cert_id stays set even when the checks below
    // return early.
    core::with_context("update_renewal_new_cert", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE renewals SET new_cert_id = $2 WHERE id = $1::uuid", id,
                           observed->id);
        });
    });
    // Does nothing for a renewal already verified or closed. It tests the status read at the
    // start, which is not refreshed when an install is recorded further down.
    auto mark_verified = [&] {
        if (status != "verified" && status != "closed")
            mark_renewal_verified(pool, renewal_id, std::string("observed_scan_cert"),
                                  std::string("closure_check"));
    };

    // Both callers run this after mark_renewal_closed, so the detail is set on a renewal that has
    // already been closed.
    auto close_single_vantage = [&] {
        merge_renewal_metadata(pool, renewal_id, {{"closure_vantage", "internal_only"}});
        update_renewal_status_detail(pool, renewal_id, "closed_single_vantage");
    };
    // A name such as *.example.com cannot itself be connected to, so no scan is asked for and the
    // close carries no score.
    if (r.hostname && r.hostname->size() >= 2 && r.hostname->compare(0, 2, "*.") == 0) {
        // Nothing but the install's acknowledgement says a wildcard is in place.
        if (status == "issued") return status;
        mark_verified();
        mark_renewal_closed(pool, renewal_id, std::nullopt, std::string("closure_check"));
        close_single_vantage();
        return std::string("closed");
    }

    // Takes the latest stage on record: with an install at 12:00 and an issue at 11:50, scans
    // count from 12:00. Earlier scans could still show what was served before.
    const auto& window_start =
        r.installed_at ? *r.installed_at : (r.issued_at ? *r.issued_at : r.started_at);
    // Decides which vantage may close the renewal. One external scan of the target or its
    // endpoint, at any time, means that the closing scan must be external too.
    bool external = query<bool>(
        pool, "try_close_renewal_after_install: external eligibility",
        [&](pqxx::nontransaction& tx) {
            return tx
                .exec_params(
                    "SELECT EXISTS (SELECT 1 FROM scans WHERE vantage = 'external' AND"
                    " (target_id = $1 OR (hostname = $2 AND port = $3)))",
                    r.target_id, r.hostname, r.port)[0][0]
                .as<bool>();
        });

    // Only a scan serving the installed certificate proves the install took
    // (the install's own record would otherwise do), for the verified step as
    // for the close. An install recorded without a SHA-256 fingerprint is
    // matched by serial alone, as before.
    const auto& wanted = issued_fp;
    const bool by_fingerprint = wanted.has_value();
    struct Scored {
        std::optional<std::int32_t> score;
        std::string vantage;
    };
    // The newest scan since the window start that serves the certificate;
    // `scored` keeps to the scored scans of the closing vantage.
    auto proving_scan = [&](bool scored) {
        return query<std::optional<Scored>>(
            pool, "try_close_renewal_after_install: latest scan query",
            [&](pqxx::nontransaction& tx) -> std::optional<Scored> {
                // With a fingerprint up to 200 rows are fetched, because the match is made in the
                // loop below and newer scans may show another certificate. Without one the first
                // row is taken as it is, so one is enough.
                auto res = tx.exec_params(
                    std::string("SELECT score, vantage, cert_info FROM scans WHERE (target_id = $1"
                                " OR (hostname = $2 AND port = $3)) AND scanned_at >= $4") +
                        (scored ? " AND score IS NOT NULL" : "") +
                        (scored && external ? " AND vantage = 'external'" : "") +
                        " ORDER BY scanned_at DESC LIMIT " + (by_fingerprint ? "200" : "1"),
                    r.target_id, r.hostname, r.port, window_start);
                for (const auto& row : res) {
                    if (by_fingerprint) {
                        auto info = ss::opt_text(row, "cert_info");
                        if (!info) continue;
                        // Parsing with exceptions off turns broken JSON into a discarded value,
                        // which is not an object; such a scan is skipped and does not end the
                        // search.
                        auto parsed = nlohmann::json::parse(*info, nullptr, false);
                        if (!parsed.is_object() || !parsed.contains("fingerprint_sha256") ||
                            !parsed["fingerprint_sha256"].is_string() ||
                            normalize_fingerprint(
                                parsed["fingerprint_sha256"].get<std::string>()) != wanted)
                            continue;
                    }
                    std::optional<std::int32_t> score;
                    // The score can be null only when unscored scans are allowed; a scan used for
                    // closing has one.
                    if (!row["score"].is_null()) score = row["score"].as<std::int32_t>();
                    return Scored{score, row["vantage"].as<std::string>()};
                }
                return std::nullopt;
            });
    };
    if (status != "verified" && status != "closed") {
        // For the verified step a scan of either vantage will do, scored or not. Without one
        // nothing is marked, and the caller gets back the status it started from.
        if (!proving_scan(false)) return status;
        // Served is installed, also when the install's acknowledgement was lost.
        if (status == "issued")
            mark_renewal_installed(pool, renewal_id, std::string("system:closure_check"),
                                   std::string("closure_check"));
        // Comes after the install is recorded, so that an issued renewal passes through installed
        // on its way to verified.
        mark_verified();
    }
    // Closing asks for more than verifying: the scan needs a score, and must be external where
    // external scans exist. If only an internal scan shows the new certificate on an endpoint also
    // scanned from outside, an installed renewal becomes verified and goes no further.
    auto latest = proving_scan(true);
    if (!latest) return std::string("verified");

    mark_renewal_closed(pool, renewal_id, latest->score, std::string("closure_check"));
    // Records which side saw the certificate. A close on an internal scan also gets the
    // single-vantage detail, as the wildcard close does.
    if (latest->vantage == "external") {
        merge_renewal_metadata(pool, renewal_id, {{"closure_vantage", "external"}});
    } else {
        close_single_vantage();
    }
    return std::string("closed");
}

}  // namespace db::renewals
