/*
 * Brings the built-in CA up from its key directory and the database, then keeps the version
 * history in step with the intermediate it runs. The first function fills the CA and returns it
 * behind a lock; the second reads through that lock, so it comes after. Errors in the first reach
 * the caller, while the second logs them and returns.
 */
#include "ca/startup.hpp"

#include "ca/log.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "db/ca/intermediates.hpp"

namespace ca {

CaLockPtr open_builtin_ca(const std::string& dir, const std::string& passphrase, db::Pool& pool,
                          const std::optional<std::string>& ca_url) {
    auto ca = BuiltinCA::init_persistent(dir, passphrase, pool, ca_url);
    const auto rows = keystore::list_revocations(pool);
    log::log_event(log::Level::info,
                   "Loading " + std::to_string(rows.size()) + " persisted revocations into CA", {});
    ca->load_revocations(rows);
    ca->load_retired_intermediates(
        keystore::list_ca_keys(pool, BuiltinCA::retired_intermediate_id("")), passphrase);
    // After the retired intermediates: a record without a key identifier is
    // matched to the intermediate whose key verifies it.
    ca->load_issued(keystore::list_ca_cert_pems(pool));
    // Wrapped last: the loads above fill the CA before it is shared, so they go without the lock.
    return std::make_shared<CaLock>(std::move(ca));
}

void seed_intermediate_version(db::Pool& pool, const CaLock& lock) {
    try {
        // Certificate and dates are copied out in one read, so they describe the same intermediate
        // and the lock is free during the database work.
        const auto [pem, info] = lock.read([](const BuiltinCA& ca) {
            return std::make_pair(ca.intermediate_cert_pem(), ca.intermediate_cert_info());
        });
        const auto fingerprint = persistence::cert_fingerprint(pem);
        // The history follows the running intermediate: a rotation cut short
        // between its files and its rows, or an older database restored,
        // leaves the rows behind.
        const int version = pool.transaction([&](pqxx::work& tx) {
            const auto active = db::intermediates::get_active_intermediate(tx);
            // 0 means nothing was written, so a restart with an unchanged intermediate logs
            // nothing below.
            if (active && active->key_fingerprint == fingerprint) return 0;
            // With version 3 active under another fingerprint, 4 is inserted and 3 retired in one
            // transaction; with none active, 1 is inserted.
            const int next = active ? active->version + 1 : 1;
            db::intermediates::insert_intermediate_version(
                tx, core::new_uuid_v4(), next, pem, fingerprint,
                core::format_canonical(info.not_before), core::format_canonical(info.not_after),
                core::now_canonical());
            if (active)
                db::intermediates::retire_intermediate(tx, active->version, core::now_canonical());
            return next;
        });
        if (version == 1)
            log::log_event(log::Level::info,
                           "Seeded intermediate CA version 1 into ca_intermediate_versions", {});
        else if (version > 1)
            log::log_event(log::Level::info,
                           "Recorded the running intermediate CA as the active version",
                           {{"version", std::to_string(version)}, {"fingerprint", fingerprint}});
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn, "Failed to seed intermediate CA version (non-fatal)",
                       {{"error", e.what()}});
    }
}

}  // namespace ca
