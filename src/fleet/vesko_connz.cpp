/*
 * Polls a NATS monitoring endpoint on a thread of its own and records the address each client
 * certificate was seen at. A cycle resolves the URL, fetches the connection list page by page,
 * reduces each page to fingerprint and address pairs, and writes them all with one database call
 * at the end. Nothing is kept between cycles, so a changed URL is picked up by the next one and a
 * failed cycle costs only its own update.
 */
#include "fleet/vesko_connz.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runtime/config.hpp"
#include "core/json/read.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/fleet/agents.hpp"
#include "db/settings/settings.hpp"
#include "http/client.hpp"

namespace vesko_connz {

namespace {

constexpr std::string_view kTarget = "vesko_connz";
// Six groups of four hex digits with their colons make 30 characters, and a dotted IPv4 tail adds
// up to 15.
constexpr std::size_t kMaxAddressLength = 45;
constexpr auto kPause = std::chrono::seconds(60);
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// A page of connections, each well under 2 KiB with its peer certificates.
constexpr std::size_t kPageConnections = 256;
// Spread over 256 connections, 2 MiB leaves 8 KiB for each on average, four times the size
// expected above.
constexpr std::size_t kPageBodyLimit = 2 * 1024 * 1024;

}  // namespace

const json::Record<ConnzPeerCert>& json_description(json::tag<ConnzPeerCert>) {
    static const auto d = json::Record<ConnzPeerCert>("ConnzPeerCert")
                              .optional("cert_sha256", &ConnzPeerCert::cert_sha256);
    return d;
}
const json::Record<ConnzConnection>& json_description(json::tag<ConnzConnection>) {
    using T = ConnzConnection;
    static const auto d = json::Record<T>("ConnzConnection")
                              .optional("ip", &T::ip)
                              .defaulted("tls_peer_certs", &T::tls_peer_certs);
    return d;
}
const json::Record<ConnzResponse>& json_description(json::tag<ConnzResponse>) {
    using T = ConnzResponse;
    static const auto d = json::Record<T>("ConnzResponse")
                              .defaulted("connections", &T::connections)
                              .optional("total", &T::total);
    return d;
}

ConnzResponse read_connz(std::string_view body) {
    try {
        return json::parse<ConnzResponse>(body);
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context("connz: response is not the expected JSON shape");
    }
}

namespace {

std::vector<ObservedAddress> addresses_of(const ConnzResponse& r) {
    std::vector<ObservedAddress> out;
    for (const auto& c : r.connections) {
        if (!c.ip || c.ip->empty()) continue;
        // Takes the first certificate that has a hash, not simply the first certificate.
        // Connections without an address or a hash are skipped silently, as they cannot be tied to
        // a Vesko. Repeated fingerprints are kept, in the order of the answer.
        const std::string* sha = nullptr;
        for (const auto& p : c.tls_peer_certs)
            if (p.cert_sha256) {
                sha = &*p.cert_sha256;
                break;
            }
        if (!sha || sha->empty()) continue;
        // No address is longer (an IPv6 text with an IPv4 tail): a longer
        // one is not an address, and must not spoil the others' update.
        if (c.ip->size() > kMaxAddressLength) {
            logging::warn(kTarget, "connz: connection address too long - dropped",
                          {{"fingerprint", core::ascii_lower(*sha)}, {"length", c.ip->size()}});
            continue;
        }
        out.push_back({core::ascii_lower(*sha), *c.ip});
    }
    return out;
}

}  // namespace

std::vector<ObservedAddress> observed_addresses(std::string_view body) {
    return addresses_of(read_connz(body));
}

std::optional<std::string> monitor_url(db::Pool& pool) {
    if (const char* v = std::getenv("KORVANE_VESKO_NATS_MONITOR_URL"); v && *v)
        return std::string(v);
    try {
        // A setting that cannot be read counts as absent: the cycle is skipped and the next one
        // tries again.
        auto s = db::settings::get_setting(pool, "vesko_nats_monitor_url");
        if (s && !s->empty()) return s;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::uint64_t poll_once(db::Pool& pool, const std::string& base_url) {
    // Trailing slashes are dropped so that a base ending in "/" does not produce "//connz".
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/connz?auth=1";
    const std::string first = url + "&limit=" + std::to_string(kPageConnections);
    auto client = core::with_context("connz: build http client", [&] {
        http_client::ClientOptions o;
        o.connect_timeout = kRequestTimeout;
        o.total_timeout = kRequestTimeout;
        // Pages are asked for at kPageConnections; a longer answer is not
        // the monitor's and is refused, not cut.
        o.body_limit = kPageBodyLimit;
        o.refuse_oversize = true;
        return http_client::Client(o);
    });
    std::vector<ObservedAddress> observed;
    // The server answers a page at a time (1024 connections by default):
    // fetch the following pages while its total says there are more.
    std::uint64_t read = 0;
    std::string next = first;
    while (true) {
        auto res = core::with_context("connz: GET " + next, [&] { return client.get(next); });
        if (res.status >= 400) throw core::Error("connz: endpoint returned an error status");
        auto page = read_connz(core::to_valid_utf8(res.body));
        auto found = addresses_of(page);
        observed.insert(observed.end(), found.begin(), found.end());
        // Counts connections, not the addresses found in them, because the server's offset does
        // too. With a total of 600 the requests use offsets 0, 256 and 512, and the last 88 bring
        // the count to 600. A missing total ends the loop after one page, and an empty page ends
        // it even if the total promises more.
        read += page.connections.size();
        if (!page.total || *page.total <= read || page.connections.empty()) break;
        next = url + "&offset=" + std::to_string(read) +
               "&limit=" + std::to_string(std::min(page.connections.size(), kPageConnections));
    }
    if (observed.empty()) return 0;
    // The two lists are parallel: the fingerprint at an index belongs to the ip at the same index,
    // so they must grow together. The strings are moved out, which leaves observed unusable
    // afterwards.
    std::vector<std::string> fingerprints, ips;
    for (auto& o : observed) {
        fingerprints.push_back(std::move(o.fingerprint));
        ips.push_back(std::move(o.ip));
    }
    return db::agents::record_connected_from(pool, fingerprints, ips);
}

void poll_cycle(db::Pool& pool) {
    auto url = monitor_url(pool);
    if (!url) return;
    // An exception that left the thread's function would end the process, so a failed poll stops
    // here. The error text needs masking as well as the URL field, because poll_once puts the
    // requested URL into its context.
    try {
        auto matched = poll_once(pool, *url);
        logging::debug(kTarget, "connz: recorded Vesko connection addresses",
                       {{"matched", matched}});
    } catch (const std::exception& e) {
        // The URL may carry a password: logged masked.
        logging::warn(
            kTarget, "connz: poll failed",
            {{"error", http_client::redact_url(e.what(), *url)}, {"url", config::mask_url(*url)}});
    }
}

// The thread is detached and never joined; the lambda keeps its own copy of the state pointer. The
// pool must be set before this call, as it is dereferenced without a test.
void spawn(AppStatePtr state) {
    std::thread([state] {
        while (true) {
            poll_cycle(*state->pool);
            std::this_thread::sleep_for(kPause);
        }
    }).detach();
}

}  // namespace vesko_connz
