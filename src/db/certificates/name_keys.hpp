#pragma once
// The names index of certificate identities (cert_name_keys in the schema):
// a one-host question narrows its rows with `cert_name_keys(subject, sans)
// && <keys>` before its own name test, so it reads the host's certificates
// instead of every identity.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace db::name_keys {

// What the index adds for a SAN list it cannot read as names.
inline constexpr const char* kUnreadable = "\"";

// Whether "<name>" found inside a stored SAN list can only be one of its
// names: the name is plain host-name text, never JSON punctuation.
inline bool usable(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '*';
        if (!plain) return false;
    }
    return true;
}

// Off, every question reads as it did before the index: over all
// identities (the tests and the benchmark compare the two).
inline std::atomic<bool>& enabled() {
    static std::atomic<bool> on{true};
    return on;
}

// The keys that find every identity naming one of `names` by subject or SAN
// (in any case); empty when a name is not usable, and the caller reads
// without the index.
inline std::vector<std::string> keys_for(const std::vector<std::string>& names) {
    if (!enabled().load()) return {};
    std::vector<std::string> out{kUnreadable};
    for (const auto& n : names) {
        if (!usable(n)) return {};
        out.push_back(n);
        out.push_back(core::ascii_lower(n));
    }
    return out;
}

// The condition "the identity key in `column` is one of those the keys in
// parameter `param` find": the keys' identities are read first, through
// the index, and the observations then by their identity key.
inline std::string identity_among(std::string_view column, std::string_view param) {
    return std::string(column) +
           " = ANY(ARRAY(SELECT ck.identity_key FROM cert_identities ck"
           " WHERE cert_name_keys(ck.subject, ck.sans) && " +
           std::string(param) + "::text[]))";
}

}  // namespace db::name_keys
