#pragma once
// The name list of a renewal: the endpoint's host name first, then the names
// its certificate carries, without the names excluded from renewal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lifecycle {

// The host name lower-cased, then the SAN entries of `sans` (a JSON array of
// strings) lower-cased and without repeats; unreadable `sans` adds nothing.
std::vector<std::string> renewal_domains(std::string_view hostname,
                                         const std::optional<std::string>& sans);

// Drops every name after the first that equals an excluded name ignoring
// ASCII case; the first name always stays.
std::vector<std::string> apply_renewal_exclusions(std::vector<std::string> names,
                                                  const std::vector<std::string>& excluded);

}  // namespace lifecycle
