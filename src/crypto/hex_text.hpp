#pragma once
// Lower-case hex for the digests this module prints (fingerprints, self-test
// answers). Private to src/crypto.
#include <string>

#include "crypto/openssl.hpp"

namespace crypto::detail {

inline std::string lower_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace crypto::detail
