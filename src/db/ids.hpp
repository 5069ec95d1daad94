#pragma once
// Ids that must be UUIDs, parsed before any database access.
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace db {

// The canonical lower-case text of `text` (hyphenated, plain, braced or
// "urn:uuid:" form), or the error "invalid {kind} id (not a uuid): {text}"
// over the parser's own complaint.
inline std::string parse_kind_id(std::string_view kind, std::string_view text) {
    if (auto id = core::parse_uuid_any(text)) return *id;
    throw core::Error(core::ErrorKind::bad_request,
                      "expected a UUID of 32 hexadecimal digits (hyphenated, plain, braced or "
                      "urn:uuid:)")
        .with_context("invalid " + std::string(kind) + " id (not a uuid): " + std::string(text));
}

}  // namespace db
