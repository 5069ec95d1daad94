/*
 * Turns sightings of certificates into rows of two tables: cert_identities holds what is true of a
 * certificate itself, certificate_observations holds where it was seen, with its file path and
 * revocation state. A sighting's fingerprint text becomes an identity key, the identity is
 * upserted, and an existing observation with the same target and Vesko is refreshed or a new one
 * inserted. Reports with many sightings take a batched route that has to give the same result as
 * recording them one after another, and it falls back to that when sightings could affect each
 * other. The rest compares name sets, retires or corrects file paths, marks revocations and lists
 * the inventory. Serials are canonicalised before a key is derived, because the key can be the
 * serial itself.
 */
#include "db/certificates/certificates.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/certificate_lookups.hpp"

namespace db::certificates {

namespace ss = db::store_support;

namespace {

// For columns that must hold a value: pqxx throws when the field is NULL or the result has no
// column of that name, so a query that forgets one fails at once.
std::string req_text(const pqxx::row& row, const char* name) {
    return row[name].as<std::string>();
}

// SAN entries when the text is a JSON array of strings; otherwise none.
std::vector<std::string> san_entries(const std::optional<std::string>& sans) {
    // It is all or nothing: one element that is not a string drops the entries already collected,
    // so ["a.example", 5] gives an empty list and not just a.example. Callers then treat the
    // certificate as having no SANs.
    std::vector<std::string> out;
    if (!sans) return out;
    // The false argument turns off parse exceptions, so malformed text comes back as a discarded
    // value and is handled as no entries.
    auto j = nlohmann::json::parse(*sans, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Tells a subject that can be used as a domain from a free-form common name. "*.example.com"
// passes; "Example CA" fails for lack of a dot, and "Example Inc. CA" fails on its spaces. It
// checks length and characters, not label structure.
bool looks_like_dns_name(const std::string& s) {
    if (s.empty() || s.size() > 253 || s.find('.') == std::string::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '*' || c == '-' || c == '.' || c == '_';
    });
}

// Keeps the order and any duplicates of the names that stay. The comparison ignores ASCII case, so
// neither list has to be lower-cased first.
std::vector<std::string> without_ignored(const std::vector<std::string>& names,
                                         const std::vector<std::string>& ignored) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        bool skip = std::any_of(ignored.begin(), ignored.end(),
                                [&](const std::string& i) { return ss::ascii_iequals(n, i); });
        if (!skip) out.push_back(n);
    }
    return out;
}

}  // namespace

// Columns read directly by name have to be in the caller's select list. Those read through
// opt_text include issuer_dn and vesko_id, which some look-ups leave out of theirs.
CertificateRow row_to_certificate(const pqxx::row& row) {
    CertificateRow c;
    c.id = req_text(row, "id");
    c.serial = req_text(row, "serial");
    c.fingerprint = req_text(row, "fingerprint");
    c.subject = req_text(row, "subject");
    c.issuer = req_text(row, "issuer");
    c.not_before = req_text(row, "not_before");
    c.not_after = req_text(row, "not_after");
    c.discovered_at = req_text(row, "discovered_at");
    c.revoked = row["revoked"].as<bool>();
    c.revoked_at = ss::nullable_text(row["revoked_at"]);
    c.revoke_reason = ss::nullable_text(row["revoke_reason"]);
    c.target_id = ss::opt_text(row, "target_id");
    c.issuer_dn = ss::opt_text(row, "issuer_dn");
    c.sans = ss::opt_text(row, "sans");
    c.key_type = ss::opt_text(row, "key_type");
    c.authority_key_identifier_hex = ss::opt_text(row, "authority_key_identifier_hex");
    c.serial_der_hex = ss::opt_text(row, "serial_der_hex");
    c.ari_cert_id = ss::opt_text(row, "ari_cert_id");
    c.source = ss::opt_text(row, "source");
    c.cert_file_path = ss::opt_text(row, "cert_file_path");
    c.vesko_id = ss::opt_text(row, "vesko_id");
    c.fingerprint_sha256 = ss::opt_text(row, "fingerprint_sha256");
    c.agent_id = ss::opt_text(row, "agent_id");
    return c;
}

// The subject comes first unless it is blank, followed by the SANs in certificate order without
// repeats. Subject "A.example" with SANs ["a.example","b.example"] gives a.example, b.example.
// Lower-casing here matters because names_cover_hostname compares bytes.
std::vector<std::string> certificate_names(std::string_view subject,
                                           const std::optional<std::string>& sans) {
    std::vector<std::string> out;
    if (!ss::trim(subject).empty()) out.push_back(ss::lower(subject));
    for (const auto& e : san_entries(sans)) {
        auto l = ss::lower(e);
        if (!contains(out, l)) out.push_back(std::move(l));
    }
    return out;
}

// Gives a form that can be compared with ==: two certificates listing the same names in a
// different order yield equal vectors. Names whose canonical form is empty are dropped.
std::vector<std::string> certificate_name_set(std::string_view subject,
                                              const std::optional<std::string>& sans) {
    std::vector<std::string> out;
    auto s = ss::canonical_hostname(subject);
    if (!s.empty()) out.push_back(s);
    for (const auto& e : san_entries(sans)) {
        auto l = ss::canonical_hostname(e);
        if (!l.empty()) out.push_back(std::move(l));
    }
    // Sorting has to come first, since std::unique removes only neighbouring duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// With SAN entries present the subject is ignored, even if the SANs do not contain it; the subject
// counts only as a fallback. That differs from certificate_names, which merges both. The result
// has at least one element, and that element can be blank when the subject is.
std::vector<std::string> certificate_coverage_names(std::string_view subject,
                                                    const std::optional<std::string>& sans) {
    auto entries = san_entries(sans);
    std::vector<std::string> out;
    if (entries.empty()) {
        out.push_back(ss::lower(subject));
        return out;
    }
    for (const auto& e : entries) out.push_back(ss::lower(e));
    return out;
}

// Yields the SANs in their own order, with the subject moved to the front if it is one of them. A
// subject missing from the SANs is not added. Without usable SANs the subject stands in, provided
// it looks like a DNS name; otherwise the result is empty.
std::vector<std::string> certificate_wire_domains(std::string_view subject,
                                                  const std::optional<std::string>& sans) {
    auto subj = ss::canonical_hostname(subject);
    std::vector<std::string> out;
    for (const auto& e : san_entries(sans)) {
        auto l = ss::canonical_hostname(e);
        if (l.empty() || contains(out, l)) continue;
        out.push_back(std::move(l));
    }
    if (!out.empty()) {
        auto it = std::find(out.begin(), out.end(), subj);
        // Rotating the range up to and including the match shifts the earlier names by one and
        // keeps their order: a, b, c with subject c becomes c, a, b. A swap would give c, b, a.
        if (it != out.end()) std::rotate(out.begin(), it, it + 1);
        return out;
    }
    if (looks_like_dns_name(subj)) out.push_back(subj);
    return out;
}

// A name covers the host by being equal to it or by a leading "*." that stands for exactly one
// label. The comparison is case-sensitive, so both sides must already be in the same case. An
// empty name list covers nothing.
bool names_cover_hostname(const std::vector<std::string>& names, std::string_view host) {
    for (const auto& name : names) {
        if (name == host) return true;
        if (name.size() >= 2 && name[0] == '*' && name[1] == '.') {
            std::string_view suffix = std::string_view(name).substr(2);
            // Guards the subtraction below: the sizes are unsigned, so a host no longer than the
            // suffix would wrap around. It also keeps "*.example.com" from covering "example.com"
            // itself.
            if (host.size() <= suffix.size()) continue;
            if (host.substr(host.size() - suffix.size()) != suffix) continue;
            auto dot = host.size() - suffix.size() - 1;
            if (host[dot] != '.') continue;
            if (host.substr(0, dot).find('.') == std::string_view::npos) return true;
        }
    }
    return false;
}

bool subject_or_sans_cover_hostname(std::string_view subject,
                                    const std::optional<std::string>& sans, std::string_view host) {
    return names_cover_hostname(certificate_names(subject, sans), host);
}

bool cert_covers_hostname(const CertificateRow& cert, std::string_view host) {
    return subject_or_sans_cover_hostname(cert.subject, cert.sans, host);
}

bool name_set_supersedes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (!b.empty()) {
        if (a.empty()) return false;
        for (const auto& n : b)
            if (!contains(a, n)) return false;
    }
    for (const auto& n : a)
        if (!names_cover_hostname(b, n)) return false;
    return true;
}

// The ignored names are taken out of b alone; a is used as given. With a = {x.org}, b = {x.org,
// y.org} and y.org ignored, b shrinks to {x.org} and the result is true, where the plain
// comparison would fail on y.org.
bool name_set_supersedes_modulo(const std::vector<std::string>& a,
                                const std::vector<std::string>& b,
                                const std::vector<std::string>& ignored) {
    return name_set_supersedes(a, without_ignored(b, ignored));
}

// Both sides are lower-cased because the coverage test is case-sensitive. The result keeps the
// order of required, in lower case, and repeats a name that required repeats. An empty covering
// list returns everything required.
std::vector<std::string> uncovered_names(const std::vector<std::string>& covering,
                                         const std::vector<std::string>& required) {
    std::vector<std::string> cov;
    for (const auto& c : covering) cov.push_back(ss::lower(c));
    std::vector<std::string> out;
    for (const auto& r : required) {
        auto l = ss::lower(r);
        if (!names_cover_hostname(cov, l)) out.push_back(std::move(l));
    }
    return out;
}

std::vector<std::string> uncovered_names_modulo(const std::vector<std::string>& covering,
                                                const std::vector<std::string>& required,
                                                const std::vector<std::string>& ignored) {
    return uncovered_names(covering, without_ignored(required, ignored));
}

// Splits a reference into either a fingerprint or a prefixed identity, so at most one of the two
// is filled. "scan:" and "fs:" references carry no digest and leave the fingerprint empty; later
// code reads that emptiness as "digest unknown". A blank reference leaves both unset.
FingerprintAndIdentity certificate_fingerprint_and_identity(std::string_view reference) {
    auto t = ss::trim(reference);
    FingerprintAndIdentity out;
    if (t.rfind("scan:", 0) == 0) {
        out.certificate_identity = t;
        out.certificate_identity_source = "scan";
    } else if (t.rfind("fs:", 0) == 0) {
        out.certificate_identity = t;
        out.certificate_identity_source = "fs";
    } else {
        // One certificate, one identity: whatever spelling of its digest.
        auto canonical = core::canonical_sha256_fingerprint(t);
        // Text that is not a recognised SHA-256 digest is kept as trimmed, so it still works as a
        // key, but different spellings of it remain different identities.
        out.fingerprint = canonical ? std::move(*canonical) : std::string(t);
    }
    return out;
}

// The order is from strongest to weakest: digest, then the scan or fs reference, then the bare
// serial. The serial must have gone through identity_serial already, or two spellings of one
// number would become two keys.
std::string identity_key_for(const FingerprintAndIdentity& parts, const std::string& serial) {
    if (!parts.fingerprint.empty()) return parts.fingerprint;
    if (parts.certificate_identity) return *parts.certificate_identity;
    return serial;
}

bool is_archive_path(std::string_view path) {
    return path.find("/backups/archive/") != std::string_view::npos;
}

std::string like_escape(std::string_view text) {
    return ss::like_escape(text);
}
std::string new_id() {
    return ss::new_uuid();
}
std::string now_iso() {
    return ss::now_iso();
}

// --- writes --------------------------------------------------------------

namespace {

// A time that cannot be canonicalised is stored as the trimmed text and does not fail the
// sighting. Readers therefore cannot count on each stored time being in canonical form.
std::string time_or_trimmed(const std::string& t) {
    auto c = ss::canonical_timestamp(t);
    return c ? *c : ss::trim(t);
}

// What recording an identity again changes, for one sighting and for a
// report's alike.
const std::string kIdentityUpsert =
    "ON CONFLICT (identity_key) DO UPDATE SET"
    " fingerprint = EXCLUDED.fingerprint, serial = EXCLUDED.serial,"
    " subject = EXCLUDED.subject, not_before = EXCLUDED.not_before,"
    " not_after = EXCLUDED.not_after,"
    " issuer = CASE WHEN EXCLUDED.issuer = '' THEN cert_identities.issuer"
    " ELSE EXCLUDED.issuer END,"
    " fingerprint_sha256 = COALESCE(EXCLUDED.fingerprint_sha256,"
    " cert_identities.fingerprint_sha256),"
    " issuer_dn = COALESCE(EXCLUDED.issuer_dn, cert_identities.issuer_dn),"
    " sans = COALESCE(EXCLUDED.sans, cert_identities.sans),"
    " key_type = COALESCE(EXCLUDED.key_type, cert_identities.key_type),"
    " updated_at = canonical_now()";

// The statements cast this value to uuid, and a Vesko id that is not a UUID would make the whole
// statement fail, so it becomes no agent here. A valid UUID missing from agents is handled in the
// SQL, where the sub-select yields NULL.
std::optional<std::string> agent_candidate(const std::optional<std::string>& vesko_id) {
    if (!vesko_id) return std::nullopt;
    return core::parse_uuid(*vesko_id);
}

// Writes the look-up's parameters into sql: identity key, fingerprint,
// serial, certificate identity, target, Vesko, issuer, in that order.
std::string with_lookup_params(std::string sql, const std::vector<std::string>& n) {
    // The tokens are exactly three characters, which the replace below relies on. The caller must
    // pass seven texts in this order, and none may contain a token, because the search resumes at
    // the place just replaced and would find it again without end.
    const std::pair<const char*, const std::string*> names[] = {
        {"{k}", &n[0]}, {"{f}", &n[1]}, {"{s}", &n[2]}, {"{c}", &n[3]},
        {"{t}", &n[4]}, {"{v}", &n[5]}, {"{i}", &n[6]}};
    for (const auto& [token, value] : names)
        for (auto at = sql.find(token); at != std::string::npos; at = sql.find(token, at))
            sql.replace(at, 3, *value);
    return sql;
}

// The observations a sighting may refer to, as the CTEs "keys" and "cand".
// Each way of matching is its own indexed branch; one OR over them would
// scan every observation. The observations are read key by key (OFFSET 0
// keeps that order): a plan made while the tables were nearly empty would
// otherwise scan them whole.
constexpr const char* kCandidateCtes =
    "keys AS (SELECT {k}::text AS k"
    " UNION SELECT identity_key FROM cert_identities WHERE {f} <> '' AND fingerprint = {f}"
    " UNION SELECT identity_key FROM cert_identities"
    " WHERE serial = {s} AND ({i} = '' OR issuer = {i})),"
    " cand AS (SELECT o.id, o.identity_key, o.target_id, o.vesko_id FROM keys CROSS JOIN LATERAL"
    " (SELECT o.id, o.identity_key, o.target_id, o.vesko_id FROM certificate_observations o"
    " WHERE o.identity_key = keys.k OFFSET 0) AS o"
    " UNION SELECT o.id, o.identity_key, o.target_id, o.vesko_id"
    " FROM certificate_observations o"
    " WHERE {c}::text IS NOT NULL AND o.certificate_identity = {c})";

// The observation look-up after "WITH ", its parameters numbered as given
// (see with_lookup_params).
std::string find_observation_ctes(const std::vector<std::string>& n) {
    // Target and Vesko must agree with the sighting, and IS NOT DISTINCT FROM lets a missing value
    // match a missing one, which = would not. Among several candidates the one already under the
    // right identity key wins, then the lowest id, so repeated look-ups settle on the same row.
    return with_lookup_params(
        std::string(kCandidateCtes) +
            " SELECT id, identity_key FROM cand"
            " WHERE target_id IS NOT DISTINCT FROM {t} AND vesko_id IS NOT DISTINCT FROM {v}"
            " ORDER BY (identity_key = {k}) DESC, id LIMIT 1",
        n);
}

std::optional<FoundObservation> found_from(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    return FoundObservation{r[0]["id"].as<std::string>(), r[0]["identity_key"].as<std::string>()};
}

// Records the identity and looks its observation up in one statement. The
// look-up reads the rows as they stood before: only the identity itself
// changes, and it is matched by key anyway.
std::optional<FoundObservation> upsert_identity_and_find(Exec ex, const std::string& key,
                                                         const FingerprintAndIdentity& fp,
                                                         const Sighting& s) {
    // An unknown digest is passed as NULL, not as empty text, because the upsert keeps the stored
    // fingerprint_sha256 only through COALESCE; an empty string would overwrite it.
    std::optional<std::string> sha =
        fp.fingerprint.empty() ? std::nullopt : std::optional<std::string>(fp.fingerprint);
    // A blank issuer DN counts as absent for the same reason: NULL keeps the one already stored.
    std::optional<std::string> issuer_dn;
    if (s.issuer_dn) {
        auto t = ss::trim(*s.issuer_dn);
        if (!t.empty()) issuer_dn = t;
    }
    // Parameters 1 to 11 fill the identity row and 12 to 14 are the certificate identity, target
    // and Vesko. The look-up reuses $1, $2, $4 and $6 for key, fingerprint, serial and issuer, so
    // renumbering the insert means changing that list too. PostgreSQL runs the insert in "up"
    // although the final SELECT does not read from it.
    static const std::string sql =
        "WITH up AS (INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, "
        "serial,"
        " subject, issuer, not_before, not_after, sans, key_type, issuer_dn)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) " +
        kIdentityUpsert + " RETURNING 1), " +
        find_observation_ctes({"$1", "$2", "$4", "$12", "$13", "$14", "$6"});
    return core::with_context("upsert_cert_identity", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            return found_from(cached(tx, sql, key, fp.fingerprint, sha, s.serial, s.subject,
                                     s.issuer, time_or_trimmed(s.not_before),
                                     time_or_trimmed(s.not_after), s.sans, s.key_type, issuer_dn,
                                     fp.certificate_identity, s.target_id, s.vesko_id));
        });
    });
}

// Filled by position, so the order has to follow the declaration of ObservationUpdate. Several
// neighbours are optional texts, and swapping two of them would still compile.
ObservationUpdate update_from(const FingerprintAndIdentity& fp, const Sighting& s,
                              const std::optional<std::string>& agent) {
    return ObservationUpdate{fp.certificate_identity,
                             fp.certificate_identity_source,
                             s.cert_file_path,
                             s.authority_key_identifier_hex,
                             s.serial_der_hex,
                             s.ari_cert_id,
                             agent};
}

}  // namespace

// The look-up of upsert_identity_and_find without its write, with the parameters numbered
// differently: issuer is $7 here. The upsert needs it after losing an insert race, since its first
// look-up was made before the other writer's row could be seen.
std::optional<FoundObservation> find_observation(
    Exec ex, const std::string& identity_key, const std::string& fingerprint,
    const std::string& serial, const std::string& issuer,
    const std::optional<std::string>& certificate_identity,
    const std::optional<std::string>& target_id, const std::optional<std::string>& vesko_id) {
    return core::with_context("upsert_certificate: find observation", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<FoundObservation> {
            static const std::string sql =
                "WITH " + find_observation_ctes({"$1", "$2", "$3", "$4", "$5", "$6", "$7"});
            return found_from(cached(tx, sql, identity_key, fingerprint, serial,
                                     certificate_identity, target_id, vesko_id, issuer));
        });
    });
}

// Absent values leave their columns as they are, so a sparse sighting cannot erase details an
// earlier one recorded. A path that is present also lifts the retired mark, because the file has
// been seen again; without one, both path and mark stay. An id that matches no row is not
// reported.
void update_observation(Exec ex, const std::string& observation_id, const ObservationUpdate& u) {
    core::with_context("upsert_certificate: update fields", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(
                tx,
                "UPDATE certificate_observations SET"
                " certificate_identity = COALESCE($2, certificate_identity),"
                " certificate_identity_source = COALESCE($3, certificate_identity_source),"
                " cert_file_path = COALESCE($4, cert_file_path),"
                " cert_file_path_retired_at = CASE WHEN $4::text IS NOT NULL THEN NULL"
                " ELSE cert_file_path_retired_at END,"
                " authority_key_identifier_hex = COALESCE($5, authority_key_identifier_hex),"
                " serial_der_hex = COALESCE($6, serial_der_hex),"
                " ari_cert_id = COALESCE($7, ari_cert_id),"
                " agent_id = COALESCE((SELECT a.id FROM agents a WHERE a.id = $8::uuid), agent_id),"
                " last_observed_at = canonical_now()"
                " WHERE id = $1",
                observation_id, u.certificate_identity, u.certificate_identity_source,
                u.cert_file_path, u.authority_key_identifier_hex, u.serial_der_hex, u.ari_cert_id,
                u.agent_id);
        });
    });
}

// Gives equal serials one spelling. A serial that has no canonical form is used as given, so the
// sighting is still recorded.
std::string identity_serial(const std::string& serial) {
    return core::canonical_serial(serial).value_or(serial);
}

namespace {

Sighting with_identity_serial(Sighting s) {
    s.serial = identity_serial(s.serial);
    return s;
}

}  // namespace

// Records one sighting and returns the id of its observation, refreshed or new. The identity is
// written before the observation that points at it. Each statement goes through ex, so whether the
// steps commit together depends on what the caller passes.
std::string upsert_certificate_with_path_and_issuer_dn(Exec ex, const Sighting& given) {
    // Has to happen before the key is derived: without a digest or a prefixed reference the serial
    // becomes the key, and the look-up matches on it as well.
    const Sighting s = with_identity_serial(given);
    auto fp = certificate_fingerprint_and_identity(s.fingerprint);
    auto key = identity_key_for(fp, s.serial);

    auto first = core::with_context("upsert_certificate: upsert cert identity",
                                    [&] { return upsert_identity_and_find(ex, key, fp, s); });

    auto agent = agent_candidate(s.vesko_id);
    auto find = [&] {
        return find_observation(ex, key, fp.fingerprint, s.serial, s.issuer,
                                fp.certificate_identity, s.target_id, s.vesko_id);
    };

    if (auto found = first) {
        // The look-up also matches by fingerprint, serial and certificate identity, so the row may
        // sit under a different key. For example, an observation first recorded without a digest
        // is keyed by its serial; a later sighting with the same serial and issuer and a digest
        // finds it and moves it to the fingerprint key, instead of adding a second row.
        if (found->identity_key != key) {
            core::with_context(
                "upsert_certificate: repoint observation onto its real identity", [&] {
                    ex.run([&](pqxx::transaction_base& tx) {
                        cached(
                            tx,
                            "UPDATE certificate_observations SET identity_key = $2 WHERE id = $1",
                            found->id, key);
                    });
                });
        }
        update_observation(ex, found->id, update_from(fp, s, agent));
        return found->id;
    }

    auto id = new_id();
    auto t = now_iso();
    // ON CONFLICT DO NOTHING turns a lost race into zero affected rows and not an error, which
    // would abort a surrounding transaction. The time $9 is used for both discovered_at and
    // last_observed_at, so a new row starts with the two equal.
    bool inserted = core::with_context("upsert_certificate: insert", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            auto r = cached(
                tx,
                "INSERT INTO certificate_observations (id, target_id, identity_key,"
                " authority_key_identifier_hex, serial_der_hex, ari_cert_id, source, "
                "cert_file_path,"
                " discovered_at, vesko_id, certificate_identity, certificate_identity_source,"
                " agent_id, last_observed_at)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12,"
                " (SELECT a.id FROM agents a WHERE a.id = $13::uuid), $9)"
                " ON CONFLICT DO NOTHING",
                id, s.target_id, key, s.authority_key_identifier_hex, s.serial_der_hex,
                s.ari_cert_id, s.source, s.cert_file_path, t, s.vesko_id, fp.certificate_identity,
                fp.certificate_identity_source, agent);
            return r.affected_rows() == 1;
        });
    });
    if (inserted) return id;

    // Another writer created the same observation meanwhile: refresh theirs.
    if (auto found = find()) {
        update_observation(ex, found->id, update_from(fp, s, agent));
        return found->id;
    }
    // Reached when the insert met a conflicting row that the look-up does not match. Returning the
    // unused new id here would hand the caller an observation that does not exist.
    throw core::Error(
        "upsert_certificate: insert conflicted on the observation key but no matching "
        "observation could be read back");
}

namespace {

// A sighting's fingerprint, identity key and agent, worked out once.
struct Keyed {
    FingerprintAndIdentity fp;
    std::string key;
    std::optional<std::string> agent;
};

// What the look-up found for a sighting, as the rows stood before any of
// the report's writes.
struct Looked {
    std::vector<std::string> candidates;  // best first
    bool identity_changes = false;  // its identity's serial, fingerprint or issuer
};

// The sightings that share something a look-up matches on: recorded one by
// one, each would see the rows of the other.
std::vector<bool> entangled_sightings(const std::vector<Sighting>& all,
                                      const std::vector<Keyed>& keyed) {
    // Groups sightings by each value a look-up can match on. The leading letter keeps the kinds
    // apart, so a serial that happens to equal another sighting's certificate identity does not
    // tie the two.
    std::map<std::string, std::vector<std::size_t>> by_value;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each sighting adds itself at most once per prefix, so a group larger than one means
        // different sightings. Serials are grouped without regard to issuer, which is broader than
        // the look-up's own test: it can send a sighting down the slower route needlessly, but
        // does not miss a tie.
        by_value["k" + keyed[i].key].push_back(i);
        if (!keyed[i].fp.fingerprint.empty()) by_value["f" + keyed[i].fp.fingerprint].push_back(i);
        by_value["s" + all[i].serial].push_back(i);
        if (keyed[i].fp.certificate_identity)
            by_value["c" + *keyed[i].fp.certificate_identity].push_back(i);
    }
    std::vector<bool> out(all.size(), false);
    for (const auto& [value, items] : by_value)
        if (items.size() > 1)
            for (auto i : items) out[i] = true;
    return out;
}

// Does for all sightings at once what the single look-up does for one, but keeps all candidates
// and not just the best. The caller needs the full list to see whether two sightings could land on
// the same row.
std::vector<Looked> look_up_sightings(Exec ex, const std::vector<Sighting>& all,
                                      const std::vector<Keyed>& keyed) {
    // Parallel arrays: position i in each belongs to sighting i, and absent values are pushed too
    // so that the positions stay aligned.
    std::vector<std::string> keys, fingerprints, serials, issuers;
    std::vector<std::optional<std::string>> identities, targets, veskos;
    for (std::size_t i = 0; i < all.size(); ++i) {
        keys.push_back(keyed[i].key);
        fingerprints.push_back(keyed[i].fp.fingerprint);
        serials.push_back(all[i].serial);
        issuers.push_back(all[i].issuer);
        identities.push_back(keyed[i].fp.certificate_identity);
        targets.push_back(all[i].target_id);
        veskos.push_back(all[i].vesko_id);
    }
    // Every candidate of every sighting, best first, and whether the upsert
    // would change what other look-ups match its identity by.
    static const std::string sql =
        "SELECT x.n, m.id, (ci.identity_key IS NOT NULL AND (ci.serial <> x.s"
        " OR ci.fingerprint <> x.f OR (x.i <> '' AND ci.issuer <> x.i))) AS changes"
        " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],"
        " $7::text[]) WITH ORDINALITY AS x(k, f, s, i, c, t, v, n)"
        " LEFT JOIN cert_identities ci ON ci.identity_key = x.k"
        " LEFT JOIN LATERAL (WITH " +
        with_lookup_params(kCandidateCtes, {"x.k", "x.f", "x.s", "x.c", "x.t", "x.v", "x.i"}) +
        " SELECT id, identity_key FROM cand WHERE target_id IS NOT DISTINCT FROM x.t"
        " AND vesko_id IS NOT DISTINCT FROM x.v) m ON true"
        " ORDER BY x.n, (m.identity_key = x.k) DESC, m.id";
    return core::with_context("record_sightings: look up observations", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // One entry per sighting, in input order. The LEFT JOINs return a row for a sighting
            // without candidates as well, with a NULL id, which leaves its list empty.
            std::vector<Looked> out(all.size());
            for (const auto& row : db::cached(tx, sql, ss::text_array(keys),
                                              ss::text_array(fingerprints), ss::text_array(serials),
                                              ss::text_array(issuers), ss::text_array(identities),
                                              ss::text_array(targets), ss::text_array(veskos))) {
                // WITH ORDINALITY counts from 1, the vector from 0. A sighting with three
                // candidates arrives as three rows with the same number, already sorted best
                // first, so pushing in row order keeps that ranking.
                auto& l = out.at(row[0].as<std::size_t>() - 1);
                // An empty issuer in the sighting does not count as a change, because the upsert
                // keeps the stored issuer in that case.
                if (!row[2].is_null() && row[2].as<bool>()) l.identity_changes = true;
                if (!row[1].is_null()) l.candidates.push_back(row[1].as<std::string>());
            }
            return out;
        });
    });
}

// The identities and observations of sightings that do not interact, in
// one statement; the look-ups were all made before, as each one alone would
// have seen the rows. Returns the ids of the observations inserted.
std::set<std::string> write_sightings(Exec ex, const std::vector<Sighting>& all,
                                      const std::vector<Keyed>& keyed,
                                      const std::vector<Looked>& looked,
                                      const std::vector<std::optional<std::string>>& files,
                                      const std::vector<std::size_t>& items,
                                      std::vector<std::string>& new_ids) {
    using Texts = std::vector<std::string>;
    using Opts = std::vector<std::optional<std::string>>;
    // The arrays fall into three groups: i for identities, u for observations to update, n for
    // observations to insert. Within a group every array must grow by one for each sighting it
    // takes. PostgreSQL's unnest pads shorter arrays with NULL, so a forgotten push would silently
    // shift values onto the wrong certificate.
    Texts ik, ifp, iser, isubj, iiss, inb, ina;
    Opts isha, isans, ikt, idn;
    Texts uid, uk;
    Opts uc, ucs, upath, uaki, usdh, uari, uagent, ufiles;
    Texts nid, nk, nat;
    Opts nt, naki, nsdh, nari, nsrc, npath, nv, nc, ncs, nagent, nfiles;
    for (auto i : items) {
        const auto& s = all[i];
        const auto& fp = keyed[i].fp;
        ik.push_back(keyed[i].key);
        ifp.push_back(fp.fingerprint);
        // NULL for an unknown digest, as in upsert_identity_and_find, so that a stored one
        // survives.
        isha.push_back(fp.fingerprint.empty() ? std::nullopt
                                              : std::optional<std::string>(fp.fingerprint));
        iser.push_back(s.serial);
        isubj.push_back(s.subject);
        iiss.push_back(s.issuer);
        inb.push_back(time_or_trimmed(s.not_before));
        ina.push_back(time_or_trimmed(s.not_after));
        isans.push_back(s.sans);
        ikt.push_back(s.key_type);
        std::optional<std::string> issuer_dn;
        if (s.issuer_dn && !ss::trim(*s.issuer_dn).empty()) issuer_dn = ss::trim(*s.issuer_dn);
        idn.push_back(issuer_dn);
        // The first candidate is the row the single look-up would have returned. Its identity key
        // is sent along, so the update also does the repointing that the single route makes a
        // separate statement.
        if (!looked[i].candidates.empty()) {
            uid.push_back(looked[i].candidates.front());
            uk.push_back(keyed[i].key);
            uc.push_back(fp.certificate_identity);
            ucs.push_back(fp.certificate_identity_source);
            upath.push_back(s.cert_file_path);
            uaki.push_back(s.authority_key_identifier_hex);
            usdh.push_back(s.serial_der_hex);
            uari.push_back(s.ari_cert_id);
            uagent.push_back(keyed[i].agent);
            ufiles.push_back(files[i]);
        } else {
            // The id is noted per sighting so the caller can check it against the ids that were
            // really inserted; sightings that update keep an empty entry.
            nid.push_back(new_ids[i] = new_id());
            nt.push_back(s.target_id);
            nk.push_back(keyed[i].key);
            naki.push_back(s.authority_key_identifier_hex);
            nsdh.push_back(s.serial_der_hex);
            nari.push_back(s.ari_cert_id);
            nsrc.push_back(s.source);
            npath.push_back(s.cert_file_path);
            nat.push_back(now_iso());
            nv.push_back(s.vesko_id);
            nc.push_back(fp.certificate_identity);
            ncs.push_back(fp.certificate_identity_source);
            nagent.push_back(keyed[i].agent);
            nfiles.push_back(files[i]);
        }
    }
    // Three writes share one statement and one view of the tables. PostgreSQL refuses to let ON
    // CONFLICT DO UPDATE touch a row twice in one command, so no two items may have the same
    // identity key; the caller ensures that by keeping entangled sightings out. The file lists are
    // $34 and $35, at the end of the argument list and away from their groups.
    static const std::string sql =
        "WITH ident AS (INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256,"
        " serial, subject, issuer, not_before, not_after, sans, key_type, issuer_dn)"
        " SELECT x.k, x.f, x.sha, x.s, x.subject, x.issuer, x.nb, x.na, x.sans, x.kt, x.idn"
        " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],"
        " $7::text[], $8::text[], $9::text[], $10::text[], $11::text[]) WITH ORDINALITY"
        " AS x(k, f, sha, s, subject, issuer, nb, na, sans, kt, idn, n) ORDER BY x.n " +
        kIdentityUpsert + " RETURNING 1),"
        " upd AS (UPDATE certificate_observations o SET identity_key = u.k,"
        " certificate_identity = COALESCE(u.c, o.certificate_identity),"
        " certificate_identity_source = COALESCE(u.cs, o.certificate_identity_source),"
        " cert_file_path = COALESCE(u.path, o.cert_file_path),"
        " cert_file_path_retired_at = CASE WHEN u.path IS NOT NULL THEN NULL"
        " ELSE o.cert_file_path_retired_at END,"
        " authority_key_identifier_hex = COALESCE(u.aki, o.authority_key_identifier_hex),"
        " serial_der_hex = COALESCE(u.sdh, o.serial_der_hex),"
        " ari_cert_id = COALESCE(u.ari, o.ari_cert_id),"
        " agent_id = COALESCE((SELECT a.id FROM agents a WHERE a.id = u.agent::uuid), o.agent_id),"
        " cert_files = COALESCE(u.files::jsonb, o.cert_files),"
        " last_observed_at = canonical_now()"
        " FROM unnest($12::text[], $13::text[], $14::text[], $15::text[], $16::text[],"
        " $17::text[], $18::text[], $19::text[], $20::text[], $34::text[])"
        " AS u(id, k, c, cs, path, aki, sdh, ari, agent, files) WHERE o.id = u.id RETURNING 1),"
        " ins AS (INSERT INTO certificate_observations (id, target_id, identity_key,"
        " authority_key_identifier_hex, serial_der_hex, ari_cert_id, source, cert_file_path,"
        " discovered_at, vesko_id, certificate_identity, certificate_identity_source, agent_id,"
        " last_observed_at, cert_files)"
        " SELECT n.id, n.t, n.k, n.aki, n.sdh, n.ari, n.src, n.path, n.at, n.v, n.c, n.cs,"
        " (SELECT a.id FROM agents a WHERE a.id = n.agent::uuid), n.at, n.files::jsonb"
        " FROM unnest($21::text[], $22::text[], $23::text[], $24::text[], $25::text[],"
        " $26::text[], $27::text[], $28::text[], $29::text[], $30::text[], $31::text[],"
        " $32::text[], $33::text[], $35::text[]) WITH ORDINALITY"
        " AS n(id, t, k, aki, sdh, ari, src, path, at, v, c, cs, agent, files, ord)"
        " ORDER BY n.ord"
        " ON CONFLICT DO NOTHING RETURNING id)"
        " SELECT id FROM ins";
    const auto a = [](const auto& v) { return ss::text_array(v); };
    return core::with_context("record_sightings: write", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // Holds only the rows the insert really created. An id that was sent but is missing
            // here met a row from another writer.
            std::set<std::string> inserted;
            for (const auto& row :
                 db::cached(tx, sql, a(ik), a(ifp), a(isha), a(iser), a(isubj), a(iiss), a(inb),
                            a(ina), a(isans), a(ikt), a(idn), a(uid), a(uk), a(uc), a(ucs),
                            a(upath), a(uaki), a(usdh), a(uari), a(uagent), a(nid), a(nt), a(nk),
                            a(naki), a(nsdh), a(nari), a(nsrc), a(npath), a(nat), a(nv), a(nc),
                            a(ncs), a(nagent), a(ufiles), a(nfiles)))
                inserted.insert(row[0].as<std::string>());
            return inserted;
        });
    });
}

}  // namespace

// Element i of the result belongs to given[i] and stays empty if that sighting was not recorded.
// The batch is purely a shortcut: sightings that could influence one another are still written
// singly, in the order given, so that each sees what the earlier ones wrote.
std::vector<std::optional<std::string>> record_sightings(
    Exec ex, const std::vector<Sighting>& given,
    const std::vector<std::vector<CertFile>>& file_lists, std::vector<bool>* files_written) {
    std::vector<Sighting> all;
    all.reserve(given.size());
    for (const auto& s : given) all.push_back(with_identity_serial(s));
    std::vector<std::optional<std::string>> out(all.size());
    // A flag turns true only when the batched statement wrote that sighting's file list. Sightings
    // recorded one by one keep false, as the single upsert does not touch cert_files, and their
    // lists still have to be written separately.
    if (files_written) files_written->assign(all.size(), false);
    // The file lists as set_observations_files writes them; none leaves the
    // column alone (a list that cannot be written as JSON is left to the caller).
    std::vector<std::optional<std::string>> files(all.size());
    // file_lists may be shorter than given; sightings beyond its end have no list, and surplus
    // lists are ignored.
    for (std::size_t i = 0; i < file_lists.size() && i < all.size(); ++i) {
        if (file_lists[i].empty()) continue;
        // dump() throws on text that is not valid UTF-8. The entry then stays empty, so one odd
        // path does not keep the certificates of the report from being recorded.
        try {
            files[i] = nlohmann::json(file_lists[i]).dump();
        } catch (const std::exception&) {
        }
    }
    const auto one_by_one = [&](const std::vector<std::size_t>& items) {
        // Each sighting has its own best_effort call, and out[i] is assigned only once the upsert
        // has returned an id.
        for (auto i : items)
            best_effort(ex, [&] { out[i] = upsert_certificate_with_path_and_issuer_dn(ex, all[i]); });
    };
    std::vector<std::size_t> every(all.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    std::vector<Keyed> keyed;
    for (const auto& s : all) {
        auto fp = certificate_fingerprint_and_identity(s.fingerprint);
        auto key = identity_key_for(fp, s.serial);
        keyed.push_back({std::move(fp), std::move(key), agent_candidate(s.vesko_id)});
    }
    auto entangled = entangled_sightings(all, keyed);
    // With fewer than two independent sightings there is nothing to combine. This also covers an
    // empty report, for which the loop does nothing.
    if (std::count(entangled.begin(), entangled.end(), false) < 2) {
        one_by_one(every);
        return out;
    }
    std::vector<Looked> looked;
    // The batch relies on look-ups made before any write. If an identity's serial, fingerprint or
    // issuer is about to change, those answers could be outdated: when a stored serial 01 becomes
    // 02, another sighting with serial 02 would match that identity only after the write. The
    // whole report is then recorded in sequence, as it is when the look-up did not complete.
    if (!best_effort(ex, [&] { looked = look_up_sightings(ex, all, keyed); }) ||
        std::any_of(looked.begin(), looked.end(), [](const Looked& l) { return l.identity_changes; })) {
        one_by_one(every);
        return out;
    }
    // An observation two sightings may refer to ties them as well.
    std::map<std::string, int> claims;
    // A sighting lists a candidate once, since the CTE's UNION removes repeats, so a count above
    // one means that two sightings could claim the same observation.
    for (const auto& l : looked)
        for (const auto& c : l.candidates) ++claims[c];
    std::vector<std::size_t> together, apart;
    for (auto i : every) {
        const auto& c = looked[i].candidates;
        // Both tests are needed. Entanglement compares the sightings with each other, while claims
        // finds ties through stored rows, such as two sightings with different serials whose
        // look-ups both reach one observation.
        if (!entangled[i] &&
            std::none_of(c.begin(), c.end(), [&](const std::string& id) { return claims[id] > 1; }))
            together.push_back(i);
        else
            apart.push_back(i);
    }
    std::vector<std::string> new_ids(all.size());
    std::set<std::string> inserted;
    // If the combined write does not succeed, the same sightings are recorded singly, so a row
    // that breaks the statement costs only itself. With nothing to combine, the call below runs
    // over an empty list.
    if (together.empty() ||
        !best_effort(ex, [&] {
            inserted = write_sightings(ex, all, keyed, looked, files, together, new_ids);
        })) {
        one_by_one(together);
    } else {
        // An insert that met a row another writer added meanwhile refreshes theirs.
        std::vector<std::size_t> raced;
        for (auto i : together) {
            // Follows the same choice write_sightings made: a sighting with candidates was an
            // update of the first, otherwise the new id counts only if the insert reported it
            // back.
            if (!looked[i].candidates.empty())
                out[i] = looked[i].candidates.front();
            else if (inserted.count(new_ids[i]))
                out[i] = new_ids[i];
            else
                raced.push_back(i);
            if (out[i] && files[i] && files_written) (*files_written)[i] = true;
        }
        // Their identities were already written by the batch; the single upsert repeats that
        // without harm and now finds the other writer's observation.
        one_by_one(raced);
    }
    // These run after the batch and in report order, so of two sightings of one certificate for
    // the same target and Vesko, the second refreshes the row the first created.
    one_by_one(apart);
    return out;
}

// Retires a path on observations whose certificate the file no longer holds, and returns how many
// were cleared. An empty keep list returns 0 and does not mean "clear everything": without knowing
// what the file holds now, nothing can be called outdated.
std::uint64_t clear_paths_not_in(Exec ex, const std::string& path,
                                 const std::vector<std::string>& keep_ids,
                                 const std::optional<std::string>& vesko_id) {
    if (path.empty() || keep_ids.empty()) return 0;
    // Looking up the path in the returned map gives 0 when nothing was cleared, because operator[]
    // adds a zero entry.
    if (vesko_id) return clear_paths_not_in_files(ex, {{path, keep_ids}}, *vesko_id)[path];
    const auto keep = ss::text_array(keep_ids);
    return core::with_context("clear_paths_not_in: unscoped sweep", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // Observations sharing an identity with a kept one are spared too. If o1 is kept and
            // o2 records the same certificate at this path, o2 keeps it; o3 with another
            // certificate loses it and gets the retired time.
            auto r = cached(tx,
                            "UPDATE certificate_observations SET cert_file_path = NULL,"
                            " cert_file_path_retired_at = canonical_now()"
                            " WHERE cert_file_path = $1 AND NOT (id = ANY($2::text[]))"
                            " AND identity_key NOT IN (SELECT identity_key FROM"
                            " certificate_observations WHERE id = ANY($2::text[]))",
                            path, keep);
            return static_cast<std::uint64_t>(r.affected_rows());
        });
    });
}

// One Vesko in gives one map out, so front() is valid even when nothing was cleared. The map is
// passed by address, which is enough because the call finishes before files can go away.
std::map<std::string, std::uint64_t> clear_paths_not_in_files(
    Exec ex, const std::map<std::string, std::vector<std::string>>& files,
    const std::string& vesko_id) {
    return clear_paths_not_in_files_of(ex, {{vesko_id, &files}}).front();
}

// Sweeps the files of several Veskos in one statement. Result i belongs to veskos[i] and maps a
// path to its number of cleared observations; paths with none have no entry. The map pointers must
// not be null.
std::vector<std::map<std::string, std::uint64_t>> clear_paths_not_in_files_of(
    Exec ex,
    const std::vector<
        std::pair<std::string, const std::map<std::string, std::vector<std::string>>*>>& veskos) {
    // Each group is one file: n is the position in veskos, v the Vesko, p the path and k the ids
    // to keep, such as {"n":0,"v":"v1","p":"/a.pem","k":["o1"]}. Files with an empty path or no
    // ids to keep are left out, so they are not swept at all.
    nlohmann::json groups = nlohmann::json::array();
    for (std::size_t n = 0; n < veskos.size(); ++n)
        for (const auto& [path, ids] : *veskos[n].second)
            if (!path.empty() && !ids.empty())
                groups.push_back({{"n", n}, {"v", veskos[n].first}, {"p", path}, {"k", ids}});
    std::vector<std::map<std::string, std::uint64_t>> out(veskos.size());
    if (groups.empty()) return out;
    return core::with_context("clear_paths_not_in: vesko-scoped sweep", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // Each observation holds one path, so the files touch disjoint rows.
            // Each Vesko's rows are probed by its id (OFFSET 0 keeps that
            // order): by path or joined, a plan may read every Vesko's file.
            auto r = cached(
                tx,
                "WITH f AS (SELECT * FROM jsonb_to_recordset($1::jsonb)"
                " AS f(n integer, v text, p text, k jsonb))"
                " UPDATE certificate_observations o SET cert_file_path = NULL,"
                " cert_file_path_retired_at = canonical_now()"
                " FROM (SELECT f.n, f.p AS path, c.id FROM (SELECT DISTINCT v FROM f) AS a"
                " CROSS JOIN LATERAL (SELECT id, identity_key, cert_file_path"
                " FROM certificate_observations"
                " WHERE vesko_id = a.v AND cert_file_path IS NOT NULL OFFSET 0) AS c"
                " JOIN f ON f.v = a.v AND f.p = c.cert_file_path"
                " AND NOT (c.id = ANY(ARRAY(SELECT jsonb_array_elements_text(f.k))))"
                // The certificate the file holds now keeps the path on all its observations.
                " AND c.identity_key NOT IN (SELECT k.identity_key FROM certificate_observations k"
                " WHERE k.id = ANY(ARRAY(SELECT jsonb_array_elements_text(f.k)))))"
                " AS g WHERE o.id = g.id RETURNING g.n, g.path",
                groups.dump());
            // The update returns one row per cleared observation, so counting rows per number and
            // path gives the totals.
            for (const auto& row : r) ++out.at(row[0].as<std::size_t>())[row[1].as<std::string>()];
            return out;
        });
    });
}

// Needs serial and issuer together, since a serial is unique only within its issuer. The serial is
// matched in canonical form and the issuer exactly. All observations of the matching identities
// are marked, whatever their Vesko or target; a repeated call replaces time and reason, and a call
// that matches nothing returns normally.
void mark_certificate_revoked(Pool& pool, const std::string& serial, const std::string& issuer,
                              const std::optional<std::string>& reason) {
    core::with_context("mark_certificate_revoked", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE certificate_observations SET revoked = true, revoked_at = $3,"
                   " revoke_reason = $4 WHERE identity_key IN"
                   " (SELECT identity_key FROM cert_identities"
                   " WHERE canonical_serial(serial) = canonical_serial($1) AND issuer = $2)",
                   serial, issuer, now_iso(), reason.value_or("unspecified"));
        });
    });
}

// Runs in the caller's transaction, so the mark is kept or rolled back with the caller's other
// writes. Besides identities with this digest it marks those that have no SHA-256 digest but share
// serial and issuer with one that does. If no identity has the digest, nothing is marked, as the
// second group is derived from the first.
void mark_fingerprint_revoked(pqxx::transaction_base& tx, const std::string& sha256_fingerprint,
                              const std::string& revoked_at, const std::string& reason) {
    const auto lower = ss::ascii_lower(sha256_fingerprint);
    std::string upper = lower;
    // Starts after the seven characters of "sha256:", so the prefix stays lower-case:
    // "sha256:ab12" is searched as itself and as "sha256:AB12". Comparing two fixed spellings
    // keeps the SQL to plain equality. Shorter text skips the loop.
    for (std::size_t i = 7; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    core::with_context("mark_certificate_revoked", [&] {
        cached(tx,
               "WITH real AS (SELECT identity_key, serial, issuer FROM cert_identities"
               " WHERE fingerprint = ANY($1::text[]) OR fingerprint_sha256 = ANY($1::text[])),"
               " alike AS (SELECT i.identity_key FROM cert_identities i JOIN real r"
               " ON canonical_serial(i.serial) = canonical_serial(r.serial) AND i.issuer = r.issuer"
               " WHERE i.fingerprint_sha256 IS NULL AND i.fingerprint NOT ILIKE 'sha256:%')"
               " UPDATE certificate_observations SET revoked = true, revoked_at = $2,"
               " revoke_reason = $3 WHERE identity_key IN"
               " (SELECT identity_key FROM real UNION SELECT identity_key FROM alike)",
               ss::text_array(std::vector<std::string>{lower, upper}), revoked_at, reason);
    });
}

// Returns one entry per identity that has at least one observation, newest discovery first. An
// entry counts as revoked as soon as one of its observations is.
std::vector<CertificateInventoryEntry> list_certificate_inventory(Pool& pool) {
    const auto split = [](const pqxx::field& f) {
        std::vector<std::string> out;
        const std::string_view text = f.is_null() ? std::string_view() : f.c_str();
        for (std::size_t start = 0; start < text.size();) {
            // min turns "no further comma" into the end of the text. For "0a,0b" the first comma
            // is at 2, giving "0a"; the next search starts at 3, finds none and uses 5, giving
            // "0b"; start becomes 6 and the loop ends. Values repeated across observations stay
            // repeated.
            const auto comma = std::min(text.find(',', start), text.size());
            out.emplace_back(text.substr(start, comma - start));
            start = comma + 1;
        }
        return out;
    };
    return core::with_context("list_certificate_inventory", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Hex serials and key identifiers hold no comma.
            auto r = tx.exec(
                "SELECT (array_agg(o.id ORDER BY o.discovered_at DESC, o.id))[1] AS id, i.subject,"
                " i.issuer, COALESCE(max(NULLIF(o.serial_der_hex, '')), i.serial) AS serial,"
                " i.not_after, bool_or(o.revoked) AS revoked,"
                " max(o.discovered_at) AS newest_discovered_at,"
                " i.fingerprint, i.fingerprint_sha256, i.serial AS identity_serial,"
                " string_agg(NULLIF(o.serial_der_hex, ''), ',') AS serial_der_hexes,"
                " string_agg(NULLIF(o.authority_key_identifier_hex, ''), ',') AS akis"
                " FROM cert_identities i"
                " JOIN certificate_observations o ON o.identity_key = i.identity_key"
                " GROUP BY i.identity_key, i.subject, i.issuer, i.serial, i.not_after"
                " ORDER BY newest_discovered_at DESC, i.identity_key");
            std::vector<CertificateInventoryEntry> out;
            out.reserve(r.size());
            // By position: the list reads every identity.
            const auto text = [](const pqxx::field& f) { return std::string(f.c_str(), f.size()); };
            for (const auto& row : r) {
                // The numbers follow the select list, so adding or moving a column there means
                // renumbering here. Position 6 is skipped because newest_discovered_at is selected
                // just for the ordering.
                CertificateInventoryEntry e{text(row[0]), text(row[1]), text(row[2]),
                                            text(row[3]), text(row[4]), row[5].as<bool>()};
                e.fingerprint = text(row[7]);
                // Checked for NULL so that an identity without a digest stays distinguishable from
                // one with empty text.
                if (!row[8].is_null()) e.fingerprint_sha256 = text(row[8]);
                e.identity_serial = text(row[9]);
                e.serial_der_hexes = split(row[10]);
                e.authority_key_identifiers = split(row[11]);
                out.push_back(std::move(e));
            }
            return out;
        });
    });
}

}  // namespace db::certificates

namespace db::certificates {

std::uint64_t clear_paths_under_dirs(Exec ex, const std::string& vesko_id,
                                     const std::vector<std::string>& keep_ids,
                                     const std::vector<std::string>& dir_prefixes) {
    return clear_paths_under_dirs_of(ex, {{vesko_id, keep_ids, dir_prefixes}}).front();
}

// Retires the paths a Vesko has below the given directories, except those of observations it still
// reports. Result i is the count for sweeps[i]. An empty keep list clears everything below the
// directories, unlike clear_paths_not_in, where it clears nothing; an empty directory list clears
// nothing.
std::vector<std::uint64_t> clear_paths_under_dirs_of(Exec ex, const std::vector<DirSweep>& sweeps) {
    // Directory names come from the Vesko: escape them so "%" and "_" in a
    // name match only themselves.
    nlohmann::json all = nlohmann::json::array();
    for (std::size_t n = 0; n < sweeps.size(); ++n) {
        std::vector<std::string> patterns;
        // The match is a plain text prefix, so "/etc/live" also takes in "/etc/live-old/a.pem",
        // while "/etc/live/" does not. The escape character produced here has to be the backslash
        // named in the statement's ESCAPE clause.
        for (const auto& p : sweeps[n].dir_prefixes) patterns.push_back(ss::like_escape(p) + "%");
        all.push_back(
            {{"n", n}, {"v", sweeps[n].vesko_id}, {"k", sweeps[n].keep_ids}, {"p", patterns}});
    }
    std::vector<std::uint64_t> out(sweeps.size(), 0);
    if (sweeps.empty()) return out;
    return core::with_context("clear_paths_under_dirs", [&] {
        // An observation that is not in the keep list is still spared when a kept one has the same
        // identity and the same path. The same certificate at a different path is not spared, so a
        // file that moved loses its old path.
        return ex.run([&](pqxx::transaction_base& tx) {
            // Each Vesko's rows are probed by its id (OFFSET 0 keeps that
            // order): joined, a plan may scan every observation.
            auto r =
                cached(tx,
                       "UPDATE certificate_observations o SET cert_file_path = NULL,"
                       " cert_file_path_retired_at = canonical_now()"
                       " FROM (SELECT s.n, m.id FROM jsonb_to_recordset($1::jsonb)"
                       " AS s(n integer, v text, k jsonb, p jsonb) CROSS JOIN LATERAL"
                       " (SELECT id FROM certificate_observations c WHERE c.vesko_id = s.v"
                       " AND c.cert_file_path IS NOT NULL"
                       " AND c.id <> ALL(ARRAY(SELECT jsonb_array_elements_text(s.k)))"
                       // A file the report still holds keeps its certificate's observations.
                       " AND NOT EXISTS (SELECT 1 FROM certificate_observations k"
                       " WHERE k.id = ANY(ARRAY(SELECT jsonb_array_elements_text(s.k)))"
                       " AND k.identity_key = c.identity_key"
                       " AND k.cert_file_path = c.cert_file_path)"
                       " AND EXISTS (SELECT 1 FROM jsonb_array_elements_text(s.p) AS p(pattern)"
                       " WHERE c.cert_file_path LIKE p.pattern ESCAPE '\\') OFFSET 0) AS m) AS g"
                       " WHERE o.id = g.id RETURNING g.n",
                       all.dump());
            for (const auto& row : r) ++out.at(row[0].as<std::size_t>());
            return out;
        });
    });
}

void set_observation_files(Exec ex, const std::string& observation_id,
                           const std::vector<CertFile>& files) {
    set_observations_files(ex, {{observation_id, files}});
}

// Replaces the whole list of each observation. An empty list is stored as [], whereas
// record_sightings leaves the column alone for one. If an id occurs twice, the later list wins:
// DISTINCT ON picks the highest position, without which PostgreSQL would use either of the two.
void set_observations_files(
    Exec ex, const std::vector<std::pair<std::string, std::vector<CertFile>>>& lists) {
    std::vector<std::string> ids, texts;
    for (const auto& [id, files] : lists) {
        ids.push_back(id);
        // All lists are serialised before the statement runs, so one that cannot be written as
        // JSON throws while no row has been changed yet.
        texts.push_back(core::with_context("serialize cert_files",
                                           [&] { return nlohmann::json(files).dump(); }));
    }
    if (ids.empty()) return;
    core::with_context("set_observation_files", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(tx,
                   "UPDATE certificate_observations o SET cert_files = f.files::jsonb"
                   " FROM (SELECT DISTINCT ON (l.id) l.id, l.files"
                   " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS l(id, files, n)"
                   " ORDER BY l.id, l.n DESC) AS f WHERE o.id = f.id"
                   // The same list again (the usual report) writes nothing.
                   " AND o.cert_files IS DISTINCT FROM f.files::jsonb",
                   ss::text_array(ids), ss::text_array(texts));
        });
    });
}

// Sets the path on all observations of the certificate that belong to this Vesko or to none, not
// just on the one named, and returns their ids. The retired mark is lifted along with it. An
// unknown observation id makes the sub-select NULL, which matches nothing, so the result is empty.
std::vector<std::string> correct_observation_path(Pool& pool, const std::string& observation_id,
                                                  const std::string& path,
                                                  const std::string& vesko_id) {
    return core::with_context("correct_observation_path", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> ids;
            for (const auto& row : cached(
                     tx,
                     "UPDATE certificate_observations SET cert_file_path = $2,"
                     " cert_file_path_retired_at = NULL WHERE identity_key = (SELECT identity_key"
                     " FROM certificate_observations WHERE id = $1)"
                     " AND (vesko_id IS NULL OR vesko_id = $3) RETURNING id",
                     observation_id, path, vesko_id))
                ids.push_back(row[0].as<std::string>());
            return ids;
        });
    });
}

// Finds the path of the most recently observed file that the agent still holds for one of the
// names, matched by subject or SAN. Retired paths do not count. No names means no match, and
// agent_id must be a valid UUID, as the cast in the statement fails otherwise.
std::optional<std::string> latest_held_path_for_agent(Pool& pool, const std::string& agent_id,
                                                      const std::vector<std::string>& names) {
    std::vector<std::string> lowered, tokens;
    for (const auto& n : names) {
        lowered.push_back(core::to_lower(core::trim(n)));
        tokens.push_back('"' + core::to_lower(n) + '"');
    }
    return core::with_context("latest_held_path_for_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            // A token is one whole element of the SAN array text; matched
            // with strpos, so names never act as patterns.
            auto r = cached(tx,
                            "SELECT o.cert_file_path FROM certificate_observations o"
                            " JOIN cert_identities i ON i.identity_key = o.identity_key"
                            " WHERE o.agent_id = $1::uuid AND o.cert_file_path IS NOT NULL"
                            " AND o.cert_file_path_retired_at IS NULL"
                            " AND (lower(i.subject) = ANY($2::text[]) OR EXISTS (SELECT 1 FROM"
                            " unnest($3::text[]) t WHERE strpos(lower(i.sans), t) > 0))"
                            " ORDER BY COALESCE(o.last_observed_at, o.discovered_at) DESC LIMIT 1",
                            agent_id, store_support::text_array(lowered),
                            store_support::text_array(tokens));
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

// Records that a replica now has a certificate whose identity is already known, by building a
// sighting from the stored identity and sending it through the normal upsert. The caller supplies
// just the digest, path and domains; serial, issuer and validity come from the identity row, so it
// has to be recorded first.
std::string record_replica_delivery(Pool& pool, const std::string& agent_id,
                                    const std::string& fingerprint, const std::string& path,
                                    const std::string& domains_json) {
    auto ident = core::with_context("record_replica_delivery: load the successor identity", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return cached(tx,
                          "SELECT serial, subject, issuer, not_before, not_after, sans, issuer_dn"
                          " FROM cert_identities WHERE fingerprint_sha256 = $1"
                          " ORDER BY updated_at DESC NULLS LAST LIMIT 1",
                          fingerprint);
        });
    });
    // Without the identity there would be no serial or validity dates to record, so this fails
    // with an error and leaves no half-filled row.
    if (ident.empty())
        throw core::Error("record_replica_delivery: no certificate identity recorded yet for "
                          "fingerprint " +
                          fingerprint);
    const auto& row = ident[0];
    auto text = [&](int i) { return row[i].is_null() ? std::string() : row[i].as<std::string>(); };
    Sighting s;
    s.serial = text(0);
    s.subject = text(1);
    s.issuer = text(2);
    s.not_before = text(3);
    s.not_after = text(4);
    // The stored SANs take precedence; domains_json is used only when they are NULL or empty. It
    // then becomes the identity's SAN text, so it has to be a JSON array of strings for
    // san_entries to read names from it.
    s.sans = row[5].is_null() || text(5).empty() ? domains_json : text(5);
    if (!row[6].is_null()) s.issuer_dn = text(6);
    s.fingerprint = fingerprint;
    // The source is stored when the observation is first inserted; refreshing an existing one
    // leaves its earlier source in place.
    s.source = "renewal_ack";
    s.cert_file_path = path;
    // The agent's id goes in as the Vesko id, and the upsert derives the observation's agent from
    // it through agent_candidate. It is also part of the match, so another agent's observation of
    // this certificate is not reused.
    s.vesko_id = agent_id;
    return core::with_context("record_replica_delivery: upsert the replica's observation",
                              [&] { return upsert_certificate_with_path_and_issuer_dn(pool, s); });
}

}  // namespace db::certificates
