#pragma once
// Running an external program.
//
// The program is started from an argument vector, never through a shell,
// with a minimal environment (PATH, a locale and the caller's variables;
// nothing of this process's own environment), standard input from
// /dev/null, standard output and error captured up to a size limit, in a
// process group of its own. The program is made a child subreaper, so what
// its descendants orphan stays below it; when the deadline passes, it and
// every descendant are killed, also those that left its group or session.
//
// Thread safety: run_process may be called from any number of threads at
// once; it shares only the set of children being waited for (under a lock,
// so the orphan reaper leaves them alone), and every descriptor it opens is
// close-on-exec, so one child never inherits another child's pipes.
#include <chrono>
#include <cstddef>
#include <functional>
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
    // The child's working directory (this process's own when empty).
    std::string working_dir;
};

struct ProcessResult {
    std::optional<int> exit_code;  // when the program exited
    std::optional<int> signal;     // when a signal ended it
    bool timed_out = false;        // the deadline passed and the program's tree was killed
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

// Makes this process the reaper of what its programs' descendants orphan
// (a program that ended before its children, or that escaped a killed one,
// hands them here rather than to init) and reaps those from a thread of its
// own, never a child that run_process or run_pipeline waits for. False when
// the kernel refuses.
bool adopt_orphans();

// A program named by configuration is trusted only when nobody but root or
// this process's user can change it: a regular file (links followed) owned
// by one of them and writable by neither group nor others.
bool trusted_regular_file(const std::string& path);
// The same rule for the folder such programs are looked up in.
bool trusted_directory(const std::string& path);

// One program of a pipeline; the previous stage's standard output is its
// standard input. `spawn_context` is the error context when it cannot start.
struct PipelineStage {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // as ProcessOptions::env
    std::string spawn_context;
};

struct PipelineOptions {
    // Where the first stage reads from (-1: /dev/null) and the last writes to
    // (-1: a pipe handed to the consumer). Both stay the caller's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    std::chrono::milliseconds timeout{std::chrono::hours{6}};
    std::size_t err_limit = 1024 * 1024;
};

// Runs programs connected output to input under run_process's rules (no
// shell, minimal environment, close-on-exec, one process group killed at the
// deadline). The stages' bytes flow between them through the kernel; each
// stage's standard error is drained by a thread of its own. When the last
// stage writes to a pipe, `consume` gets its read end on the calling thread;
// the pipe is closed when consume returns or throws, then every stage is
// waited for. An exception from consume is rethrown after the wait. The
// results (standard error in `err`) are in stage order.
std::vector<ProcessResult> run_pipeline(const std::vector<PipelineStage>& stages,
                                        const PipelineOptions& options,
                                        const std::function<void(int fd)>& consume = {});

}  // namespace core
