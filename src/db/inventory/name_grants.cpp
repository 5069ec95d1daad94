/*
 * Answers who holds or claims a host name, and records or ends grants of it. Each call that takes
 * a host name brings it into canonical form before its statement, so the same name is looked up
 * and stored under one spelling. holder_facts gets holders and claimants as one JSON text, which
 * parse_facts turns into structs. Calls given an Exec run through it; those given a Pool run in
 * autocommit, outside any transaction of the caller.
 */
#include "db/inventory/name_grants.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::name_grants {

namespace ss = db::store_support;

// The grants compare as lists, so the same grants in another order make two holders unequal, and
// with them the HolderFacts they belong to.
bool operator==(const Holder& a, const Holder& b) {
    return a.agent_id == b.agent_id && a.vesko == b.vesko && a.grants == b.grants;
}

bool operator==(const Claimant& a, const Claimant& b) {
    return a.agent_id == b.agent_id && a.vesko == b.vesko && a.evidence == b.evidence;
}

namespace {

// A missing key or a value that is no array gives an empty list, and elements that are not strings
// are dropped: ["declared", 3] gives just "declared".
std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::string text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HolderFacts parse_facts(std::string_view json) {
    HolderFacts f;
    // With exceptions off, malformed text gives a discarded value, which is no object, so the next
    // line returns empty facts.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return f;
    if (auto h = j.find("holders"); h != j.end() && h->is_array())
        for (const auto& e : *h)
            if (e.is_object())
                f.holders.push_back({text(e, "vesko_id"), text(e, "vesko"), texts(e, "grants")});
    if (auto c = j.find("claimants"); c != j.end() && c->is_array())
        for (const auto& e : *c)
            if (e.is_object())
                f.claimants.push_back(
                    {text(e, "vesko_id"), text(e, "vesko"), texts(e, "evidence")});
    return f;
}

HolderFacts holder_facts(Pool& pool, std::string_view hostname) {
    const auto host = ss::canonical_hostname(hostname);
    return core::with_context("name_holder_facts", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx, "SELECT name_holder_facts($1)::text", host);
            return parse_facts(r.at(0)[0].as<std::string>());
        });
    });
}

bool has_holder(Exec ex, std::string_view hostname) {
    const auto host = ss::canonical_hostname(hostname);
    return core::with_context("name_has_holder", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            return cached(tx, "SELECT name_has_holder($1)", host).at(0)[0].as<bool>();
        });
    });
}

std::vector<std::string> active_holders(Pool& pool, std::string_view hostname) {
    const auto host = ss::canonical_hostname(hostname);
    return core::with_context("active_name_holders", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            // DISTINCT folds an agent that name_holders gives more than once. The name is selected
            // only because PostgreSQL requires the ORDER BY columns of a DISTINCT query in its
            // select list.
            for (const auto& row :
                 cached(tx,
                        "SELECT DISTINCT a.id::text, a.name FROM name_holders($1) h"
                        " JOIN agents a ON a.id = h.agent_id AND a.status = 'active'"
                        " ORDER BY a.name",
                        host))
                out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

std::optional<std::string> own_host_agent(Exec ex, std::string_view hostname) {
    const auto host = ss::canonical_hostname(hostname);
    return core::with_context("own_host_agent", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<std::string> {
            // When several agents enrolled under this name, the earliest enrolled wins, and the id
            // settles a tie. The agent's status is not looked at, unlike in active_holders.
            auto r = cached(tx,
                            "SELECT id::text FROM agents WHERE lower(btrim(cert_cn)) = $1"
                            " ORDER BY enrolled_at, id LIMIT 1",
                            host);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

void grant(Exec ex, std::string_view hostname, const std::string& agent_id, const std::string& how,
           const std::string& granted_by) {
    const auto host = ss::canonical_hostname(hostname);
    core::with_context("grant_name", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // There is one row per host name and agent: granting again overwrites how, by whom and
            // when, while other agents' grants of the name stay. The conflict clause needs a
            // unique index on that pair.
            cached(tx,
                   "INSERT INTO name_grants (hostname, agent_id, how, granted_by, granted_at)"
                   " VALUES ($1, $2::uuid, $3, $4, canonical_now())"
                   " ON CONFLICT (hostname, agent_id) DO UPDATE SET how = EXCLUDED.how,"
                   " granted_by = EXCLUDED.granted_by, granted_at = EXCLUDED.granted_at",
                   host, agent_id, how, granted_by);
        });
    });
}

void end_grant(Exec ex, std::string_view hostname, const std::string& agent_id) {
    const auto host = ss::canonical_hostname(hostname);
    core::with_context("end_name_grant", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // Ending a grant that does not exist deletes nothing and is not reported to the
            // caller.
            cached(tx, "DELETE FROM name_grants WHERE hostname = $1 AND agent_id = $2::uuid", host,
                   agent_id);
        });
    });
}

}  // namespace db::name_grants
