#pragma once
// The written names of the view enumerations (not for other callers).
#include <array>
#include <cstddef>
#include <string_view>

namespace api::ui::dto::detail {

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

}  // namespace api::ui::dto::detail
