/*
 * Brings loosely written text (host names, serials, fingerprints, lists, shell words) into fixed
 * forms that can be compared or embedded. Character classes, UTF-8 decoding and full lower-casing
 * come from ICU, while plain byte loops handle the ASCII-only work. The functions build on one
 * another: the asset key takes the normalised host name, which is trimmed and then lower-cased,
 * and list splitting and fingerprints use the same trimming. No state is kept between calls.
 * Functions that return a string_view point into the caller's bytes, which must outlive the view.
 */
#include "core/text.hpp"

#include "core/unicode.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace core {
namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    // ASCII eight bytes a step (paths and parameters nearly always are);
    // the decoder takes over from the first step with a byte above 0x7F.
    std::int32_t i = 0;
    // Only whole steps are tested: 20 ASCII bytes leave i at 16 and the decoder checks the last 4.
    // Everything before i is ASCII, so the decoder starts on a character boundary.
    for (; i + 8 <= len; i += 8) {
        std::uint64_t x;
        // Copied because p + i may not be aligned for a 64-bit load. Byte order does not matter,
        // as the mask tests the top bit of every byte alike.
        std::memcpy(&x, p + i, 8);
        if (x & 0x8080808080808080ULL) break;
    }
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

// The code point that starts at byte i, or -1 for an invalid sequence;
// `next` receives the index after it.
UChar32 code_point_at(std::string_view s, std::int32_t i, std::int32_t& next) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    UChar32 c;
    next = i;
    U8_NEXT(p, next, static_cast<std::int32_t>(s.size()), c);
    return c;
}

}  // namespace

std::string_view trim_view(std::string_view text) {
    // Leading: walk forward one code point at a time.
    std::int32_t start = 0;
    const auto len = static_cast<std::int32_t>(text.size());
    while (start < len) {
        std::int32_t next = 0;
        const UChar32 c = code_point_at(text, start, next);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    // Trailing: walk backward.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t end = len;
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        // With start as the lower limit, the backward walk cannot enter what the forward walk
        // removed. Text that is all white space already has start == len and gives an empty view.
        U8_PREV(p, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool has_space_or_control(std::string_view text) {
    const auto len = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < len;) {
        std::int32_t next = 0;
        const UChar32 c = code_point_at(text, i, next);
        // Invalid sequences (c < 0) are stepped over, not reported. The control category covers
        // NUL, DEL and U+0080 to U+009F as well as the characters below the blank.
        if (c >= 0 && (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR)) return true;
        i = next;
    }
    return false;
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes the length, so different sizes settle the answer.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits. 4294967295 is accepted, 4294967296 is not.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string to_lower(std::string_view text) {
    // Malformed text must not reach fromUTF8, which would put U+FFFD for bad bytes and could make
    // two different names equal.
    if (is_ascii(text) || !valid_utf8(text)) return ascii_lower(text);
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the host's settings; Turkish rules would
    // turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view subject_host(std::string_view subject) {
    constexpr std::string_view kService = "service:";
    if (subject.starts_with(kService)) subject.remove_prefix(kService.size());
    return subject;
}

std::string normalize_hostname(std::string_view host) {
    return to_lower(trim_view(host));
}

std::string asset_key(std::string_view host, std::uint16_t port) {
    return normalize_hostname(host) + ":" + std::to_string(port);
}

std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::string shell_quote(std::string_view word) {
    const auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
               c == '/' || c == '_' || c == '-';
    };
    // An empty word needs quotes, since without them the shell would see no argument at all.
    bool plain = !word.empty();
    for (char c : word) plain = plain && safe(c);
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single-quoted string cannot contain a quote, so this closes it, adds an escaped
            // quote and reopens it: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += shell_quote(w);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    return valid_utf8(text);
}

std::string to_valid_utf8(std::string_view text) {
    if (valid_utf8(text)) return std::string(text);
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT has moved i past the bad sequence by now, so the loop still advances.
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        auto part = trim(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // "a, ,b," gives "a" and "b"; an empty text gives an empty list.
        if (!part.empty()) out.push_back(std::move(part));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::string> canonical_sha256_fingerprint(std::string_view fingerprint) {
    std::string_view t = trim_view(fingerprint);
    while (t.size() >= 7 && ascii_iequals(t.substr(0, 7), "sha256:")) t = trim_view(t.substr(7));
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out = "sha256:";
    if (t.size() == 64) {
        for (char c : t) {
            if (!hex(c)) return std::nullopt;
            out += c;
        }
    } else if (t.size() == 95) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            // The 95 characters are 32 pairs and 31 colons, with the colons at indexes 2, 5, up to
            // 92.
            if (i % 3 == 2) {
                if (t[i] != ':') return std::nullopt;
            } else if (!hex(t[i])) {
                return std::nullopt;
            } else {
                out += t[i];
            }
        }
    } else {
        return std::nullopt;
    }
    return ascii_lower(out);
}

std::optional<std::string> canonical_serial(std::string_view serial) {
    constexpr std::size_t kMaxDigits = 64;
    std::string digits;
    digits.reserve(serial.size());
    for (char c : serial) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!std::isxdigit(u)) return std::nullopt;
        digits.push_back(static_cast<char>(std::toupper(u)));
    }
    // The limit counts leading zeros too, because they are dropped only afterwards.
    if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("00");
    digits.erase(0, first);
    // Dropping single zeros can split an octet, so one is put back: "0a:bc" shrinks to "ABC" and
    // ends as "0ABC".
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    return digits;
}

}  // namespace core
