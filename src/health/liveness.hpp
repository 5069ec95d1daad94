#pragma once
// A cheap reachability check for a host name an operator just named: does
// it resolve, and does any of its addresses accept a TCP connection? Sends
// no data and performs no TLS handshake.
//
// Blocking (name lookup and connects); run it on the work pool.
#include <cstdint>
#include <string>

namespace liveness {

enum class LivenessStatus { Online, Offline, DnsNotFound };

struct LivenessResult {
    std::string host;
    std::uint16_t port = 0;
    LivenessStatus status = LivenessStatus::Offline;
};

// Tries the resolved addresses in the resolver's order, each with the full
// time limit. Never fails.
LivenessResult probe_host(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace liveness
