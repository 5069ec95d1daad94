#pragma once
// The Ostrel's own signed ACME requests on an account's stored key: the ARI
// replacement notice, revocation, and the renewal-information query. A
// nonce is fetched for every request and used once; nothing retries here.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/client.hpp"

namespace acme {

struct AcmeDirectoryDocument {
    std::string new_nonce;
    std::optional<std::string> renewal_info, revoke_cert;
};

struct RenewalInfoResult {
    std::string window_start, window_end;  // canonical UTC
    std::optional<std::string> explanation_url;
    std::chrono::seconds retry_after{0};
};

AcmeDirectoryDocument fetch_directory_document(const AcmeClient& client);
http_client::HttpResponse signed_post(const AcmeClient& client, const std::string& url,
                                      const nlohmann::ordered_json& payload);
RenewalInfoResult renewal_info(const AcmeClient& client, const std::string& cert_id);
void mark_certificate_replaced(const AcmeClient& client, const std::string& cert_id);
// Throws AcmeTransientError for failures worth trying again later.
void revoke_cert(const AcmeClient& client, const std::string& cert_pem,
                 const std::optional<std::string>& reason);
std::optional<int> revocation_reason_code(const std::string& reason);

}  // namespace acme
