#pragma once
// Reading result fields that may be NULL.
#include <optional>
#include <string>

#include <pqxx/pqxx>

namespace db {

// The field as text, none when it is NULL.
inline std::optional<std::string> opt_text(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return std::string(f.c_str());
}

// The named column as text; none when it is NULL, missing or unreadable.
inline std::optional<std::string> opt_column(const pqxx::row& row, const char* name) {
    try {
        return opt_text(row[name]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace db
