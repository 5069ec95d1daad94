#include "http/health.hpp"

namespace http {

Response liveness() {
    return Response::text(200, "ok", "text/plain; charset=utf-8");
}

}  // namespace http
