#include "db/base/store_support.hpp"

#include "db/base/row.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace db::store_support {

std::string trim(std::string_view text) {
    return core::trim(text);
}

std::string lower(std::string_view text) {
    return core::to_lower(text);
}

std::string canonical_hostname(std::string_view text) {
    return core::normalize_hostname(text);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string like_escape(std::string_view text) {
    return core::like_escape(text);
}

std::string new_uuid() {
    return core::new_uuid_v4();
}

std::string format_iso(std::chrono::system_clock::time_point t) {
    return core::format_iso(t);
}

std::string format_canonical(std::chrono::system_clock::time_point t) {
    return core::format_canonical(t);
}

std::string now_iso() {
    return format_iso(std::chrono::system_clock::now());
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    return core::parse_rfc3339(text);
}

std::optional<std::string> canonical_timestamp(std::string_view text) {
    return core::to_canonical(text);
}

namespace {
// Runs between the characters that need a backslash go in whole: report
// arrays carry kilobytes of scan text.
void put_array_element(std::string& out, std::string_view value) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '"' && value[i] != '\\') continue;
        out.append(value.data() + start, i - start);
        out += '\\';
        start = i;
    }
    out.append(value.data() + start, value.size() - start);
    out += '"';
}

template <class Values, class Size>
std::string array_text(const Values& values, Size size_of) {
    std::size_t total = 2;
    for (const auto& v : values) total += size_of(v) + 3;
    std::string out;
    out.reserve(total);
    out += '{';
    return out;
}

template <class Texts>
std::string texts_array(const Texts& values) {
    auto out = array_text(values, [](std::string_view v) { return v.size(); });
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        put_array_element(out, values[i]);
    }
    out += '}';
    return out;
}
}  // namespace

std::string text_array(const std::vector<std::string>& values) {
    return texts_array(values);
}

std::string text_array(const std::vector<std::string_view>& values) {
    return texts_array(values);
}

std::string text_array(const std::vector<std::optional<std::string>>& values) {
    auto out = array_text(values, [](const std::optional<std::string>& v) {
        return v ? v->size() : std::size_t{4};
    });
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        if (values[i])
            put_array_element(out, *values[i]);
        else
            out += "NULL";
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

}  // namespace db::store_support

namespace db::store_support {
std::vector<std::string> parse_text_array(const pqxx::field& f) {
    std::vector<std::string> out;
    if (f.is_null()) return out;
    auto parser = f.as_array();
    for (auto elem = parser.get_next(); elem.first != pqxx::array_parser::juncture::done;
         elem = parser.get_next())
        if (elem.first == pqxx::array_parser::juncture::string_value) out.push_back(elem.second);
    return out;
}

std::optional<std::string> nullable_text(const pqxx::field& f) {
    return db::opt_text(f);
}
}  // namespace db::store_support
