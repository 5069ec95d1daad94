#pragma once
// Debian's knotd as an authoritative DNS server for tests: its own config,
// zone file, rundir and pid file in a temporary directory, one loopback
// address and port, records changed through knotc zone transactions.
// Stopped by pid.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ostrel_process.hpp"

namespace testsupport {

bool knotd_available();

// A port free for UDP and TCP on every one of `addresses` a moment ago.
std::uint16_t free_dns_port(const std::vector<std::string>& addresses);

class KnotServer {
  public:
    // Serves `zone` from `zone_body` (zone-file text, origin and default TTL
    // set) on `address`:`port`.
    KnotServer(std::string address, std::uint16_t port, std::string zone,
               const std::string& zone_body);
    ~KnotServer();
    KnotServer(const KnotServer&) = delete;
    KnotServer& operator=(const KnotServer&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    // Replaces every record of `type` at `owner` (relative to the zone, or
    // absolute with a trailing dot) with `rdata` (zone-file form); an empty
    // list removes them.
    void set_records(const std::string& owner, const std::string& type,
                     const std::vector<std::string>& rdata);
    // TXT values, each one character-string.
    void set_txt(const std::string& owner, const std::vector<std::string>& values);

  private:
    void knotc(const std::vector<std::string>& args) const;
    std::string address_, zone_, dir_;
    std::uint16_t port_;
    std::unique_ptr<OstrelProcess> process_;
};

}  // namespace testsupport

#define KORVANE_REQUIRE_KNOT()                                       \
    do {                                                             \
        if (!::testsupport::knotd_available())                       \
            GTEST_SKIP() << "knot is not installed";                 \
    } while (0)
