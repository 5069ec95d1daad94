/*
 * Opens a fresh connection per attempt, runs one trivial query and returns the attempt number on
 * the first success. A failure is stripped of the password, handed to on_retry and kept as the
 * text of the final error. The deadline is tested only after a failed attempt, so even a zero
 * timeout gets one try.
 */
#include "db/base/wait_db.hpp"

#include <pqxx/pqxx>
#include <thread>

#include "core/error.hpp"
#include "db/base/url.hpp"

namespace db {
namespace {

// libpq waits forever on a silent host unless told otherwise; bound each
// attempt by what is left of the deadline (libpq counts at least 2 s).
std::string with_connect_timeout(const std::string& url, std::chrono::milliseconds left) {
    // Adding one rounds part seconds up: 4200 ms gives 5. With 400 ms or a deadline already passed
    // the floor gives 2, and 60 s is capped at 30.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
    if (secs < 2) secs = 2;
    if (secs > 30) secs = 30;
    return with_url_params(url, {{"connect_timeout", std::to_string(secs)}});
}

}  // namespace

int wait_db(const std::string& url, const WaitDbOptions& options) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + options.timeout;
    std::string last_error;
    for (int attempt = 1;; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        try {
            pqxx::connection c(with_connect_timeout(url, left));
            pqxx::nontransaction(c).exec("SELECT 1");
            return attempt;
        } catch (const std::exception& e) {
            last_error = redact_url_secrets(e.what(), url);
            while (!last_error.empty() && (last_error.back() == '\n' || last_error.back() == ' '))
                last_error.pop_back();
        }
        if (options.on_retry) options.on_retry(attempt, last_error);
        auto now = clock::now();
        if (now >= deadline) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
            throw core::Error("PostgreSQL did not answer within " + std::to_string(secs) + " s (" +
                                  std::to_string(attempt) + " attempts): " + last_error,
                              core::ErrorKind::unavailable);
        }
        // Cut to the time left, so the last attempt starts about at the deadline.
        std::this_thread::sleep_for(std::min<clock::duration>(options.interval, deadline - now));
    }
}

}  // namespace db
