#pragma once
// Revocations at the built-in CA as the database keeps them: one
// `ca_revocations` row per revocation plus the flags on the certificate's
// `ca_certs` row, and the key destruction the holding Vesko reports. The
// writers taking a transaction join the caller's, so a revocation can be
// recorded and the CA asked on one transaction that a refusal rolls back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::revocation {

// Returns the new row's id (a random UUID); revoked_at is now_iso().
// Context "insert_revocation"; the serial must be a stored ca_certs serial.
std::string insert_revocation(pqxx::transaction_base& tx, const std::string& serial,
                              const std::string& reason,
                              const std::optional<std::string>& revoked_by);
std::string insert_revocation(Pool& pool, const std::string& serial, const std::string& reason,
                              const std::optional<std::string>& revoked_by);
// The same row with the caller's id and time, for a caller that stamps
// several rows with one instant.
void insert_revocation_at(pqxx::transaction_base& tx, const std::string& id,
                          const std::string& serial, const std::string& reason,
                          const std::string& revoked_at,
                          const std::optional<std::string>& revoked_by);

// The first revocation the database holds of a certificate, by serial value:
// its earliest `ca_revocations` row, else the `ca_certs` marks. None when it
// was never revoked. A revocation is written once: a later one keeps this
// time and reason. `lock_row` takes the `ca_certs` row of `serial` (exact
// text) FOR UPDATE first, so two revocations of one certificate take turns
// and the second sees the first. Context "prior_revocation".
struct PriorRevocation {
    std::string revoked_at;
    std::string reason;
};
std::optional<PriorRevocation> prior_revocation(pqxx::transaction_base& tx,
                                                const std::string& serial, bool lock_row = false);
std::optional<PriorRevocation> prior_revocation(Pool& pool, const std::string& serial);

// Exact serial text. Context "mark_ca_cert_revoked".
void mark_ca_cert_revoked(pqxx::transaction_base& tx, const std::string& serial,
                          const std::string& revoked_at, const std::string& reason);
void mark_ca_cert_revoked(Pool& pool, const std::string& serial, const std::string& revoked_at,
                          const std::string& reason);

// Key destruction: serials are matched by number (letter case and leading
// zeros aside), as the CA stores them. A serial naming no row is a no-op.
void mark_key_destruction_pending(Pool& pool, const std::string& serial,
                                  const std::string& command_id);
// Confirmed or failed only by the command the key was sent with (the one
// recorded as pending); another command's ack is a no-op.
void mark_key_destruction_confirmed(Pool& pool, const std::string& serial,
                                    const std::string& command_id);
void mark_key_destruction_failed(Pool& pool, const std::string& serial,
                                 const std::string& command_id);

// The PEM of a certificate whose serial is one of the given written forms;
// no query when no form has a digit left.
std::optional<std::string> get_ca_cert_pem_by_serial_forms(Pool& pool,
                                                           const std::vector<std::string>& forms);
// Every stored PEM with one of those serials (ACME leaves share the table,
// so a serial can name several certificates).
std::vector<std::string> list_ca_cert_pems_by_serial_forms(Pool& pool,
                                                           const std::vector<std::string>& forms);

std::string now_iso();

// The six reason names, in the order lists show them; exact comparison.
inline constexpr const char* kRevocationReasons[] = {"unspecified",         "key_compromise",
                                                     "ca_compromise",       "affiliation_changed",
                                                     "superseded",          "cessation_of_operation"};
bool is_valid_revocation_reason(std::string_view reason);

}  // namespace db::revocation
