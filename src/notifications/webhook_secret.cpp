/*
 * Turns a webhook secret into storable text and back: sealing encrypts and then Base64-encodes,
 * and opening undoes both steps in reverse with the same passphrase and label.
 */
#include "notifications/webhook_secret.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/primitives.hpp"

namespace notifications {

std::string seal_webhook_secret(const std::string& ca_passphrase, const std::string& secret) {
    auto sealed = crypto::encrypt_aes256gcm(
        crypto::view(ca_passphrase), crypto::view(kWebhookSecretLabel), crypto::view(secret));
    return core::base64_encode(sealed);
}

std::string open_webhook_secret(const std::string& ca_passphrase, const std::string& sealed) {
    auto bytes = core::base64_decode(sealed);
    // Text that decodes but was sealed under another passphrase gets past this check and fails in
    // the decryption.
    if (!bytes) throw core::Error("webhook secret is not sealed text");
    auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                           crypto::view(kWebhookSecretLabel), *bytes);
    return crypto::to_string(plain);
}

}  // namespace notifications
