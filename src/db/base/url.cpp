#include "db/base/url.hpp"

#include <algorithm>
#include <vector>

namespace db {
namespace {

std::string percent_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string> secrets_of(const std::string& url) {
    std::vector<std::string> found;
    auto add = [&](const std::string& s) {
        if (s.empty()) return;
        found.push_back(s);
        auto decoded = percent_decode(s);
        if (decoded != s && !decoded.empty()) found.push_back(decoded);
    };
    // postgresql://user:secret@host/db. libpq takes "/", "?", "#" and "@"
    // in a password as they are, so everything up to the last "@" may be
    // user information (as config::mask_url reads it).
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto at = url.rfind('@');
        if (at != std::string::npos && at > start) {
            const auto userinfo = url.substr(start, at - start);
            if (auto colon = userinfo.find(':'); colon != std::string::npos)
                add(userinfo.substr(colon + 1));
        }
    }
    // ?password=secret or key/value "password=secret" / "password='se cret'"
    for (auto pos = url.find("password"); pos != std::string::npos;
         pos = url.find("password", pos + 1)) {
        auto p = pos + 8;
        while (p < url.size() && url[p] == ' ') ++p;
        if (p >= url.size() || url[p] != '=') continue;
        ++p;
        while (p < url.size() && url[p] == ' ') ++p;
        std::string value;
        if (p < url.size() && url[p] == '\'') {
            for (++p; p < url.size() && url[p] != '\''; ++p) {
                if (url[p] == '\\' && p + 1 < url.size()) ++p;
                value.push_back(url[p]);
            }
        } else {
            auto end = url.find_first_of("& #", p);
            value = url.substr(p, end == std::string::npos ? std::string::npos : end - p);
        }
        add(value);
    }
    return found;
}

// Where libpq cuts a URI it misreads: its error then quotes a piece of the
// password rather than the whole.
bool is_cut(char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == '&' || c == '=';
}

// Every run of the secret that begins at its start or after a cut and ends
// at its end or before one, longest first.
std::vector<std::string> pieces_of(const std::string& secret) {
    std::vector<std::size_t> starts{0}, ends{secret.size()};
    for (std::size_t i = 0; i < secret.size(); ++i) {
        if (!is_cut(secret[i])) continue;
        starts.push_back(i + 1);
        ends.push_back(i);
    }
    std::vector<std::string> out;
    for (auto b : starts)
        for (auto e : ends)
            if (e > b && (b > 0 || e < secret.size())) out.push_back(secret.substr(b, e - b));
    std::sort(out.begin(), out.end(),
              [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    return out;
}

void mask_all(std::string& text, const std::string& needle, const std::string& mask = "***") {
    for (auto pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + mask.size()))
        text.replace(pos, needle.size(), mask);
}

}  // namespace

std::string redact_url_secrets(std::string text, const std::string& url) {
    const auto secrets = secrets_of(url);
    for (const auto& secret : secrets) mask_all(text, secret);
    for (const auto& secret : secrets) {
        for (const auto& piece : pieces_of(secret)) {
            // A short piece is masked only as a whole quoted value: as
            // plain text it would also hide ordinary words of the message.
            if (piece.size() >= 4)
                mask_all(text, piece);
            else
                mask_all(text, "\"" + piece + "\"", "\"***\"");
        }
    }
    return text;
}

UrlWithoutPassword split_url_password(const std::string& url) {
    UrlWithoutPassword out{url, std::nullopt};
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return out;
    const std::size_t start = scheme + 3;
    // As mask_url: the user information runs to the last "@" before the query,
    // since libpq takes a password holding "/" unescaped.
    const auto query_at = url.find('?', start);
    const auto at = url.rfind('@', query_at == std::string::npos ? std::string::npos : query_at);
    std::string rest = url;
    if (at != std::string::npos && at >= start) {
        const auto colon = url.find(':', start);
        if (colon != std::string::npos && colon < at) {
            out.password = percent_decode(url.substr(colon + 1, at - colon - 1));
            rest = url.substr(0, colon) + url.substr(at);
        }
    }
    const auto q = rest.find('?', start);
    if (q != std::string::npos) {
        std::string kept;
        std::size_t p = q + 1;
        while (p <= rest.size()) {
            auto end = rest.find('&', p);
            if (end == std::string::npos) end = rest.size();
            const std::string param = rest.substr(p, end - p);
            if (param.rfind("password=", 0) == 0) {
                out.password = percent_decode(param.substr(9));
            } else if (!param.empty()) {
                kept += (kept.empty() ? "" : "&") + param;
            }
            p = end + 1;
        }
        rest = rest.substr(0, q) + (kept.empty() ? "" : "?" + kept);
    }
    out.url = rest;
    return out;
}

std::string with_url_params(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& params) {
    const bool uri = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    const auto at = uri ? url.rfind('@') : std::string::npos;
    const auto query = uri ? url.find('?', at == std::string::npos ? 0 : at) : std::string::npos;
    std::string out = url;
    bool has_query = query != std::string::npos;
    for (const auto& [key, value] : params) {
        // A setting the URL gives already is the operator's.
        const auto from = uri ? (has_query ? query : out.size()) : 0;
        if (out.find(key + "=", from) != std::string::npos) continue;
        if (!uri) {
            out += " " + key + "=" + value;
            continue;
        }
        out += (has_query ? "&" : "?") + key + "=" + value;
        has_query = true;
    }
    return out;
}

}  // namespace db
