#pragma once
// The issuance order store (`issuance_orders`). Orders arrive here as plain
// rows so the database layer needs nothing of the CA; the registration
// authority converts its orders to and from these rows.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "db/base/pool.hpp"

namespace db::issuance {

inline constexpr const char* kNoIdentity = "00000000-0000-0000-0000-000000000000";

// One order as stored. Times are the order's RFC 3339 texts.
struct IssuanceOrderRow {
    std::string id;
    std::string identity_id;   // empty for none
    std::string binding_id;    // empty for none
    std::string cert_profile;  // JSON text
    std::optional<std::string> csr_pem;
    std::string nonce;
    std::string created_at;
    std::string expires_at;
    std::string status;
    std::string hmac_signature;
    std::string request_id;
    std::optional<std::string> fulfilled_at;
    std::optional<std::string> cert_serial;
    std::optional<std::string> error_message;
};

// The display "binding \"<id>\" does not exist in public.bindings".
class BindingNotFound : public core::Error {
  public:
    explicit BindingNotFound(const std::string& binding_id);
};

struct InsertResult {
    std::string order_id;
    bool existed = false;
    // The stored order when it already existed, so the caller can hand it on
    // unchanged instead of a copy whose signature no longer matches.
    std::optional<IssuanceOrderRow> existing;
};

// Idempotent insert. Pending orders of the same identity whose expires_at
// has passed are marked "expired" first, so a request that never finished
// does not hold the identity back. An existing row is returned whole.
InsertResult insert_issuance_order_idempotent(Pool& pool, const IssuanceOrderRow& order,
                                              const std::string& now_iso);

void validate_binding_id(pqxx::transaction_base& tx, const std::string& binding_id);

// Writes status, fulfilled_at (now for "fulfilled"), serial and message; a
// fulfilled order's serial is carried onto its binding in the same transaction.
void update_issuance_order_status(Pool& pool, const std::string& order_id,
                                  const std::string& status,
                                  const std::optional<std::string>& cert_serial,
                                  const std::optional<std::string>& error_message);
// The same inside a transaction the caller owns (and commits).
void update_issuance_order_status(pqxx::transaction_base& tx, const std::string& order_id,
                                  const std::string& status,
                                  const std::optional<std::string>& cert_serial,
                                  const std::optional<std::string>& error_message);

std::optional<IssuanceOrderRow> get_issuance_order(Pool& pool, const std::string& order_id);

std::string parse_order_id(const std::string& text);
std::string parse_identity_id(const std::string& text);

}  // namespace db::issuance
