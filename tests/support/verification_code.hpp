#pragma once
// The verification code a scan of `host` scoring `score` carries today,
// computed independently of the server: "KOR-" and the upper-case hex of
// the first three bytes of HMAC-SHA256(key, "host|score|YYYY-MM-DD").
#include <cctype>
#include <string>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace testsupport {

inline std::string expected_verification_code(const std::string& key, const std::string& host,
                                              int score) {
    const std::string msg =
        host + "|" + std::to_string(score) + "|" + core::now_iso().substr(0, 10);
    auto mac = crypto::hmac_sha256(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    auto hex = core::hex_encode(std::span<const std::uint8_t>(mac.data(), 3));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "KOR-" + hex;
}

}  // namespace testsupport
