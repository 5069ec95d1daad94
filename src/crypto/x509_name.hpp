#pragma once
// Reading X.509 names (CSR subjects, certificate subjects and issuers) as
// text. Entries that cannot be read as clean UTF-8 are refused rather than
// passed on, so a name never smuggles a NUL or broken bytes into a log line,
// a database row or a comparison.
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace crypto::x509_name {

enum class NameErrorReason { interior_nul, invalid_utf8 };

// The refusal of an entry; what() is one of the two fixed texts.
class NameError : public core::Error {
  public:
    explicit NameError(NameErrorReason reason);
    NameErrorReason reason() const noexcept { return reason_; }

  private:
    NameErrorReason reason_;
};

// The data of one entry as UTF-8 text. Throws NameError with
// "X.509 name contains an interior NUL byte and was refused" or
// "X.509 name is not valid UTF-8 and was refused".
std::string entry_text(const X509_NAME_ENTRY* entry);

// The text of the first commonName entry, nothing when there is none; that
// entry's refusal is thrown as NameError.
std::optional<std::string> common_name(const X509_NAME* name);

// RFC 2253 text: each entry as "TYPE=value" with the value escaped, in
// reverse order of the name, joined by ",". An entry that cannot be read as
// text is written in the "#" + hex DER form the RFC gives for such values.
std::string rfc2253(const X509_NAME* name);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace crypto::x509_name
