/*
 * Turns an e-mail, provider id and staging flag into one shared client, taken from the map or made
 * by opening the account. Two kinds of lock work together: map_mutex_ guards both maps for short
 * steps, while the mutex of an Opening covers the slow work for one triple. Where both are held,
 * the Opening's mutex is taken first, and that order must stay.
 */
#include "acme/registry.hpp"

#include <functional>

namespace acme {

AcmeClientRegistry::AcmeClientRegistry(db::PoolPtr pool, std::string ca_passphrase)
    : pool_(std::move(pool)), ca_passphrase_(std::move(ca_passphrase)) {}

// Mixes the two strings so that swapping them changes the hash. The flag flips only the lowest
// bit, which is enough to part staging from production.
std::size_t AcmeClientRegistry::KeyHash::operator()(const Key& k) const {
    const std::hash<std::string> h;
    std::size_t seed = h(std::get<0>(k));
    seed ^= h(std::get<1>(k)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed ^ static_cast<std::size_t>(std::get<2>(k));
}

SharedAcmeClientPtr AcmeClientRegistry::lookup(const Key& key) const {
    std::lock_guard lock(map_mutex_);
    auto it = clients_.find(key);
    return it == clients_.end() ? nullptr : it->second;
}

// The client is built before the lock is taken. An entry already under the key is replaced, and
// holders of the old pointer keep their object.
SharedAcmeClientPtr AcmeClientRegistry::insert(const Key& key, AcmeClient client) {
    auto shared = std::make_shared<SharedAcmeClient>(std::move(client));
    std::lock_guard lock(map_mutex_);
    clients_[key] = shared;
    return shared;
}

std::shared_ptr<AcmeClientRegistry::Opening> AcmeClientRegistry::opening(const Key& key) {
    std::lock_guard lock(map_mutex_);
    auto& slot = openings_[key];
    if (!slot) slot = std::make_shared<Opening>();
    return slot;
}

// Runs `open` for a triple not cached, one caller at a time: a caller that
// waited finds the client the first one cached. The map lock is never held
// while `open` talks to the database or the CA.
template <class Open>
SharedAcmeClientPtr AcmeClientRegistry::open_once(const Key& key, Open&& open) {
    // Declared before the guard, so the Opening outlives the unlocking of its mutex even after the
    // map entry is erased.
    auto first = opening(key);
    std::lock_guard turn(first->mutex);
    if (auto hit = lookup(key)) return hit;
    auto shared = insert(key, open(*first));
    std::lock_guard lock(map_mutex_);
    // Reached only on success. If opening throws, the entry stays and carries any unstored account
    // to the next caller.
    openings_.erase(key);
    return shared;
}

providers::AcmeProviderRow AcmeClientRegistry::provider(const std::string& id) const {
    auto row = providers::get(*pool_, id);
    if (!row) throw core::not_found("unknown ACME provider: " + id);
    return std::move(*row);
}

SharedAcmeClientPtr AcmeClientRegistry::get_client(const std::string& email,
                                                   const std::string& provider_id, bool staging) {
    Key key{email, provider_id, staging};
    if (auto hit = lookup(key)) return hit;
    return open_once(key, [&](Opening& opening) {
        // directory_for is called only for its error: a provider without staging fails before an
        // account is opened.
        const auto row = provider(provider_id);
        (void)row.directory_for(staging);
        const auto account_key = composite_account_key(email, provider_id, staging);
        if (opening.unstored) {
            // Registered earlier in this process: store that one, register none.
            opening.unstored->store_registered(*pool_, ca_passphrase_, account_key, row);
            // The account is stored by now. Had storing thrown, unstored would still hold it for
            // another try.
            auto client = std::move(*opening.unstored);
            opening.unstored.reset();
            return client;
        }
        try {
            return AcmeClient::open_account(email, account_key, pool_, ca_passphrase_, row, staging,
                                            false);
        } catch (const AccountNotStoredError& e) {
            opening.unstored = e.registered;
            throw;
        }
    });
}

SharedAcmeClientPtr AcmeClientRegistry::restore_client(const AcmeAccountRef& ref) {
    Key key{ref.email, ref.provider_id, ref.staging};
    if (auto hit = lookup(key)) return hit;
    return open_once(key, [&](Opening&) {
        const auto row = provider(ref.provider_id);
        return AcmeClient::restore_for_provider(*pool_, ca_passphrase_, ref.account_key(),
                                                ref.email, row, ref.staging);
    });
}

// Only the map's reference is dropped; whoever still holds the pointer keeps the client alive.
void AcmeClientRegistry::evict(const std::string& email, const std::string& provider_id,
                               bool staging) {
    SharedAcmeClientPtr dropped;  // released after the lock
    std::lock_guard lock(map_mutex_);
    auto it = clients_.find(Key{email, provider_id, staging});
    if (it == clients_.end()) return;
    dropped = std::move(it->second);
    clients_.erase(it);
}

std::size_t AcmeClientRegistry::size() const {
    std::lock_guard lock(map_mutex_);
    return clients_.size();
}

}  // namespace acme
