#pragma once
// CaClient: the one interface through which the rest of the server reaches
// the built-in CA. EmbeddedCaClient works in process on the shared CA record.
//
// Threading: safe from any thread. Every operation is one synchronous call
// made on the work pool; the CA lock is taken inside and never held across
// a suspension point. Only reload_intermediate takes the write side, and
// only after its file reads are done.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ca/builtin.hpp"
#include "core/error.hpp"

namespace ca {

// The CA answer types. They mirror the CA family of the wire types and move
// there once that family lands.
enum class IssuanceOutcome { Issued, Failed };
enum class RevocationOutcome { Revoked, NotFound, Failed };

struct IssuanceResponse {
    std::string order_id;
    std::string request_id;
    std::optional<std::string> chain_pem;
    std::optional<std::string> cert_pem;
    std::optional<std::string> serial;
    std::string subject;
    std::string fingerprint;
    std::optional<std::string> error;
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;
    IssuanceOutcome outcome = IssuanceOutcome::Issued;
};

struct SignClientCsrResponse {
    std::optional<std::string> cert_pem;
    std::optional<std::string> chain_pem;
    std::optional<std::string> serial;
    std::optional<std::string> subject;
    std::optional<std::string> fingerprint;
    std::optional<std::string> error;
    std::optional<std::chrono::system_clock::time_point> not_before;
    std::optional<std::chrono::system_clock::time_point> not_after;
    IssuanceOutcome outcome = IssuanceOutcome::Issued;
};

struct RevocationResponse {
    std::string serial;
    std::optional<std::string> message;
    RevocationOutcome outcome = RevocationOutcome::Revoked;
};

struct CaInfoResponse {
    std::string posture;
    std::string algo;
    std::string intermediate_fingerprint;
    std::string intermediate_serial;
    std::string intermediate_subject;
    std::chrono::system_clock::time_point intermediate_not_after;
    std::string root_fingerprint;
    std::string root_serial;
    std::string root_subject;
    std::uint64_t revocation_count = 0;
    std::uint64_t intermediate_versions = 1;
};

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
