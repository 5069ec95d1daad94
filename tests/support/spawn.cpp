/*
 * Runs a program by fork and exec with its output sent to a file, and builds on that a blocking
 * run that waits for the child and reads the file back into memory.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

pid_t spawn_logged(const std::vector<std::string>& argv_in, const std::string& out_path) {
    std::vector<std::string> args = argv_in;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execvp takes mutable, null-terminated pointers. These point into args, the child's own
        // copy of the strings.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

Captured run_captured(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/korvane-test-run-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    pid_t pid = spawn_logged(argv, tmpl);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Captured c;
    // A program that could not be executed shows up here as 127, from the child's _exit.
    c.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(tmpl, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    c.out = ss.str();
    ::unlink(tmpl);
    return c;
}

}  // namespace testsupport
