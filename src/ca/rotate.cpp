/*
 * Re-seals the secrets held under the CA passphrase, in the database and in the key files on disk,
 * so that they open under a new one. Work runs in three phases: checks, then staged copies of the
 * key files, then one database transaction that rewrites the rows of all the tables it handles.
 * The commit is the turning point: a failure before it rolls the rows back and removes the staged
 * files, while after it the staged files are kept and moved into place. Each blob goes through the
 * same helper, which tells a blob that does not open (no value) from one that cannot be sealed
 * again (an exception). The caller decides whether an unopened blob ends the rotation.
 */
#include "ca/rotate.hpp"

#include "notifications/webhook_secret.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "ca/keystore.hpp"
#include "ca/log.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace ca::rotate {

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes six characters and the terminator one, so eight bytes are enough.
            // The cast in the test above keeps bytes from 0x80 up out of this branch where char is
            // signed; UTF-8 text passes through unchanged.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For "é",
// stored as C3 A9, C3 counts and A9 does not, giving 1. The minimum passphrase length is therefore
// in characters, not bytes.
std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

crypto::Bytes bytes_of(const pqxx::field& f) {
    pqxx::binarystring b(f);
    return {b.data(), b.data() + b.size()};
}

pqxx::binarystring bin(const crypto::Bytes& b) {
    return pqxx::binarystring(b.data(), b.size());
}

// Secret tables belong to subsystems that a deployment may not have created
// yet; a table that does not exist holds no secret to re-seal.
bool table_exists(pqxx::transaction_base& tx, const std::string& name) {
    // to_regclass gives NULL for a missing table instead of raising an error. That matters inside
    // the rotation: in PostgreSQL a failed statement would abort the whole transaction.
    return core::with_context("look up table " + name, [&] {
        return tx.exec_params("SELECT to_regclass($1) IS NOT NULL", "public." + name)[0][0]
            .as<bool>();
    });
}

// The rows `sql` reads from `table`: none where the table does not exist.
pqxx::result rows_if_table(pqxx::transaction_base& tx, const std::string& table,
                           const std::string& sql) {
    // A missing table yields an empty result, so callers loop over nothing and need no case of
    // their own for it.
    if (!table_exists(tx, table)) return {};
    return core::with_context("read " + table, [&] { return tx.exec(sql); });
}

// The message promises that nothing was rotated, which holds only while the transaction is open.
// Call it before the commit: the exception then unwinds through the transaction, which rolls back,
// and through the staged files' guard.
[[noreturn]] void unopened(const std::string& what) {
    throw core::Error(what +
                      " cannot be decrypted with the current passphrase; nothing was rotated. "
                      "Restore or remove that secret, then run rotate-ca-passphrase again");
}

// One hook for the whole process, null by default, in which case reaching a step does nothing. A
// hook that throws stops the rotation at that step, with the same cleanup as a real failure there.
std::atomic<RotationStepHook> step_hook{nullptr};

void reached(std::string_view step) {
    if (auto hook = step_hook.load()) hook(step);
}

constexpr const char* kKeyFiles[] = {persistence::kRootKeyFile, persistence::kIntermediateKeyFile};

// Opens each CA key file present under the current passphrase and writes it,
// re-encrypted, as its staged file. Nothing is staged unless all open.
std::vector<std::string> stage_key_files(const std::string& ca_dir, const std::string& current,
                                         const std::string& next) {
    // Two passes: the first only reads, so a file that does not open under the current passphrase
    // ends the call before anything is written.
    std::vector<std::pair<std::string, crypto::PKey>> keys;
    for (const char* name : kKeyFiles) {
        // An absent key file is no error. With neither file present the returned list is empty,
        // and the rotation covers the database alone.
        if (!persistence::file_exists(ca_dir, name)) continue;
        keys.emplace_back(
            name, core::with_context(
                      std::string("decrypt on-disk ") + name + " with the current passphrase",
                      [&] { return persistence::read_key_file(ca_dir, name, current); }));
    }
    std::vector<std::string> staged;
    try {
        for (const auto& [name, key] : keys) {
            // The name is recorded before the write, so that a write that fails halfway has its
            // partial file removed below as well.
            staged.push_back(name);
            core::with_context("re-encrypt on-disk " + name, [&] {
                persistence::write_key_file(ca_dir, persistence::staged_name(name), key.get(),
                                            next);
            });
        }
    } catch (...) {
        // The caller's guard does not exist until this function returns, so it has to clean up
        // after itself.
        for (const auto& name : staged) persistence::remove_staged_key_file(ca_dir, name);
        throw;
    }
    return staged;
}

// Removes the staged files again unless the rotation committed.
struct StagedFiles {
    // A reference, not a copy: the directory string must outlive this object, because the
    // destructor reads it.
    const std::string& dir;
    std::vector<std::string> names;
    bool committed = false;
    ~StagedFiles() {
        if (!committed)
            for (const auto& name : names) persistence::remove_staged_key_file(dir, name);
    }
};

}  // namespace

void set_rotation_step_hook_for_tests(RotationStepHook hook) {
    step_hook.store(hook);
}

// Opens a blob under the current passphrase and seals it under the next, with the same label for
// both. Returns no value when the blob does not open, leaving the choice to the caller, but throws
// when sealing fails, since that says nothing about the stored secret.
std::optional<crypto::Bytes> reencrypt_blob(const std::string& what, std::string_view label,
                                            std::string_view current, std::string_view next,
                                            crypto::ByteView blob) {
    crypto::Bytes plain;
    try {
        plain = crypto::decrypt_aes256gcm(crypto::view(current), crypto::view(label), blob);
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn,
                       "secret could not be decrypted with the current passphrase; leaving it "
                       "untouched for manual recovery",
                       {{"blob", what}, {"error", e.what()}});
        return std::nullopt;
    }
    try {
        auto out = crypto::encrypt_aes256gcm(crypto::view(next), crypto::view(label), plain);
        // The secret in clear is wiped on both ways out, here and when sealing throws.
        crypto::wipe(plain);
        return out;
    } catch (const std::exception& e) {
        crypto::wipe(plain);
        throw core::Error("re-encrypt " + what + ": " + e.what());
    }
}

// Tries the passphrase on the stored intermediate key. With no such entry, or one without key
// material, there is nothing to contradict the passphrase and the answer is true. A key that fails
// to open for another reason, such as a damaged PEM, also gives false; a failed database read
// throws.
bool passphrase_matches_keystore(db::Pool& pool, std::string_view passphrase) {
    auto row = keystore::get_ca_key(pool, "intermediate");
    if (!row || !row->key_pem) return true;
    try {
        persistence::decrypt_key_pem(*row->key_pem, passphrase);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A trial run that decrypts each account's credentials, discards the result and returns the ids
// that failed. It takes no row locks, so an account can still change before the rotation reads it
// again.
std::vector<std::string> stranded_acme_account_ids(db::Pool& pool, std::string_view passphrase) {
    return core::with_context("pre-check read acme_accounts", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            if (!table_exists(tx, "acme_accounts")) return out;
            for (const auto& r : tx.exec("SELECT id, creds_enc FROM acme_accounts ORDER BY id")) {
                const auto blob = bytes_of(r["creds_enc"]);
                try {
                    crypto::decrypt_aes256gcm(crypto::view(passphrase),
                                              crypto::view(kAcmeAccountLabel), blob);
                } catch (const std::exception&) {
                    out.push_back(r["id"].as<std::string>());
                }
            }
            return out;
        });
    });
}

void rotate_passphrase(db::Pool& pool, const std::string& ca_dir, const std::string& current,
                       const std::string& new_passphrase, bool allow_stranded,
                       const std::string& dev_default) {
    // Surrounding blanks are dropped before the checks and the sealing: " secret " rotates to
    // "secret", and a passphrase of blanks alone is refused as empty.
    const std::string next = core::trim(new_passphrase);
    if (next.empty()) throw core::Error("new passphrase is empty");
    if (next == dev_default)
        throw core::Error("refusing to rotate to the insecure default passphrase");
    if (next == current) throw core::Error("new passphrase is identical to the current one");
    if (char_count(next) < kMinPassphraseChars) {
        throw core::Error("new passphrase is shorter than " + std::to_string(kMinPassphraseChars) +
                          " characters");
    }
    // The keystore in the database decides which passphrase is in force. After a rotation cut
    // short past its commit it opens under the new one, even while the key files lag behind.
    if (!passphrase_matches_keystore(pool, current)) {
        throw core::Error(
            "current passphrase does not open the CA keystore - check KORVANE_CA_KEY_PASSPHRASE");
    }
    // A rotation that committed and was cut short before its key files moved
    // leaves them staged; finish that first, so they open under `current`.
    persistence::finish_interrupted_rotation(ca_dir, current);
    const auto stranded = stranded_acme_account_ids(pool, current);
    if (!stranded.empty()) {
        if (!allow_stranded) {
            std::string ids;
            for (const auto& id : stranded) ids += (ids.empty() ? "" : ", ") + id;
            throw core::Error(
                "refusing to rotate: " + std::to_string(stranded.size()) +
                " acme_accounts row(s) cannot be decrypted with the current passphrase "
                "and would be permanently stranded: " +
                ids +
                ". Re-run with --allow-stranded to proceed anyway (those rows will "
                "need to be re-registered afterwards)");
        }
        for (const auto& id : stranded) {
            std::cerr << "warning: acme account " << id
                      << " cannot be decrypted with the current passphrase and will be stranded by "
                         "this rotation (--allow-stranded)\n";
            log::log_event(log::Level::warn,
                           "acme account cannot be decrypted with the current passphrase; "
                           "proceeding and stranding it (--allow-stranded)",
                           {{"id", id}});
        }
    }

    // Until the commit the staged files hold a passphrase nobody uses.
    StagedFiles staged{ca_dir, stage_key_files(ca_dir, current, next)};
    reached("key files staged");

    // Counts rewritten ca_keystore entries only; accounts, providers and the other secrets are not
    // in it.
    std::size_t rotated = 0;
    pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("begin rotation transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // The row locks last until the transaction ends, so no other writer can change a key
        // between this read and its update.
        auto keys = core::with_context("read ca_keystore", [&] {
            return tx->exec("SELECT id, key_pem FROM ca_keystore ORDER BY id FOR UPDATE");
        });
        if (keys.empty()) throw core::Error("ca_keystore is empty - nothing to rotate");
        const std::string now = core::now_iso();
        for (const auto& row : keys) {
            const std::string id = row["id"].as<std::string>();
            // Skipped entries do not count. If no entry has key material, the check after the loop
            // ends the rotation.
            if (row["key_pem"].is_null()) {
                log::log_event(log::Level::warn, "ca_keystore entry has no key material, skipping",
                               {{"id", id}});
                continue;
            }
            auto key = core::with_context(
                "decrypt keystore entry " + quoted(id) + " with the current passphrase", [&] {
                    return persistence::decrypt_key_pem(row["key_pem"].as<std::string>(), current);
                });
            std::string pem = persistence::encrypt_key_pem(key.get(), next);
            // The new PEM replaces the stored one, so it must prove that it opens under the new
            // passphrase before the update.
            core::with_context("round-trip verify keystore entry " + quoted(id),
                               [&] { persistence::decrypt_key_pem(pem, next); });
            core::with_context("update keystore entry " + quoted(id), [&] {
                tx->exec_params(
                    "UPDATE ca_keystore SET key_pem = $1, updated_by = $2, updated_at = $3 WHERE "
                    "id = $4",
                    pem, std::string("rotate-ca-passphrase"), now, id);
            });
            ++rotated;
        }
        if (rotated == 0) {
            throw core::Error("no ca_keystore entry carried key material - nothing was rotated");
        }

        const auto accounts = rows_if_table(*tx, "acme_accounts",
                                            "SELECT id, creds_enc FROM acme_accounts FOR UPDATE");
        for (const auto& row : accounts) {
            const std::string id = row["id"].as<std::string>();
            auto blob = reencrypt_blob("acme account " + id, kAcmeAccountLabel, current, next,
                                       bytes_of(row["creds_enc"]));
            // Only accounts found by the earlier trial run and accepted by the operator may stay
            // behind. With a7 on that list, a7 is skipped, but b2, which fails only now, ends the
            // rotation.
            if (!blob) {
                const bool chosen = allow_stranded && std::find(stranded.begin(), stranded.end(),
                                                                id) != stranded.end();
                if (!chosen) unopened("acme account " + id);
                continue;
            }
            core::with_context("update acme account " + quoted(id), [&] {
                tx->exec_params(
                    "UPDATE acme_accounts SET creds_enc = $1, updated_by = $2, updated_at = $3 "
                    "WHERE "
                    "id = $4",
                    bin(*blob), std::string("rotate-ca-passphrase"), now, id);
            });
        }

        const auto legacy =
            rows_if_table(*tx, "dns_provider_config",
                          "SELECT config_enc FROM dns_provider_config WHERE id = 1 FOR UPDATE");
        if (!legacy.empty()) {
            auto blob = reencrypt_blob("dns provider config", kDnsProviderConfigLabel, current,
                                       next, bytes_of(legacy[0]["config_enc"]));
            if (!blob) unopened("dns provider config");
            core::with_context("update dns_provider_config", [&] {
                tx->exec_params(
                    "UPDATE dns_provider_config SET config_enc = $1, updated_at = $2 WHERE id = 1",
                    bin(*blob), now);
            });
        }

        const auto providers =
            rows_if_table(*tx, "dns_providers",
                          "SELECT id, config_enc FROM dns_providers ORDER BY id FOR UPDATE");
        for (const auto& row : providers) {
            const std::string id = row["id"].as<std::string>();
            auto blob = reencrypt_blob("dns provider " + id, kDnsProviderConfigLabel, current, next,
                                       bytes_of(row["config_enc"]));
            // Leaving rows behind is an option for ACME accounts alone; one provider that does not
            // open undoes the whole transaction.
            if (!blob) unopened("dns provider " + id);
            core::with_context("update dns provider " + quoted(id), [&] {
                tx->exec_params(
                    "UPDATE dns_providers SET config_enc = $1, updated_at = $2 WHERE id = $3",
                    bin(*blob), now, id);
            });
        }

        // External account binding keys are sealed under the passphrase as
        // well; left behind they would silently stop opening.
        const auto eab = rows_if_table(*tx, "acme_providers",
                                       "SELECT id, eab_hmac_enc FROM acme_providers WHERE "
                                       "eab_hmac_enc IS NOT NULL ORDER BY id FOR UPDATE");
        for (const auto& row : eab) {
            const std::string id = row["id"].as<std::string>();
            auto blob =
                reencrypt_blob("acme provider " + id + " external account binding key",
                               kAcmeProviderEabLabel, current, next, bytes_of(row["eab_hmac_enc"]));
            if (!blob) unopened("acme provider " + id + " external account binding key");
            core::with_context("update acme provider " + quoted(id), [&] {
                tx->exec_params("UPDATE acme_providers SET eab_hmac_enc = $1 WHERE id = $2",
                                bin(*blob), id);
            });
        }

        const auto backup =
            rows_if_table(*tx, "backup_config",
                          "SELECT passphrase_enc FROM backup_config WHERE id = 1 FOR UPDATE");
        if (!backup.empty() && !backup[0][0].is_null()) {
            // This column holds the sealed bytes as hex text, so they are decoded before and
            // encoded again after.
            auto raw = core::hex_decode(backup[0][0].as<std::string>());
            if (!raw)
                throw core::Error("not hexadecimal").with_context("decode backup passphrase hex");
            auto blob =
                reencrypt_blob("backup passphrase", kBackupPassphraseLabel, current, next, *raw);
            if (!blob) unopened("backup passphrase");
            core::with_context("update backup_config", [&] {
                tx->exec_params(
                    "UPDATE backup_config SET passphrase_enc = $1, updated_at = $2 WHERE id = 1",
                    core::hex_encode(*blob), now);
            });
        }
        // Webhook secrets of watchlist entries are sealed under the passphrase too.
        const auto webhooks =
            rows_if_table(*tx, "watchlist",
                          "SELECT id, webhook_secret FROM watchlist WHERE webhook_secret IS NOT "
                          "NULL AND webhook_secret <> '' ORDER BY id FOR UPDATE");
        for (const auto& row : webhooks) {
            const std::string id = row["id"].as<std::string>();
            const std::string what = "webhook secret of watchlist entry " + id;
            // Stays empty both when the base64 is malformed and when decryption fails, so either
            // case ends the rotation below.
            std::optional<crypto::Bytes> blob;
            if (auto raw = core::base64_decode(row["webhook_secret"].as<std::string>()))
                blob =
                    reencrypt_blob(what, notifications::kWebhookSecretLabel, current, next, *raw);
            if (!blob) unopened(what);
            core::with_context("update watchlist entry " + quoted(id), [&] {
                tx->exec_params("UPDATE watchlist SET webhook_secret = $1 WHERE id = $2",
                                core::base64_encode(*blob), id);
            });
        }
        reached("before commit");
        core::with_context("commit rotation", [&] { tx->commit(); });
    });
    // Must follow the commit directly: from here the staged files are the key files that match the
    // database, and the guard must no longer delete them.
    staged.committed = true;
    reached("committed");

    // The database is under the new passphrase now. A file that fails to move
    // stays staged; the next start-up or rotation under the new passphrase
    // moves it.
    for (const auto& name : staged.names) {
        // An error here reaches the caller although the database has already changed. If the root
        // key file moves and the intermediate one fails, the first is in place and the second
        // stays staged.
        core::with_context("re-encrypt on-disk " + name,
                           [&] { persistence::install_staged_key_file(ca_dir, name); });
        reached(name + " installed");
    }
    log::log_event(
        log::Level::info,
        "CA passphrase rotated - previously issued KOR verification codes no longer verify",
        {{"entries", std::to_string(rotated)}});
}

}  // namespace ca::rotate
