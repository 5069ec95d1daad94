#pragma once
// Where Veskos reach the Ostrel and the names it is advertised under.
#include <string>
#include <string_view>
#include <vector>

#include "api/ui/settings/arms.hpp"

namespace api::ui::settings {

// The trimmed value when it holds "://"; else 400 "{label} must be an
// absolute URL".
std::string require_url(std::string_view value, std::string_view label);

// A host name (no "*.") or an IP address.
bool advertised_host_ok(const std::string& host);
// The `advertised_hosts` setting for a submitted list: the trimmed
// non-empty entries joined by ","; the first entry that is neither a host
// name nor an address is refused with the host-name refusal.
std::string advertised_hosts_value(const std::vector<std::string>& hosts);
// The same for one comma-separated text (the set-advertised-hosts
// subcommand); an empty text is one empty entry.
std::string advertised_hosts_value(std::string_view comma_separated);

}  // namespace api::ui::settings
