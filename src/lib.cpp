#include "lib.hpp"

#include "http/request_log.hpp"

http::Response liveness_answer() { return http::Response::text(200, "ok"); }

namespace {

// Layers every listener shares. The body limit itself is enforced by the
// listener before a handler runs.
http::Router& common_layers(http::Router& r) { return r.layer(http::request_log()); }

}  // namespace

http::Router build_ui_router(const AppStatePtr& state) {
    (void)state;
    http::Router api;
    http::Router r;
    r.nest("/api", api);
    return std::move(common_layers(r));
}

http::Router build_vesko_rest_router(const AppStatePtr& state) {
    (void)state;
    http::Router api;
    http::Router r;
    r.get("/health", [](http::Request&) { return liveness_answer(); });
    r.nest("/api", api);
    return std::move(common_layers(r));
}

http::Router build_enroll_router(const AppStatePtr& state) {
    (void)state;
    http::Router r;
    r.get("/health", [](http::Request&) { return liveness_answer(); });
    return std::move(common_layers(r));
}
