#pragma once
// An open ACME account (`AcmeClient`) and how one is obtained: restored from
// its sealed row, registered afresh and stored, or rebuilt from plain
// credentials. The CA passphrase seals the credentials, so a row sealed under
// another passphrase is refused with recovery guidance unless the operator
// asked to replace it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acme/log.hpp"
#include "acme/protocol.hpp"
#include "acme/providers.hpp"
#include "db/base/pool.hpp"

namespace acme {

// The account key: "email:environment" for Let's Encrypt, else
// "email:provider:environment".
std::string composite_account_key(const std::string& email, const std::string& provider_id,
                                  bool staging);

struct AcmeClient {
    std::string creds_json;
    std::string directory_url;
    std::string caa_issuer_domain;
    std::string email;
    std::string provider_id;
    bool staging = false;
    AccountPtr account;
    bool supports_ari = false;  // the provider row's flag

    std::string account_key() const { return composite_account_key(email, provider_id, staging); }

    // Restores the stored account, or registers one and stores it (when both
    // `pool` and `ca_passphrase` are given).
    static AcmeClient open_account(const std::string& email, const std::string& account_key,
                                   const db::PoolPtr& pool,
                                   const std::optional<std::string>& ca_passphrase,
                                   const providers::AcmeProviderRow& provider, bool staging,
                                   bool allow_reregister);
    // Restores only; never registers and never writes.
    static AcmeClient restore_for_provider(db::Pool& pool, std::string_view ca_passphrase,
                                           const std::string& account_key,
                                           const std::string& email,
                                           const providers::AcmeProviderRow& provider,
                                           bool staging);
    static AcmeClient restore_from_creds_json(const std::string& creds_json,
                                              const std::string& directory_url,
                                              const std::string& email,
                                              const providers::AcmeProviderRow& provider,
                                              bool staging);
    // Seals and stores the credentials of an account just registered;
    // fills `creds_json`.
    void store_registered(db::Pool& pool, std::string_view ca_passphrase,
                          const std::string& account_key,
                          const providers::AcmeProviderRow& provider);
};

// An account registered at the CA whose storing failed (the second
// passphrase check, sealing or the row write). It exists at the CA, so the
// holder keeps `registered` to store it later rather than register another.
class AccountNotStoredError : public core::Error {
  public:
    AccountNotStoredError(const core::Error& cause, AcmeClient client)
        : core::Error(cause), registered(std::move(client)) {}
    AcmeClient registered;
};

// What to do with a stored row: restore these credentials, or register afresh.
struct RestorePlain {
    std::string creds_json;
};
struct RegisterAfresh {};
using StoredCredsPlan = std::variant<RestorePlain, RegisterAfresh>;

// Throws the "could not be decrypted" error when the row does not open and
// re-registration is not allowed (or the e-mail is blank).
StoredCredsPlan plan_for_stored_creds(const std::string& account_key,
                                      std::string_view ca_passphrase, crypto::ByteView creds_enc,
                                      const std::string& email, bool allow_reregister);

std::string stranded_account_guidance(const std::string& account_key);

// Fails with "CA passphrase rotated since ostrel start - restart the ostrel
// before ACME account changes" when the passphrase no longer opens the
// stored intermediate key.
void refuse_if_ca_passphrase_stale(db::Pool& pool, std::string_view ca_passphrase);

}  // namespace acme
