#pragma once
// A cheap reachability check for a host name an operator just named: does
// it resolve, and does any of its addresses accept a TCP connection? Sends
// no data and performs no TLS handshake.
//
// Blocking (name lookup and connects); run it on the work pool.
#include <cstdint>
#include <string>

namespace liveness {

// Refused: every address the name gave is one no outgoing connection may
// reach (link-local, unspecified, multicast, broadcast).
enum class LivenessStatus { Online, Offline, DnsNotFound, Refused };

struct LivenessResult {
    std::string host;
    std::uint16_t port = 0;
    LivenessStatus status = LivenessStatus::Offline;
    std::string refused;  // why the first refused address was not dialled
};

// Tries the resolved addresses in the resolver's order, each with the full
// time limit, skipping those the outgoing address rule refuses. Never fails.
LivenessResult probe_host(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace liveness
