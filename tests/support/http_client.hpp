#pragma once
// A small blocking HTTP client for tests (libcurl).
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct HttpResult {
    long status = 0;  // 0 when the request failed
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string error;
    std::string header(const std::string& lower_name) const;
};

struct HttpOptions {
    std::string ca_file;           // trust this CA bundle (TLS)
    std::string client_cert_file;  // PEM client certificate
    std::string client_key_file;
    std::vector<std::string> headers;  // "Name: value"
    long timeout_ms = 10000;
};

HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = {}, const HttpOptions& opts = {});
inline HttpResult http_get(const std::string& url, const HttpOptions& opts = {}) {
    return http_request("GET", url, {}, opts);
}

}  // namespace testsupport
