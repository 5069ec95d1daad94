#pragma once
// Google Cloud DNS v1 as a service account: each operation signs an RS256
// assertion, trades it for an access token (RFC 7523) and calls the API.
// No token is cached.
#include <nlohmann/json.hpp>

#include "dns/provider.hpp"
#include "http/client.hpp"

namespace dns_providers {

inline constexpr const char* kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr const char* kCloudDnsBase = "https://dns.googleapis.com";
inline constexpr const char* kCloudDnsScope =
    "https://www.googleapis.com/auth/ndev.clouddns.readwrite";

class GcloudDns : public DnsProvider {
  public:
    // Fails with "invalid service account JSON: " and the position only.
    GcloudDns(std::string project_id, std::string managed_zone,
              const std::string& service_account_json, std::string api_base = kCloudDnsBase,
              std::string token_url = kGoogleTokenUrl);
    void health_check() const override;
    void set_txt_records(const std::string& name,
                         const std::vector<std::string>& values) const override;
    void clear_txt_record(const std::string& name, const std::string& value) const override;
    bool can_hold_multiple_txt_values() const override { return false; }

    // The signed assertion for `iat` (seconds since the epoch).
    std::string assertion(long long iat) const;
    std::string get_access_token() const;

  private:
    http_client::HttpResponse call(const std::string& method, const std::string& path,
                                   const std::string& token, const std::string& body = {}) const;
    std::string zone_path() const;
    std::string zone_key() const;  // names the managed zone for RecordSetLock
    std::string project_id_, managed_zone_;
    nlohmann::json account_;
    std::string api_base_, token_url_;
    http_client::Client http_;
};

}  // namespace dns_providers
