/*
 * Opens ACME accounts through AcmeClient::open_account and checks at start-up that the stored ones
 * still decrypt. Both openers build the storage key from email, provider id and staging flag, so
 * the same three values lead to the same stored account. The scan changes no rows: it reads them
 * all, tries each one and reports through the log.
 */
#include "acme/default_account.hpp"

#include "ca/rotate.hpp"
#include "core/logging.hpp"
#include "crypto/primitives.hpp"

namespace acme {

// The id has to equal the one open_default_account looks up in the database, because the account
// key is derived from it.
providers::AcmeProviderRow letsencrypt_offline_row() {
    providers::AcmeProviderRow row;
    row.id = "letsencrypt";
    row.display_name = "Let's Encrypt";
    row.builtin = true;
    row.directory_url = "https://acme-v02.api.letsencrypt.org/directory";
    row.staging_directory_url = "https://acme-staging-v02.api.letsencrypt.org/directory";
    row.caa_issuer_domain = "letsencrypt.org";
    row.supports_ari = true;
    row.dup_cert_limit = 5;
    row.dup_cert_window_days = 7;
    row.created_at = row.updated_at = "2026-08-16T00:00:00+00:00";
    return row;
}

AcmeClient open_default_account(const std::string& email, bool staging, const db::PoolPtr& pool,
                                const std::optional<std::string>& ca_passphrase) {
    providers::AcmeProviderRow row;
    if (pool) {
        auto stored = providers::get(*pool, "letsencrypt");
        // With a pool the stored row is required. A missing row is an error and does not lead to
        // the offline row, which serves openings without a pool.
        if (!stored)
            throw core::Error(
                "builtin ACME provider 'letsencrypt' is missing from acme_providers - the "
                "database is behind migration 158");
        row = std::move(*stored);
    } else {
        row = letsencrypt_offline_row();
    }
    // The closing false withholds the permission to replace a stored account, which
    // new_or_reregister grants with true.
    return AcmeClient::open_account(email, composite_account_key(email, row.id, staging), pool,
                                    ca_passphrase, row, staging, false);
}

AcmeClient new_or_reregister(const std::string& email, const providers::AcmeProviderRow& provider,
                             bool staging, const db::PoolPtr& pool,
                             const std::string& ca_passphrase) {
    return AcmeClient::open_account(email, composite_account_key(email, provider.id, staging), pool,
                                    ca_passphrase, provider, staging, true);
}

// Works in two phases: one query copies the rows into memory, then decryption runs after the
// database call has ended. Failures of either phase are caught and logged, so a bad row or a
// failed query does not stop the caller.
void boot_warm_scan(db::Pool& pool, std::string_view ca_passphrase) {
    struct Row {
        std::string id, email;
        crypto::Bytes sealed;
    };
    std::vector<Row> rows;
    try {
        rows = core::with_context("acme_accounts list", [&] {
            return pool.autocommit([](pqxx::nontransaction& tx) {
                std::vector<Row> out;
                for (const auto& r :
                     tx.exec("SELECT id, email, creds_enc FROM acme_accounts ORDER BY id")) {
                    // The column is binary, so it is decoded here and copied into owned bytes that
                    // outlive the query result.
                    const pqxx::binarystring b(r[2]);
                    out.push_back({r[0].c_str(), r[1].c_str(),
                                   crypto::Bytes(b.data(), b.data() + b.size())});
                }
                return out;
            });
        });
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "Boot warm scan of acme_accounts failed to run",
                       {{"error", e.what()}});
        // Leaving here keeps the closing success line from being logged for a scan that did not
        // run.
        return;
    }
    bool stranded = false;
    for (const auto& row : rows) {
        try {
            // GCM checks an authentication tag, so a wrong passphrase or altered data throws and
            // does not yield garbage; getting past this call is the proof that the row opens.
            auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                                   crypto::view(ca::rotate::kAcmeAccountLabel),
                                                   row.sealed);
            // The plaintext served just as that proof, so the credentials are wiped at once.
            crypto::wipe(plain);
        } catch (const std::exception&) {
            // The loop goes on after a failure, so each stranded row gets its own log line with
            // its id.
            stranded = true;
            logging::error(kLogTarget,
                           "stranded ACME account: stored credentials cannot be decrypted under "
                           "the boot passphrase - CA passphrase rotated? Fix: restart the ostrel "
                           "with the correct CA passphrase, or " +
                               stranded_account_guidance(row.id) + ".",
                           {{"id", row.id}, {"email", row.email}});
        }
    }
    // An empty table also ends here, since no row failed.
    if (!stranded)
        logging::info(kLogTarget,
                      "Boot warm scan: all stored acme_accounts rows decrypt cleanly under the "
                      "boot passphrase");
}

}  // namespace acme
