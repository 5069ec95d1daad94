#pragma once
// GET /health: the liveness answer. Touches nothing, so it answers whenever
// the process can serve HTTP at all.
#include "http/message.hpp"

namespace http {

Response liveness();
inline Response liveness_handler(Request&) {
    return liveness();
}

}  // namespace http
