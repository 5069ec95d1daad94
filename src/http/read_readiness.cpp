#include "http/read_readiness.hpp"

#include <boost/version.hpp>

#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IOCP) && \
    !defined(BOOST_ASIO_DISABLE_EPOLL)
#define KORVANE_READ_READINESS 1
#include <boost/asio/detail/epoll_reactor.hpp>
#endif

namespace http {

#ifdef KORVANE_READ_READINESS
namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
using State = Reactor::descriptor_state;
using tcp = boost::asio::ip::tcp;

// The per-socket fields are private to the reactor. An explicit
// instantiation may name private members ([temp.explicit]); each tag's
// friend hands out the pointer to its member. Bound to the one Boost
// release whose layout this was written for (the #if above).
template <class Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct EventsOf {
    using type = uint32_t State::*;
    friend type member_of(EventsOf);
};
struct QueuesOf {
    using type = detail::op_queue<detail::reactor_op> (State::*)[Reactor::max_ops];
    friend type member_of(QueuesOf);
};
struct SpeculativeOf {
    using type = bool (State::*)[Reactor::max_ops];
    friend type member_of(SpeculativeOf);
};
template struct Expose<EventsOf, &State::registered_events_>;
template struct Expose<QueuesOf, &State::op_queue_>;
template struct Expose<SpeculativeOf, &State::try_speculative_>;

// The socket's implementation is a protected member of basic_socket.
struct SocketAccess : tcp::socket {
    static State* state(tcp::socket& s) {
        return (s.*&SocketAccess::impl_).get_implementation().reactor_data_;
    }
};

}  // namespace

bool read_readiness_known() {
    return true;
}

bool read_waits_alone(tcp::socket& s) {
    State* d = SocketAccess::state(s);
    if (!d) return false;
    const auto& queues = d->*member_of(QueuesOf{});
    return !queues[Reactor::read_op].empty() && queues[Reactor::write_op].empty() &&
           queues[Reactor::except_op].empty();
}

void note_read_emptied(tcp::socket& s) {
    State* d = SocketAccess::state(s);
    if (!d) return;  // closed meanwhile
    // A descriptor epoll does not watch gets no event to set the flag back.
    if ((d->*member_of(EventsOf{})) == 0) return;
    (d->*member_of(SpeculativeOf{}))[Reactor::read_op] = false;
}

#else

bool read_readiness_known() {
    return false;
}
bool read_waits_alone(boost::asio::ip::tcp::socket&) {
    return false;
}
void note_read_emptied(boost::asio::ip::tcp::socket&) {}

#endif

}  // namespace http
