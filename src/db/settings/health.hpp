#pragma once
// Single-value queries for the health report and the doctor.
//
// `sql` is always a fixed statement written in the caller's code; these
// helpers take no bind values and must never see outside text.
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::health {

// The one value of a count query; a failure carries `context`.
std::int64_t count(Pool& pool, const char* sql, const std::string& context);

// The one value of a query for a latest time; none when it is NULL or there
// is no row. A failure carries `context`.
std::optional<std::string> latest(Pool& pool, const char* sql, const std::string& context);

}  // namespace db::health
