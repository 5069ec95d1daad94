#include "services/acceptance_policy/persistence.hpp"

#include <cstdio>
#include <string_view>
#include <unordered_map>

#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "crypto/primitives.hpp"
#include "db/base/store_support.hpp"

namespace services::acceptance_policy {
namespace {

constexpr const char* kTenant = "default";
constexpr std::string_view kTarget = "korvane_ostrel::acceptance_policy";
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

// The scope's projection rows; with `ids`, only theirs.
Projection load_resource_projection(pqxx::transaction_base& tx, const std::string& scope,
                                    const std::vector<std::string>* ids = nullptr) {
    Projection map;
    static const std::string all =
        "SELECT resource_id, policy_version, content_hash FROM "
        "public.acceptance_policy_resource_versions WHERE tenant_id = $1 AND fleet_scope = $2";
    static const std::string some = all + " AND resource_id = ANY($3::text[])";
    const auto rows =
        ids ? tx.exec_params(some, kTenant, scope, db::store_support::text_array(*ids))
            : tx.exec_params(all, kTenant, scope);
    for (const auto& row : rows) {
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

// The version a policy of this content gets over its projection row.
std::uint64_t stamped_version(const Projection& projection, const std::string& resource_id,
                              const ContentHash& hash) {
    const auto it = projection.find(resource_id);
    if (it == projection.end()) return 1;
    const auto v = static_cast<std::uint64_t>(it->second.policy_version);
    return it->second.content_hash && *it->second.content_hash == hash ? v : v + 1;
}

// An envelope's text around its policies: the head ends with
// `"policies":[`, the tail starts with its `]`. Inside a text a quote is
// escaped, so the first `,"policies":[` is the member.
std::pair<std::string, std::string> around_policies(const std::string& text) {
    const auto at = text.find(",\"policies\":[") + 13;
    return {text.substr(0, at), text.substr(at)};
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
    for (std::size_t i = 0; i < policies.size(); ++i)
        policies[i].policy_version =
            stamped_version(projection, policies[i].resource_id, hashes[i]);
    return policies;
}

wire_ap::Envelope AcceptancePolicyPersister::persist(
    std::vector<wire_ap::ResourcePolicy> policies, const std::string& trust_domain,
    const std::string& fleet_scope, const SigningKeyService& signer,
    std::chrono::system_clock::time_point generated_at, const std::vector<ContentHash>* hashes,
    StoredBuild* stored) {
    StoredBuild own;
    auto e = persist_frame(policies, trust_domain, fleet_scope, signer, generated_at, hashes,
                           stored ? *stored : own);
    const auto& versions = stored ? stored->versions : own.versions;
    for (std::size_t i = 0; i < policies.size(); ++i) policies[i].policy_version = versions[i];
    e.policies = std::move(policies);
    return e;
}

wire_ap::Envelope AcceptancePolicyPersister::persist_frame(
    const std::vector<wire_ap::ResourcePolicy>& policies, const std::string& trust_domain,
    const std::string& fleet_scope, const SigningKeyService& signer,
    std::chrono::system_clock::time_point generated_at, const std::vector<ContentHash>* hashes,
    StoredBuild& stored_build) {
    StoredBuild* stored = &stored_build;
    const auto whole = std::chrono::floor<std::chrono::seconds>(generated_at);
    reject_jcs_divergent_str("trust_domain", trust_domain);
    reject_jcs_divergent_str("fleet_scope", fleet_scope);
    // A build that fails leaves nothing to start from.
    StoredBuild previous;
    if (stored) {
        previous = std::move(*stored);
        *stored = {};
    }
    const std::size_t n = policies.size();
    if (previous.versions.size() != n || previous.texts.size() != n) previous = {};
    // A kept text was checked when it was written.
    const auto kept = [&](std::size_t i) {
        return previous.version > 0 && !previous.texts[i].empty();
    };
    // The field's path is spelled out only for a text that fails.
    const auto check = [](const std::string& text, const auto& path) {
        if (!plain_ascii(text)) reject_jcs_divergent_str(path(), text);
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (kept(i)) continue;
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
        const auto newest = core::with_context("SELECT the scope's newest envelope version", [&] {
            return tx->exec_params(
                "SELECT version, signature FROM public.acceptance_policy_envelopes WHERE tenant_id "
                "= $1 AND fleet_scope = $2 ORDER BY version DESC LIMIT 1",
                kTenant, fleet_scope);
        });
        const std::int64_t max = newest.empty() ? 0 : newest[0][0].as<std::int64_t>();
        // Texts left by envelopes deleted since would fall into the versions
        // the scope numbers again from 1.
        if (newest.empty())
            core::with_context("DELETE the scope's stale acceptance_policy_texts", [&] {
                tx->exec_params(
                    "DELETE FROM public.acceptance_policy_texts WHERE tenant_id = $1 AND "
                    "fleet_scope = $2",
                    kTenant, fleet_scope);
            });
        // Under the scope's lock, the newest row being the one `previous`
        // describes means no other build wrote a projection row since.
        const bool reuse = previous.version > 0 && max == previous.version &&
                           pqxx::binarystring(newest[0][1]).str() == previous.signature;
        std::vector<std::size_t> fresh_ones;
        std::vector<std::string> fresh_ids;
        for (std::size_t i = 0; i < n; ++i)
            if (!reuse || !kept(i)) {
                fresh_ones.push_back(i);
                if (reuse) fresh_ids.push_back(policies[i].resource_id);
            }
        auto projection =
            core::with_context("SELECT acceptance_policy_resource_versions projection", [&] {
                return load_resource_projection(*tx, fleet_scope, reuse ? &fresh_ids : nullptr);
            });
        wire_ap::Envelope e;
        e.envelope_version = "1";
        e.trust_domain = trust_domain;
        e.fleet_scope = fleet_scope;
        e.version = static_cast<std::uint64_t>(max) + 1;
        e.generated_at = wire::DateTime::from_sys(whole);
        e.signature = {signer.alg(), signer.active_kid(), ""};
        auto frame = e;
        // A policy's hash leaves out its version: one hash serves the
        // stamping and the projection row.
        const auto hash_of = [&](std::size_t i) {
            return hashes && hashes->size() == n ? (*hashes)[i]
                                                 : content_hash_for_policy(policies[i]);
        };
        StoredBuild next;
        next.versions = std::move(previous.versions);
        next.texts = std::move(previous.texts);
        next.versions.resize(n);
        next.texts.resize(n);
        std::vector<ContentHash> fresh_hashes;
        fresh_hashes.reserve(fresh_ones.size());
        bool utf8 = true;
        for (const auto i : fresh_ones) {
            fresh_hashes.push_back(hash_of(i));
            next.versions[i] =
                stamped_version(projection, policies[i].resource_id, fresh_hashes.back());
            next.texts[i].clear();
            utf8 =
                wire_ap::write_signed_policy(next.texts[i], policies[i], next.versions[i]) && utf8;
        }

        // The signed bytes and the stored text differ only in the
        // signature's value: both are the policies' texts between the
        // frame's halves, hashed where they lie.
        const auto [head, unsigned_tail] = around_policies(wire_ap::signing_input(frame));
        std::vector<crypto::ByteView> parts;
        parts.reserve(2 * n + 2);
        parts.push_back(crypto::view(head));
        for (std::size_t i = 0; i < n; ++i) {
            if (i) parts.push_back(crypto::view(","));
            parts.push_back(crypto::view(next.texts[i]));
        }
        parts.push_back(crypto::view(unsigned_tail));
        const auto raw = core::with_context("sign acceptance-policy envelope",
                                            [&] { return signer.sign_parts(parts); });
        e.signature.value = core::base64_encode(std::span<const std::uint8_t>(raw));
        frame.signature.value = e.signature.value;
        const auto stored_tail = around_policies(wire_ap::write_sorted(frame, &utf8)).second;
        if (!utf8)
            throw core::Error("a text of the envelope is not valid UTF-8")
                .with_context("serialize signed Envelope as JSONB payload");
        const auto generated_text = wire::format_rfc3339(e.generated_at);
        const auto stored_time = generated_text.substr(0, generated_text.size() - 1) + "+00:00";
        // The stored document is the frame with the policies' texts between
        // its two halves: the row holds the frame, and only the texts that
        // changed since the newest envelope are written.
        const std::string& stored_head = head;
        core::with_context("INSERT acceptance_policies row", [&] {
            tx->exec_params(
                "INSERT INTO public.acceptance_policy_envelopes (tenant_id, fleet_scope, "
                "version, payload, payload_head, payload_tail, signature, signing_key_id, "
                "generated_at) VALUES ($1, $2, $3, NULL, $4, $5, $6, $7, $8)",
                kTenant, fleet_scope, static_cast<std::int64_t>(e.version), stored_head,
                stored_tail, pqxx::binarystring(raw.data(), raw.size()), e.signature.kid,
                stored_time);
        });
        // Rows this build wrote to the texts and the projection.
        std::size_t written = 0;
        const auto wrote = [&](const pqxx::result& r) { written += r.affected_rows(); };
        core::with_context("store acceptance_policy_texts", [&] {
            std::vector<std::string> ids, texts;
            ids.reserve(fresh_ones.size());
            texts.reserve(fresh_ones.size());
            for (const auto i : fresh_ones) {
                ids.push_back(policies[i].resource_id);
                texts.push_back(next.texts[i]);
            }
            const auto v = static_cast<std::int64_t>(e.version);
            // A whole fleet's texts are matched with the scope's by hash
            // joins: probing once per row of an unnest costs the square.
            if (ids.size() > kProbeRows) tx->exec("SET LOCAL enable_nestloop = off");
            const auto id_array = db::store_support::text_array(ids);
            const auto text_array = db::store_support::text_array(texts);
            // A text that changed ends with the envelope before this one.
            wrote(tx->exec_params(
                "UPDATE public.acceptance_policy_texts t SET until_version = $3 FROM "
                "unnest($4::text[], $5::text[]) AS n(r, p) WHERE t.tenant_id = $1 AND "
                "t.fleet_scope = $2 AND t.until_version IS NULL AND t.resource_id = n.r AND "
                "t.policy <> n.p",
                kTenant, fleet_scope, v, id_array, text_array));
            // So does that of a resource without a policy now: one the kept
            // build saw go, or, written whole, one not among the policies.
            if (reuse) {
                if (!previous.dropped.empty())
                    wrote(tx->exec_params(
                        "UPDATE public.acceptance_policy_texts t SET until_version = $3 WHERE "
                        "t.tenant_id = $1 AND t.fleet_scope = $2 AND t.until_version IS NULL AND "
                        "t.resource_id = ANY($4::text[])",
                        kTenant, fleet_scope, v, db::store_support::text_array(previous.dropped)));
            } else {
                wrote(tx->exec_params(
                    "UPDATE public.acceptance_policy_texts t SET until_version = $3 WHERE "
                    "t.tenant_id = $1 AND t.fleet_scope = $2 AND t.until_version IS NULL AND NOT "
                    "EXISTS (SELECT 1 FROM unnest($4::text[]) AS n(r) WHERE n.r = t.resource_id)",
                    kTenant, fleet_scope, v, id_array));
            }
            wrote(tx->exec_params(
                "INSERT INTO public.acceptance_policy_texts (tenant_id, fleet_scope, resource_id, "
                "first_version, until_version, policy) SELECT $1, $2, n.r, $3, NULL, n.p FROM "
                "unnest($4::text[], $5::text[]) AS n(r, p) WHERE NOT EXISTS (SELECT 1 FROM "
                "public.acceptance_policy_texts t WHERE t.tenant_id = $1 AND t.fleet_scope = $2 "
                "AND t.resource_id = n.r AND t.until_version IS NULL)",
                kTenant, fleet_scope, v, id_array, text_array));
        });
        // Set-wise, a fleet has thousands of rows. Rows read above (under the
        // scope's lock) are updated through a join, which costs far less
        // than a conflict check per row; the others go through the upsert.
        struct Rows {
            std::vector<std::string> ids, versions, hashes;
            void add(const wire_ap::ResourcePolicy& p, std::uint64_t v, const ContentHash& h) {
                ids.push_back(p.resource_id);
                versions.push_back(std::to_string(v));
                hashes.push_back(core::hex_encode(std::span<const std::uint8_t>(h)));
            }
        } known, unknown;
        // A row whose version and hash this build keeps is left as it is:
        // an enrollment changes one or two policies of the fleet, and
        // rewriting every row made each build grow with the fleet. A kept
        // text is such a row.
        for (std::size_t k = 0; k < fresh_ones.size(); ++k) {
            const auto& p = policies[fresh_ones[k]];
            const auto v = next.versions[fresh_ones[k]];
            const auto& h = fresh_hashes[k];
            const auto it = projection.find(p.resource_id);
            if (it == projection.end()) {
                unknown.add(p, v, h);
            } else if (!(it->second.content_hash && *it->second.content_hash == h &&
                         static_cast<std::uint64_t>(it->second.policy_version) == v)) {
                known.add(p, v, h);
            }
        }
        const auto upsert = [&](const Rows& r) {
            wrote(tx->exec_params(
                "INSERT INTO public.acceptance_policy_resource_versions (tenant_id, "
                "fleet_scope, resource_id, policy_version, content_hash, updated_at) SELECT "
                "$1, $2, t.r, t.v, decode(t.h, 'hex'), now() FROM unnest($3::text[], "
                "$4::bigint[], $5::text[]) AS t(r, v, h) ON CONFLICT (tenant_id, fleet_scope, "
                "resource_id) DO UPDATE SET policy_version = GREATEST("
                "public.acceptance_policy_resource_versions.policy_version, "
                "EXCLUDED.policy_version), content_hash = EXCLUDED.content_hash, updated_at "
                "= now()",
                kTenant, fleet_scope, db::store_support::text_array(r.ids),
                db::store_support::text_array(r.versions),
                db::store_support::text_array(r.hashes)));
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
                wrote(updated);
                // A row gone since it was read: the upsert puts it back.
                if (updated.affected_rows() != known.ids.size()) upsert(known);
            }
            if (!unknown.ids.empty()) upsert(unknown);
        });
        core::with_context("COMMIT acceptance-policy persist transaction", [&] { tx->commit(); });
        tx.reset();
        // The planner's counts of a scope's rows come from the tables' last
        // analysis: after a build wrote a fleet's rows (the first one, or a
        // fleet-wide change) they are far too low until autovacuum comes
        // round, and each enrollment's lookups of a row or two hash the
        // whole scope instead. The build is stored; this only informs the
        // planner.
        if (written > kProbeRows) {
            try {
                pqxx::nontransaction analyze(c);
                analyze.exec(
                    "ANALYZE public.acceptance_policy_texts, "
                    "public.acceptance_policy_resource_versions");
            } catch (const std::exception& err) {
                logging::warn(kTarget, "acceptance-policy tables not analyzed after a large build",
                              {{"rows", written}, {"error", core::outermost_message(err)}});
            }
        }
        if (stored) {
            next.version = static_cast<std::int64_t>(e.version);
            next.signature.assign(raw.begin(), raw.end());
            *stored = std::move(next);
        }
        return e;
    });
}

bool AcceptancePolicyPersister::read_stored(const std::vector<wire_ap::ResourcePolicy>& policies,
                                            const std::vector<ContentHash>& hashes,
                                            const std::string& fleet_scope, StoredBuild& stored) {
    stored = {};
    if (hashes.size() != policies.size()) return false;
    return pool_.with_conn([&](pqxx::connection& c) {
        // One snapshot of the newest row, its texts and the projection.
        pqxx::transaction<pqxx::isolation_level::repeatable_read, pqxx::readwrite_policy::read_only>
            tx(c);
        const auto newest = core::with_context("SELECT the scope's newest envelope", [&] {
            return tx.exec_params(
                "SELECT version, signature, payload IS NULL FROM "
                "public.acceptance_policy_envelopes WHERE tenant_id = $1 AND fleet_scope = $2 "
                "ORDER BY version DESC LIMIT 1",
                kTenant, fleet_scope);
        });
        // A document stored whole has no texts to keep.
        if (newest.empty() || !newest[0][2].as<bool>()) return false;
        const auto texts = core::with_context("SELECT the newest envelope's texts", [&] {
            return tx.exec_params(
                "SELECT resource_id, policy FROM public.acceptance_policy_texts WHERE tenant_id "
                "= $1 AND fleet_scope = $2 AND until_version IS NULL",
                kTenant, fleet_scope);
        });
        const auto projection =
            core::with_context("SELECT acceptance_policy_resource_versions projection",
                               [&] { return load_resource_projection(tx, fleet_scope); });
        tx.commit();
        std::unordered_map<std::string_view, std::string_view> by_resource;
        by_resource.reserve(texts.size());
        for (const auto& row : texts)
            by_resource.emplace(std::string_view(row[0].c_str(), row[0].size()),
                                std::string_view(row[1].c_str(), row[1].size()));
        const std::size_t n = policies.size();
        stored.versions.assign(n, 0);
        stored.texts.assign(n, std::string());
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            const auto it = by_resource.find(policies[i].resource_id);
            if (it == by_resource.end()) continue;
            const auto v = stamped_version(projection, policies[i].resource_id, hashes[i]);
            text.clear();
            // Kept only where the next build would write this very text,
            // under the version its projection row holds.
            if (wire_ap::write_signed_policy(text, policies[i], v) && text == it->second) {
                const auto row = projection.find(policies[i].resource_id);
                if (row != projection.end() && row->second.content_hash &&
                    static_cast<std::uint64_t>(row->second.policy_version) == v) {
                    stored.versions[i] = v;
                    stored.texts[i] = text;
                }
            }
            by_resource.erase(it);
        }
        for (const auto& [resource, _] : by_resource) stored.dropped.emplace_back(resource);
        stored.version = newest[0][0].as<std::int64_t>();
        stored.signature = pqxx::binarystring(newest[0][1]).str();
        return true;
    });
}

}  // namespace services::acceptance_policy
