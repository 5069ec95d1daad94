/*
 * Keeps the CA's keys and certificates in one directory and carries key and passphrase rotations
 * across crashes. New content goes to a temporary or staged name first and reaches its final name
 * by a rename, so an interrupted rotation leaves files from which the settling functions can tell
 * how far it got. Those functions decide by trying the files themselves: whether a key opens under
 * the passphrase and whether a certificate matches its key. The remaining functions narrow file
 * modes and check certificate signatures, fingerprints and key types. No state is held in memory,
 * so what is on disk is the only record shared between calls.
 */
#include "ca/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ca/log.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"
#include "crypto/x509_name.hpp"

namespace ca::persistence {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).string();
}

core::Error os_error(const std::string& context, int err) {
    return core::Error(std::strerror(err)).with_context(context);
}

// Returns the whole file in memory, and an empty string for an empty file. For key files the
// caller has to wipe the result, as read_key_file() does.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A failed stream open need not set errno, so a zero is reported as a missing file.
    if (!in) throw os_error("read " + path, errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw os_error("read " + path, EIO);
    return std::move(ss).str();
}

// A write may take only part of the data, so the loop goes on from the offset reached; a call
// interrupted by a signal is repeated.
void write_all(int fd, std::string_view data, const std::string& path) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("write " + path, errno);
        }
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

// An existing directory is left as it is, mode included; narrow_modes() is what tightens it.
bool create_ca_dir(const std::string& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
    const fs::path path = fs::path(dir).lexically_normal();
    // A trailing slash leaves the path without a filename, so one more step up is needed:
    // "/srv/ca" and "/srv/ca/" both give "/srv".
    const fs::path parent =
        path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) throw core::Error(ec.message());
    }
    // Created 0700 at once: the keys never sit in a directory others can list.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Another process may have created the directory since the check above; that counts as
        // already existing.
        if (errno == EEXIST && fs::is_directory(dir, ec)) return false;
        throw core::Error(std::strerror(errno));
    }
    // The umask can take bits away from the mode given to mkdir, so the exact mode is set again.
    if (::chmod(dir.c_str(), 0700) != 0) throw core::Error(std::strerror(errno));
    return true;
}

std::string encrypt_key_pem(const EVP_PKEY* key, std::string_view passphrase) {
    std::string pem = crypto::encrypt_private_key_pem(key, passphrase);
    if (!crypto::x509_name::valid_utf8(pem)) {
        crypto::wipe(pem);
        throw core::Error("encrypted PEM is not UTF-8");
    }
    return pem;
}

crypto::PKey decrypt_key_pem(std::string_view pem, std::string_view passphrase) {
    try {
        return crypto::decrypt_private_key_pem(pem, passphrase);
    } catch (const core::Error& e) {
        // Only the root cause is kept, so the message reads the same whatever context the crypto
        // layer added.
        throw core::Error(e.root()).with_context(
            "failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE");
    }
}

// The temporary file lies beside the target because a rename is atomic only within one file
// system. Readers see either the old file or the complete new one. The directory itself is not
// synced here; callers that need the rename to survive a power loss sync it afterwards.
void replace_file(const std::string& path, std::string_view content, unsigned mode) {
    std::string tmp = path + ".tmp-XXXXXX";
    // mkstemp creates the file with mode 0600 and a name nobody else holds,
    // so the content is never readable under a looser mode.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw os_error("create " + path, errno);
    try {
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw os_error("create " + path, errno);
        write_all(fd, content, path);
        // The content must reach the disk before the rename, or a crash could leave the final name
        // pointing at an empty or partial file.
        if (::fsync(fd) != 0) throw os_error("write " + path, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Closed exactly once: a second close could hit a descriptor another
    // thread has opened meanwhile.
    if (::close(fd) != 0) {
        // The errno is saved first because unlink may overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        throw os_error("write " + path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw os_error("write " + path, err);
    }
}

void write_key_file(const std::string& dir, const std::string& name, const EVP_PKEY* key,
                    std::string_view passphrase) {
    // The PEM text is wiped on both the normal and the failing path.
    std::string pem = encrypt_key_pem(key, passphrase);
    try {
        replace_file(join(dir, name), pem, 0600);
    } catch (...) {
        crypto::wipe(pem);
        throw;
    }
    crypto::wipe(pem);
}

void write_cert_file(const std::string& dir, const std::string& name, std::string_view pem) {
    const std::string path = join(dir, name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw os_error("write " + path, errno ? errno : EIO);
    out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
    // Closing flushes the buffer, so the stream is checked only afterwards; a full disk may show
    // up no earlier than this.
    out.close();
    if (!out) throw os_error("write " + path, EIO);
}

// Wipes the PEM text whether or not decryption succeeds. The caller owns the returned key.
crypto::PKey read_key_file(const std::string& dir, const std::string& name,
                           std::string_view passphrase) {
    std::string text = read_whole(join(dir, name));
    try {
        auto key = decrypt_key_pem(text, passphrase);
        crypto::wipe(text);
        return key;
    } catch (...) {
        crypto::wipe(text);
        throw;
    }
}

std::string read_cert_file(const std::string& dir, const std::string& name) {
    return read_whole(join(dir, name));
}

std::string staged_name(const std::string& name) {
    return name + kStagedSuffix;
}

bool install_staged_key_file(const std::string& dir, const std::string& name) {
    const std::string staged = join(dir, staged_name(name));
    const std::string path = join(dir, name);
    // The rename replaces the target in one step, so at no moment is the key file missing.
    if (::rename(staged.c_str(), path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw os_error("move " + staged + " to " + path, errno);
}

void remove_staged_key_file(const std::string& dir, const std::string& name) noexcept {
    ::unlink(join(dir, staged_name(name)).c_str());
}

// Each file is judged alone, since a crash can fall between two renames. If the root key was
// already moved, it has no staged file and is skipped; an intermediate key still under the old
// passphrase does not open, its staged copy does, and that copy is installed.
void finish_interrupted_rotation(const std::string& dir, std::string_view passphrase) {
    // Any failure, an unreadable file included, counts as not opening.
    const auto opens = [&](const std::string& name) {
        try {
            read_key_file(dir, name, passphrase);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    for (const std::string name : {kRootKeyFile, kIntermediateKeyFile}) {
        if (!file_exists(dir, staged_name(name))) continue;
        // A target that is absent or already opens is not overwritten.
        if (!file_exists(dir, name) || opens(name)) continue;
        // The staged copy must prove itself before it replaces the target; otherwise both files
        // stay for a person to examine.
        if (!opens(staged_name(name))) continue;
        install_staged_key_file(dir, name);
        log::log_event(log::Level::info,
                       "Completed an interrupted CA passphrase rotation of a key file",
                       {{"file", name}});
    }
}

namespace {

// A rename is durable only once the directory holding the name is synced.
void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("open " + dir, errno);
    const int r = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (r != 0) throw os_error("sync " + dir, err);
}

}  // namespace

void stage_intermediate_key(const std::string& dir, const EVP_PKEY* key,
                            std::string_view passphrase) {
    write_key_file(dir, kStagedIntermediateKeyFile, key, passphrase);
}

// Call this after stage_intermediate_key(): the one directory sync here then covers both new
// names.
void stage_intermediate_cert(const std::string& dir, std::string_view cert_pem) {
    replace_file(join(dir, kStagedIntermediateCertFile), cert_pem, 0644);
    sync_dir(dir);
}

bool move_into_place(const std::string& dir, const std::string& from, const std::string& to) {
    const std::string src = join(dir, from);
    const std::string dst = join(dir, to);
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        if (errno == ENOENT) return false;
        throw os_error("move " + src + " to " + dst, errno);
    }
    sync_dir(dir);
    return true;
}

void discard_staged_intermediate(const std::string& dir) noexcept {
    ::unlink(join(dir, kStagedIntermediateKeyFile).c_str());
    ::unlink(join(dir, kStagedIntermediateCertFile).c_str());
}

// Run this before the intermediate pair is loaded. A staged key without a certificate is
// discarded. A staged certificate without a key means the key was already moved, so it is compared
// with the key now in place.
void settle_staged_intermediate(const std::string& dir, std::string_view passphrase,
                                const std::function<bool(const std::string&)>& recorded) {
    const bool staged_key = file_exists(dir, kStagedIntermediateKeyFile);
    const bool staged_cert = file_exists(dir, kStagedIntermediateCertFile);
    if (!staged_key && !staged_cert) return;
    bool complete = false;
    if (staged_cert) {
        std::string fingerprint;
        bool pair = false;
        try {
            const auto cert = crypto::x509_from_pem(read_whole(join(dir, kStagedIntermediateCertFile)));
            fingerprint = cert_fingerprint(cert.get());
            const auto key = read_key_file(
                dir, staged_key ? kStagedIntermediateKeyFile : kIntermediateKeyFile, passphrase);
            const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
            // Guards against joining a certificate to a key from a different rotation.
            pair = pub && crypto::same_public_key(pub, key.get());
        } catch (const std::exception&) {
            // A file that cannot be read, parsed or decrypted counts as no matching pair.
            pair = false;
        }
        // The callback is asked only for a matching pair that still has its staged key. It runs
        // outside the try block, so an exception from it leaves the staged files untouched instead
        // of discarding them.
        complete = pair && (!staged_key || recorded(fingerprint));
    }
    if (complete) {
        // The key must move first. A crash between the two renames then leaves only the
        // certificate staged, which the next run recognises and finishes; in the reverse order a
        // lone staged key would be discarded although its certificate was already in place.
        if (staged_key) move_into_place(dir, kStagedIntermediateKeyFile, kIntermediateKeyFile);
        move_into_place(dir, kStagedIntermediateCertFile, kIntermediateCertFile);
        log::log_event(log::Level::info, "Completed an interrupted intermediate CA rotation", {});
    } else {
        discard_staged_intermediate(dir);
        log::log_event(log::Level::info,
                       "Discarded the staged files of an unfinished intermediate CA rotation", {});
    }
}

// Run this while no write is under way in the directory, since the temporary file of a live
// replace_file() matches the same pattern.
void remove_stray_temp_files(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // The marker has 5 characters and the random part 6, hence 11: in
        // "root_key.pem.tmp-a1B2c3" it starts at 12 and the length is 23. A name that begins with
        // the marker has no target and is skipped.
        const auto at = name.rfind(".tmp-");
        // replace_file's names: "<target>.tmp-" and six mkstemp letters.
        if (at == std::string::npos || at == 0 || name.size() != at + 11) continue;
        if (!entry.is_regular_file(ec)) continue;
        if (::unlink(entry.path().c_str()) == 0)
            log::log_event(log::Level::info, "Removed a temporary file an interrupted write left",
                           {{"file", name}});
    }
    if (ec) throw os_error("list " + dir, ec.value());
}

// An error while looking, such as a denied permission, counts as absent.
bool file_exists(const std::string& dir, const std::string& name) noexcept {
    std::error_code ec;
    return fs::exists(fs::path(dir) / name, ec) && !ec;
}

bool filesystem_has_keys(const std::string& dir) noexcept {
    return file_exists(dir, kRootKeyFile) && file_exists(dir, kIntermediateKeyFile);
}

// Describes a CA whose root key is kept elsewhere: a root key in the directory makes this false
// even when the other three files exist.
bool filesystem_has_ceremony_artifacts(const std::string& dir) noexcept {
    return file_exists(dir, kRootCertFile) && file_exists(dir, kIntermediateKeyFile) &&
           file_exists(dir, kIntermediateCertFile) && !file_exists(dir, kRootKeyFile);
}

std::string cert_fingerprint(const X509* cert) {
    const auto der = crypto::x509_to_der(cert);
    const auto digest = crypto::sha256(der);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // 32 digest bytes give 64 hex digits and 31 colons, 95 characters in all.
    out.reserve(95);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out += ':';
        // The high four bits come first: byte 0x0A gives "0" and then "A".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string cert_fingerprint(std::string_view pem) {
    crypto::X509Ptr cert;
    try {
        cert = crypto::x509_from_pem(pem);
    } catch (const core::Error& e) {
        throw core::Error(e.root()).with_context("failed to parse certificate PEM");
    }
    return cert_fingerprint(cert.get());
}

// Names, validity dates and extensions are not examined. The error queue is cleared first so that
// a reported text belongs to this call.
void verify_chain(X509* child, X509* parent) {
    ERR_clear_error();
    // The key is borrowed from the certificate and must not be freed.
    EVP_PKEY* key = X509_get0_pubkey(parent);
    if (!key) {
        throw core::Error(crypto::openssl_error_text()).with_context("extract parent public key");
    }
    const int r = X509_verify(child, key);
    if (r < 0) {
        throw core::Error(crypto::openssl_error_text()).with_context("verify child signature");
    }
    // Zero is a plain mismatch and a negative result a failure to check at all. The mismatch has
    // its own message, so the queue is emptied to keep its entries out of later errors.
    if (r == 0) {
        ERR_clear_error();
        throw core::Error("certificate chain verification failed - child not signed by parent");
    }
}

// Maps the certificate's public key to a supported algorithm and throws for anything else.
KeyAlgorithm detect_algo_from_cert(X509* cert) {
    ERR_clear_error();
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) {
        throw core::Error(crypto::openssl_error_text())
            .with_context("extract public key from cert");
    }
    const int id = EVP_PKEY_get_base_id(key);
    if (id == EVP_PKEY_RSA) {
        const int bits = EVP_PKEY_get_bits(key);
        if (bits < 4096) {
            throw core::Error("RSA key size " + std::to_string(bits) + " too small (minimum 4096)");
        }
        // Larger RSA keys land here too: 8192 bits is also reported as Rsa4096.
        return KeyAlgorithm::Rsa4096;
    }
    if (id == EVP_PKEY_EC) {
        char group[80] = {0};
        size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &len) != 1) {
            throw core::Error(crypto::openssl_error_text()).with_context("extract EC key");
        }
        // The group may be given by its short or its long name, so both tables are tried.
        const int nid = OBJ_sn2nid(group) != NID_undef ? OBJ_sn2nid(group) : OBJ_ln2nid(group);
        if (nid == NID_undef) throw core::Error("EC curve has no NID");
        if (nid == NID_X9_62_prime256v1) return KeyAlgorithm::EcdsaP256;
        if (nid == NID_secp384r1) return KeyAlgorithm::EcdsaP384;
        throw core::Error("unsupported EC curve: Nid(" + std::to_string(nid) + ")");
    }
    throw core::Error("unsupported key type: Id(" + std::to_string(id) + ")");
}

namespace {

std::string mode_text(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// One path narrowed to `wanted` when it grants more than `allowed`.
void narrow(const std::string& path, mode_t allowed, mode_t wanted, const char* what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw os_error("read the mode of " + path, errno);
    const mode_t mode = st.st_mode & 07777;
    // Only bits beyond the allowed ones count: 0640 against 0600 leaves 0040 and is narrowed,
    // while a stricter 0400 passes and stays as it is.
    if ((mode & ~allowed) == 0) return;
    if (::chmod(path.c_str(), wanted) != 0) {
        const int err = errno;
        throw core::Error("The " + std::string(what) + " " + path + " has mode " +
                          mode_text(mode) + ", which lets other users reach it, and it could not "
                          "be narrowed to " + mode_text(wanted) + " (" + std::strerror(err) +
                          "). Narrow it by hand and start again.");
    }
    log::log_event(log::Level::warn,
                   std::string("Narrowed the mode of the ") + what + " at start-up",
                   {{"path", path}, {"from", mode_text(mode)}, {"to", mode_text(wanted)}});
}

}  // namespace

// The directory is narrowed first, which shuts other users out before its files are handled one by
// one.
void narrow_modes(const std::string& dir) {
    narrow(dir, 0700, 0700, "CA directory");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Matching part of the name also catches staged and temporary copies, such as
        // "root_key.pem.rotating" and ".intermediate_key.pem.new", which hold key material as
        // well.
        if (name.find("_key.pem") == std::string::npos) continue;
        if (!entry.is_regular_file(ec)) continue;
        narrow(entry.path().string(), 0600, 0600, "CA key file");
    }
    if (ec) throw os_error("list " + dir, ec.value());
}

}  // namespace ca::persistence
