#pragma once
// Webhook secrets at rest: sealed with AES-256-GCM under a key derived from
// the CA passphrase with this purpose's own label, stored as Base64 text.
#include <string>

namespace notifications {

inline constexpr const char* kWebhookSecretLabel = "korvane-webhook-secret-v1";

std::string seal_webhook_secret(const std::string& ca_passphrase, const std::string& secret);

// Throws core::Error when the text is not a sealed secret of this passphrase.
std::string open_webhook_secret(const std::string& ca_passphrase, const std::string& sealed);

}  // namespace notifications
