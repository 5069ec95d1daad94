/*
 * Keeps the acme_providers table: it reads provider rows, adds and deletes custom ones, and
 * stores, clears and opens their EAB credentials. Both reads share one column list and one row
 * decoder, so a new column has to go into both of those. Adding and deleting check first and
 * report a bad request, an unknown id or a conflict as different errors. Each database step is its
 * own autocommit call, with no transaction around a sequence of them. The EAB HMAC is sealed under
 * the CA passphrase and a fixed label, and opening it needs the same pair.
 */
#include "acme/providers.hpp"

#include <algorithm>

#include "ca/rotate.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/row.hpp"
#include "http/client.hpp"

namespace acme::providers {

namespace {

// row_to_provider looks columns up by these names, so a name dropped here fails there at run time.
// The trailing space matters: get and list append their FROM clause directly.
constexpr const char* kColumns =
    "SELECT id, display_name, builtin, directory_url, staging_directory_url, caa_issuer_domain, "
    "requires_eab, eab_kid, eab_hmac_enc, supports_ari, dup_cert_limit, dup_cert_window_days, "
    "required_key_family, eab_fetch_kind, created_at, updated_at ";

// Keeps NULL apart from 0: a limit nobody set comes back empty, not as a limit of zero.
std::optional<std::int32_t> opt_int(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<std::int32_t>();
}

// Columns where NULL has a meaning of its own go through opt_text or opt_int; the others are read
// straight as text or bool. The two timestamps stay in the text form the database returns.
AcmeProviderRow row_to_provider(const pqxx::row& r) {
    AcmeProviderRow p;
    p.id = r["id"].c_str();
    p.display_name = r["display_name"].c_str();
    p.builtin = r["builtin"].as<bool>();
    p.directory_url = r["directory_url"].c_str();
    p.staging_directory_url = db::opt_text(r["staging_directory_url"]);
    p.caa_issuer_domain = r["caa_issuer_domain"].c_str();
    p.requires_eab = r["requires_eab"].as<bool>();
    p.eab_kid = db::opt_text(r["eab_kid"]);
    // The column holds raw bytes, which binarystring unescapes before they are copied. They stay
    // sealed here; only decrypt_eab_hmac opens them.
    if (!r["eab_hmac_enc"].is_null()) {
        const pqxx::binarystring b(r["eab_hmac_enc"]);
        p.eab_hmac_enc = crypto::Bytes(b.data(), b.data() + b.size());
    }
    p.supports_ari = r["supports_ari"].as<bool>();
    p.dup_cert_limit = opt_int(r["dup_cert_limit"]);
    p.dup_cert_window_days = opt_int(r["dup_cert_window_days"]);
    p.required_key_family = db::opt_text(r["required_key_family"]);
    p.eab_fetch_kind = db::opt_text(r["eab_fetch_kind"]);
    p.created_at = r["created_at"].c_str();
    p.updated_at = r["updated_at"].c_str();
    return p;
}

// For example "my-ca-2" passes, while "My_CA" fails on the capitals and the underscore. An empty
// id and one of 65 characters fail too.
bool valid_id(const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool starts_with_https(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

}  // namespace

// The result refers to a string inside this row, so the row must outlive the use of it.
const std::string& AcmeProviderRow::directory_for(bool staging) const {
    if (!staging) return directory_url;
    if (!staging_directory_url)
        throw core::Error(display_name +
                          " has no staging directory - staging profiles require Let's Encrypt");
    return *staging_directory_url;
}

// An unknown id is an empty result, not an error; the caller decides whether that is a failure.
std::optional<AcmeProviderRow> get(db::Pool& pool, const std::string& id) {
    return core::with_context("get acme provider", [&]() -> std::optional<AcmeProviderRow> {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<AcmeProviderRow> {
            auto r = tx.exec_params(std::string(kColumns) + "FROM acme_providers WHERE id = $1",
                                    id);
            if (r.empty()) return std::nullopt;
            return row_to_provider(r[0]);
        });
    });
}

std::vector<AcmeProviderRow> list(db::Pool& pool) {
    return core::with_context("list acme providers", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AcmeProviderRow> out;
            for (const auto& r :
                 tx.exec(std::string(kColumns) + "FROM acme_providers ORDER BY display_name ASC"))
                out.push_back(row_to_provider(r));
            return out;
        });
    });
}

// The input is checked before the database is touched, so a refused spec leaves no trace. The EAB
// key id and HMAC are not part of the spec: a provider with requires_eab gets them later through
// set_eab.
void create_custom(db::Pool& pool, const CustomProviderSpec& spec) {
    if (!valid_id(spec.id))
        throw core::bad_request("invalid ACME provider id (must be 1-64 chars of [a-z0-9-]): " +
                                spec.id);
    if (!starts_with_https(spec.directory_url))
        throw core::bad_request("ACME provider directory_url must start with https://");
    if (spec.staging_directory_url && !starts_with_https(*spec.staging_directory_url))
        throw core::bad_request("ACME provider staging_directory_url must start with https://");
    // refused_url returns a reason when it objects to the address, and that reason completes the
    // message after the field name. The https test runs first, so a wrong scheme gets its own
    // message.
    if (const auto why = http_client::refused_url(spec.directory_url))
        throw core::bad_request("ACME provider directory_url " + *why);
    if (spec.staging_directory_url)
        if (const auto why = http_client::refused_url(*spec.staging_directory_url))
            throw core::bad_request("ACME provider staging_directory_url " + *why);
    if (core::trim(spec.caa_issuer_domain).empty())
        throw core::bad_request("ACME provider caa_issuer_domain must not be empty");
    core::with_context("create_custom acme provider", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The row is always written as not builtin, which is what lets delete_custom remove
            // it, and without ARI support. An absent staging directory is stored as NULL, which
            // directory_for later turns into its error. $7 is used twice, so both timestamps start
            // equal.
            tx.exec_params(
                "INSERT INTO acme_providers (id, display_name, builtin, directory_url, "
                "staging_directory_url, caa_issuer_domain, requires_eab, supports_ari, created_at, "
                "updated_at) VALUES ($1, $2, false, $3, $4, $5, $6, false, $7, $7)",
                spec.id, spec.display_name, spec.directory_url, spec.staging_directory_url,
                spec.caa_issuer_domain, spec.requires_eab, core::now_iso());
        });
    });
}

// Goes from the cheapest refusal to the deletion: unknown id, builtin provider, then references
// from renewal profiles and from ACME accounts.
void delete_custom(db::Pool& pool, const std::string& id) {
    auto builtin = core::with_context("delete_custom: look up provider", [&] {
        // The optional separates three cases: empty for no such row, true for builtin, false for
        // custom.
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<bool> {
            auto r = tx.exec_params("SELECT builtin FROM acme_providers WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<bool>();
        });
    });
    if (!builtin) throw core::not_found("unknown ACME provider: " + id);
    if (*builtin) throw core::bad_request("cannot delete builtin ACME provider: " + id);
    // Runs one EXISTS query on the id. EXISTS yields exactly one row with one boolean, so reading
    // [0][0] needs no test for an empty result.
    auto referenced = [&](const char* context, const char* sql) {
        return core::with_context(context, [&] {
            return pool.autocommit(
                [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, id)[0][0].as<bool>(); });
        });
    };
    if (referenced("delete_custom: check renewal_profiles reference",
                   "SELECT EXISTS (SELECT 1 FROM renewal_profiles WHERE provider_id = $1)"))
        throw core::conflict("ACME provider " + id +
                             " is referenced by one or more renewal profiles");
    if (referenced("delete_custom: check acme_accounts reference",
                   "SELECT EXISTS (SELECT 1 FROM acme_accounts WHERE provider_id = $1)"))
        throw core::conflict("ACME provider " + id + " is referenced by one or more ACME accounts");
    core::with_context("delete_custom: delete", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("DELETE FROM acme_providers WHERE id = $1", id);
        });
    });
}

void set_eab(db::Pool& pool, std::string_view ca_passphrase, const std::string& id,
             const std::string& eab_kid, const std::string& eab_hmac) {
    // What gets sealed is the trimmed base64 text, not the decoded key; decrypt_eab_hmac does the
    // decoding.
    const std::string hmac = core::trim(eab_hmac);
    // The label is bound into the encryption, so decrypt_eab_hmac must pass the same one or the
    // data will not open.
    const auto sealed = core::with_context("failed to encrypt ACME provider EAB HMAC", [&] {
        return crypto::encrypt_aes256gcm(crypto::view(ca_passphrase),
                                         crypto::view(ca::rotate::kAcmeProviderEabLabel),
                                         crypto::view(hmac));
    });
    const auto updated = core::with_context("acme_providers set_eab", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Ciphertext can hold zero bytes and invalid UTF-8, so it is sent as a binary
            // parameter and not as text.
            const std::string blob(sealed.begin(), sealed.end());
            return tx
                .exec_params("UPDATE acme_providers SET eab_kid = $2, eab_hmac_enc = $3, "
                             "updated_at = $4 WHERE id = $1",
                             id, core::trim(eab_kid), pqxx::binarystring(blob), core::now_iso())
                .affected_rows();
        });
    });
    // The UPDATE doubles as the existence test: no affected row means no provider has this id.
    if (updated == 0) throw core::not_found("unknown ACME provider: " + id);
}

// Both columns go in one statement, so a key id is never left here without its HMAC. The
// requires_eab flag stays as it was.
void clear_eab(db::Pool& pool, const std::string& id) {
    const auto updated = core::with_context("acme_providers clear_eab", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params("UPDATE acme_providers SET eab_kid = NULL, eab_hmac_enc = NULL, "
                             "updated_at = $2 WHERE id = $1",
                             id, core::now_iso())
                .affected_rows();
        });
    });
    if (updated == 0) throw core::not_found("unknown ACME provider: " + id);
}

// Unseals to text, trims it, then decodes it. Each plaintext buffer is wiped as soon as the next
// form exists, and before the errors thrown here; the decoded key itself goes to the caller
// unwiped.
crypto::Bytes decrypt_eab_hmac(std::string_view ca_passphrase, crypto::ByteView sealed) {
    auto plain = core::with_context(
        "failed to decrypt ACME provider EAB HMAC (typically after a CA passphrase rotation) - "
        "re-enter the EAB credentials in Settings → Certificate Providers",
        [&] {
            return crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                             crypto::view(ca::rotate::kAcmeProviderEabLabel),
                                             sealed);
        });
    std::string text(plain.begin(), plain.end());
    crypto::wipe(plain);
    if (!core::is_valid_utf8(text)) {
        crypto::wipe(text);
        throw core::Error("invalid UTF-8").with_context("stored EAB HMAC is not UTF-8");
    }
    std::string trimmed = core::trim(text);
    crypto::wipe(text);
    // The key bytes FB FF, for example, are "-_8" in the first form and "+/8=" in the second. The
    // second is tried only when the first fails.
    auto decoded = core::base64_decode(trimmed, core::kBase64UrlNoPad);
    if (!decoded) decoded = core::base64_decode(trimmed, core::kBase64Standard);
    crypto::wipe(trimmed);
    if (!decoded)
        throw core::Error("invalid base64 text")
            .with_context("EAB HMAC is not valid base64/base64url");
    return std::move(*decoded);
}

}  // namespace acme::providers
