/*
 * Opens ACME accounts and keeps their credentials sealed in the acme_accounts table. Opening looks
 * for a stored row first and restores the account if the row decrypts; with no row, or with one
 * the operator agreed to replace, it registers at the CA, then seals and writes the result. The
 * passphrase is tested against the stored intermediate key before registering and again before
 * writing. A failed write does not undo a registration, so that error carries the live client to
 * the caller. Without both a pool and a passphrase, the credentials stay in the returned client
 * only.
 */
#include "acme/client.hpp"

#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "ca/rotate.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace acme {

namespace {

// Runs fn; a failure becomes one message, `what`, ": " and the cause. The
// operator is shown only an error's outermost message, and "failed to
// create ACME account" alone does not say why. The causes carry no secret:
// credential parse errors name a position only.
template <class F>
decltype(auto) composed(std::string_view what, F&& fn) {
    // The core::Error handler comes first so that the new error keeps the kind of the old one;
    // other exceptions have no kind to pass on.
    try {
        return std::forward<F>(fn)();
    } catch (const core::Error& e) {
        throw core::Error(std::string(what) + ": " + e.what(), e.kind());
    } catch (const std::exception& e) {
        throw core::Error(std::string(what) + ": " + e.what());
    }
}

std::string environment_of(bool staging) {
    return staging ? "staging" : "production";
}

// The label given here must match the one plan_for_stored_creds passes when it decrypts. Changing
// it on one side alone would leave stored rows unreadable.
crypto::Bytes seal(std::string_view passphrase, const std::string& plain) {
    return crypto::encrypt_aes256gcm(crypto::view(passphrase),
                                     crypto::view(ca::rotate::kAcmeAccountLabel),
                                     crypto::view(plain));
}

// A complete key ID and HMAC pair is used even when the provider does not demand one. The
// requires_eab flag matters only when either half is missing: then it decides between an error and
// registering without a binding.
std::optional<ExternalAccountBinding> binding_for(const providers::AcmeProviderRow& provider,
                                                  const std::optional<std::string>& passphrase) {
    if (provider.eab_kid && provider.eab_hmac_enc) {
        if (!passphrase) throw core::Error("EAB decryption requires the CA passphrase");
        return ExternalAccountBinding{
            *provider.eab_kid, providers::decrypt_eab_hmac(*passphrase, *provider.eab_hmac_enc)};
    }
    if (provider.requires_eab)
        throw core::Error(provider.display_name +
                          " requires External Account Binding (EAB) credentials and none are "
                          "stored - enter the EAB key ID and HMAC in Settings → Certificate "
                          "Providers");
    return std::nullopt;
}

// Updates the row in place and inserts only when no row has this key, so a re-registered account
// replaces the old credentials but keeps the row's created_at.
void store_account(db::Pool& pool, const std::string& account_key, const std::string& email,
                   const providers::AcmeProviderRow& provider, bool staging,
                   const std::string& directory_url, const crypto::Bytes& sealed) {
    const std::string now = core::now_iso();
    const std::string host = ca::keystore::hostname();
    const std::string blob(sealed.begin(), sealed.end());
    const auto updated = core::with_context("acme_accounts update", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params("UPDATE acme_accounts SET creds_enc = $2, email = $3, updated_by = $4, "
                             "updated_at = $5, provider_id = $6, environment = $7, "
                             "directory_url = $8 WHERE id = $1",
                             account_key, pqxx::binarystring(blob), email, host, now, provider.id,
                             environment_of(staging), directory_url)
                .affected_rows();
        });
    });
    if (updated > 0) return;
    // Parameter $5 fills both time columns, so a fresh row starts with created_at equal to
    // updated_at.
    core::with_context("acme_accounts insert", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, "
                "updated_at, provider_id, environment, directory_url) VALUES ($1, $2, $3, $4, $5, "
                "$5, $6, $7, $8)",
                account_key, pqxx::binarystring(blob), email, host, now, provider.id,
                environment_of(staging), directory_url);
        });
    });
}

}  // namespace

// Both forms contain a colon, and stranded_account_guidance relies on that to recognise them.
// Stored rows are looked up by this text, so changing the format would cut existing accounts off
// from their rows.
std::string composite_account_key(const std::string& email, const std::string& provider_id,
                                  bool staging) {
    if (provider_id == "letsencrypt") return email + ":" + environment_of(staging);
    return email + ":" + provider_id + ":" + environment_of(staging);
}

std::string stranded_account_guidance(const std::string& account_key) {
    // A key with a colon is taken for a profile's account, whose recovery is to delete the row; a
    // key without one gets the advice to re-register through Settings.
    if (account_key.find(':') != std::string::npos)
        return "delete the stranded acme_accounts row '" + account_key +
               "' (operator DB action - see the CA passphrase rotation runbook) so the next "
               "renewal for that profile registers a fresh account; ARI renewal continuity for "
               "that account is lost";
    return "use Settings → ACME account create/verify to deliberately re-register";
}

StoredCredsPlan plan_for_stored_creds(const std::string& account_key,
                                      std::string_view ca_passphrase, crypto::ByteView creds_enc,
                                      const std::string& email, bool allow_reregister) {
    // Any exception while decrypting counts as a row that does not open, whatever its cause.
    // Nothing is written here: RegisterAfresh only tells the caller to go on, and the old row
    // stays until a new account is stored over it.
    try {
        auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                               crypto::view(ca::rotate::kAcmeAccountLabel),
                                               creds_enc);
        RestorePlain out{std::string(plain.begin(), plain.end())};
        // The decrypted buffer is wiped once copied. The copy in the result is the caller's to
        // wipe, as both callers here do after restoring.
        crypto::wipe(plain);
        return out;
    } catch (const std::exception& e) {
        // An e-mail of spaces alone trims to nothing and blocks re-registration even when it is
        // allowed, since a new account would have no contact.
        const std::string contact = core::trim(email);
        if (allow_reregister && !contact.empty()) {
            logging::warn(kLogTarget,
                          "operator-requested re-register: stored ACME credentials could not be "
                          "decrypted; replacing the row with a freshly registered account",
                          {{"account_key", account_key}, {"error", e.what()}});
            return RegisterAfresh{};
        }
        throw core::Error("stored ACME credentials for " + account_key +
                          (contact.empty() ? std::string() : " (contact " + contact + ")") +
                          " could not be decrypted - CA passphrase rotated? Fix: restart the "
                          "ostrel with the correct CA passphrase, or " +
                          stranded_account_guidance(account_key) +
                          ". The stored account row was left untouched.");
    }
}

void refuse_if_ca_passphrase_stale(db::Pool& pool, std::string_view ca_passphrase) {
    auto row = core::with_context("ca_keystore get",
                                  [&] { return ca::keystore::get_ca_key(pool, "intermediate"); });
    // With no intermediate row, or a row without a key, there is nothing to test the passphrase
    // against, so the check passes.
    if (!row || !row->key_pem) return;
    // The decrypted key is discarded; only whether decryption succeeds matters. Any failure is
    // reported as a rotated passphrase.
    try {
        (void)ca::persistence::decrypt_key_pem(*row->key_pem, ca_passphrase);
    } catch (const std::exception&) {
        throw core::Error(
            "CA passphrase rotated since ostrel start - restart the ostrel before ACME account "
            "changes");
    }
}

AcmeClient AcmeClient::restore_from_creds_json(const std::string& creds_json,
                                               const std::string& directory_url,
                                               const std::string& email,
                                               const providers::AcmeProviderRow& provider,
                                               bool staging) {
    // Parsing and restoring are wrapped separately, so the message shows whether the JSON or the
    // account itself was at fault.
    auto creds =
        composed("failed to parse ACME credentials", [&] { return parse_credentials(creds_json); });
    auto transport = account_builder();
    auto account = composed("failed to restore ACME account",
                            [&] { return Account::restore(transport, creds); });
    // The client gets its own copy of creds_json, so a caller may wipe the string it passed in
    // without emptying the client's.
    return AcmeClient{
        creds_json,  directory_url, provider.caa_issuer_domain, email,
        provider.id, staging,       std::move(account),         provider.supports_ari};
}

AcmeClient AcmeClient::open_account(const std::string& email, const std::string& account_key,
                                    const db::PoolPtr& pool,
                                    const std::optional<std::string>& ca_passphrase,
                                    const providers::AcmeProviderRow& provider, bool staging,
                                    bool allow_reregister) {
    const std::string directory_url = provider.directory_for(staging);
    // With either one missing, the database is neither read nor written, and each call registers
    // another account.
    const bool stored = pool && ca_passphrase;
    if (stored) {
        auto sealed = pool->autocommit([&](pqxx::nontransaction& tx) {
            return ca::keystore::get_acme_account_creds(tx, account_key);
        });
        if (sealed) {
            auto plan = plan_for_stored_creds(account_key, *ca_passphrase, *sealed, email,
                                              allow_reregister);
            // A RegisterAfresh plan falls through to the registration below, and the later write
            // then updates this same row because the key is unchanged.
            if (auto* plain = std::get_if<RestorePlain>(&plan)) {
                auto client =
                    restore_from_creds_json(plain->creds_json, directory_url, email, provider,
                                            staging);
                crypto::wipe(plain->creds_json);
                logging::info(kLogTarget, "Restored existing ACME account from database",
                              {{"account_key", account_key}, {"provider", provider.id}});
                return client;
            }
        }
    }
    // The binding is resolved before anything is sent to the CA, so missing EAB credentials fail
    // while no account exists yet.
    auto eab = binding_for(provider, ca_passphrase);
    // A passphrase already known to be stale stops the call here, before it can leave an account
    // at the CA whose credentials may not be stored.
    if (stored) refuse_if_ca_passphrase_stale(*pool, *ca_passphrase);

    NewAccountRequest request;
    request.contact = {"mailto:" + email};
    request.eab = std::move(eab);
    auto transport = account_builder();
    auto account = composed("failed to create ACME account",
                            [&] { return Account::create(transport, directory_url, request); });
    // The HMAC key serves only to register, so the request's copy is wiped as soon as the account
    // exists.
    if (request.eab) crypto::wipe(request.eab->hmac_key);
    // The credentials start empty; they are filled by the unstored branch below or by
    // store_registered.
    AcmeClient client{{},      directory_url,      provider.caa_issuer_domain, email, provider.id,
                      staging, std::move(account), provider.supports_ari};
    if (!stored) {
        client.creds_json = composed("failed to serialize ACME credentials",
                                     [&] { return client.account->credentials().to_json(); });
        return client;
    }
    try {
        client.store_registered(*pool, *ca_passphrase, account_key, provider);
    } catch (const std::exception& e) {
        // A core::Error is copied as it is, which keeps its kind for the caller; any other
        // exception is wrapped by its text alone.
        const core::Error cause = [&] {
            if (const auto* err = dynamic_cast<const core::Error*>(&e)) return *err;
            return core::Error(e.what());
        }();
        logging::error(kLogTarget, "ACME account registered at the CA but not stored",
                       {{"account_key", account_key},
                        {"account_url", client.account->id()},
                        {"provider", provider.id},
                        {"error", e.what()}});
        // The client is moved out last because the log entry above still reads its account URL.
        throw AccountNotStoredError(cause, std::move(client));
    }
    return client;
}

// Serialises from the live account on each call, so a holder of AccountNotStoredError can call it
// again on the registered client without registering anew. The steps run in the order serialise,
// check the passphrase, seal, write; a failure in any of them leaves creds_json unchanged.
void AcmeClient::store_registered(db::Pool& pool, std::string_view ca_passphrase,
                                  const std::string& account_key,
                                  const providers::AcmeProviderRow& provider) {
    auto json = composed("failed to serialize ACME credentials",
                         [&] { return account->credentials().to_json(); });
    // Repeats the check made before registration, because the passphrase may have been rotated
    // while the CA was being contacted.
    refuse_if_ca_passphrase_stale(pool, ca_passphrase);
    auto sealed =
        composed("failed to encrypt ACME credentials", [&] { return seal(ca_passphrase, json); });
    store_account(pool, account_key, email, provider, staging, directory_url, sealed);
    logging::info(kLogTarget, "Persisted new ACME account credentials to database",
                  {{"account_key", account_key}, {"provider", provider.id}});
    // Set only once the row is written, so credentials filled in by this method are also in the
    // database.
    creds_json = std::move(json);
}

AcmeClient AcmeClient::restore_for_provider(db::Pool& pool, std::string_view ca_passphrase,
                                            const std::string& account_key,
                                            const std::string& email,
                                            const providers::AcmeProviderRow& provider,
                                            bool staging) {
    auto sealed = pool.autocommit([&](pqxx::nontransaction& tx) {
        return ca::keystore::get_acme_account_creds(tx, account_key);
    });
    // A missing row is an error here, where open_account would register a new account instead.
    if (!sealed) throw core::not_found("ACME account " + account_key + " is not stored");
    const std::string directory_url = provider.directory_for(staging);
    // Passing false rules out RegisterAfresh: the plan either holds the plain credentials or the
    // call throws. The std::get below depends on this and would throw if re-registration were ever
    // allowed here.
    auto plan = plan_for_stored_creds(account_key, ca_passphrase, *sealed, email, false);
    auto& plain = std::get<RestorePlain>(plan);
    auto client = restore_from_creds_json(plain.creds_json, directory_url, email, provider, staging);
    crypto::wipe(plain.creds_json);
    return client;
}

}  // namespace acme
