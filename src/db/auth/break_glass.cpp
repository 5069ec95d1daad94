/*
 * Lists break-glass certificates and answers which agent stands behind a host name or a
 * certificate serial. Host names are resolved by who holds them now, first through live servings
 * and then through grants; find_agent_for_cert reduces a certificate to its subject's common name
 * and joins that path. recorded_holder takes a separate route, through the records of how the
 * certificate was ordered and deployed.
 */
#include "db/auth/break_glass.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "db/inventory/name_grants.hpp"
#include "db/inventory/servings.hpp"

namespace db::break_glass {

std::vector<BreakGlassCertRow> list_active_break_glass_certs(Pool& pool) {
    return core::with_context("list_active_break_glass_certs", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<BreakGlassCertRow> out;
            // Expired certificates are not filtered out, so a caller that cares must check
            // not_after. The braces below fill BreakGlassCertRow by position.
            for (const auto& r : tx.exec("SELECT id, serial, subject, not_before, not_after, cert_pem FROM "
                                         "ca_certs WHERE break_glass = 1 AND revoked = 0")) {
                out.push_back({r["id"].as<std::string>(), r["serial"].as<std::string>(),
                               r["subject"].as<std::string>(), r["not_before"].as<std::string>(),
                               r["not_after"].as<std::string>(),
                               r["cert_pem"].as<std::string>()});
            }
            return out;
        });
    });
}

std::optional<std::string> find_agent_for_domain(Pool& pool, const std::string& hostname) {
    // Only an agent the name was granted to acts for it: one that merely
    // declares, scans or reports serving the name gets nothing, and a name
    // no agent holds has no agent.
    auto live = servings::list_live_holders_for_hostname(pool, hostname);
    if (!live.empty()) return live.front().agent_id;
    // A holder without a serving of the name (its own host name, say).
    auto held = name_grants::active_holders(pool, hostname);
    if (!held.empty()) return held.front();
    return std::nullopt;
}

// The closure owns its PoolPtr, so the pool reference is not tied to the caller's copy. The
// pointer is dereferenced at each call and must not be null.
std::function<std::optional<std::string>(const std::string&)> agent_lookup(PoolPtr pool) {
    return [pool = std::move(pool)](const std::string& hostname) {
        return find_agent_for_domain(*pool, hostname);
    };
}

// Drops the active flag, so the id may belong to a suspended agent; use recorded_holder where that
// matters.
std::optional<std::string> find_recorded_holder(Pool& pool, const std::string& serial) {
    auto holder = recorded_holder(pool, serial);
    if (!holder) return std::nullopt;
    return std::move(holder->agent_id);
}

// Three sources are ranked: the command behind the certificate (1), a fulfilled issuance order
// (2), a deployment (3). Rank decides before date, so an older command beats a newer deployment;
// within a rank the newest record wins. A record without an agent is skipped, letting the next
// rank answer. COALESCE turns the missing status of a removed agent into false, so the bool read
// below never meets a NULL.
std::optional<RecordedHolder> recorded_holder(Pool& pool, const std::string& serial) {
    // Serials compare as numbers (canonical_serial).
    static const std::string sql =
        "WITH s AS (SELECT canonical_serial($1) AS n),"
        " held AS ("
        " SELECT c.agent_id AS agent, 1 AS rank, c.created_at AS at FROM ca_certs cc"
        "  JOIN commands c ON c.id = cc.command_id, s"
        "  WHERE canonical_serial(cc.serial) = s.n"
        " UNION ALL SELECT COALESCE(a.id, i.agent_id), 2, o.created_at FROM issuance_orders o"
        "  LEFT JOIN agents a ON a.id = o.identity_id LEFT JOIN identities i ON i.id = "
        "o.identity_id,"
        "  s WHERE o.status = 'fulfilled'"
        "  AND canonical_serial(o.cert_serial) = s.n"
        " UNION ALL SELECT d.agent_id, 3, d.deployed_at FROM cert_deployments d, s"
        "  WHERE canonical_serial(d.issued_serial) = s.n)"
        " SELECT h.agent::text, COALESCE(ag.status = 'active', false) FROM held h"
        "  LEFT JOIN agents ag ON ag.id = h.agent"
        " WHERE h.agent IS NOT NULL ORDER BY h.rank, h.at DESC LIMIT 1";
    return core::with_context("find_recorded_holder", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<RecordedHolder> {
            auto r = tx.exec_params(sql, serial);
            if (r.empty()) return std::nullopt;
            return RecordedHolder{r[0][0].as<std::string>(), r[0][1].as<bool>()};
        });
    });
}

// Takes the text after the first "CN=" and cuts it at the next "CN=", slash or comma: "O=Lab,
// CN=web1/OU=x" gives "web1". The match is case-sensitive, and "CN=" with nothing after it gives
// an empty string.
std::string subject_common_name(std::string_view subject) {
    constexpr std::string_view kCn = "CN=";
    auto at = subject.find(kCn);
    if (at == std::string_view::npos) return core::trim(subject);
    auto cn = subject.substr(at + kCn.size());
    if (auto next = cn.find(kCn); next != std::string_view::npos) cn = cn.substr(0, next);
    if (auto slash = cn.find('/'); slash != std::string_view::npos) cn = cn.substr(0, slash);
    if (auto comma = cn.find(','); comma != std::string_view::npos) cn = cn.substr(0, comma);
    return core::trim(cn);
}

std::optional<std::string> find_agent_for_cert(Pool& pool, const std::string& serial) {
    auto subject = core::with_context("find_agent_for_cert: lookup subject", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = tx.exec_params("SELECT subject FROM ca_certs WHERE serial = $1", serial);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
    if (!subject) return std::nullopt;
    return find_agent_for_domain(pool, subject_common_name(*subject));
}

}  // namespace db::break_glass
