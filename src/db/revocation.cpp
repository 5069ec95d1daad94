/*
 * Writes the key destruction status of certificates in ca_certs. The pending mark also stores a
 * command id, which the confirmed and failed marks leave in place; a serial that matches no row
 * changes nothing and raises no error.
 */
#include "db/revocation.hpp"

#include "core/error.hpp"
#include "db/renewal_status.hpp"

namespace db::revocation {

namespace {

// Compares serials as numbers: 00ab and AB both become AB. A statement that uses this must bind
// the serial as $1.
constexpr const char* kSameNumber = "ltrim(upper(serial), '0') = ltrim(upper($1), '0')";

void set_status(Pool& pool, const char* op, const std::string& serial, const char* status) {
    core::with_context(op, [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(std::string("UPDATE ca_certs SET key_destruction_status = $2 WHERE ") +
                               kSameNumber,
                           serial, std::string(status));
        });
    });
}

}  // namespace

void mark_key_destruction_pending(Pool& pool, const std::string& serial,
                                  const std::string& command_id) {
    // Parsed before with_context, so a parse failure comes ahead of the statement and without this
    // operation's name.
    const auto id = db::renewals::parse_command_id(command_id);
    core::with_context("mark_key_destruction_pending", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(std::string("UPDATE ca_certs SET key_destruction_status = 'pending', "
                                       "key_destruction_command_id = $2::uuid WHERE ") +
                               kSameNumber,
                           serial, id);
        });
    });
}

void mark_key_destruction_confirmed(Pool& pool, const std::string& serial) {
    set_status(pool, "mark_key_destruction_confirmed", serial, "confirmed");
}

void mark_key_destruction_failed(Pool& pool, const std::string& serial) {
    set_status(pool, "mark_key_destruction_failed", serial, "failed");
}

}  // namespace db::revocation
