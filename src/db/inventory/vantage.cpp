/*
 * Compares the certificate seen from outside a host name with those its agents report from inside,
 * and reduces the result to one VantageComparison. posture_for_hostname gathers the evidence with
 * separate autocommit queries, so they do not share one snapshot. The group query yields one text
 * element per agent, split_member unpacks it, assess_vantage judges each member, and
 * assess_vantage_group keeps the verdict that ranks first. JSON that does not parse becomes none
 * instead of an error, while a failing query still throws.
 */
#include "db/inventory/vantage.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::vantage {

using J = nlohmann::json;

// The lowest number wins in assess_vantage_group. The table is indexed by the position of the
// alternative in VantageComparison, so reordering or adding alternatives there means changing this
// table too.
int precedence(const VantageComparison& v) {
    static constexpr int kByIndex[] = {4, 3, 3, 0, 1, 2};
    return kByIndex[v.index()];
}

namespace {

Opt string_member(const Opt& text, const char* key) {
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends as none on the next line.
    J v = J::parse(*text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

Opt text_or_none(const pqxx::field& f) {
    return db::store_support::nullable_text(f);
}

}  // namespace

Opt extract_fingerprint(const Opt& cert_info) {
    return string_member(cert_info, "fingerprint_sha256");
}

Opt extract_not_before(const Opt& cert_info) {
    return string_member(cert_info, "not_before");
}

std::optional<core::Instant> parse_ts(const Opt& text) {
    return text ? core::parse_rfc3339_instant(*text) : std::nullopt;
}

// Accepts the wrapper object built by internal_cert_group_sql, or bare certificate text. Anything
// without a cert_info key is handed back whole as the certificate, with no scan time.
std::pair<Opt, Opt> split_member(const std::string& member) {
    J v = J::parse(member, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("cert_info"))
        return {member, std::nullopt};
    Opt cert_info;
    const J& c = v["cert_info"];
    // A string is taken as it is, because dump would quote it and string_member would then find a
    // JSON string instead of an object. An object is dumped back to text, and null leaves none.
    if (c.is_string())
        cert_info = c.get<std::string>();
    else if (!c.is_null())
        cert_info = c.dump();
    Opt scanned_at;
    if (auto it = v.find("scanned_at");
        it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        scanned_at = it->get<std::string>();
    return {cert_info, scanned_at};
}

// The order of the tests is the logic: each step relies on the earlier ones having returned. A
// missing member fingerprint is reported before anything about the external side is looked at.
VantageComparison assess_vantage(const Opt& external_fingerprint, const Opt& external_scanned_at,
                                 const Opt& external_not_before, const Opt& member_fingerprint,
                                 const Opt& member_not_before, const Opt& member_scanned_at,
                                 const Opt& external_arrived_at, core::TimePoint now) {
    if (!member_fingerprint) return NoInternalEvidence{};
    if (!external_scanned_at) return ExternalNotCurrent{};
    const ExternalNotCurrent stale{external_scanned_at};
    if (!external_fingerprint) return stale;
    auto ext_at = parse_ts(external_scanned_at);
    if (!ext_at) return stale;
    // The comparison is strict, so a probe exactly at the age limit still counts.
    if (*ext_at + std::chrono::hours(24 * VANTAGE_EXTERNAL_MAX_AGE_DAYS) < now) return stale;
    auto member_nb = parse_ts(member_not_before);
    // A probe can only be held against a certificate that was already valid when it ran. If the
    // member's certificate starts at or after the probe, or has no readable start, the external
    // side is called not current.
    if (!member_nb || !(*member_nb < *ext_at)) return stale;
    if (*member_fingerprint == *external_fingerprint) return Agree{};
    auto ext_nb = parse_ts(external_not_before);
    // Without the external start date the two certificates cannot be put in order, so the
    // difference stands as a mismatch.
    if (!ext_nb) return Mismatch{};
    // The inside already has a later certificate than the one seen outside.
    if (*member_nb > *ext_nb) return EdgeStale{};
    auto member_at = parse_ts(member_scanned_at);
    if (!member_at) return Mismatch{};
    // The member's scan must be no older than the external certificate's start or its first
    // discovery, whichever is later. Say that certificate starts on 1 March and is discovered on 3
    // March: a member scan from 2 March gives InternalNotCurrent, one from 4 March gives Mismatch.
    auto floor = *ext_nb;
    if (auto arrived = parse_ts(external_arrived_at); arrived && *arrived > floor) floor = *arrived;
    if (*member_at < floor) return InternalNotCurrent{*member_scanned_at};
    return Mismatch{};
}

VantageComparison assess_vantage_group(const Opt& external_fingerprint,
                                       const Opt& external_scanned_at,
                                       const Opt& external_not_before, const Opt& last_install_at,
                                       const Opt& external_arrived_at,
                                       const std::vector<VantageMember>& members,
                                       core::TimePoint now) {
    if (members.empty()) return NoInternalEvidence{};
    std::optional<VantageComparison> kept;
    for (const auto& m : members) {
        auto v =
            assess_vantage(external_fingerprint, external_scanned_at, external_not_before,
                           m.fingerprint, m.not_before, m.scanned_at, external_arrived_at, now);
        // Strictly less keeps the first member among equals, so the member order decides which
        // verdict's attached time is returned.
        if (!kept || precedence(v) < precedence(*kept)) kept = std::move(v);
    }
    // An install at or after the probe can explain the difference, so the verdict becomes
    // ExternalNotCurrent. Installed at 12:00 and probed at 11:00 or 12:00, the probe is out of
    // date; probed at 13:00, EdgeStale or Mismatch stands.
    if (std::holds_alternative<EdgeStale>(*kept) || std::holds_alternative<Mismatch>(*kept)) {
        auto ext_at = parse_ts(external_scanned_at);
        auto installed = parse_ts(last_install_at);
        if (ext_at && installed && !(*installed < *ext_at))
            return ExternalNotCurrent{external_scanned_at};
    }
    return *kept;
}

VantageComparison assess_vantage_group_from_members(
    const Opt& external_fingerprint, const Opt& external_scanned_at, const Opt& external_not_before,
    const std::vector<std::string>& member_texts, const Opt& last_install_at,
    const Opt& external_arrived_at, core::TimePoint now) {
    std::vector<VantageMember> members;
    members.reserve(member_texts.size());
    for (const auto& t : member_texts) {
        // An element without a readable certificate still becomes a member. It is judged
        // NoInternalEvidence, so a group made only of these gives that verdict.
        auto [cert_info, scanned_at] = split_member(t);
        members.push_back(
            {extract_fingerprint(cert_info), extract_not_before(cert_info), scanned_at});
    }
    return assess_vantage_group(external_fingerprint, external_scanned_at, external_not_before,
                                last_install_at, external_arrived_at, members, now);
}

// Returns a scalar expression of type text[]. host_expr is pasted in as SQL, so pass a placeholder
// such as "$1" or a qualified column, never a host name; a bare `hostname` would bind to the inner
// tables. Both values of newest_first select the same rows and differ only in how they are found.
std::string internal_cert_group_sql(std::string_view host_expr, bool newest_first) {
    const std::string h(host_expr);
    const std::string element =
        "jsonb_build_object('cert_info', sc.cert_info, 'scanned_at', sc.scanned_at)::text";
    const std::string usable =
        " AND sc.vantage = 'internal' AND cert_info_json(sc.cert_info) IS NOT NULL";
    // Each active serving agent's newest usable scan: over every host, by
    // sorting the scans once; for a few hosts, through the index newest
    // first, since a host's history grows with each report.
    const std::string per_agent =
        newest_first
            ? "SELECT sv.agent_id, ls.element FROM (SELECT DISTINCT sv.agent_id FROM servings sv"
              " JOIN agents a ON a.id = sv.agent_id AND a.status = 'active' WHERE sv.hostname = " +
                  h + ") sv CROSS JOIN LATERAL (SELECT " + element +
                  " AS element FROM scans sc WHERE sc.hostname = " + h +
                  " AND sc.agent_id = sv.agent_id" + usable +
                  " ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1) ls"
            : "SELECT DISTINCT ON (sv.agent_id) sv.agent_id, " + element +
                  " AS element FROM servings sv JOIN agents a ON a.id = sv.agent_id AND a.status = "
                  "'active' JOIN scans sc ON sc.hostname = " +
                  h + " AND sc.agent_id = sv.agent_id" + usable + " WHERE sv.hostname = " + h +
                  " ORDER BY sv.agent_id, sc.scanned_at DESC, sc.id DESC";
    // A host name with any serving uses only its active agents, so if they are all inactive the
    // array is empty and there is no fallback. The newest usable scan from any source is used only
    // when no serving exists. COALESCE is needed because array_agg over no rows gives null.
    return "(CASE WHEN EXISTS (SELECT 1 FROM servings isv WHERE isv.hostname = " + h +
           ") THEN COALESCE((SELECT array_agg(l.element ORDER BY l.agent_id) FROM (" + per_agent +
           ") l), ARRAY[]::text[])"
           " ELSE COALESCE((SELECT ARRAY[" +
           element + "] FROM scans sc WHERE sc.hostname = " + h + usable +
           " ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1), ARRAY[]::text[]) END)";
}

// Each column has its own try block, so one that is absent or does not convert leaves just that
// field unset and the others are still read.
VantageScan row_to_vantage_scan(const pqxx::row& row) {
    VantageScan s;
    try {
        if (!row["score"].is_null()) s.score = row["score"].as<std::int32_t>();
    } catch (const std::exception&) {
    }
    try {
        s.cert_info = text_or_none(row["cert_info"]);
    } catch (const std::exception&) {
    }
    try {
        s.scanned_at = text_or_none(row["scanned_at"]);
    } catch (const std::exception&) {
    }
    return s;
}

VantagePosture posture_for_hostname(Pool& pool, const std::string& hostname,
                                    const std::vector<std::int32_t>& ports) {
    const auto one = [&](const char* context, const std::string& sql, auto&&... args) {
        return core::with_context(context, [&] {
            return pool.autocommit(
                [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, args...); });
        });
    };
    // Only the external scan is limited to the given ports. With an empty list no row matches, and
    // the comparison then goes on without external evidence.
    auto ext =
        one("posture_for_hostname: external vantage",
            "SELECT score, cert_info, scanned_at FROM scans WHERE hostname = $1"
            " AND port = ANY($2::int[]) AND vantage = 'external'"
            " ORDER BY scanned_at DESC LIMIT 1",
            hostname,
            db::store_support::int_array(std::vector<std::int64_t>(ports.begin(), ports.end())));
    // This scan supplies only internal_fingerprint. The comparison uses the per-agent group below,
    // so the two can rest on different certificates.
    auto internal = one("posture_for_hostname: internal vantage",
                        "SELECT score, cert_info, scanned_at FROM scans WHERE hostname = $1"
                        " AND vantage = 'internal' ORDER BY scanned_at DESC LIMIT 1",
                        hostname);
    auto group = one("posture_for_hostname: internal cert group",
                     "SELECT " + internal_cert_group_sql("$1"), hostname);
    VantageScan e = ext.empty() ? VantageScan{} : row_to_vantage_scan(ext[0]);
    VantageScan i = internal.empty() ? VantageScan{} : row_to_vantage_scan(internal[0]);
    const auto members = group.empty() ? std::vector<std::string>{}
                                       : db::store_support::parse_text_array(group[0][0]);
    VantagePosture p;
    p.external_fingerprint = extract_fingerprint(e.cert_info);
    p.internal_fingerprint = extract_fingerprint(i.cert_info);
    p.external_scanned_at = e.scanned_at;
    p.external_score = e.score;
    const auto ext_not_before = extract_not_before(e.cert_info);
    // An install more than 14 days old reads as none and no longer accounts for a difference.
    auto install = one("posture_for_hostname: last install",
                       "SELECT installed_at FROM renewals WHERE hostname = $1"
                       " AND installed_at IS NOT NULL AND installed_at <> ''"
                       " AND installed_at::timestamptz > now() - interval '14 days'"
                       " ORDER BY installed_at::timestamptz DESC LIMIT 1",
                       hostname);
    Opt last_install = install.empty() ? Opt{} : text_or_none(install[0][0]);
    Opt arrived;
    if (p.external_fingerprint) {
        // The certificates table stores fingerprints with a "sha256:" prefix that the scan's value
        // lacks. min returns one row even without a match, so an unknown certificate shows up as a
        // null field, not as an empty result.
        auto a = one("posture_for_hostname: external certificate arrival",
                     "SELECT min(discovered_at) FROM certificates WHERE fingerprint_sha256 = $1",
                     "sha256:" + *p.external_fingerprint);
        if (!a.empty()) arrived = text_or_none(a[0][0]);
    }
    // The clock is read here and passed down, so the assess functions depend only on their
    // arguments.
    p.comparison = assess_vantage_group_from_members(p.external_fingerprint, p.external_scanned_at,
                                                     ext_not_before, members, last_install, arrived,
                                                     std::chrono::system_clock::now());
    return p;
}

}  // namespace db::vantage
