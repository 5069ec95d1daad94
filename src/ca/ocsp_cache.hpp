#pragma once
// Signed OCSP answers kept for a short while, keyed by the request's DER, so
// that a responder under load signs once per request form instead of once
// per request. Only nonce-free requests are kept (a nonce must be echoed).
//
// Revocation takes effect at once: drop_serial() removes the answers for a
// serial before it returns, and an answer signed from a status read before
// that call is never stored afterwards (the epoch check in store()).
//
// Threading: every member may be called from any thread; the map is split
// into shards with a read-write lock each, so lookups of one hot answer from
// many threads do not wait for each other. find_into() also keeps the last
// answers a thread found on that thread: a hot answer is then served with no
// lock and no reference count that every thread writes, checked against the
// epoch (bumped before and after every drop and clear) and its expiry.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ca {

class OcspAnswerCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    explicit OcspAnswerCache(std::chrono::seconds ttl = std::chrono::seconds(60),
                             std::size_t capacity = 65536);

    // The kept answer is shared, so the lookup holds the shard's lock only
    // for the search, not for a copy.
    std::shared_ptr<const Bytes> find(std::span<const std::uint8_t> request) const;
    // The kept answer copied into `out` (replacing what it held); false, and
    // `out` as it was, when there is none.
    bool find_into(std::span<const std::uint8_t> request, std::string& out) const;
    // Read before the certificate status is looked up; store() keeps the
    // answer only when no revocation or clear() came in between.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    void store(std::span<const std::uint8_t> request, std::string serial, Bytes answer,
               std::uint64_t epoch_before_status);
    // `serial` in the form of core::canonical_serial.
    void drop_serial(std::string_view serial);
    void clear();
    std::size_t size() const;

  private:
    struct Entry {
        std::string serial;
        std::shared_ptr<const Bytes> answer;
        Clock::time_point expires;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
        Clock::time_point last_sweep{};
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_for(std::size_t hash) const;

    // Tells this cache's answers kept on a thread from another cache's.
    const std::uint64_t id_;
    std::chrono::seconds ttl_;
    std::size_t shard_capacity_;
    std::atomic<std::uint64_t> epoch_{0};
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace ca
