#include "http/request_log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/container/small_vector.hpp>

#include "http/deferred.hpp"
#include "http/envelope.hpp"
#include "http/log.hpp"

namespace http {

bool is_quiet_path(std::string_view path) {
    return path == "/health" || path == "/readyz" || path.starts_with("/assets/");
}

namespace {

logging::Level level_of(std::string_view path) {
    return is_quiet_path(path) ? logging::Level::debug : logging::Level::info;
}

// The line, once the filter has let it through.
void write_request_line(logging::Level level, std::string_view method, std::string_view path,
                        unsigned status, double latency_ms) {
    // As "%.3f" prints it, without printf's cost on every request.
    char latency[32];
    const auto printed = std::to_chars(latency, latency + sizeof latency - 1, latency_ms,
                                       std::chars_format::fixed, 3);
    *(printed.ec == std::errc{} ? printed.ptr : latency) = '\0';
    using logging::Value;
    logging::event(level, kLogTarget, "http request",
                   {{"method", Value(Value::Borrowed{}, method)},
                    {"path", Value(Value::Borrowed{}, path)},
                    {"status", status},
                    {"latency_ms", Value(Value::Borrowed{}, latency)}});
}

// A copy of a request's text, on the stack unless it is long.
class Kept {
  public:
    explicit Kept(std::string_view s) : text_(s.begin(), s.end()) {}
    std::string_view view() const { return {text_.data(), text_.size()}; }

  private:
    boost::container::small_vector<char, 256> text_;
};

}  // namespace

void log_request(std::string_view method, std::string_view path, unsigned status,
                 double latency_ms) {
    const auto level = level_of(path);
    if (logging::enabled(level, kLogTarget))
        write_request_line(level, method, path, status, latency_ms);
}

Middleware request_log() {
    return [](Request& req, const Handler& next) {
        // A line the filter drops costs no clock reading and no copies; one
        // it lets through is not asked about again.
        const auto level = level_of(req.path);
        if (!logging::enabled(level, kLogTarget)) {
            try {
                return next(req);
            } catch (...) {
                return answer_for_exception(std::current_exception(), req);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        // Handlers may rewrite the request; log what came in (held on the
        // stack: a request's path is seldom longer).
        const Kept method(req.method);
        const Kept path(req.path);
        const auto took = [start] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        };
        Response res;
        try {
            res = next(req);
        } catch (...) {
            res = answer_for_exception(std::current_exception(), req);
        }
        if (!res.deferred) {
            write_request_line(level, method.view(), path.view(), res.status, took());
            return res;
        }
        // A deferred answer is logged when it arrives, with its latency (and
        // the filter then in force).
        return then(std::move(res), [took, method = std::string(method.view()),
                                     path = std::string(path.view())](Response done) {
            log_request(method, path, done.status, took());
            return done;
        });
    };
}

}  // namespace http
