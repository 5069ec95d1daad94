/*
 * Turns argv and the environment into one Parsed value. CLI11 writes most options straight into
 * that value's fields, while four optional settings pass through local strings so that an empty
 * one stays absent. At most one subcommand is accepted and it selects the command; with none, the
 * default, serve, remains. Errors, help and version requests leave through the same exception
 * path, which returns no value and sets the exit status.
 */
#include "runtime/cli.hpp"

#include <cstdlib>

#include <CLI/CLI.hpp>

namespace cli {

// An empty variable counts as unset, so the built-in text is returned then too.
// Args::effective_ca_passphrase() comes here only when no passphrase was configured.
std::string development_ca_passphrase() {
    if (const char* v = std::getenv("KORVANE_DEV_CA_PASSPHRASE"); v && *v) return v;
    return "korvane-dev";
}

// The options hold references to fields of p and to the local strings, so all of these must stay
// alive and in place until app.parse() has run. exit_code is written on both ways out.
std::optional<Parsed> parse(int argc, char** argv, int& exit_code) {
    Parsed p;
    CLI::App app{"Korvane Ostrel: certificate-lifecycle server", "korvane-ostrel"};
    app.set_version_flag("--version", "korvane-ostrel 0.1.0");

    // Args keeps these four as optionals. Binding them to plain strings first lets the code after
    // the parse treat an empty value like a missing one.
    std::string database_url, ca_passphrase, installation, ca_url;
    // envname() is a fallback: an option on the command line wins over its variable.
    // capture_default_str() records what the field holds at this moment for the help text, so the
    // defaults in Args must already be in place.
    app.add_option("--listen", p.args.listen, "Listen address")
        ->envname("KORVANE_LISTEN_ADDR")
        ->capture_default_str();
    // The port fields are 16 bits wide, so a value such as 70000 fails to convert and ends as a
    // parse error with status 2.
    app.add_option("--ui-port", p.args.ui_port, "UI listener port")
        ->envname("KORVANE_UI_PORT")
        ->capture_default_str();
    app.add_option("--vesko-rest-port", p.args.vesko_rest_port, "Vesko REST listener port")
        ->envname("KORVANE_VESKO_REST_PORT")
        ->capture_default_str();
    app.add_option("--enroll-port", p.args.enroll_port, "Enrollment listener port")
        ->envname("KORVANE_ENROLL_PORT")
        ->capture_default_str();
    app.add_option("--database-url", database_url, "PostgreSQL connection URL")
        ->envname("DATABASE_URL");
    app.add_option("--ca-passphrase", ca_passphrase, "CA key passphrase")
        ->envname("KORVANE_CA_KEY_PASSPHRASE");
    app.add_option("--ca-dir", p.args.ca_dir, "Directory for CA key files")
        ->envname("KORVANE_CA_DIR")
        ->capture_default_str();
    app.add_option("--installation", installation, "Installation file (crypto mode, MCP posture)")
        ->envname("KORVANE_INSTALLATION_FILE");
    app.add_option("--ca-url", ca_url,
                   "Externally reachable base URL of the built-in CA (CRL and OCSP pointers)")
        ->envname("KORVANE_CA_URL");

    auto* wait_db = app.add_subcommand("wait-db", "Wait until the database accepts connections");
    wait_db->add_option("--timeout-secs", p.wait_db.timeout_secs, "Give up after this many seconds")
        ->capture_default_str();

    auto* doctor = app.add_subcommand("doctor", "Diagnose the installation");
    doctor->add_flag("--strict", p.doctor.strict, "Exit non-zero on warnings too");
    doctor->add_flag("--apply-migrations", p.doctor.apply_migrations,
                     "Apply pending schema migrations before checking");

    auto* create_admin = app.add_subcommand("create-admin", "Create a super administrator");
    // CLI11 checks required options of a subcommand only when that subcommand is named, so
    // "doctor" runs without --username.
    create_admin->add_option("--username", p.create_admin.username, "User name")->required();
    create_admin->add_option("--password-file", p.create_admin.password_file,
                             "File whose first line is the password (else prompt)");

    auto* fips_pw = app.add_subcommand(
        "prepare-fips-password", "Rewrite a user's password as PBKDF2-SHA256 for strict mode");
    fips_pw->add_option("--username", p.prepare_fips_password.username, "User name")->required();
    fips_pw->add_option("--password-file", p.prepare_fips_password.password_file,
                        "File whose first line is the password (else prompt)");

    auto* rotate = app.add_subcommand(
        "rotate-ca-passphrase",
        "Rotate the CA key passphrase: re-encrypt all CA private keys (DB keystore + ca-dir "
        "files). "
        "Reads the current passphrase from KORVANE_CA_KEY_PASSPHRASE / --ca-passphrase");
    // option_text() changes only what the help shows beside the option, not how it is parsed.
    rotate
        ->add_option("--new-passphrase-file", p.rotate_ca_passphrase.new_passphrase_file,
                     "File containing the new passphrase (trailing newline ignored)")
        ->option_text("NEW_PASSPHRASE_FILE")
        ->required();
    rotate->add_flag(
        "--allow-stranded", p.rotate_ca_passphrase.allow_stranded,
        "Proceed even if some acme_accounts rows cannot be decrypted with the current passphrase, "
        "leaving those rows stranded (their id is printed to stderr and logged). Without this "
        "flag, rotation refuses up front rather than silently poisoning those accounts");

    auto* nats_boot = app.add_subcommand(
        "nats-bootstrap",
        "One-shot: mint the NATS mTLS material + initial ACL conf from the Ostrel CA");
    nats_boot->add_option("--tls-dir", p.nats_bootstrap.tls_dir, "Directory for the TLS files")
        ->required();
    nats_boot->add_option("--conf", p.nats_bootstrap.conf, "NATS authorization file to seed")
        ->required();
    nats_boot
        ->add_option("--advertised-hosts", p.nats_bootstrap.advertised_hosts,
                     "Comma-separated hosts baked into the server cert SANs (BR-2)")
        ->required();

    auto* backup = app.add_subcommand(
        "backup", "Write an encrypted database backup now (not recorded in the backup history)");
    backup->add_option("--label", p.backup.label,
                       "Name prefix instead of korvane_backup ([A-Za-z0-9_-])");

    auto* encrypt_file = app.add_subcommand(
        "backup-encrypt-file",
        "Seal a gzip file into a backup envelope (passphrase from KORVANE_BACKUP_PASS)");
    // Names without dashes are positional and are filled in the order they are added. Both file
    // subcommands write to the same backup_file, which works because no more than one of them can
    // be parsed in a run.
    encrypt_file->add_option("INPUT", p.backup_file.input, "gzip file")->required();
    encrypt_file->add_option("OUTPUT", p.backup_file.output, "envelope to create")->required();
    auto* decrypt_file = app.add_subcommand(
        "backup-decrypt-file",
        "Open a backup envelope into its gzip payload (passphrase from KORVANE_BACKUP_PASS)");
    decrypt_file->add_option("INPUT", p.backup_file.input, "backup envelope")->required();
    decrypt_file->add_option("OUTPUT", p.backup_file.output, "gzip file to create")->required();

    auto* advertised = app.add_subcommand(
        "set-advertised-hosts",
        "Store the host names the Ostrel is advertised under (the Settings page's list)");
    advertised
        ->add_option("HOSTS", p.set_advertised_hosts.hosts,
                     "Comma-separated host names or IP addresses")
        ->required();

    auto* mcp_token = app.add_subcommand(
        "mcp-token", "Mint, list or revoke MCP bearer tokens (the raw token is shown once)");
    // Label, scope and days are handed on as typed, days converted to an integer; whoever runs the
    // command has to apply the limits named in the help.
    mcp_token->add_option("--label", p.mcp_token.label, "What the token is for (1-128 characters)");
    mcp_token->add_option("--scope", p.mcp_token.scope, "read or act");
    mcp_token->add_option("--days", p.mcp_token.days, "Lifetime in days (1-3650, default 90)");
    // The option pointer is kept for excludes() below, which makes --list together with --revoke a
    // parse error.
    auto* list_opt = mcp_token->add_flag("--list", p.mcp_token.list, "List every token");
    mcp_token->add_option("--revoke", p.mcp_token.revoke, "Revoke the token with this id")
        ->option_text("ID")
        ->excludes(list_opt);

    // Zero subcommands must stay allowed, since that is how the server itself is started.
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit() prints the message or the help text. It returns 0 for --help and --version;
        // CLI11's various error codes are folded into 2.
        int rc = app.exit(e);
        exit_code = rc == 0 ? 0 : 2;
        return std::nullopt;
    }

    if (!database_url.empty()) p.args.database_url = database_url;
    if (!ca_passphrase.empty()) p.args.ca_passphrase = ca_passphrase;
    if (!installation.empty()) p.args.installation = installation;
    if (!ca_url.empty()) p.args.ca_url = ca_url;

    // At most one of these tests is true, so their order does not matter. A new subcommand needs a
    // line here, or it would parse and then run as serve.
    if (wait_db->parsed()) p.command = Command::wait_db;
    if (doctor->parsed()) p.command = Command::doctor;
    if (create_admin->parsed()) p.command = Command::create_admin;
    if (fips_pw->parsed()) p.command = Command::prepare_fips_password;
    if (rotate->parsed()) p.command = Command::rotate_ca_passphrase;
    if (nats_boot->parsed()) p.command = Command::nats_bootstrap;
    if (backup->parsed()) p.command = Command::backup;
    if (encrypt_file->parsed()) p.command = Command::backup_encrypt_file;
    if (decrypt_file->parsed()) p.command = Command::backup_decrypt_file;
    if (advertised->parsed()) p.command = Command::set_advertised_hosts;
    if (mcp_token->parsed()) p.command = Command::mcp_token;
    exit_code = 0;
    return p;
}

}  // namespace cli
