#pragma once
// Which network address each Vesko is connected from, learned once a
// minute from the NATS server's monitoring endpoint (/connz?auth=1): a
// connection's client certificate names the Vesko, its ip is recorded in
// agents.last_seen_from_ip. Without a configured endpoint the task idles.
//
// Threading: spawn starts one thread of its own; poll_once blocks on HTTP
// (at most 5 s per request) and one statement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/app_state.hpp"

namespace vesko_connz {

struct ConnzPeerCert {
    std::optional<std::string> cert_sha256;
};
struct ConnzConnection {
    std::optional<std::string> ip;
    std::vector<ConnzPeerCert> tls_peer_certs;
};
struct ConnzResponse {
    std::vector<ConnzConnection> connections;
    // The server's count of all connections; more than one answer's worth
    // means further pages.
    std::optional<std::uint64_t> total;
};

struct ObservedAddress {
    std::string fingerprint;  // cert_sha256, ASCII letters lower-cased
    std::string ip;
    bool operator==(const ObservedAddress&) const = default;
};

// Throws core::Error "connz: response is not the expected JSON shape" around
// the reader's error.
ConnzResponse read_connz(std::string_view body);
std::vector<ObservedAddress> observed_addresses(std::string_view body);

// The base URL: KORVANE_VESKO_NATS_MONITOR_URL when set and not empty,
// else the setting vesko_nats_monitor_url when present and not empty.
std::optional<std::string> monitor_url(db::Pool& pool);

// One poll; the number of agent records changed. Throws core::Error with
// the step's context.
std::uint64_t poll_once(db::Pool& pool, const std::string& base_url);

// One cycle: resolve the URL afresh and poll; a failure is logged at WARN
// with the URL masked.
void poll_cycle(db::Pool& pool);
// Polls at once, then 60 s after each cycle, forever.
void spawn(AppStatePtr state);

}  // namespace vesko_connz
