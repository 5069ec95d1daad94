/*
 * Helpers shared by the database stores: text normalising, UUIDs, timestamps, PostgreSQL array
 * literals, tolerant column readers and key=value log lines. Unicode-aware text functions go
 * through ICU's UTF-16 strings and back to UTF-8, while the ASCII ones work on bytes. Timestamps
 * are parsed to a UTC time point and written back with a fixed "+00:00" offset, so differently
 * written inputs for one instant can be brought to a single form. The functions keep no state
 * between calls apart from a regular expression compiled once.
 */
#include "db/store_support.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include <date/date.h>

namespace db::store_support {

namespace {

// Moves by whole code points, since a character may take two UTF-16 units and cutting between them
// would break it. For text that is all white space, begin reaches end, the second loop does not
// run and the result is empty.
icu::UnicodeString trim_u(const icu::UnicodeString& s) {
    int32_t begin = 0;
    int32_t end = s.length();
    while (begin < end) {
        UChar32 c = s.char32At(begin);
        if (!u_isUWhiteSpace(c)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        int32_t prev = s.moveIndex32(end, -1);
        UChar32 c = s.char32At(prev);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return icu::UnicodeString(s, begin, end - begin);
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// ICU replaces malformed UTF-8 with U+FFFD, so such input does not come back byte for byte.
std::string trim(std::string_view text) {
    return to_utf8(trim_u(icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))));
}

std::string lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every host; under a Turkish locale "I" would
    // become a dotless i.
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string canonical_hostname(std::string_view text) {
    auto u = trim_u(icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 stays intact and the length never changes.
// ascii_iequals relies on that when it compares sizes first.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Makes the text match literally inside a LIKE pattern, with backslash as the escape character:
// "50%_a" becomes "50\%\_a". Wildcards of the caller's own must be added afterwards.
std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '_' || c == '%') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("random generator failed");
    // Sets the version digit to 4 and the variant bits to binary 10, as a random UUID requires:
    // 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // is_uuid looks for them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

// Checks the shape only: either letter case and any version digit pass.
bool is_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

namespace {
std::string format_with_digits(std::chrono::system_clock::time_point t, int digits) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto sub = ns % 1'000'000'000;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. One nanosecond
    // before the epoch gives 0 and -1, corrected here to second -1 and 999999999.
    if (sub < 0) {
        sub += 1'000'000'000;
        --secs;
    }
    auto tp = sys_seconds(seconds(secs));
    auto day = date::floor<date::days>(tp);
    date::year_month_day ymd(day);
    date::hh_mm_ss<seconds> hms(tp - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out(buf);
    if (digits > 0) {
        char frac[16];
        // Padding to nine digits keeps leading zeros, so 5 ms gives "005000000" and three digits
        // of it "005". Cutting the text truncates and never rounds up into the next second.
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(sub));
        out += '.';
        out.append(frac, static_cast<std::size_t>(digits));
    }
    out += "+00:00";
    return out;
}
}  // namespace

std::string format_iso(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto sub = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
    if (sub < 0) sub += 1'000'000'000;
    // Takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms prints ".120", 1.5 ms
    // prints ".001500".
    int digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1000 == 0 ? 6 : 9;
    return format_with_digits(t, digits);
}

// A fixed six digits gives equal instants equal text; anything finer than a microsecond is
// dropped.
std::string format_canonical(std::chrono::system_clock::time_point t) {
    return format_with_digits(t, 6);
}

std::string now_iso() {
    return format_iso(std::chrono::system_clock::now());
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    static const std::regex re(
        R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$)");
    std::match_results<std::string_view::const_iterator> m;
    // The whole text must match, so surrounding spaces or a missing offset give none.
    if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
    auto num = [&](int i) { return std::stoi(m[i].str()); };
    date::year_month_day ymd{date::year(num(1)), date::month(static_cast<unsigned>(num(2))),
                             date::day(static_cast<unsigned>(num(3)))};
    if (!ymd.ok()) return std::nullopt;
    int h = num(4), mi = num(5), s = num(6);
    // Second 60 is allowed for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next
    // day.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    using namespace std::chrono;
    auto tp = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    nanoseconds frac{0};
    if (m[7].matched) {
        std::string f = m[7].str().substr(1);
        // Pads or cuts the fraction to nanoseconds: "5" becomes "500000000", and digits past the
        // ninth are ignored.
        f.resize(9, '0');
        frac = nanoseconds(std::stoll(f.substr(0, 9)));
    }
    std::string off = m[8].str();
    minutes offset{0};
    if (off != "Z" && off != "z") {
        int oh = std::stoi(off.substr(1, 2)), om = std::stoi(off.substr(4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = minutes(oh * 60 + om);
        if (off[0] == '-') offset = -offset;
    }
    return system_clock::time_point(
        duration_cast<system_clock::duration>((tp - offset).time_since_epoch() + frac));
}

// For example "2024-01-02 03:04:05+02:00" becomes "2024-01-02T01:04:05.000000+00:00".
std::optional<std::string> canonical_timestamp(std::string_view text) {
    auto t = parse_rfc3339(trim(text));
    if (!t) return std::nullopt;
    return format_canonical(*t);
}

// Quoting each element keeps commas, braces, empty strings and the word NULL as plain text; only
// quotes and backslashes need escaping inside.
std::string text_array(const std::vector<std::string>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string int_array(const std::vector<std::int64_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += '}';
    return out;
}

std::vector<std::int32_t> parse_int_array(const pqxx::field& f) {
    std::vector<std::int32_t> out;
    if (f.is_null()) return out;
    std::string s = f.c_str();
    std::string cur;
    // A character that is neither digit nor minus ends the current number, so "{1,-2}" gives 1 at
    // the comma and -2 at the brace. NULL elements leave no entry, so positions can shift.
    for (char c : s) {
        if ((c >= '0' && c <= '9') || c == '-') {
            cur += c;
        } else if (!cur.empty()) {
            out.push_back(static_cast<std::int32_t>(std::stol(cur)));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(static_cast<std::int32_t>(std::stol(cur)));
    return out;
}

// libpqxx throws for an unknown column name; turning that into false lets the readers below serve
// queries with different select lists.
bool has_column(const pqxx::row& row, const char* name) {
    try {
        (void)row.column_number(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> opt_text(const pqxx::row& row, const char* name) {
    if (!has_column(row, name)) return std::nullopt;
    const auto& f = row[name];
    if (f.is_null()) return std::nullopt;
    return std::string(f.c_str());
}

// An absent column, a NULL and a value that does not convert to 64 bits all give none.
// bool_or_false differs on the last: it lets the conversion error through.
std::optional<std::int64_t> opt_int(const pqxx::row& row, const char* name) {
    if (!has_column(row, name)) return std::nullopt;
    const auto& f = row[name];
    if (f.is_null()) return std::nullopt;
    try {
        return f.as<std::int64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool bool_or_false(const pqxx::row& row, const char* name) {
    if (!has_column(row, name)) return false;
    const auto& f = row[name];
    if (f.is_null()) return false;
    return f.as<bool>();
}

namespace {
std::string render(std::string_view message,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string line(message);
    for (const auto& [k, v] : fields) {
        line += ' ';
        line += k;
        line += '=';
        // Quotes mark where a value with spaces ends and make an empty one visible: id "7" and an
        // empty name render as id=7 name="".
        bool quote = v.find(' ') != std::string::npos || v.empty();
        if (quote) line += '"';
        line += v;
        if (quote) line += '"';
    }
    return line;
}
}  // namespace

void log_debug(std::string_view message,
               std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    // The line is passed as an argument, not as the format string, so braces in a value are not
    // read as placeholders.
    spdlog::debug("{}", render(message, fields));
}

void log_warn(std::string_view message,
              std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    spdlog::warn("{}", render(message, fields));
}

}  // namespace db::store_support

namespace db::store_support {
// Like opt_text, but for a field already looked up, so the column must exist.
std::optional<std::string> nullable_text(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return std::string(f.c_str());
}
}  // namespace db::store_support
