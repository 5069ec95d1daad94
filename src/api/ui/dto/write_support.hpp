#pragma once
// Helpers shared by the view writers (not for other callers).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"

namespace api::ui::dto::detail {

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

// Every element through the write() overloads, found where T is declared.
template <class T>
void list(json::Writer& out, const std::vector<T>& items) {
    out.begin_array();
    for (const auto& i : items) write(out, i);
    out.end_array();
}
inline void list(json::Writer& out, const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& i : items) out.value(i);
    out.end_array();
}
template <class T>
void nullable(json::Writer& out, const std::optional<T>& v) {
    if (v)
        write(out, *v);
    else
        out.null();
}
template <class T>
void nullable_list(json::Writer& out, const std::optional<std::vector<T>>& v) {
    if (v)
        list(out, *v);
    else
        out.null();
}
template <class E>
void nullable_enum(json::Writer& out, const std::optional<E>& v) {
    if (v)
        out.value(to_string(*v));
    else
        out.null();
}

}  // namespace api::ui::dto::detail
