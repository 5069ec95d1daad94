#pragma once
// Running an external program.
//
// The program is started from an argument vector, never through a shell,
// with a minimal environment (PATH, a locale and the caller's variables;
// nothing of this process's own environment), standard input from
// /dev/null, standard output and error captured up to a size limit, in a
// process group of its own that is killed when the deadline passes.
//
// Thread safety: run_process may be called from any number of threads at
// once; it keeps no shared state and every descriptor it opens is
// close-on-exec, so one child never inherits another child's pipes.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

struct ProcessOptions {
    // Variables given to the child besides PATH and LANG; a name given here
    // replaces the default of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds timeout{std::chrono::seconds{30}};
    // Bytes kept of each of standard output and standard error; the rest is
    // read and dropped so the child never blocks on a full pipe.
    std::size_t output_limit = 1024 * 1024;
};

struct ProcessResult {
    std::optional<int> exit_code;  // when the program exited
    std::optional<int> signal;     // when a signal ended it
    bool timed_out = false;        // the deadline passed and the group was killed
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;

    bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up in the child's PATH when it holds no "/") with
// the arguments argv[1..]. Throws core::Error when the program cannot be
// started (empty vector, a NUL byte, a bad variable name, not found, not
// executable); once started, every outcome is reported in the result.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace core
