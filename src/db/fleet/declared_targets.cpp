#include "db/fleet/declared_targets.hpp"
#include "db/renewals/renewal_status.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/base/store_support.hpp"

namespace db::declared_targets {

namespace ss = db::store_support;

std::vector<std::pair<std::string, std::int32_t>> list_for_agent(Exec ex,
                                                                 const std::string& agent_id) {
    return core::with_context("list_for_agent", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            auto r =
                cached(tx,
                       "SELECT hostname, port FROM agent_declared_targets WHERE agent_id = $1::uuid"
                       " ORDER BY hostname, port",
                       agent_id);
            std::vector<std::pair<std::string, std::int32_t>> out;
            for (const auto& row : r)
                out.emplace_back(row[0].as<std::string>(), row[1].as<std::int32_t>());
            return out;
        });
    });
}

namespace {

// (name, agent id, port) of the declarations of each name by active agents.
std::vector<std::pair<std::string, std::pair<std::string, std::int32_t>>> declarations_for(
    Exec ex, const std::vector<std::string>& hostnames) {
    return core::with_context("declarations_for_hostname", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            auto r =
                cached(tx,
                       "SELECT n.name, d.agent_id::text, d.port FROM unnest($1::text[]) AS n(name)"
                       " JOIN agent_declared_targets d ON lower(d.hostname) = lower(n.name)"
                       " JOIN agents a ON a.id = d.agent_id AND a.status = 'active'"
                       " ORDER BY n.name, d.agent_id, d.port",
                       ss::text_array(hostnames));
            std::vector<std::pair<std::string, std::pair<std::string, std::int32_t>>> out;
            for (const auto& row : r)
                out.push_back({row[0].as<std::string>(),
                               {row[1].as<std::string>(), row[2].as<std::int32_t>()}});
            return out;
        });
    });
}

}  // namespace

std::vector<std::pair<std::string, std::int32_t>> declarations_for_hostname(
    Exec ex, const std::string& hostname) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (auto& [name, decl] : declarations_for(ex, {hostname})) out.push_back(std::move(decl));
    return out;
}

Gate Gate::load(Exec ex, const std::string& agent_id, const std::vector<std::string>& hosts) {
    return load_all(ex, {{agent_id, hosts}}).front();
}

std::vector<Gate> Gate::load_all(
    Exec ex, const std::vector<std::pair<std::string, std::vector<std::string>>>& agents) {
    std::vector<Gate> out(agents.size());
    // The agents with a name to gate, and (name, its agent's place) pairs.
    std::vector<std::string> queried, names;
    std::vector<std::int64_t> of;
    std::vector<std::size_t> place;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        out[i].agent_ = agents[i].first;
        std::vector<std::string> own;
        for (const auto& h : agents[i].second) {
            if (ss::trim(h).find('.') == std::string::npos) continue;
            auto c = ss::canonical_hostname(h);
            if (std::find(own.begin(), own.end(), c) == own.end()) own.push_back(std::move(c));
        }
        if (own.empty()) continue;
        place.push_back(i);
        queried.push_back(agents[i].first);
        for (auto& c : own) {
            names.push_back(std::move(c));
            of.push_back(static_cast<std::int64_t>(queried.size()));
        }
    }
    if (queried.empty()) return out;
    try {
        // Each agent's own declarations, or, when it has none, the other
        // agents' declarations of its names: one statement either way.
        // Declarations are read agent by agent, name by name and their agent
        // by key (OFFSET 0 and the scalar subquery keep that order): a plan
        // made while the tables were nearly empty would otherwise walk every
        // active agent.
        core::with_context("declaration gate", [&] {
            ex.run([&](pqxx::transaction_base& tx) {
                for (const auto& row : cached(
                         tx,
                         "SELECT q.n, true, d.hostname, NULL, d.port"
                         " FROM unnest($1::text[]) WITH ORDINALITY AS q(agent, n) CROSS JOIN "
                         "LATERAL"
                         " (SELECT hostname, port FROM agent_declared_targets"
                         " WHERE agent_id = q.agent::uuid OFFSET 0) AS d"
                         " UNION ALL SELECT x.n, false, x.name, d.agent_id::text, d.port"
                         " FROM unnest($2::text[], $3::bigint[]) AS x(name, n) CROSS JOIN LATERAL"
                         " (SELECT agent_id, port FROM agent_declared_targets"
                         " WHERE lower(hostname) = lower(x.name) OFFSET 0) AS d"
                         " WHERE (SELECT a.status FROM agents a WHERE a.id = d.agent_id) = 'active'"
                         " AND NOT EXISTS (SELECT 1 FROM agent_declared_targets m"
                         " WHERE m.agent_id = ($1::text[])[x.n]::uuid)"
                         // Another's declaration reserves no name from the
                         // agent that already serves it by the records (or
                         // serves it while no one holds it).
                         " AND NOT (EXISTS (SELECT 1 FROM servings s WHERE s.hostname = x.name"
                         " AND s.agent_id = ($1::text[])[x.n]::uuid)"
                         " AND serves_or_unheld(x.name, ($1::text[])[x.n]::uuid))",
                         ss::text_array(queried), ss::text_array(names), ss::int_array(of))) {
                    auto& g = out[place.at(row[0].as<std::size_t>() - 1)];
                    if (row[1].as<bool>())
                        g.own_.emplace_back(row[2].as<std::string>(), row[4].as<std::int32_t>());
                    else
                        g.others_.push_back(
                            {row[2].as<std::string>(),
                             {row[3].as<std::string>(), row[4].as<std::int32_t>()}});
                }
            });
        });
    } catch (const std::exception& e) {
        if (ex.abandoned()) throw;
        // Unknown declarations mint nothing: another agent's declared name
        // must not be taken while the gate cannot tell. Each refusal is
        // logged where it is asked, with its host, port and agent.
        for (auto i : place) out[i].refused_ = e.what();
    }
    return out;
}

bool Gate::may_mint(std::string_view host, std::int32_t port) const {
    if (ss::trim(host).find('.') == std::string::npos) return false;
    if (refused_) {
        logging::warn(
            ss::kLogTarget, "declaration gate lookup failed; refusing",
            {{"host", std::string(host)}, {"port", port}, {"agent", agent_}, {"error", *refused_}});
        return false;
    }
    auto canonical = ss::canonical_hostname(host);
    if (!own_.empty()) {
        for (const auto& [h, p] : own_)
            if (h == canonical && p == port) return true;
        return false;
    }
    bool declared = false;
    for (const auto& [name, decl] : others_) {
        if (name != canonical) continue;
        declared = true;
        if (ss::ascii_iequals(decl.first, agent_) && decl.second == port) return true;
    }
    return !declared;
}

bool observation_may_mint(Exec ex, std::string_view host, std::int32_t port,
                          const std::string& agent_id) {
    return Gate::load(ex, agent_id, {std::string(host)}).may_mint(host, port);
}

}  // namespace db::declared_targets

namespace db::declared_targets {
namespace {

std::optional<std::int32_t> port_text(std::string_view t) {
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // Digits beyond the 32-bit range never name a port; leading zeros do.
    std::int64_t v = 0;
    for (std::size_t k = i; k < t.size(); ++k) {
        v = v * 10 + (t[k] - '0');
        if (v > 2147483648LL) return std::nullopt;
    }
    if (t[0] == '-') v = -v;
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> parse_line(std::string_view line) {
    const std::string text = ss::trim(line);
    if (text.empty() || text[0] == '#') return std::nullopt;
    // No host name holds a control character (a NUL would end it early).
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        if (auto port = port_text(std::string_view(text).substr(colon + 1)))
            return std::make_pair(ss::lower(text.substr(0, colon)), *port);
    }
    return std::make_pair(ss::lower(text), 443);
}

void replace_for_agent(Pool& pool, const core::AgentId& agent_id,
                       const std::vector<std::string>& lines) {
    const std::string* id = &agent_id.str();
    const auto step = [](const char* name, auto&& fn) { return core::with_context(name, fn); };
    Pool::Lease conn(pool);
    std::optional<pqxx::work> tx;
    step("replace_for_agent: begin", [&] { tx.emplace(conn.conn()); });
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::int32_t>> pairs;
    for (const auto& line : lines)
        if (auto parsed = parse_line(line)) pairs.push_back(*parsed);
    // Only the declarations that go are deleted: the same list again (the
    // usual report) changes no row.
    step("replace_for_agent: clear", [&] {
        std::vector<std::string> hosts;
        std::vector<std::int64_t> ports;
        for (const auto& [host, port] : pairs) {
            hosts.push_back(host);
            ports.push_back(port);
        }
        tx->exec_params(
            "DELETE FROM agent_declared_targets WHERE agent_id = $1::uuid AND (hostname, port)"
            " NOT IN (SELECT * FROM unnest($2::text[], $3::int[]))",
            *id, ss::text_array(hosts), ss::int_array(ports));
    });
    for (const auto& parsed : pairs) {
        step("replace_for_agent: insert", [&] {
            tx->exec_params(
                "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, "
                "$2, $3) ON CONFLICT DO NOTHING",
                *id, parsed.first, parsed.second);
        });
        names.push_back(parsed.first);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const std::string now = ss::now_iso();
    for (const auto& name : names) {
        // The probe ports are those the name's servers by record declare
        // (its holder, agents it was delivered to or the operator declared):
        // another agent's declaration neither adds a port nor takes one away.
        std::vector<std::int64_t> ports;
        bool held_by_another = false;
        step("replace_for_agent: declared ports", [&] {
            held_by_another =
                !tx->exec_params1("SELECT serves_or_unheld($1, $2::uuid)", name, *id)[0].as<bool>();
            for (const auto& row : tx->exec_params(
                     "SELECT DISTINCT d.port FROM agent_declared_targets d JOIN agents a ON a.id = "
                     "d.agent_id AND a.status = 'active' WHERE d.hostname = $1 AND (d.agent_id = "
                     "$2::uuid OR serves_by_record($1, d.agent_id)) ORDER BY d.port",
                     name, *id))
                ports.push_back(row[0].as<std::int64_t>());
        });
        if (ports.empty()) continue;
        if (!held_by_another) {
            step("replace_for_agent: retract public_endpoints", [&] {
                tx->exec_params(
                    "UPDATE hostname_records SET public_endpoints = $2::int[], updated_at = $3 "
                    "WHERE hostname = $1 AND public_endpoints IS DISTINCT FROM $2::int[]",
                    name, ss::int_array(ports), now);
            });
        }
        // An agent speaks only for itself: its own servings of the name on
        // ports it does not declare go; other agents' servings stay.
        std::vector<std::int64_t> own;
        for (const auto& [host, port] : pairs)
            if (host == name) own.push_back(port);
        step("replace_for_agent: retract servings", [&] {
            tx->exec_params(std::string("DELETE FROM servings s WHERE s.hostname = $1 AND "
                                        "s.agent_id = $3::uuid AND NOT (s.port = ANY($2::int[])) "
                                        "AND NOT EXISTS (SELECT 1 FROM renewals r WHERE "
                                        "r.serving_id = s.id AND r.status IN (") +
                                db::renewals::ACTIVE_STATUS_SQL().text() + "))",
                            name, ss::int_array(own), *id);
        });
    }
    step("replace_for_agent: commit", [&] { tx->commit(); });
}

}  // namespace db::declared_targets
