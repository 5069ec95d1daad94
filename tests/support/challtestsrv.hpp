#pragma once
// Debian's pebble-challtestsrv as a mock DNS server on a loopback port of its
// own, with its management API to add and remove TXT and CAA data. NS
// queries are not implemented there, so name-server discovery falls back to
// the resolver. Stopped by pid.
#include <memory>
#include <string>
#include <vector>

#include "support/ostrel_process.hpp"

namespace testsupport {

bool challtestsrv_available();

class ChallTestSrv {
  public:
    ChallTestSrv();
    ~ChallTestSrv();
    unsigned short dns_port() const { return dns_port_; }
    std::string dns_address() const { return "127.0.0.1:" + std::to_string(dns_port_); }

    void set_txt(const std::string& host, const std::string& value);
    void clear_txt(const std::string& host);
    // CAA records as (tag, value), flags 0.
    void add_caa(const std::string& host,
                 const std::vector<std::pair<std::string, std::string>>& policies);
    // Every query for the host is answered SERVFAIL.
    void set_servfail(const std::string& host);

  private:
    void post(const std::string& path, const std::string& body);
    bool start();
    unsigned short dns_port_ = 0, management_port_ = 0;
    std::unique_ptr<OstrelProcess> process_;
};

// The two views of DNS a test needs: the Ostrel's resolver and the CA's.
// Writes go to both unless asked otherwise.
struct DnsFixture {
    ChallTestSrv ostrel_view;
    ChallTestSrv ca_view;
    void set_txt(const std::string& host, const std::string& value) {
        ostrel_view.set_txt(host, value);
        ca_view.set_txt(host, value);
    }
    void clear_txt(const std::string& host) {
        ostrel_view.clear_txt(host);
        ca_view.clear_txt(host);
    }
    void add_caa(const std::string& host,
                 const std::vector<std::pair<std::string, std::string>>& policies) {
        ostrel_view.add_caa(host, policies);
        ca_view.add_caa(host, policies);
    }
};

}  // namespace testsupport
