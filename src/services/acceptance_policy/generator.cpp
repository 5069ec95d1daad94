#include "services/acceptance_policy/generator.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "core/error.hpp"
#include "core/time.hpp"
#include "db/base/row.hpp"
#include "db/base/store_support.hpp"
#include "db/base/text_order.hpp"
#include "db/fleet/identities.hpp"
#include "db/fleet/resources.hpp"
#include "services/acceptance_policy/persistence.hpp"
#include "services/acceptance_policy/publisher.hpp"

namespace services::acceptance_policy {

std::vector<std::string> parse_accept_matchers(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

namespace {

// The active bindings with their resources and identities; `touched`, when
// set, is the resource the row was read for (none: no active binding left).
constexpr const char* kBindingColumns =
    "SELECT b.resource_id, r.id IS NOT NULL AS has_resource, r.spiffe_uri, "
    // The binding's ids serve only an orphan report.
    "CASE WHEN i.id IS NULL THEN b.id END AS id, CASE WHEN i.id IS NULL THEN "
    "b.identity_id::text END AS identity_id, b.accept_matchers::text AS "
    "accept_matchers, "
    "b.policy_version, i.id IS NOT NULL AS has_identity, i.identity_type, i.name, "
    // Enrollment's bindings carry the agent's id.
    "EXISTS (SELECT 1 FROM agents a WHERE a.id = b.identity_id AND a.status = "
    "'active') AS active_agent ";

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
    kActiveAgent,
    kTouched
};

// The policies of the rows, which come ordered by resource id, then binding
// id; a row without a binding (a touched resource with none active) is skipped.
GeneratedPolicies policies_from_rows(const pqxx::result& rows, const std::string& trust_domain) {
    GeneratedPolicies out;
    out.policies.reserve(rows.size());
    const std::string own_prefix = "spiffe://" + trust_domain + "/agent/";
    const std::string nats_identity =
        db::identities::synthesize_identity_uri(trust_domain, "ostrel", "nats");
    const auto text = [](const pqxx::field& f) { return std::string_view(f.c_str(), f.size()); };
    std::vector<std::string> matchers;
    std::size_t i = 0;
    while (i < rows.size()) {
        if (rows[i][kResource].is_null()) {
            ++i;
            continue;
        }
        const std::string_view resource_id = text(rows[i][kResource]);
        if (!rows[i][kHasResource].as<bool>())
            throw core::Error("Resource " + std::string(resource_id) + " not found");
        wire_ap::ResourcePolicy p;
        p.resource_id = resource_id;
        p.resource_spiffe_uri = text(rows[i][kUri]);
        matchers.clear();
        bool unversioned = false;
        for (; i < rows.size() && !rows[i][kResource].is_null() &&
               text(rows[i][kResource]) == resource_id;
             ++i) {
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

}  // namespace

GeneratedPolicies generate_policies(db::Pool& pool, const std::string& trust_domain) {
    // One statement gives one consistent reading of the three tables.
    static const std::string sql =
        std::string(kBindingColumns) +
        "FROM public.bindings b LEFT JOIN public.resources r ON r.id = b.resource_id "
        "LEFT JOIN identities i ON i.id = b.identity_id WHERE b.status = 'active' "
        "ORDER BY b.resource_id, b.id";
    auto rows = core::with_context("SELECT active bindings for resource", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) { return tx.exec(sql); });
    });
    return policies_from_rows(rows, trust_domain);
}

namespace {

// What the last build of a scope in this process read, so that an
// enrollment reads again only the resources of the agent's bindings. Held
// only while the database sorts text by its bytes, as the cached order is
// then also where a new resource goes; a whole build refreshes it, and one
// older than the periodic republish's longest wait is not used.
struct LastBuild {
    std::weak_ptr<db::Pool> pool;
    std::string trust_domain, fleet_scope;
    GeneratedPolicies generated;
    std::vector<ContentHash> hashes;
    StoredBuild stored;  // parallel to generated.policies
    std::chrono::steady_clock::time_point at;
};

// The periodic republish, a whole build, comes at most its period and a
// fifth after the last one: a kept build lasts past that wait, so an
// enrollment never falls to a whole build of the fleet between two of them.
constexpr auto kFreshFor = AcceptancePolicyPublisher::kRepublishPeriod +
                           AcceptancePolicyPublisher::kRepublishPeriod / 5 +
                           std::chrono::minutes(1);

// Every build of this process, whole or not, runs under it: a build that
// read the tables before another's write never stores after it.
std::mutex& build_mutex() {
    static std::mutex mu;
    return mu;
}

std::optional<LastBuild>& last_build() {
    static std::optional<LastBuild> last;
    return last;
}

bool by_resource(const OrphanBinding& a, const OrphanBinding& b) {
    return std::tie(a.resource_id, a.binding_id) < std::tie(b.resource_id, b.binding_id);
}

void remember(db::Pool& pool, const std::string& trust_domain, const std::string& fleet_scope,
              GeneratedPolicies generated, std::vector<ContentHash> hashes, StoredBuild stored) {
    auto& last = last_build();
    last.reset();
    const auto& ps = generated.policies;
    const bool ordered =
        std::adjacent_find(ps.begin(), ps.end(),
                           [](const auto& a, const auto& b) {
                               return !(a.resource_id < b.resource_id);
                           }) == ps.end() &&
        std::is_sorted(generated.orphans.begin(), generated.orphans.end(), by_resource);
    if (!ordered || pool.weak_from_this().expired() || !db::text_sorts_by_bytes(pool)) return;
    last = LastBuild{pool.weak_from_this(),
                     trust_domain,
                     fleet_scope,
                     std::move(generated),
                     std::move(hashes),
                     std::move(stored),
                     std::chrono::steady_clock::now()};
}

std::vector<ContentHash> hashes_of(const std::vector<wire_ap::ResourcePolicy>& policies) {
    std::vector<ContentHash> out;
    out.reserve(policies.size());
    for (const auto& p : policies) out.push_back(content_hash_for_policy(p));
    return out;
}

// What a stored build hands its caller: the envelope without its policies,
// and the policies with their stamped versions and the orphans, valid only
// during the call.
struct Stored {
    const wire_ap::Envelope& frame;
    const std::vector<wire_ap::ResourcePolicy>& policies;  // policy_version 0
    const std::vector<std::uint64_t>& versions;
    const std::vector<OrphanBinding>& orphans;
};

// The stored envelope whole, with the orphans.
std::pair<wire_ap::Envelope, std::vector<OrphanBinding>> whole_envelope(const Stored& s) {
    auto e = s.frame;
    e.policies = s.policies;
    for (std::size_t i = 0; i < e.policies.size(); ++i)
        e.policies[i].policy_version = s.versions[i];
    return {std::move(e), s.orphans};
}

// A whole build: reads every binding, stores the envelope, refreshes the
// cache; `use` sees what was stored.
template <class Use>
auto build_whole(db::Pool& pool, const SigningKeyService& signer, const std::string& trust_domain,
                 const std::string& fleet_scope, bool audit_orphans, Use&& use) {
    const auto now = std::chrono::system_clock::now();
    auto generated = generate_policies(pool, trust_domain);
    if (audit_orphans) emit_orphan_audits(pool, newly_orphaned(generated.orphans));
    auto hashes = hashes_of(generated.policies);
    StoredBuild stored;
    const auto frame = AcceptancePolicyPersister(pool).persist_frame(
        generated.policies, trust_domain, fleet_scope, signer, now, &hashes, stored);
    auto result = use(Stored{frame, generated.policies, stored.versions, generated.orphans});
    remember(pool, trust_domain, fleet_scope, std::move(generated), std::move(hashes),
             std::move(stored));
    return result;
}

// The rows of every resource a binding of the agent names, whatever its
// status: those an enrollment can have changed.
pqxx::result touched_rows(db::Pool& pool, const std::string& agent_id) {
    static const std::string sql =
        std::string(kBindingColumns) +
        ", t.resource_id AS touched FROM (SELECT DISTINCT resource_id FROM public.bindings WHERE "
        "identity_id = $1::uuid) t LEFT JOIN public.bindings b ON b.resource_id = t.resource_id "
        "AND b.status = 'active' LEFT JOIN public.resources r ON r.id = b.resource_id LEFT JOIN "
        "identities i ON i.id = b.identity_id ORDER BY t.resource_id, b.id";
    return core::with_context("SELECT active bindings for the enrolled agent's resources", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, agent_id); });
    });
}

// The cached build with the touched resources' policies and orphans put in.
void merge_touched(LastBuild& last, const pqxx::result& rows, const std::string& trust_domain) {
    auto fresh = policies_from_rows(rows, trust_domain);
    std::vector<std::string> touched;
    for (const auto& row : rows) touched.push_back(row[kTouched].as<std::string>());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    auto& policies = last.generated.policies;
    auto& hashes = last.hashes;
    auto& versions = last.stored.versions;
    auto& texts = last.stored.texts;
    // Without a stored text for every policy the build writes them all.
    if (versions.size() != policies.size() || texts.size() != policies.size()) last.stored = {};
    const bool parallel = last.stored.version > 0;
    const auto position = [&](const std::string& id) {
        return static_cast<std::size_t>(std::lower_bound(policies.begin(), policies.end(), id,
                                                         [](const auto& p, const std::string& k) {
                                                             return p.resource_id < k;
                                                         }) -
                                        policies.begin());
    };
    std::vector<std::string> erased;
    for (const auto& id : touched) {
        const auto at = position(id);
        if (at < policies.size() && policies[at].resource_id == id) {
            erased.push_back(id);
            const auto gone = static_cast<std::ptrdiff_t>(at);
            policies.erase(policies.begin() + gone);
            hashes.erase(hashes.begin() + gone);
            if (parallel) {
                versions.erase(versions.begin() + gone);
                texts.erase(texts.begin() + gone);
            }
        }
    }
    // A policy that left must leave the stored texts too.
    if (parallel)
        for (auto& id : erased)
            if (std::none_of(fresh.policies.begin(), fresh.policies.end(),
                             [&](const auto& p) { return p.resource_id == id; }))
                last.stored.dropped.push_back(std::move(id));
    for (auto& p : fresh.policies) {
        const auto at = static_cast<std::ptrdiff_t>(position(p.resource_id));
        hashes.insert(hashes.begin() + at, content_hash_for_policy(p));
        policies.insert(policies.begin() + at, std::move(p));
        // No text: the build stamps and writes this one again.
        if (parallel) {
            versions.insert(versions.begin() + at, 0);
            texts.insert(texts.begin() + at, std::string());
        }
    }
    auto& orphans = last.generated.orphans;
    std::erase_if(orphans, [&](const OrphanBinding& o) {
        return std::binary_search(touched.begin(), touched.end(), o.resource_id);
    });
    for (auto& o : fresh.orphans)
        orphans.insert(std::upper_bound(orphans.begin(), orphans.end(), o, by_resource),
                       std::move(o));
}

}  // namespace

std::pair<wire_ap::Envelope, std::vector<OrphanBinding>>
build_and_persist_current_envelope_with_orphans(db::Pool& pool, const SigningKeyService& signer,
                                                const std::string& trust_domain,
                                                const std::string& fleet_scope) {
    std::lock_guard lock(build_mutex());
    return build_whole(pool, signer, trust_domain, fleet_scope, false, whole_envelope);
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
    std::lock_guard lock(build_mutex());
    return build_whole(pool, signer, trust_domain, fleet_scope, true, whole_envelope).first;
}

bool keep_stored_build(db::Pool& pool, const std::string& trust_domain,
                       const std::string& fleet_scope) {
    std::lock_guard lock(build_mutex());
    if (last_build()) return true;
    auto generated = generate_policies(pool, trust_domain);
    auto hashes = hashes_of(generated.policies);
    StoredBuild stored;
    if (!AcceptancePolicyPersister(pool).read_stored(generated.policies, hashes, fleet_scope,
                                                     stored))
        return false;
    remember(pool, trust_domain, fleet_scope, std::move(generated), std::move(hashes),
             std::move(stored));
    return last_build().has_value();
}

void forget_last_build() {
    std::lock_guard lock(build_mutex());
    last_build().reset();
}

namespace {

template <class Use>
auto after_enrollment(db::Pool& pool, const SigningKeyService& signer,
                      const std::string& trust_domain, const std::string& fleet_scope,
                      const std::string& agent_id, Use&& use) {
    std::lock_guard lock(build_mutex());
    auto& last = last_build();
    const bool usable = last && last->pool.lock().get() == &pool &&
                        last->trust_domain == trust_domain && last->fleet_scope == fleet_scope &&
                        std::chrono::steady_clock::now() - last->at < kFreshFor;
    if (!usable) return build_whole(pool, signer, trust_domain, fleet_scope, true, use);
    const auto now = std::chrono::system_clock::now();
    // A failure below leaves no half-merged cache behind.
    auto next = std::move(*last);
    last.reset();
    merge_touched(next, touched_rows(pool, agent_id), trust_domain);
    emit_orphan_audits(pool, newly_orphaned(next.generated.orphans));
    const auto frame = AcceptancePolicyPersister(pool).persist_frame(
        next.generated.policies, trust_domain, fleet_scope, signer, now, &next.hashes, next.stored);
    auto result =
        use(Stored{frame, next.generated.policies, next.stored.versions, next.generated.orphans});
    last = std::move(next);
    return result;
}

}  // namespace

std::pair<wire_ap::Envelope, std::vector<OrphanBinding>> build_and_persist_after_enrollment(
    db::Pool& pool, const SigningKeyService& signer, const std::string& trust_domain,
    const std::string& fleet_scope, const std::string& agent_id) {
    return after_enrollment(pool, signer, trust_domain, fleet_scope, agent_id, whole_envelope);
}

void build_and_persist_after_enrollment_into(std::string& out, db::Pool& pool,
                                             const SigningKeyService& signer,
                                             const std::string& trust_domain,
                                             const std::string& fleet_scope,
                                             const std::string& agent_id) {
    after_enrollment(pool, signer, trust_domain, fleet_scope, agent_id, [&](const Stored& s) {
        wire_ap::write_into(out, s.frame, s.policies, s.versions);
        return true;
    });
}

}  // namespace services::acceptance_policy
