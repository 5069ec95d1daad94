#include "ca/ocsp_cache.hpp"

#include <algorithm>

namespace ca {
namespace {

std::string_view key_of(std::span<const std::uint8_t> request) {
    return {reinterpret_cast<const char*>(request.data()), request.size()};
}

std::atomic<std::uint64_t> next_cache_id{1};

// An answer a thread found, kept on that thread.
struct NearAnswer {
    std::uint64_t cache = 0;  // the id of the cache it came from; 0: none
    std::uint64_t epoch = 0;  // the cache's epoch read before it was found
    OcspAnswerCache::Clock::time_point expires{};
    std::string request;
    std::shared_ptr<const OcspAnswerCache::Bytes> answer;
};
constexpr std::size_t kNearAnswers = 16;
thread_local std::array<NearAnswer, kNearAnswers> near_answers;

void copy_to(const OcspAnswerCache::Bytes& answer, std::string& out) {
    out.assign(reinterpret_cast<const char*>(answer.data()), answer.size());
}

}  // namespace

OcspAnswerCache::OcspAnswerCache(std::chrono::seconds ttl, std::size_t capacity)
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)),
      ttl_(ttl),
      shard_capacity_(std::max<std::size_t>(1, capacity / kShards)) {}

OcspAnswerCache::Shard& OcspAnswerCache::shard_for(std::size_t hash) const {
    // The high bits pick the shard; the map buckets by the low ones.
    return shards_[(hash >> 56) % kShards];
}

bool OcspAnswerCache::find_into(std::span<const std::uint8_t> request, std::string& out) const {
    const auto key = key_of(request);
    const std::size_t hash = Hash{}(key);
    const auto now = Clock::now();
    // Read before the shared lookup: a drop or clear from here on bumps it
    // again once it is done, which makes what is kept below stale.
    const auto seen = epoch();
    auto& near = near_answers[hash % kNearAnswers];
    if (near.cache == id_ && near.epoch == seen && near.expires > now && near.request == key) {
        copy_to(*near.answer, out);
        return true;
    }
    std::shared_ptr<const Bytes> answer;
    Clock::time_point expires;
    {
        auto& s = shard_for(hash);
        std::shared_lock lock(s.mu);
        auto it = s.entries.find(key);
        if (it == s.entries.end() || it->second.expires <= now) return false;
        answer = it->second.answer;
        expires = it->second.expires;
    }
    copy_to(*answer, out);
    near.cache = id_;
    near.epoch = seen;
    near.expires = expires;
    near.request.assign(key);
    near.answer = std::move(answer);
    return true;
}

std::shared_ptr<const OcspAnswerCache::Bytes> OcspAnswerCache::find(
    std::span<const std::uint8_t> request) const {
    const auto key = key_of(request);
    auto& s = shard_for(Hash{}(key));
    std::shared_lock lock(s.mu);
    auto it = s.entries.find(key);
    // An expired answer stays until store() replaces it or a sweep drops it.
    if (it == s.entries.end() || it->second.expires <= Clock::now()) return nullptr;
    return it->second.answer;
}

void OcspAnswerCache::store(std::span<const std::uint8_t> request, std::string serial,
                            Bytes answer, std::uint64_t epoch_before_status) {
    const auto key = key_of(request);
    auto& s = shard_for(Hash{}(key));
    const auto now = Clock::now();
    auto shared = std::make_shared<const Bytes>(std::move(answer));
    std::unique_lock lock(s.mu);
    // drop_serial bumps the epoch before it takes the shard locks, so a
    // status read before a revocation is caught here or dropped there.
    if (epoch() != epoch_before_status) return;
    if (s.entries.size() >= shard_capacity_ && !s.entries.contains(key)) {
        // Full of distinct serials: sweep at most once a second, else keep
        // what is there rather than churn.
        if (now - s.last_sweep < std::chrono::seconds(1)) return;
        s.last_sweep = now;
        std::erase_if(s.entries, [&](const auto& kv) { return kv.second.expires <= now; });
        if (s.entries.size() >= shard_capacity_) return;
    }
    s.entries.insert_or_assign(std::string(key),
                               Entry{std::move(serial), std::move(shared), now + ttl_});
}

void OcspAnswerCache::drop_serial(std::string_view serial) {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        std::erase_if(s.entries, [&](const auto& kv) { return kv.second.serial == serial; });
    }
    // What a thread found while the answers were going is not kept on.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
}

void OcspAnswerCache::clear() {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        s.entries.clear();
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t OcspAnswerCache::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mu);
        n += s.entries.size();
    }
    return n;
}

}  // namespace ca
