#pragma once
// The synthetic inventory estate the store benchmarks share: n endpoints
// with a serving, a certificate observation and two scans each, every tenth
// on a shared wildcard, some renewals; a wildcard record per zone, half the
// names declared by the Vesko that serves them and a quarter also scanned
// from inside by it. Endpoint g is "host{g}.zone{g%100}.example.com":443 with
// target "t{g}".
#include <map>
#include <string>

#include <pqxx/pqxx>

#include "support/database.hpp"

namespace bench {

inline std::string with_size(std::string sql, int n) {
    // The size is our own integer; the fill scripts are multi-statement texts.
    for (auto p = sql.find("$1"); p != std::string::npos; p = sql.find("$1"))
        sql.replace(p, 2, std::to_string(n));
    return sql;
}

inline void fill_inventory_estate(pqxx::transaction_base& tx, int n) {
    static const char* sql = R"SQL(
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)
SELECT md5('agent' || g)::uuid, 'vesko-' || g, canonical_now(), canonical_now(), 'active', 'v' || g
FROM generate_series(1, GREATEST($1 / 50, 1)) g;
INSERT INTO hostname_records (id, hostname, fleet_state)
SELECT md5('hr' || g)::uuid::text, 'host' || g || '.zone' || (g % 100) || '.example.com',
  CASE WHEN g % 3 = 0 THEN 'fleet_managed' ELSE 'fleet_unmanaged' END
FROM generate_series(1, $1) g;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('sv' || g)::uuid::text, 'host' || g || '.zone' || (g % 100) || '.example.com', 443,
  md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid, 'healthy', canonical_now()
FROM generate_series(1, $1) g;
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after, sans)
SELECT 'sha256:' || md5('c' || g), 'sha256:' || md5('c' || g), 'sha256:' || md5('c' || g),
  to_hex(g), CASE WHEN g % 10 = 0 THEN '*.zone' || (g % 100) || '.example.com'
  ELSE 'host' || g || '.zone' || (g % 100) || '.example.com' END, 'CN=Bench CA',
  '2025-01-01T00:00:00.000000+00:00', '2099-01-01T00:00:00.000000+00:00',
  '["host' || g || '.zone' || (g % 100) || '.example.com"]'
FROM generate_series(1, $1) g;
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
SELECT md5('o' || g)::uuid::text, 't' || g, 'agent_discovery', canonical_now(), '/etc/ssl/' || g || '.pem',
  md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid::text,
  md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid, 'sha256:' || md5('c' || g), canonical_now()
FROM generate_series(1, $1) g;
INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at, hostname, port, vantage)
SELECT md5('s' || g || v)::uuid::text, 't' || g, NULL, 'network_probe', 80 + g % 20,
  '{"fingerprint_sha256":"' || md5('c' || g) || '"}',
  to_char(now() AT TIME ZONE 'UTC' - make_interval(hours => v), 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00',
  'host' || g || '.zone' || (g % 100) || '.example.com', 443, 'external'
FROM generate_series(1, $1) g, generate_series(1, 2) v;
INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port)
SELECT md5('r' || g)::uuid, 't' || g, 'acme', 'closed', canonical_now(),
  'host' || g || '.zone' || (g % 100) || '.example.com', 443
FROM generate_series(1, $1, 20) g;
INSERT INTO hostname_records (id, hostname, fleet_state)
SELECT md5('hw' || k)::uuid::text, '*.zone' || k || '.example.com', 'fleet_managed'
FROM generate_series(0, 99) k;
INSERT INTO agent_declared_targets (agent_id, hostname, port)
SELECT md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid,
  'host' || g || '.zone' || (g % 100) || '.example.com', 443
FROM generate_series(2, $1, 2) g;
INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at, hostname, port, vantage)
SELECT md5('si' || g)::uuid::text, 't' || g, md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid,
  'agent_report', 70, '{"fingerprint_sha256":"' || md5('c' || g) || '"}',
  to_char(now() AT TIME ZONE 'UTC' - make_interval(mins => 30), 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00',
  'host' || g || '.zone' || (g % 100) || '.example.com', 443, 'internal'
FROM generate_series(4, $1, 4) g;
)SQL";
    tx.exec(with_size(sql, n));
}

// What the Manage benchmarks add to the estate: every 50th host shares a two-name certificate with
// the next one; every 100th host's certificate is also held (and the host served) by a second
// Vesko, which makes its name a replica candidate.
inline constexpr const char* kManageExtras = R"SQL(
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after, sans)
SELECT 'sha256:' || md5('m' || g), 'sha256:' || md5('m' || g), 'sha256:' || md5('m' || g),
  'm' || to_hex(g), 'host' || g || '.zone' || (g % 100) || '.example.com', 'CN=Bench CA',
  '2025-06-01T00:00:00.000000+00:00', '2099-06-01T00:00:00.000000+00:00',
  '["host' || g || '.zone' || (g % 100) || '.example.com","host' || (g + 1) || '.zone' ||
  ((g + 1) % 100) || '.example.com"]'
FROM generate_series(1, $1 - 1, 50) g;
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
SELECT md5('obs-multi-' || g)::uuid::text, 'tm' || g, 'agent_discovery', canonical_now(),
  '/etc/ssl/m' || g || '.pem', md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid::text,
  md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid, 'sha256:' || md5('m' || g), canonical_now()
FROM generate_series(1, $1 - 1, 50) g;
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
SELECT md5('obs-second-' || g)::uuid::text, 't' || g, 'agent_discovery', canonical_now(),
  '/srv/ssl/' || g || '.pem', md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid::text,
  md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid, 'sha256:' || md5('c' || g),
  canonical_now()
FROM generate_series(2, $1, 100) g;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('sv-second-' || g)::uuid::text, 'host' || g || '.zone' || (g % 100) || '.example.com', 443,
  md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid, 'healthy', canonical_now()
FROM generate_series(2, $1, 100) g;
UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname LIKE 'host%2.zone%';
)SQL";

// One filled and analysed database per size, with `extra` (a fill script of
// the benchmark's own) run after the estate. Kept until the process ends and
// never destroyed: dropping them from a static destructor runs after the
// database client's own statics are gone. The test cluster is thrown away
// afterwards anyway.
inline testsupport::TestDatabase& estate_database(int n, const char* extra = nullptr) {
    static auto& dbs = *new std::map<int, testsupport::TestDatabase*>;
    auto& slot = dbs[n];
    if (slot) return *slot;
    slot = new testsupport::TestDatabase();
    slot->pool()->autocommit([&](pqxx::nontransaction& tx) {
        fill_inventory_estate(tx, n);
        if (extra) tx.exec(with_size(extra, n));
        tx.exec("ANALYZE");
    });
    return *slot;
}

}  // namespace bench
