#pragma once
// Waiting for PostgreSQL to accept connections (the `wait-db` subcommand,
// used by container entry points before the server starts).
#include <chrono>
#include <functional>
#include <string>

namespace db {

struct WaitDbOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds interval{std::chrono::seconds(1)};
    // Called after each failed attempt with its number and the error text
    // (the password already removed); for progress lines.
    std::function<void(int attempt, const std::string& error)> on_retry;
};

// Connects and runs "SELECT 1" until the database answers or the timeout
// passes. Returns the number of attempts made. A timeout throws
// core::Error(unavailable): "PostgreSQL did not answer within N s (A attempts):
// <last error>". The URL itself never appears in any text.
int wait_db(const std::string& url, const WaitDbOptions& options = {});

}  // namespace db
