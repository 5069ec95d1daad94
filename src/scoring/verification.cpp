/*
 * Derives a short code from subject, score and day with a keyed hash, and supplies the key from
 * the environment or from the copy kept at start-up. The same inputs give the same code, so it can
 * be recomputed without being stored.
 */
#include "scoring/verification.hpp"

#include <chrono>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/primitives.hpp"

namespace scoring {
namespace {

std::optional<std::string> usable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !core::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> key_from_env() {
    if (auto k = usable("BADGE_HMAC_SECRET")) return k;
    return usable("KORVANE_BADGE_HMAC_FALLBACK");
}

// Written once by keep_verification_key at start-up, before other threads exist.
struct Kept {
    // Kept apart from the key so that "read, but none set" differs from "not read yet": in the
    // first case the environment is not consulted again.
    bool kept = false;
    std::optional<std::string> key;
};
Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

void keep_verification_key() {
    kept() = Kept{true, key_from_env()};
}

std::optional<std::string> verification_key() {
    if (kept().kept) return kept().key;
    return key_from_env();
}

std::optional<std::string> verification_code_for_date(std::string_view subject, std::int32_t score,
                                                      std::string_view date, std::string_view key) {
    if (score < 85) return std::nullopt;
    // The hashed text has the form subject|score|date, so changing the order or the separator
    // changes every code.
    std::string input(subject);
    input += '|';
    input += std::to_string(score);
    input += '|';
    input += date;
    const auto mac = crypto::hmac_sha256(crypto::view(key), crypto::view(input));
    // Three bytes of the hash give the six digits: 0x0a 0xbc 0x3f ends up as KOR-0ABC3F.
    std::string hex = core::hex_encode(std::span<const std::uint8_t>(mac.data(), 3));
    for (auto& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return "KOR-" + hex;
}

std::optional<std::string> verification_code(std::string_view subject, std::int32_t score,
                                             std::string_view key) {
    // The system clock counts in UTC, so the code changes at UTC midnight even when the score does
    // not.
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return verification_code_for_date(subject, score, buf, key);
}

}  // namespace scoring
