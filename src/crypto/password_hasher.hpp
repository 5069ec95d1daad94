#pragma once
// The password-hashing interface; AppState holds exactly one implementation,
// chosen at start-up from the crypto posture (PBKDF2 when strict, Argon2id
// otherwise).
//
// Threading: implementations hold no state and may be shared by any number of
// threads. Hashing and verifying are CPU-bound (about 19 MiB and two passes of
// Argon2id, or 600000 HMAC-SHA256 iterations): run them on the work pool,
// never on an I/O thread.
#include <string>
#include <string_view>

namespace auth {

class PasswordHasher {
  public:
    virtual ~PasswordHasher() = default;
    // The stored form of a new password; throws core::Error on failure.
    virtual std::string hash_password(std::string_view password) const = 0;
    // Whether `password` matches `stored`; throws core::Error for a stored form
    // this mode cannot verify (unparseable, unknown, or Argon2 in strict mode).
    virtual bool verify_password(std::string_view password, std::string_view stored) const = 0;
    // A stored form of this mode's algorithm and cost that matches no password,
    // so that a login for an unknown user costs as much as one for a known user.
    virtual std::string_view dummy_hash() const = 0;
    // True for the strict (FIPS) mode hasher.
    virtual bool strict() const = 0;
};

}  // namespace auth
