/*
 * Holds each requested name against the configured entries and throws a conflict error unless
 * every name matches at least one of them.
 */
#include "acme/domain_allowlist.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace acme {

bool allowlist_entry_allows(std::string_view entry, std::string_view name) {
    auto e = core::ascii_lower(entry);
    auto n = core::ascii_lower(name);
    // A bare "*." is too short to be a wildcard and is compared literally below.
    if (e.size() > 2 && e.compare(0, 2, "*.") == 0) {
        // The suffix keeps its dot, so "*.example.com" matches neither "badexample.com" nor
        // "example.com" itself.
        auto suffix = e.substr(1);  // ".suffix"
        if (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix))
            return false;
        auto label = n.substr(0, n.size() - suffix.size());
        // "a.example.com" leaves "a" and passes; "a.b.example.com" leaves "a.b", whose dot rejects
        // it. A requested "*.example.com" leaves "*" and passes too.
        return label.find('.') == std::string::npos;
    }
    return e == n;
}

void check_acme_domain_allowlist(const std::vector<std::string>& names,
                                 const std::vector<std::string>& entries) {
    // Comes before the loop so that an empty allowlist is refused even when no names are given.
    if (entries.empty())
        throw core::conflict(
            "ACME domain allowlist is empty - all ACME issuance is rejected (fail-closed). Adopt a "
            "certificate, or add domains under Settings.");
    for (const auto& name : names) {
        bool allowed = false;
        for (const auto& entry : entries)
            if (allowlist_entry_allows(entry, name)) {
                allowed = true;
                break;
            }
        if (!allowed)
            throw core::conflict("domain '" + name +
                                 "' is not authorized for ACME issuance - not on the ACME domain "
                                 "allowlist (Settings)");
    }
}

}  // namespace acme
