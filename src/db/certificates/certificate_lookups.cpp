/*
 * Looks up certificate records and the names they carry, starting from an id, a fingerprint, a
 * target, an observation or a host and port. For a host, SQL gathers candidate rows broadly and
 * the C++ code then applies the coverage test, folds the rows of one certificate together and
 * orders the result. The single-certificate check repeats the same scope and coverage rules, so a
 * change to one belongs in the other too. Identity lookups by fingerprint all end in one batch
 * query. Hostnames are made canonical before they are compared or bound.
 */
#include "db/certificates/certificate_lookups.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/name_keys.hpp"

namespace db::certificates {

namespace ss = db::store_support;

namespace {

// The newest scans of a name that the served certificate is looked for in.
constexpr int kServedScanWindow = 64;

// The columns of a single record; issuer_dn and vesko_id are not among them.
constexpr const char* kRecordColumns =
    "id, target_id, serial, fingerprint, subject, issuer, not_before, not_after, sans, key_type,"
    " authority_key_identifier_hex, serial_der_hex, ari_cert_id, source, cert_file_path,"
    " discovered_at, fingerprint_sha256, agent_id, revoked, revoked_at, revoke_reason";

// A JSON SAN array holds the quoted host exactly when the host is an entry.
std::string json_quoted(const std::string& host) {
    // The surrounding quotes force a whole-entry match: "b.example" with its quotes does not occur
    // in a list that holds just "a.b.example".
    return "\"" + host + "\"";
}

// The same two sources are spelled out in the SQL of list_certificates_for_hostname_scoped; the
// lists must stay equal or the listing and the membership check will disagree. A record without a
// source does not count.
bool is_vesko_sourced(const std::optional<std::string>& source) {
    return source && (*source == "agent_discovery" || *source == "renewal_ack");
}

// The subject is lowered here but the SAN text is searched as stored, so the host must arrive in
// canonical form. The SQL listing makes the same two tests with lower() and strpos().
bool names_host_exactly(const CertificateRow& c, const std::string& host) {
    return ss::lower(c.subject) == host ||
           (c.sans && c.sans->find(json_quoted(host)) != std::string::npos);
}

std::optional<IdentityWireDomains> identity_row(Pool& pool, const std::string& fingerprint) {
    auto found = identities_for_fingerprints(pool, {fingerprint});
    if (found.empty()) return std::nullopt;
    // The map is local and about to go, so its single value is moved out, not copied.
    return std::move(found.begin()->second);
}

}  // namespace

void to_json(nlohmann::json& j, const CertFile& f) {
    j = nlohmann::json{{"path", f.path}, {"shape", f.shape}, {"cert_count", f.cert_count}};
}

// nlohmann::json finds this pair by argument-dependent lookup. The keys must match those written
// by to_json, since at() throws on a missing one.
void from_json(const nlohmann::json& j, CertFile& f) {
    j.at("path").get_to(f.path);
    j.at("shape").get_to(f.shape);
    j.at("cert_count").get_to(f.cert_count);
}

std::optional<CertificateRow> get_certificate(Pool& pool, const std::string& id) {
    return core::with_context("get_certificate", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<CertificateRow> {
            auto r = tx.exec_params(
                std::string("SELECT ") + kRecordColumns + " FROM certificates WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            return row_to_certificate(r[0]);
        });
    });
}

std::optional<IdentityWireDomains> identity_and_wire_domains_for_fingerprint(
    Pool& pool, const std::string& fingerprint) {
    return identity_row(pool, fingerprint);
}

// Same lookup as the function above, with the wire domains left out of the result.
std::optional<IdentityNames> identity_for_fingerprint(Pool& pool, const std::string& fingerprint) {
    auto r = identity_row(pool, fingerprint);
    if (!r) return std::nullopt;
    return IdentityNames{std::move(r->identity_key), std::move(r->names)};
}

// Fingerprints match exactly against a column whose values carry the "sha256:" prefix, as the join
// in served_certificate_names shows, so bare hex finds nothing. A fingerprint without an identity
// has no entry, and one given twice still yields one.
std::unordered_map<std::string, IdentityWireDomains> identities_for_fingerprints(
    Pool& pool, const std::vector<std::string>& fingerprints) {
    std::unordered_map<std::string, IdentityWireDomains> out;
    if (fingerprints.empty()) return out;
    return core::with_context("identity_for_fingerprint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Per fingerprint its most recently updated identity.
            auto r = tx.exec_params(
                "SELECT DISTINCT ON (fingerprint_sha256) fingerprint_sha256, identity_key, subject,"
                " sans FROM cert_identities WHERE fingerprint_sha256 = ANY($1::text[])"
                " ORDER BY fingerprint_sha256, updated_at DESC",
                ss::text_array(fingerprints));
            for (const auto& row : r) {
                auto subject = row["subject"].as<std::string>();
                auto sans = ss::nullable_text(row["sans"]);
                out.emplace(row["fingerprint_sha256"].as<std::string>(),
                            IdentityWireDomains{row["identity_key"].as<std::string>(),
                                                certificate_names(subject, sans),
                                                certificate_wire_domains(subject, sans)});
            }
            return out;
        });
    });
}

// Candidates come by two routes: records whose target was scanned under this host and port, and
// agent or renewal records that name the host. With a vesko_id given, records of another one are
// excluded but those without any remain; with none given there is no such limit. A record lacking
// a file path borrows the most recently observed unretired one from a record with the same serial,
// issuer and vesko_id.
std::vector<CertificateRow> list_certificates_for_hostname_scoped(
    Pool& pool, std::string_view hostname, std::int32_t port,
    const std::optional<std::string>& vesko_id) {
    auto host = ss::canonical_hostname(hostname);
    // Every matching row, each certificate (serial and issuer) together and
    // its preferred row first; the merge below folds the rest into it.
    const std::string sql =
        "SELECT c.id, c.target_id, c.serial, c.fingerprint, c.subject, c.issuer, c.not_before,"
        " c.not_after, c.sans, c.key_type, c.authority_key_identifier_hex, c.serial_der_hex,"
        " c.ari_cert_id, c.source, COALESCE(c.cert_file_path, ("
        "   SELECT o.cert_file_path FROM certificates o WHERE o.id <> c.id"
        "   AND o.serial = c.serial AND o.issuer = c.issuer"
        "   AND o.vesko_id IS NOT DISTINCT FROM c.vesko_id AND o.cert_file_path IS NOT NULL"
        "   AND o.cert_file_path_retired_at IS NULL"
        "   ORDER BY COALESCE(o.last_observed_at, o.discovered_at) DESC LIMIT 1)) AS "
        "cert_file_path,"
        " c.discovered_at, c.vesko_id, c.fingerprint_sha256, c.agent_id, c.revoked, c.revoked_at,"
        " c.revoke_reason, c.issuer_dn"
        " FROM certificates c"
        " WHERE (c.target_id IN (SELECT s.target_id FROM scans s WHERE s.hostname = $1"
        "   AND s.port = $2 AND s.target_id IS NOT NULL)"
        "  OR (c.source IN ('agent_discovery', 'renewal_ack')"
        "   AND (lower(c.subject) = $1 OR strpos(c.sans, $3) > 0)))"
        " AND ($4::text IS NULL OR c.vesko_id = $4 OR c.vesko_id IS NULL)";
    // The same rows, found through the scans' targets and the names index
    // instead of a pass over every certificate.
    const auto keys = name_keys::keys_for({host});
    // The extra condition is joined with AND, so it can narrow the result but not widen it. A new
    // route added to the statement above also needs a way through this filter, or its rows vanish
    // whenever keys exist.
    const std::string scoped =
        sql +
        " AND c.id = ANY(ARRAY(SELECT o.id FROM certificate_observations o WHERE o.target_id ="
        " ANY(ARRAY(SELECT s.target_id FROM scans s WHERE s.hostname = $1 AND s.port = $2"
        " AND s.target_id IS NOT NULL)) OR " +
        name_keys::identity_among("o.identity_key", "$5") + "))";
    auto rows = core::with_context(
        vesko_id ? "list_certificates_for_hostname_scoped" : "list_certificates_for_hostname", [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) {
                // PostgreSQL rejects a parameter count that differs from the statement's, so the
                // text without $5 gets four values and the scoped one five. With no name keys to
                // search by, the full statement runs.
                auto r = keys.empty() ? tx.exec_params(sql, host, port, json_quoted(host), vesko_id)
                                      : tx.exec_params(scoped, host, port, json_quoted(host),
                                                       vesko_id, ss::text_array(keys));
                std::vector<CertificateRow> out;
                out.reserve(r.size());
                for (const auto& row : r) out.push_back(row_to_certificate(row));
                return out;
            });
        });

    // The preferred row of a certificate: a renewal acknowledgement, then one
    // with a path (smallest path first).
    auto preferred = [](const CertificateRow& a, const CertificateRow& b) {
        // Serial and issuer lead the ordering so that rows of one certificate end up adjacent; the
        // merge compares each row with just the last one kept.
        if (a.serial != b.serial) return a.serial < b.serial;
        if (a.issuer != b.issuer) return a.issuer < b.issuer;
        bool ra = a.source == std::optional<std::string>("renewal_ack");
        bool rb = b.source == std::optional<std::string>("renewal_ack");
        if (ra != rb) return ra;
        if (a.cert_file_path.has_value() != b.cert_file_path.has_value())
            return a.cert_file_path.has_value();
        // Past the previous test both rows have a path or both lack one, so checking one side is
        // enough before dereferencing both.
        if (a.cert_file_path && *a.cert_file_path != *b.cert_file_path)
            return *a.cert_file_path < *b.cert_file_path;
        return false;
    };
    std::stable_sort(rows.begin(), rows.end(), preferred);

    // One record per certificate. Serials are only unique per issuer, so two
    // issuers' certificates with the same serial stay apart.
    std::vector<CertificateRow> merged;
    for (auto& c : rows) {
        // Coverage is tested before folding, so a row that does not cover the host neither becomes
        // the kept record nor lends it a path or identifier.
        if (!cert_covers_hostname(c, host)) continue;
        if (!merged.empty() && merged.back().serial == c.serial &&
            merged.back().issuer == c.issuer) {
            auto& kept = merged.back();
            // rfind with position 0 is a prefix test. A kept "ab12" followed by "sha256:cd34"
            // takes the latter; once the prefix is there, later rows no longer change it.
            if (kept.fingerprint.rfind("sha256:", 0) != 0 && c.fingerprint.rfind("sha256:", 0) == 0)
                kept.fingerprint = c.fingerprint;
            // Gaps alone are filled, so the first row in preference order that has a value
            // supplies it. A renewal acknowledgement without a path thus stays the kept record and
            // takes the path of the next row that has one.
            if (!kept.cert_file_path) kept.cert_file_path = c.cert_file_path;
            if (!kept.ari_cert_id) kept.ari_cert_id = c.ari_cert_id;
            continue;
        }
        merged.push_back(std::move(c));
    }
    // The latest expiry comes first. Serial and issuer settle ties, and since no two merged
    // records share both, the order is fully determined.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        if (a.not_after != b.not_after) return a.not_after > b.not_after;
        if (a.serial != b.serial) return a.serial < b.serial;
        return a.issuer < b.issuer;
    });
    return merged;
}

// Rows are returned as stored, newest discovery first; unlike the hostname listing, several
// records of one certificate are not folded.
std::vector<CertificateRow> list_certificates_for_target(Pool& pool, const std::string& target_id) {
    return core::with_context("list_certificates_for_target", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(std::string("SELECT ") + kRecordColumns +
                                        " FROM certificates WHERE target_id = $1"
                                        " ORDER BY discovered_at DESC",
                                    target_id);
            std::vector<CertificateRow> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(row_to_certificate(row));
            return out;
        });
    });
}

// The window is cut before the join to cert_identities: each arm looks at its 64 newest scans and
// takes the newest whose fingerprint has an identity. If the latest scan has none and the one
// before it does, the earlier one answers; if none of the 64 does, that arm is empty even when an
// older scan would match.
std::optional<ServedNames> served_certificate_names(Pool& pool, std::string_view hostname) {
    auto host = ss::canonical_hostname(hostname);
    return core::with_context("served_certificate_names", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<ServedNames> {
            // Within the newest window of the name's scans, and a bystander's
            // (an agent that neither holds nor declares the name) only when no
            // other scan answers: another agent's scans of the name neither
            // change nor slow the answer.
            static const auto newest = [](const char* bystander) {
                // The argument is spliced into the SQL as a literal, so it has to be a fixed word
                // such as the two used below; the hostname is bound as $1.
                return std::string(
                           "(SELECT ci.subject, ci.sans FROM (SELECT w.id, w.scanned_at,"
                           " w.cert_info FROM scans w WHERE lower(w.hostname) = $1 AND"
                           " w.bystander = ") +
                       bystander + " ORDER BY w.scanned_at DESC, w.id DESC LIMIT " +
                       std::to_string(kServedScanWindow) +
                       ") s JOIN cert_identities ci ON ci.fingerprint_sha256 = 'sha256:' ||"
                       " (cert_info_json(s.cert_info)->>'fingerprint_sha256')"
                       " ORDER BY s.scanned_at DESC, s.id DESC LIMIT 1)";
            };
            static const std::string sql = "SELECT * FROM (" + newest("false") + " UNION ALL " +
                                           newest("true") + ") a LIMIT 1";
            auto r = tx.exec_params(sql, host);
            if (r.empty()) return std::nullopt;
            // The subject is trimmed and lowered first, so the returned subject and the names
            // built from it start from the same text.
            auto subject = ss::lower(ss::trim(r[0]["subject"].as<std::string>()));
            auto names = certificate_names(subject, ss::nullable_text(r[0]["sans"]));
            return ServedNames{std::move(subject), std::move(names)};
        });
    });
}

// The checks run from cheap to costly, and the database is reached just for records that need a
// scan as evidence. A differing vesko_id rules a record out only when both sides have one, the
// same rule as in the listing.
bool certificate_belongs_to_hostname(Pool& pool, const CertificateRow& cert,
                                     std::string_view hostname, std::int32_t port,
                                     const std::optional<std::string>& vesko_id) {
    if (vesko_id && cert.vesko_id && *cert.vesko_id != *vesko_id) return false;
    auto host = ss::canonical_hostname(hostname);
    if (!cert_covers_hostname(cert, host)) return false;
    // A Vesko-reported certificate names the host itself; a wildcard is not enough.
    if (is_vesko_sourced(cert.source)) return names_host_exactly(cert, host);
    // Without a target there is nothing to match against the scans of the host and port.
    if (!cert.target_id) return false;
    return core::with_context("certificate_belongs_to_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT count(*) FROM scans WHERE hostname = $1 AND port = $2 AND target_id = $3",
                host, port, *cert.target_id);
            return r[0][0].as<std::int64_t>() > 0;
        });
    });
}

std::vector<AcmeAccountListRow> list_acme_accounts(Pool& pool) {
    return core::with_context("acme_accounts list", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec("SELECT id, email, creds_enc FROM acme_accounts ORDER BY id");
            std::vector<AcmeAccountListRow> out;
            out.reserve(r.size());
            for (const auto& row : r) {
                // binarystring decodes the bytea column and str() copies it by length, so zero
                // bytes in the credentials survive. The value is handed on as stored.
                pqxx::binarystring creds(row["creds_enc"]);
                out.push_back(
                    {row["id"].as<std::string>(), row["email"].as<std::string>(), creds.str()});
            }
            return out;
        });
    });
}

// Goes from the observation to its identity key and then to the newest observation sharing that
// key that has a path, so the path may come from a different observation than the one asked about.
// Observations without a vesko_id count as well. An unknown id makes the subquery null, which
// equals nothing, and the result is none.
std::optional<std::string> path_for_observation_identity(Pool& pool,
                                                         const std::string& observation_id,
                                                         const std::string& vesko_id) {
    return core::with_context("path_for_observation_identity", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = cached(tx,
                            "SELECT o.cert_file_path FROM certificate_observations o"
                            " WHERE o.identity_key = (SELECT identity_key FROM"
                            " certificate_observations WHERE id = $1)"
                            " AND o.cert_file_path IS NOT NULL"
                            " AND (o.vesko_id = $2 OR o.vesko_id IS NULL)"
                            " ORDER BY o.discovered_at DESC, o.id DESC LIMIT 1",
                            observation_id, vesko_id);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

}  // namespace db::certificates
