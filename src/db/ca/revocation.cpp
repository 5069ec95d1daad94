/*
 * Records revocations in ca_revocations, sets the matching marks on ca_certs, tracks key
 * destruction there and finds certificates by serial. The overloads taking a transaction hold the
 * SQL; their Pool twins wrap them in one autocommit call. To keep the first revocation, a caller
 * asks prior_revocation with the row lock, then inserts and marks on the same transaction. For key
 * destruction the pending step stores a command id, and the later confirmed or failed step has to
 * present the same one.
 */
#include "db/ca/revocation.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/base/store_support.hpp"

namespace db::revocation {

namespace {

// Both sides go through the SQL function, so two spellings of one number match. The text refers to
// $1, so a statement that appends it must bind the serial as its first parameter.
constexpr const char* kSameNumber = "canonical_serial(serial) = canonical_serial($1)";

}  // namespace

// The serial is stored as given. Neither the reason nor an earlier revocation is looked at here;
// callers use is_valid_revocation_reason and prior_revocation for that.
void insert_revocation_at(pqxx::transaction_base& tx, const std::string& id,
                          const std::string& serial, const std::string& reason,
                          const std::string& revoked_at,
                          const std::optional<std::string>& revoked_by) {
    core::with_context("insert_revocation", [&] {
        tx.exec_params(
            "INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at, revoked_by) VALUES "
            "($1, $2, $3, $4, $5)",
            id, serial, reason, revoked_at, revoked_by);
    });
}

std::string insert_revocation(pqxx::transaction_base& tx, const std::string& serial,
                              const std::string& reason,
                              const std::optional<std::string>& revoked_by) {
    auto id = store_support::new_uuid();
    insert_revocation_at(tx, id, serial, reason, now_iso(), revoked_by);
    return id;
}

std::string insert_revocation(Pool& pool, const std::string& serial, const std::string& reason,
                              const std::optional<std::string>& revoked_by) {
    // The lambda's tx is a transaction_base, so this call picks the overload above and does not
    // recurse.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return insert_revocation(tx, serial, reason, revoked_by);
    });
}

std::optional<PriorRevocation> prior_revocation(pqxx::transaction_base& tx,
                                                const std::string& serial, bool lock_row) {
    return core::with_context("prior_revocation", [&]() -> std::optional<PriorRevocation> {
        // The lock is a statement of its own ahead of the lookup: at PostgreSQL's default
        // isolation level a second caller waits here, and its next statement then sees what the
        // first committed. The lock lasts until the transaction ends, so it would be of no use
        // under autocommit, and the Pool overload passes false.
        if (lock_row) tx.exec_params("SELECT 1 FROM ca_certs WHERE serial = $1 FOR UPDATE", serial);
        // Rank puts ca_revocations rows before the ca_certs marks whatever their times: a row from
        // 10:00 wins over a mark from 09:00. Within a rank the earliest time wins, and id settles
        // ties. COALESCE keeps NULL marks from reaching as<std::string>() below, which would
        // throw.
        auto r = tx.exec_params(
            "SELECT revoked_at, reason FROM ("
            " SELECT revoked_at, reason, 0 AS rank, id FROM ca_revocations"
            "  WHERE canonical_serial(cert_serial) = canonical_serial($1)"
            " UNION ALL SELECT COALESCE(revoked_at, ''), COALESCE(revoke_reason, 'unspecified'),"
            "  1, id FROM ca_certs"
            "  WHERE canonical_serial(serial) = canonical_serial($1) AND revoked = 1) p"
            " ORDER BY rank, revoked_at, id LIMIT 1",
            serial);
        if (r.empty()) return std::nullopt;
        return PriorRevocation{r[0][0].as<std::string>(), r[0][1].as<std::string>()};
    });
}

std::optional<PriorRevocation> prior_revocation(Pool& pool, const std::string& serial) {
    return pool.autocommit(
        [&](pqxx::nontransaction& tx) { return prior_revocation(tx, serial, false); });
}

// Marks each row whose canonical serial equals the given one. A repeated call overwrites the time
// and reason, so a caller keeping the first revocation has to pass that one's values. Matching no
// row is not reported.
void mark_ca_cert_revoked(pqxx::transaction_base& tx, const std::string& serial,
                          const std::string& revoked_at, const std::string& reason) {
    core::with_context("mark_ca_cert_revoked", [&] {
        tx.exec_params("UPDATE ca_certs SET revoked = 1, revoked_at = $1, revoke_reason = $2 "
                       "WHERE canonical_serial(serial) = canonical_serial($3)",
                       revoked_at, reason, serial);
    });
}

void mark_ca_cert_revoked(Pool& pool, const std::string& serial, const std::string& revoked_at,
                          const std::string& reason) {
    pool.autocommit(
        [&](pqxx::nontransaction& tx) { mark_ca_cert_revoked(tx, serial, revoked_at, reason); });
}

void mark_key_destruction_pending(Pool& pool, const std::string& serial,
                                  const std::string& command_id) {
    // Parsed before any SQL is sent, so if this throws the row is untouched.
    const auto id = db::renewals::parse_command_id(command_id);
    core::with_context("mark_key_destruction_pending", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // A newer command replaces the stored id and sets the status back to pending; acks of
            // the earlier command then match nothing.
            tx.exec_params(std::string("UPDATE ca_certs SET key_destruction_status = 'pending', "
                                       "key_destruction_command_id = $2::uuid WHERE ") +
                               kSameNumber,
                           serial, id);
        });
    });
}

namespace {

// Only the command that carried the key speaks for it: an ack of any other
// command (another agent's included) changes nothing. `guard` narrows the
// rows further.
void set_destruction(Pool& pool, const char* step, const std::string& serial,
                     const std::string& command_id, const std::string& status,
                     std::string_view guard) {
    const auto id = db::renewals::parse_command_id(command_id);
    core::with_context(step, [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The guard is pasted in as SQL text, so it must be empty or a condition ending in
            // "AND ", as the literals passed below are.
            tx.exec_params("UPDATE ca_certs SET key_destruction_status = $3 WHERE " +
                               std::string(guard) + kSameNumber +
                               " AND key_destruction_command_id = $2::uuid",
                           serial, id, status);
        });
    });
}

}  // namespace

// With an empty guard, a confirmation also replaces a failed status recorded for the same command.
void mark_key_destruction_confirmed(Pool& pool, const std::string& serial,
                                    const std::string& command_id) {
    set_destruction(pool, "mark_key_destruction_confirmed", serial, command_id, "confirmed", "");
}

// IS DISTINCT FROM counts a NULL status as different from 'confirmed', so such a row can still be
// set to failed; a plain <> would skip it.
void mark_key_destruction_failed(Pool& pool, const std::string& serial,
                                 const std::string& command_id) {
    // A key already confirmed destroyed stays so: a later failure cannot
    // bring it back.
    set_destruction(pool, "mark_key_destruction_failed", serial, command_id, "failed",
                    "key_destruction_status IS DISTINCT FROM 'confirmed' AND ");
}

// Forms that core::canonical_serial rejects are dropped and the rest are compared with the SQL
// canonical_serial, so the two functions must agree on the normal form. With several matching
// rows, LIMIT 1 without an ORDER BY leaves open which one is returned.
std::optional<std::string> get_ca_cert_pem_by_serial_forms(Pool& pool,
                                                           const std::vector<std::string>& forms) {
    std::vector<std::string> normal;
    for (const auto& f : forms)
        if (auto n = core::canonical_serial(f)) normal.push_back(std::move(*n));
    if (normal.empty()) return std::nullopt;
    return core::with_context("get_ca_cert_pem_by_serial_forms", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = tx.exec_params(
                "SELECT cert_pem FROM ca_certs WHERE canonical_serial(serial) = ANY($1::text[])"
                " LIMIT 1",
                store_support::text_array(normal));
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

// ANY is a membership test, so two forms of one number don't return a certificate twice. Rows are
// ordered by serial as stored, not by the order of the forms.
std::vector<std::string> list_ca_cert_pems_by_serial_forms(Pool& pool,
                                                           const std::vector<std::string>& forms) {
    std::vector<std::string> normal;
    for (const auto& f : forms)
        if (auto n = core::canonical_serial(f)) normal.push_back(std::move(*n));
    if (normal.empty()) return {};
    return core::with_context("list_ca_cert_pems_by_serial_forms", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            for (const auto& row : tx.exec_params("SELECT cert_pem FROM ca_certs WHERE "
                                                  "canonical_serial(serial) = ANY($1::text[])"
                                                  " ORDER BY serial",
                                                  store_support::text_array(normal)))
                out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

std::string now_iso() { return core::now_iso(); }

// Comparing a string_view with a const char* compares the text, not the pointers; an empty reason
// matches no name.
bool is_valid_revocation_reason(std::string_view reason) {
    for (const char* r : kRevocationReasons)
        if (reason == r) return true;
    return false;
}

}  // namespace db::revocation
