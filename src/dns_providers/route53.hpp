#pragma once
// Amazon Route 53 (REST API 2013-04-01, XML), every request signed with AWS
// Signature Version 4. One record set holds every value of a name, so
// setting and clearing read it first and write it back whole, one writer
// per record set at a time within the process.
#include <chrono>

#include "dns/provider.hpp"
#include "http/client.hpp"

namespace dns_providers {

inline constexpr const char* kRoute53Host = "route53.amazonaws.com";

class Route53Dns : public DnsProvider {
  public:
    // `api_base` is where requests go (tests); signing always names the
    // Route 53 host.
    Route53Dns(std::string access_key_id, std::string secret_access_key,
               std::string hosted_zone_id, std::string region,
               std::string api_base = std::string("https://") + kRoute53Host);
    void health_check() const override;
    void set_txt_records(const std::string& name,
                         const std::vector<std::string>& values) const override;
    void clear_txt_record(const std::string& name, const std::string& value) const override;

    http_client::HeaderList sigv4_headers(const std::string& method, const std::string& path,
                                          const std::string& query,
                                          const std::string& payload_hash,
                                          std::chrono::system_clock::time_point now) const;
    std::vector<std::string> list_txt_values(const std::string& name) const;

  private:
    http_client::HttpResponse send(const std::string& method, const std::string& path,
                                   const std::string& query, const std::string& body) const;
    std::string rrset_path() const;
    std::string zone_key() const;  // names the hosted zone for RecordSetLock
    std::string access_key_id_, secret_access_key_, hosted_zone_id_, region_, api_base_;
    http_client::Client http_;
};

std::string change_rrset_xml(const std::string& action, const std::string& name,
                             const std::vector<std::string>& quoted_values);
std::vector<std::string> parse_txt_values(const std::string& xml, const std::string& dotted_name);

}  // namespace dns_providers
