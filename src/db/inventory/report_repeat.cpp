/*
 * Lets a repeated report refresh the times on its rows without running its full write again. The
 * first write calls begin, does its work, and calls stamped_alone at the end of the same
 * transaction; the caller keeps both results along with the report's keys. A later repeat hands
 * them to stamp_again, which checks report_repeat.changes for anything the remembered snapshot
 * could not see and refreshes the rows only if it finds nothing. forget_old_changes trims that
 * table, which limits how old a remembered write may be.
 */
#include "db/inventory/report_repeat.hpp"

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::report_repeat {

namespace ss = db::store_support;

Start begin(Exec ex) {
    return core::with_context("report_repeat: begin", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // The snapshot's text is xmin:xmax:running ids. With "100:104:100,102", transactions
            // 100 and 102 were still running, 101 and 103 had ended, and 104 and later had not
            // begun. It has to be taken before the write reads anything, or a change committed in
            // between would count as seen.
            const auto r =
                cached(tx, "SELECT pg_current_snapshot()::text, current_database()::text");
            return Start{r[0][0].as<std::string>(), r[0][1].as<std::string>()};
        });
    });
}

std::optional<Stamped> stamped_alone(Exec ex, const std::string& agent_id,
                                     const std::vector<std::string>& identity_keys,
                                     const std::vector<std::string>& hosts,
                                     const std::vector<std::string>& keys) {
    // Rows this transaction wrote carry its id; each table is read by the
    // report's own keys, which no other report of its group shares.
    static const std::string sql =
        "WITH me AS (SELECT pg_current_xact_id() AS x)"
        " SELECT EXISTS (SELECT 1 FROM report_repeat.changes c, me WHERE c.xid = me.x"
        " AND c.key = ANY (ARRAY(SELECT lower(btrim(k)) FROM unnest($4::text[]) AS k))),"
        " ARRAY(SELECT o.id FROM certificate_observations o, me WHERE o.vesko_id = $1"
        " AND o.xmin = me.x::xid ORDER BY o.id),"
        " ARRAY(SELECT i.identity_key FROM cert_identities i, me"
        " WHERE i.identity_key = ANY($2::text[]) AND i.xmin = me.x::xid ORDER BY 1),"
        " ARRAY(SELECT h.hostname FROM hostname_records h, me"
        " WHERE h.hostname = ANY($3::text[]) AND h.xmin = me.x::xid ORDER BY 1),"
        " ARRAY(SELECT s.id FROM servings s, me WHERE s.agent_id = $1::uuid"
        " AND s.xmin = me.x::xid ORDER BY 1)";
    // The system column xmin holds a 32-bit id, so the transaction's 64-bit id is cast to xid to
    // compare with it, while changes.xid is compared in full. Called from another transaction,
    // this would find none of the write's rows.
    return core::with_context("report_repeat: stamped", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<Stamped> {
            const auto r =
                cached(tx, sql, agent_id, ss::text_array(identity_keys), ss::text_array(hosts),
                       ss::text_array(keys));
            // A recorded change means the write did more than refresh times, so stamping its rows
            // again would not amount to the same write.
            if (r[0][0].as<bool>()) return std::nullopt;
            // The columns are read by position, so their order in the statement must stay that of
            // the fields of Stamped.
            return Stamped{ss::parse_text_array(r[0][1]), ss::parse_text_array(r[0][2]),
                           ss::parse_text_array(r[0][3]), ss::parse_text_array(r[0][4])};
        });
    });
}

std::vector<bool> stamp_again(Exec ex, const std::vector<Repeat>& repeats,
                              const std::string& observed_at, const std::string& seen_at) {
    // Views of the remembered writes' texts, which outlive the statement.
    std::vector<std::string_view> snapshots, databases, keys;
    std::vector<std::int64_t> key_n;
    std::vector<std::string_view> obs, idents, recs, servs;
    std::vector<std::int64_t> obs_n, ident_n, rec_n, serv_n;
    for (std::size_t i = 0; i < repeats.size(); ++i) {
        // Numbered from 1 to agree with WITH ORDINALITY, which numbers the snapshots in the
        // statement.
        const auto n = static_cast<std::int64_t>(i + 1);
        snapshots.push_back(repeats[i].start->snapshot);
        databases.push_back(repeats[i].start->database);
        const auto& s = *repeats[i].stamped;
        // Flattens the lists into one array of texts and a parallel one of repeat numbers. If
        // repeat 1 has a and b and repeat 2 has c, the texts are a, b, c and the numbers 1, 1, 2.
        const auto add = [&](const std::vector<std::string>& from,
                             std::vector<std::string_view>& to, std::vector<std::int64_t>& of) {
            to.insert(to.end(), from.begin(), from.end());
            of.insert(of.end(), from.size(), n);
        };
        add(s.observations, obs, obs_n);
        add(s.identities, idents, ident_n);
        add(s.records, recs, rec_n);
        add(s.servings, servs, serv_n);
        add(*repeats[i].keys, keys, key_n);
    }
    // A change is one under a key of the repeat, no earlier than the
    // snapshot's oldest running transaction, that the snapshot does not see.
    // The stamps are those the full write sets, to the same clocks.
    // Each table's rows go in as an array, probed by key: joined, the
    // arrays' guessed row counts may plan a scan of every row.
    static const std::string sql =
        "WITH x AS (SELECT x.n, x.d, x.s::pg_snapshot AS s FROM unnest($1::text[], $2::text[])"
        " WITH ORDINALITY AS x(s, d, n)),"
        " r AS (SELECT x.n, x.d = current_database()::text AND NOT EXISTS (SELECT 1"
        " FROM unnest($14::text[], $15::bigint[]) AS q(k, n) CROSS JOIN LATERAL (SELECT 1"
        " FROM report_repeat.changes c WHERE c.key = lower(btrim(q.k))"
        " AND c.xid >= pg_snapshot_xmin(x.s) AND NOT pg_visible_in_snapshot(c.xid, x.s)"
        " LIMIT 1) AS c WHERE q.n = x.n) AS ok FROM x),"
        " o AS (UPDATE certificate_observations SET last_observed_at = canonical_now()"
        " WHERE id = ANY (ARRAY(SELECT v.id FROM unnest($3::text[], $4::bigint[]) AS v(id, n)"
        " JOIN r ON r.n = v.n AND r.ok)) RETURNING 1),"
        " i AS (UPDATE cert_identities SET updated_at = canonical_now()"
        " WHERE identity_key = ANY (ARRAY(SELECT v.k FROM unnest($5::text[], $6::bigint[])"
        " AS v(k, n) JOIN r ON r.n = v.n AND r.ok)) RETURNING 1),"
        " h AS (UPDATE hostname_records SET last_served_observed_at = $11, updated_at = $11"
        " WHERE hostname = ANY (ARRAY(SELECT v.h FROM unnest($7::text[], $8::bigint[])"
        " AS v(h, n) JOIN r ON r.n = v.n AND r.ok)) RETURNING 1),"
        " s AS (UPDATE servings SET last_vesko_seen_at = $12, updated_at = $13"
        " WHERE id = ANY (ARRAY(SELECT v.id FROM unnest($9::text[], $10::bigint[]) AS v(id, n)"
        " JOIN r ON r.n = v.n AND r.ok)) RETURNING 1)"
        " SELECT n, ok FROM r ORDER BY n";
    // Against the snapshot "100:104:100,102", a change by 99 falls below xmin and is skipped, one
    // by 101 is visible and does no harm, and one by 102 or 105 refuses the repeat. PostgreSQL
    // runs the updates o, i, h and s to their end although the last SELECT reads only r.
    return core::with_context("report_repeat: stamp again", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            std::vector<bool> out(repeats.size(), false);
            for (const auto& row :
                 cached(tx, sql, ss::text_array(snapshots), ss::text_array(databases),
                        ss::text_array(obs), ss::int_array(obs_n), ss::text_array(idents),
                        ss::int_array(ident_n), ss::text_array(recs), ss::int_array(rec_n),
                        ss::text_array(servs), ss::int_array(serv_n), observed_at, seen_at,
                        ss::now_iso(), ss::text_array(keys), ss::int_array(key_n)))
                out.at(row[0].as<std::size_t>() - 1) = row[1].as<bool>();
            return out;
        });
    });
}

void forget_old_changes(Exec ex) {
    core::with_context("report_repeat: forget old changes", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // A repeat whose write began before this cutoff must not reach stamp_again: the
            // changes that would refuse it may be gone.
            cached(tx, "DELETE FROM report_repeat.changes WHERE at < now() - interval '1 day'");
        });
    });
}

}  // namespace db::report_repeat
