#pragma once
// The command line: global options with environment fallbacks and the
// one-shot subcommands.
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// Development passphrase used when none is configured; start-up warns.
// It can be replaced without a rebuild through KORVANE_DEV_CA_PASSPHRASE.
std::string development_ca_passphrase();

struct Args {
    std::string listen = "0.0.0.0";
    std::uint16_t ui_port = 443;
    std::uint16_t vesko_rest_port = 8443;
    std::uint16_t enroll_port = 7443;
    std::optional<std::string> database_url;
    std::optional<std::string> ca_passphrase;  // absent when not given
    std::string ca_dir = "./ca-keys";
    std::optional<std::string> installation;
    std::optional<std::string> ca_url;

    // The passphrase in effect: the configured one, or the development default.
    std::string effective_ca_passphrase() const {
        return ca_passphrase ? *ca_passphrase : development_ca_passphrase();
    }
};

enum class Command {
    serve,
    wait_db,
    doctor,
    create_admin,
    prepare_fips_password,
    rotate_ca_passphrase,
    nats_bootstrap,
    backup,
    backup_encrypt_file,
    backup_decrypt_file,
    set_advertised_hosts,
    mcp_token,
};

// mcp-token: mint (--label, --scope, --days), --list or --revoke ID.
struct McpTokenArgs {
    std::string label;
    std::string scope;
    std::optional<std::int64_t> days;
    bool list = false;
    std::optional<std::string> revoke;
};

struct BackupArgs {
    std::optional<std::string> label;
};

// backup-encrypt-file / backup-decrypt-file.
struct BackupFileArgs {
    std::string input;
    std::string output;
};

struct WaitDbArgs {
    std::uint64_t timeout_secs = 60;
};

struct DoctorArgs {
    bool strict = false;
    bool apply_migrations = false;
};

struct CreateAdminArgs {
    std::string username;
    std::optional<std::string> password_file;
};

struct PrepareFipsPasswordArgs {
    std::string username;
    std::optional<std::string> password_file;
};

struct RotateCaPassphraseArgs {
    std::string new_passphrase_file;
    bool allow_stranded = false;
};

struct NatsBootstrapArgs {
    std::string tls_dir;
    std::string conf;
    std::string advertised_hosts;
};

struct SetAdvertisedHostsArgs {
    std::string hosts;  // comma-separated
};

struct Parsed {
    Args args;
    Command command = Command::serve;
    WaitDbArgs wait_db;
    DoctorArgs doctor;
    CreateAdminArgs create_admin;
    PrepareFipsPasswordArgs prepare_fips_password;
    RotateCaPassphraseArgs rotate_ca_passphrase;
    NatsBootstrapArgs nats_bootstrap;
    BackupArgs backup;
    BackupFileArgs backup_file;
    SetAdvertisedHostsArgs set_advertised_hosts;
    McpTokenArgs mcp_token;
};

// Parses argv. On a command-line error or --help, prints what CLI11 prints and
// returns the exit status to use (2 for errors, 0 for help) in `exit_code`.
std::optional<Parsed> parse(int argc, char** argv, int& exit_code);

}  // namespace cli
