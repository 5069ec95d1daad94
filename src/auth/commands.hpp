#pragma once
// One-shot subcommands and start-up steps of authentication.
//
// The subcommands throw core::Error on failure; main prints "Error: " with the
// cause chain and exits with status 1.
#include <memory>

#include "crypto/password_hasher.hpp"
#include "runtime/cli.hpp"
#include "db/base/pool.hpp"

namespace auth {

// Pbkdf2Hasher in strict mode, Argon2Hasher otherwise.
std::shared_ptr<const PasswordHasher> make_password_hasher(bool strict);

// create-admin: a "super_admin" user; the password is the first line of
// --password-file, else asked on the terminal. Refused when the name exists.
int run_create_admin(db::Pool& pool, const PasswordHasher& hasher,
                     const cli::CreateAdminArgs& args);

// prepare-fips-password: rewrites the user's password as PBKDF2 and ends its
// sessions; prints "password rewritten as PBKDF2-SHA256".
int run_prepare_fips_password(db::Pool& pool, const cli::PrepareFipsPasswordArgs& args);

// Strict-mode start-up: refuses while any user still has an Argon2 hash.
void refuse_strict_start_with_argon2_hashes(db::Pool& pool);

// The first line of a file (without the line end); throws naming the file.
std::string read_password_file(const std::string& path);
// Asks on the terminal without echo; throws when there is no terminal.
std::string prompt_password(const std::string& prompt);

}  // namespace auth
