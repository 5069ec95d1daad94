#include "ca/startup.hpp"

#include "ca/log.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "db/intermediates.hpp"

namespace ca {

CaLockPtr open_builtin_ca(const std::string& dir, const std::string& passphrase, db::Pool& pool,
                          const std::optional<std::string>& ca_url) {
    auto ca = BuiltinCA::init_persistent(dir, passphrase, pool, ca_url);
    const auto rows = keystore::list_revocations(pool);
    log::log_event(log::Level::info,
                   "Loading " + std::to_string(rows.size()) + " persisted revocations into CA", {});
    ca->load_revocations(rows);
    return std::make_shared<CaLock>(std::move(ca));
}

void seed_intermediate_version(db::Pool& pool, const CaLock& lock) {
    try {
        if (db::intermediates::get_active_intermediate(pool)) return;
        const auto [pem, info] = lock.read([](const BuiltinCA& ca) {
            return std::make_pair(ca.intermediate_cert_pem(), ca.intermediate_cert_info());
        });
        db::intermediates::insert_intermediate_version(
            pool, core::new_uuid_v4(), 1, pem, persistence::cert_fingerprint(pem),
            core::format_canonical(info.not_before), core::format_canonical(info.not_after),
            core::now_canonical());
        log::log_event(log::Level::info,
                       "Seeded intermediate CA version 1 into ca_intermediate_versions", {});
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn, "Failed to seed intermediate CA version (non-fatal)",
                       {{"error", e.what()}});
    }
}

}  // namespace ca
