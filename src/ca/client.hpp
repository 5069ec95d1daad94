#pragma once
// CaClient: the one interface through which the rest of the server reaches
// the built-in CA. EmbeddedCaClient works in process on the shared CA record.
//
// Threading: safe from any thread. Every operation is one synchronous call
// made on the work pool; the CA lock is taken inside and never held across
// a suspension point. Only reload_intermediate takes the write side, and
// only after its file reads are done.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ca/builtin.hpp"
#include "ca/v1.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace ca {

// The CA answer types are the wire family's.
using wire::ca::v1::CaInfoResponse;
using wire::ca::v1::IssuanceOutcome;
using wire::ca::v1::IssuanceResponse;
using wire::ca::v1::RevocationOutcome;
using wire::ca::v1::RevocationResponse;
using wire::ca::v1::SignClientCsrResponse;

// A CA answer's date-time, for any year it names.
core::Instant instant_of(const wire::DateTime& t);

enum class CaClientErrorKind { IssuanceFailed, RevocationFailed, Unavailable, Internal };

class CaClientError : public core::Error {
  public:
    CaClientError(CaClientErrorKind kind, std::string text);
    CaClientErrorKind client_kind() const noexcept { return kind_; }

  private:
    CaClientErrorKind kind_;
};

class CaClient {
  public:
    virtual ~CaClient() = default;
    virtual IssuanceResponse issue(IssuanceOrder order) = 0;
    virtual SignClientCsrResponse sign_client_csr(const std::string& csr_pem,
                                                  std::uint32_t validity_days) = 0;
    virtual RevocationResponse revoke(const std::string& serial, const std::string& reason) = 0;
    virtual CaInfoResponse info() = 0;
    virtual std::string chain_pem() = 0;
    virtual std::string root_cert_pem() = 0;
    virtual std::string get_crl() = 0;
    virtual void reload_intermediate() = 0;
};

using CaClientPtr = std::shared_ptr<CaClient>;

class EmbeddedCaClient final : public CaClient {
  public:
    EmbeddedCaClient(std::string ca_dir, std::string passphrase, CaLockPtr ca)
        : ca_dir_(std::move(ca_dir)), passphrase_(std::move(passphrase)), ca_(std::move(ca)) {}

    IssuanceResponse issue(IssuanceOrder order) override;
    SignClientCsrResponse sign_client_csr(const std::string& csr_pem,
                                          std::uint32_t validity_days) override;
    RevocationResponse revoke(const std::string& serial, const std::string& reason) override;
    CaInfoResponse info() override;
    std::string chain_pem() override;
    std::string root_cert_pem() override;
    std::string get_crl() override;
    void reload_intermediate() override;

  private:
    std::string ca_dir_;
    std::string passphrase_;
    CaLockPtr ca_;
};

}  // namespace ca
