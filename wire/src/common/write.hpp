#pragma once
// Small helpers shared by the writers of every message family.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/datetime.hpp"
#include "core/json/write.hpp"

namespace wire::detail {

using json::dump;

// Sets `key` only when the optional holds a value: absent members are left
// out, never written as null.
template <class J, class T>
void put_opt(J& obj, const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
}

template <class J, class T>
void put_nonempty(J& obj, const char* key, const std::vector<T>& v) {
    if (!v.empty()) obj[key] = v;
}

template <class J>
J text_list(const std::vector<std::string>& v) {
    J arr = J::array();
    for (const auto& s : v) arr.push_back(s);
    return arr;
}

// A date-time as text, or null when absent.
template <class J>
J date_or_null(const std::optional<DateTime>& t) {
    if (t) return J(format_rfc3339(*t));
    return J(nullptr);
}

}  // namespace wire::detail
