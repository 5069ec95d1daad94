#pragma once
// The ACME domain allowlist check: which names may be ordered from a public
// ACME CA. Empty means nothing may (fail closed).
#include <string>
#include <string_view>
#include <vector>

namespace acme {

// Whether one entry allows one name, both compared lower-cased: "*.suffix"
// allows exactly one further label, any other entry only the equal name.
bool allowlist_entry_allows(std::string_view entry, std::string_view name);

// Throws (a conflict error) for an empty list, or naming the first name, in
// order, that no entry allows.
void check_acme_domain_allowlist(const std::vector<std::string>& names,
                                 const std::vector<std::string>& entries);

}  // namespace acme
