#pragma once
// Placeholder badge routes of the Vesko REST listener: a fixed shape for
// any target, nothing looked up. No sign-in; answered from memory.
#include <string>

#include "http/message.hpp"

namespace api::badges {

// {"badge":"todo","target":<target>}
http::Response serve(const std::string& target);
// {"target":<target>,"verified":false}
http::Response verify(const std::string& target);

}  // namespace api::badges
