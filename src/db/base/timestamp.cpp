#include "db/base/timestamp.hpp"

#include "core/time.hpp"

namespace db {

std::optional<std::string> canonical_timestamp(std::string_view text) {
    return core::to_canonical(text);
}

}  // namespace db
