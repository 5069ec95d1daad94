#include "db/audit.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace db::audit {
namespace {

// Stand-in until the shared UUID helper lands.
std::string new_uuid_v4() {
    auto b = crypto::random_bytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace

std::string insert_audit(Pool& pool, const std::string& event_type, const Opt& actor,
                         const Opt& target_id, const Opt& detail, const Opt& policy_version,
                         const Opt& cert_serial, const Opt& identity_id, const Opt& profile_version,
                         const Opt& binding_id) {
    return core::with_context("insert_audit", [&] {
        auto id = new_uuid_v4();
        auto created_at = core::now_iso();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
                "policy_version, cert_serial, identity_id, profile_version, binding_id) VALUES "
                "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                id, event_type, actor, target_id, detail, created_at, policy_version, cert_serial,
                identity_id, profile_version, binding_id);
        });
        return id;
    });
}

}  // namespace db::audit
