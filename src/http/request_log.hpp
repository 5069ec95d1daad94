#pragma once
// The per-request log: "http request" with method, path, status, latency_ms.
// INFO, except DEBUG for /health, /readyz and anything under /assets/.
// The query is left out: it can carry tokens.
#include <string_view>

#include "http/router.hpp"

namespace http {

Middleware request_log();

// The same line for answers given outside the router (413 before a handler).
void log_request(std::string_view method, std::string_view path, unsigned status,
                 double latency_ms);

bool is_quiet_path(std::string_view path);

}  // namespace http
