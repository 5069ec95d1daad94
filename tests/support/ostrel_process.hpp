#pragma once
// Runs the real korvane-ostrel binary for integration tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// True when a server's output says a port it was given was taken: another
// process can bind a port between free_port() and the server's own bind, so
// fixtures start again on fresh ports.
bool lost_port_race(const std::string& output);
inline constexpr int kPortRaceAttempts = 4;

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    std::string out;     // stdout and stderr, interleaved
};

// Another program run the same way (pebble, its DNS server, fakes).
struct Program {
    std::string path;
};

class OstrelProcess {
  public:
    OstrelProcess(Program program, std::vector<std::string> args,
                  std::map<std::string, std::string> env, std::string work_dir = {});
    // Starts the binary with `args` and exactly `env` (plus PATH and LANG).
    OstrelProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                  std::string work_dir = {});
    ~OstrelProcess();  // kills the process if it still runs
    OstrelProcess(const OstrelProcess&) = delete;
    OstrelProcess& operator=(const OstrelProcess&) = delete;

    // Waits until a GET of `url` answers, or the process ends, or the deadline.
    bool wait_http(const std::string& url, std::chrono::milliseconds timeout,
                   const std::string& ca_file = {});
    // Waits for the process to exit; none when it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return pid_; }
    // Everything the process wrote so far.
    std::string output();
    // The resident set size in KiB (VmRSS), 0 once the process is gone.
    long rss_kib() const;

  private:
    pid_t pid_ = -1;
    std::string log_path_;
    std::optional<int> status_;
};

// Starts the binary with `env` (and `args`) until `ready` holds. Where it
// lost a port race it starts again on fresh listener ports, written into
// `env` and into any other setting that named the old ones. `out` keeps the
// last process, also when it never got ready (its output says why).
bool start_ostrel(std::unique_ptr<OstrelProcess>& out, std::map<std::string, std::string>& env,
                  const std::function<bool(OstrelProcess&)>& ready,
                  const std::vector<std::string>& args = {});

// Runs the binary to completion (one-shot subcommands, start-up refusals).
RunResult run_ostrel(std::vector<std::string> args, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& stdin_text = {});

// A new, empty CA directory path under the test work folder.
std::string fresh_ca_dir();

// The environment a test server needs: database URL, loopback listeners and
// a CA directory of its own.
std::map<std::string, std::string> base_env(const std::string& database_url);

}  // namespace testsupport
