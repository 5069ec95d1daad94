/*
 * Carries out the password subcommands and the strict-mode start-up check. Both subcommands get
 * the password through obtain_password, which reads a file or asks on the terminal and applies one
 * length rule to either source. Hashing is left to a PasswordHasher, and the database functions
 * store the result.
 */
#include "auth/commands.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "auth/password.hpp"
#include "core/error.hpp"
#include "db/auth/auth.hpp"

namespace auth {
namespace {

constexpr std::size_t kMinPasswordBytes = 8;

std::string obtain_password(const std::optional<std::string>& file) {
    std::string pw = file ? read_password_file(*file) : prompt_password("Password: ");
    if (pw.size() < kMinPasswordBytes) throw core::Error("Password must be at least 8 characters");
    return pw;
}

}  // namespace

std::shared_ptr<const PasswordHasher> make_password_hasher(bool strict) {
    if (strict) return std::make_shared<Pbkdf2Hasher>();
    return std::make_shared<Argon2Hasher>();
}

// The file is opened in binary mode, so a line ended by CR LF keeps its CR until it is stripped
// here. An empty file gives an empty string, which obtain_password then refuses as too short.
std::string read_password_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::Error("cannot read the password file " + path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string prompt_password(const std::string& prompt) {
    // Opening the terminal itself keeps the prompt working when standard input or output is
    // redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw core::Error("no terminal to ask for the password; pass --password-file FILE");
    termios old{};
    const bool is_tty = tcgetattr(fd, &old) == 0;
    if (is_tty) {
        termios quiet = old;
        // Only echo is turned off; the terminal's line editing stays as it was. TCSAFLUSH also
        // drops anything typed before the prompt.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt.data(), prompt.size());
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    // Restores the saved settings before returning. The user's Enter was not echoed, so the line
    // break is written by hand afterwards.
    if (is_tty) tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int run_create_admin(db::Pool& pool, const PasswordHasher& hasher,
                     const cli::CreateAdminArgs& args) {
    if (args.username.empty() || args.username.size() > 128)
        throw core::Error("Username must be 1-128 characters");
    // Checked before the password is obtained, so nobody types one for a name that will be
    // refused.
    if (db::auth::get_user_by_username(pool, args.username))
        throw core::conflict("user " + args.username + " already exists");
    const std::string password = obtain_password(args.password_file);
    db::auth::create_user_with_role(pool, args.username, hasher.hash_password(password),
                                    "super_admin", std::nullopt);
    std::printf("created super administrator %s\n", args.username.c_str());
    return 0;
}

int run_prepare_fips_password(db::Pool& pool, const cli::PrepareFipsPasswordArgs& args) {
    const std::string password = obtain_password(args.password_file);
    // Uses Pbkdf2Hasher whatever mode is configured, because the new hash has to be verifiable in
    // strict mode.
    db::auth::prepare_fips_password(pool, args.username, password, Pbkdf2Hasher{});
    std::printf("password rewritten as PBKDF2-SHA256\n");
    return 0;
}

void refuse_strict_start_with_argon2_hashes(db::Pool& pool) {
    const auto n = db::auth::count_argon2_password_hashes(pool);
    if (n > 0)
        throw core::Error(
            std::to_string(n) +
            " user password(s) are still Argon2 hashes, which strict mode cannot verify; start "
            "in standard mode and run `korvane-ostrel prepare-fips-password --username <user>` "
            "for each of them");
}

}  // namespace auth
