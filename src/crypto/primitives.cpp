/*
 * Wraps OpenSSL's digests, HMAC, key derivation, random source and AES-256-GCM, reporting failures
 * as core::Error. The two sealing functions at the end combine the rest: HKDF turns a secret and a
 * label into a key, and the raw GCM pair uses it with a nonce that travels in front of the
 * ciphertext. HMAC, the derivations, the random source and the GCM pair clear the thread's error
 * queue before calling OpenSSL, so an older, unrelated failure cannot appear in their messages.
 * Derived keys and rejected plaintext are wiped before their memory is released.
 */
#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/error.hpp"

namespace crypto {

namespace {

// N must equal the algorithm's output size: the length OpenSSL reports is compared with it, so a
// mismatched pair of N and md throws instead of returning a partly filled array.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* name) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        throw_openssl(std::string(name) + " digest should not fail");
    }
    return out;
}

// Guards the OpenSSL calls that take an int length. A size of 2147483648 would not fit and is
// refused here instead of being narrowed.
int int_size(std::size_t n, const char* what) {
    if (n > static_cast<std::size_t>(INT_MAX)) throw core::Error(std::string(what) + " too large");
    return static_cast<int>(n);
}

// Keys derived for one call are wiped when the call ends, whatever the path.
struct KeyBuffer {
    Bytes bytes;
    ~KeyBuffer() { wipe(bytes); }
};

}  // namespace

Digest256 sha256(ByteView data) {
    // Fetched once: the implicit fetch of EVP_sha256() on every call costs
    // more than hashing a short text.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch failed, the null result stays cached and later calls keep using EVP_sha256().
    return digest<32>(md ? md : EVP_sha256(), data, "SHA-256");
}

// Hashes the parts as one continuous message, without copying them together. Boundaries do not
// count: "ab" and "c" give the same digest as "abc", so a caller that needs them distinct must put
// lengths or separators in the parts.
Digest256 sha256(std::initializer_list<ByteView> parts) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md ? md : EVP_sha256(), nullptr) != 1)
        throw_openssl("SHA-256 digest should not fail");
    for (const auto& part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            throw_openssl("SHA-256 digest should not fail");
    Digest256 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        throw_openssl("SHA-256 digest should not fail");
    return out;
}

Digest384 sha384(ByteView data) {
    return digest<48>(EVP_sha384(), data, "SHA-384");
}

Digest256 hmac_sha256(ByteView key, ByteView message) {
    ERR_clear_error();
    // OpenSSL wants a non-null pointer even for an empty key.
    static const unsigned char empty = 0;
    PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr,
                                           key.empty() ? &empty : key.data(), key.size()));
    if (!pkey) throw_openssl("PKey::hmac should not fail");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
        throw_openssl("Signer::new should not fail for HMAC-SHA256");
    }
    if (EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1) {
        throw_openssl("HMAC update should not fail");
    }
    Digest256 out{};
    // On input this is the room in the buffer, on output the bytes written; both must be 32.
    std::size_t len = out.size();
    if (EVP_DigestSignFinal(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        throw_openssl("HMAC finalize should not fail");
    }
    return out;
}

Bytes hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length) {
    // HKDF's expand step numbers its blocks with one byte, so it can give at most 255 blocks of 32
    // bytes, which is 8160.
    constexpr std::size_t kMax = 255 * 32;
    if (length > kMax) throw core::Error("HKDF-SHA256 output limited to 8160 bytes");
    if (length == 0) return {};
    ERR_clear_error();
    // An absent (or empty) salt is HashLen zero bytes; HMAC pads an empty key
    // to the same block, so both spellings give the same key.
    static const std::uint8_t zeros[32] = {};
    ByteView salt_bytes = (salt && !salt->empty()) ? *salt : ByteView(zeros, sizeof zeros);
    static const std::uint8_t nothing = 0;

    Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) throw core::Error(openssl_error_text());
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw core::Error(openssl_error_text());

    // A mutable array because the parameter constructor takes a char*; the size 0 passed with it
    // means that OpenSSL measures the string.
    char digest_name[] = "SHA256";
    // The parameters hold pointers, not copies, so the key, salt, info and digest name must stay
    // alive until EVP_KDF_derive returns. Empty key and info point at a dummy byte with length 0,
    // which avoids handing over a null pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? &nothing : ikm.data()),
            ikm.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt_bytes.data()), salt_bytes.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.empty() ? &nothing : info.data()),
            info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        wipe(out);
        throw core::Error(openssl_error_text());
    }
    return out;
}

Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t length) {
    ERR_clear_error();
    Bytes out(length);
    static const char nothing = 0;
    const char* pass = password.empty() ? &nothing : reinterpret_cast<const char*>(password.data());
    // The range test comes first, so OpenSSL is called only with 1 to 2147483647 iterations. For 0
    // the queue is still empty from the clear above, and the fallback text about a positive count
    // becomes the message.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
        PKCS5_PBKDF2_HMAC(pass, int_size(password.size(), "password"), salt.data(),
                          int_size(salt.size(), "salt"), static_cast<int>(iterations), EVP_sha256(),
                          int_size(length, "output"), out.data()) != 1) {
        wipe(out);
        throw core::Error(openssl_error_text(iterations == 0 ? "iteration count must be positive"
                                                             : "unknown OpenSSL error"))
            .with_context("PBKDF2-HMAC-SHA256 failed");
    }
    return out;
}

// Fills the whole span or throws; a caller must not use the buffer after an exception. An empty
// span succeeds without touching the generator.
void fill_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    ERR_clear_error();
    if (RAND_bytes(out.data(), int_size(out.size(), "random request")) != 1) {
        throw core::Error(openssl_error_text()).with_context("rand_bytes failed");
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    fill_random(out);
    return out;
}

// The time taken does not depend on where the contents differ. Lengths are compared first and
// openly, so a length should not itself be a secret.
bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The string keeps its length and holds zero bytes afterwards.
void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Returns the ciphertext followed by the 16-byte tag, so 5 bytes of plaintext give 21. The caller
// supplies the nonce and must not repeat it under the same key, since GCM loses both secrecy and
// authenticity when that happens.
Bytes aes256gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    const auto fail = [] {
        throw core::Error(openssl_error_text()).with_context("AES-256-GCM encrypt failed");
    };
    ERR_clear_error();
    if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize) {
        throw core::Error("key must be 32 bytes and nonce 12 bytes")
            .with_context("AES-256-GCM encrypt failed");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Set-up takes two inits: the first selects the cipher so that the nonce length can be set,
    // the second supplies the key and a nonce read at that length.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        fail();
    }
    // A null output pointer marks the input as associated data: authenticated, not encrypted. It
    // has to go in before the plaintext.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int_size(aad.size(), "aad")) != 1) {
        fail();
    }
    Bytes out(plaintext.size() + kGcmTagSize);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                              int_size(plaintext.size(), "plaintext")) != 1) {
            fail();
        }
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) fail();
    written += len;
    // The tag can be read only after the final step. The length check ensures it lands directly
    // behind the ciphertext, inside the 16 bytes reserved for it.
    if (static_cast<std::size_t>(written) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + written) !=
            1) {
        fail();
    }
    return out;
}

Bytes aes256gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    // The fallback matters here: a tag mismatch queues no OpenSSL error, so the text given at the
    // failing step becomes the message.
    const auto fail = [](std::string_view fallback) {
        throw core::Error(openssl_error_text(fallback)).with_context("AES-256-GCM decrypt failed");
    };
    ERR_clear_error();
    if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize) {
        throw core::Error("key must be 32 bytes and nonce 12 bytes")
            .with_context("AES-256-GCM decrypt failed");
    }
    // This must precede the subtraction, which is unsigned and would wrap for short input. Exactly
    // 16 bytes is valid and means an empty plaintext; 21 bytes leave 5 of ciphertext.
    if (sealed.size() < kGcmTagSize) fail("input shorter than the tag");
    const std::size_t ct_len = sealed.size() - kGcmTagSize;
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + ct_len, kGcmTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        fail("cipher set-up failed");
    }
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int_size(aad.size(), "aad")) != 1) {
        fail("associated data rejected");
    }
    Bytes out(ct_len);
    int written = 0;
    if (ct_len > 0) {
        // This writes plaintext that is not yet authenticated, which is why the failure paths
        // below wipe the buffer before they throw.
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                              int_size(ct_len, "ciphertext")) != 1) {
            wipe(out);
            fail("ciphertext rejected");
        }
        written = len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
        wipe(out);
        fail("tag rejected");
    }
    // Nothing is returned unless the tag verifies.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
        wipe(out);
        fail("authentication tag mismatch");
    }
    return out;
}

namespace {

// The label goes in as HKDF's info, so one secret gives unrelated keys for different labels. The
// KeyBuffer is constructed directly in the caller's variable and wipes the key when that variable
// goes out of scope.
KeyBuffer sealing_key(ByteView secret, ByteView label) {
    try {
        return KeyBuffer{hkdf_sha256(secret, std::nullopt, label, kAes256KeySize)};
    } catch (const core::Error& e) {
        throw e.with_context("HKDF-SHA256 failed");
    }
}

}  // namespace

// The result is nonce, ciphertext, tag: 5 bytes of plaintext become 12 + 5 + 16 = 33. The same
// secret and label give the same key each time, so the fresh random nonce is what sets two
// messages apart.
Bytes encrypt_aes256gcm(ByteView secret, ByteView label, ByteView plaintext) {
    const KeyBuffer key = sealing_key(secret, label);
    std::array<std::uint8_t, kGcmNonceSize> nonce{};
    fill_random(nonce);
    const Bytes body = aes256gcm_encrypt(key.bytes, nonce, {}, plaintext);
    Bytes out(nonce.size() + body.size());
    std::memcpy(out.data(), nonce.data(), nonce.size());
    std::memcpy(out.data() + nonce.size(), body.data(), body.size());
    return out;
}

// Needs the secret and label used for sealing; another label derives another key and ends in a tag
// mismatch. The minimum of 28 is the 12-byte nonce plus the 16-byte tag, and checking it first
// keeps both slices below within the input. The key is wiped even when decryption throws.
Bytes decrypt_aes256gcm(ByteView secret, ByteView label, ByteView sealed) {
    if (sealed.size() < kGcmNonceSize + kGcmTagSize) {
        throw core::Error("ciphertext too short (need at least 28 bytes)");
    }
    const KeyBuffer key = sealing_key(secret, label);
    return aes256gcm_decrypt(key.bytes, sealed.first(kGcmNonceSize), {},
                             sealed.subspan(kGcmNonceSize));
}

}  // namespace crypto
