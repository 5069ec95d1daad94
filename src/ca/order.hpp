#pragma once
// Issuance orders: the registration authority's HMAC-signed instruction to
// the CA to issue one resolved profile within the next five minutes. Both
// sides derive the same key from the CA passphrase; anything changed between
// them makes the order fail verification.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ca/policy.hpp"

namespace ca {

using OrderKey = std::array<std::uint8_t, 32>;
using TimePoint = std::chrono::system_clock::time_point;

enum class IssuanceOrderStatus { Pending, Fulfilled, Expired, Rejected };
std::string status_text(IssuanceOrderStatus s);
std::optional<IssuanceOrderStatus> parse_status(std::string_view text);

struct IssuanceOrder {
    std::string order_id;
    std::string identity_id;
    std::string binding_id;
    policy::CertProfile cert_profile;
    std::optional<std::string> csr_pem;
    std::string nonce;
    std::string hmac_signature;
    std::string signing_version;
    std::string request_id;
    TimePoint created_at;
    TimePoint expires_at;
    bool allow_endpoint_keygen = false;
    IssuanceOrderStatus status = IssuanceOrderStatus::Pending;

    // A new, signed, pending order (signing version "v3"), valid 300 s.
    static IssuanceOrder create(std::string identity_id, std::string binding_id,
                                policy::CertProfile profile, std::optional<std::string> csr_pem,
                                const OrderKey& key,
                                TimePoint now = std::chrono::system_clock::now());
};

enum class OrderErrorKind { HmacVerificationFailed, Expired, WrongStatus, Internal };

class OrderError : public core::Error {
  public:
    OrderError(OrderErrorKind kind, std::string text) : core::Error(std::move(text)), kind_(kind) {}
    OrderErrorKind order_kind() const noexcept { return kind_; }

  private:
    OrderErrorKind kind_;
};

// HKDF-SHA256 of the passphrase under the order key's fixed purpose label.
OrderKey derive_hmac_key(std::string_view passphrase);

std::string sign_order_v1(const IssuanceOrder& o, const OrderKey& key);
std::string sign_order_v2(const IssuanceOrder& o, const OrderKey& key);
std::string sign_order_v3(const IssuanceOrder& o, const OrderKey& key);
std::string sign_order_legacy(const IssuanceOrder& o, const OrderKey& key);

// Status, then expiry (strictly later than expires_at fails), then the
// signature of the order's signing version, compared in constant time.
void verify_order(const IssuanceOrder& o, const OrderKey& key,
                  TimePoint now = std::chrono::system_clock::now());

std::string escape_json_string(std::string_view text);
std::string canonicalise_array(std::vector<std::string> items);
// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string order_time_text(TimePoint t);

}  // namespace ca
