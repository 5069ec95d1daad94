#pragma once
// The host names a report brings (declared, scanned, a certificate's
// subject), one trailing dot taken off; the records compare them
// lower-cased. A name that is then no host name is dropped from the report,
// the rest of it kept, with one WARN an episode (a run of such reports from
// one agent).
#include <optional>
#include <string>
#include <string_view>

#include "core/id.hpp"
#include "report/v1.hpp"

namespace agent::host_names {

// The name with one trailing dot taken off; none when it is then no host
// name (a "*." label in front is allowed).
std::optional<std::string> normalized(std::string_view name);

// The host name a certificate's subject gives: a DN's CN, the built-in CA's
// "service:" taken off. None when it holds no dot (no host name is meant);
// `invalid` is set when it names one that fails the check.
std::optional<std::string> subject_name(std::string_view subject, bool* invalid = nullptr);

// Drops or normalizes the report's declared targets, scan targets and the
// certificates' subject names in place; logs the WARN when an episode starts.
// Gives the number of names dropped.
std::size_t keep_host_names(const core::AgentId& agent_id, wire::report::v1::AgentReport& report);

}  // namespace agent::host_names
