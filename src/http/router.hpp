#pragma once
// Method + path-pattern routing with middleware layers.
//
// Patterns are literal segments and ":name" parameters
// ("/api/ui/manage/:fleet_id/action"); a trailing "*rest" matches the rest.
// A path that matches no route answers 404; a path that matches only with
// another method answers 405 (with Allow). HEAD is served by GET routes.
// When several patterns match, literal segments win over parameters and
// parameters over "*rest". Path parameters are percent-decoded.
//
// A Router is built once at start-up and then only read, so handle() may be
// called from many threads at once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace http {

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Handler& next)>;

class Router {
  public:
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) {
        return route("POST", pattern, std::move(h));
    }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) {
        return route("DELETE", pattern, std::move(h));
    }
    Router& patch(std::string_view pattern, Handler h) {
        return route("PATCH", pattern, std::move(h));
    }

    // Mounts every route of `inner` under `prefix` (inner's layers stay on its routes);
    // inner's fallback answers unmatched paths under the prefix.
    Router& nest(std::string_view prefix, const Router& inner);
    // Adds every route of `other` as it is (and its fallback when this has none).
    Router& merge(const Router& other);
    // Wraps every route added so far, the fallback and the 404/405 answers in `m`;
    // the last layer added runs first.
    Router& layer(Middleware m);
    // Answers requests that match no route (instead of the 404).
    Router& fallback(Handler h);

    Response handle(Request& req) const;

    // Method and pattern of every route, in the order added (for checks over
    // a built router).
    std::vector<std::pair<std::string, std::string>> route_list() const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        std::shared_ptr<const Handler> handler;
    };
    struct Fallback {
        std::vector<std::string> prefix;
        std::shared_ptr<const Handler> handler;
    };
    std::vector<Route> routes_;
    std::vector<Fallback> fallbacks_;  // longest matching prefix wins
    std::vector<Middleware> layers_;   // for the built-in 404/405 answers
};

}  // namespace http
