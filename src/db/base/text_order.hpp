#pragma once
// Whether the database orders text as std::string compares it.
#include "db/base/pool.hpp"

namespace db {

// True when the database's collation orders text by its bytes, so that a
// cached ORDER BY order tells where a new row goes; glibc's C.UTF-8 orders
// by code point, which is the byte order of UTF-8.
bool text_sorts_by_bytes(Pool& pool);

}  // namespace db
