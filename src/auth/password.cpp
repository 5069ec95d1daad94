/*
 * Hashes passwords in two stored forms and checks a password against a stored one. The hashers'
 * verify_password enters at verify_password_standard or verify_password_fips, which pick the
 * scheme by the stored prefix and pass on to verify_argon2 or verify_pbkdf2. Cost and salt for a
 * check come from the stored text, so changing the cost constants affects new hashes only. A wrong
 * password gives false, while a form that cannot be read throws core::Error, so callers must
 * handle both.
 */
#include "auth/password.hpp"

#include <sys/random.h>

#include <argon2.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/primitives.hpp"

namespace auth {
namespace {

using core::Bytes;

// 19 MiB, taken by each hash in progress, so concurrent ones add up.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

constexpr std::string_view kFipsRefusal =
    "refusing to verify an argon2 password hash in strict mode; run `korvane-ostrel "
    "prepare-fips-password --username <user>` while in standard mode to rewrite it as "
    "PBKDF2-SHA256";

// substr clamps to the length of s, so a shorter s gives false instead of throwing.
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

Bytes os_random(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        // getrandom may fill less than asked or be interrupted by a signal, so the loop resumes at
        // the first unfilled byte.
        const ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw core::Error(std::string("argon2 hash failed: getrandom: ") +
                              std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Keeps empty pieces: a leading "$" yields an empty first one, so "$a$b" gives "", "a", "b".
std::vector<std::string_view> split_dollar(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find('$', start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool verify_argon2(std::string_view password, std::string_view stored) {
    argon2_type type;
    // The closing "$" keeps "$argon2i$" from matching an Argon2id hash.
    if (starts_with(stored, "$argon2id$")) {
        type = Argon2_id;
    } else if (starts_with(stored, "$argon2i$")) {
        type = Argon2_i;
    } else if (starts_with(stored, "$argon2d$")) {
        type = Argon2_d;
    } else {
        throw core::Error("invalid argon2 hash: unknown algorithm");
    }
    // argon2_verify wants a NUL-terminated string, which a string_view does not promise.
    const std::string encoded(stored);
    const int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
    switch (rc) {
        case ARGON2_OK:
            return true;
        case ARGON2_DECODING_FAIL:
        case ARGON2_DECODING_LENGTH_FAIL:
        case ARGON2_INCORRECT_TYPE:
            throw core::Error(std::string("invalid argon2 hash: ") + argon2_error_message(rc));
        default:
            return false;  // a mismatch or any failure of the check itself
    }
}

// Equal to kHashLen, so what Pbkdf2Hasher writes passes; raising it would refuse hashes already
// stored.
constexpr std::size_t kMinPbkdf2KeyBytes = 32;

bool verify_pbkdf2(std::string_view password, std::string_view stored) {
    const auto parts = split_dollar(stored);
    // The five pieces are "", "pbkdf2-sha256", count, salt and key.
    if (parts.size() != 5) throw core::Error("invalid pbkdf2 hash format");
    std::string_view count = parts[2];
    if (!count.empty() && count.front() == '+') count.remove_prefix(1);
    if (count.empty()) throw core::Error("invalid iteration count");
    std::uint64_t iterations = 0;
    for (char c : count) {
        if (c < '0' || c > '9') throw core::Error("invalid iteration count");
        iterations = iterations * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit: the value is below 2^32 before the next multiplication, so 64
        // bits cannot overflow and the later cast loses nothing.
        if (iterations > 0xFFFFFFFFull) throw core::Error("invalid iteration count");
    }
    const auto salt = core::base64_decode(parts[3], core::kBase64Standard);
    if (!salt) throw core::Error("invalid salt base64: not padded standard Base64");
    const auto key = core::base64_decode(parts[4], core::kBase64Standard);
    if (!key) throw core::Error("invalid key base64: not padded standard Base64");
    // Fewer bytes derive and compare fewer bytes; none at all matches anything.
    if (key->size() < kMinPbkdf2KeyBytes)
        throw core::Error("invalid key base64: key shorter than 32 bytes");
    // Derives as many bytes as the stored key has, so that keys longer than 32 bytes verify too.
    const Bytes derived = crypto::pbkdf2_hmac_sha256(
        crypto::view(password), *salt, static_cast<std::uint32_t>(iterations), key->size());
    return crypto::constant_time_equal(derived, *key);
}

}  // namespace

namespace password {

bool verify_password_standard(std::string_view password, std::string_view stored) {
    // "!nologin" matches neither prefix and ends in the throw below, not in false.
    if (stored.size() > 6 && starts_with(stored, "$argon2")) return verify_argon2(password, stored);
    if (stored.size() > 14 && starts_with(stored, "$pbkdf2-sha256$"))
        return verify_pbkdf2(password, stored);
    throw core::Error("unrecognized password hash format");
}

bool verify_password_fips(std::string_view password, std::string_view stored) {
    if (stored.size() < 7) throw core::Error("unrecognized password hash format");
    // Checked ahead of the general throw, which would hide the advice on converting the hash.
    if (starts_with(stored, "$argon2")) throw core::Error(std::string(kFipsRefusal));
    if (stored.size() > 14 && starts_with(stored, "$pbkdf2-sha256$"))
        return verify_pbkdf2(password, stored);
    throw core::Error("unrecognized password hash format");
}

}  // namespace password

std::string Argon2Hasher::hash_password(std::string_view password) const {
    const Bytes salt = os_random(kSaltLen);
    const std::size_t len = argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kSaltLen,
                                              kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes,
                                         password.data(), password.size(), salt.data(), salt.size(),
                                         kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        throw core::Error(std::string("argon2 hash failed: ") + argon2_error_message(rc));
    // argon2_encodedlen counts the closing NUL, 98 bytes with these constants; the cut leaves the
    // 97 characters of text.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

std::string Pbkdf2Hasher::hash_password(std::string_view password) const {
    const Bytes salt = crypto::random_bytes(kSaltLen);
    const Bytes key = crypto::pbkdf2_hmac_sha256(crypto::view(password), salt,
                                                 password::kPbkdf2Iterations, kHashLen);
    // The count is stored with the hash, which lets old hashes verify after kPbkdf2Iterations
    // changes.
    return "$pbkdf2-sha256$" + std::to_string(password::kPbkdf2Iterations) + "$" +
           core::base64_encode(salt) + "$" + core::base64_encode(key);
}

}  // namespace auth
