#include "services/acceptance_policy/generator.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "core/error.hpp"
#include "core/time.hpp"
#include "db/identities.hpp"
#include "db/resources.hpp"
#include "db/row.hpp"
#include "db/store_support.hpp"
#include "services/acceptance_policy/persistence.hpp"

namespace services::acceptance_policy {

std::vector<std::string> parse_accept_matchers(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

GeneratedPolicies generate_policies(db::Pool& pool, const std::string& trust_domain) {
    // One statement gives one consistent reading of the three tables.
    auto rows = core::with_context("SELECT active bindings for resource", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec(
                "SELECT b.resource_id, r.id IS NOT NULL AS has_resource, r.spiffe_uri, "
                // The binding's ids serve only an orphan report.
                "CASE WHEN i.id IS NULL THEN b.id END AS id, CASE WHEN i.id IS NULL THEN "
                "b.identity_id::text END AS identity_id, b.accept_matchers::text AS "
                "accept_matchers, "
                "b.policy_version, i.id IS NOT NULL AS has_identity, i.identity_type, i.name, "
                // Enrollment's bindings carry the agent's id.
                "EXISTS (SELECT 1 FROM agents a WHERE a.id = b.identity_id AND a.status = "
                "'active') AS active_agent "
                "FROM public.bindings b LEFT JOIN public.resources r ON r.id = b.resource_id "
                "LEFT JOIN identities i ON i.id = b.identity_id WHERE b.status = 'active' "
                "ORDER BY b.resource_id, b.id");
        });
    });
    // Columns by position: a fleet gives one row per agent.
    enum {
        kResource,
        kHasResource,
        kUri,
        kBinding,
        kIdentity,
        kMatchers,
        kVersion,
        kHasIdentity,
        kIdentityType,
        kName,
        kActiveAgent
    };
    GeneratedPolicies out;
    out.policies.reserve(rows.size());
    const std::string own_prefix = "spiffe://" + trust_domain + "/agent/";
    const std::string nats_identity =
        db::identities::synthesize_identity_uri(trust_domain, "ostrel", "nats");
    const auto text = [](const pqxx::field& f) { return std::string_view(f.c_str(), f.size()); };
    std::vector<std::string> matchers;
    std::size_t i = 0;
    while (i < rows.size()) {
        const std::string_view resource_id = text(rows[i][kResource]);
        if (!rows[i][kHasResource].as<bool>())
            throw core::Error("Resource " + std::string(resource_id) + " not found");
        wire_ap::ResourcePolicy p;
        p.resource_id = resource_id;
        p.resource_spiffe_uri = text(rows[i][kUri]);
        matchers.clear();
        bool unversioned = false;
        for (; i < rows.size() && text(rows[i][kResource]) == resource_id; ++i) {
            const auto row = rows[i];
            if (text(row[kVersion]) == "0") unversioned = true;
            // The column's own text of an empty array: most bindings.
            const auto matcher_text = text(row[kMatchers]);
            if (matcher_text != "[]") {
                auto explicit_matchers =
                    parse_accept_matchers(nlohmann::json::parse(matcher_text, nullptr, false));
                if (!explicit_matchers.empty()) {
                    for (auto& m : explicit_matchers) matchers.push_back(std::move(m));
                    continue;
                }
            }
            if (row[kHasIdentity].as<bool>()) {
                matchers.push_back(db::resources::synthesize_resource_uri(
                    trust_domain, std::string(text(row[kIdentityType])),
                    std::string(text(row[kName]))));
            } else if (!row[kActiveAgent].as<bool>()) {
                out.orphans.push_back({std::string(text(row[kBinding])),
                                       std::string(text(row[kIdentity])), p.resource_id});
            }
        }
        // A Vesko's own resource accepts the NATS server it talks to.
        if (p.resource_spiffe_uri.rfind(own_prefix, 0) == 0) matchers.push_back(nats_identity);
        // Ascending byte order without repeats.
        std::sort(matchers.begin(), matchers.end());
        matchers.erase(std::unique(matchers.begin(), matchers.end()), matchers.end());
        p.policy_version = 0;
        p.engine_policy_version = unversioned ? "0" : "v1";
        p.accept_matchers = matchers;
        p.revocation_check = wire_ap::RevocationCheck::required;
        p.clock_skew_allowance_seconds = 60;
        out.policies.push_back(std::move(p));
    }
    return out;
}

std::pair<wire_ap::Envelope, std::vector<OrphanBinding>>
build_and_persist_current_envelope_with_orphans(db::Pool& pool, const SigningKeyService& signer,
                                                const std::string& trust_domain,
                                                const std::string& fleet_scope) {
    const auto now = std::chrono::system_clock::now();
    auto generated = generate_policies(pool, trust_domain);
    auto envelope = AcceptancePolicyPersister(pool).persist(std::move(generated.policies),
                                                            trust_domain, fleet_scope, signer, now);
    return {std::move(envelope), std::move(generated.orphans)};
}

void emit_orphan_audits(db::Pool& pool, const std::vector<OrphanBinding>& orphans) {
    if (orphans.empty()) return;
    // A fleet enrolled by token has every agent's binding here: the rows are
    // spelled out by the database from the three ids, in list order.
    std::vector<std::string> bindings, identities, resources;
    bindings.reserve(orphans.size());
    identities.reserve(orphans.size());
    resources.reserve(orphans.size());
    for (const auto& o : orphans) {
        bindings.push_back(o.binding_id);
        identities.push_back(o.identity_id);
        resources.push_back(o.resource_id);
    }
    namespace ss = db::store_support;
    pool.transaction([&](pqxx::work& tx) {
        core::with_context("insert_audit", [&] {
            tx.exec_params(
                "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
                "policy_version, cert_serial, identity_id, profile_version, binding_id) SELECT "
                "gen_random_uuid()::text, $1, NULL, t.r, 'binding ' || t.b || ' references "
                "identity ' || t.i || ' not in identities table; excluded from acceptance policy "
                "for resource ' || t.r, $2, NULL, NULL, t.i, NULL, t.b FROM unnest($3::text[], "
                "$4::text[], $5::text[]) WITH ORDINALITY AS t(b, i, r, n) ORDER BY t.n",
                "acceptance_policy_orphan_binding", core::now_iso(), ss::text_array(bindings),
                ss::text_array(identities), ss::text_array(resources));
        });
    });
}

std::vector<OrphanBinding> newly_orphaned(const std::vector<OrphanBinding>& orphans) {
    // The orphans the last build saw: an orphan is audited when it becomes
    // one, not on every build (the audit log is immutable).
    static std::mutex mu;
    static std::unordered_set<std::string> seen;
    std::unordered_set<std::string> current;
    std::vector<OrphanBinding> out;
    std::lock_guard lock(mu);
    for (const auto& o : orphans) {
        current.insert(o.binding_id);
        if (!seen.contains(o.binding_id)) out.push_back(o);
    }
    seen = std::move(current);
    return out;
}

wire_ap::Envelope build_and_persist_current_envelope(db::Pool& pool,
                                                     const SigningKeyService& signer,
                                                     const std::string& trust_domain,
                                                     const std::string& fleet_scope) {
    const auto now = std::chrono::system_clock::now();
    auto generated = generate_policies(pool, trust_domain);
    emit_orphan_audits(pool, newly_orphaned(generated.orphans));
    return AcceptancePolicyPersister(pool).persist(std::move(generated.policies), trust_domain,
                                                   fleet_scope, signer, now);
}

}  // namespace services::acceptance_policy
