#pragma once
#include <string>

#include "core/error.hpp"

namespace crypto_test {

// The message of the core::Error that `f` throws, or "<no error>".
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace crypto_test
