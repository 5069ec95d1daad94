// BuiltinCA: generation, start-up from the CA directory or the keystore,
// accessors and intermediate replacement.
#include "ca/builtin.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "ca/log.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace ca {

namespace fs = std::filesystem;
namespace ps = persistence;

// The private key text is overwritten before the string gives its memory back. This covers only
// the object's own string: a copy of key_pem taken elsewhere has to be wiped by whoever took it.
IssuedCertificate::~IssuedCertificate() {
    crypto::wipe(key_pem);
}

// Builds a whole new CA in memory: root key, self-signed root, intermediate key, then the
// intermediate signed by the root. Nothing is written here; init_persistent stores the result on
// first boot. A failure at any step throws, and the half-built object is released with its
// unique_ptr.
std::unique_ptr<BuiltinCA> BuiltinCA::init_with_algo(std::string_view passphrase,
                                                     KeyAlgorithm algo) {
    // Errors left in the OpenSSL queue by earlier calls on this thread would otherwise turn up in
    // the text that fail() builds from the queue.
    ERR_clear_error();
    auto fail = [] { throw CaError::openssl_from_queue(); };
    std::unique_ptr<BuiltinCA> ca(new BuiltinCA());
    ca->root_key_ = generate_keypair(algo);
    const EVP_MD* md = digest_for_algo(algo);
    auto name = make_name("Korvane Ostrel Root CA", "Korvane");
    auto serial = random_serial();
    crypto::X509Ptr root(X509_new());
    if (!root) fail();
    // X.509 versions count from zero, so 2 means v3, the version that allows the extensions added
    // below. Subject and issuer take the same name because the root signs itself.
    if (X509_set_version(root.get(), 2) != 1 ||
        X509_set_serialNumber(root.get(), serial.get()) != 1 ||
        X509_set_subject_name(root.get(), name.get()) != 1 ||
        X509_set_issuer_name(root.get(), name.get()) != 1 ||
        X509_set_pubkey(root.get(), ca->root_key_.get()) != 1) {
        fail();
    }
    // The root is valid from now for 3650 days, twice the intermediate's 1825. The null last
    // argument makes OpenSSL count from the current time.
    if (!X509_gmtime_adj(X509_getm_notBefore(root.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(root.get()), 3650, 0, nullptr)) {
        fail();
    }
    // The root gets no path length of its own; the limit sits in the intermediate, whose pathlen
    // is 0. The subject key identifier is computed from the certificate's key, so it has to come
    // after X509_set_pubkey.
    add_basic_constraints(root.get(), true, std::nullopt, true);
    add_key_usage(root.get(), {.key_cert_sign = true, .crl_sign = true}, true);
    add_subject_key_id(root.get());
    // Signing comes last because the signature covers the names, dates and extensions set above; a
    // field changed afterwards would invalidate it. X509_sign returns the signature's size, hence
    // the test for zero or less instead of for 1.
    if (X509_sign(root.get(), ca->root_key_.get(), md) <= 0) fail();
    ca->root_cert_ = std::move(root);
    ca->intermediate_key_ = generate_keypair(algo);
    // The root certificate must already be in root_cert_, as it is the issuer here. No CA URL is
    // known yet, so this first intermediate is built without one, while make_new_intermediate
    // passes ca_url_.
    ca->intermediate_cert_ = build_intermediate_cert(
        ca->root_key_.get(), ca->root_cert_.get(), ca->intermediate_key_.get(), algo, std::nullopt);
    // Derived from the passphrase with no CA key involved, so replacing the intermediate does not
    // touch it. settle_intermediate repeats the same derivation for a CA that is loaded instead of
    // generated.
    ca->order_hmac_key_ = derive_hmac_key(passphrase);
    ca->algo_ = algo;
    return ca;
}

namespace {

// The error is rebuilt from its root before the context is added, so the message says which
// certificate could not be read, from the files or from the database.
crypto::X509Ptr parse_cert(std::string_view pem, const std::string& context) {
    try {
        return crypto::x509_from_pem(pem);
    } catch (const core::Error& e) {
        throw core::Error(e.root()).with_context(context);
    }
}

// Tells two failures apart: a certificate whose public key OpenSSL cannot decode is reported with
// `context`, a readable key that differs from `key` with the `mismatch` sentence. The pointer from
// X509_get0_pubkey belongs to the certificate and must not be freed.
void require_same_key(X509* cert, EVP_PKEY* key, const char* context, const std::string& mismatch) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    if (!pub) throw core::Error(crypto::openssl_error_text()).with_context(context);
    if (!crypto::same_public_key(pub, key)) throw core::Error(mismatch);
}

void warn(const char* message, const std::exception& e) {
    log::log_event(log::Level::warn, message, {{"error", e.what()}});
}

// Stores both keys, encrypted under the passphrase, in the keystore. Failing
// to encrypt a key ends start-up; a failed write only warns: the key files on
// disk stay the working copy.
void store_keys_in_keystore(db::Pool& pool, const BuiltinCA& ca, EVP_PKEY* root_key,
                            EVP_PKEY* intermediate_key, std::string_view passphrase,
                            const std::string& root_pem, const std::string& int_pem,
                            const char* root_warning, const char* int_warning) {
    // Both keys are encrypted and both fingerprints taken before the first write, so a failure
    // here leaves both rows as they were. The two writes that follow are independent: if only the
    // intermediate's fails, the next start finds the root row matching and sync_intermediate_row
    // fills in the other.
    const std::string algo = algo_text(ca.algo());
    const std::string root_enc = ps::encrypt_key_pem(root_key, passphrase);
    const std::string root_fp = ps::cert_fingerprint(root_pem);
    const std::string int_enc = ps::encrypt_key_pem(intermediate_key, passphrase);
    const std::string int_fp = ps::cert_fingerprint(int_pem);
    try {
        keystore::upsert_ca_key(pool, "root", root_enc, root_pem, algo, root_fp);
    } catch (const std::exception& e) {
        warn(root_warning, e);
    }
    try {
        keystore::upsert_ca_key(pool, "intermediate", int_enc, int_pem, algo, int_fp);
    } catch (const std::exception& e) {
        warn(int_warning, e);
    }
}

// The keystore's intermediate row follows the files, which a rotation
// interrupted before the database write (or a restored older database)
// leaves ahead of it; the row it replaces is kept as a retired one.
void sync_intermediate_row(db::Pool& pool, const BuiltinCA& ca, const EVP_PKEY* int_key,
                           std::string_view passphrase, const std::string& int_pem) {
    // The try block also covers the encryption, so unlike in store_keys_in_keystore a failure to
    // encrypt only warns here.
    try {
        const std::string fp = ps::cert_fingerprint(int_pem);
        const auto row = keystore::get_ca_key(pool, "intermediate");
        // Three cases. Same fingerprint with a key: nothing to do. Same fingerprint without a key:
        // the row is rewritten with the key, and nothing is retired. Another fingerprint: the old
        // row is first copied under its retired id, then replaced.
        if (row && row->fingerprint == fp && row->key_pem) return;
        std::string key = ps::encrypt_key_pem(int_key, passphrase);
        // Copying the old row and replacing it share one transaction, so the old intermediate's
        // key cannot be overwritten without its retired copy being stored. A row without a key is
        // not copied, since load_retired_intermediates would skip it anyway.
        pool.transaction([&](pqxx::work& tx) {
            if (row && row->key_pem && row->fingerprint != fp)
                keystore::upsert_ca_key(tx, BuiltinCA::retired_intermediate_id(row->fingerprint),
                                        row->key_pem, row->cert_pem, row->algo, row->fingerprint);
            keystore::upsert_ca_key(tx, "intermediate", key, int_pem, algo_text(ca.algo()), fp);
        });
        crypto::wipe(key);
        log::log_event(log::Level::info,
                       "Recorded the intermediate CA of the CA files in ca_keystore",
                       {{"fingerprint", fp}});
    } catch (const std::exception& e) {
        warn("Failed to sync intermediate key to DB (non-fatal)", e);
    }
}

}  // namespace

// Shared last step of the three loading paths; intermediate_cert_ and intermediate_key_ must both
// be set before it is called. algo_ is read from the intermediate, not the root, so a later
// rotation generates a key of the same algorithm.
void BuiltinCA::settle_intermediate(const std::string& mismatch, std::string_view passphrase) {
    require_same_key(intermediate_cert_.get(), intermediate_key_.get(),
                     "intermediate cert public key", mismatch);
    algo_ = ps::detect_algo_from_cert(intermediate_cert_.get());
    order_hmac_key_ = derive_hmac_key(passphrase);
}

// The CA directory takes precedence over the keystore. Ceremony files are tried first, then a full
// set of key files; only without either is the keystore read for a restore, and a new CA is
// generated only when both rows are absent.
std::unique_ptr<BuiltinCA> BuiltinCA::init_persistent(const std::string& dir,
                                                      std::string_view passphrase, db::Pool& pool,
                                                      std::optional<std::string> ca_url) {
    core::with_context("create CA directory: " + dir, [&] { ps::create_ca_dir(dir); });
    // These repairs run before the directory is inspected, so the choice of branch below is made
    // on settled files and not on the middle of a rotation.
    ps::narrow_modes(dir);
    ps::finish_interrupted_rotation(dir, passphrase);
    ps::remove_stray_temp_files(dir);
    // The callback answers whether a fingerprint is the one recorded in the keystore's
    // intermediate row. A failed read throws instead of returning false, so an unreachable
    // database is not mistaken for "not recorded".
    ps::settle_staged_intermediate(dir, passphrase, [&](const std::string& fingerprint) {
        const auto row = core::with_context("read the recorded intermediate CA", [&] {
            return keystore::get_ca_key(pool, "intermediate");
        });
        return row && row->fingerprint == fingerprint;
    });
    // Tested before any key is loaded, because the ordinary branch below would copy a root key
    // still lying in the directory into the keystore as well.
    if (ps::file_exists(dir, ps::kCeremonyManifestFile) && ps::file_exists(dir, ps::kRootKeyFile)) {
        throw core::Error(
            "ca-manifest.json indicates a ceremony was performed, but root_key.pem "
            "is still in " +
            dir +
            ". Move the root private key to offline storage before starting "
            "the Ostrel.");
    }

    std::unique_ptr<BuiltinCA> ca(new BuiltinCA());
    // root_key_ stays empty on this path, and that is what make_new_intermediate tests to refuse
    // an online rotation. With no root key to compare, the root certificate is tied to the rest by
    // verify_chain.
    if (ps::filesystem_has_ceremony_artifacts(dir)) {
        log::log_event(log::Level::info, "Ceremony mode - loading intermediate from " + dir, {});
        const std::string root_pem = ps::read_cert_file(dir, ps::kRootCertFile);
        ca->root_cert_ = parse_cert(root_pem, "parse root_cert.pem");
        ca->intermediate_key_ = ps::read_key_file(dir, ps::kIntermediateKeyFile, passphrase);
        const std::string int_pem = ps::read_cert_file(dir, ps::kIntermediateCertFile);
        ca->intermediate_cert_ = parse_cert(int_pem, "parse intermediate_cert.pem");
        ps::verify_chain(ca->intermediate_cert_.get(), ca->root_cert_.get());
        ca->settle_intermediate(
            "intermediate_key.pem does not match intermediate_cert.pem - CA files corrupted",
            passphrase);
        const std::string algo = algo_text(ca->algo_);
        const std::string root_fp = ps::cert_fingerprint(root_pem);
        // The row is written without a key because the root key is not at hand in this mode. A
        // restore that finds such a row comes up in ceremony mode again.
        try {
            keystore::upsert_ca_key(pool, "root", std::nullopt, root_pem, algo, root_fp);
        } catch (const std::exception& e) {
            warn("Failed to sync root cert to DB (non-fatal)", e);
        }
        // New ceremony files replace the row; the one they replace stays as
        // a retired intermediate.
        sync_intermediate_row(pool, *ca, ca->intermediate_key_.get(), passphrase, int_pem);
    } else if (ps::filesystem_has_keys(dir)) {
        log::log_event(log::Level::info, "Loading CA keys from " + dir, {});
        ca->root_key_ = ps::read_key_file(dir, ps::kRootKeyFile, passphrase);
        const std::string root_pem = ps::read_cert_file(dir, ps::kRootCertFile);
        ca->root_cert_ = parse_cert(root_pem, "parse root_cert.pem");
        ca->intermediate_key_ = ps::read_key_file(dir, ps::kIntermediateKeyFile, passphrase);
        const std::string int_pem = ps::read_cert_file(dir, ps::kIntermediateCertFile);
        ca->intermediate_cert_ = parse_cert(int_pem, "parse intermediate_cert.pem");
        // Both key pairs are matched before the keystore is touched, so a damaged or mixed-up set
        // of files ends start-up here instead of replacing a good backup row.
        require_same_key(ca->root_cert_.get(), ca->root_key_.get(), "root cert public key",
                         "root_key.pem does not match root_cert.pem - CA files corrupted");
        ca->settle_intermediate(
            "intermediate_key.pem does not match intermediate_cert.pem - CA files corrupted",
            passphrase);
        const std::string root_fp = ps::cert_fingerprint(root_pem);
        // A failed read counts as "no row" and leads to a full sync, whose failed writes only
        // warn. With complete key files this step therefore does not need the database, unlike the
        // restore branch below, where a failed read is fatal.
        std::optional<keystore::CaKeyRow> stored;
        try {
            stored = keystore::get_ca_key(pool, "root");
        } catch (const std::exception&) {
            stored.reset();
        }
        // A root row without its key (kept from a ceremony-mode period) is
        // synced too, or a later restore would silently fall to ceremony mode.
        if (!stored || stored->fingerprint != root_fp || !stored->key_pem) {
            log::log_event(log::Level::info, "Syncing CA keys to database backup", {});
            store_keys_in_keystore(pool, *ca, ca->root_key_.get(), ca->intermediate_key_.get(),
                                   passphrase, root_pem, int_pem,
                                   "Failed to sync root key to DB (non-fatal)",
                                   "Failed to sync intermediate key to DB (non-fatal)");
        } else {
            sync_intermediate_row(pool, *ca, ca->intermediate_key_.get(), passphrase, int_pem);
        }
    } else {
        std::optional<keystore::CaKeyRow> root_row;
        std::optional<keystore::CaKeyRow> int_row;
        try {
            root_row = keystore::get_ca_key(pool, "root");
            int_row = keystore::get_ca_key(pool, "intermediate");
        } catch (const core::Error& e) {
            // Generating a CA here could replace a stored one the read missed.
            throw e.with_context(
                "the CA directory " + dir +
                " holds no CA keys and the CA keystore could not be read, so the Ostrel will not "
                "generate a new CA over a possibly stored one; fix the database connection or "
                "restore the CA directory from backup");
        }
        // Four outcomes from two rows: both present restores the CA, neither present generates
        // one, and root alone or intermediate alone refuses to start, since a new CA would
        // overwrite the row that is left.
        if (root_row && int_row) {
            log::log_event(log::Level::info, "Restoring CA keys from database backup", {});
            if (!int_row->key_pem) {
                throw core::Error(
                    "intermediate key_pem is NULL in DB - cannot restore without private key");
            }
            // Everything taken from the backup is decrypted, parsed and matched before the first
            // file is written. A wrong passphrase or a broken row thus leaves no partial key set
            // that the next start could take for the CA.
            ca->intermediate_key_ = ps::decrypt_key_pem(*int_row->key_pem, passphrase);
            ca->intermediate_cert_ =
                parse_cert(int_row->cert_pem, "parse intermediate cert from DB");
            ca->root_cert_ = parse_cert(root_row->cert_pem, "parse root cert from DB");
            ps::verify_chain(ca->intermediate_cert_.get(), ca->root_cert_.get());
            ca->settle_intermediate(
                "intermediate key does not match intermediate cert from DB - backup corrupted",
                passphrase);
            // The root key is optional in a backup, the intermediate's is not: issuing needs the
            // intermediate key, while a missing root key only rules out rotation in this process.
            if (root_row->key_pem) {
                ca->root_key_ = ps::decrypt_key_pem(*root_row->key_pem, passphrase);
                ps::write_key_file(dir, ps::kRootKeyFile, ca->root_key_.get(), passphrase);
            } else {
                log::log_event(log::Level::info,
                               "Ceremony mode restore - root key not available in DB", {});
            }
            ps::write_cert_file(dir, ps::kRootCertFile, root_row->cert_pem);
            ps::write_key_file(dir, ps::kIntermediateKeyFile, ca->intermediate_key_.get(),
                               passphrase);
            ps::write_cert_file(dir, ps::kIntermediateCertFile, int_row->cert_pem);
        } else if (root_row || int_row) {
            const std::string have = root_row ? "root" : "intermediate";
            const std::string missing = root_row ? "intermediate" : "root";
            throw core::Error(
                "the CA keystore holds the \"" + have + "\" row but not the \"" + missing +
                "\" row and the CA directory " + dir +
                " holds no CA keys; refusing to generate a new CA over the stored one. Restore "
                "the CA key files into " +
                dir + " from backup, or restore the missing \"" + missing +
                "\" row of ca_keystore, then start the Ostrel again.");
        } else {
            log::log_event(log::Level::info, "First boot - generating new CA keys", {});
            ca = init_with_algo(passphrase, KeyAlgorithm::EcdsaP256);
            const std::string root_pem = ca->root_cert_pem();
            const std::string int_pem = ca->intermediate_cert_pem();
            // The files come first and a failed write ends start-up; the database copy follows and
            // a failed write there only warns. If the copy is missed, the next start loads the
            // files and syncs the rows.
            ps::write_key_file(dir, ps::kRootKeyFile, ca->root_key_.get(), passphrase);
            ps::write_cert_file(dir, ps::kRootCertFile, root_pem);
            ps::write_key_file(dir, ps::kIntermediateKeyFile, ca->intermediate_key_.get(),
                               passphrase);
            ps::write_cert_file(dir, ps::kIntermediateCertFile, int_pem);
            store_keys_in_keystore(pool, *ca, ca->root_key_.get(), ca->intermediate_key_.get(),
                                   passphrase, root_pem, int_pem,
                                   "Failed to backup root key to DB (non-fatal)",
                                   "Failed to backup intermediate key to DB (non-fatal)");
        }
    }
    // Set after the branches because first boot replaces the whole object with the one from
    // init_with_algo; a URL stored earlier would be lost with the old object.
    ca->ca_url_ = std::move(ca_url);
    const auto info = ca->root_cert_info();
    log::log_event(log::Level::info, "CA initialized",
                   {{"fingerprint", info.fingerprint},
                    {"serial", info.serial},
                    {"not_after", core::format_iso(info.not_after)}});
    return ca;
}

std::string BuiltinCA::root_cert_pem() const {
    return openssl_step([&] { return crypto::x509_to_pem(root_cert_.get()); });
}

std::string BuiltinCA::intermediate_cert_pem() const {
    return openssl_step([&] { return crypto::x509_to_pem(intermediate_cert_.get()); });
}

CertificateInfo BuiltinCA::root_cert_info() const {
    return extract_cert_info(root_cert_.get());
}

CertificateInfo BuiltinCA::intermediate_cert_info() const {
    return extract_cert_info(intermediate_cert_.get());
}

// Hex SHA-256 of the intermediate's DER form, 64 characters, so PEM line breaks do not affect it.
// The value changes with each new intermediate; chain_pem_of finds the chain for an earlier one.
std::string BuiltinCA::pin_fingerprint() const {
    return openssl_step([&] {
        const auto der = crypto::x509_to_der(intermediate_cert_.get());
        return core::hex_encode(crypto::sha256(der));
    });
}

// The intermediate comes first and its issuer after it, the order TLS peers expect in a chain.
std::string BuiltinCA::chain_pem() const {
    return intermediate_cert_pem() + root_cert_pem();
}

std::size_t BuiltinCA::revocation_count() const {
    std::lock_guard lock(revocations_mu_);
    return revocations_.size();
}

// Changes nothing in this object, so a failure leaves the current intermediate in service. The
// caller can act on the new pair before handing it to install_new_intermediate.
BuiltinCA::NewIntermediate BuiltinCA::make_new_intermediate() const {
    if (!root_key_) {
        throw CaError::internal(
            "Intermediate rotation requires the root key. Use `korvane-ca rotate` with the "
            "offline root key, then restart the Ostrel with the new intermediate.");
    }
    auto key = generate_keypair(algo_);
    auto cert =
        build_intermediate_cert(root_key_.get(), root_cert_.get(), key.get(), algo_, ca_url_);
    return {std::move(key), std::move(cert)};
}

// Encoding the PEM and reading the info come first for two reasons: they can throw while the
// current intermediate is still in place, and next.cert is empty once it has been moved below.
std::pair<std::string, CertificateInfo> BuiltinCA::install_new_intermediate(NewIntermediate next) {
    std::string pem = openssl_step([&] { return crypto::x509_to_pem(next.cert.get()); });
    auto info = extract_cert_info(next.cert.get());
    retire_current();
    intermediate_key_ = std::move(next.key);
    intermediate_cert_ = std::move(next.cert);
    ocsp_cache_.clear();  // answers signed by the old key
    log::log_event(log::Level::info, "Intermediate CA rotated",
                   {{"fingerprint", info.fingerprint},
                    {"serial", info.serial},
                    {"not_after", core::format_iso(info.not_after)}});
    return {std::move(pem), std::move(info)};
}

// The new pair is complete before the installation starts. Both steps work on memory only: neither
// the CA directory nor the keystore is written here.
std::pair<std::string, CertificateInfo> BuiltinCA::rotate_intermediate() {
    return install_new_intermediate(make_new_intermediate());
}

// Takes ownership of both arguments. The root's signature and the key match are checked before
// retire_current, so a rejected pair leaves the running intermediate untouched.
CertificateInfo BuiltinCA::load_new_intermediate(crypto::PKey key, crypto::X509Ptr cert) {
    ERR_clear_error();
    EVP_PKEY* root_pub = X509_get0_pubkey(root_cert_.get());
    if (!root_pub) throw CaError::openssl_from_queue();
    // X509_verify has three results: 1 for a good signature, 0 for a bad one, negative when the
    // check itself could not be done. Only the last is reported from the OpenSSL queue.
    const int r = X509_verify(cert.get(), root_pub);
    if (r < 0) throw CaError::openssl_from_queue();
    if (r == 0) {
        // A failed verification can leave entries in the queue; they are dropped because the error
        // below has its own text and a later OpenSSL failure would otherwise report them.
        ERR_clear_error();
        throw CaError::internal(
            "New intermediate certificate is not signed by the current root CA");
    }
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    if (!pub || !crypto::same_public_key(pub, key.get())) {
        throw CaError::internal("New intermediate key does not match certificate");
    }
    auto info = extract_cert_info(cert.get());
    retire_current();
    intermediate_key_ = std::move(key);
    intermediate_cert_ = std::move(cert);
    ocsp_cache_.clear();  // answers signed by the old key
    log::log_event(log::Level::info, "Intermediate CA loaded from ceremony artifacts",
                   {{"fingerprint", info.fingerprint},
                    {"serial", info.serial},
                    {"not_after", core::format_iso(info.not_after)}});
    return info;
}

namespace {

// X509_cmp_current_time gives -1 for a time that is past or exactly now, 1 for a later one and 0
// on error. A certificate ending at 12:00:00 is thus expired at 12:00:00, and one with an
// unreadable date counts as expired too.
bool expired(X509* cert) {
    return X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0;
}

}  // namespace

// With the fingerprint in the id each retired intermediate has a row of its own, and storing the
// same one again addresses the same row.
std::string BuiltinCA::retired_intermediate_id(std::string_view fingerprint) {
    return "retired_intermediate:" + std::string(fingerprint);
}

// Drops expired entries, then moves the current key and certificate into retired_, which leaves
// both members empty; the caller must assign the new pair straight afterwards. An expired or
// absent current pair is not kept, and the caller's assignment simply replaces it.
void BuiltinCA::retire_current() {
    std::erase_if(retired_, [](const Retired& r) { return expired(r.cert.get()); });
    if (!intermediate_cert_ || !intermediate_key_ || expired(intermediate_cert_.get())) return;
    retired_.push_back({std::move(intermediate_key_), std::move(intermediate_cert_), algo_});
}

// Needs the current intermediate and the root certificate in place, as each row is compared with
// the one and verified against the other. A row that fails is logged and skipped, so one bad entry
// does not keep the others from loading.
void BuiltinCA::load_retired_intermediates(const std::vector<keystore::CaKeyRow>& rows,
                                           std::string_view passphrase) {
    const std::string current = ps::cert_fingerprint(intermediate_cert_.get());
    for (const auto& row : rows) {
        if (row.fingerprint == current || !row.key_pem) continue;
        try {
            auto cert = parse_cert(row.cert_pem, "parse retired intermediate cert");
            // Tested before the key is decrypted, so the private key of an expired intermediate is
            // not brought into memory here.
            if (expired(cert.get())) continue;
            auto key = ps::decrypt_key_pem(*row.key_pem, passphrase);
            ps::verify_chain(cert.get(), root_cert_.get());
            require_same_key(cert.get(), key.get(), "retired intermediate cert public key",
                             "retired intermediate key does not match its certificate");
            // Read from each certificate because a retired intermediate may use another algorithm
            // than the current algo_.
            const auto algo = ps::detect_algo_from_cert(cert.get());
            retired_.push_back({std::move(key), std::move(cert), algo});
        } catch (const std::exception& e) {
            log::log_event(log::Level::warn, "Skipped a retired intermediate CA from ca_keystore",
                           {{"id", row.id}, {"error", e.what()}});
        }
    }
}

// The argument may be in either letter case, as it is lowered before the comparison with pins
// computed the way pin_fingerprint does it. The current intermediate is tried first, then the
// retired ones; an unknown fingerprint gives nullopt.
std::optional<std::string> BuiltinCA::chain_pem_of(std::string_view fingerprint) const {
    const auto wanted = core::ascii_lower(fingerprint);
    const auto pin_of = [](X509* cert) {
        return core::hex_encode(crypto::sha256(crypto::x509_to_der(cert)));
    };
    if (pin_of(intermediate_cert_.get()) == wanted) return chain_pem();
    for (const auto& r : retired_) {
        // retire_current prunes the list only when an intermediate is replaced, so an entry can
        // expire while it sits there; expiry is therefore tested again at each lookup.
        if (expired(r.cert.get()) || pin_of(r.cert.get()) != wanted) continue;
        return openssl_step([&] { return crypto::x509_to_pem(r.cert.get()); }) + root_cert_pem();
    }
    return std::nullopt;
}

// Leaves out the current intermediate and any entry that has expired since the list was last
// pruned; the result is empty when none remain.
std::vector<std::string> BuiltinCA::retired_intermediate_pems() const {
    std::vector<std::string> out;
    for (const auto& r : retired_) {
        if (expired(r.cert.get())) continue;
        out.push_back(openssl_step([&] { return crypto::x509_to_pem(r.cert.get()); }));
    }
    return out;
}

}  // namespace ca
