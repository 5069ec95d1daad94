/*
 * Stores and looks up where an agent keeps a certificate's private key, one row per identity key
 * and agent in certificate_key_paths. Both writers share one upsert and both path lookups share
 * one query; callers differ in the SQL that turns an observation id or a fingerprint into identity
 * keys. A stored path is given out only while an observation of that identity by that agent has
 * its file in the directory of the recorded certificate file. Each database call is a single
 * statement run through autocommit.
 */
#include "db/certificates/key_paths.hpp"

#include "core/error.hpp"

namespace db::key_paths {

// Plain joining: "/etc/tls/a" gives "/etc/tls/a/privkey.pem". The directory is expected without a
// trailing slash, since nothing here trims one.
std::string key_file_in(const std::string& dir) {
    return dir + "/privkey.pem";
}

namespace {

// `identities` selects the identity keys ($1), the rest is one statement.
void upsert(Pool& pool, const std::string& identities, const std::string& match,
            const std::string& agent_id, const std::string& key_path,
            const std::string& cert_file_path, const std::string& source) {
    // The identities text is pasted into the statement, so it must be fixed SQL that uses $1;
    // match is bound to it. Because of the inner join to agents, an agent id with no row, or a
    // match that selects no identity, writes nothing and raises no error.
    core::with_context("record_key_path", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // A later report for the same identity and agent overwrites the row and renews
            // recorded_at, which known_among sorts by to choose the latest path.
            tx.exec_params(
                "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path,"
                " cert_file_path, source)"
                " SELECT k.identity_key, a.id, $3, $4, $5 FROM (" +
                    identities +
                    ") k JOIN agents a ON a.id = $2::uuid"
                    " ON CONFLICT (identity_key, agent_id) DO UPDATE SET"
                    " key_path = EXCLUDED.key_path, cert_file_path = EXCLUDED.cert_file_path,"
                    " source = EXCLUDED.source, recorded_at = canonical_now()",
                match, agent_id, key_path, cert_file_path, source);
        });
    });
}

}  // namespace

void record(Pool& pool, const std::string& observation_id, const std::string& agent_id,
            const std::string& key_path, const std::string& cert_file_path,
            const std::string& source) {
    upsert(pool, "SELECT identity_key FROM certificate_observations WHERE id = $1", observation_id,
           agent_id, key_path, cert_file_path, source);
}

void record_served(Pool& pool, const std::string& fingerprint, const std::string& agent_id,
                   const std::string& key_path, const std::string& cert_file_path) {
    // The value may be an identity key or a fingerprint. UNION also drops a key that both halves
    // find; with UNION ALL the upsert would propose the same row twice, which ON CONFLICT DO
    // UPDATE refuses.
    upsert(pool,
           "SELECT identity_key FROM cert_identities WHERE identity_key = $1"
           " UNION SELECT identity_key FROM cert_identities WHERE fingerprint_sha256 = $1",
           fingerprint, agent_id, key_path, cert_file_path, "preflight");
}

namespace {

// `identities` selects the identity keys ($1); the key path recorded for
// one of them on the agent ($2) while an observation of it by that agent
// still lies in the directory the key was recorded with.
std::optional<std::string> known_among(Pool& pool, const std::string& identities,
                                       const std::string& match, const std::string& agent_id) {
    return core::with_context("known_key_path", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            // The regexp cuts the last slash and what follows, so files are compared by directory:
            // /etc/tls/a/cert.pem and /etc/tls/a/chain.pem both become /etc/tls/a, while
            // /etc/tls/b/cert.pem does not match.
            auto r = tx.exec_params(
                "SELECT k.key_path FROM (" + identities +
                    ") c"
                    " JOIN certificate_key_paths k ON k.identity_key = c.identity_key"
                    " AND k.agent_id = $2::uuid"
                    " WHERE EXISTS (SELECT 1 FROM certificate_observations o"
                    " WHERE o.identity_key = k.identity_key"
                    " AND (o.agent_id = k.agent_id OR o.vesko_id = k.agent_id::text)"
                    " AND o.cert_file_path IS NOT NULL"
                    " AND regexp_replace(o.cert_file_path, '/[^/]*$', '')"
                    " = regexp_replace(k.cert_file_path, '/[^/]*$', ''))"
                    " ORDER BY k.recorded_at DESC LIMIT 1",
                match, agent_id);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

}  // namespace

std::optional<std::string> known(Pool& pool, const std::string& observation_id,
                                 const std::string& agent_id) {
    return known_among(pool, "SELECT identity_key FROM certificate_observations WHERE id = $1",
                       observation_id, agent_id);
}

std::optional<std::string> known_for_fingerprint(Pool& pool, const std::string& fingerprint,
                                                 const std::string& agent_id) {
    // Selects identities just as record_served does, so a path stored by a fingerprint is found by
    // it again; change the two together.
    return known_among(pool,
                       "SELECT identity_key FROM cert_identities WHERE identity_key = $1"
                       " UNION SELECT identity_key FROM cert_identities WHERE"
                       " fingerprint_sha256 = $1",
                       fingerprint, agent_id);
}

bool recorded_for_serial(Pool& pool, const std::string& serial, const std::string& agent_id,
                         const std::string& key_path) {
    // Different issuers can use the same serial, so it may stand for several identities; one of
    // them with this exact key path is enough. The directory condition is the one in known_among
    // and must stay equal to it.
    return core::with_context("recorded_key_path", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return !tx.exec_params(
                          "SELECT 1 FROM cert_identities c"
                          " JOIN certificate_key_paths k ON k.identity_key = c.identity_key"
                          " AND k.agent_id = $2::uuid AND k.key_path = $3"
                          " WHERE canonical_serial(c.serial) = canonical_serial($1)"
                          " AND EXISTS (SELECT 1 FROM certificate_observations o"
                          " WHERE o.identity_key = k.identity_key"
                          " AND (o.agent_id = k.agent_id OR o.vesko_id = k.agent_id::text)"
                          " AND o.cert_file_path IS NOT NULL"
                          " AND regexp_replace(o.cert_file_path, '/[^/]*$', '')"
                          " = regexp_replace(k.cert_file_path, '/[^/]*$', ''))"
                          " LIMIT 1",
                          serial, agent_id, key_path)
                        .empty();
        });
    });
}

}  // namespace db::key_paths
