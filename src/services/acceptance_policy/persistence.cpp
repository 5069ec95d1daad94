#include "services/acceptance_policy/persistence.hpp"

#include <cstdio>

#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/primitives.hpp"
#include "db/store_support.hpp"

namespace services::acceptance_policy {
namespace {

constexpr const char* kTenant = "default";
// Up to this many changed projection rows are updated through the key index.
constexpr std::size_t kProbeRows = 256;

// The code point at `i` of UTF-8 text (invalid bytes read as themselves).
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (i + static_cast<std::size_t>(extra) >= s.size()) extra = 0;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

std::string escaped(char32_t cp) {
    switch (cp) {
        case U'\n':
            return "\\n";
        case U'\r':
            return "\\r";
        case U'\t':
            return "\\t";
        case 0:
            return "\\0";
        default: {
            char buf[24];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            return buf;
        }
    }
}

// Printable ASCII only: nothing reject_jcs_divergent_str could refuse.
bool plain_ascii(const std::string& s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

Projection load_resource_projection(pqxx::transaction_base& tx, const std::string& scope) {
    Projection map;
    for (const auto& row : tx.exec_params(
             "SELECT resource_id, policy_version, content_hash FROM "
             "public.acceptance_policy_resource_versions WHERE tenant_id = $1 AND fleet_scope = $2",
             kTenant, scope)) {
        ProjectionEntry e;
        e.policy_version = row[1].as<std::int64_t>();
        if (!row[2].is_null()) {
            pqxx::binarystring b(row[2]);
            if (b.size() == 32) {
                ContentHash h{};
                std::copy(b.data(), b.data() + 32, h.begin());
                e.content_hash = h;
            }
        }
        map.emplace(row[0].as<std::string>(), e);
    }
    return map;
}

}  // namespace

void reject_jcs_divergent_str(const std::string& field, const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = next_code_point(text, i);
        if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
            throw core::Error(core::ErrorKind::bad_request,
                              "acceptance-policy field " + field + " contains '" + escaped(cp) +
                                  "', which is not safe for cross-language canonical signing "
                                  "(the Vesko's JSON encoder escapes this character differently "
                                  "from the Ostrel's canonical writer, so the Vesko's signature "
                                  "check would fail closed)");
    }
}

ContentHash content_hash_for_policy(const wire_ap::ResourcePolicy& policy) {
    // The fixed envelope's text, split where its one policy goes: a fleet
    // hashes thousands of policies per build.
    static const auto frame = [] {
        wire_ap::Envelope e;
        e.envelope_version = "1";
        e.version = 0;
        e.generated_at = wire::DateTime{};
        const auto text = canonical_payload(e);
        const auto at = text.find("\"policies\":[") + 12;
        return std::pair(text.substr(0, at), text.substr(at));
    }();
    std::string text;
    text.reserve(frame.first.size() + frame.second.size() + 512);
    text += frame.first;
    wire_ap::write_signed_policy(text, policy, 0);
    text += frame.second;
    return crypto::sha256(crypto::view(text));
}

std::vector<wire_ap::ResourcePolicy> stamp_policy_versions(
    std::vector<wire_ap::ResourcePolicy> policies, const std::vector<ContentHash>& hashes,
    const Projection& projection) {
    for (std::size_t i = 0; i < policies.size(); ++i) {
        auto& p = policies[i];
        const auto& h = hashes[i];
        auto it = projection.find(p.resource_id);
        if (it == projection.end())
            p.policy_version = 1;
        else if (it->second.content_hash && *it->second.content_hash == h)
            p.policy_version = static_cast<std::uint64_t>(it->second.policy_version);
        else
            p.policy_version = static_cast<std::uint64_t>(it->second.policy_version) + 1;
    }
    return policies;
}

wire_ap::Envelope AcceptancePolicyPersister::persist(
    std::vector<wire_ap::ResourcePolicy> policies, const std::string& trust_domain,
    const std::string& fleet_scope, const SigningKeyService& signer,
    std::chrono::system_clock::time_point generated_at, const std::vector<ContentHash>* hashes) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(generated_at);
    reject_jcs_divergent_str("trust_domain", trust_domain);
    reject_jcs_divergent_str("fleet_scope", fleet_scope);
    // The field's path is spelled out only for a text that fails.
    const auto check = [](const std::string& text, const auto& path) {
        if (!plain_ascii(text)) reject_jcs_divergent_str(path(), text);
    };
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const auto at = [i] { return "policies[" + std::to_string(i) + "]"; };
        check(policies[i].resource_id, [&] { return at() + ".resource_id"; });
        check(policies[i].resource_spiffe_uri, [&] { return at() + ".resource_spiffe_uri"; });
        check(policies[i].engine_policy_version, [&] { return at() + ".engine_policy_version"; });
        for (std::size_t j = 0; j < policies[i].accept_matchers.size(); ++j)
            check(policies[i].accept_matchers[j],
                  [&] { return at() + ".accept_matchers[" + std::to_string(j) + "]"; });
    }
    return pool_.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("BEGIN acceptance-policy persist transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        core::with_context("lock acceptance-policy scope", [&] {
            tx->exec_params("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                            std::string("acceptance_policy:") + kTenant + ":" + fleet_scope);
        });
        auto projection = core::with_context(
            "SELECT acceptance_policy_resource_versions projection",
            [&] { return load_resource_projection(*tx, fleet_scope); });
        auto max = core::with_context(
            "SELECT MAX(version) for envelope-version monotonic counter", [&] {
                return tx
                    ->exec_params("SELECT COALESCE(MAX(version), 0) AS v FROM "
                                  "public.acceptance_policies WHERE tenant_id = $1 AND "
                                  "fleet_scope = $2",
                                  kTenant, fleet_scope)[0][0]
                    .as<std::int64_t>();
            });
        wire_ap::Envelope e;
        e.envelope_version = "1";
        e.trust_domain = trust_domain;
        e.fleet_scope = fleet_scope;
        e.version = static_cast<std::uint64_t>(max) + 1;
        e.generated_at = wire::DateTime::from_sys(whole);
        // A policy's hash leaves out its version: one hash serves the
        // stamping and the projection row.
        std::vector<ContentHash> content_hashes;
        if (hashes && hashes->size() == policies.size()) {
            content_hashes = *hashes;
        } else {
            content_hashes.reserve(policies.size());
            for (const auto& p : policies) content_hashes.push_back(content_hash_for_policy(p));
        }
        e.policies = stamp_policy_versions(std::move(policies), content_hashes, projection);
        e = sign_envelope(signer, std::move(e));

        const auto payload = core::with_context("serialize signed Envelope as JSONB payload", [&] {
            bool utf8 = true;
            auto text = wire_ap::write_sorted(e, &utf8);
            if (!utf8) throw core::Error("a text of the envelope is not valid UTF-8");
            return text;
        });
        auto sig = core::base64_decode(e.signature.value);
        if (!sig)
            throw core::Error("not standard Base64").with_context(
                "decode envelope.signature.value (standard base64) for BYTEA storage");
        const auto generated_text = wire::format_rfc3339(e.generated_at);
        const auto stored_time = generated_text.substr(0, generated_text.size() - 1) + "+00:00";
        core::with_context("INSERT acceptance_policies row", [&] {
            tx->exec_params(
                "INSERT INTO public.acceptance_policies (tenant_id, fleet_scope, version, "
                "payload, signature, signing_key_id, generated_at) VALUES ($1, $2, $3, "
                "$4::jsonb, $5, $6, $7)",
                kTenant, fleet_scope, static_cast<std::int64_t>(e.version), payload,
                pqxx::binarystring(sig->data(), sig->size()), e.signature.kid, stored_time);
        });
        // Set-wise, a fleet has thousands of rows. Rows read above (under the
        // scope's lock) are updated through a join, which costs far less
        // than a conflict check per row; the others go through the upsert.
        struct Rows {
            std::vector<std::string> ids, versions, hashes;
            void add(const wire_ap::ResourcePolicy& p, const ContentHash& h) {
                ids.push_back(p.resource_id);
                versions.push_back(std::to_string(p.policy_version));
                hashes.push_back(core::hex_encode(std::span<const std::uint8_t>(h)));
            }
        } known, fresh;
        // A row whose version and hash this build keeps is left as it is:
        // an enrollment changes one or two policies of the fleet, and
        // rewriting every row made each build grow with the fleet.
        for (std::size_t i = 0; i < e.policies.size(); ++i) {
            const auto it = projection.find(e.policies[i].resource_id);
            if (it == projection.end()) {
                fresh.add(e.policies[i], content_hashes[i]);
            } else if (!(it->second.content_hash && *it->second.content_hash == content_hashes[i] &&
                         static_cast<std::uint64_t>(it->second.policy_version) ==
                             e.policies[i].policy_version)) {
                known.add(e.policies[i], content_hashes[i]);
            }
        }
        const auto upsert = [&](const Rows& r) {
            tx->exec_params(
                "INSERT INTO public.acceptance_policy_resource_versions (tenant_id, "
                "fleet_scope, resource_id, policy_version, content_hash, updated_at) SELECT "
                "$1, $2, t.r, t.v, decode(t.h, 'hex'), now() FROM unnest($3::text[], "
                "$4::bigint[], $5::text[]) AS t(r, v, h) ON CONFLICT (tenant_id, fleet_scope, "
                "resource_id) DO UPDATE SET policy_version = GREATEST("
                "public.acceptance_policy_resource_versions.policy_version, "
                "EXCLUDED.policy_version), content_hash = EXCLUDED.content_hash, updated_at "
                "= now()",
                kTenant, fleet_scope, db::store_support::text_array(r.ids),
                db::store_support::text_array(r.versions), db::store_support::text_array(r.hashes));
        };
        core::with_context("UPSERT acceptance_policy_resource_versions projection", [&] {
            if (!known.ids.empty()) {
                // The planner takes an unnest of a bound array for ten rows and
                // would probe the key index once per row; for a whole fleet's
                // rows a hash join over the scope's rows costs about half,
                // for a few rows the probes cost far less than that scan.
                if (known.ids.size() > kProbeRows) tx->exec("SET LOCAL enable_nestloop = off");
                const auto updated = tx->exec_params(
                    "UPDATE public.acceptance_policy_resource_versions p SET policy_version = "
                    "GREATEST(p.policy_version, t.v), content_hash = decode(t.h, 'hex'), "
                    "updated_at = now() FROM unnest($3::text[], $4::bigint[], $5::text[]) AS "
                    "t(r, v, h) WHERE p.tenant_id = $1 AND p.fleet_scope = $2 AND p.resource_id "
                    "= t.r",
                    kTenant, fleet_scope, db::store_support::text_array(known.ids),
                    db::store_support::text_array(known.versions),
                    db::store_support::text_array(known.hashes));
                // A row gone since it was read: the upsert puts it back.
                if (updated.affected_rows() != known.ids.size()) upsert(known);
            }
            if (!fresh.ids.empty()) upsert(fresh);
        });
        core::with_context("COMMIT acceptance-policy persist transaction", [&] { tx->commit(); });
        return e;
    });
}

}  // namespace services::acceptance_policy
