#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace http {
namespace {

// "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string join_pattern(std::string_view prefix, std::string_view pattern) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (pattern.empty() || pattern == "/") return p.empty() ? "/" : p;
    if (pattern.front() != '/') p += '/';
    p += pattern;
    return p;
}

bool is_param(const std::string& seg) {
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

// Matches raw (still percent-encoded) path segments against a pattern.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& raw,
           std::map<std::string, std::string>& params) {
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (is_rest(p)) {
            if (i != pattern.size() - 1 || i >= raw.size()) return false;
            std::string rest;
            for (std::size_t j = i; j < raw.size(); ++j) {
                if (j > i) rest += '/';
                rest += raw[j];
            }
            if (rest.empty()) return false;
            auto decoded = percent_decode(rest, false);
            if (!decoded) return false;
            found[p.substr(1)] = *decoded;
            params = std::move(found);
            return true;
        }
        if (i >= raw.size()) return false;
        auto decoded = percent_decode(raw[i], false);
        if (!decoded) return false;
        if (is_param(p)) {
            if (decoded->empty()) return false;
            found[p.substr(1)] = *decoded;
        } else if (*decoded != p) {
            return false;
        }
    }
    if (pattern.size() != raw.size()) return false;
    params = std::move(found);
    return true;
}

bool prefix_matches(const std::vector<std::string>& prefix, const std::vector<std::string>& raw) {
    if (prefix.size() > raw.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto decoded = percent_decode(raw[i], false);
        if (!decoded || *decoded != prefix[i]) return false;
    }
    return true;
}

std::shared_ptr<const Handler> wrap(const std::shared_ptr<const Handler>& inner, Middleware m) {
    return std::make_shared<const Handler>(
        [inner, m = std::move(m)](Request& req) { return m(req, *inner); });
}

std::string raw_path(const Request& req) {
    if (req.target.empty()) return req.path;
    return req.target.substr(0, req.target.find('?'));
}

std::vector<std::string> prefix_segments(std::string_view prefix) {
    auto segs = split_path(prefix);
    if (segs.size() == 1 && segs.front().empty()) segs.clear();
    while (!segs.empty() && segs.back().empty()) segs.pop_back();
    return segs;
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
    auto segs = split_path(pattern);
    for (std::size_t i = 0; i + 1 < segs.size(); ++i)
        if (is_rest(segs[i]))
            throw std::invalid_argument("'*' must be the last segment: " + std::string(pattern));
    routes_.push_back(Route{std::string(method), std::move(segs),
                            std::make_shared<const Handler>(std::move(handler))});
    return *this;
}

Router& Router::nest(std::string_view prefix, const Router& inner) {
    for (const auto& r : inner.routes_) {
        std::string inner_pattern = "/";
        for (std::size_t i = 0; i < r.segments.size(); ++i) {
            if (i) inner_pattern += '/';
            inner_pattern += r.segments[i];
        }
        routes_.push_back(
            Route{r.method, split_path(join_pattern(prefix, inner_pattern)), r.handler});
    }
    auto base = prefix_segments(prefix);
    for (const auto& f : inner.fallbacks_) {
        auto p = base;
        p.insert(p.end(), f.prefix.begin(), f.prefix.end());
        fallbacks_.push_back(Fallback{std::move(p), f.handler});
    }
    return *this;
}

Router& Router::merge(const Router& other) {
    routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end());
    for (const auto& f : other.fallbacks_) {
        bool taken = std::any_of(fallbacks_.begin(), fallbacks_.end(),
                                 [&](const Fallback& mine) { return mine.prefix == f.prefix; });
        if (!taken) fallbacks_.push_back(f);
    }
    return *this;
}

Router& Router::layer(Middleware m) {
    for (auto& r : routes_) r.handler = wrap(r.handler, m);
    for (auto& f : fallbacks_) f.handler = wrap(f.handler, m);
    layers_.push_back(std::move(m));
    return *this;
}

Router& Router::fallback(Handler h) {
    std::erase_if(fallbacks_, [](const Fallback& f) { return f.prefix.empty(); });
    fallbacks_.push_back(Fallback{{}, std::make_shared<const Handler>(std::move(h))});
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

Response Router::handle(Request& req) const {
    const auto raw = split_path(raw_path(req));
    const Route* best = nullptr;
    std::vector<int> best_rank;
    std::map<std::string, std::string> best_params;
    std::vector<std::string> allowed;
    const bool head = req.method == "HEAD";

    for (const auto& r : routes_) {
        std::map<std::string, std::string> params;
        if (!match(r.segments, raw, params)) continue;
        if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
            allowed.push_back(r.method);
        bool method_ok = r.method == req.method || (head && r.method == "GET");
        if (!method_ok) continue;
        auto rank = rank_of(r.segments);
        // An exact HEAD route beats GET serving HEAD on the same pattern.
        if (!best || rank > best_rank ||
            (rank == best_rank && r.method == req.method && best->method != req.method)) {
            best = &r;
            best_rank = std::move(rank);
            best_params = std::move(params);
        }
    }
    if (best) {
        req.params = std::move(best_params);
        return (*best->handler)(req);
    }

    Handler answer;
    if (!allowed.empty()) {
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
    } else {
        const Fallback* fb = nullptr;
        for (const auto& f : fallbacks_)
            if (prefix_matches(f.prefix, raw) && (!fb || f.prefix.size() > fb->prefix.size()))
                fb = &f;
        if (fb) return (*fb->handler)(req);
        answer = [](Request&) { return Response::empty(404); };
    }
    for (const auto& m : layers_)
        answer = [inner = std::move(answer), m](Request& r) { return m(r, inner); };
    return answer(req);
}

}  // namespace http
