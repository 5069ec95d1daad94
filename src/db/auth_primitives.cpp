/*
 * Turns bytes into text and back for the auth code: hex, Base64 and UUID strings. Hashes and
 * random bytes come from the crypto module; the rest is arithmetic on the input, with no mutable
 * shared state. Both Base64 directions depend on one symbol order, held in kAlphabet for encoding
 * and in b64_value for decoding, so the two must change together.
 */
#include "db/auth_primitives.hpp"

#include <cctype>

#include "crypto/primitives.hpp"

namespace auth::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'a' gives 26 and '0' gives 52. '=' gives -1 like other foreign characters,
// so the decoder handles padding before it calls this.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string hex_lower(const std::uint8_t* data, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(kHex[data[i] >> 4]);
        s.push_back(kHex[data[i] & 0xF]);
    }
    return s;
}

std::string sha256_hex(std::string_view data) {
    const auto d = crypto::sha256(crypto::view(data));
    return hex_lower(d.data(), d.size());
}

std::string base64_encode(const Bytes& data, bool pad) {
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte fills two symbols, the low four bits of the second being zero: 0x4D gives 19
        // and 16, "TQ", then "==" if padded.
        const unsigned v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Empty text decodes to an empty vector, not to none. `why` is written only on failure.
std::optional<Bytes> base64_decode_padded(std::string_view text, std::string& why) {
    if (text.size() % 4 != 0) {
        why = "invalid length";
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the final group; elsewhere '=' falls
            // through to b64_value and is refused.
            if (c == '=' && last && k >= 2) {
                ++pads;
                v[k] = 0;
                continue;
            }
            if (pads > 0 || (v[k] = b64_value(c)) < 0) {
                why = "invalid byte at offset " + std::to_string(i + k);
                return std::nullopt;
            }
        }
        if (pads == 1 && text[i + 2] == '=') {
            why = "invalid padding";
            return std::nullopt;
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Bits that no output byte carries must be zero, so each byte string has one accepted
        // spelling: "TQ==" decodes to 0x4D, while "TR==" leaves 0x1000 here and is refused.
        if ((pads == 2 && (n & 0xFFFF)) || (pads == 1 && (n & 0xFF))) {
            why = "invalid last symbol";
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string new_uuid_v4() {
    Bytes b = crypto::random_bytes(16);
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10; the other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex_lower(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

bool is_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            // Only the layout is checked; version and variant digits may be anything.
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace auth::detail
