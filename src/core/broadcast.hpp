#pragma once
// A bounded channel with many receivers (dashboard events, the activity feed).
//
// Every receiver sees every message sent after it subscribed, in order. The
// channel keeps the last `capacity` messages; a receiver that falls further
// behind is told how many it missed and then goes on from the oldest message
// still kept. Sending never blocks and never waits for slow receivers.
//
// Thread safety: senders and receivers may be used from any thread; one
// Receiver object must not be used by two threads at once. A receiver read
// from an event loop (which must not block in recv) asks for a wake-up
// instead: on_send() runs a callback on the sending thread after each send.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace core {

enum class RecvStatus {
    value,   // `value` holds the next message
    lagged,  // `missed` messages were dropped before this receiver read them
    empty,   // nothing arrived (try_recv, or the wait ran out)
    closed,  // every sender is gone and nothing is left to read
};

template <class T>
struct Received {
    RecvStatus status = RecvStatus::empty;
    std::optional<T> value;
    std::uint64_t missed = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> kept;          // the newest messages, oldest first
    std::uint64_t next_seq = 0;  // sequence number the next message gets
    const std::size_t capacity;
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> wakers;
    std::uint64_t next_waker = 1;

    // Under the lock: what to call once it is released.
    std::vector<std::shared_ptr<const std::function<void()>>> wakers_to_call() const {
        std::vector<std::shared_ptr<const std::function<void()>>> out;
        out.reserve(wakers.size());
        for (const auto& [id, w] : wakers) out.push_back(w);
        return out;
    }

    std::uint64_t first_seq() const { return next_seq - kept.size(); }
};
}  // namespace detail

template <class T>
class Broadcast;

template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_), waker_(other.waker_) {
        other.waker_ = 0;
    }
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
            waker_ = other.waker_;
            other.waker_ = 0;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    Received<T> try_recv() {
        std::lock_guard lock(state_->mu);
        return take();
    }

    // Waits up to `timeout` for a message; `empty` when none came.
    template <class Rep, class Period>
    Received<T> recv(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, timeout, [&] { return ready(); });
        return take();
    }

    // Waits until a message arrives or the channel closes.
    Received<T> recv() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return ready(); });
        return take();
    }

    // Calls `wake` after every later send and when the channel closes, on
    // the sending thread and outside the channel's lock, until the receiver
    // is dropped or another callback replaces it. `wake` must be quick and
    // must not touch the channel (post a notification and return).
    void on_send(std::function<void()> wake) {
        std::lock_guard lock(state_->mu);
        if (waker_ == 0) waker_ = state_->next_waker++;
        state_->wakers[waker_] = std::make_shared<const std::function<void()>>(std::move(wake));
    }

  private:
    friend class Broadcast<T>;
    Receiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
        : state_(std::move(s)), next_(next) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            --state_->receivers;
            if (waker_ != 0) state_->wakers.erase(waker_);
        }
        state_.reset();  // may free the state, so never under its own lock
    }
    bool ready() const { return next_ < state_->next_seq || state_->senders == 0; }

    // Under the lock.
    Received<T> take() {
        auto& s = *state_;
        Received<T> r;
        if (next_ < s.first_seq()) {
            r.status = RecvStatus::lagged;
            r.missed = s.first_seq() - next_;
            next_ = s.first_seq();
        } else if (next_ < s.next_seq) {
            r.status = RecvStatus::value;
            r.value = s.kept[static_cast<std::size_t>(next_ - s.first_seq())];
            ++next_;
        } else if (s.senders == 0) {
            r.status = RecvStatus::closed;
        }
        return r;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
    std::uint64_t waker_ = 0;  // 0: no wake-up asked for
};

// The sending side; copies share the channel. The channel closes for its
// receivers when the last copy is destroyed.
template <class T>
class Broadcast {
  public:
    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
        state_->senders = 1;
    }
    Broadcast(const Broadcast& other) : state_(other.state_) {
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    Broadcast& operator=(const Broadcast& other) {
        if (this != &other) {
            Broadcast copy(other);
            std::swap(state_, copy.state_);
        }
        return *this;
    }
    Broadcast(Broadcast&& other) noexcept = default;
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Broadcast() { release(); }

    // Hands the message to every current receiver and returns how many
    // there are; with none it is dropped at once and 0 is returned.
    std::size_t send(T value) {
        std::size_t receivers = 0;
        std::vector<std::shared_ptr<const std::function<void()>>> wake;
        {
            std::lock_guard lock(state_->mu);
            receivers = state_->receivers;
            if (receivers == 0) {
                state_->kept.clear();  // no one can read them any more
                return 0;
            }
            if (state_->kept.size() == state_->capacity) state_->kept.pop_front();
            state_->kept.push_back(std::move(value));
            ++state_->next_seq;
            if (!state_->wakers.empty()) wake = state_->wakers_to_call();
        }
        state_->cv.notify_all();
        for (const auto& w : wake) (*w)();
        return receivers;
    }

    // A receiver that sees every message sent from now on.
    Receiver<T> subscribe() {
        std::lock_guard lock(state_->mu);
        ++state_->receivers;
        return Receiver<T>(state_, state_->next_seq);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mu);
        return state_->receivers;
    }

    std::size_t capacity() const { return state_->capacity; }

  private:
    void release() {
        if (!state_) return;
        std::vector<std::shared_ptr<const std::function<void()>>> wake;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) wake = state_->wakers_to_call();
        }
        state_->cv.notify_all();
        for (const auto& w : wake) (*w)();
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace core
