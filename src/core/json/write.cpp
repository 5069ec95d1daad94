// Compact and canonical JSON writers.
#include "core/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/json/text.hpp"

namespace json {
namespace detail {

// The two-character escape of a byte, or none.
constexpr std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes seen but not yet copied. Bytes that need no escape are only counted and
    // then appended in one go. For a, line feed, b the loop copies "a", writes \n and moves run to
    // 2, and the append after the loop adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up pass through untouched, so `s` has to be valid UTF-8 already;
        // put_string sees to that before calling.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (const auto e = short_escape(c); !e.empty()) {
            out += e;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void shortest_digits(double v, std::string& digits, int& point) {
    char buf[64];
    // Scientific form with the fewest digits that read back as v.
    const auto r =
        std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    // Scientific form has one digit before the point, while `point` counts from 0.d1d2..., hence
    // the + 1. 125.0 prints as 1.25e+02, giving digits "125" and point 3. The temporary string
    // supplies the terminator atoi needs, as buf has none.
    point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
}

// Writes a double so that it still reads as a floating-point number: plain forms keep a decimal
// point, and NaN and infinity become null. Zero is handled before shortest_digits, which requires
// a finite, non-zero value; signbit keeps the sign of negative zero, written "-0.0".
std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0) return out + "0.0";
    std::string d;
    int kk;
    shortest_digits(v, d, kk);
    const int len = static_cast<int>(d.size());
    // kk is where the decimal point falls in the digits and k the number of zeros needed to reach
    // it. 1500 has digits "15", kk 4 and k 2, so it is written 1500.0.
    const int k = kk - len;
    // The limit of 16 puts the switch to exponent form between 1e15, written out with all its
    // zeros, and 1e16.
    if (k >= 0 && kk <= 16) {
        out += d;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and kk 2.
        out += d.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small values down to 1e-5, where kk is -4 and four zeros follow the point. 1e-6 has kk
        // -5 and takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    } else {
        out += d[0];
        if (len > 1) {
            out += '.';
            out += d.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// ECMAScript Number::toString for finite doubles.
std::string es_number(double v) {
    // Unlike format_double this refuses non-finite values instead of writing null, so canonical()
    // can throw.
    if (!std::isfinite(v)) throw core::Error("canonical JSON cannot hold NaN or infinity");
    // Negative zero also ends up here, as it compares equal to 0, and loses its sign.
    if (v == 0) return "0";
    std::string out = v < 0 ? "-" : "";
    std::string d;
    int n;
    shortest_digits(v, d, n);
    const int k = static_cast<int>(d.size());
    // No ".0" is added, so 1.0 gives "1". Plain digits reach up to 1e20 (n = 21); 1e21 is written
    // 1e+21.
    if (k <= n && n <= 21) {
        out += d;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (n > 0 && n <= 21) {
        out += d.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += d.substr(static_cast<std::size_t>(n));
    } else if (n > -6 && n <= 0) {
        // 1e-6 has n = -5 and is written 0.000001; 1e-7 has n = -6 and goes to the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += d;
    } else {
        out += d[0];
        if (k > 1) {
            out += '.';
            out += d.substr(1);
        }
        // The sign is written explicitly, plus included, so only the magnitude of the exponent
        // follows.
        out += n - 1 >= 0 ? "e+" : "e-";
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

// Builds the sort key for canonical member order. UTF-16 order differs from byte order above
// U+FFFF: U+1F600 becomes D83D DE00 and so sorts before U+FB33, though its UTF-8 bytes sort after.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        // The check against s.size() stops a sequence cut off at the end from reading past the
        // text.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Text that is not valid UTF-8 is written with U+FFFD in place of each bad
// byte, so the output is always valid JSON.
std::string repaired(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte only proposes a length; valid_utf8 then judges the whole sequence. 0xC0
        // and 0xC1 are left out because they could only start overlong forms.
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        if (c < 0x80 || (i + len <= s.size() && valid_utf8(s.substr(i, len)))) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing one byte, not len, lets reading resume at the next good character: E2 82
            // 41 becomes two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

// Printable ASCII without a quote or backslash: most texts, written as
// they are after one pass.
bool plain(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// Appends `s` quoted and returns false when bytes had to be replaced. The output is well formed
// either way, so compact and canonical_into ignore the result.
bool put_string(std::string& out, std::string_view s) {
    if (plain(s)) {
        out += '"';
        out.append(s);
        out += '"';
        return true;
    }
    if (valid_utf8(s)) {
        write_string(out, s);
        return true;
    }
    write_string(out, repaired(s));
    return false;
}

// `open`, each item written by `each` with commas between, `close`.
template <class Items, class F>
void join(std::string& out, char open, const Items& items, char close, F&& each) {
    out += open;
    bool first = true;
    for (const auto& e : items) {
        if (!first) out += ',';
        first = false;
        each(e);
    }
    out += close;
}

// Works on both tree types and keeps their own iteration order: sorted keys for json, insertion
// order for ordered_json. It calls itself once per nesting level, so stack use grows with the
// depth of the tree.
template <class J>
void compact(std::string& out, const J& j) {
    using t = nlohmann::json::value_t;
    switch (j.type()) {
        case t::null:
        case t::discarded:
            out += "null";
            break;
        case t::boolean:
            out += j.template get<bool>() ? "true" : "false";
            break;
        case t::number_integer:
            out += std::to_string(j.template get<std::int64_t>());
            break;
        case t::number_unsigned:
            out += std::to_string(j.template get<std::uint64_t>());
            break;
        case t::number_float:
            out += format_double(j.template get<double>());
            break;
        case t::string:
            put_string(out, j.template get_ref<const std::string&>());
            break;
        case t::binary:
            // JSON has no binary type, so the bytes become an array of numbers: 01 FF is written
            // [1,255].
            join(out, '[', j.get_binary(), ']', [&](auto b) { out += std::to_string(b); });
            break;
        case t::array:
            join(out, '[', j, ']', [&](const J& e) { compact(out, e); });
            break;
        case t::object:
            join(out, '{', j.items(), '}', [&](const auto& m) {
                put_string(out, m.key());
                out += ':';
                compact(out, m.value());
            });
            break;
    }
}

// Differs from compact only in floats and member order, but has to walk arrays and objects itself
// so that nested values get the same treatment.
void canonical_into(std::string& out, const nlohmann::json& j) {
    using t = nlohmann::json::value_t;
    switch (j.type()) {
        case t::number_float:
            out += es_number(j.get<double>());
            break;
        case t::array:
            join(out, '[', j, ']', [&](const nlohmann::json& e) { canonical_into(out, e); });
            break;
        case t::object: {
            // Holds iterators into `j` rather than copies of the values; they stay valid because
            // the tree is not changed while it is written.
            std::vector<std::pair<std::u16string, nlohmann::json::const_iterator>> members;
            for (auto it = j.begin(); it != j.end(); ++it)
                members.emplace_back(utf16(it.key()), it);
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            join(out, '{', members, '}', [&](const auto& m) {
                put_string(out, m.second.key());
                out += ':';
                canonical_into(out, m.second.value());
            });
            break;
        }
        default:
            // Integers keep their exact digits here and never pass through a double.
            compact(out, j);
    }
}

}  // namespace
}  // namespace detail

// Appends to `out` without clearing it, so a caller can build up larger output piece by piece.
bool write_text(std::string& out, std::string_view s) {
    return detail::put_string(out, s);
}

std::string dump(const nlohmann::json& value) {
    std::string out;
    detail::compact(out, value);
    return out;
}

std::string dump(const nlohmann::ordered_json& value) {
    std::string out;
    detail::compact(out, value);
    return out;
}

// The text is built in a local string, so a NaN or infinity anywhere in the tree throws
// core::Error and no partial output gets out.
std::string canonical(const nlohmann::json& value) {
    std::string out;
    detail::canonical_into(out, value);
    return out;
}

}  // namespace json
