/*
 * Stores issuance orders, hands back an existing order instead of adding a duplicate, and records
 * how each order ended. An insert looks for the same request first, then expires stale orders,
 * then looks for a pending order of the same identity, and only then writes a row. A status update
 * may also copy the certificate serial onto the order's binding, which is why it runs in one
 * transaction. Order and identity ids pass through the parse functions before they reach SQL, and
 * an absent identity is stored as kNoIdentity but read back as empty text.
 */
#include "db/ca/issuance.hpp"

#include "core/encoding.hpp"
#include "core/time.hpp"

namespace db::issuance {

namespace {

// Wraps the text in quotes and puts a backslash before each quote or backslash inside it: a"b
// becomes "a\"b".
std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> opt(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<std::string>();
}

// The casts turn the ids into text, and the aliases keep the names that row_from looks up. A
// column added to the row struct has to be added both here and there.
constexpr const char* kCols =
    "id::text AS id, identity_id::text AS identity_id, binding_id, cert_profile, csr_pem, nonce, "
    "created_at, expires_at, status, hmac_signature, request_id, fulfilled_at, cert_serial, "
    "error_message";

IssuanceOrderRow row_from(const pqxx::row& r) {
    IssuanceOrderRow o;
    o.id = r["id"].as<std::string>();
    o.identity_id = r["identity_id"].as<std::string>();
    // Undoes the mapping of parse_identity_id, so callers see an empty identity and not the
    // placeholder.
    if (o.identity_id == kNoIdentity) o.identity_id.clear();
    o.binding_id = r["binding_id"].is_null() ? "" : r["binding_id"].as<std::string>();
    o.cert_profile = r["cert_profile"].as<std::string>();
    o.csr_pem = opt(r["csr_pem"]);
    o.nonce = r["nonce"].as<std::string>();
    o.created_at = r["created_at"].as<std::string>();
    o.expires_at = r["expires_at"].as<std::string>();
    o.status = r["status"].as<std::string>();
    o.hmac_signature = r["hmac_signature"].as<std::string>();
    o.request_id = r["request_id"].as<std::string>();
    o.fulfilled_at = opt(r["fulfilled_at"]);
    o.cert_serial = opt(r["cert_serial"]);
    o.error_message = opt(r["error_message"]);
    return o;
}

// `where` is pasted into the SQL and must be fixed text from this code; the value to compare
// travels separately as $1. Without an ORDER BY, which of several matching rows comes back is left
// to the database.
std::optional<IssuanceOrderRow> select_one(pqxx::transaction_base& tx, const std::string& where,
                                           const std::string& arg) {
    auto r = tx.exec_params(
        std::string("SELECT ") + kCols + " FROM issuance_orders WHERE " + where + " LIMIT 1", arg);
    if (r.empty()) return std::nullopt;
    return row_from(r[0]);
}

}  // namespace

BindingNotFound::BindingNotFound(const std::string& binding_id)
    : core::Error(core::ErrorKind::bad_request,
                  "binding " + json_quote(binding_id) + " does not exist in public.bindings") {}

// Returns the parsed form of the id, which the queries use in place of the caller's text. Unlike
// parse_identity_id, it does not accept empty text as "none".
std::string parse_order_id(const std::string& text) {
    auto id = core::parse_uuid(text);
    if (!id) {
        throw core::Error("invalid UUID text")
            .with_context("invalid issuance order id (not a uuid): " + text);
    }
    return *id;
}

std::string parse_identity_id(const std::string& text) {
    if (text.empty()) return kNoIdentity;
    auto id = core::parse_uuid(text);
    if (!id) throw core::bad_request("invalid identity id (not a uuid): " + text);
    return *id;
}

// Checking first lets the caller get BindingNotFound, a bad_request that names the binding.
void validate_binding_id(pqxx::transaction_base& tx, const std::string& binding_id) {
    const auto r = core::with_context("check binding existence", [&] {
        return tx.exec_params("SELECT 1 FROM public.bindings WHERE id = $1", binding_id);
    });
    if (r.empty()) throw BindingNotFound(binding_id);
}

// Runs in autocommit mode, so each statement takes effect by itself: orders expired here stay
// expired even when a later step throws, for example on an unknown binding.
InsertResult insert_issuance_order_idempotent(Pool& pool, const IssuanceOrderRow& order,
                                              const std::string& now_iso) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        // The same request gets its order back whatever the status, even fulfilled or expired. An
        // empty request_id identifies no request and skips the lookup.
        if (!order.request_id.empty()) {
            auto existing = core::with_context("check existing order by request_id", [&] {
                return select_one(tx, "request_id = $1", order.request_id);
            });
            if (existing) return InsertResult{existing->id, true, existing};
        }
        const std::string identity = parse_identity_id(order.identity_id);
        // Orders of the same identity whose time ran out end here; server
        // certificate orders (no identity) too, or they would stay pending.
        core::with_context("expire stale pending issuance orders", [&] {
            // The comparison is strict: an order whose expires_at equals now_iso stays pending.
            // This must come before the pending lookup below, or a stale order would be returned
            // as the current one.
            tx.exec_params(
                "UPDATE issuance_orders SET status = 'expired', error_message = $3 "
                "WHERE identity_id = $1 AND status = 'pending' AND expires_at < $2",
                identity, now_iso, std::string("order expired before it was fulfilled"));
        });
        // Orders without an identity all share the placeholder, so a match on it would hand one
        // request the order of an unrelated one.
        if (identity != kNoIdentity) {
            auto pending = core::with_context("check existing pending issuance order", [&] {
                return select_one(tx, "identity_id = $1 AND status = 'pending'", identity);
            });
            if (pending) return InsertResult{pending->id, true, pending};
        }
        const std::string id = parse_order_id(order.id);
        // Stays empty when the order has no binding, which stores NULL and not an empty string;
        // row_from turns NULL back into empty text.
        std::optional<std::string> binding;
        if (!order.binding_id.empty()) {
            validate_binding_id(tx, order.binding_id);
            binding = order.binding_id;
        }
        core::with_context("insert_issuance_order_idempotent", [&] {
            tx.exec_params(
                "INSERT INTO issuance_orders (id, identity_id, binding_id, cert_profile, csr_pem, "
                "nonce, created_at, expires_at, status, hmac_signature, request_id) VALUES ($1, "
                "$2, "
                "$3, $4, $5, $6, $7, $8, $9, $10, $11)",
                id, identity, binding, order.cert_profile, order.csr_pem, order.nonce,
                order.created_at, order.expires_at, order.status, order.hmac_signature,
                order.request_id);
        });
        return InsertResult{order.id, false, std::nullopt};
    });
}

// Overwrites all four columns on each call: an absent serial or message becomes NULL, and any
// status other than "fulfilled" clears fulfilled_at. An order id that matches no row changes
// nothing and raises no error.
void update_issuance_order_status(pqxx::transaction_base& tx, const std::string& order_id,
                                  const std::string& status,
                                  const std::optional<std::string>& cert_serial,
                                  const std::optional<std::string>& error_message) {
    const std::string id = parse_order_id(order_id);
    std::optional<std::string> fulfilled_at;
    if (status == "fulfilled") fulfilled_at = core::now_iso();
    core::with_context("update_issuance_order_status", [&] {
        tx.exec_params(
            "UPDATE issuance_orders SET status = $1, fulfilled_at = $2, cert_serial = $3, "
            "error_message = $4 WHERE id = $5",
            status, fulfilled_at, cert_serial, error_message, id);
    });
    if (status == "fulfilled" && cert_serial) {
        auto r = core::with_context("read binding_id for cert_serial propagation", [&] {
            // The caller passes only the order id, so the binding is read from the stored row. No
            // row or a null binding_id means there is nothing to carry over.
            return tx.exec_params("SELECT binding_id FROM issuance_orders WHERE id = $1", id);
        });
        if (!r.empty() && !r[0][0].is_null()) {
            const std::string binding = r[0][0].as<std::string>();
            core::with_context("propagate cert_serial onto bindings row", [&] {
                tx.exec_params(
                    "UPDATE public.bindings SET cert_serial = $1, updated_at = $2 WHERE id = $3",
                    *cert_serial, core::now_iso(), binding);
            });
        }
    }
}

void update_issuance_order_status(Pool& pool, const std::string& order_id,
                                  const std::string& status,
                                  const std::optional<std::string>& cert_serial,
                                  const std::optional<std::string>& error_message) {
    // Rejects a malformed id before a connection is taken from the pool.
    parse_order_id(order_id);
    pool.with_conn([&](pqxx::connection& c) {
        // Held by pointer so that the BEGIN, sent on construction, can fail inside its own error
        // context. If anything throws before the commit, destroying the transaction rolls back
        // both the order and the binding update.
        auto tx = core::with_context("begin update_issuance_order_status tx",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        update_issuance_order_status(*tx, order_id, status, cert_serial, error_message);
        core::with_context("commit update_issuance_order_status tx", [&] { tx->commit(); });
    });
}

// Empty when no order has this id; text that is not a UUID throws instead.
std::optional<IssuanceOrderRow> get_issuance_order(Pool& pool, const std::string& order_id) {
    const std::string id = parse_order_id(order_id);
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return core::with_context("get_issuance_order",
                                  [&] { return select_one(tx, "id = $1", id); });
    });
}

}  // namespace db::issuance
