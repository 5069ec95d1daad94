/*
 * Turns bytes into Base64, hex and UUID text and back, refusing malformed text with an empty
 * optional rather than an exception. The string_view encoders view their input as bytes and pass
 * it to the span overloads. Decoding goes character by character, through a reverse table for
 * Base64 and hex_value() for hex and UUIDs, where a negative result means refusal. New UUIDs draw
 * on a random block kept per thread, which a counter bumped in forked children marks as stale.
 */
#include "core/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

#include "core/error.hpp"

namespace core {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its position in the alphabet, or -1 when it is not there. Indexing by
// unsigned char keeps bytes above 127 from becoming negative offsets.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}
constexpr auto kStdReverse = reverse_table(kStdAlphabet);
constexpr auto kUrlReverse = reverse_table(kUrlAlphabet);

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test the sign before using
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Form form) {
    const auto alphabet = form.url_safe ? kUrlAlphabet : kStdAlphabet;
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The last one or two bytes fill the top of the 24 bits and the rest stays zero, as the
        // decoder demands. The single byte 0x4d gives indexes 19 and 16, so "TQ", then 3 - 1 = 2
        // "=" signs when padded.
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2) out += alphabet[v >> 6 & 63];
        if (form.padded) out.append(3 - rest, '=');
    }
    return out;
}

std::string base64_encode(std::string_view data, Base64Form form) {
    return base64_encode(as_bytes(data), form);
}

// Empty text decodes to empty bytes, which is a result and not a refusal.
std::optional<Bytes> base64_decode(std::string_view text, Base64Form form) {
    const auto& reverse = form.url_safe ? kUrlReverse : kStdReverse;
    if (form.padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
        // Padding is exactly what the length asks for: "xx==" or "xxx=".
        if (pad > 0 && text.size() % 4 != 4 - pad) return std::nullopt;
    }
    // A lone leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;

    // Four characters make three bytes; a last two or three make one or two.
    const std::size_t whole = text.size() / 4 * 4;
    const std::size_t rest = text.size() - whole;
    // Sized exactly beforehand because the code below writes by index: 7 characters make 4 / 4 * 3
    // + 2 = 5 bytes.
    Bytes out(whole / 4 * 3 + (rest > 0 ? rest - 1 : 0));
    const auto value = [&](std::size_t i) {
        return static_cast<int>(reverse[static_cast<unsigned char>(text[i])]);
    };
    std::size_t o = 0;
    for (std::size_t i = 0; i < whole; i += 4) {
        const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // A failed lookup is -1, whose sign bit survives the OR, so one test covers all four
        // before the values are shifted.
        if ((a | b | c | d) < 0) return std::nullopt;  // also any "=" left inside
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        out[o++] = static_cast<std::uint8_t>(v >> 8 & 0xff);
        out[o++] = static_cast<std::uint8_t>(v & 0xff);
    }
    if (rest > 0) {
        // With two characters left, c is 0, so it passes the check and adds no bits.
        const int a = value(whole), b = value(whole + 1), c = rest == 3 ? value(whole + 2) : 0;
        if ((a | b | c) < 0) return std::nullopt;
        // The bits that did not make a whole byte must be zero.
        if (rest == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return std::nullopt;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) out[o++] = static_cast<std::uint8_t>(v >> 8 & 0xff);
    }
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hex_encode(std::string_view data) {
    return hex_encode(as_bytes(data));
}

// Empty text gives empty bytes. Each pair is high digit first: "4f" becomes 4 << 4 | 15 = 0x4f.
std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

namespace {

// Random bytes for ids, drawn from the generator a block at a time: one call
// per id cost more than the rest of making it. A forked child drops what its
// parent had drawn, so the two never hand out the same bytes.
std::atomic<std::uint64_t> random_generation{0};

// One thread's stock of random bytes. `used` starts at the full size, so the first take() fills
// the block; n must not exceed the block's 1024 bytes.
struct RandomBlock {
    std::array<std::uint8_t, 1024> bytes{};
    std::size_t used = sizeof(bytes);
    std::uint64_t generation = 0;

    void take(std::uint8_t* out, std::size_t n) {
        const auto now = random_generation.load(std::memory_order_relaxed);
        if (used + n > bytes.size() || generation != now) {
            // `used` and `generation` change only after success, so a take() that threw leaves the
            // block due for a refill and the next call tries again.
            if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
                throw Error("random generator failed").with_context("new uuid");
            used = 0;
            generation = now;
        }
        std::memcpy(out, bytes.data() + used, n);
        // What was handed out is not kept.
        OPENSSL_cleanse(bytes.data() + used, n);
        used += n;
    }
};

// Registers the child-side handler during static initialization. The bump makes `generation`
// differ in the child's copied block, which forces a refill there.
const bool fork_handler_installed = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { random_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
}();

}  // namespace

std::string new_uuid_v4() {
    (void)fork_handler_installed;
    // One block per thread needs no lock, and its 1024 bytes serve 64 ids between refills.
    thread_local RandomBlock block;
    std::array<std::uint8_t, 16> b{};
    block.take(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    // Here o runs ahead of i, stepping over the hyphens already in `out`: byte 4 would start at 8,
    // so its digits go to 9 and 10.
    for (std::size_t i = 0, o = 0; i < b.size(); ++i, ++o) {
        if (o == 8 || o == 13 || o == 18 || o == 23) ++o;
        out[o] = kHex[b[i] >> 4];
        out[++o] = kHex[b[i] & 0x0f];
    }
    return out;
}

// Checks and lower-cases in one pass over a copy, so the result can be compared as plain text.
std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (out[i] != '-') return std::nullopt;
            continue;
        }
        const char c = out[i];
        if (hex_value(c) < 0) return std::nullopt;
        if (c >= 'A' && c <= 'F') out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips the wrapping first, then checks what remains by its length, 32 or 36. `why` is written
// only on refusal.
std::optional<std::string> parse_uuid_any(std::string_view text, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() >= kUrn.size()) {
        bool urn = true;
        for (std::size_t i = 0; i < kUrn.size(); ++i)
            urn = urn && (text[i] | 0x20) == kUrn[i];  // the scheme in either case
        if (urn) text.remove_prefix(kUrn.size());
    }
    if (!text.empty() && text.front() == '{') {
        if (text.size() < 2 || text.back() != '}') return fail("unbalanced braces");
        text = text.substr(1, text.size() - 2);
    }
    auto hex = [](char c) { return hex_value(c) >= 0; };
    std::string out;
    out.reserve(36);
    if (text.size() == 32) {
        for (std::size_t i = 0; i < 32; ++i) {
            if (!hex(text[i])) return fail("invalid character in uuid");
            // Hyphens go in before digits 8, 12, 16 and 20, which puts them at 8, 13, 18 and 23 of
            // the output.
            if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
            out += text[i];
        }
    } else if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_at ? text[i] != '-' : !hex(text[i]))
                return fail(dash_at ? "invalid group separator in uuid"
                                    : "invalid character in uuid");
            out += text[i];
        }
    } else {
        // The length reported is what is left after stripping: "{abc}" gives 3.
        return fail("invalid uuid length " + std::to_string(text.size()) +
                    " (expected 32 or 36 characters)");
    }
    // Only hex digits and hyphens get this far, so lowering changes nothing but A to F.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace core
