#pragma once
// Signing a server certificate for a CSR through the built-in CA: the
// registration authority's order, the CA's signature, then the order closed
// and the certificate recorded. The operator issue endpoint and the Vesko
// CSR lane share it, so both record an issuance the same way.
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_state.hpp"
#include "core/error.hpp"

namespace services::server_cert {

// The registration authority refused the request; what() is its outermost
// text, which callers hand on unchanged.
class Refused : public core::Error {
  public:
    using core::Error::Error;
};
// The CA did not sign; what() is the CA client's text. The order is closed
// as 'rejected' before this is thrown.
class SigningFailed : public core::Error {
  public:
    using core::Error::Error;
};

struct Issued {
    std::string order_id;
    std::string cert_pem;
    std::string chain_pem;  // intermediate, then root
    std::string serial;
    std::string subject;
    std::string not_before;  // canonical text
    std::string not_after;
};

// After signing nothing fails the call: the order status and the ca_certs
// row (tied to `command_id` when given) are bookkeeping, logged when lost.
Issued issue(AppState& state, const std::string& csr_pem, const std::vector<std::string>& domains,
             bool break_glass, const std::optional<std::string>& command_id);

}  // namespace services::server_cert
