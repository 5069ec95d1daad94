/*
 * Builds small routers from handlers that answer with their own name, sends requests to them and
 * reads the answer to learn which route ran. Later tests add layers, fallbacks, nesting and
 * merging, and record the calls in a trace or a counter. Requests go in through handle, or through
 * dispatch where the test also asks if the answer may block. Layers depend on the order of
 * registration, so the order of calls on a router is part of what is tested.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::Request;
using http::Response;
using http::Router;

// Sets a decoded path but leaves target raw. Only target still tells "a%2Fb" from "a/b", which the
// escaped-slash cases below depend on. A broken escape leaves the path empty.
Request make(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = http::percent_decode(target.substr(0, q), false).value_or("");
    if (q != std::string::npos) r.query = target.substr(q + 1);
    return r;
}

// Echoes the captured parameters after the name, so a body such as "agent id=42" proves both the
// route and the value. The name is captured by value because the handler outlives this call.
http::Handler named(std::string name) {
    return [name](Request& req) {
        std::string body = name;
        for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
        return Response::text(200, body);
    };
}

// "/agents/new" is registered after "/agents/:id", so the literal cannot win merely by coming
// first. The nested router is a local, so root must still work after it is gone.
Router sample() {
    Router api;
    api.get("/agents", named("list agents"))
        .post("/agents", named("create agent"))
        .get("/agents/:id", named("agent"))
        .get("/agents/new", named("new agent form"))
        .post("/manage/:fleet_id/action", named("action"))
        .get("/files/*rest", named("files"));
    Router root;
    root.get("/", named("root")).get("/health", named("health")).nest("/api/ui", api);
    return root;
}

TEST(Router, RoutesByMethodAndPattern) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    };
    // HEAD is answered by the GET route. A trailing slash makes a different path, and "*rest"
    // needs at least one character, so "/api/ui/files/" is a 404. A known path with an unbound
    // method gives 405 instead.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "root"},
        {"GET", "/health", 200, "health"},
        {"HEAD", "/health", 200, "health"},
        {"GET", "/health/", 404, ""},
        {"GET", "/api/ui/agents", 200, "list agents"},
        {"POST", "/api/ui/agents", 200, "create agent"},
        {"GET", "/api/ui/agents/42", 200, "agent id=42"},
        // A literal segment wins over a parameter in the same place.
        {"GET", "/api/ui/agents/new", 200, "new agent form"},
        // Parameters are decoded once; an encoded slash stays inside the value.
        {"GET", "/api/ui/agents/a%2Fb", 200, "agent id=a/b"},
        {"GET", "/api/ui/agents/a%20b?x=1", 200, "agent id=a b"},
        {"POST", "/api/ui/manage/f-1/action", 200, "action fleet_id=f-1"},
        {"GET", "/api/ui/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
        {"GET", "/api/ui/files/", 404, ""},
        {"GET", "/api/ui/files/x", 200, "files rest=x"},
        {"GET", "/api/ui/files", 404, ""},
        {"GET", "/api/ui/agents/42/extra", 404, ""},
        {"GET", "/api/ui", 404, ""},
        {"GET", "/nothing", 404, ""},
        // A literal segment matches its escaped spelling, wholly or in part,
        // and nothing that decodes to another text of its length.
        {"GET", "/api/ui/agents/%6E%65%77", 200, "new agent form"},
        {"GET", "/api/ui/agents/n%65w", 200, "new agent form"},
        {"GET", "/%68ealth", 200, "health"},
        {"GET", "/api/ui/agents/n%66w", 200, "agent id=nfw"},
        {"GET", "/api/ui/agents/ne", 200, "agent id=ne"},
        {"GET", "/api/%75i/agents", 200, "list agents"},
        {"GET", "/api/%75i%2F/agents", 404, ""},
        // A broken escape matches no route.
        {"GET", "/api/ui/agents/%zz", 404, ""},
        {"DELETE", "/api/ui/agents", 405, ""},
        {"GET", "/api/ui/manage/f-1/action", 405, ""},
    };
    Router r = sample();
    for (const auto& c : cases) {
        Request req = make(c.method, c.target);
        Response res = r.handle(req);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
}

TEST(Router, MethodNotAllowedNamesTheAllowedMethods) {
    Router r = sample();
    Request req = make("PUT", "/api/ui/agents");
    Response res = r.handle(req);
    EXPECT_EQ(res.status, 405u);
    // HEAD is listed although no route names it, because GET is bound and also answers HEAD.
    EXPECT_EQ(res.headers.get("allow").value_or(""), "GET, POST, HEAD");
}

// A layer added later goes around the earlier ones. For /early the order is therefore outer in,
// inner in, inner out, outer out.
TEST(Router, LayersWrapRoutesAddedBeforeThemAndRunOutermostLast) {
    std::vector<std::string> trace;
    // Writes one entry before and one after calling next, so the trace shows nesting and not just
    // order. The trace is shared by reference, while each layer keeps its own copy of the name.
    auto mark = [&trace](std::string name) {
        return [&trace, name](Request& req, const http::Handler& next) {
            trace.push_back(name + ">");
            Response res = next(req);
            trace.push_back("<" + name);
            return res;
        };
    };
    Router r;
    r.get("/early", named("early"));
    r.layer(mark("inner"));
    // Registered after the inner layer, so only the outer one, added later, wraps it.
    r.get("/late", named("late"));
    r.layer(mark("outer"));

    Request early = make("GET", "/early");
    r.handle(early);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));

    trace.clear();
    Request late = make("GET", "/late");
    r.handle(late);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "<outer"}));

    // The built-in 404 and 405 pass through every layer, so they are logged too.
    trace.clear();
    Request missing = make("GET", "/missing");
    EXPECT_EQ(r.handle(missing).status, 404u);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
}

// Nesting must not spread a layer to the outer router's routes: two requests are sent, and the
// counter ends at 1.
TEST(Router, NestedRoutesKeepTheirOwnLayers) {
    int inner_calls = 0;
    Router inner;
    inner.get("/x", named("x"));
    inner.layer([&](Request& req, const http::Handler& next) {
        ++inner_calls;
        return next(req);
    });
    Router outer;
    outer.get("/y", named("y")).nest("/in", inner);

    Request x = make("GET", "/in/x");
    EXPECT_EQ(outer.handle(x).body, "x");
    Request y = make("GET", "/y");
    EXPECT_EQ(outer.handle(y).body, "y");
    EXPECT_EQ(inner_calls, 1);
}

// A nested fallback covers only paths below its prefix, and the prefix ends at a segment boundary.
// "/apix" therefore goes to the root's fallback, although its text begins with "/api".
TEST(Router, FallbacksAnswerUnmatchedPathsLongestPrefixFirst) {
    Router api;
    api.get("/known", named("known")).fallback(named("api fallback"));
    Router root;
    root.nest("/api", api).fallback(named("spa"));

    struct Case {
        const char* target;
        const char* body;
    };
    for (const Case& c : std::vector<Case>{{"/api/known", "known"},
                                           {"/api/unknown", "api fallback"},
                                           {"/apix", "spa"},
                                           {"/deep/link", "spa"}}) {
        Request req = make("GET", c.target);
        EXPECT_EQ(root.handle(req).body, c.body) << c.target;
    }
    // A known path with the wrong method is still a 405, not the fallback.
    Request post = make("POST", "/api/known");
    EXPECT_EQ(root.handle(post).status, 405u);
}

TEST(Router, MergeKeepsBothRoutersRoutes) {
    Router a;
    a.get("/a", named("a"));
    Router b;
    b.get("/b", named("b")).fallback(named("b fallback"));
    // Router a has no fallback of its own and takes over the one from b, which then answers "/c".
    a.merge(b);
    Request ra = make("GET", "/a"), rb = make("GET", "/b"), rc = make("GET", "/c");
    EXPECT_EQ(a.handle(ra).body, "a");
    EXPECT_EQ(a.handle(rb).body, "b");
    EXPECT_EQ(a.handle(rc).body, "b fallback");
}

// A pattern has to begin with a slash, and a catch-all must be its last segment. Both are refused
// at registration, before any request is handled.
TEST(Router, RefusesMalformedPatterns) {
    Router r;
    EXPECT_THROW(r.get("no-slash", named("x")), std::invalid_argument);
    EXPECT_THROW(r.get("/a/*rest/b", named("x")), std::invalid_argument);
}

}  // namespace

// Only what is marked as never blocking, and wrapped only in layers that
// never block, may be answered on the I/O thread.
TEST(Router, DispatchTellsWhetherTheAnswerMayBlock) {
    using http::Blocking;
    // The same function is used as a layer twice below, once marked as never blocking and once
    // not, so the results differ by the mark alone.
    auto pass = [](Request& req, const http::Handler& next) { return next(req); };
    Router inner;
    // "/readyz" has no mark and so counts as possibly blocking, even inside the marked layer of
    // quiet.
    inner.get("/ocsp/*request", named("ocsp"), Blocking::never).get("/readyz", named("ready"));
    Router quiet;
    quiet.get("/health", named("health"), Blocking::never).nest("/api", inner);
    quiet.layer(pass, Blocking::never);
    // Its route is marked, but the layer around it is not, and one unmarked part is enough to lose
    // the promise.
    Router guarded;
    guarded.get("/health", named("health"), Blocking::never).fallback(named("files"));
    guarded.layer(pass);
    Router fast_fallback;
    fast_fallback.fallback(named("memory"), Blocking::never);

    // Holds a pointer because several cases share a router; the routers are locals that outlive
    // the table.
    struct Case {
        const Router* router;
        const char* method;
        const char* target;
        bool never_blocks;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {&quiet, "GET", "/health", true, 200},
        {&quiet, "HEAD", "/health", true, 200},
        {&quiet, "GET", "/api/ocsp/MEIw%2B", true, 200},
        {&quiet, "GET", "/api/readyz", false, 200},
        // The router's own refusals behind layers that never block.
        {&quiet, "GET", "/nothing", true, 404},
        {&quiet, "POST", "/health", true, 405},
        // A layer that may block takes the route, the fallback and the refusals with it.
        {&guarded, "GET", "/health", false, 200},
        {&guarded, "GET", "/elsewhere", false, 200},
        {&guarded, "POST", "/health", false, 405},
        {&fast_fallback, "GET", "/x", true, 200},
    };
    for (const auto& c : cases) {
        Request req = make(c.method, c.target);
        // dispatch gives the verdict before the answer is produced, so a caller can choose a
        // thread first. Calling d with the request then yields the response.
        const auto d = c.router->dispatch(req);
        EXPECT_EQ(d.never_blocks(), c.never_blocks) << c.method << " " << c.target;
        EXPECT_EQ(d(req).status, c.status) << c.method << " " << c.target;
    }
    // Nesting and layers leave the captured value intact, and "%2B" arrives decoded as a plus.
    Request ocsp = make("GET", "/api/ocsp/MEIw%2B");
    EXPECT_EQ(quiet.handle(ocsp).body, "ocsp request=MEIw+");
}

// The router settles on one pattern first and only then looks at the method. It does not fall back
// to "/manage/:fleet_id" when the literal has no GET, and the Allow header lists only the
// literal's methods.
TEST(Router, ThePathPicksThePatternBeforeTheMethod) {
    Router r;
    r.get("/manage/:fleet_id", named("detail")).post("/manage/endpoints", named("add"));
    // The literal pattern wins, so its 405 beats the parameter's GET.
    Request get = make("GET", "/manage/endpoints");
    Response res = r.handle(get);
    EXPECT_EQ(res.status, 405u);
    EXPECT_EQ(res.headers.get("allow").value_or(""), "POST");
    Request other = make("GET", "/manage/f-1");
    EXPECT_EQ(r.handle(other).body, "detail fleet_id=f-1");
}

// With route_layer the gate also stands before the 405 of its path. A caller the gate rejects sees
// 403 for any method and does not learn which ones are bound.
TEST(Router, ARouteLayerAlsoGuardsTheMethodsItsPathDoesNotBind) {
    std::vector<std::string> trace;
    // Each call makes a gate that notes its run and then either passes the request on or answers
    // 403 itself.
    auto gate = [&trace](bool admit) {
        return [&trace, admit](Request& req, const http::Handler& next) {
            trace.push_back("gate");
            return admit ? next(req) : Response::text(403, "no");
        };
    };
    // One router per path, as the guarded table builds them.
    Router policy, feed, inner;
    policy.post("/policy/action", named("act")).route_layer(gate(false));
    feed.get("/activity", named("feed")).route_layer(gate(true));
    // After the merge each path must keep its own gate; if they mixed, the refusing gate would
    // also block "/activity".
    inner.merge(policy).merge(feed);
    Router outer;
    outer.nest("/api/ui", inner);

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    // GET on the policy path is not bound, yet it gives 403 because the gate answers first. DELETE
    // on the feed path gets through its gate and then meets the 405.
    for (const Case c :
         {Case{"GET", "/api/ui/policy/action", 403}, Case{"POST", "/api/ui/policy/action", 403},
          Case{"DELETE", "/api/ui/activity", 405}, Case{"HEAD", "/api/ui/activity", 200}}) {
        // Cleared for each case, so the comparison below proves that exactly one gate ran, once,
        // for the dispatch and the call together.
        trace.clear();
        Request req = make(c.method, c.target);
        const Router::Dispatch d = outer.dispatch(req);
        EXPECT_FALSE(d.never_blocks()) << c.method << " " << c.target;
        EXPECT_EQ(d(req).status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(trace, std::vector<std::string>{"gate"}) << c.method << " " << c.target;
    }
    Request del = make("DELETE", "/api/ui/activity");
    // The Allow header of the built-in 405 comes back intact through the gate and the nesting.
    EXPECT_EQ(outer.handle(del).headers.get("allow").value_or(""), "GET, HEAD");
}
