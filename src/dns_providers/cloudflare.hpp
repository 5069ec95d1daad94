/*
 * Declares the Cloudflare client, whose overrides share one private request function and hold no
 * state that changes between calls apart from what the HTTP client keeps.
 */
#pragma once
// Cloudflare API v4: TXT records of one zone, bearer token.
#include "dns/provider.hpp"
#include "http/client.hpp"

namespace dns_providers {

inline constexpr const char* kCloudflareApiBase = "https://api.cloudflare.com/client/v4";

class CloudflareDns : public DnsProvider {
  public:
    // `api_base` is put directly before paths that start with "/", so it should carry no trailing
    // slash.
    CloudflareDns(std::string api_token, std::string zone_id,
                  std::string api_base = kCloudflareApiBase);
    void health_check() const override;
    void set_txt_records(const std::string& name,
                         const std::vector<std::string>& values) const override;
    void clear_txt_record(const std::string& name, const std::string& value) const override;

  private:
    http_client::HttpResponse send(const std::string& method, const std::string& path,
                                   const std::string& body = {}) const;
    std::string api_token_, zone_id_, api_base_;
    http_client::Client http_;
};

}  // namespace dns_providers
