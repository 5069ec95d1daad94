#pragma once
// Method + path-pattern routing with middleware layers.
//
// Patterns are literal segments and ":name" parameters
// ("/api/ui/manage/:fleet_id/action"); a trailing "*rest" matches the rest.
// The path picks the pattern first, then the method picks the route: when
// several patterns match, literal segments win over parameters and
// parameters over "*rest", and a method the winning pattern does not bind
// answers 405 (with Allow) even when a weaker pattern binds it. A path that
// matches no route answers 404. HEAD is served by GET routes. Path
// parameters are percent-decoded.
//
// A Router is built once at start-up and then only read, so handle() may be
// called from many threads at once.
//
// Blocking: the listener runs a request's handler on the work pool, unless
// the route it goes to is marked Blocking::never. Mark a route (or a layer,
// or a fallback) so only when it touches no database, file, process or
// network and waits on no lock held across such work: it then answers on
// the I/O thread without the hand-off. A layer that may block makes every
// route it wraps blocking; the built-in 404/405 answers never block unless
// a layer does.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/message.hpp"

namespace http {

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Handler& next)>;

enum class Blocking { may, never };

class Router {
  public:
    Router& route(std::string_view method, std::string_view pattern, Handler handler,
                  Blocking blocking = Blocking::may);
    Router& get(std::string_view pattern, Handler h, Blocking b = Blocking::may) {
        return route("GET", pattern, std::move(h), b);
    }
    Router& post(std::string_view pattern, Handler h, Blocking b = Blocking::may) {
        return route("POST", pattern, std::move(h), b);
    }
    Router& put(std::string_view pattern, Handler h, Blocking b = Blocking::may) {
        return route("PUT", pattern, std::move(h), b);
    }
    Router& del(std::string_view pattern, Handler h, Blocking b = Blocking::may) {
        return route("DELETE", pattern, std::move(h), b);
    }
    Router& patch(std::string_view pattern, Handler h, Blocking b = Blocking::may) {
        return route("PATCH", pattern, std::move(h), b);
    }

    // Mounts every route of `inner` under `prefix` (inner's layers stay on its routes);
    // inner's fallback answers unmatched paths under the prefix.
    Router& nest(std::string_view prefix, const Router& inner);
    // Adds every route of `other` as it is (and its fallback when this has none).
    Router& merge(const Router& other);
    // Wraps every route added so far, the fallback and the 404/405 answers in `m`;
    // the last layer added runs first.
    Router& layer(Middleware m, Blocking blocking = Blocking::may);
    // Like layer(), and `m` also wraps the 405 answer for a path whose
    // pattern is one of these routes' (inside this router's own layers), so
    // a guard over a path meets every method.
    Router& route_layer(Middleware m, Blocking blocking = Blocking::may);
    // Answers requests that match no route (instead of the 404).
    Router& fallback(Handler h, Blocking blocking = Blocking::may);

    // Where a request goes: found once (path parameters are set on the
    // request), then run where its blocking rule allows.
    class Dispatch {
      public:
        bool never_blocks() const { return never_blocks_; }
        Response operator()(Request& req) const;

      private:
        friend class Router;
        const Router* router_ = nullptr;
        const Handler* handler_ = nullptr;  // none: the router's own 404/405
        bool never_blocks_ = false;
    };
    Dispatch dispatch(Request& req) const;
    Response handle(Request& req) const { return dispatch(req)(req); }

    // Method and pattern of every route, in the order added (for checks over
    // a built router).
    std::vector<std::pair<std::string, std::string>> route_list() const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        std::vector<int> rank;  // per segment: 2 literal, 1 parameter, 0 rest
        std::shared_ptr<const Handler> handler;
        bool never_blocks = false;
        // Wraps the 405 for this route's path (route_layer); none: plain.
        std::shared_ptr<const Middleware> refusal;
        bool refusal_never_blocks = true;
    };
    struct Fallback {
        std::vector<std::string> prefix;
        std::shared_ptr<const Handler> handler;
        bool never_blocks = false;
    };
    Response refuse(Request& req) const;
    // The routes of the strongest pattern that matches the raw path (one per
    // method it binds: a few, held without an allocation).
    using Matches = boost::container::small_vector<const Route*, 8>;
    template <class Segments>
    Matches strongest(const Segments& raw, std::string_view path) const;

    std::vector<Route> routes_;
    std::vector<Fallback> fallbacks_;  // longest matching prefix wins
    std::vector<Middleware> layers_;   // for the built-in 404/405 answers
    bool layers_never_block_ = true;
};

}  // namespace http
