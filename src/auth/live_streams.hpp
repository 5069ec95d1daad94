#pragma once
// The live event streams each signed-in session holds open, so that the end
// of a session (logout, a password reset, the user's deletion) ends them,
// and so that one session cannot open them without bound.
//
// Threading: any thread. A stream's end is whatever it registered; the
// registry calls it without holding its own lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace auth {

class LiveStreams;

// One open stream's place in the registry; dropping it leaves the registry.
class LiveStream {
  public:
    LiveStream(std::shared_ptr<LiveStreams> registry, std::uint64_t id);
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // What ends the stream; called at once when its session already ended.
    void on_end(std::function<void()> end);
    // Called by the registry when the stream's session ends.
    void end();

  private:
    std::shared_ptr<LiveStreams> registry_;
    std::uint64_t id_;
    std::mutex m_;
    std::function<void()> end_;
    bool ended_ = false;
};

class LiveStreams : public std::enable_shared_from_this<LiveStreams> {
  public:
    // A browser opens one per tab; more than this per session is no browser.
    static constexpr std::size_t kPerSession = 8;

    // A place for a new stream of the session, none when it holds kPerSession.
    std::shared_ptr<LiveStream> open(const std::string& session_hash, const std::string& user_id);

    // Ends the streams of one session, or of every session of a user.
    void end_session(const std::string& session_hash);
    void end_user(const std::string& user_id);

  private:
    friend class LiveStream;
    struct Entry {
        std::string session_hash;
        std::string user_id;
        std::weak_ptr<LiveStream> stream;
    };
    void remove(std::uint64_t id);
    template <class Match>
    void end_where(Match match);

    std::mutex m_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace auth
