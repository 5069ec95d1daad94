#pragma once
// Ids that must be UUIDs, parsed before any database access.
#include <string>
#include <string_view>

#include "db/renewals/renewal_status.hpp"

namespace db {

// The canonical lower-case text of `text` (hyphenated, plain, braced or
// "urn:uuid:" form, as core::parse_uuid_any), or the error
// "invalid {kind} id (not a uuid): {text}" over the parser's own complaint.
inline std::string parse_kind_id(std::string_view kind, std::string_view text) {
    return renewals::parse_uuid_as(text, "invalid " + std::string(kind) + " id (not a uuid): ");
}

}  // namespace db
