/*
 * Stores settings as key and value rows and works out from them, and from environment variables,
 * which addresses a Vesko is told to dial. The resolve functions gather the inputs and treat a
 * failed settings read as an absent value; derive_vesko_nats_url then decides on its arguments
 * alone, without database or environment. Both the NATS and the REST path take the first
 * advertised host that is well formed and not loopback when no usable explicit value exists. The
 * helpers for authority, port and host read URLs as text, and url_chars_ok decides which values
 * may be used at all.
 */
#include "db/settings/settings.hpp"

#include "core/text.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "core/error.hpp"

namespace db::settings {
namespace {

using core::trim;

std::vector<std::string> split_hosts(const std::string& text) {
    return core::split_list(text);
}

// A variable that is set but empty comes back as an empty string, not as absent, so callers have
// to test for emptiness themselves.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool host_is_loopback(const std::string& host) {
    return host == "localhost" || host == "0.0.0.0" || host == "::1" ||
           host.rfind("127.", 0) == 0 ||
           (host.size() >= 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

// An advertised entry is a bare host name or address; "::1" and "[::1]" are
// loopback too although the URL reading of them finds no host.
bool advertised_host_is_loopback(const std::string& host) {
    // The URL reading ends a host at its first colon, so "::1" yields an empty host here and is
    // caught only by the plain comparison below.
    if (nats_url_is_loopback(host)) return true;
    auto h = core::ascii_lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return host_is_loopback(h);
}

// The authority of a URL: after "://" (or from the start), up to the first "/",
// after the last "@".
std::string authority_of(const std::string& url) {
    auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    return rest;
}

// The port the URL names, when it is a number.
std::optional<std::string> numeric_port(const std::string& url) {
    auto auth = authority_of(url);
    std::string port;
    // In a bracketed address the colons inside the brackets are not port separators, so the port
    // must follow "]:" directly: "[::1]:4222" gives "4222", and "[::1]" gives none.
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string::npos || close + 1 >= auth.size() || auth[close + 1] != ':')
            return std::nullopt;
        port = auth.substr(close + 2);
    } else {
        auto colon = auth.find(':');
        if (colon == std::string::npos) return std::nullopt;
        port = auth.substr(colon + 1);
    }
    // The length and digit checks come before std::stoul, which would throw on text without digits
    // or on a number too large for it. "65536" passes both and is refused by the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (std::stoul(port) > 65535) return std::nullopt;
    return port;
}

// An advertised entry must be a host name (letters, digits and inner
// hyphens per label) or an IP address (v6 optionally in brackets) before it
// goes into a URL.
bool host_or_address(std::string host) {
    if (host.empty()) return false;
    // Brackets are accepted around a v6 address only, so a bracketed name or v4 address is
    // refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        unsigned char buf[16];
        return inet_pton(AF_INET6, host.c_str(), buf) == 1;
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1)
        return true;
    if (host.size() > 253) return false;
    std::string_view rest = host;
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        // An empty label refuses "a..b" as well as a leading or trailing dot. An entry with a
        // port, such as "h:4222", fails in the character check below because of its colon.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace

// Absent means that no row has the key; a stored empty string is returned as such. Database errors
// are thrown with context, and the resolve functions below catch them.
std::optional<std::string> get_setting(Pool& pool, const std::string& key) {
    return core::with_context("get_setting", [&]() -> std::optional<std::string> {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = tx.exec_params("SELECT value FROM ostrel_settings WHERE key = $1", key);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

// Insert and update are one statement, so two writers of the same new key cannot collide on it;
// the later one overwrites the value and its time.
void upsert_setting(Pool& pool, const std::string& key, const std::string& value) {
    core::with_context("upsert_setting", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO ostrel_settings (key, value, updated_at) VALUES ($1, $2, "
                "canonical_now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, "
                "updated_at = EXCLUDED.updated_at",
                key, value);
        });
    });
}

// The environment wins over the database, but only if it yields at least one host; a variable that
// is set and splits into nothing falls through to the stored list. A failed read ends as source
// none, the same as no stored value.
AdvertisedHosts resolve_advertised_hosts_with_source(Pool& pool) {
    if (auto v = env("KORVANE_NATS_ADVERTISED_HOST")) {
        auto hosts = split_hosts(*v);
        if (!hosts.empty()) return {std::move(hosts), AdvertisedHostsSource::environment};
    }
    std::optional<std::string> stored;
    try {
        stored = get_setting(pool, "advertised_hosts");
    } catch (const std::exception&) {
    }
    if (stored) {
        auto hosts = split_hosts(*stored);
        if (!hosts.empty()) return {std::move(hosts), AdvertisedHostsSource::database};
    }
    return {{}, AdvertisedHostsSource::none};
}

// Text that is not valid UTF-8 or is blank counts as not set, so callers get either a trimmed,
// non-empty URL or nothing.
std::optional<std::string> resolve_ostrel_nats_url() {
    auto v = env("KORVANE_VESKO_NATS_URL");
    if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string nats_url_host(const std::string& url) {
    auto auth = authority_of(url);
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        return core::ascii_lower(
            auth.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    return core::ascii_lower(auth.substr(0, auth.find(':')));
}

bool nats_url_is_loopback(const std::string& url) {
    return host_is_loopback(nats_url_host(url));
}

VeskoNatsUrl VeskoNatsUrl::explicit_url(std::string url) {
    VeskoNatsUrl v;
    v.kind = Kind::explicit_setting;
    v.url = std::move(url);
    return v;
}

VeskoNatsUrl VeskoNatsUrl::derived_url(std::string url, std::string host, std::string base) {
    VeskoNatsUrl v;
    v.kind = Kind::derived;
    v.url = std::move(url);
    v.host = std::move(host);
    v.base_url = std::move(base);
    return v;
}

// The url may still be filled here, with the loopback address that was set, so a caller must look
// at kind, not at url, to learn whether a usable URL exists.
VeskoNatsUrl VeskoNatsUrl::not_configured(std::optional<std::string> loopback) {
    VeskoNatsUrl v;
    v.url = std::move(loopback);
    return v;
}

std::string VeskoNatsUrl::source_label() const {
    switch (kind) {
        case Kind::explicit_setting:
            return "Settings → Vesko NATS URL";
        case Kind::derived:
            return "derived: advertised host " + host + " with the scheme and port of " + base_url;
        case Kind::not_configured:
            break;
    }
    return "not configured - set this before installing a Vesko";
}

std::optional<std::string> VeskoNatsUrl::note() const {
    if (kind != Kind::derived) return std::nullopt;
    return "No Vesko NATS URL is set, so this one was derived from the first advertised NATS host "
           "(" +
           host +
           ") with the scheme and port of the Ostrel's own NATS URL. Set Settings → Vesko NATS URL "
           "(vesko_nats_url) if Veskos must dial another address.";
}

VeskoNatsUrl derive_vesko_nats_url(const std::optional<std::string>& setting,
                                   const std::vector<std::string>& advertised_hosts,
                                   const std::optional<std::string>& ostrel_nats_url) {
    std::string set = setting ? trim(*setting) : std::string();
    // A setting with a refused character is treated as unset: it is neither returned nor kept as
    // the loopback fallback.
    if (!url_chars_ok(set)) set.clear();
    if (!set.empty() && !nats_url_is_loopback(set)) return VeskoNatsUrl::explicit_url(set);

    // A loopback setting cannot serve a remote Vesko, but it is kept to supply scheme and port
    // when there is no Ostrel URL, and to be handed back if nothing can be derived.
    std::optional<std::string> loopback_setting;
    if (!set.empty()) loopback_setting = set;

    std::string base = ostrel_nats_url ? trim(*ostrel_nats_url) : std::string();
    if (!url_chars_ok(base)) base.clear();
    if (base.empty() && loopback_setting) base = *loopback_setting;
    if (base.empty()) return VeskoNatsUrl::not_configured(loopback_setting);

    for (const auto& entry : advertised_hosts) {
        auto host = trim(entry);
        if (!host_or_address(host) || advertised_host_is_loopback(host)) continue;
        auto sep = base.find("://");
        // A base without "://" gets the scheme nats, and one without a numeric port leaves the
        // port out of the result.
        std::string url =
            (sep == std::string::npos ? std::string("nats") : base.substr(0, sep)) + "://" + host;
        if (auto port = numeric_port(base)) url += ":" + *port;
        return VeskoNatsUrl::derived_url(std::move(url), std::move(host), base);
    }
    return VeskoNatsUrl::not_configured(loopback_setting);
}

VeskoNatsUrl resolve_vesko_nats_url(Pool& pool) {
    std::optional<std::string> setting;
    try {
        setting = get_setting(pool, "vesko_nats_url");
    } catch (const std::exception&) {
    }
    auto hosts = resolve_advertised_hosts_with_source(pool);
    return derive_vesko_nats_url(setting, hosts.hosts, resolve_ostrel_nats_url());
}

// Tries the environment, the stored setting, the advertised hosts and last a placeholder host, so
// url is always filled. Callers need source to tell a real address from the placeholder.
VeskoRestUrl resolve_vesko_rest_url(Pool& pool, std::uint16_t enroll_port) {
    using Source = VeskoRestUrl::Source;
    VeskoRestUrl out;
    // The first acceptable value wins and later ones are ignored. A refused value does not stop
    // the search; the first one is remembered with its reason even if a later source supplies the
    // URL, so that the caller can report it. Values are not trimmed, so a stray space is enough
    // for a refusal.
    const auto consider = [&](std::optional<std::string> value, const char* origin,
                              Source source) {
        if (!value || value->empty() || !out.url.empty()) return;
        if (url_chars_ok(*value)) {
            out.url = std::move(*value);
            out.source = source;
            return;
        }
        if (out.refused_value) return;
        out.refused_value = std::move(*value);
        out.refused_reason = std::string(origin) +
                             " is not used: it holds a character other than letters, digits "
                             "and -._~:/@%,[] and would not stand safely in an install command";
    };
    consider(env("KORVANE_VESKO_REST_URL"), "KORVANE_VESKO_REST_URL", Source::environment);
    std::optional<std::string> stored;
    try {
        stored = get_setting(pool, "vesko_rest_url");
    } catch (const std::exception&) {
    }
    consider(std::move(stored), "Settings → Vesko REST URL", Source::setting);
    if (!out.url.empty()) return out;
    const auto port = ":" + std::to_string(enroll_port);
    for (const auto& entry : resolve_advertised_hosts_with_source(pool).hosts) {
        auto host = trim(entry);
        if (!host_or_address(host) || advertised_host_is_loopback(host)) continue;
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        out.url = "https://" + host + port;
        out.source = Source::advertised_host;
        return out;
    }
    out.url = std::string("https://") + kVeskoRestUrlPlaceholderHost + port;
    out.source = Source::placeholder;
    return out;
}

// An allow-list, so spaces, quotes, "$", ";", "&" and non-ASCII bytes are all refused. Empty text
// passes, which is why callers test for emptiness separately.
bool url_chars_ok(std::string_view url) {
    for (char c : url) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("-._~:/@%,[]").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace db::settings
