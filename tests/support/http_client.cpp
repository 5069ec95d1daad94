/*
 * Performs one blocking libcurl transfer per call and gathers the outcome in an HttpResult.
 * http_request sets up a fresh handle, and while curl_easy_perform runs, two callbacks append body
 * bytes and header lines to that result. Transport failures come back in the error field, not as
 * exceptions.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace testsupport {
namespace {

// Returning anything but s * n would make libcurl abort the transfer.
size_t write_body(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

size_t write_header(char* p, size_t s, size_t n, void* ud) {
    auto* r = static_cast<HttpResult*>(ud);
    std::string line(p, s * n);
    // libcurl passes one line per call; the status line and the closing blank line normally have
    // no colon and are skipped.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        // For "Content-Type: text/html\r\n", b is 1 and e is 9, so nine characters are kept:
        // "text/html".
        value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        r->headers.emplace_back(name, value);
    }
    return s * n;
}

}  // namespace

std::string HttpResult::header(const std::string& lower_name) const {
    // The first match wins for repeated headers, and an absent header looks the same as an empty
    // one.
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return {};
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const HttpOptions& opts) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_slist* hdrs = nullptr;
    for (const auto& h : opts.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An answer to HEAD has no body to wait for.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opts.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    if (!body.empty() || method == "POST" || method == "PUT") {
        // libcurl keeps only the pointer, so body must outlive the perform call; the explicit size
        // lets it contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (!opts.client_cert_file.empty())
        curl_easy_setopt(c, CURLOPT_SSLCERT, opts.client_cert_file.c_str());
    if (!opts.client_key_file.empty())
        curl_easy_setopt(c, CURLOPT_SSLKEY, opts.client_key_file.c_str());
    CURLcode rc = curl_easy_perform(c);
    // A 404 or 500 still counts as CURLE_OK here and arrives through status.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
        r.error = curl_easy_strerror(rc);
    }
    // The handle refers to this list during the transfer, so it is freed only afterwards.
    if (hdrs) curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace testsupport
