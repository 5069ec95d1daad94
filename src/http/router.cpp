/*
 * Keeps a flat list of routes and picks a request's handler by comparing its still-encoded path
 * segments with each pattern. Patterns are split and ranked when added; nesting and merging copy
 * another router's entries, and layers wrap the handlers present at that moment, so the order of
 * these calls decides which middleware covers which route. Dispatch takes the strongest matching
 * pattern, then the method, and tries fallbacks only if no pattern matched. Otherwise it leaves
 * the handler null, and running the dispatch builds a 404 or 405 inside the stored layers.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

namespace http {
namespace {

// Views into the request's path; no allocation for the usual depth.
using RawSegments = boost::container::small_vector<std::string_view, 16>;

// "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}.
template <class Out>
void split_into(std::string_view path, Out& out) {
    // Only one leading slash is dropped, so "//a" gives {"", "a"}. The loop emits at least one
    // segment even for an empty path.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        // With RawSegments these are views, so the path must outlive them. Splitting before
        // decoding keeps an encoded slash ("%2F") inside its segment.
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    split_into(path, out);
    return out;
}

std::string join_pattern(std::string_view prefix, std::string_view pattern) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // The inner root becomes the prefix itself: "/api/" with "/" gives "/api", not "/api/".
    if (pattern.empty() || pattern == "/") return p.empty() ? "/" : p;
    if (pattern.front() != '/') p += '/';
    p += pattern;
    return p;
}

bool is_param(const std::string& seg) {
    // A lone ":" has no name and stays a literal segment; a lone "*" likewise in is_rest.
    return seg.size() > 1 && seg.front() == ':';
}
bool is_rest(const std::string& seg) {
    return seg.size() > 1 && seg.front() == '*';
}

// Rank per segment: 2 literal, 1 parameter, 0 rest. Compared lexicographically.
std::vector<int> rank_of(const std::vector<std::string>& segs) {
    std::vector<int> r;
    for (const auto& s : segs) r.push_back(is_rest(s) ? 0 : is_param(s) ? 1 : 2);
    return r;
}

// Raw segments are decoded only when they hold an escape.
bool decodes(std::string_view raw) {
    return raw.find('%') == std::string_view::npos || percent_decode(raw, false).has_value();
}
bool decodes_to(std::string_view raw, std::string_view literal) {
    // Decoding only shortens, by two bytes an escape ("%2F" is one byte):
    // most segments are told apart by their lengths, without a scan.
    if (raw.size() < literal.size() || raw.size() > 3 * literal.size()) return false;
    // At equal length an escape would make the decoded text too short, so only identical text
    // without '%' can match. A raw "%41" must not match a literal "%41", since it decodes to "A".
    if (raw.size() == literal.size())
        return raw == literal && literal.find('%') == std::string_view::npos;
    if (raw.find('%') == std::string_view::npos) return false;
    auto decoded = percent_decode(raw, false);
    return decoded && *decoded == literal;
}

// The rest of the path from segment i on.
std::string_view rest_from(const RawSegments& raw, std::size_t i, std::string_view path) {
    // Works by pointer distance, so raw[i] must be a view into this same path. For
    // "/assets/css/a.css" and i = 1 it yields "css/a.css", slashes included.
    return {raw[i].data(), static_cast<std::size_t>(path.data() + path.size() - raw[i].data())};
}

// Matches raw (still percent-encoded) path segments against a pattern.
bool matches(const std::vector<std::string>& pattern, const RawSegments& raw,
             std::string_view path) {
    // Told apart by depth first: most routes of a router have another.
    const bool open = !pattern.empty() && is_rest(pattern.back());
    if (open ? raw.size() < pattern.size() : raw.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (is_rest(p)) {
            if (i != pattern.size() - 1) return false;
            const auto rest = rest_from(raw, i, path);
            return !rest.empty() && decodes(rest);
        }
        if (is_param(p)) {
            if (raw[i].empty() || !decodes(raw[i])) return false;
        } else if (!decodes_to(raw[i], p)) {
            return false;
        }
    }
    return true;
}

// The decoded parameters of a pattern that matches().
decltype(Request::params) params_of(const std::vector<std::string>& pattern, const RawSegments& raw,
                                    std::string_view path) {
    // Names are stored without their ':' or '*'. If a pattern repeats a name, the later segment's
    // value overwrites the earlier one.
    decltype(Request::params) out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (is_rest(p)) {
            out[p.substr(1)] = percent_decode(rest_from(raw, i, path), false).value_or("");
        } else if (is_param(p)) {
            out[p.substr(1)] = percent_decode(raw[i], false).value_or("");
        }
    }
    return out;
}

bool prefix_matches(const std::vector<std::string>& prefix, const RawSegments& raw) {
    if (prefix.size() > raw.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!decodes_to(raw[i], prefix[i])) return false;
    return true;
}

// Builds a new handler that shares ownership of the inner one. Routers that copied the route
// earlier still point at the unwrapped handler, so a layer added here does not reach them.
std::shared_ptr<const Handler> wrap(const std::shared_ptr<const Handler>& inner, Middleware m) {
    return std::make_shared<const Handler>(
        [inner, m = std::move(m)](Request& req) { return m(req, *inner); });
}

std::string_view raw_path(const Request& req) {
    // Matching prefers the target as sent, because in the decoded path an encoded slash would
    // already look like a separator.
    if (req.target.empty()) return req.path;
    return std::string_view(req.target).substr(0, req.target.find('?'));
}

std::vector<std::string> prefix_segments(std::string_view prefix) {
    auto segs = split_path(prefix);
    // "/" becomes an empty list, which as a fallback prefix matches every path; "/api/" becomes
    // {"api"}.
    if (segs.size() == 1 && segs.front().empty()) segs.clear();
    while (!segs.empty() && segs.back().empty()) segs.pop_back();
    return segs;
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      Blocking blocking) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
    auto segs = split_path(pattern);
    for (std::size_t i = 0; i + 1 < segs.size(); ++i)
        if (is_rest(segs[i]))
            throw std::invalid_argument("'*' must be the last segment: " + std::string(pattern));
    auto rank = rank_of(segs);
    Route r;
    r.method = std::string(method);
    r.segments = std::move(segs);
    r.rank = std::move(rank);
    r.handler = std::make_shared<const Handler>(std::move(handler));
    r.never_blocks = blocking == Blocking::never;
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::nest(std::string_view prefix, const Router& inner) {
    for (const auto& r : inner.routes_) {
        std::string inner_pattern = "/";
        for (std::size_t i = 0; i < r.segments.size(); ++i) {
            if (i) inner_pattern += '/';
            inner_pattern += r.segments[i];
        }
        auto segs = split_path(join_pattern(prefix, inner_pattern));
        auto rank = rank_of(segs);
        // The copy shares the inner route's handler and refusal; only segments and rank depend on
        // the prefix. The inner layers_ are not taken over: they already wrap the copied handlers,
        // while refusals run through the outer router's layers.
        Route nested = r;
        nested.segments = std::move(segs);
        nested.rank = std::move(rank);
        routes_.push_back(std::move(nested));
    }
    auto base = prefix_segments(prefix);
    for (const auto& f : inner.fallbacks_) {
        auto p = base;
        p.insert(p.end(), f.prefix.begin(), f.prefix.end());
        fallbacks_.push_back(Fallback{std::move(p), f.handler, f.never_blocks});
    }
    return *this;
}

Router& Router::merge(const Router& other) {
    routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end());
    for (const auto& f : other.fallbacks_) {
        // For the same prefix this router's own fallback wins. Routes are not checked for
        // duplicates: with equal pattern and method, dispatch takes the one added first.
        bool taken = std::any_of(fallbacks_.begin(), fallbacks_.end(),
                                 [&](const Fallback& mine) { return mine.prefix == f.prefix; });
        if (!taken) fallbacks_.push_back(f);
    }
    return *this;
}

Router& Router::layer(Middleware m, Blocking blocking) {
    const bool never = blocking == Blocking::never;
    for (auto& r : routes_) {
        // Each call wraps what is there, so the last layer added runs first: layer(A) then
        // layer(B) runs B, A, handler. Routes added afterwards are not wrapped.
        r.handler = wrap(r.handler, m);
        r.never_blocks = r.never_blocks && never;
    }
    for (auto& f : fallbacks_) {
        f.handler = wrap(f.handler, m);
        f.never_blocks = f.never_blocks && never;
    }
    // Kept because a 404 or 405 has no stored handler to wrap; refuse applies these when it builds
    // the answer.
    layers_.push_back(std::move(m));
    layers_never_block_ = layers_never_block_ && never;
    return *this;
}

Router& Router::route_layer(Middleware m, Blocking blocking) {
    const bool never = blocking == Blocking::never;
    for (auto& r : routes_) {
        // The refusal chain gives a 405 on a known path the same route layers as its handlers, the
        // newest outermost. The old chain is captured by its shared pointer, since r.refusal is
        // replaced here. Fallbacks are left alone.
        if (r.refusal) {
            auto inner = r.refusal;
            r.refusal =
                std::make_shared<const Middleware>([inner, m](Request& req, const Handler& next) {
                    return m(req, [&](Request& q) { return (*inner)(q, next); });
                });
        } else {
            r.refusal = std::make_shared<const Middleware>(m);
        }
        r.refusal_never_blocks = r.refusal_never_blocks && never;
    }
    // The routes themselves, as layer() does, but not this router's 404/405.
    for (auto& r : routes_) {
        r.handler = wrap(r.handler, m);
        r.never_blocks = r.never_blocks && never;
    }
    return *this;
}

Router& Router::fallback(Handler h, Blocking blocking) {
    // Replaces only the fallback for the whole router; those nested under a prefix stay. The new
    // one gets no layers added before this call.
    std::erase_if(fallbacks_, [](const Fallback& f) { return f.prefix.empty(); });
    fallbacks_.push_back(
        Fallback{{}, std::make_shared<const Handler>(std::move(h)), blocking == Blocking::never});
    return *this;
}

std::vector<std::pair<std::string, std::string>> Router::route_list() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : routes_) {
        std::string pattern;
        for (const auto& s : r.segments) pattern += "/" + s;
        out.emplace_back(r.method, std::move(pattern));
    }
    return out;
}

Response Router::Dispatch::operator()(Request& req) const {
    return handler_ ? (*handler_)(req) : router_->refuse(req);
}

template <class Segments>
Router::Matches Router::strongest(const Segments& raw, std::string_view path) const {
    Matches best;
    for (const auto& r : routes_) {
        if (!matches(r.segments, raw, path)) continue;
        // Weaker matches are dropped and a stronger one clears the list, so what remains shares
        // the top rank, in the order added. The pointers go into routes_ and hold only while it is
        // unchanged.
        if (!best.empty() && r.rank < best.front()->rank) continue;
        if (!best.empty() && r.rank > best.front()->rank) best.clear();
        best.push_back(&r);
    }
    return best;
}

Router::Dispatch Router::dispatch(Request& req) const {
    const auto path = raw_path(req);
    RawSegments raw;
    split_into(path, raw);
    const bool head = req.method == "HEAD";
    // Routes of one pattern share a rank, and two patterns of one rank that
    // match the same path are the same pattern.
    const auto candidates = strongest(raw, path);
    // The method is looked at only within the strongest pattern. With GET "/users/me" and POST
    // "/users/:id", a POST to "/users/me" gets 405 and does not fall through to the parameter
    // route.
    const Route* best = nullptr;
    for (const Route* r : candidates) {
        if (r->method == req.method) {
            best = r;  // an exact HEAD route beats GET serving HEAD
            break;
        }
        if (head && r->method == "GET" && !best) best = r;
    }
    Dispatch d;
    d.router_ = this;
    if (best) {
        req.params = params_of(best->segments, raw, path);
        // Not an owning pointer: the router must outlive the Dispatch, and a layer added in
        // between would replace the handler it points to.
        d.handler_ = best->handler.get();
        d.never_blocks_ = best->never_blocks;
        return d;
    }
    if (candidates.empty()) {
        const Fallback* fb = nullptr;
        // The longest matching prefix wins, and between equal lengths the one added first.
        for (const auto& f : fallbacks_)
            if (prefix_matches(f.prefix, raw) && (!fb || f.prefix.size() > fb->prefix.size()))
                fb = &f;
        if (fb) {
            d.handler_ = fb->handler.get();
            d.never_blocks_ = fb->never_blocks;
            return d;
        }
    }
    // Must follow refuse's choice, the first candidate that has a refusal, or the blocking flag
    // would describe other middleware than the one that runs.
    bool refusal_never_blocks = true;
    for (const Route* r : candidates)
        if (r->refusal) {
            refusal_never_blocks = r->refusal_never_blocks;
            break;
        }
    d.never_blocks_ = layers_never_block_ && refusal_never_blocks;
    return d;
}

// The 404 or 405 (with Allow) for a request no route takes, through the
// path's route layers and then the router's own.
Response Router::refuse(Request& req) const {
    const auto path = raw_path(req);
    RawSegments raw;
    split_into(path, raw);
    const auto candidates = strongest(raw, path);
    std::vector<std::string> allowed;
    std::shared_ptr<const Middleware> refusal;
    for (const Route* r : candidates) {
        if (std::find(allowed.begin(), allowed.end(), r->method) == allowed.end())
            allowed.push_back(r->method);
        // All candidates add to Allow, but only the first refusal found is used, so its layers run
        // once.
        if (!refusal) refusal = r->refusal;
    }
    Handler answer;
    if (!allowed.empty()) {
        // Dispatch serves HEAD through a GET route, so Allow has to say so: routes for GET and
        // POST give "GET, POST, HEAD".
        if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end() &&
            std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
            allowed.push_back("HEAD");
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        answer = [allow](Request&) {
            auto r = Response::empty(405);
            r.headers.set("Allow", allow);
            return r;
        };
        if (refusal)
            answer = [inner = std::move(answer), refusal](Request& r) {
                return (*refusal)(r, inner);
            };
    } else {
        // No pattern matched, so there are no route layers to run; only the router's own layers
        // below see the 404.
        answer = [](Request&) { return Response::empty(404); };
    }
    // Wrapping in the order added leaves the last layer outermost, as layer() does for handlers.
    // Each step moves the previous answer into the new closure before answer is reassigned.
    for (const auto& m : layers_)
        answer = [inner = std::move(answer), m](Request& r) { return m(r, inner); };
    return answer(req);
}

}  // namespace http
