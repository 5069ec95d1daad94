/*
 * Reads settings from the .env file and the process environment, and derives resource limits from
 * them. load_dotenv() has to run first, because the later readers see only the environment.
 * Config::from_env() and the option parser must have taken their values before scrub_secret_env()
 * wipes the secrets. The strict number parsers are shared by the readers here, so a malformed
 * number falls back to a default instead of being read in part. connection_caps() works from the
 * current descriptor limit, so raise_descriptor_limit() belongs before it.
 */
#include "runtime/config.hpp"

#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace config {
namespace {

std::string trim(const std::string& s) {
    return core::trim(s);
}

// Variables that an older release read and this one no longer does. Setting
// one would silently change nothing, so start-up refuses instead.
struct Removed {
    // Only the presence of the variable is tested, so one set to an empty value is refused as
    // well.
    const char* name;
    const char* hint;
};
// No variable has been removed yet; entries go here as releases drop them.
const std::vector<Removed> kRemoved = {};

}  // namespace

// Each usable line ends in setenv() with overwrite 0. A variable that is already set therefore
// wins over the file, and of two lines with the same key the first one wins.
void load_dotenv(const std::string& path) {
    std::ifstream in(path);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Lets a file written for a shell be read too: "export A=1" sets A.
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        auto eq = line.find('=');
        // Lines without "=" or with nothing before it are skipped silently.
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // The size test keeps a value that is a single quote character from counting as both the
        // opening and the closing quote.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            char q = value.front();
            value = value.substr(1, value.size() - 2);
            // Escapes are resolved only inside double quotes: \n becomes a line break, and any
            // other escaped character stands for itself. Single-quoted text stays literal.
            if (q == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (value[i] == '\\' && i + 1 < value.size()) {
                        char n = value[++i];
                        unescaped += n == 'n' ? '\n' : n;
                    } else {
                        unescaped += value[i];
                    }
                }
                value = unescaped;
            }
        } else {
            // In an unquoted value a comment needs a blank before the "#": "abc #1" gives "abc",
            // while "abc#1" is kept whole.
            auto hash = value.find(" #");
            if (hash != std::string::npos) value = trim(value.substr(0, hash));
        }
        ::setenv(key.c_str(), value.c_str(), 0);
    }
}

std::optional<std::string> reject_removed_env() {
    for (const auto& r : kRemoved) {
        if (std::getenv(r.name)) {
            return std::string("environment variable ") + r.name +
                   " is no longer supported and must be removed: " + r.hint;
        }
    }
    return std::nullopt;
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

// The bytes are overwritten before unsetenv(), which only drops the entry and leaves its text in
// memory. Pointers obtained earlier from getenv() may point at the wiped text, so values needed
// later must have been copied. Afterwards env() returns none for these names.
void scrub_secret_env() {
    static const char* const kSecrets[] = {"KORVANE_CA_KEY_PASSPHRASE",
                                           "DATABASE_URL",
                                           "APP_SECRET",
                                           "KORVANE_APP_SECRET_FALLBACK",
                                           "CLOUDFLARE_API_TOKEN",
                                           "KORVANE_BACKUP_PASS",
                                           "BADGE_HMAC_SECRET",
                                           "KORVANE_BADGE_HMAC_FALLBACK"};
    for (const char* name : kSecrets) {
        const std::size_t n = std::strlen(name);
        // The scan does not stop at the first match, so a name that occurs twice in the
        // environment block is wiped in both places.
        for (char** e = environ; e && *e; ++e) {
            // The "=" test stops a longer name with the same beginning from matching. Reading
            // (*e)[n] stays in bounds because the first n characters were just found equal.
            if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') continue;
            char* value = *e + n + 1;
            std::memset(value, 0, std::strlen(value));
        }
        ::unsetenv(name);
    }
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

namespace {

// "password=<value>" blanked to "password=***" wherever a parameter starts
// (after "?", "&", a blank or at the start); the value ends at "&", "#" or
// a blank, or at the closing quote of a quoted value.
std::string mask_password_parameters(std::string text) {
    // For example, "?password=abc&x=1" becomes "?password=***&x=1". The search resumes one
    // character after each hit, in the already changed text, so later parameters are found as
    // well.
    constexpr std::string_view kKey = "password";
    for (std::size_t pos = text.find(kKey); pos != std::string::npos;
         pos = text.find(kKey, pos + 1)) {
        // A hit inside a longer word is passed over, because a parameter name has to follow a
        // separator or start the text.
        if (pos > 0 && text[pos - 1] != '?' && text[pos - 1] != '&' && text[pos - 1] != ' ')
            continue;
        std::size_t p = pos + kKey.size();
        while (p < text.size() && text[p] == ' ') ++p;
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (p < text.size() && text[p] == ' ') ++p;
        std::size_t end;
        if (p < text.size() && text[p] == '\'') {
            // A backslash takes the next character with it, so \' does not end the value. Without
            // a closing quote everything to the end is masked; min() also catches a step past the
            // end.
            end = p + 1;
            while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            end = std::min(text.find_first_of("& #", p), text.size());
        }
        text.replace(p, end - p, "***");
    }
    return text;
}

}  // namespace

std::string mask_url(const std::string& url) {
    // Everything up to the last "@" may be user information: libpq takes a
    // password holding "/", "?" or "#" unescaped, so the authority cannot be
    // told apart from the path by those. An "@" further on (in a parameter)
    // masks more than needed, never less.
    // A password may also ride in a parameter (libpq reads "?password=").
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return mask_password_parameters(url);
    const std::size_t start = scheme + 3;
    auto at = url.rfind('@');
    if (at == std::string::npos || at < start) return mask_password_parameters(url);
    return mask_password_parameters(url.substr(0, start) + "***@" + url.substr(at + 1));
}

void check_file_readable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is a plain file, so the named file cannot exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR) throw core::Error("file does not exist: " + path);
        throw core::Error("file is not readable: " + path);
    }
    // A directory opens, but nothing can be read from it as a file.
    if (S_ISDIR(st.st_mode)) throw core::Error("file is not readable: " + path);
    std::ifstream in(path);
    // access() checks the real user id and opening the stream the effective one; both have to
    // succeed.
    if (!in || ::access(path.c_str(), R_OK) != 0)
        throw core::Error("file is not readable: " + path);
}

// "+5" gives 5, while "", "-5", " 5" and "5x" give none. A value above the 64-bit range gives none
// too, because from_chars reports it as out of range.
std::optional<std::uint64_t> parse_u64_strict(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_i64_strict(const std::string& text) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::string digits;
    // from_chars accepts a leading "-" but no "+". Keeping the minus in the digits lets the
    // smallest 64-bit value parse without negating a number that does not fit.
    if (neg) digits.push_back('-');
    digits.append(s);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

Config Config::from_env() {
    Config c;
    c.acme_email = env_nonempty("ACME_EMAIL");
    c.acme_staging = env_flag("ACME_STAGING");
    // Both variables are needed; with just one of them dns_provider stays empty.
    auto token = env("CLOUDFLARE_API_TOKEN");
    auto zone = env("CLOUDFLARE_ZONE_ID");
    if (token && zone && !token->empty() && !zone->empty())
        c.dns_provider = dns_providers::CloudflareConfig{*token, *zone};
    if (auto v = env("KORVANE_INTERNAL_DOMAINS")) c.internal_domains = core::split_list(*v);
    if (auto v = env("KORVANE_BREAK_GLASS_DOMAINS")) c.break_glass_domains = core::split_list(*v);
    // Only "true" switches this on; "1" does not, unlike with env_flag().
    c.break_glass_acme_fallback = env("BREAK_GLASS_ACME_FALLBACK").value_or("") == "true";
    // Text that is not a plain number leaves the field empty, as if the variable were unset.
    if (auto v = env("AGENT_STALENESS_HOURS")) c.agent_staleness_hours = parse_u64_strict(*v);
    // Kept as written; a value that is not UTF-8 text counts as unset.
    if (auto v = env("KORVANE_SCAN_INTERVAL"); v && core::is_valid_utf8(*v)) c.scan_interval = *v;
    if (auto v = env("KORVANE_NATS_SERVER_CONF_PATH"); v && !v->empty())
        c.nats_server_conf_path = v;
    return c;
}

std::uint64_t raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur != rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
        else
            logging::warn("korvane_ostrel::config", "could not raise the descriptor limit",
                          {{"soft", static_cast<std::uint64_t>(rl.rlim_cur)},
                           {"hard", static_cast<std::uint64_t>(rl.rlim_max)},
                           {"error", std::strerror(errno)}});
    }
    // No limit is reported as 1048576, a finite number that callers can calculate with.
    return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20
                                        : static_cast<std::uint64_t>(rl.rlim_cur);
}

ConnectionCaps connection_caps(std::size_t listeners) {
    std::uint64_t limit = 1024;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<std::uint64_t>(rl.rlim_cur);
    else if (rl.rlim_cur == RLIM_INFINITY)
        limit = 1u << 20;
    // With a limit of 1024 and two listeners, 256 is reserved and 768 shared, giving 384 each and
    // 8 per client. With a limit of 200 nothing is left to share, and the clamp still grants 16.
    const std::uint64_t reserve = std::max<std::uint64_t>(256, limit / 4);
    const std::uint64_t spare = limit > reserve ? limit - reserve : 0;
    ConnectionCaps caps;
    caps.per_listener = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        spare / std::max<std::size_t>(listeners, 1), 16, ConnectionCaps::kMaxPerListener));
    caps.per_client = std::max<std::size_t>(8, caps.per_listener / 64);
    // Leaves `out` untouched unless the variable holds a usable number. An unset or blank variable
    // is passed over silently; any other unusable value is logged.
    const auto read = [](const char* name, std::size_t& out) {
        const auto raw = env_nonempty(name);
        if (!raw) return false;
        const auto v = parse_u64_strict(*raw);
        // The upper bound keeps the budget's multiplication by 1024 * 1024 below from overflowing.
        if (v && *v >= 1 && *v <= std::numeric_limits<std::size_t>::max() / (1024 * 1024)) {
            out = static_cast<std::size_t>(*v);
            return true;
        }
        logging::warn("korvane_ostrel::config", "setting ignored: not a whole number from 1",
                      {{"variable", name}, {"value", *raw}});
        return false;
    };
    // Both defaults are worked out before the overrides, so setting the listener cap does not move
    // the client cap.
    read("KORVANE_HTTP_MAX_CONNECTIONS", caps.per_listener);
    read("KORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT", caps.per_client);
    std::size_t budget_mib = 32;
    read("KORVANE_HTTP_BODY_BUDGET_MIB", budget_mib);
    caps.body_budget = budget_mib * 1024 * 1024;
    caps.body_budget_per_client = caps.body_budget / 4;
    return caps;
}

std::chrono::seconds test_shortened_period(const char* variable, std::chrono::seconds period) {
    const auto raw = env(variable);
    if (!raw || !core::is_valid_utf8(*raw)) return period;
    const auto secs = parse_i64_strict(core::trim(*raw));
    // The variable can only shorten the wait: with a period of 3600, "5" gives 5 seconds, while
    // "0" and "7200" keep 3600.
    return secs && *secs > 0 && *secs <= period.count() ? std::chrono::seconds(*secs) : period;
}

}  // namespace config
