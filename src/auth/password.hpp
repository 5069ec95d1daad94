#pragma once
// Stored password forms and their verification.
//
//   Argon2id: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" (unpadded Base64, 97 chars)
//   PBKDF2:   "$pbkdf2-sha256$600000$<salt>$<key>"           (padded Base64, 91 chars)
//   "!nologin": an account without a usable password; never verifies.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/password_hasher.hpp"

namespace auth::password {

inline constexpr std::string_view kNoLogin = "!nologin";
inline constexpr std::uint32_t kPbkdf2Iterations = 600000;

inline constexpr std::string_view kDummyArgon2 =
    "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr std::string_view kDummyPbkdf2 =
    "$pbkdf2-sha256$600000$AAAAAAAAAAAAAAAAAAAAAA==$"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Standard mode: verifies Argon2 and PBKDF2 forms. Throws core::Error with
// "invalid argon2 hash: ...", "invalid pbkdf2 hash format", "invalid iteration
// count", "invalid salt base64: ...", "invalid key base64: ..." or
// "unrecognized password hash format".
bool verify_password_standard(std::string_view password, std::string_view stored);
// Strict mode: PBKDF2 only; an Argon2 form is refused with a sentence naming
// the prepare-fips-password subcommand.
bool verify_password_fips(std::string_view password, std::string_view stored);

}  // namespace auth::password

namespace auth {

class Argon2Hasher final : public PasswordHasher {
  public:
    std::string hash_password(std::string_view password) const override;
    bool verify_password(std::string_view password, std::string_view stored) const override {
        return password::verify_password_standard(password, stored);
    }
    std::string_view dummy_hash() const override { return password::kDummyArgon2; }
    bool strict() const override { return false; }
};

class Pbkdf2Hasher final : public PasswordHasher {
  public:
    std::string hash_password(std::string_view password) const override;
    bool verify_password(std::string_view password, std::string_view stored) const override {
        return password::verify_password_fips(password, stored);
    }
    std::string_view dummy_hash() const override { return password::kDummyPbkdf2; }
    bool strict() const override { return true; }
};

}  // namespace auth
