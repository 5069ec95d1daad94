/*
 * Works out how certificates relate across agents: which earlier identity one supersedes, who
 * holds or serves copies, who deployed it, and who could revoke it. Free functions put one
 * question to the database; LineagePass answers the same questions from caches that its prefetch
 * calls fill in bulk, and turns to the database for what they did not read. Both ways share the
 * SQL fragments for held files and live windows and the name test name_set_supersedes_modulo, so
 * their answers agree only while those stay shared. Fragments are pasted as SQL text; values are
 * bound as parameters.
 */
#include "db/certificates/lineage.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <openssl/x509v3.h>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/base/row.hpp"
#include "db/base/side_by_side.hpp"
#include "db/base/store_support.hpp"
#include "db/ca/ca_issued.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/name_keys.hpp"
#include "db/inventory/hostname_records.hpp"

namespace db::certificates {

namespace ss = db::store_support;

namespace {

// The window is measured back from the newest sighting in a group, not from the clock. An agent
// that has been silent for a week therefore still has the files of its last report inside its
// window.
constexpr int kLiveWindowMinutes = 15;
// Up to this many certificates a pass reads their predecessors' candidates
// rather than every identity.
constexpr std::size_t kScopedPredecessors = 64;

// The start of the live window over the observations aliased `prefix`
// ("w." or none): 15 minutes before the newest last-seen one, as canonical text.
std::string window_start_expression(const std::string& prefix) {
    // An observation counts by last_observed_at, or by discovered_at while the former is null.
    // With a newest sighting at 10:00 the start is 09:45. The result has a fixed width and is in
    // UTC because callers compare it as text with >=, which orders correctly only when both sides
    // are written in the same form.
    return "to_char((max(COALESCE(" + prefix + "last_observed_at, " + prefix +
           "discovered_at))::timestamptz - make_interval(mins => " +
           std::to_string(kLiveWindowMinutes) +
           ")) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'";
}

// Per `key_column` (agent_id or vesko_id): the start of the live window of
// its file observations. `only`, when given, is an SQL condition that
// narrows the keys worked out. `materialized`: worked out once, not per
// row of a join the planner takes for a few.
std::string newest_window_cte(const char* name, const char* key_column, std::string_view only = {},
                              bool materialized = false) {
    // Only rows with a file path move the window, so a certificate seen without a file cannot push
    // an agent's files out of it. Archived and retired files do count here, although held_file
    // later refuses them as copies. The text carries no WITH, so that callers can chain it with
    // other CTEs.
    return std::string(name) + (materialized ? " AS MATERIALIZED (SELECT " : " AS (SELECT ") +
           key_column + " AS k, " + window_start_expression("") +
           " AS window_start FROM certificate_observations WHERE " + key_column +
           " IS NOT NULL AND cert_file_path IS NOT NULL" +
           (only.empty() ? std::string() : " AND " + std::string(only)) + " GROUP BY " +
           key_column + ")";
}

// A held file: a path that is set, not an archived copy and not retired.
std::string held_file(const char* alias) {
    // strpos returns 0 when the text does not occur, so the middle test keeps paths outside the
    // archive. The alias must be one the surrounding query defines.
    std::string a(alias);
    return a + ".cert_file_path IS NOT NULL AND strpos(" + a +
           ".cert_file_path, '/backups/archive/') = 0 AND " + a +
           ".cert_file_path_retired_at IS NULL";
}

// Names excluded from renewal; a failed read counts as none.
std::vector<std::string> excluded_or_none(Pool& pool) {
    // The failure is logged and swallowed so that a lineage question still gets an answer when
    // only this list cannot be read. Callers cannot tell a failed read from an empty list.
    try {
        return hostname_records::excluded_renewal_names(pool);
    } catch (const std::exception& e) {
        logging::warn(ss::kLogTarget,
                      "excluded renewal names unreadable; lineage compares all names",
                      {{"error", e.what()}});
        return {};
    }
}

std::string der_fingerprint(const X509* cert) {
    // The digest is taken over the DER bytes, so line breaks or other text around a PEM do not
    // change it. Its form, prefix included, has to equal what sha256_fingerprint_of returns,
    // because the two are compared with ==.
    auto der = crypto::x509_to_der(cert);
    auto d = crypto::sha256(der);
    return "sha256:" + core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

std::optional<std::string> sha256_fingerprint_of(const std::optional<std::string>& sha256,
                                                 const std::string& fingerprint) {
    // The dedicated column wins over the general fingerprint. A value without the lower-case
    // "sha256:" prefix is not used, and when neither has it the result is none, which the issuer
    // checks treat as not proven. Lowering the hex lets plain string comparison work.
    if (sha256 && sha256->rfind("sha256:", 0) == 0) return ss::ascii_lower(*sha256);
    if (fingerprint.rfind("sha256:", 0) == 0) return ss::ascii_lower(fingerprint);
    return std::nullopt;
}
std::optional<std::string> sha256_fingerprint_of(const CertificateRow& c) {
    return sha256_fingerprint_of(c.fingerprint_sha256, c.fingerprint);
}

// A `ca_certs` PEM that is this very certificate (same DER digest) and was
// signed under a CA key (ACME leaves share the table).
bool record_vouches(const std::string& pem, const std::string& fingerprint,
                    const ca_issued::CaKeys& keys) {
    // The PEM may hold a chain, so each certificate in it is tried, and one and the same
    // certificate has to pass both tests. A CA-signed issuer further along the chain does not
    // vouch for a leaf with another digest.
    try {
        for (const auto& cert : crypto::x509_chain_from_pem(pem))
            if (der_fingerprint(cert.get()) == fingerprint && keys.signed_under(cert.get()))
                return true;
    } catch (const std::exception&) {
        // An unreadable row vouches for nothing.
    }
    return false;
}

// The serial keys a certificate is known by: its DER serials, then its serial.
std::vector<std::string> serial_keys(const std::vector<std::string>& der_hexes,
                                     const std::string& serial) {
    // Serials that canonical_serial cannot read are dropped, so the result may be empty and
    // callers must check for that. Duplicates stay in; they change nothing in an ANY list or in a
    // map lookup.
    std::vector<std::string> out;
    for (const auto& s : der_hexes)
        if (auto key = core::canonical_serial(s)) out.push_back(std::move(*key));
    if (auto key = core::canonical_serial(serial)) out.push_back(std::move(*key));
    return out;
}

// The CA's record of this very certificate: same serial, same DER digest,
// and signed under a CA key.
bool issued_by_record(pqxx::nontransaction& tx, const CertificateRow& c) {
    // The serial only narrows the rows, and record_vouches decides. The early returns go from
    // cheap to costly: no SHA-256 fingerprint or no readable serial ends it without a query.
    auto fp = sha256_fingerprint_of(c);
    if (!fp) return false;
    std::vector<std::string> der;
    if (c.serial_der_hex) der.push_back(*c.serial_der_hex);
    const auto serials = serial_keys(der, c.serial);
    if (serials.empty()) return false;
    auto r = tx.exec_params(
        "SELECT cert_pem FROM ca_certs WHERE canonical_serial(serial) = ANY($1::text[])",
        ss::text_array(serials));
    if (r.empty()) return false;
    // Read only once some record shares the serial, so a certificate the CA has no record of costs
    // no read of the CA keys.
    const auto keys = ca_issued::CaKeys::read(tx);
    for (const auto& row : r)
        if (record_vouches(row[0].c_str(), *fp, keys)) return true;
    return false;
}

bool any_lowered_in(const std::unordered_set<std::string>& lowered_names,
                    const std::vector<std::string>& names) {
    // Only names is lowered here. The set must already hold lowered names, or a match is missed.
    for (const auto& n : names)
        if (lowered_names.count(ss::lower(n))) return true;
    return false;
}

std::vector<std::string> lowered(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(ss::lower(n));
    return out;
}

}  // namespace

// Builds a scalar subquery for the earliest recorded delivery, or NULL when there is none. The
// arguments are SQL expressions for the fingerprint, the canonical serial and the certificate id,
// and each is pasted in more than once. The <> '' guards keep an unknown fingerprint or serial
// from matching rows whose own value is empty. A renewal counts by its completion time, else by
// install, issue or start.
std::string delivered_at_expression(std::string_view f, std::string_view s, std::string_view i) {
    std::string F(f), S(s), I(i);
    return "(SELECT min(u.t::text) FROM ("
           "SELECT d.deployed_at AS t FROM cert_deployments d"
           " WHERE (" +
           F + " <> '' AND d.deployed_fingerprint = " + F + ") OR (" + S +
           " <> '' AND canonical_serial(d.issued_serial) = " + S +
           ")"
           " UNION ALL"
           " SELECT COALESCE(r.completed_at, r.installed_at, r.issued_at, r.started_at) AS t"
           " FROM renewals r WHERE (" +
           S + " <> '' AND canonical_serial(r.issued_serial) = " + S + ") OR r.new_cert_id = " + I +
           " OR (" + F +
           " <> '' AND r.new_cert_id IN (SELECT dv.id FROM certificates dv WHERE dv.fingerprint "
           "= " +
           F + "))) u)";
}

// The one-off counterpart of PredecessorIndex::find. It reads the identity's own not_before,
// fetches identities that start strictly earlier and share a name, newest first, and returns the
// first whose name set is superseded. An identity key that is not stored has no predecessor.
std::optional<Predecessor> predecessor_identity(Pool& pool, const std::string& identity_key,
                                                const std::vector<std::string>& names) {
    auto own = core::with_context("predecessor_identity: own not_before", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = tx.exec_params(
                "SELECT not_before FROM cert_identities WHERE identity_key = $1", identity_key);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
    if (!own) return std::nullopt;

    auto quoted = lowered(names);
    for (auto& q : quoted) q = "\"" + q + "\"";
    auto keys = name_keys::keys_for(lowered(names));
    // An empty key list means that the names index cannot be used, and it later decides whether
    // the statement has a $5 at all. The plain names must therefore be added only to a list that
    // already has keys.
    if (!keys.empty())
        for (const auto& n : names) keys.push_back(n);
    // The strict < means that two identities with the same not_before do not precede each other.
    // The identity key in the ORDER BY fixes the choice between candidates that start together, so
    // repeated calls give the same answer.
    const std::string sql =
        std::string(
            "SELECT identity_key, subject, sans FROM cert_identities"
            " WHERE identity_key <> $1 AND not_before < $2") +
        (keys.empty() ? "" : " AND cert_name_keys(subject, sans) && $5::text[]") +
        " AND (lower(subject) = ANY($3::text[]) OR (sans IS NOT NULL AND EXISTS ("
        "   SELECT 1 FROM unnest($4::text[]) q WHERE strpos(lower(sans), q) > 0)))"
        " ORDER BY not_before DESC, identity_key";
    auto candidates = core::with_context("predecessor_identity: candidates", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // $5 is in the statement only when there are keys, and PostgreSQL refuses a parameter
            // count that differs from the statement, so this branch must follow the same condition
            // as the SQL above.
            if (keys.empty())
                return tx.exec_params(sql, identity_key, *own, ss::text_array(names),
                                      ss::text_array(quoted));
            return tx.exec_params(sql, identity_key, *own, ss::text_array(names),
                                  ss::text_array(quoted), ss::text_array(keys));
        });
    });
    auto excluded = excluded_or_none(pool);
    // The query asks for just one shared name. Whether the whole set is superseded, leaving the
    // excluded names aside, is decided here, and the first row to pass is the latest one.
    for (const auto& row : candidates) {
        auto their =
            certificate_names(row["subject"].as<std::string>(), ss::nullable_text(row["sans"]));
        if (name_set_supersedes_modulo(names, their, excluded))
            return Predecessor{row["identity_key"].as<std::string>(), std::move(their)};
    }
    return std::nullopt;
}

namespace {

// Ties of not_before go by identity key, in the index as in the one-off read.
constexpr const char* kPredecessorColumns =
    "SELECT identity_key, subject, lower(subject), sans, lower(sans),"
    " dense_rank() OVER (ORDER BY not_before) FROM cert_identities";
// from_rows keeps the rows in this order and find takes the lowest position that passes, so the
// newest candidate wins. dense_rank gives equal starts equal ranks: starts at 10, 20, 20 and 30
// get 1, 2, 2 and 3, which lets find test for strictly earlier by comparing ranks.
constexpr const char* kPredecessorOrder = " ORDER BY not_before DESC, identity_key";

}  // namespace

// Reads each stored identity into memory, so it suits many lookups against one index. LineagePass
// loads it at first need and then keeps it.
PredecessorIndex PredecessorIndex::load(Pool& pool) {
    auto rows = core::with_context("predecessor index", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec(std::string(kPredecessorColumns) + kPredecessorOrder);
        });
    });
    return from_rows(rows, excluded_or_none(pool));
}

// The result can answer only for the identities and names passed in. For others the rows that
// could precede them may not be loaded, and find would report none.
PredecessorIndex PredecessorIndex::load_for(Pool& pool, const std::vector<IdentityNames>& asked) {
    // What `find` looks up: the subject by the name as given, a quoted SAN
    // by the lowered name. Ranks among these rows order them as among all.
    std::vector<std::string> keys, names, quoted;
    for (const auto& a : asked) {
        keys.push_back(a.identity_key);
        for (const auto& n : a.names) {
            names.push_back(n);
            quoted.push_back("\"" + ss::lower(n) + "\"");
        }
    }
    // Through the names index when every name can be looked up in it: the
    // index only narrows the rows, the name test below still decides.
    const auto name_index = name_keys::keys_for(names);
    const std::string by_name =
        "(lower(subject) = ANY($2::text[])"
        " OR (sans IS NOT NULL AND EXISTS (SELECT 1 FROM unnest($3::text[]) q"
        " WHERE strpos(lower(sans), q) > 0)))";
    // The asked identities are selected by key besides the candidates, because find needs the rank
    // of the identity itself. Ranks are computed after this WHERE: rows ranked 4, 9 and 30 in the
    // whole table become 1, 2 and 3, which leaves each comparison between them as it was.
    const std::string where =
        " WHERE identity_key = ANY($1::text[]) OR " +
        (name_index.empty() ? by_name
                            : "(cert_name_keys(subject, sans) && $4::text[] AND " + by_name + ")");
    auto rows = core::with_context("predecessor index of a few identities", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            const auto sql = std::string(kPredecessorColumns) + where + kPredecessorOrder;
            // Without index keys the statement has no $4, so the parameter must be left out as
            // well.
            if (name_index.empty())
                return tx.exec_params(sql, ss::text_array(keys), ss::text_array(names),
                                      ss::text_array(quoted));
            return tx.exec_params(sql, ss::text_array(keys), ss::text_array(names),
                                  ss::text_array(quoted), ss::text_array(name_index));
        });
    });
    return from_rows(rows, excluded_or_none(pool));
}

// Builds the two lookups, by lowered subject and by quoted SAN text, in one walk over the rows.
// Columns are read by position, so the order in kPredecessorColumns and the indexes used here must
// change together.
PredecessorIndex PredecessorIndex::from_rows(const pqxx::result& rows,
                                             std::vector<std::string> excluded) {
    PredecessorIndex out;
    out.entries_.reserve(rows.size());
    for (const auto& row : rows) {
        // Taken before the entry is pushed, so it is the slot this row is about to fill. The
        // lookups store positions, not pointers, which stay valid when the index is moved; a
        // position also tells age, with 0 the newest.
        const auto at = out.entries_.size();
        Entry e{row[0].as<std::string>(), row[1].as<std::string>(), ss::nullable_text(row[3]),
                ss::nullable_text(row[4]), row[5].as<long>()};
        out.rank_of_.emplace(e.identity_key, e.rank);
        out.by_subject_[row[2].as<std::string>()].push_back(at);
        if (e.sans_lower) {
            const auto& t = *e.sans_lower;
            // Files each piece of text between two neighbouring quotes, the closing quote of one
            // piece opening the next. ["a.com","b.com"] yields a.com, then the comma between the
            // elements, then b.com. Keeping the comma makes the lookup equal to the SQL search for
            // a quoted name anywhere in the text. A last quote without a partner ends the walk.
            for (auto open = t.find('"'); open != std::string::npos;) {
                auto close = t.find('"', open + 1);
                if (close == std::string::npos) break;
                out.by_quoted_[t.substr(open + 1, close - open - 1)].push_back(at);
                open = close;
            }
        }
        out.entries_.push_back(std::move(e));
    }
    out.excluded_ = std::move(excluded);
    return out;
}

// Collects the positions of earlier identities that share a name, puts them back in newest-first
// order, and applies the set test until one passes. An identity that was not loaded has no rank
// and so gets no predecessor. The index is not changed, so one index can serve many lookups.
std::optional<Predecessor> PredecessorIndex::find(const std::string& identity_key,
                                                  const std::vector<std::string>& names) const {
    auto own = rank_of_.find(identity_key);
    if (own == rank_of_.end()) return std::nullopt;
    std::vector<std::size_t> hits;
    // Only earlier identities can precede it: a name many certificates share
    // (a wildcard's) is not sorted whole for each of them.
    const auto earlier = [&](std::size_t i) {
        const auto& e = entries_[i];
        return e.rank < own->second && e.identity_key != identity_key;
    };
    auto add = [&](const auto& map, const std::string& key) {
        if (auto it = map.find(key); it != map.end())
            for (auto i : it->second)
                if (earlier(i)) hits.push_back(i);
    };
    for (const auto& n : names) {
        add(by_subject_, n);
        const auto q = ss::lower(n);
        // by_quoted_ holds only text without a quote, so a name that contains one could not be
        // found there. Such a name is searched for in each entry instead, which is slower but
        // matches what the SQL search does.
        if (q.find('"') == std::string::npos) {
            add(by_quoted_, q);
            continue;
        }
        const auto quoted = "\"" + q + "\"";
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].sans_lower &&
                entries_[i].sans_lower->find(quoted) != std::string::npos && earlier(i))
                hits.push_back(i);
    }
    // Hits arrive grouped by name, so their order says nothing of age until they are sorted. An
    // identity reached by its subject and by a SAN appears twice: positions 7, 2, 7 become 2, 7,
    // and position 2, the newer one, is tested first.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (auto i : hits) {
        const auto& e = entries_[i];
        auto their = certificate_names(e.subject, e.sans);
        // A shared name made this entry a candidate only; the full name set still has to pass, as
        // in predecessor_identity.
        if (name_set_supersedes_modulo(names, their, excluded_))
            return Predecessor{e.identity_key, std::move(their)};
    }
    return std::nullopt;
}

namespace {

// A certificate that an active agent holds as a file, reduced to what the lineage test compares.
struct LiveIdentity {
    std::string identity_key;
    std::vector<std::string> names;
};

// A row of identity_key, subject and sans as the identity and its names.
LiveIdentity live_identity(const pqxx::row& row) {
    return {row["identity_key"].as<std::string>(),
            certificate_names(row["subject"].as<std::string>(), ss::nullable_text(row["sans"]))};
}

std::vector<LiveIdentity> agent_live_identities(Pool& pool, const core::AgentId& agent_id) {
    // An agent that is not active yields no rows and so reads as holding nothing. DISTINCT folds
    // several files of one certificate into a single entry. The live window is not applied here: a
    // held file counts however long ago it was seen.
    auto held = core::with_context("agent_live_identities", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT DISTINCT i.identity_key, i.subject, i.sans"
                " FROM certificate_observations o"
                " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
                " JOIN cert_identities i ON i.identity_key = o.identity_key"
                " WHERE o.agent_id = $1::uuid AND " +
                    held_file("o"),
                agent_id.str());
        });
    });
    std::vector<LiveIdentity> out;
    out.reserve(held.size());
    for (const auto& row : held) out.push_back(live_identity(row));
    return out;
}

bool holds_lineage_among(const std::vector<LiveIdentity>& held, const std::string& identity_key,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& excluded) {
    // The lineage runs both ways: the agent may hold an older certificate that these names
    // supersede, or a newer one that supersedes them. The same identity counts at once, before
    // names are looked at.
    for (const auto& h : held) {
        if (h.identity_key == identity_key) return true;
        if (name_set_supersedes_modulo(names, h.names, excluded) ||
            name_set_supersedes_modulo(h.names, names, excluded))
            return true;
    }
    return false;
}

}  // namespace

bool agent_holds_certificate_lineage_with_identity(Pool& pool, const core::AgentId& agent_id,
                                                   const std::string& identity_key,
                                                   const std::vector<std::string>& names) {
    auto held = agent_live_identities(pool, agent_id);
    // An agent that holds nothing is answered here without reading the excluded names.
    if (held.empty()) return false;
    return holds_lineage_among(held, identity_key, names, excluded_or_none(pool));
}

// The cache behind a LineagePass. No entry is dropped while the pass lives, so an answer can be
// older than the database is by then.
struct LineagePass::Held {
    std::unordered_map<std::string, std::vector<LiveIdentity>> by_agent;
    // Unset means not read yet. An empty list is a valid answer and must not lead to another read,
    // which is why this is an optional.
    std::optional<std::vector<std::string>> excluded;
    // What `prefetch` read, each kept only once its statement succeeded,
    // with the fingerprints it answers for (a missing entry there is an
    // answer too); the replica servings with the names asked with.
    template <class Value>
    struct Read {
        std::unordered_set<std::string> asked;
        std::unordered_map<std::string, Value> found;
        bool answers(const std::string& fingerprint) const { return asked.count(fingerprint) > 0; }
        void keep(const std::vector<std::string>& fingerprints,
                  std::unordered_map<std::string, Value> values) {
            asked.insert(fingerprints.begin(), fingerprints.end());
            // merge leaves a value that is already present in place, so the first answer kept for
            // a fingerprint stands.
            found.merge(values);
        }
    };
    // Fingerprints already handed to prefetch, whether or not the reads worked. A failed read is
    // thus not repeated in bulk for them; the accessors ask the database singly instead.
    std::unordered_set<std::string> prefetched;
    Read<IdentityWireDomains> identities;
    Read<std::optional<std::string>> owners;
    Read<std::string> holders;
    std::unordered_map<std::string, std::vector<std::string>> serving_names;
    std::unordered_map<std::string, std::vector<ReplicaServing>> servings;
    Read<std::string> cohorts;
    // Predecessors worked out from a scoped index, with the names asked with.
    std::unordered_map<std::string, std::pair<std::vector<std::string>, std::optional<Predecessor>>>
        predecessors;
    // Agents whose recent own renewals were read, and those names.
    std::optional<std::unordered_set<std::string>> renewing_asked;
    std::unordered_map<std::string, std::unordered_set<std::string>> renewed;
};

LineagePass::LineagePass(Pool& pool) : pool_(pool), held_(std::make_unique<Held>()) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// type of Held, which only this file defines.
LineagePass::~LineagePass() = default;

std::optional<Predecessor> LineagePass::predecessor(const std::string& identity_key,
                                                    const std::vector<std::string>& names) {
    // The stored answer depends on the names it was worked out with, so it is used only for the
    // same list in the same order. Otherwise the full index answers, loaded once and kept.
    if (auto it = held_->predecessors.find(identity_key);
        it != held_->predecessors.end() && it->second.first == names)
        return it->second.second;
    if (!predecessors_) predecessors_ = PredecessorIndex::load(pool_);
    return predecessors_->find(identity_key, names);
}

bool LineagePass::agent_holds_lineage(const core::AgentId& agent_id,
                                      const std::string& identity_key,
                                      const std::vector<std::string>& names) {
    auto it = held_->by_agent.find(agent_id.str());
    // Agents are keyed by the text of their id. One that prefetch_holdings was given in another
    // spelling is not found here and is simply read again, so spelling costs a query but does not
    // change the answer.
    if (it == held_->by_agent.end())
        it = held_->by_agent.emplace(agent_id.str(), agent_live_identities(pool_, agent_id)).first;
    if (it->second.empty()) return false;
    // Read only when an agent holds something, then reused for each later agent in the pass.
    if (!held_->excluded) held_->excluded = excluded_or_none(pool_);
    return holds_lineage_among(it->second, identity_key, names, *held_->excluded);
}

void LineagePass::prefetch_holdings(const std::vector<std::string>& agent_ids) {
    auto& by_agent = held_->by_agent;
    std::vector<std::string> fresh;
    // Leaves out agents already known and repeats within the list. The linear search is fine for
    // short lists, but its cost grows with the square of their length.
    for (const auto& a : agent_ids)
        if (!by_agent.count(a) && std::find(fresh.begin(), fresh.end(), a) == fresh.end())
            fresh.push_back(a);
    if (fresh.empty()) return;
    // One text that is not a uuid makes the whole statement fail. Nothing has been stored by then,
    // so agent_holds_lineage reads each agent on its own and only the bad one is affected.
    try {
        // Each agent as it was asked for, whatever text names its uuid.
        auto rows = core::with_context("agent_live_identities", [&] {
            return pool_.autocommit([&](pqxx::nontransaction& tx) {
                return tx.exec_params(
                    "SELECT DISTINCT u.asked, i.identity_key, i.subject, i.sans"
                    " FROM unnest($1::text[]) AS u(asked)"
                    " JOIN certificate_observations o ON o.agent_id = u.asked::uuid"
                    " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
                    " JOIN cert_identities i ON i.identity_key = o.identity_key WHERE " +
                        held_file("o"),
                    ss::text_array(fresh));
            });
        });
        std::unordered_map<std::string, std::vector<LiveIdentity>> found;
        for (const auto& row : rows)
            found[row["asked"].as<std::string>()].push_back(live_identity(row));
        // found[a] creates an empty list for an agent without rows. Storing it matters, because it
        // records that the agent was read and holds nothing, which spares a second query.
        for (const auto& a : fresh) by_agent[a] = std::move(found[a]);
    } catch (const std::exception& e) {
        logging::warn(ss::kLogTarget, "lineage pass: prefetch read failed; asking one by one",
                      {{"read", "agent holdings"}, {"error", e.what()}});
    }
}

// Fills the caches in stages that feed each other: reads by fingerprint, then predecessors of the
// identities found, then replica servings of both, then recent renewals of the serving agents. A
// stage that fails is logged and leaves its cache unfilled, and the accessors then ask singly.
void LineagePass::prefetch(const std::vector<std::string>& fingerprints) {
    auto& h = *held_;
    std::vector<std::string> fresh;
    // insert reports whether the fingerprint is new, so this both marks it and drops repeats,
    // within this call and from earlier ones.
    for (const auto& fp : fingerprints)
        if (h.prefetched.insert(fp).second) fresh.push_back(fp);
    if (fresh.empty()) return;
    auto attempt = [&](const char* what, auto&& read) {
        try {
            read();
        } catch (const std::exception& e) {
            logging::warn(ss::kLogTarget, "lineage pass: prefetch read failed; asking one by one",
                          {{"read", what}, {"error", e.what()}});
        }
    };
    // The reads by fingerprint alone, side by side (each on a connection of
    // its own); each kept only once it succeeded.
    std::unordered_map<std::string, IdentityWireDomains> identities;
    // An optional that stays empty marks a failed read, which must not be kept: keeping an empty
    // map for it would tell later callers that these fingerprints have no owner, holder or cohort.
    std::optional<std::unordered_map<std::string, std::optional<std::string>>> owners;
    std::optional<std::unordered_map<std::string, std::string>> holders, cohorts;
    // identities is walked by later stages whether or not its read succeeded, so a flag records
    // success. An empty map alone could also mean that no identity matched.
    bool identities_read = false;
    // Each task writes variables of its own and only reads fresh, so they need no lock between
    // them. The shared caches are filled afterwards, on the calling thread.
    side_by_side({
        [&] {
            attempt("identities", [&] {
                identities = identities_for_fingerprints(pool_, fresh);
                identities_read = true;
            });
        },
        [&] { attempt("deployment owners", [&] { owners = deployment_owners(pool_, fresh); }); },
        [&] { attempt("live holders", [&] { holders = live_holders(pool_, fresh); }); },
        [&] {
            attempt("renewal cohorts", [&] {
                cohorts = cert_deployments::renewal_cohorts_for_fingerprints(pool_, fresh);
            });
        },
    });
    if (owners) h.owners.keep(fresh, std::move(*owners));
    if (holders) h.holders.keep(fresh, std::move(*holders));
    if (cohorts) h.cohorts.keep(fresh, std::move(*cohorts));
    std::vector<IdentityNames> asks;
    std::unordered_set<std::string> keys;
    // Skips an identity whose servings are already cached or that this call has already listed.
    // Two renewed certificates with the same predecessor thus ask for it once, with the names
    // given first.
    auto ask = [&](const std::string& key, const std::vector<std::string>& names) {
        if (!h.serving_names.count(key) && keys.insert(key).second) asks.push_back({key, names});
    };
    attempt("predecessors", [&] {
        // A few certificates: only the identities that can precede them,
        // not the whole index.
        if (!predecessors_ && identities.size() <= kScopedPredecessors) {
            // Taken for up to 64 identities when the full index is not loaded yet; with 65,
            // predecessor() below loads the whole index instead.
            std::vector<IdentityNames> asked;
            for (const auto& [fp, id] : identities) asked.push_back({id.identity_key, id.names});
            // The scoped index stays local and only its results are kept. Stored in predecessors_,
            // it would be asked about identities it has no rows for and would wrongly report none.
            const auto scoped = PredecessorIndex::load_for(pool_, asked);
            for (const auto& a : asked)
                h.predecessors[a.identity_key] = {a.names, scoped.find(a.identity_key, a.names)};
        }
        // The predecessor's servings are asked for with the predecessor's own names, since those
        // decide which hosts its copies cover. If this throws partway, the asks gathered so far
        // are still read below.
        for (const auto& [fp, id] : identities) {
            ask(id.identity_key, id.names);
            if (auto pred = predecessor(id.identity_key, id.names))
                ask(pred->identity_key, pred->names);
        }
    });
    attempt("replica servings", [&] {
        auto found = replica_servings_by_identity(pool_, asks);
        // The bulk read returns no entry for an identity without servings, so an empty list is
        // stored for it as its answer.
        for (auto& a : asks) {
            auto it = found.find(a.identity_key);
            h.servings[a.identity_key] =
                it == found.end() ? std::vector<ReplicaServing>{} : std::move(it->second);
            // Set after servings, because an entry here tells replica_servings that the list
            // exists. Only the names are moved out; the identity keys are used again below.
            h.serving_names[a.identity_key] = std::move(a.names);
        }
    });
    // Moved only now, since the predecessor stage above still reads from identities.
    if (identities_read) h.identities.keep(fresh, std::move(identities));
    std::vector<std::string> agents;
    std::unordered_set<std::string> seen;
    // After a failed servings read, operator[] creates empty lists here. They are not taken for
    // answers, because replica_servings looks at serving_names first.
    for (const auto& a : asks)
        for (const auto& s : h.servings[a.identity_key])
            if ((!h.renewing_asked || !h.renewing_asked->count(s.agent_id)) &&
                seen.insert(s.agent_id).second)
                agents.push_back(s.agent_id);
    attempt("recent own renewals", [&] {
        auto found = recent_own_renewal_names(pool_, agents);
        if (!h.renewing_asked) h.renewing_asked.emplace();
        // Agents without a recent renewal are added here as well but get no entry in renewed, so a
        // missing entry for an asked agent means that it renewed nothing.
        h.renewing_asked->insert(agents.begin(), agents.end());
        h.renewed.merge(found);
    });
}

// This and the other lookups by fingerprint below follow one rule. A fingerprint the prefetch
// answered is served from memory, and a missing entry means none. Another one goes to the database
// through the free function, and that answer is not stored.
std::optional<std::string> LineagePass::renewal_cohort(const std::string& fingerprint) {
    const auto& read = held_->cohorts;
    if (!read.answers(fingerprint))
        return cert_deployments::renewal_cohort_for_fingerprint(pool_, fingerprint);
    auto it = read.found.find(fingerprint);
    if (it == read.found.end()) return std::nullopt;
    return it->second;
}

bool LineagePass::renewed_own_copy_recently(const std::string& agent_id,
                                            const std::vector<std::string>& names) {
    const auto& h = *held_;
    // Prefetched agents are keyed by the id text the database wrote. An id in another spelling is
    // not found here and goes to the database, which reads both as the same uuid.
    if (!h.renewing_asked || !h.renewing_asked->count(agent_id))
        return certificates::renewed_own_copy_recently(pool_, agent_id, names);
    auto it = h.renewed.find(agent_id);
    return it != h.renewed.end() && any_lowered_in(it->second, names);
}

std::optional<IdentityWireDomains> LineagePass::identity(const std::string& fingerprint) {
    const auto& read = held_->identities;
    if (!read.answers(fingerprint))
        return identity_and_wire_domains_for_fingerprint(pool_, fingerprint);
    auto it = read.found.find(fingerprint);
    if (it == read.found.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> LineagePass::deployment_owner(const std::string& fingerprint) {
    const auto& read = held_->owners;
    if (!read.answers(fingerprint)) return certificates::deployment_owner(pool_, fingerprint);
    auto it = read.found.find(fingerprint);
    // A stored value can itself be none: the certificate was deployed, but no owning agent could
    // be worked out. Both cases return none.
    return it == read.found.end() ? std::nullopt : it->second;
}

std::optional<std::string> LineagePass::live_holder(const std::string& fingerprint) {
    const auto& read = held_->holders;
    if (!read.answers(fingerprint)) return certificates::live_holder(pool_, fingerprint);
    auto it = read.found.find(fingerprint);
    if (it == read.found.end()) return std::nullopt;
    return it->second;
}

std::vector<ReplicaServing> LineagePass::replica_servings(const std::string& identity_key,
                                                          const std::string& owner_agent_id,
                                                          const std::vector<std::string>& names) {
    const auto& h = *held_;
    auto asked = h.serving_names.find(identity_key);
    // The names decide which hosts count as covered, so the cached list is valid only for the same
    // names in the same order. at() below cannot miss, because prefetch stores the servings before
    // it stores the names.
    if (asked == h.serving_names.end() || asked->second != names)
        return certificates::replica_servings(pool_, identity_key, owner_agent_id, names);
    std::vector<ReplicaServing> out;
    // The bulk read knows no owner and returns the copies of each agent. The owner's are dropped
    // here, as the single query does in SQL, with ids compared regardless of spelling.
    for (const auto& s : h.servings.at(identity_key))
        if (!same_agent_id(s.agent_id, owner_agent_id)) out.push_back(s);
    return out;
}

namespace {

// The one boolean `sql` selects for a fingerprint ($1) and an agent ($2).
bool fingerprint_and_agent(Pool& pool, const char* context, const std::string& sql,
                           const std::string& fingerprint_sha256, const std::string& agent_id) {
    // The SQL must return one row with a boolean that is not null, as SELECT EXISTS does, because
    // the first field is read without a check.
    return core::with_context(context, [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(sql, fingerprint_sha256, agent_id)[0][0].as<bool>();
        });
    });
}

}  // namespace

bool agent_holds_fingerprint(Pool& pool, const std::string& agent_id,
                             const std::string& fingerprint_sha256) {
    // A recorded deployment is enough even while no file observation exists. Unlike the replica
    // checks, this does not require the agent to be active.
    return fingerprint_and_agent(
        pool, "agent_holds_fingerprint",
        "SELECT EXISTS (SELECT 1 FROM certificate_observations o"
        " JOIN cert_identities i ON i.identity_key = o.identity_key"
        " WHERE i.fingerprint_sha256 = $1 AND o.agent_id = $2::uuid AND " +
            held_file("o") +
            ") OR EXISTS (SELECT 1 FROM cert_deployments d"
            " WHERE d.deployed_fingerprint = $1 AND d.agent_id = $2::uuid)",
        fingerprint_sha256, agent_id);
}

bool identity_possibly_replicated(Pool& pool, const std::string& fingerprint_sha256,
                                  const std::string& agent_id) {
    // A broad hint rather than proof. Another active agent's held certificate counts if it is the
    // same identity, has the same subject, or if one subject is among the other's SANs: SANs a.com
    // and b.com here match a subject b.com there. Two that share only a SAN do not match. A
    // fingerprint without an identity gives false, and of several identities the last updated is
    // used.
    return fingerprint_and_agent(
        pool, "identity_possibly_replicated",
        "WITH me AS (SELECT identity_key, lower(subject) AS subject,"
        "   lower(COALESCE(sans, '')) AS sans FROM cert_identities"
        "   WHERE fingerprint_sha256 = $1 ORDER BY updated_at DESC LIMIT 1)"
        " SELECT EXISTS (SELECT 1 FROM me"
        " JOIN certificate_observations o ON true"
        " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
        " JOIN cert_identities i ON i.identity_key = o.identity_key"
        " WHERE o.agent_id <> $2::uuid AND " +
            held_file("o") +
            " AND (i.identity_key = me.identity_key OR lower(i.subject) = me.subject"
            "   OR strpos(me.sans, '\"' || lower(i.subject) || '\"') > 0"
            "   OR strpos(lower(COALESCE(i.sans, '')), '\"' || me.subject || '\"') > 0))",
        fingerprint_sha256, agent_id);
}

std::unordered_set<std::string> possibly_replicated_names(Pool& pool) {
    return core::with_context("possibly_replicated_names", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec(
                "SELECT DISTINCT o.agent_id::text, i.subject, i.sans"
                " FROM certificate_observations o"
                " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
                " JOIN cert_identities i ON i.identity_key = o.identity_key"
                " WHERE " +
                held_file("o"));
            // Agents are counted, not certificates. Three files for a.com on one agent count once,
            // so the name is left out, while two different certificates for a.com on two agents
            // put it in.
            std::unordered_map<std::string, std::unordered_set<std::string>> holders;
            for (const auto& row : r) {
                const auto agent = row[0].as<std::string>();
                for (auto& n : certificate_names(row[1].as<std::string>(""), db::opt_text(row[2])))
                    holders[std::move(n)].insert(agent);
            }
            std::unordered_set<std::string> names;
            for (auto& [name, agents] : holders)
                if (agents.size() >= 2) names.insert(name);
            return names;
        });
    });
}

// Gives the names looked at together with those held by two or more active agents, so a name in
// asked but not in replicated was checked and is not replicated. No value at all means that the
// names cannot be looked up through the index and nothing was determined, which callers must not
// read as no replicas.
std::optional<ReplicatedNear> replicated_names_near(Pool& pool,
                                                    const std::vector<std::string>& keys,
                                                    const std::vector<std::string>& agents,
                                                    const std::vector<std::string>& names) {
    return core::with_context("replicated_names_near", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<ReplicatedNear> {
            std::unordered_set<std::string> asked;
            for (const auto& n : names) asked.insert(ss::lower(n));
            // The names the identities and the agents' held certificates
            // have, whatever the agent's state: one that left still moves them.
            static const std::string named =
                "SELECT i.subject, i.sans FROM cert_identities i"
                " WHERE i.identity_key = ANY($1::text[])"
                " UNION SELECT i.subject, i.sans FROM certificate_observations o"
                " JOIN cert_identities i ON i.identity_key = o.identity_key"
                " WHERE o.agent_id = ANY($2::uuid[]) AND " +
                held_file("o");
            // With neither identities nor agents the statement could find no row, so it is skipped
            // and only the given names are asked.
            if (!keys.empty() || !agents.empty())
                for (const auto& row :
                     db::cached(tx, named, ss::text_array(keys), ss::text_array(agents)))
                    for (auto& n :
                         certificate_names(row[0].as<std::string>(""), db::opt_text(row[1])))
                        asked.insert(std::move(n));
            ReplicatedNear out;
            out.asked.assign(asked.begin(), asked.end());
            // A hash set has no fixed order; sorting gives the same list for the same names each
            // time.
            std::sort(out.asked.begin(), out.asked.end());
            // Must come before the key lookup. With no names there is nothing to look up, and an
            // empty key list would turn this complete, empty answer into no value.
            if (out.asked.empty()) return out;
            const auto index_keys = name_keys::keys_for(out.asked);
            if (index_keys.empty()) return std::nullopt;
            static const std::string held =
                "SELECT DISTINCT o.agent_id::text, i.subject, i.sans"
                " FROM certificate_observations o"
                " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
                " JOIN cert_identities i ON i.identity_key = o.identity_key"
                " WHERE " +
                name_keys::identity_among("o.identity_key", "$1") + " AND " + held_file("o");
            std::unordered_map<std::string, std::unordered_set<std::string>> holders;
            // A certificate found through one asked name brings its other names along. Those are
            // not counted, because the query may not have found all of their holders, and the
            // count would be too low.
            for (const auto& row : db::cached(tx, held, ss::text_array(index_keys))) {
                const auto agent = row[0].as<std::string>();
                for (auto& n : certificate_names(row[1].as<std::string>(""), db::opt_text(row[2])))
                    if (asked.count(n)) holders[std::move(n)].insert(agent);
            }
            for (auto& [name, by] : holders)
                if (by.size() >= 2) out.replicated.insert(name);
            return out;
        });
    });
}

namespace {

// The held live copies of identities and the proven names their agents
// serve that the identity's names cover. `keys` is an SQL list of the
// identity keys asked about, `names` the SQL text array of the names of the
// observation's identity, `from` a relation joined to `o` that keeps only
// the identities asked about (none: `keys` keeps them), and `extra` a
// further condition.
// A copy is proven when the Ostrel put that certificate there (an install
// or a replica delivery recorded its key path, or a deployment names the
// agent) or the agent serves one of the names by the Ostrel's records; a
// file an agent merely reports is a sighting, not a replica.
std::string proven_copy_sql() {
    // Uses the aliases o and hs of the final SELECT in replica_servings_sql, so it is valid only
    // there. Each EXISTS is true or false and not null, so putting NOT in front selects exactly
    // the remaining copies.
    return "(EXISTS (SELECT 1 FROM certificate_key_paths k WHERE k.identity_key = o.identity_key"
           " AND k.agent_id = o.agent_id AND k.source IN ('install', 'replica_delivery'))"
           " OR EXISTS (SELECT 1 FROM cert_identities ci JOIN cert_deployments d"
           " ON d.deployed_fingerprint = ci.fingerprint_sha256"
           " WHERE ci.identity_key = o.identity_key AND d.agent_id = o.agent_id)"
           " OR EXISTS (SELECT 1 FROM unnest(hs.hosts) AS ph(hostname)"
           " WHERE serves_by_record(ph.hostname, o.agent_id)))";
}

// Builds a chain of CTEs and the final SELECT, without a leading WITH, so a caller can put a CTE
// of its own first. When extra is given it must end in AND, as held_file follows it directly. The
// window covers all file observations of the agents concerned, not just those of the asked
// identities, so a copy missing from an agent's latest reports drops out. A copy whose names match
// no proven serving is dropped by the join to copy_hosts, whichever way proven is set.
std::string replica_servings_sql(std::string_view keys, std::string_view names,
                                 std::string_view from, std::string_view extra,
                                 bool proven = true) {
    // Each held copy's names are matched to its agent's proven servings by
    // two hash joins, once for all copies: a name equal to a host, or a
    // wildcard whose suffix is the host after its first label (a non-empty
    // label without a dot). Walking every serving of the agent per copy
    // costs the product of the two.
    const std::string suffix = "substr(lower(sv.hostname), strpos(lower(sv.hostname), '.'))";
    return newest_window_cte("agent_newest", "agent_id",
                             "agent_id IN (SELECT agent_id FROM certificate_observations"
                             " WHERE identity_key IN (" +
                                 std::string(keys) + "))",
                             true) +
           ", held_copies AS MATERIALIZED (SELECT o.id, o.identity_key, o.agent_id, a.name,"
           " o.cert_file_path, COALESCE(o.last_observed_at, o.discovered_at)"
           " AS last_observed_at, " +
           std::string(names) +
           " AS names"
           " FROM certificate_observations o" +
           std::string(from) +
           " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
           " JOIN agent_newest an ON an.k = o.agent_id WHERE " +
           // A copy joined to the asked identities is one of them already;
           // asked again, the planner takes the list for a few and walks it
           // for every copy.
           (from.empty() ? "o.identity_key IN (" + std::string(keys) + ") AND " : std::string()) +
           std::string(extra) + held_file("o") +
           " AND COALESCE(o.last_observed_at, o.discovered_at) >= an.window_start),"
           " proven_servings AS MATERIALIZED (SELECT DISTINCT sv.agent_id, sv.hostname,"
           " CASE WHEN strpos(lower(sv.hostname), '.') > 1 THEN " +
           suffix +
           " END AS suffix"
           " FROM servings sv JOIN hostname_records hr ON hr.hostname = sv.hostname"
           " AND hr.proof_state = 'served_observed'"
           " WHERE sv.agent_id IN (SELECT agent_id FROM held_copies)),"
           " copy_names AS MATERIALIZED (SELECT DISTINCT c.id, c.agent_id, n.name"
           " FROM held_copies c CROSS JOIN LATERAL unnest(c.names) AS n(name)"
           " WHERE n.name IS NOT NULL),"
           " copy_hosts AS (SELECT m.id,"
           " array_agg(DISTINCT m.hostname ORDER BY m.hostname) AS hosts"
           " FROM (SELECT cn.id, ps.hostname FROM copy_names cn JOIN proven_servings ps"
           " ON ps.agent_id = cn.agent_id AND ps.hostname = cn.name"
           " UNION ALL SELECT cn.id, ps.hostname FROM copy_names cn JOIN proven_servings ps"
           " ON ps.agent_id = cn.agent_id AND ps.suffix = lower(substr(cn.name, 2))"
           " WHERE left(cn.name, 2) = '*.') m GROUP BY m.id)"
           " SELECT o.identity_key, o.agent_id::text AS agent_id, o.name, o.cert_file_path,"
           " o.last_observed_at, hs.hosts"
           " FROM held_copies o JOIN copy_hosts hs ON hs.id = o.id"
           " WHERE " +
           (proven ? proven_copy_sql() : "NOT " + proven_copy_sql());
}

// Reads columns by name, so the final SELECT of replica_servings_sql must keep these names.
ReplicaServing row_to_replica_serving(const pqxx::row& row) {
    ReplicaServing rs;
    rs.agent_id = row["agent_id"].as<std::string>();
    rs.agent_name = row["name"].as<std::string>();
    rs.cert_file_path = row["cert_file_path"].as<std::string>();
    rs.last_observed_at = row["last_observed_at"].as<std::string>();
    // The parser also reports the start and end of the array and null elements; only real strings
    // are taken as host names.
    auto arr = row["hosts"].as_array();
    for (auto e = arr.get_next(); e.first != pqxx::array_parser::juncture::done;
         e = arr.get_next()) {
        if (e.first == pqxx::array_parser::juncture::string_value)
            rs.serving_hostnames.push_back(e.second);
    }
    return rs;
}

// A uuid's hex digits, lower-cased: the forms the database reads as one
// uuid (braces, hyphens, either case) compare equal.
std::string uuid_digits(std::string_view id) {
    // {AB12-CD} and ab12cd both become ab12cd. Text that is not a uuid is not refused; its other
    // characters are kept, so it still compares by content. Only ASCII letters are lowered,
    // independent of the locale.
    std::string out;
    for (char ch : id)
        if (ch != '-' && ch != '{' && ch != '}')
            out.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    return out;
}

}  // namespace

// Maps each agent to the lowered host names of renewals started in the last 7 days through one of
// its servings, whatever became of them. Keys are the id text the database writes, which may
// differ from the text passed in, and an agent without such renewals has no entry.
std::unordered_map<std::string, std::unordered_set<std::string>> recent_own_renewal_names(
    Pool& pool, const std::vector<std::string>& agent_ids) {
    std::unordered_map<std::string, std::unordered_set<std::string>> out;
    if (agent_ids.empty()) return out;
    return core::with_context("agent_has_own_recent_renewal_for", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // started_at is text, and an empty one cannot be read as a timestamp, so it is kept
            // out beside the null ones.
            auto r = tx.exec_params(
                "SELECT DISTINCT s.agent_id::text, lower(r.hostname) FROM renewals r"
                " JOIN servings s ON s.id = r.serving_id"
                " WHERE s.agent_id = ANY($1::uuid[]) AND r.hostname IS NOT NULL"
                " AND r.started_at IS NOT NULL AND r.started_at <> ''"
                " AND r.started_at::timestamptz > now() - interval '7 days'",
                ss::text_array(agent_ids));
            for (const auto& row : r)
                out[row[0].as<std::string>()].insert(row[1].as<std::string>());
            return out;
        });
    });
}

bool renewed_own_copy_recently(Pool& pool, const std::string& agent_id,
                               const std::vector<std::string>& names) {
    // One agent asked: whatever text the database writes its id in.
    auto found = recent_own_renewal_names(pool, {agent_id});
    return !found.empty() && any_lowered_in(found.begin()->second, names);
}

bool same_agent_id(std::string_view a, std::string_view b) {
    return uuid_digits(a) == uuid_digits(b);
}

std::vector<ReplicaServing> replica_servings(Pool& pool, const std::string& identity_key,
                                             const std::string& owner_agent_id,
                                             const std::vector<std::string>& names) {
    // The identity key is bound as $1, the owner as $2 and the names as $3. The owner's copies are
    // excluded inside held_copies, so no later step works on them.
    const std::string sql =
        "WITH " + replica_servings_sql("$1", "$3::text[]", "", "o.agent_id <> $2::uuid AND ");
    return core::with_context("replica_servings", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(sql, identity_key, owner_agent_id, ss::text_array(names));
            std::vector<ReplicaServing> out;
            for (const auto& row : r) out.push_back(row_to_replica_serving(row));
            return out;
        });
    });
}

// The complement of replica_servings: the copies that pass the same held, window and host
// conditions but have no recorded install, delivery or deployment and no serving by record. No
// copy is returned by both.
std::vector<ReplicaServing> unproven_copy_servings(Pool& pool, const std::string& identity_key,
                                                   const std::string& owner_agent_id,
                                                   const std::vector<std::string>& names) {
    const std::string sql = "WITH " + replica_servings_sql("$1", "$3::text[]", "",
                                                           "o.agent_id <> $2::uuid AND ", false);
    return core::with_context("replica_servings", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(sql, identity_key, owner_agent_id, ss::text_array(names));
            std::vector<ReplicaServing> out;
            for (const auto& row : r) out.push_back(row_to_replica_serving(row));
            return out;
        });
    });
}

// The bulk form of replica_servings, without an owner to leave out, so the result can include the
// owner's own copies. An identity with no servings has no entry.
std::unordered_map<std::string, std::vector<ReplicaServing>> replica_servings_by_identity(
    Pool& pool, const std::vector<IdentityNames>& identities) {
    std::unordered_map<std::string, std::vector<ReplicaServing>> out;
    // An identity without names covers no serving.
    std::vector<std::string> keys, names;
    // Flattens the input into two lists of equal length: identity A with names x and y and
    // identity B with z give A, A, B and x, y, z. unnest pairs them by position again, so both
    // lists must grow together.
    for (const auto& id : identities)
        for (const auto& n : id.names) {
            keys.push_back(id.identity_key);
            names.push_back(n);
        }
    if (keys.empty()) return out;
    // DISTINCT drops repeated pairs before the names are gathered per identity, so an identity
    // passed twice still forms one row and does not double its copies in the join.
    const std::string sql =
        "WITH asked AS (SELECT q.identity_key, array_agg(q.name) AS names"
        " FROM (SELECT DISTINCT * FROM unnest($1::text[], $2::text[]) AS u(identity_key, name)) q"
        " GROUP BY q.identity_key), " +
        replica_servings_sql("SELECT identity_key FROM asked", "q.names",
                             " JOIN asked q ON q.identity_key = o.identity_key", "");
    return core::with_context("replica_servings", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(sql, ss::text_array(keys), ss::text_array(names));
            for (const auto& row : r)
                out[row["identity_key"].as<std::string>()].push_back(row_to_replica_serving(row));
            return out;
        });
    });
}

// The newest deployment of a fingerprint decides, with the lowest id breaking a tie. A fingerprint
// without a deployment has no entry, while one deployed without a known owner has an entry that
// holds none. LineagePass keeps that difference.
std::unordered_map<std::string, std::optional<std::string>> deployment_owners(
    Pool& pool, const std::vector<std::string>& fingerprints) {
    std::unordered_map<std::string, std::optional<std::string>> out;
    if (fingerprints.empty()) return out;
    return core::with_context("owner_agent_for_fingerprint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // DISTINCT ON keeps the first row per fingerprint, so the ORDER BY must begin with
            // that column and what follows it makes the choice. The left joins keep deployments
            // that have no renewal or serving; an inner join would let an older deployment win.
            auto r = tx.exec_params(
                std::string(
                    "SELECT DISTINCT ON (d.deployed_fingerprint) d.deployed_fingerprint, ") +
                    kDeploymentOwnerSql +
                    "::text FROM cert_deployments d"
                    " LEFT JOIN renewals r ON r.id = d.renewal_id"
                    " LEFT JOIN servings s ON s.id = r.serving_id"
                    " WHERE d.deployed_fingerprint = ANY($1::text[])"
                    " ORDER BY d.deployed_fingerprint, d.created_at DESC, d.id ASC",
                ss::text_array(fingerprints));
            for (const auto& row : r) out.emplace(row[0].as<std::string>(), db::opt_text(row[1]));
            return out;
        });
    });
}

std::optional<std::string> deployment_owner(Pool& pool, const std::string& fingerprint) {
    // At most one entry can come back for one fingerprint. No deployment and no known owner both
    // end as none here.
    auto one = deployment_owners(pool, {fingerprint});
    return one.empty() ? std::nullopt : one.begin()->second;
}

std::optional<std::string> live_holder(Pool& pool, const std::string& fingerprint) {
    auto one = live_holders(pool, {fingerprint});
    if (one.empty()) return std::nullopt;
    return one.begin()->second;
}

std::unordered_map<std::string, std::string> live_holders(
    Pool& pool, const std::vector<std::string>& fingerprints) {
    std::unordered_map<std::string, std::string> out;
    if (fingerprints.empty()) return out;
    return core::with_context("holding_agent_for_fingerprint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Only files from a renewal acknowledgement or an agent's own discovery count. The
            // agent with the latest sighting wins and a tie goes to the lowest agent id, so the
            // answer is repeatable. No live window applies, unlike in replica_servings_sql.
            auto r = tx.exec_params(
                "SELECT DISTINCT ON (i.fingerprint_sha256) i.fingerprint_sha256, o.agent_id::text"
                " FROM certificate_observations o"
                " JOIN cert_identities i ON i.identity_key = o.identity_key"
                " JOIN agents a ON a.id = o.agent_id"
                " WHERE i.fingerprint_sha256 = ANY($1::text[]) AND a.status = 'active'"
                " AND o.source IN ('renewal_ack', 'agent_discovery') AND " +
                    held_file("o") +
                    " ORDER BY i.fingerprint_sha256,"
                    " COALESCE(o.last_observed_at, o.discovered_at) DESC, o.agent_id ASC",
                ss::text_array(fingerprints));
            for (const auto& row : r)
                out.emplace(row[0].as<std::string>(), row[1].as<std::string>());
            return out;
        });
    });
}

const char* to_string(RevocationAuthority a) {
    switch (a) {
        case RevocationAuthority::InternalCa:
            return "InternalCa";
        case RevocationAuthority::OstrelOrdered:
            return "OstrelOrdered";
        case RevocationAuthority::NotRevocable:
            return "NotRevocable";
    }
    // Reached only with a value outside the enum, which is then named as the case that grants
    // nothing.
    return "NotRevocable";
}

namespace {

// Whether this system produced this very certificate: a deployment of its
// fingerprint, a renewal that recorded this observation (or one with its
// fingerprint) as its new certificate, or a renewal whose issued PEM has
// its DER digest. A serial alone proves nothing: a look-alike shares it.
bool ordered_by_this_system(pqxx::nontransaction& tx, const CertificateRow& c) {
    // The fingerprint is searched as stored and in its normal form. If the row holds sha256:AB,
    // then sha256:ab is added, so records in either spelling are found. With neither, the list is
    // empty, matches nothing, and leaves only the test by certificate id.
    std::vector<std::string> fingerprints;
    if (!c.fingerprint.empty()) fingerprints.push_back(c.fingerprint);
    const auto fp = sha256_fingerprint_of(c);
    if (fp && *fp != c.fingerprint) fingerprints.push_back(*fp);
    auto r = tx.exec_params(
        "SELECT EXISTS (SELECT 1 FROM cert_deployments d"
        "  WHERE d.deployed_fingerprint = ANY($1::text[]))"
        " OR EXISTS (SELECT 1 FROM renewals r WHERE r.new_cert_id = $2"
        "  OR r.new_cert_id IN (SELECT c2.id FROM certificates c2"
        "   WHERE c2.fingerprint = ANY($1::text[])))",
        ss::text_array(fingerprints), c.id);
    // The indexed-by-value checks above settle many cases in one statement; only when they find
    // nothing are stored PEMs fetched and parsed.
    if (r[0][0].as<bool>()) return true;
    if (!fp) return false;
    std::vector<std::string> der;
    if (c.serial_der_hex) der.push_back(*c.serial_der_hex);
    const auto serials = serial_keys(der, c.serial);
    if (serials.empty()) return false;
    // The serial picks the rows, and the digest of a certificate in the PEM decides. Without a
    // SHA-256 fingerprint there is nothing to compare with, hence the return above.
    for (const auto& row : tx.exec_params(
             "SELECT issued_cert_pem FROM renewals WHERE canonical_serial(issued_serial) ="
             " ANY($1::text[]) AND issued_cert_pem IS NOT NULL",
             ss::text_array(serials))) {
        // The try stands inside the loop so that one unreadable PEM does not keep later rows from
        // proving the match.
        try {
            for (const auto& cert : crypto::x509_chain_from_pem(row[0].c_str()))
                if (der_fingerprint(cert.get()) == *fp) return true;
        } catch (const std::exception&) {
            // An unreadable copy proves nothing.
        }
    }
    return false;
}

}  // namespace

RevocationAuthority revocation_authority(Pool& pool, const CertificateRow& cert) {
    return core::with_context("revocation_authority", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The CA's own record is asked first. A certificate from the internal CA may also have
            // been deployed or renewed by this system, and in the other order it would come out as
            // ordered.
            if (issued_by_record(tx, cert)) return RevocationAuthority::InternalCa;
            return ordered_by_this_system(tx, cert) ? RevocationAuthority::OstrelOrdered
                                                    : RevocationAuthority::NotRevocable;
        });
    });
}

std::optional<HeldBy> held_by_vesko(Pool& pool, std::string_view hostname) {
    // The canonical form is used for the subject test, for the quoted SAN search and for the index
    // keys, so the three look for the same name.
    auto host = ss::canonical_hostname(hostname);
    const auto keys = name_keys::keys_for({host});
    // With the index, the window of the row's own Vesko only: the start the
    // window of every Vesko gives it, without grouping all observations.
    const std::string window =
        keys.empty() ? " JOIN vesko_newest vn ON vn.k = c.vesko_id"
                     : " CROSS JOIN LATERAL (SELECT " + window_start_expression("w.") +
                           " AS window_start FROM certificate_observations w WHERE w.vesko_id ="
                           " c.vesko_id AND w.cert_file_path IS NOT NULL) vn";
    // Picks the most recently discovered certificate for the host that lies in a file, is within
    // its agent's live window and has a recorded delivery. A file without a delivery has a null
    // delivered_at and is skipped, even if it is newer. The first CTE is needed only without index
    // keys, because the other form of the window works out its start per row.
    const std::string sql =
        (keys.empty() ? "WITH " + newest_window_cte("vesko_newest", "vesko_id") : std::string()) +
        " SELECT a.name, c.cert_file_path, d.delivered_at FROM certificates c"
        " JOIN agents a ON a.id::text = c.vesko_id AND a.status = 'active'" +
        window + " CROSS JOIN LATERAL (SELECT " +
        delivered_at_expression("c.fingerprint", "COALESCE(canonical_serial(c.serial_der_hex), '')",
                                "c.id") +
        " AS delivered_at) d"
        " WHERE c.cert_file_path IS NOT NULL AND c.cert_file_path <> ''"
        " AND strpos(c.cert_file_path, '/backups/archive/') = 0" +
        (keys.empty() ? std::string()
                      : " AND " + name_keys::identity_among("c.identity_key", "$3")) +
        " AND (lower(c.subject) = $1 OR strpos(c.sans, $2) > 0)"
        " AND d.delivered_at IS NOT NULL"
        " AND COALESCE(c.last_observed_at, c.discovered_at) >= vn.window_start"
        " ORDER BY c.discovered_at DESC LIMIT 1";
    return core::with_context("held_by_vesko", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<HeldBy> {
            // The $3 condition is in the SQL only when there are index keys, so the third
            // parameter depends on the same test.
            auto r = keys.empty()
                         ? tx.exec_params(sql, host, "\"" + host + "\"")
                         : tx.exec_params(sql, host, "\"" + host + "\"", ss::text_array(keys));
            if (r.empty()) return std::nullopt;
            return HeldBy{r[0]["name"].as<std::string>(), r[0]["cert_file_path"].as<std::string>(),
                          r[0]["delivered_at"].as<std::string>()};
        });
    });
}

// Keeps the entries whose certificate the CA has on record and signed, in their given order. It
// applies the rule of issued_by_record to a whole list, with one read of the CA table in place of
// a query per entry. Entries are moved out of the argument, which is taken by value.
std::vector<CertificateInventoryEntry> issued_by_internal_ca(
    Pool& pool, std::vector<CertificateInventoryEntry> entries) {
    return core::with_context("issued_by_internal_ca", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            const auto keys = ca_issued::CaKeys::read(tx);
            // Every CA record by serial key, parsed only when an entry asks.
            std::unordered_map<std::string, std::vector<std::string>> records;
            // Several records can share a serial key, so each key holds a list. A record whose
            // serial cannot be read is left out, since no entry could reach it by serial.
            for (const auto& row : tx.exec("SELECT serial, cert_pem FROM ca_certs"))
                if (auto key = core::canonical_serial(row[0].c_str()))
                    records[*key].push_back(row[1].c_str());
            std::vector<CertificateInventoryEntry> out;
            for (auto& e : entries) {
                bool ours = false;
                // Without a SHA-256 fingerprint an entry cannot be tied to a record and is dropped
                // from the result, even if its serial matches.
                const auto fp = sha256_fingerprint_of(e.fingerprint_sha256, e.fingerprint);
                if (fp) {
                    for (const auto& key : serial_keys(e.serial_der_hexes, e.identity_serial)) {
                        auto it = records.find(key);
                        if (it == records.end()) continue;
                        // The || stops calling record_vouches after the first match, so no further
                        // PEM is parsed for this entry; the break below then skips its other
                        // serials.
                        for (const auto& pem : it->second)
                            ours = ours || record_vouches(pem, *fp, keys);
                        if (ours) break;
                    }
                }
                if (ours) out.push_back(std::move(e));
            }
            return out;
        });
    });
}

}  // namespace db::certificates
