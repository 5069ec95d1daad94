#pragma once
// The ACME protocol (RFC 8555) as the Ostrel speaks it: directory, nonces,
// accounts (with external account binding), orders, authorizations,
// challenges, finalisation, certificate download and renewal information.
//
// Every signed request carries a fresh nonce; a "badNonce" refusal is sent
// again with the nonce that came with it, at most kBadNonceRetries times.
//
// Thread safety: an Account may be shared; its nonce is guarded by a mutex of
// its own. Requests block the calling thread, so never call them from an I/O
// thread or from the pool serving HTTP and intake.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/http.hpp"
#include "core/error.hpp"
#include "crypto/openssl.hpp"

namespace acme {

inline constexpr int kBadNonceRetries = 3;

// A problem document (RFC 7807) the CA answered with.
class ProblemError : public core::Error {
  public:
    ProblemError(std::string message, long status, std::string type, std::string detail,
                 nlohmann::json document, std::optional<std::string> retry_after = std::nullopt);
    long status() const noexcept { return status_; }
    // The answer's Retry-After header, when it carried one.
    const std::optional<std::string>& retry_after() const noexcept { return retry_after_; }
    const std::string& type() const noexcept { return type_; }  // full URN, may be empty
    const std::string& detail() const noexcept { return detail_; }
    const nlohmann::json& document() const noexcept { return document_; }
    // Whether the type is "urn:ietf:params:acme:error:<name>".
    bool is(std::string_view name) const;

  private:
    long status_;
    std::string type_, detail_;
    nlohmann::json document_;
    std::optional<std::string> retry_after_;
};

// The CA decided: the order is invalid, with the problem it named. Nothing
// about it can change any more, so it is never retried.
class OrderInvalidError : public ProblemError {
  public:
    using ProblemError::ProblemError;
};

// A problem document carried inside another document (an order's `error`).
// `status` is the document's own member, 0 when absent.
ProblemError problem_from_document(const nlohmann::json& problem);

struct Directory {
    std::string new_nonce, new_account, new_order;
    std::optional<std::string> new_authz, revoke_cert, key_change, renewal_info;
    nlohmann::json meta;  // null when absent
    bool external_account_required() const;
    nlohmann::ordered_json to_urls() const;
};
// "missing field `newNonce`" and the like for a directory without its URLs.
Directory parse_directory(const nlohmann::json& doc);

// The stored account credentials.
struct Credentials {
    std::string id;                        // account URL, the JWS kid
    std::string key_pkcs8;                 // base64url of the PKCS#8 DER
    std::optional<std::string> directory;  // directory URL
    std::optional<nlohmann::json> urls;    // the directory's resource URLs
    std::string to_json() const;
};
// Errors name the position and kind only, never an excerpt of the text.
Credentials parse_credentials(const std::string& text);

struct ExternalAccountBinding {
    std::string kid;
    crypto::Bytes hmac_key;
};

struct NewAccountRequest {
    std::vector<std::string> contact;
    bool terms_of_service_agreed = true;
    bool only_return_existing = false;
    std::optional<ExternalAccountBinding> eab;
};

struct Challenge {
    std::string type, url, token, status;
    nlohmann::json error;  // null when none
};

struct Authorization {
    std::string url;
    std::string identifier;  // the DNS name, without "*."
    bool wildcard = false;
    std::string status;
    std::vector<Challenge> challenges;
    const Challenge* find(std::string_view type) const;
};

struct Order {
    std::string url;
    std::string status;  // pending, ready, processing, valid, invalid
    std::vector<std::string> identifiers;
    std::vector<std::string> authorizations;
    std::string finalize;
    std::optional<std::string> certificate;
    nlohmann::json error;  // null when none
    nlohmann::json raw;
};

struct RenewalInfo {
    std::string window_start, window_end;  // as the CA wrote them
    std::optional<std::string> explanation_url;
    std::optional<std::string> retry_after;  // the header, absent when not sent
};

// How long to wait between polls when the CA gives no Retry-After.
struct PollPolicy {
    std::chrono::milliseconds first{std::chrono::milliseconds(250)};
    double factor = 2.0;
    std::chrono::milliseconds max_delay{std::chrono::seconds(5)};
    std::chrono::milliseconds limit{std::chrono::seconds(60)};  // total
};

// A signed-request answer.
struct Answer {
    http_client::HttpResponse response;
    nlohmann::json json;  // null when the body is not JSON
    const std::string* location() const { return header_value(response, "location"); }
};

class Account : public std::enable_shared_from_this<Account> {
  public:
    // Registers a new account with a fresh P-256 key.
    static std::shared_ptr<Account> create(TransportPtr transport, const std::string& directory_url,
                                           const NewAccountRequest& request);
    // Rebuilds an account from stored credentials (directory fetched from
    // "directory", else "urls" used).
    static std::shared_ptr<Account> restore(TransportPtr transport, const Credentials& creds);

    Credentials credentials() const;
    const std::string& id() const { return id_; }
    const EVP_PKEY* key() const { return key_.get(); }
    const Directory& directory() const { return directory_; }
    const TransportPtr& transport() const { return transport_; }

    // A signed POST; `payload` absent is POST-as-GET. Problem answers throw
    // ProblemError; badNonce is retried as the header comment says.
    Answer post(const std::string& url, const std::optional<nlohmann::ordered_json>& payload);

    Order new_order(const std::vector<std::string>& dns_names,
                    const std::optional<std::string>& replaces);
    Order order(const std::string& url);
    Authorization authorization(const std::string& url);
    void challenge_ready(const std::string& challenge_url);
    Order finalize(const Order& order, crypto::ByteView csr_der);
    // The PEM chain at the order's certificate URL.
    std::string download_certificate(const std::string& url);
    // Unauthenticated GET of renewalInfo/<cert id>; fails with "the
    // directory has no renewalInfo URL" when the CA offers no ARI.
    RenewalInfo renewal_info(const std::string& cert_id);

  private:
    Account(TransportPtr transport, crypto::PKey key, Directory directory,
            std::optional<std::string> directory_url);
    std::string take_nonce();
    void keep_nonce(const http_client::HttpResponse& response);
    Answer post_signed(const std::string& url, const std::string& payload, bool use_jwk);

    TransportPtr transport_;
    crypto::PKey key_;
    Directory directory_;
    std::optional<std::string> directory_url_;
    std::string id_;
    std::mutex nonce_mutex_;
    std::optional<std::string> nonce_;
};

using AccountPtr = std::shared_ptr<Account>;

// An order or authorization document as read from the CA.
Order parse_order(const std::string& url, const nlohmann::json& doc);
Authorization parse_authorization(const std::string& url, const nlohmann::json& doc);

// GET of a directory; "fetch ACME directory: " / "decode ACME directory: ".
Directory fetch_directory(const OpenSslHttpClient& transport, const std::string& url);

// Whether a Replay-Nonce value is usable: visible ASCII or tab, not empty.
bool valid_nonce(std::string_view nonce);

// Parses an HTTP Retry-After (seconds or an HTTP date) into a delay from
// now; nothing when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

}  // namespace acme
