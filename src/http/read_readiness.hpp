#pragma once
// A keep-alive connection reads, answers and reads again. Asio 1.74 starts
// every read with a recv at once, even right after a read that emptied the
// socket; on a connection whose client waits for our answer that recv finds
// nothing, nearly always, and costs a system call a request. These tell the
// reactor what that earlier read showed: the socket is empty until its next
// readiness event, which sets the reactor's own flag back. The next read
// then waits for that event without asking the kernel first.
//
// Sound only when no readiness event was taken from epoll between the recv
// that emptied the socket and the note: the socket's context is run by one
// thread (http/io_threads), and the caller notes a read's emptying only in
// the completion the reactor runs right after that recv (see WatchedSocket
// in server.cpp). Where the reactor is not the one these know
// (another Boost, another platform), they do nothing and every read starts
// with a recv, as Asio does.
//
// Both are called only on the thread that runs the socket's context, its
// only thread: they read and set the reactor's state without its lock.
#include <boost/asio/ip/tcp.hpp>

namespace http {

// Whether this build reaches the reactor's per-socket state.
bool read_readiness_known();

// Right after a read was started on `s`: whether it waits in the reactor's
// queue, so that the reactor itself will perform it on an event (a read that
// finished at once completes later, after other work and epoll passes).
// Also false if anything but reads waits on `s`.
bool read_waits_alone(boost::asio::ip::tcp::socket& s);

// The read that just completed on `s` came back short from a recv performed
// by the reactor, with no epoll pass since: the socket is empty.
void note_read_emptied(boost::asio::ip::tcp::socket& s);

}  // namespace http
