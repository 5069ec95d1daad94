/*
 * Tracks open streams by id and ends those of a session or user on demand. A caller opens a place,
 * keeps the returned pointer for as long as the stream lives, and registers its callback with
 * on_end; destruction removes the entry. The registry holds weak pointers only, while each stream
 * keeps the registry alive.
 */
#include "auth/live_streams.hpp"

#include <utility>
#include <vector>

namespace auth {

LiveStream::LiveStream(std::shared_ptr<LiveStreams> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

LiveStream::~LiveStream() {
    registry_->remove(id_);
}

void LiveStream::on_end(std::function<void()> end) {
    bool now = false;
    {
        const std::lock_guard lock(m_);
        end_ = std::move(end);
        // Stored and read under one lock, so whichever of on_end and end comes second runs the
        // callback, outside the lock.
        now = ended_;
    }
    if (now) end_();
}

void LiveStream::end() {
    std::function<void()> end;
    {
        const std::lock_guard lock(m_);
        if (ended_) return;
        ended_ = true;
        end = end_;
    }
    if (end) end();
}

std::shared_ptr<LiveStream> LiveStreams::open(const std::string& session_hash,
                                              const std::string& user_id) {
    const std::lock_guard lock(m_);
    std::size_t held = 0;
    for (const auto& [id, e] : entries_) held += e.session_hash == session_hash ? 1 : 0;
    // With eight entries held the ninth open returns null; a stream counts until it is destroyed,
    // even after end.
    if (held >= kPerSession) return nullptr;
    const auto id = next_id_++;
    auto stream = std::make_shared<LiveStream>(shared_from_this(), id);
    entries_.emplace(id, Entry{session_hash, user_id, stream});
    return stream;
}

void LiveStreams::remove(std::uint64_t id) {
    const std::lock_guard lock(m_);
    entries_.erase(id);
}

template <class Match>
void LiveStreams::end_where(Match match) {
    // Declared outside the locked block: dropping a last reference runs ~LiveStream, whose remove
    // takes the same mutex and would deadlock.
    std::vector<std::shared_ptr<LiveStream>> ending;
    {
        const std::lock_guard lock(m_);
        for (const auto& [id, e] : entries_)
            if (match(e))
                if (auto s = e.stream.lock()) ending.push_back(std::move(s));
    }
    for (const auto& s : ending) s->end();
}

void LiveStreams::end_session(const std::string& session_hash) {
    end_where([&](const Entry& e) { return e.session_hash == session_hash; });
}

void LiveStreams::end_user(const std::string& user_id) {
    end_where([&](const Entry& e) { return e.user_id == user_id; });
}

}  // namespace auth
