#pragma once
// Unicode character classes of a text (ICU).
#include <string_view>

namespace core {

// Whether any code point is Unicode white space or a control character
// (tab and line feed included). Invalid UTF-8 bytes count as neither.
bool has_space_or_control(std::string_view text);

}  // namespace core
