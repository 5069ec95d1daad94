/*
 * Answers small questions about certificates, hosts, installs and key files, each with one
 * read-only statement outside an explicit transaction. The functions do not depend on each other
 * and can be called in any order. Most reduce their result through two helpers that turn the first
 * column of the first row into an optional text or a bool. Database errors pass to the caller with
 * the function's context added, while stored JSON that cannot be used counts as no answer.
 * Certificates found by scanning are reached from host and port through the target ids of the
 * scans.
 */
#include "db/inventory/drawer_reads.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/certificate_lookups.hpp"

namespace db {

namespace ss = store_support;

namespace {

// Live certificates first, then the newest observation, then the latest expiry
// (canonical times compare as text, and no stored text can fail a cast).
constexpr const char* kExpiryOrder =
    " ORDER BY (c.not_after > (SELECT canonical_now())) DESC,"
    " COALESCE(c.last_observed_at, c.discovered_at) DESC, c.not_after DESC";

// No row and a NULL value both become nullopt, so callers cannot tell an unknown key from an empty
// column.
std::optional<std::string> first_text(const pqxx::result& r) {
    if (r.empty() || r[0][0].is_null()) return std::nullopt;
    return r[0][0].as<std::string>();
}

// Meant for SELECT EXISTS, which returns one row that is never NULL; a NULL in that place would
// throw.
bool first_bool(const pqxx::result& r) {
    return !r.empty() && r[0][0].as<bool>();
}

}  // namespace

namespace inventory {

// Certificates of targets scanned at the asset's own host and port come first; agent-discovered
// ones that mention the host name count only when the scans give nothing. Within either group the
// shared order applies: a live certificate seen yesterday beats an expired one seen today.
std::optional<std::string> get_inventory_asset_cert_not_after(Pool& pool,
                                                              const std::string& asset_id) {
    // Both inner queries need their LIMIT 1, since PostgreSQL rejects a scalar subquery with more
    // than one row. The shared order refers to the alias c, so each of them must name its
    // certificates table c.
    const std::string sql =
        std::string(
            "SELECT COALESCE("
            " (SELECT c.not_after FROM certificates c WHERE c.target_id IN"
            "   (SELECT DISTINCT s.target_id FROM scans s WHERE s.hostname = ia.hostname"
            "    AND s.port = ia.port AND ia.hostname IS NOT NULL)") +
        kExpiryOrder +
        " LIMIT 1),"
        " (SELECT c.not_after FROM certificates c WHERE c.source = 'agent_discovery'"
        "   AND strpos(c.sans, ia.hostname) > 0" +
        kExpiryOrder +
        " LIMIT 1))"
        " FROM inventory_assets ia WHERE ia.id = $1";
    return core::with_context("get_inventory_asset_cert_not_after", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return first_text(cached(tx, sql, asset_id)); });
    });
}

// The inner join makes a serving count only when its agent_id points to an existing agent. The
// host name is compared exactly as passed in.
bool is_vesko_enrolled_for_host_port(Pool& pool, std::string_view hostname, std::int32_t port) {
    return core::with_context("is_vesko_enrolled_for_host_port", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_bool(cached(tx,
                                     "SELECT EXISTS (SELECT 1 FROM servings s JOIN agents a"
                                     " ON a.id = s.agent_id WHERE s.hostname = $1 AND s.port = $2)",
                                     std::string(hostname), port));
        });
    });
}

}  // namespace inventory

namespace certificates {

// The latest expiry wins here, whenever the certificate was last observed, unlike the reads that
// use the shared order. The host name is lower-cased before the comparison.
std::optional<std::string> scanned_cert_not_after(Pool& pool, std::string_view hostname,
                                                  std::int32_t port) {
    return core::with_context("scanned_cert_not_after", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_text(cached(
                tx,
                "SELECT c.not_after FROM certificates c WHERE c.target_id IN"
                " (SELECT DISTINCT s.target_id FROM scans s WHERE s.hostname = $1 AND s.port = $2"
                "  AND s.target_id IS NOT NULL) ORDER BY c.not_after DESC LIMIT 1",
                ss::lower(hostname), port));
        });
    });
}

// For "api.example.com", a subject "*.example.com" has the rest ".example.com" of 12 characters;
// the host has 15, ends with that rest and leaves "api", which has no dot, so it matches.
// "a.b.example.com" leaves "a.b" and fails, and "example.com" is too short. Rows that tie in the
// shared order are settled by fingerprint, which keeps the answer stable.
std::optional<std::string> identity_cert_not_after(Pool& pool, std::string_view hostname) {
    const auto host = ss::lower(hostname);
    // A wildcard subject covers the host when its rest (".zone") ends the
    // host with exactly one non-empty label in front: a suffix test, so no
    // stored name is ever read as a pattern.
    const std::string sql =
        std::string(
            "SELECT c.not_after FROM certificates c"
            " CROSS JOIN LATERAL (SELECT substr(lower(c.subject), 2) AS rest) w"
            " WHERE c.source IN ('agent_discovery', 'renewal_ack')"
            " AND (lower(c.subject) = $1"
            "  OR (c.sans IS NOT NULL AND strpos(lower(c.sans), $2) > 0)"
            "  OR (left(c.subject, 2) = '*.' AND length($1) > length(w.rest)"
            "      AND right($1, length(w.rest)) = w.rest"
            "      AND strpos(left($1, length($1) - length(w.rest)), '.') = 0))") +
        kExpiryOrder + ", c.fingerprint LIMIT 1";
    return core::with_context("identity_cert_not_after", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_text(cached(tx, sql, host, "\"" + host + "\""));
        });
    });
}

// The agent id is matched against vesko_id. Retired paths are skipped, and the most recently
// observed of the others is returned.
std::optional<std::string> held_path_for_fingerprint_agent(Pool& pool,
                                                           const std::string& fingerprint,
                                                           const std::string& agent_id) {
    return core::with_context("held_path_for_fingerprint_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_text(cached(
                tx,
                "SELECT cert_file_path FROM certificates WHERE fingerprint = $1 AND vesko_id = $2"
                " AND cert_file_path IS NOT NULL AND cert_file_path_retired_at IS NULL"
                " ORDER BY COALESCE(last_observed_at, discovered_at) DESC LIMIT 1",
                fingerprint, agent_id));
        });
    });
}

// Both serials go through canonical_serial, so a difference in spelling that it evens out does not
// hide a match. The issuer must be equal as text.
std::vector<CertFile> files_for_certificate(Pool& pool, const std::string& serial,
                                            const std::string& issuer,
                                            const std::string& vesko_id) {
    const auto stored = core::with_context("files_for_certificate", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_text(
                cached(tx,
                       "SELECT o.cert_files::text FROM certificate_observations o"
                       " JOIN cert_identities i ON i.identity_key = o.identity_key"
                       " WHERE canonical_serial(i.serial) = canonical_serial($1) AND i.issuer = $2"
                       " AND o.vesko_id = $3"
                       " AND o.cert_files IS NOT NULL AND o.cert_file_path_retired_at IS NULL"
                       " ORDER BY COALESCE(o.last_observed_at, o.discovered_at) DESC LIMIT 1",
                       serial, issuer, vesko_id));
        });
    });
    if (!stored) return {};
    // Text that does not parse, or JSON that does not fit a list of CertFile, gives an empty list,
    // the same as no stored files. The query stands outside this try, so its errors still reach
    // the caller.
    try {
        return nlohmann::json::parse(*stored).get<std::vector<CertFile>>();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace certificates

namespace renewals {

// The window slides with the database clock: an install six days ago counts, one eight days ago
// does not. Renewals are matched by target, so the host and port serve only to find the target ids
// in the scans.
bool has_recent_install_for_target_host_port(Pool& pool, std::string_view hostname,
                                             std::int32_t port) {
    return core::with_context("has_recent_install_for_target_host_port", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_bool(cached(
                tx,
                "SELECT EXISTS (SELECT 1 FROM renewals r WHERE r.target_id IN"
                " (SELECT DISTINCT s.target_id FROM scans s WHERE s.hostname = $1 AND s.port = $2"
                "  AND s.hostname IS NOT NULL)"
                " AND r.installed_at IS NOT NULL"
                " AND r.installed_at::timestamptz > now() - interval '7 days')",
                std::string(hostname), port));
        });
    });
}

}  // namespace renewals

namespace servings {

// Only the first label is replaced: "api.example.com" looks for "*.example.com", and
// "a.b.example.com" for "*.b.example.com". A name without a dot has no parent and returns before
// any query.
std::optional<std::string> wildcard_parent_delivery_mode(Pool& pool, std::string_view hostname) {
    const auto host = ss::canonical_hostname(hostname);
    const auto dot = host.find('.');
    if (dot == std::string::npos) return std::nullopt;
    return core::with_context("wildcard_parent_delivery_mode", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // PostgreSQL puts NULLs first in a descending order, so NULLS LAST is needed to keep
            // servings never seen behind the others. The id settles ties.
            return first_text(
                cached(tx,
                       "SELECT s.delivery_mode FROM servings s JOIN hostname_records h"
                       " ON h.hostname = s.hostname AND h.fleet_state <> 'fleet_unmanaged'"
                       " WHERE s.hostname = $1 ORDER BY s.last_vesko_seen_at DESC NULLS LAST, s.id"
                       " LIMIT 1",
                       "*." + host.substr(dot + 1)));
        });
    });
}

}  // namespace servings

namespace cert_deployments {

bool verification_pending_for_hostname(Pool& pool, std::string_view hostname) {
    return core::with_context("verification_pending_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_bool(cached(tx,
                                     "SELECT EXISTS (SELECT 1 FROM cert_deployments WHERE"
                                     " hostname = $1 AND verification_status = 'pending')",
                                     std::string(hostname)));
        });
    });
}

}  // namespace cert_deployments

namespace commands {

// Only the newest completed preflight for the domain is consulted. If its result holds no usable
// path, the answer is nullopt, and older results are not tried.
std::optional<std::string> latest_adoptable_key_path(Pool& pool, std::string_view hostname) {
    const auto result = core::with_context("latest_adoptable_key_path", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return first_text(
                cached(tx,
                       "SELECT result FROM commands WHERE command = 'renewal_preflight'"
                       " AND status = 'completed' AND result IS NOT NULL"
                       " AND cert_info_json(payload)->>'primary_domain' = $1"
                       " ORDER BY completed_at DESC NULLS LAST, created_at DESC LIMIT 1",
                       std::string(hostname)));
        });
    });
    if (!result) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value; that is no object, so
    // the next test covers it along with arrays and plain values.
    const auto v = nlohmann::json::parse(*result, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    const auto it = v.find("adoptable_key_path");
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace commands

namespace hostname_records {

std::vector<WatchedHost> watched_hosts_below(Pool& pool, std::string_view zone) {
    // A suffix test on ".zone" rather than a LIKE pattern built from a name.
    return core::with_context("wildcard_covered_hosts", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<WatchedHost> out;
            // DISTINCT folds together several watchlist entries for one host. PostgreSQL arrays
            // start at 1, and a missing first endpoint reads as NULL, which becomes port 443.
            for (const auto& row :
                 cached(tx,
                        "SELECT DISTINCT h.id, h.hostname, COALESCE(h.public_endpoints[1], 443) AS "
                        "port,"
                        " (SELECT sc.score FROM scans sc WHERE sc.hostname = h.hostname"
                        "  AND sc.score IS NOT NULL ORDER BY sc.scanned_at DESC LIMIT 1) AS score"
                        " FROM hostname_records h JOIN watchlist w ON w.target_id = h.id"
                        " WHERE length(lower(trim(h.hostname))) > length($1) + 1"
                        " AND right(lower(trim(h.hostname)), length($1) + 1) = '.' || $1"
                        " AND left(lower(trim(h.hostname)), 2) <> '*.'"
                        " ORDER BY h.hostname",
                        ss::lower(zone))) {
                WatchedHost h;
                h.id = row["id"].as<std::string>();
                h.hostname = row["hostname"].as<std::string>();
                h.port = row["port"].as<std::int32_t>();
                // The score comes from the newest scan that has one, so a later scan without a
                // score does not hide it. A host with no scored scan leaves the field as it was
                // constructed.
                if (!row["score"].is_null()) h.score = row["score"].as<std::int32_t>();
                out.push_back(std::move(h));
            }
            return out;
        });
    });
}

}  // namespace hostname_records

}  // namespace db
