#pragma once
// Configuration from the command line, the environment and the .env file.
//
// Order: .env (never overrides a variable already set), then command-line
// options with environment fallbacks, then plain environment variables.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/provider_config.hpp"

namespace config {

// Loads KEY=VALUE lines from `path` into the environment, leaving variables
// that are already set alone. A missing file is not an error.
void load_dotenv(const std::string& path = ".env");

// The first removed environment variable that is still set, as an error text.
std::optional<std::string> reject_removed_env();

// True when the variable is exactly "1" or "true".
bool env_flag(const char* name);
// The variable's value, or none when unset.
std::optional<std::string> env(const char* name);
// Clears the secret variables (CA passphrase, database URL, application
// secret, DNS API token, backup passphrase) once they are read: their
// values are overwritten where the environment holds them, the block the
// process started with included (what /proc/<pid>/environ shows), and the
// variables removed. Call before other threads run.
void scrub_secret_env();
// The variable's value when set and not empty after trimming.
std::optional<std::string> env_nonempty(const char* name);

// The URL with its user-information part replaced by "***@", for display;
// the value of a "password=" parameter becomes "***" too.
std::string mask_url(const std::string& url);

// Fails with "file does not exist: " or "file is not readable: " and the path
// (a directory is not readable as a file).
void check_file_readable(const std::string& path);

// The environment configuration, read once at start-up.
struct Config {
    std::optional<std::string> acme_email;  // ACME_EMAIL
    bool acme_staging = false;              // ACME_STAGING
    // DNS provider from the environment: only Cloudflare (CLOUDFLARE_API_TOKEN
    // and CLOUDFLARE_ZONE_ID, both set and not empty).
    std::optional<dns_providers::DnsProviderConfig> dns_provider;
    std::vector<std::string> internal_domains;           // KORVANE_INTERNAL_DOMAINS
    std::vector<std::string> break_glass_domains;        // KORVANE_BREAK_GLASS_DOMAINS
    bool break_glass_acme_fallback = false;              // BREAK_GLASS_ACME_FALLBACK == "true"
    std::optional<std::uint64_t> agent_staleness_hours;  // AGENT_STALENESS_HOURS
    // KORVANE_SCAN_INTERVAL unchanged; "6h" when unset or not UTF-8 text.
    std::string scan_interval = "6h";
    std::optional<std::string> nats_server_conf_path;  // KORVANE_NATS_SERVER_CONF_PATH

    bool dns_provider_configured() const { return dns_provider.has_value(); }
    static Config from_env();
};

// Unsigned decimal: optional leading "+", then digits only; no blanks.
std::optional<std::uint64_t> parse_u64_strict(const std::string& text);
// Signed decimal: optional leading "+" or "-", then digits only; nothing trimmed.
std::optional<std::int64_t> parse_i64_strict(const std::string& text);

// Raises the process's descriptor limit (RLIMIT_NOFILE) to its hard limit;
// the limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// The connection caps of each of `listeners` HTTP listeners. By default the
// process's descriptor limit less a reserve of a quarter of it (at least
// 256) for the database pools, NATS, files and child processes, shared out
// among the listeners and at most kMaxPerListener each; one client (an IPv4
// address, an IPv6 /64) may hold a 64th of a listener's share, at least 8.
// KORVANE_HTTP_MAX_CONNECTIONS and KORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT
// (whole numbers from 1) set them. Request bodies not yet handed to a
// handler may hold KORVANE_HTTP_BODY_BUDGET_MIB MiB a listener (32 by
// default), a quarter of it from one client.
struct ConnectionCaps {
    static constexpr std::size_t kMaxPerListener = 16384;
    std::size_t per_listener = 0;
    std::size_t per_client = 0;
    std::size_t body_budget = 0;
    std::size_t body_budget_per_client = 0;
};
ConnectionCaps connection_caps(std::size_t listeners);

// Test-only loop periods: real-binary tests shorten a loop's wait through
// `variable`; anything but a whole number of seconds in 1..`period` keeps
// `period`.
std::chrono::seconds test_shortened_period(const char* variable, std::chrono::seconds period);

}  // namespace config
