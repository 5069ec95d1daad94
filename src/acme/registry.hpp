#pragma once
// The one shared cache of open ACME accounts, keyed by (e-mail, provider id,
// staging flag). The map lock is held only for a lookup or an insertion;
// each cached client has its own mutex, which its user holds for the whole
// of one operation on the account (an order with its propagation wait and
// polls), so users of one account take turns and other accounts run freely.
//
// The first opening of a triple is serialised: concurrent first users wait
// for the one opening and receive its client, so one account is registered,
// not one per caller. An account registered but not stored is kept here and
// stored by the next caller instead of registering another.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "acme/client.hpp"

namespace acme {

// The account that ordered a certificate, kept in a renewal's metadata.
struct AcmeAccountRef {
    std::string email;
    std::string provider_id;
    bool staging = false;
    std::string account_key() const { return composite_account_key(email, provider_id, staging); }
};

struct SharedAcmeClient {
    explicit SharedAcmeClient(AcmeClient c) : client(std::move(c)) {}
    std::mutex mutex;  // held for one whole operation on the account
    AcmeClient client;
    // Guarded by `mutex`: the stored account was deleted, so this client
    // must not be used for another order.
    bool retired = false;
};
using SharedAcmeClientPtr = std::shared_ptr<SharedAcmeClient>;

class AcmeClientRegistry {
  public:
    AcmeClientRegistry(db::PoolPtr pool, std::string ca_passphrase);

    // Cached client, or the account opened (registered when not stored).
    SharedAcmeClientPtr get_client(const std::string& email, const std::string& provider_id,
                                   bool staging);
    // Cached client, or the stored account restored; never registers.
    SharedAcmeClientPtr restore_client(const AcmeAccountRef& ref);
    void evict(const std::string& email, const std::string& provider_id, bool staging);

    std::size_t size() const;

  private:
    using Key = std::tuple<std::string, std::string, bool>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    // The first opening of one triple; its mutex is held while it runs.
    struct Opening {
        std::mutex mutex;
        std::optional<AcmeClient> unstored;  // registered, storing failed
    };
    SharedAcmeClientPtr lookup(const Key& key) const;
    SharedAcmeClientPtr insert(const Key& key, AcmeClient client);
    std::shared_ptr<Opening> opening(const Key& key);
    template <class Open>
    SharedAcmeClientPtr open_once(const Key& key, Open&& open);
    providers::AcmeProviderRow provider(const std::string& id) const;

    db::PoolPtr pool_;
    std::string ca_passphrase_;
    mutable std::mutex map_mutex_;
    std::unordered_map<Key, SharedAcmeClientPtr, KeyHash> clients_;
    std::unordered_map<Key, std::shared_ptr<Opening>, KeyHash> openings_;
};

}  // namespace acme
