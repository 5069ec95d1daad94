#pragma once
// Child processes of tests: started without a shell, stdin from /dev/null,
// stdout and stderr into one file.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (looked up in PATH) and returns its pid.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& out_path);

struct Captured {
    int code = -1;  // -1 when killed by a signal
    std::string out;
};
// Runs to completion and returns the exit code and the output.
Captured run_captured(const std::vector<std::string>& argv);

}  // namespace testsupport
