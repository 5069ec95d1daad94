/*
 * Builds one large SQL statement that works out a row for each host record (certificates,
 * servings, scans, renewals), runs it, and turns the result into ManageServiceRow values.
 * build_manage_service_rows_sql joins the fixed sub-results, the filtered per-name facts and the
 * select list, then fills in the @...@ marks; run_listing or a cursor executes the text and
 * rows_to_manage_service_rows converts what comes back. These reads leave the group renewal fields
 * alone. A second pass fills them: a resolver maps host names to groups, one statement fetches a
 * state per group, and GroupRenewalStates::apply copies it onto the rows by position.
 */
#include "db/inventory/manage_rows.hpp"

#include <chrono>
#include <map>
#include <unordered_map>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/base/store_support.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/vantage.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_status.hpp"

namespace db::inventory {

namespace ss = db::store_support;

namespace {

namespace rs = db::renewals;

// A canonical-text cut-off `interval_sql` before now, compared as text.
std::string cutoff(const std::string& interval_sql) {
    // The text has fixed-width, zero-padded fields, such as 2024-05-01T09:30:00.000000+00:00, so
    // text order is time order as long as the stored side has the same shape. now() is the start
    // of the transaction, so the cut-offs of one statement share one instant. The argument is
    // pasted in as SQL, so it must be an expression written in code and not a value from outside.
    return "(to_char((now() - " + interval_sql +
           ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00')";
}

// The parent wildcard of a host name column: "*." and the text after its first dot.
std::string parent_wildcard(const std::string& h) {
    // `h` is an SQL expression and not a name. For app.shop.example the first dot is at 4, the
    // text from 5 on is shop.example, and the result is *.shop.example. A name without a dot gives
    // strpos 0, so the whole name is kept and localhost would become *.localhost; the joins that
    // use this therefore also test strpos(...) > 0.
    return "('*.' || substr(" + h + ", strpos(" + h + ", '.') + 1))";
}

// Stored times are canonical UTC text and compare as text: a cast would fail
// the whole statement, for every operator, on one row the database cannot
// read as a time.
constexpr const char* kSubResults = R"SQL(
WITH latest_scans AS NOT MATERIALIZED (
  -- Each endpoint's newest scans only, read through the index: a flood of
  -- scans of one name costs the view no more than these. A bystander's scans
  -- (an agent that neither holds nor declares the name) are no part of its
  -- history, and are kept to a few per agent as they are written.
  SELECT ls.* FROM hostname_records lhr
  CROSS JOIN LATERAL (SELECT DISTINCT unnest(lhr.public_endpoints) AS port) lp
  CROSS JOIN LATERAL (SELECT * FROM scans s WHERE s.hostname = lhr.hostname AND s.port = lp.port
    AND NOT s.bystander ORDER BY s.scanned_at DESC, s.id DESC LIMIT 16) ls),
hostname_targets AS MATERIALIZED (
  SELECT DISTINCT hr.hostname, sc.target_id FROM hostname_records hr
  JOIN latest_scans sc ON sc.hostname = hr.hostname AND sc.port = ANY(hr.public_endpoints)
  WHERE sc.hostname IS NOT NULL),
serving_vesko_names AS MATERIALIZED (
  SELECT sv.hostname, array_agg(DISTINCT a.name ORDER BY a.name) AS names FROM servings sv
  JOIN agents a ON a.id = sv.agent_id AND a.status = 'active' AND a.name <> ''
  GROUP BY sv.hostname),
declared_vesko_names AS MATERIALIZED (
  SELECT lower(trim(d.hostname)) AS hostname, array_agg(DISTINCT a.name ORDER BY a.name) AS names
  FROM agent_declared_targets d JOIN agents a ON a.id = d.agent_id AND a.status = 'active'
  AND a.name <> '' GROUP BY 1),
-- The certificate text is parsed once per scan (OFFSET 0 keeps the parse
-- from being repeated wherever its result is used).
served_latest AS MATERIALIZED (
  SELECT DISTINCT ON (hr.hostname) hr.hostname, 'sha256:' || j.fp AS served_fingerprint,
    sc.scanned_at AS served_at
  FROM hostname_records hr
  JOIN latest_scans sc ON sc.hostname = hr.hostname AND sc.port = ANY(hr.public_endpoints)
  CROSS JOIN LATERAL (SELECT cert_info_json(sc.cert_info)->>'fingerprint_sha256' AS fp OFFSET 0) j
  WHERE j.fp IS NOT NULL
  ORDER BY hr.hostname, sc.scanned_at DESC, sc.id DESC),
served_subject AS MATERIALIZED (
  SELECT DISTINCT ON (sl.hostname) sl.hostname, ci.subject FROM served_latest sl
  JOIN cert_identities ci ON ci.fingerprint_sha256 = sl.served_fingerprint
  ORDER BY sl.hostname, ci.updated_at DESC),
-- Split at the quotes rather than matched by a pattern: a read of a slice
-- of the estate still looks at every certificate's list.
san_names AS MATERIALIZED (
  SELECT DISTINCT ci.identity_key, q.name FROM cert_identities ci
  CROSS JOIN LATERAL @SAN_RUNS@ q
  WHERE ci.sans IS NOT NULL),
-- A host pairs with its parent wildcard's observations in two ways only: the
-- best one per wildcard subject (shown when nothing closer matches) and those
-- held by an agent that serves the host (what may be installed there). Pairing
-- every observation with every host under the wildcard grows with the product.
wildcard_best AS MATERIALIZED (
  SELECT DISTINCT ON (lower(c.subject)) lower(c.subject) AS wildcard, c.id FROM certificates c
  WHERE c.subject LIKE '*.%' AND c.source IN ('agent_discovery', 'renewal_ack')
  ORDER BY lower(c.subject), (c.not_after > (SELECT canonical_now())) DESC,
    COALESCE(c.last_observed_at, c.discovered_at) DESC, c.not_after DESC, c.id),
-- Wildcard certificates in live files, by holding agent. The installed pick
-- ranks them by discovery, except the served fingerprint by last sighting, so
-- per agent and subject only the two first fingerprints by discovery and the
-- served one by sighting can win for a host.
wildcard_held AS MATERIALIZED (
  SELECT c.agent_id, c.subject, lower(c.subject) AS wildcard, c.fingerprint, c.id, c.not_after,
    (c.not_after > (SELECT canonical_now())) AS unexpired, c.discovered_at,
    COALESCE(c.last_observed_at, c.discovered_at) AS observed_rank_at
  FROM certificates c
  WHERE c.agent_id IS NOT NULL AND c.subject LIKE '*.%' AND c.cert_file_path_retired_at IS NULL
    AND c.source IN ('agent_discovery', 'renewal_ack')),
wildcard_held_first AS MATERIALIZED (
  SELECT agent_id, wildcard, id FROM (
    SELECT d.*, row_number() OVER (PARTITION BY d.agent_id, d.subject
      ORDER BY d.unexpired DESC, d.discovered_at DESC, d.not_after DESC, d.fingerprint) AS n
    FROM (SELECT DISTINCT ON (agent_id, subject, fingerprint) * FROM wildcard_held
          ORDER BY agent_id, subject, fingerprint, unexpired DESC, discovered_at DESC,
            not_after DESC) d) r
  WHERE r.n <= 2),
wildcard_held_sighted AS MATERIALIZED (
  SELECT DISTINCT ON (agent_id, subject, fingerprint) agent_id, wildcard, fingerprint, id
  FROM wildcard_held
  ORDER BY agent_id, subject, fingerprint, unexpired DESC, observed_rank_at DESC, not_after DESC),
-- Served hosts under a wildcard that some certificate has as its subject.
wildcard_hosts AS MATERIALIZED (
  SELECT hr.hostname, wb.wildcard, wb.id AS best_id, sl.served_fingerprint FROM hostname_records hr
  JOIN served_latest sl ON sl.hostname = hr.hostname
  JOIN wildcard_best wb ON wb.wildcard = lower('*.' || substr(hr.hostname, strpos(hr.hostname, '.') + 1))
  WHERE strpos(hr.hostname, '.') > 1),
candidate_pairs AS MATERIALIZED (
  SELECT ht.hostname, o.id FROM hostname_targets ht
  JOIN certificate_observations o ON o.target_id = ht.target_id
  UNION
  SELECT hr.hostname, o.id FROM hostname_records hr
  JOIN san_names sn ON sn.name = lower(trim(hr.hostname))
  JOIN certificate_observations o ON o.identity_key = sn.identity_key
  UNION
  SELECT hr.hostname, o.id FROM hostname_records hr
  JOIN cert_identities ci ON lower(ci.subject) = lower(hr.hostname)
  JOIN certificate_observations o ON o.identity_key = ci.identity_key
  WHERE o.source IN ('agent_discovery', 'renewal_ack')
  UNION
  SELECT wh.hostname, wh.best_id FROM wildcard_hosts wh
  UNION
  SELECT wh.hostname, f.id FROM wildcard_hosts wh
  JOIN servings sv ON sv.hostname = wh.hostname
  JOIN wildcard_held_first f ON f.agent_id = sv.agent_id AND f.wildcard = wh.wildcard
  UNION
  SELECT wh.hostname, g.id FROM wildcard_hosts wh
  JOIN servings sv ON sv.hostname = wh.hostname
  JOIN wildcard_held_sighted g ON g.agent_id = sv.agent_id AND g.wildcard = wh.wildcard
    AND g.fingerprint = wh.served_fingerprint),
cert_candidates AS MATERIALIZED (
  SELECT f.*, (f.via_wildcard AND f.agent_id IS NOT NULL AND EXISTS (SELECT 1 FROM servings s
      WHERE s.hostname = f.hostname AND s.agent_id = f.agent_id)) AS via_wildcard_anchored
  FROM (
    SELECT cp.hostname, c.agent_id, c.vesko_id, c.not_after, c.fingerprint, c.sans, c.subject,
      c.source, c.discovered_at, c.cert_file_path_retired_at AS retired_at,
      COALESCE(c.last_observed_at, c.discovered_at) AS observed_rank_at,
      (ht.target_id IS NOT NULL) AS via_target,
      (c.sans IS NOT NULL AND strpos(lower(c.sans), '"' || lower(trim(cp.hostname)) || '"') > 0) AS via_sans,
      (c.source IN ('agent_discovery', 'renewal_ack') AND lower(c.subject) = lower(cp.hostname)) AS via_subject,
      (c.source IN ('agent_discovery', 'renewal_ack') AND c.subject LIKE '*.%'
       AND strpos(cp.hostname, '.') > 1
       AND lower(c.subject) = lower('*.' || substr(cp.hostname, strpos(cp.hostname, '.') + 1))
       AND sl.hostname IS NOT NULL) AS via_wildcard,
      ((c.agent_id IS NULL AND c.vesko_id IS NULL) OR EXISTS (SELECT 1 FROM servings s
        WHERE s.hostname = cp.hostname AND s.agent_id::text = COALESCE(c.agent_id::text, c.vesko_id))) AS held_here
    FROM candidate_pairs cp JOIN certificates c ON c.id = cp.id
    LEFT JOIN hostname_targets ht ON ht.hostname = cp.hostname AND ht.target_id = c.target_id
    LEFT JOIN served_latest sl ON sl.hostname = cp.hostname) f
  WHERE f.via_target OR f.via_sans OR f.via_subject OR f.via_wildcard),
-- The certificate believed installed, by the same rule as the fleet view's
-- verdict: a name match counts when its holder serves the host, or whoever
-- holds it when its subject is a wildcard.
cert_installed AS MATERIALIZED (
  SELECT DISTINCT ON (cc.hostname) cc.hostname, cc.fingerprint AS installed_fingerprint,
    cc.discovered_at AS installed_at
  FROM cert_candidates cc
  LEFT JOIN served_latest sl ON sl.hostname = cc.hostname
  LEFT JOIN served_subject ssj ON ssj.hostname = cc.hostname
  WHERE cc.source IN ('agent_discovery', 'renewal_ack') AND cc.retired_at IS NULL
    AND (((cc.via_subject OR cc.via_sans) AND (cc.held_here OR cc.subject LIKE '*.%'))
         OR (cc.via_wildcard_anchored AND (ssj.subject IS NULL OR cc.subject = ssj.subject)))
  ORDER BY cc.hostname,
    (cc.via_subject OR cc.via_sans OR COALESCE(cc.subject = ssj.subject, false)) DESC,
    (cc.not_after > (SELECT canonical_now())) DESC,
    CASE WHEN sl.served_fingerprint IS NULL OR cc.fingerprint = sl.served_fingerprint
         THEN cc.observed_rank_at ELSE cc.discovered_at END DESC,
    cc.not_after DESC, cc.fingerprint ASC),
cert_pick AS MATERIALIZED (
  SELECT DISTINCT ON (cc.hostname) cc.hostname, cc.not_after, cc.fingerprint, cc.sans, cc.subject,
    CASE WHEN cc.via_target THEN 'live_scan' WHEN cc.via_sans THEN 'san_match'
         WHEN cc.via_subject THEN 'on_disk' ELSE 'wildcard' END AS cert_source
  FROM cert_candidates cc
  ORDER BY cc.hostname,
    CASE WHEN cc.via_target THEN 1 WHEN cc.via_sans THEN 2 WHEN cc.via_subject THEN 3 ELSE 4 END,
    (cc.not_after > (SELECT canonical_now())) DESC, cc.observed_rank_at DESC, cc.not_after DESC),
renewal_candidates AS MATERIALIZED (
  SELECT hr.hostname, r.id AS renewal_id, r.status, r.status_detail, r.started_at,
    r.error_message, r.installed_at
  FROM hostname_records hr JOIN renewals r ON r.hostname = hr.hostname AND r.port = ANY(hr.public_endpoints)
  UNION
  SELECT ht.hostname, r.id, r.status, r.status_detail, r.started_at, r.error_message, r.installed_at
  FROM hostname_targets ht JOIN renewals r ON r.target_id = ht.target_id),
external_latest AS MATERIALIZED (
  SELECT DISTINCT ON (hr.hostname) hr.hostname, sc.cert_info AS external_cert_info,
    sc.scanned_at AS external_scanned_at, 'sha256:' || (j.info->>'fingerprint_sha256') AS fingerprint
  FROM hostname_records hr
  JOIN latest_scans sc ON sc.hostname = hr.hostname AND sc.port = ANY(hr.public_endpoints)
  CROSS JOIN LATERAL (SELECT cert_info_json(sc.cert_info) AS info OFFSET 0) j
  WHERE sc.vantage = 'external' AND j.info IS NOT NULL
  ORDER BY hr.hostname, sc.scanned_at DESC, sc.id DESC),
external_arrival AS MATERIALIZED (
  SELECT el.hostname, min(o.discovered_at) AS external_arrived_at FROM external_latest el
  JOIN cert_identities ci ON ci.fingerprint_sha256 = el.fingerprint
  JOIN certificate_observations o ON o.identity_key = ci.identity_key
  GROUP BY el.hostname),
renewal_recent_install AS MATERIALIZED (
  SELECT rc.hostname, max(rc.installed_at) AS last_install_at FROM renewal_candidates rc
  WHERE rc.installed_at > @RECENT14@ GROUP BY rc.hostname),
-- Wildcard records proven through a served name directly under them (one
-- label more) whose newest scan with certificate info names the wildcard.
-- Each name finds its parent wildcard record by name, not by pattern.
wildcard_proven AS MATERIALIZED (
  SELECT DISTINCT w.hostname FROM hostname_records h2
  JOIN hostname_records w ON w.hostname = '*' || substr(h2.hostname, strpos(h2.hostname, '.'))
  CROSS JOIN LATERAL (SELECT sc.cert_info FROM scans sc WHERE sc.hostname = h2.hostname
    AND sc.port = ANY(h2.public_endpoints) AND cert_info_json(sc.cert_info) IS NOT NULL
    ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1) ls
  JOIN cert_identities ci ON ci.fingerprint_sha256 = 'sha256:' || (cert_info_json(ls.cert_info)->>'fingerprint_sha256')
  WHERE strpos(h2.hostname, '.') > 1 AND h2.hostname NOT LIKE '*.%'
    AND h2.proof_state = 'served_observed'
    AND (lower(ci.subject) = lower(w.hostname)
         OR strpos(lower(ci.sans), '"' || lower(w.hostname) || '"') > 0)),
-- Per wildcard record, the lowest of the latest scores per scanned name and
-- port under it (at any depth) whose certificate names the wildcard. Each
-- name is matched through its dot suffixes to the wildcard records by name.
latest_scored AS MATERIALIZED (
  SELECT l.hostname, l.score, 'sha256:' || j.fp AS fingerprint FROM (
    SELECT DISTINCT ON (sc.hostname, sc.port) sc.hostname, sc.score, sc.cert_info FROM scans sc
    WHERE sc.hostname NOT LIKE '*.%' AND sc.score IS NOT NULL AND NOT sc.bystander
      AND EXISTS (SELECT 1 FROM hostname_records w WHERE w.hostname LIKE '*.%')
    ORDER BY sc.hostname, sc.port, sc.scanned_at DESC, sc.id DESC) l
  CROSS JOIN LATERAL (SELECT cert_info_json(l.cert_info)->>'fingerprint_sha256' AS fp OFFSET 0) j),
scored_suffixes AS MATERIALIZED (
  SELECT l.score, l.fingerprint, '.' || array_to_string(lb.labels[i:], '.') AS suffix
  FROM latest_scored l
  CROSS JOIN LATERAL (SELECT string_to_array(l.hostname, '.') AS labels) lb
  CROSS JOIN LATERAL generate_series(2, cardinality(lb.labels)) i),
wildcard_scores AS MATERIALIZED (
  SELECT w.hostname, min(ss.score) AS score FROM scored_suffixes ss
  JOIN hostname_records w ON w.hostname = '*' || ss.suffix
  JOIN cert_identities ci ON ci.fingerprint_sha256 = ss.fingerprint
  WHERE lower(ci.subject) = lower(w.hostname)
     OR strpos(lower(ci.sans), '"' || lower(w.hostname) || '"') > 0
  GROUP BY w.hostname),
-- Names with a declaration by an active agent that has no fresh serving of
-- the name on the declared port.
declaration_unserved AS MATERIALIZED (
  SELECT DISTINCT hr.hostname FROM hostname_records hr
  JOIN agent_declared_targets d ON lower(trim(d.hostname)) = lower(trim(hr.hostname))
  JOIN agents dag ON dag.id = d.agent_id AND dag.status = 'active'
  WHERE NOT EXISTS (SELECT 1 FROM servings ds WHERE ds.hostname = hr.hostname
    AND ds.agent_id = d.agent_id AND ds.port = d.port AND ds.last_vesko_seen_at > @FRESH@))
)SQL";

// Per listed name, what the row read used to look up name by name: each is
// worked out once for the names the filter keeps (a parent wildcard's facts
// are looked up from its child's name, so a filter on the child still finds
// them). `where` is the row read's own filter on `hr`.
std::string row_facts(const std::string& where) {
    // The parent's facts are fallbacks for the child. With app.shop.example listed, the serving of
    // *.shop.example seen last lends its delivery mode, and that record's renewal profile lends
    // its issuance path; row_select uses them only where the child's own value is NULL. A parent
    // whose state is fleet_unmanaged lends neither.
    const std::string parent = parent_wildcard("l.hostname");
    // The text opens with a comma because it continues the WITH list that kSubResults leaves open,
    // and it reads latest_scans and served_latest from there, so it cannot stand first or alone.
    // The filter is applied once, in `listed`, and the sub-results after it reach their names
    // through `listed`; those of kSubResults carry no filter.
    return R"SQL(,
listed AS MATERIALIZED (
  SELECT hr.hostname, hr.public_endpoints FROM hostname_records hr)SQL" +
           where + R"SQL(),
parent_delivery AS MATERIALIZED (
  SELECT DISTINCT ON (l.hostname) l.hostname, pws.delivery_mode FROM listed l
  JOIN servings pws ON pws.hostname = )SQL" +
           parent + R"SQL(
  JOIN hostname_records phr ON phr.hostname = pws.hostname
  WHERE strpos(l.hostname, '.') > 0 AND phr.fleet_state <> 'fleet_unmanaged'
    AND pws.agent_id IS NOT NULL
  ORDER BY l.hostname, pws.last_vesko_seen_at DESC NULLS LAST, pws.id),
parent_issuance AS MATERIALIZED (
  SELECT l.hostname, rp.issuance_path FROM listed l
  JOIN hostname_records phr ON phr.hostname = )SQL" +
           parent + R"SQL(
  JOIN renewal_profiles rp ON rp.id = phr.renewal_policy_id
  WHERE strpos(l.hostname, '.') > 0 AND phr.fleet_state <> 'fleet_unmanaged'),
external_scored AS MATERIALIZED (
  SELECT DISTINCT ON (l.hostname) l.hostname, sc.score FROM listed l
  JOIN latest_scans sc ON sc.hostname = l.hostname AND sc.port = ANY(l.public_endpoints)
  WHERE sc.vantage = 'external' AND sc.score IS NOT NULL
  ORDER BY l.hostname, sc.scanned_at DESC, sc.id DESC),
internal_scored AS MATERIALIZED (
  SELECT DISTINCT ON (l.hostname) l.hostname, sc.score FROM listed l
  JOIN scans sc ON sc.hostname = l.hostname
  WHERE sc.vantage = 'internal' AND sc.score IS NOT NULL AND NOT sc.bystander
  ORDER BY l.hostname, sc.scanned_at DESC, sc.id DESC),
own_renewals AS MATERIALIZED (
  SELECT l.hostname, bool_or(r.status IN (@ACTIVE@)) AS any_active FROM listed l
  JOIN renewals r ON r.hostname = l.hostname GROUP BY l.hostname),
-- Served by an active agent that declares targets, and whether any serving
-- of the name is one of its agent's declarations.
serving_declaring AS MATERIALIZED (
  SELECT DISTINCT l.hostname FROM listed l
  JOIN servings us ON us.hostname = l.hostname
  JOIN agents uag ON uag.id = us.agent_id AND uag.status = 'active'
  WHERE EXISTS (SELECT 1 FROM agent_declared_targets d WHERE d.agent_id = uag.id)),
serving_declared_match AS MATERIALIZED (
  SELECT DISTINCT l.hostname FROM listed l
  JOIN servings us ON us.hostname = l.hostname
  JOIN agent_declared_targets d ON d.agent_id = us.agent_id
    AND lower(trim(d.hostname)) = us.hostname AND d.port = us.port),
-- Names whose served certificate is revoked: by an observation of it, or
-- by the built-in CA's record of it (the serial, vouched for by the
-- record's own certificate).
served_revoked AS MATERIALIZED (
  SELECT DISTINCT l.hostname FROM listed l
  JOIN served_latest sl ON sl.hostname = l.hostname
  JOIN cert_identities ci ON ci.fingerprint_sha256 = sl.served_fingerprint
  WHERE EXISTS (SELECT 1 FROM certificate_observations o
                WHERE o.identity_key = ci.identity_key AND o.revoked)
     OR EXISTS (SELECT 1 FROM ca_certs cc
                WHERE canonical_serial(cc.serial) = canonical_serial(ci.serial) AND cc.revoked <> 0
                  AND 'sha256:' || pem_certificate_sha256(cc.cert_pem) = sl.served_fingerprint)),
holder_facts AS MATERIALIZED (
  SELECT l.hostname, name_holder_facts(l.hostname)::text AS facts FROM listed l),
failed_command AS MATERIALIZED (
  SELECT DISTINCT ON (c.agent_id) c.agent_id, c.result FROM commands c
  WHERE c.status = 'failed' AND c.agent_id IN (SELECT sv.agent_id FROM listed l
    JOIN servings sv ON sv.hostname = l.hostname WHERE sv.agent_id IS NOT NULL)
  ORDER BY c.agent_id, c.created_at DESC, c.id DESC)
)SQL";
}

// `from` must not be empty: an empty text is found at any position, so the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

std::string row_select() {
    const std::string h = "hr.hostname";
    // This condition is tested negated in the first branch of proof_state, so a name for which it
    // is false reads 'stale' even when the wildcard branch after it would have called it
    // 'served_observed'. Swapping the two branches would hide stale wildcard records.
    const std::string live = hostname_records::live_vesko_observation_sql(h, 30);
    // COALESCE order decides which source wins. With no external score, no asset probe score and
    // an internal score of 72, last_probe_score is 72 and score_is_internal_only is true; an
    // external 90 would win and make the flag false. For serving_divergence the order of the
    // branches matters too: if the served and installed sha256 fingerprints differ, a scan older
    // than the discovery of the installed file gives 'pending_recheck', and only a scan at least
    // as new gives 'diverged'.
    std::string s =
        "SELECT DISTINCT ON (hr.hostname) hr.id, hr.hostname, hr.fleet_state, hr.autopilot_enabled,"
        " hr.renewal_policy_id, hr.last_served_observed_at,"
        " COALESCE(s.port, hr.public_endpoints[1], 443) AS port,"
        " CASE WHEN NOT " +
        live +
        " THEN 'stale'"
        " WHEN hr.hostname LIKE '*.%' AND hr.proof_state <> 'served_observed'"
        "   AND wpr.hostname IS NOT NULL"
        " THEN 'served_observed' ELSE hr.proof_state END AS proof_state,"
        " COALESCE(s.agent_status, 'no_vesko') AS agent_status,"
        " COALESCE(s.delivery_mode, pdm.delivery_mode) AS delivery_mode,"
        " COALESCE(rp.issuance_path, pip.issuance_path) AS issuance_path,"
        " COALESCE(xsc.score, ia.last_probe_score, isc.score,"
        "   CASE WHEN hr.hostname LIKE '*.%' THEN wsc.score END) AS last_probe_score,"
        " (xsc.hostname IS NULL AND ((ia.last_probe_score IS NULL AND isc.hostname IS NOT NULL)"
        "   OR COALESCE(ps.vantage = 'internal', false))) AS score_is_internal_only,"
        " el.external_cert_info, el.external_scanned_at, ea.external_arrived_at,"
        " " +
        vantage::internal_cert_group_sql(h) +
        " AS internal_cert_set,"
        " cp.not_after AS cert_not_after, cp.cert_source, cp.fingerprint AS cert_fingerprint,"
        " cp.sans AS cert_sans, cp.subject AS cert_subject,"
        " CASE WHEN ci.installed_fingerprint IS NULL THEN 'unknown'"
        "   WHEN sl.served_fingerprint IS NULL THEN 'not_served'"
        "   WHEN ci.installed_fingerprint NOT LIKE 'sha256:%' THEN 'unknown'"
        "   WHEN sl.served_fingerprint = ci.installed_fingerprint THEN 'agree'"
        "   WHEN sl.served_at < ci.installed_at THEN 'pending_recheck'"
        "   ELSE 'diverged' END AS serving_divergence,"
        " sl.served_fingerprint,"
        " (s.agent_id IS NOT NULL) AS vesko_enrolled, a.name AS vesko_name,"
        " COALESCE(dsn.names, ssn.names, ARRAY[]::text[]) AS serving_veskos,"
        " (dsn.names IS NOT NULL) AS serving_declared,"
        " (dun.hostname IS NOT NULL AND NOT COALESCE(orn.any_active, false)) AS declaration_unmet,"
        " (sdg.hostname IS NOT NULL AND sdm.hostname IS NULL) AS serving_undeclared,"
        " (hr.excluded_from_renewal_at IS NOT NULL) AS excluded_from_renewal,"
        " (rri.last_install_at > @RECENT7@) AS has_recent_install, rri.last_install_at,"
        " (orn.hostname IS NOT NULL) AS has_own_renewals,"
        " fcm.result AS last_command_error,"
        " (srv.hostname IS NOT NULL) AS served_revoked, hfx.facts AS holder_facts"
        " FROM hostname_records hr"
        " LEFT JOIN cert_pick cp ON cp.hostname = hr.hostname"
        " LEFT JOIN served_latest sl ON sl.hostname = hr.hostname"
        " LEFT JOIN cert_installed ci ON ci.hostname = hr.hostname"
        " LEFT JOIN external_latest el ON el.hostname = hr.hostname"
        " LEFT JOIN external_arrival ea ON ea.hostname = hr.hostname"
        " LEFT JOIN renewal_recent_install rri ON rri.hostname = hr.hostname"
        " LEFT JOIN wildcard_proven wpr ON wpr.hostname = hr.hostname"
        " LEFT JOIN wildcard_scores wsc ON wsc.hostname = hr.hostname"
        " LEFT JOIN declaration_unserved dun ON dun.hostname = hr.hostname"
        " LEFT JOIN servings s ON s.hostname = hr.hostname AND s.agent_id IS NOT NULL"
        " LEFT JOIN agents a ON a.id = s.agent_id"
        " LEFT JOIN serving_vesko_names ssn ON ssn.hostname = hr.hostname"
        " LEFT JOIN declared_vesko_names dsn ON dsn.hostname = lower(trim(hr.hostname))"
        " LEFT JOIN inventory_assets ia ON ia.id = hr.inventory_asset_id"
        " LEFT JOIN scans ps ON ps.id = ia.last_probe_scan_id"
        " LEFT JOIN renewal_profiles rp ON rp.id = hr.renewal_policy_id"
        " LEFT JOIN parent_delivery pdm ON pdm.hostname = hr.hostname"
        " LEFT JOIN parent_issuance pip ON pip.hostname = hr.hostname"
        " LEFT JOIN external_scored xsc ON xsc.hostname = hr.hostname"
        " LEFT JOIN internal_scored isc ON isc.hostname = hr.hostname"
        " LEFT JOIN own_renewals orn ON orn.hostname = hr.hostname"
        " LEFT JOIN serving_declaring sdg ON sdg.hostname = hr.hostname"
        " LEFT JOIN serving_declared_match sdm ON sdm.hostname = hr.hostname"
        " LEFT JOIN failed_command fcm ON fcm.agent_id = s.agent_id"
        " LEFT JOIN served_revoked srv ON srv.hostname = hr.hostname"
        " LEFT JOIN holder_facts hfx ON hfx.hostname = hr.hostname";
    // The text ends right after the last join, so the caller can append the same WHERE it gave to
    // row_facts and then its ORDER BY.
    return s;
}

// Runs a built statement in a short transaction and converts the result. The values bound here
// have to agree in number and order with the $1 and $2 that build_manage_service_rows_sql wrote,
// so hostnames_bind and limit must be given exactly when the statement was built for them.
std::vector<ManageServiceRow> run_listing(Pool& pool, const std::string& name,
                                          const ManageStatement& st,
                                          const std::optional<std::string>& hostnames_bind,
                                          std::optional<std::int64_t> limit) {
    return pool.with_conn([&](pqxx::connection& c) {
        // The transaction is held by pointer because it is created inside the lambda, so that a
        // failure to begin carries its own context, yet must live on for the steps below.
        auto tx = core::with_context(name + ": begin tx",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // SET LOCAL lasts until the transaction ends, so the connection does not keep the setting
        // for whoever uses it next.
        core::with_context(name + ": disable jit", [&] { tx->exec("SET LOCAL jit = off"); });
        auto rows = core::with_context(name, [&] {
            // A list of host names is bound alone, and a limit given with it would be ignored.
            // Otherwise a search is $1 and the limit $2, or the limit is $1 when there is no
            // search. The server refuses a statement whose number of bound values does not match,
            // so a new kind of filter needs its own branch here.
            if (hostnames_bind) return tx->exec_params(st.sql, *hostnames_bind);
            if (st.search_value && limit) return tx->exec_params(st.sql, *st.search_value, *limit);
            if (st.search_value) return tx->exec_params(st.sql, *st.search_value);
            if (limit) return tx->exec_params(st.sql, *limit);
            return tx->exec(st.sql);
        });
        // Nothing was written, so there is nothing to commit. The rows are already held by the
        // client, so the transaction can end before they are converted and is not kept open for
        // that work.
        core::with_context(name + ": release tx", [&] { tx->abort(); });
        return rows_to_manage_service_rows(rows);
    });
}

}  // namespace

// For the text ["a.example","b.example"] the split gives five parts: the bracket, a.example, the
// comma, b.example and the closing bracket. Places 2 and 4 are even and below 5, so both names
// come out. If the text broke off after b.example there would be four parts, and place 4 would be
// dropped as unclosed. A NULL text gives no rows. The result is a parenthesised subquery with one
// column, `name`, for use in a lateral join.
std::string quoted_runs_sql(const std::string& text) {
    // Split at every quote, the runs are the parts at even places but the
    // last (which no quote closes).
    return "(SELECT u.name FROM (SELECT string_to_array(" + text +
           ", '\"') AS parts) p CROSS JOIN LATERAL unnest(p.parts) WITH ORDINALITY AS u(name, i)"
           " WHERE u.i % 2 = 0 AND u.i < cardinality(p.parts))";
}

// Puts the statement together and records the search value that goes with it. Host names are not
// stored in the result: a caller that filters by them binds the array itself as $1.
ManageStatement build_manage_service_rows_sql(const ManageFilter& filter, bool with_limit) {
    ManageStatement st;
    std::string where;
    // The number of the next free bind place. The limit takes $1 when there is no filter and $2
    // after a host name list or a search, which is the order run_listing binds them in.
    int next = 1;
    // Only the stored name is lowered and trimmed in SQL, so the names in the bound array must
    // already be canonical; App.example in the array would match nothing.
    if (filter.kind == ManageFilter::Kind::hostnames) {
        where = " WHERE LOWER(TRIM(hr.hostname)) = ANY($1::text[])";
        next = 2;
    } else if (filter.kind == ManageFilter::Kind::search && !filter.search.empty()) {
        // The search is matched literally: its % and _ are not wildcards.
        where = " WHERE hr.hostname LIKE $1 ESCAPE '\\'";
        // The escaped text is bound as a value and the surrounding % signs are added after the
        // escaping, so these two alone act as wildcards. A search for a_b finds a_b but not axb.
        st.search_value = "%" + ss::like_escape(filter.search) + "%";
        next = 2;
    }
    // The filter stands twice, in `listed` and in the outer select, and both refer to the same $1;
    // if they differed, names would appear without their facts. The inner order serves DISTINCT
    // ON: among a name's servings the one that serves_by_record ranks higher wins, then the
    // oldest, then the lowest id. The order by fleet state needs the outer select, because
    // DISTINCT ON forces the inner sort to start with the host name.
    st.sql = std::string(kSubResults) + row_facts(where) + "SELECT * FROM (" + row_select() +
             where +
             " ORDER BY hr.hostname, serves_by_record(s.hostname, s.agent_id) DESC, s.created_at,"
             " s.id) d"
             " ORDER BY d.fleet_state DESC, d.hostname ASC";
    // The limit is put behind the outer order, so it cuts the finished list of hosts and not the
    // servings from which each host's row is chosen.
    if (with_limit) st.sql += " LIMIT $" + std::to_string(next);
    // The marks are filled in only after the whole text is joined, since they occur in the fixed
    // parts and in the select list alike. The search is a bound value and not part of this text,
    // so a search that happens to contain a mark is not changed. The certificate names are lowered
    // here because san_names is matched against lowered host names.
    st.sql = replace_all(st.sql, "@SAN_RUNS@", quoted_runs_sql("lower(ci.sans)"));
    st.sql = replace_all(st.sql, "@ACTIVE@", rs::ACTIVE_STATUS_SQL().text());
    // A serving is fresh for twice its agent's scan interval. With an interval of 3600 seconds one
    // last seen three hours ago no longer counts; with no interval set, 21600 seconds stands in
    // and the window is twelve hours. The expression names the alias `dag`, so @FRESH@ can be used
    // only where that alias is in scope.
    st.sql = replace_all(
        st.sql, "@FRESH@",
        cutoff("make_interval(secs => 2 * COALESCE(dag.scan_interval_running_seconds, 21600))"));
    // The two windows work together: renewal_recent_install keeps installs of the last 14 days,
    // and has_recent_install asks whether the newest of them falls in the last 7. An install ten
    // days ago fills last_install_at with the flag false; one twenty days ago leaves both NULL,
    // and the flag is then read as false.
    st.sql = replace_all(st.sql, "@RECENT14@", cutoff("make_interval(days => 14)"));
    st.sql = replace_all(st.sql, "@RECENT7@", cutoff("make_interval(days => 7)"));
    return st;
}

// Reads all host records, or those whose name contains `search`, sorted by fleet state and name.
// The group renewal fields are not filled in; apply_group_renewal_state does that on the returned
// rows.
std::vector<ManageServiceRow> list_manage_service_rows(Pool& pool,
                                                       const std::optional<std::string>& search,
                                                       std::optional<std::int64_t> limit) {
    ManageFilter f;
    // An empty search is treated like none. The filter then keeps its default kind and no search
    // value is set, so run_listing does not bind one.
    if (search && !search->empty()) {
        f.kind = ManageFilter::Kind::search;
        f.search = *search;
    }
    // The measured time covers building the text, waiting for a connection, running the statement
    // and converting the rows.
    auto started = std::chrono::steady_clock::now();
    auto st = build_manage_service_rows_sql(f, limit.has_value());
    auto rows = run_listing(pool, "list_manage_service_rows", st, std::nullopt, limit);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // The log says only whether a search or a limit was given, and does not carry the searched
    // text.
    logging::debug(ss::kLogTarget, "manage service rows read",
                   {{"latency_ms", std::to_string(ms)},
                    {"returned_rows", std::to_string(rows.size())},
                    {"searched", search && !search->empty() ? "true" : "false"},
                    {"limited", limit ? "true" : "false"}});
    return rows;
}

// Reads the unfiltered listing through a cursor and hands it on in pieces. `take` runs while the
// connection and its transaction are still in use, so slow work in it holds both. If it throws,
// the transaction is rolled back as it is destroyed and the rest is not read. `batch` must be at
// least 1, because the loop ends on a fetch that returns fewer rows than that.
void read_manage_service_rows_in_batches(
    Pool& pool, std::size_t batch,
    const std::function<void(std::vector<ManageServiceRow>&&)>& take) {
    // The filter is empty and there is no limit because the cursor is declared with a plain exec,
    // which binds no values: a statement containing $1 would fail there.
    const auto st = build_manage_service_rows_sql({}, false);
    // The setting, the cursor and the fetches must share this one transaction. The cursor is
    // declared without WITH HOLD and so ends with it, and its one snapshot makes the batches fit
    // together as if they were a single read.
    pool.with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec("SET LOCAL jit = off");
        // Planned for the whole result, as the one read is, not for its first rows.
        tx.exec("SET LOCAL cursor_tuple_fraction = 1.0");
        core::with_context("list_manage_service_rows: open cursor", [&] {
            tx.exec("DECLARE manage_service_rows NO SCROLL CURSOR FOR " + st.sql);
        });
        const auto fetch = "FETCH " + std::to_string(batch) + " FROM manage_service_rows";
        // With 250 rows and a batch of 100 the fetches return 100, 100 and 50, and the short third
        // one ends the loop. With 200 rows a third fetch returns nothing: that too is short, and
        // `take` is not called for it. An empty estate therefore ends without a single call.
        for (;;) {
            const auto rows = core::with_context("list_manage_service_rows: fetch",
                                                 [&] { return tx.exec(fetch); });
            auto out = rows_to_manage_service_rows(rows);
            // Judged by what the fetch returned and not by `out`, which may have been moved away
            // by the time the loop decides.
            const bool last = rows.size() < batch;
            if (!out.empty()) take(std::move(out));
            if (last) break;
        }
        // Ends the transaction and with it the cursor and both local settings; nothing was written
        // that would need a commit.
        tx.abort();
    });
}

// Reads the rows of the named hosts only. They come back in the statement's own order, a name
// given twice yields one row, and a name without a record yields none, so a caller must match
// results by host name and not by position.
std::vector<ManageServiceRow> list_manage_service_rows_for_hostnames(
    Pool& pool, const std::vector<std::string>& hostnames) {
    // An empty list means no hosts here, and not an absent filter, so it is answered without
    // asking the database.
    if (hostnames.empty()) return {};
    std::vector<std::string> canon;
    // The statement lowers and trims only the stored side of the comparison, so the given names
    // are brought to canonical form here.
    for (const auto& h : hostnames) canon.push_back(ss::canonical_hostname(h));
    ManageFilter f;
    f.kind = ManageFilter::Kind::hostnames;
    auto st = build_manage_service_rows_sql(f, false);
    return run_listing(pool, "list_manage_service_rows_for_hostnames", st, ss::text_array(canon),
                       std::nullopt);
}

namespace {

// The columns of a result of the row read, by number: looked up by name on
// every row, the names cost more than the values.
struct ManageRowColumns {
    // Finds the numbers from one row of a result. They hold for the other rows of that result, but
    // not for a result with other columns.
    explicit ManageRowColumns(const pqxx::row& row);
    // Converts one row by the stored numbers; the row must come from a result with the same
    // columns as the one given to the constructor.
    ManageServiceRow row(const pqxx::row& row) const;
    // Places in the result and not values. Those found through column_or_none can be -1 and must
    // be tested before they are used as an index; the others are present once the constructor has
    // returned.
    int id, hostname, port, fleet_state, proof_state, agent_status, autopilot_enabled,
        delivery_mode, issuance_path, last_probe_score, score_is_internal_only, cert_not_after,
        cert_source, serving_divergence, cert_fingerprint, served_fingerprint, cert_sans,
        cert_subject, vesko_enrolled, vesko_name, serving_veskos, serving_declared,
        declaration_unmet, serving_undeclared, excluded_from_renewal, last_served_observed_at,
        has_recent_install, has_own_renewals, last_command_error, external_cert_info,
        external_scanned_at, internal_cert_set, last_install_at, external_arrived_at,
        renewal_policy_id, served_revoked, holder_facts;
};

// A column's number, or -1 when the result has none (read then as NULL).
int column_or_none(const pqxx::row& row, const char* name) {
    // Asking libpqxx for a column the result does not have throws; here that means the column is
    // optional, and the exception becomes -1.
    try {
        return static_cast<int>(row.column_number(name));
    } catch (const std::exception&) {
        return -1;
    }
}

// The names must agree with the aliases in row_select. A new field needs its alias there, its
// number here and its conversion in row().
ManageRowColumns::ManageRowColumns(const pqxx::row& row) {
    // For columns that must be there: a missing one throws here, before any row is converted. The
    // columns read through column_or_none may be absent, and their fields then fall back to false
    // or to no value.
    const auto at = [&](const char* name) { return static_cast<int>(row.column_number(name)); };
    id = at("id");
    hostname = at("hostname");
    port = at("port");
    fleet_state = at("fleet_state");
    proof_state = at("proof_state");
    agent_status = at("agent_status");
    autopilot_enabled = at("autopilot_enabled");
    delivery_mode = at("delivery_mode");
    issuance_path = at("issuance_path");
    last_probe_score = at("last_probe_score");
    score_is_internal_only = column_or_none(row, "score_is_internal_only");
    cert_not_after = at("cert_not_after");
    cert_source = at("cert_source");
    serving_divergence = at("serving_divergence");
    cert_fingerprint = at("cert_fingerprint");
    served_fingerprint = at("served_fingerprint");
    cert_sans = at("cert_sans");
    cert_subject = at("cert_subject");
    vesko_enrolled = column_or_none(row, "vesko_enrolled");
    vesko_name = at("vesko_name");
    serving_veskos = at("serving_veskos");
    serving_declared = column_or_none(row, "serving_declared");
    declaration_unmet = column_or_none(row, "declaration_unmet");
    serving_undeclared = column_or_none(row, "serving_undeclared");
    excluded_from_renewal = column_or_none(row, "excluded_from_renewal");
    last_served_observed_at = at("last_served_observed_at");
    has_recent_install = column_or_none(row, "has_recent_install");
    has_own_renewals = column_or_none(row, "has_own_renewals");
    last_command_error = at("last_command_error");
    external_cert_info = at("external_cert_info");
    external_scanned_at = at("external_scanned_at");
    internal_cert_set = at("internal_cert_set");
    last_install_at = at("last_install_at");
    external_arrived_at = at("external_arrived_at");
    renewal_policy_id = at("renewal_policy_id");
    served_revoked = column_or_none(row, "served_revoked");
    holder_facts = column_or_none(row, "holder_facts");
}

ManageServiceRow ManageRowColumns::row(const pqxx::row& row) const {
    // Takes only columns that are known to exist, because it does not test for -1.
    const auto text = [&](int c) { return ss::nullable_text(row[c]); };
    // An absent column, a NULL and a stored false all read as false. The number is tested first,
    // since -1 is no valid index into the row.
    const auto flag = [&](int c) { return c >= 0 && !row[c].is_null() && row[c].as<bool>(); };
    ManageServiceRow m;
    m.id = row[id].as<std::string>();
    m.hostname = row[hostname].as<std::string>();
    m.port = row[port].as<std::int32_t>();
    m.fleet_state = row[fleet_state].as<std::string>();
    // A NULL proof state is read as "served_observed", so the field is never empty.
    m.proof_state = text(proof_state).value_or("served_observed");
    m.agent_status = row[agent_status].as<std::string>();
    // This column is read as a number and not as a boolean: only 1 means enabled, while NULL and
    // other numbers mean it is not.
    m.autopilot_enabled =
        !row[autopilot_enabled].is_null() && row[autopilot_enabled].as<int>() == 1;
    m.delivery_mode = text(delivery_mode);
    m.issuance_path = text(issuance_path);
    // A score that is NULL in all of the statement's sources leaves the field unset, so a host
    // without a score can be told from one that scored 0.
    if (!row[last_probe_score].is_null())
        m.last_probe_score = row[last_probe_score].as<std::int32_t>();
    m.score_is_internal_only = flag(score_is_internal_only);
    m.cert_not_after = text(cert_not_after);
    m.cert_source = text(cert_source);
    m.serving_divergence = text(serving_divergence);
    m.cert_fingerprint = text(cert_fingerprint);
    m.served_fingerprint = text(served_fingerprint);
    m.cert_sans = text(cert_sans);
    m.cert_subject = text(cert_subject);
    m.vesko_enrolled = flag(vesko_enrolled);
    m.vesko_name = text(vesko_name);
    m.serving_veskos = ss::parse_text_array(row[serving_veskos]);
    m.serving_declared = flag(serving_declared);
    m.declaration_unmet = flag(declaration_unmet);
    m.serving_undeclared = flag(serving_undeclared);
    m.excluded_from_renewal = flag(excluded_from_renewal);
    m.last_served_observed_at = text(last_served_observed_at);
    m.has_recent_install = flag(has_recent_install);
    m.has_own_renewals = flag(has_own_renewals);
    // The statement gives the raw result of the newest failed command of the agent whose serving
    // was chosen for this row. It belongs to the agent and not to the host, so hosts that share
    // the agent show the same error. The raw text is reduced to a reason before it is stored.
    if (auto error = text(last_command_error))
        m.last_command_error = commands::command_failure_reason(*error);
    // These are handed on as they were read; no verdict about the inside or outside view is
    // reached here.
    auto& v = m.vantage_inputs;
    v.external_cert_info = text(external_cert_info);
    v.external_scanned_at = text(external_scanned_at);
    v.internal_cert_set = ss::parse_text_array(row[internal_cert_set]);
    v.last_install_at = text(last_install_at);
    v.external_arrived_at = text(external_arrived_at);
    m.renewal_policy_id = text(renewal_policy_id);
    m.served_revoked = flag(served_revoked);
    // text() does not test for an absent column, so the test is made here.
    if (holder_facts >= 0) m.holder_facts = text(holder_facts);
    return m;
}

}  // namespace

// Looks up the columns anew for its single row. For a whole result rows_to_manage_service_rows is
// the cheaper way, as it looks them up once.
ManageServiceRow row_to_manage_service_row(const pqxx::row& row) {
    return ManageRowColumns(row).row(row);
}

std::vector<ManageServiceRow> rows_to_manage_service_rows(const pqxx::result& rows) {
    std::vector<ManageServiceRow> out;
    // The column numbers are taken from the first row, so an empty result has to leave before
    // rows[0] is touched.
    if (rows.empty()) return out;
    const ManageRowColumns columns(rows[0]);
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(columns.row(r));
    return out;
}

namespace {

// The renewed targets scanned on each member's public ports. Of many
// members, from all scans of renewed targets; of a few, from the distinct
// targets of each member's port, one index probe a target (a loose index
// scan), since a port is scanned again and again and its history is not read.
std::string member_targets_sql(bool few) {
    // Both forms yield the same pairs of group index and target and differ only in how they get
    // there. Each ends in a comma because the `grp` sub-result follows, so a change to one form
    // must keep the name member_targets and its two columns in step with the other.
    if (!few)
        return " member_targets AS (SELECT DISTINCT m.idx, sc.target_id FROM members m"
               "   JOIN hostname_records hr ON hr.hostname = m.hostname"
               "   JOIN scans sc ON sc.hostname = m.hostname AND sc.port = ANY(hr.public_endpoints)"
               "   WHERE sc.target_id IN (SELECT target_id FROM renewals)),";
    // Each recursive step asks for the smallest target above the last one. If a port's scans hold
    // the targets A, A, A and C, the steps give A, then C, then NULL, and the repeated scans of A
    // are skipped. A NULL row is not extended, which ends the recursion, and the final IN test
    // drops it. A port without scans starts with NULL and ends at once.
    return " member_ports AS (SELECT m.idx, m.hostname, p.port FROM members m"
           "   JOIN hostname_records hr ON hr.hostname = m.hostname"
           "   CROSS JOIN LATERAL unnest(hr.public_endpoints) AS p(port)),"
           " port_targets AS (WITH RECURSIVE t AS (SELECT mp.idx, mp.hostname, mp.port,"
           "   (SELECT min(sc.target_id) FROM scans sc WHERE sc.hostname = mp.hostname"
           "     AND sc.port = mp.port) AS target_id FROM member_ports mp"
           "   UNION ALL SELECT t.idx, t.hostname, t.port, (SELECT min(sc.target_id) FROM scans sc"
           "     WHERE sc.hostname = t.hostname AND sc.port = t.port"
           "     AND sc.target_id > t.target_id)"
           "   FROM t WHERE t.target_id IS NOT NULL) SELECT idx, target_id FROM t),"
           " member_targets AS (SELECT DISTINCT idx, target_id FROM port_targets"
           "   WHERE target_id IN (SELECT target_id FROM renewals)),";
}

// One statement for many groups: members are (group index, host name)
// pairs; one row per group that has a candidate renewal, with the whole
// latest renewal, its cohort's counts and the newest error message.
std::string build_group_renewal_states_sql(bool few) {
    // `grp` is a UNION ALL, so a renewal found both by host name and by target stands in it twice;
    // count(DISTINCT g.id) keeps it from being counted double. The counts cover the cohort of the
    // latest renewal only. A renewal without a cohort id falls back to its own id and so forms a
    // cohort of one: a single failed renewal gives cohort_failed 1, whatever older renewals the
    // group has.
    std::string sql =
        "WITH members AS ( SELECT * FROM UNNEST($1::int[], $2::text[]) AS m(idx, hostname) )," +
        member_targets_sql(few) +
        " grp AS (SELECT m.idx, r.* FROM members m JOIN hostname_records hr ON hr.hostname = "
        "m.hostname"
        "   JOIN renewals r ON r.hostname = m.hostname AND r.port = ANY(hr.public_endpoints)"
        "   UNION ALL SELECT mt.idx, r.* FROM member_targets mt JOIN renewals r ON r.target_id = "
        "mt.target_id),"
        " latest AS ( SELECT DISTINCT ON (idx) * FROM grp ORDER BY idx, started_at DESC, id DESC ),"
        " counts AS (SELECT l.idx,"
        "   count(DISTINCT g.id) FILTER (WHERE g.status IN (" +
        rs::CLOSED_STATUS_SQL().text() +
        ")) AS cohort_closed,"
        "   count(DISTINCT g.id) FILTER (WHERE g.status IN (" +
        rs::FAILURE_STATUS_SQL().text() +
        ")) AS cohort_failed,"
        "   count(DISTINCT g.id) FILTER (WHERE g.status IN (" +
        rs::ACTIVE_STATUS_SQL().text() +
        ")) AS cohort_in_flight"
        "   FROM latest l JOIN grp g ON g.idx = l.idx"
        "   AND COALESCE(g.renewal_cohort_id::text, g.id::text) = "
        "COALESCE(l.renewal_cohort_id::text, l.id::text)"
        "   GROUP BY l.idx),"
        " err AS ( SELECT DISTINCT ON (idx) idx, error_message FROM grp WHERE error_message IS NOT "
        "NULL"
        "   ORDER BY idx, started_at DESC, id DESC )"
        " SELECT l.*, c.cohort_closed, c.cohort_failed, c.cohort_in_flight, e.error_message AS "
        "group_error_message,"
        " (l.status = 'installed' AND (SELECT d.verification_status FROM cert_deployments d"
        "   WHERE d.renewal_id = l.id ORDER BY d.created_at DESC LIMIT 1) = 'not_probed')"
        "   AS latest_install_unprobed"
        " FROM latest l JOIN counts c ON c.idx = l.idx LEFT JOIN err e ON e.idx = l.idx";
    // The newest error is taken from the whole group, so it can come from an older renewal than
    // the latest one; that is why it has its own name, group_error_message, beside the
    // error_message in l.*. latest_install_unprobed is NULL when an installed renewal has no
    // deployment row, and the readers turn that into false.
    return sql;
}

// `few` chooses only the way the targets are found and not what is returned: it suits a handful of
// hosts, and the other form a read of many.
const std::string& group_renewal_states_sql(bool few) {
    // Both texts are built on the first call and kept for the life of the program, so the returned
    // reference stays valid, and the initialisation of such statics is thread-safe.
    static const std::string many = build_group_renewal_states_sql(false);
    static const std::string scoped = build_group_renewal_states_sql(true);
    return few ? scoped : many;
}

}  // namespace

// Fills the group renewal fields of rows that the reads above returned. The overloads pass the
// work down one by one: this one loads the index, the next takes the rows' addresses, the third
// makes a resolver, and the last asks for the states and applies them.
void apply_group_renewal_state(Pool& pool, std::vector<ManageServiceRow>& rows) {
    if (rows.empty()) return;
    // The index is loaded anew on each call, so a caller that works through many batches does
    // better to load it once and use an overload that takes it.
    apply_group_renewal_state(pool, rows, certificates::RenewalGroupIndex::load(pool));
}

void apply_group_renewal_state(Pool& pool, std::vector<ManageServiceRow>& rows,
                               const certificates::RenewalGroupIndex& index, bool few) {
    // The pointers point into `rows`, which must not grow or shrink until the call below returns;
    // only fields of its elements are changed.
    std::vector<ManageServiceRow*> of;
    of.reserve(rows.size());
    for (auto& r : rows) of.push_back(&r);
    apply_group_renewal_state(pool, of, index, few);
}

void apply_group_renewal_state(Pool& pool, const std::vector<ManageServiceRow*>& rows,
                               const certificates::RenewalGroupIndex& index, bool few) {
    if (rows.empty()) return;
    // This resolver lives for one call. A caller with several batches over the same index can pass
    // its own to the overload that takes one, and keep the group lists already worked out.
    certificates::GroupResolver resolver(index);
    apply_group_renewal_state(pool, rows, resolver, few);
}

// Finds the latest renewal state for the group of each name, with one statement for all of them.
// In the result, `of` has one entry per given name, the number of its group, and `states` has one
// entry per group; a group without a renewal has an empty one.
GroupRenewalStates group_renewal_states(Pool& pool, const std::vector<std::string_view>& hostnames,
                                        certificates::GroupResolver& resolver, bool few) {
    GroupRenewalStates out;
    if (hostnames.empty()) return out;
    // Groups are numbered by their whole name list; names of one group share
    // the resolver's list, so each list is compared by content only once.
    std::map<std::vector<std::string>, std::int64_t> numbers;
    // Keyed by the address of the resolver's list, which spares comparing long lists again. This
    // relies on the resolver leaving a returned list in place while the loop runs.
    std::unordered_map<const std::vector<std::string>*, std::int64_t> number_of_list;
    out.of.resize(hostnames.size());
    std::vector<std::int64_t> idx_arr;
    std::vector<std::string> name_arr;
    // Suppose a and b share the group [a, b] and c stands alone. Then `of` becomes 0, 0, 1, and
    // the statement is sent the indexes 0, 0, 1 with the names a, b, c. The members of a group are
    // sent even when only one of them was asked for, since the state belongs to the whole group.
    for (std::size_t i = 0; i < hostnames.size(); ++i) {
        const auto& group = resolver.group_for(hostnames[i]);
        if (auto known = number_of_list.find(&group); known != number_of_list.end()) {
            out.of[i] = known->second;
            continue;
        }
        // The size is read before the insertion, so new groups are numbered 0, 1, 2 and so on
        // without gaps, and the numbers can serve as places in `states`. A list with the same
        // content at another address gets the number it already has.
        auto [it, fresh] = numbers.emplace(group, static_cast<std::int64_t>(numbers.size()));
        number_of_list.emplace(&group, it->second);
        out.of[i] = it->second;
        // Members are added only the first time a group is seen; otherwise they would be sent once
        // for each name of the group.
        if (fresh)
            for (const auto& n : group) {
                // The two arrays are unnested side by side in SQL, so they must grow together.
                idx_arr.push_back(it->second);
                name_arr.push_back(ss::canonical_hostname(n));
            }
    }
    const std::string& sql = group_renewal_states_sql(few);
    auto result = core::with_context("group_renewal_states", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, ss::int_array(idx_arr), ss::text_array(name_arr));
        });
    });
    // Sized by the number of groups and not by the rows returned, because the statement gives no
    // row for a group without a renewal; its place stays empty.
    out.states.resize(numbers.size());
    for (const auto& r : result) {
        auto idx = r["idx"].as<std::int64_t>();
        // The index comes back from the database and is used as a place in `states`, so it is
        // checked against the range first.
        if (idx < 0 || idx >= static_cast<std::int64_t>(numbers.size())) continue;
        GroupRenewalStates::State s;
        s.status = r["status"].as<std::string>();
        s.started_at = r["started_at"].as<std::string>();
        s.detail = ss::nullable_text(r["status_detail"]);
        // Read from group_error_message and not from error_message, which is the latest renewal's
        // own and may be NULL while an older renewal of the group has an error.
        s.error = ss::nullable_text(r["group_error_message"]);
        s.closed = ss::opt_int(r, "cohort_closed").value_or(0);
        s.failed = ss::opt_int(r, "cohort_failed").value_or(0);
        s.in_flight = ss::opt_int(r, "cohort_in_flight").value_or(0);
        s.unprobed = ss::bool_or_false(r, "latest_install_unprobed");
        out.states[idx] = std::move(s);
    }
    return out;
}

// `i` is the position the name had in the list given to group_renewal_states, so rows must be
// applied in the order in which their names were collected.
void GroupRenewalStates::apply(std::size_t i, ManageServiceRow& row) const {
    const auto& state = states[of[i]];
    // Without a renewal in the group the row is left as it is; its group fields keep whatever
    // values they had before.
    if (!state) return;
    const auto& s = *state;
    row.cohort_closed = s.closed;
    row.cohort_failed = s.failed;
    row.cohort_in_flight = s.in_flight;
    row.latest_install_unprobed = s.unprobed;
    row.group_action_needed = s.status == "action_needed";
    // The detail is passed on only with the status "action_needed"; for other statuses it is
    // cleared, even if the renewal has one.
    row.group_status_detail = row.group_action_needed ? s.detail : std::nullopt;
    row.group_renewal_started_at = s.started_at;
    row.group_renewal_status = s.status;
    row.group_error_message = s.error;
}

// Returning the row as its base type copies just the GroupStateFields part of it. Together with
// set_group_state_fields it carries group state from one row to another without asking the
// database.
GroupStateFields group_state_fields_of(const ManageServiceRow& row) {
    return row;
}

void set_group_state_fields(ManageServiceRow& row, const GroupStateFields& s) {
    // Assigning through the base reference overwrites the group fields and leaves the rest of the
    // row untouched. A field added to GroupStateFields is carried along by itself, while one added
    // to ManageServiceRow is not.
    static_cast<GroupStateFields&>(row) = s;
}

void apply_group_renewal_state(Pool& pool, const std::vector<ManageServiceRow*>& rows,
                               certificates::GroupResolver& resolver, bool few) {
    if (rows.empty()) return;
    // The views point into the rows' own host names, so the rows must stay alive and keep their
    // names until the states have been fetched.
    std::vector<std::string_view> names;
    names.reserve(rows.size());
    for (const auto* r : rows) names.push_back(r->hostname);
    const auto states = group_renewal_states(pool, names, resolver, few);
    // `names` was filled in the order of `rows`, so the same position stands for the same host in
    // both.
    for (std::size_t i = 0; i < rows.size(); ++i) states.apply(i, *rows[i]);
}

// Treats the given names as one group, without asking a resolver, and returns the whole latest
// renewal where group_renewal_states keeps only a summary. Nothing is returned for an empty list
// or when none of the names has a renewal.
std::optional<GroupRenewalState> group_renewal_state(Pool& pool,
                                                     const std::vector<std::string>& hostnames) {
    if (hostnames.empty()) return std::nullopt;
    // Each name gets the index 0, which makes them one group for the shared statement; it then
    // returns one row at most.
    std::vector<std::int64_t> idx_arr(hostnames.size(), 0);
    std::vector<std::string> name_arr;
    for (const auto& n : hostnames) name_arr.push_back(ss::canonical_hostname(n));
    auto result = core::with_context("group_renewal_states", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(group_renewal_states_sql(false), ss::int_array(idx_arr),
                                  ss::text_array(name_arr));
        });
    });
    if (result.empty()) return std::nullopt;
    const auto& r = result[0];
    // The statement selects the columns of the latest renewal beside the group's own, so the same
    // row serves both the renewal conversion and the counts below.
    GroupRenewalState g{.latest = rs::renewal_row_from_pg(r)};
    g.cohort_closed = ss::opt_int(r, "cohort_closed").value_or(0);
    // A missing or NULL count is read as 0.
    g.cohort_failed = ss::opt_int(r, "cohort_failed").value_or(0);
    g.cohort_in_flight = ss::opt_int(r, "cohort_in_flight").value_or(0);
    g.latest_install_unprobed = ss::bool_or_false(r, "latest_install_unprobed");
    g.group_error_message = ss::nullable_text(r["group_error_message"]);
    return g;
}

}  // namespace db::inventory
