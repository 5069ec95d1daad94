#include "core/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/error.hpp"

namespace core {

namespace {

bool trusted(const std::string& path, bool directory) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool trusted_regular_file(const std::string& path) {
    return trusted(path, false);
}

bool trusted_directory(const std::string& path) {
    return trusted(path, true);
}
namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kLocale = "C.UTF-8";

std::string errno_text(int e) {
    return std::strerror(e);
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
    const char* parent_path = ::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> vars = {
        {"PATH", parent_path && *parent_path ? parent_path : kDefaultPath},
        {"LANG", kLocale},
    };
    for (const auto& [name, value] : options.env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
            has_nul(value)) {
            throw Error(ErrorKind::bad_request, "invalid environment variable name or value");
        }
        bool replaced = false;
        for (auto& v : vars) {
            if (v.first == name) {
                v.second = value;
                replaced = true;
            }
        }
        if (!replaced) vars.emplace_back(name, value);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::string find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = kDefaultPath;
    for (const auto& v : env) {
        if (v.rfind("PATH=", 0) == 0) path = v.substr(5);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would search the working directory.
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw Error("not found in PATH");
}

struct Capture {
    Fd fd;
    std::string* text;
    bool* truncated;
    std::size_t limit;
};

enum class ReadOutcome { data, would_block, end };

// One read; keeps what fits under the limit and drops the rest.
ReadOutcome read_some(Capture& c) {
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(c.fd.get(), buf.data(), buf.size());
        if (n > 0) {
            const std::size_t room = c.limit - std::min(c.limit, c.text->size());
            const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            c.text->append(buf.data(), keep);
            if (keep < static_cast<std::size_t>(n)) *c.truncated = true;
            return ReadOutcome::data;
        }
        if (n == 0) return ReadOutcome::end;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::would_block
                                                       : ReadOutcome::end;
    }
}

// After the child is gone: take whatever is buffered without waiting for a
// descendant that may still hold the pipe open.
void drain(Capture& c) {
    if (c.fd.get() < 0) return;
    ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
    while (read_some(c) == ReadOutcome::data) {
    }
    c.fd.reset();
}

// The children this process started and waits for itself. Spawning and
// the orphan reaper hold the lock, so the reaper never takes a child's
// status from the thread that waits for it.
// Never destroyed: the reaper thread may use them while the process exits.
std::mutex& spawn_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::unordered_set<pid_t>& own_children() {
    static auto* pids = new std::unordered_set<pid_t>;
    return *pids;
}

void forget_child(pid_t pid) {
    std::lock_guard lock(spawn_mutex());
    own_children().erase(pid);
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    forget_child(pid);
    return status;
}

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
};

// One reading of /proc: every process with its parent and state.
std::vector<ProcEntry> read_processes() {
    std::vector<ProcEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // The name in parentheses may hold anything; the fields follow the last ')'.
        const char* close = std::strrchr(buf, ')');
        if (!close || close[1] != ' ' || close[2] == '\0') continue;
        ProcEntry p;
        p.pid = static_cast<pid_t>(pid);
        p.state = close[2];
        p.ppid = static_cast<pid_t>(std::strtol(close + 3, nullptr, 10));
        out.push_back(p);
    }
    ::closedir(dir);
    return out;
}

// `root` and every process below it in one reading.
std::vector<ProcEntry> tree_of(pid_t root, const std::vector<ProcEntry>& all) {
    std::unordered_multimap<pid_t, const ProcEntry*> children;
    const ProcEntry* top = nullptr;
    for (const auto& p : all) {
        children.emplace(p.ppid, &p);
        if (p.pid == root) top = &p;
    }
    std::vector<ProcEntry> out;
    if (!top) return out;
    out.push_back(*top);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto [from, to] = children.equal_range(out[i].pid);
        for (auto it = from; it != to; ++it) out.push_back(*it->second);
    }
    return out;
}

bool stopped_or_dead(char state) {
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Kills `root` and everything below it, also what left its process group
// or session. The tree is stopped first, so nothing in it forks or leaves
// it while it is read; the child was made a subreaper at its start, so
// what its descendants orphaned is still below it.
void kill_tree(pid_t root) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        bool settled = true;
        for (const auto& p : tree_of(root, read_processes())) {
            if (stopped_or_dead(p.state)) continue;
            ::kill(p.pid, SIGSTOP);
            settled = false;
        }
        // A process in an uninterruptible wait stops only when it leaves it.
        if (settled || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(1ms);
    }
    // A stopped process cannot exit, so none of these numbers is reused
    // before its kill.
    for (const auto& p : tree_of(root, read_processes())) {
        if (p.state != 'Z' && p.state != 'X') ::kill(p.pid, SIGKILL);
    }
    ::kill(-root, SIGKILL);
    ::kill(root, SIGKILL);
}

// Reaps the adopted children that have ended: orphans of what this
// process started, which it waits for nowhere else.
void reap_adopted() {
    std::lock_guard lock(spawn_mutex());
    const auto& own = own_children();
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        if (!own.contains(info.si_pid)) {
            ::waitpid(info.si_pid, nullptr, WNOHANG);
            continue;
        }
        // A child of our own is first in line and its waiter takes it; look past it.
        const pid_t self = ::getpid();
        for (const auto& p : read_processes()) {
            if (p.ppid == self && p.state == 'Z' && !own.contains(p.pid))
                ::waitpid(p.pid, nullptr, WNOHANG);
        }
        return;
    }
}

// What the started child does before it becomes the program; only system
// calls, as it shares this process's memory until the exec.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int out_fd = -1;
    int err_fd = -1;
    const char* working_dir = nullptr;
    int error = 0;  // set by the child when it cannot become the program
};

[[noreturn]] void child_fails(ChildPlan* plan) {
    plan->error = errno;
    ::_exit(127);
}

int child_start(void* arg) {
    auto* plan = static_cast<ChildPlan*>(arg);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    // Orphans of the program's descendants come back to it rather than to
    // a reaper above, so the deadline finds them all below it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (::setpgid(0, 0) != 0) child_fails(plan);
    int out = plan->out_fd;
    int err = plan->err_fd;
    if (out < 3 && (out = ::fcntl(out, F_DUPFD, 3)) < 0) child_fails(plan);
    if (err < 3 && (err = ::fcntl(err, F_DUPFD, 3)) < 0) child_fails(plan);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) child_fails(plan);
    if (null != 0 && (::dup2(null, 0) < 0 || ::close(null) != 0)) child_fails(plan);
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fails(plan);
    if (plan->working_dir && ::chdir(plan->working_dir) != 0) child_fails(plan);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);  // what is not close-on-exec stays ours
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan->path, plan->argv, plan->envp);
    child_fails(plan);
}

// Starts the plan's program as a child of this thread, in a process group
// of its own; the child is one of ours (spawn lock held) from its first
// instant. Returns the pid or throws with the reason the program could not
// start.
pid_t spawn_child(ChildPlan& plan) {
    // The child runs on a stack of its own until its exec, with this thread
    // suspended; no signal handler of ours may run on it.
    std::vector<char> stack(64 * 1024);
    auto* top = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(stack.data() + stack.size())) & ~std::uintptr_t{15});
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    std::unique_lock lock(spawn_mutex());
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(child_start, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw Error(errno_text(clone_error));
    own_children().insert(pid);
    lock.unlock();
    if (plan.error != 0) {
        wait_child(pid);
        throw Error(errno_text(plan.error));
    }
    return pid;
}

struct SpawnAttributes {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Process group `group` (0: a new one, so the deadline can kill
    // descendants too), no blocked signals and default dispositions
    // whatever this process uses.
    void set_child_defaults(pid_t group) {
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
        }
        posix_spawnattr_setpgroup(&attr, group);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    const std::string program = argv.empty() ? std::string() : argv.front();
    const std::string step = "start " + (program.empty() ? std::string("program") : program);
    if (argv.empty() || program.empty()) throw Error(ErrorKind::bad_request, "no program given");
    for (const auto& a : argv) {
        if (has_nul(a)) {
            throw Error(ErrorKind::bad_request, "argument holds a NUL byte").with_context(step);
        }
    }
    const auto env = with_context(step, [&] { return child_environment(options); });
    const auto path = with_context(step, [&] { return find_program(program, env); });

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(errno_text(errno)).with_context(step);
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw Error(errno_text(errno)).with_context(step);
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = cargv.data();
    plan.envp = cenv.data();
    plan.out_fd = out_w.get();
    plan.err_fd = err_w.get();
    if (!options.working_dir.empty()) plan.working_dir = options.working_dir.c_str();
    const pid_t pid = with_context(step, [&] { return spawn_child(plan); });
    out_w.reset();
    err_w.reset();

    ProcessResult result;
    Capture captures[2] = {
        {Fd(out_r.release()), &result.out, &result.out_truncated, options.output_limit},
        {Fd(err_r.release()), &result.err, &result.err_truncated, options.output_limit},
    };

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool exited = false;
    int status = 0;

    while (!exited) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_tree(pid);
            result.timed_out = true;
            break;
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (pidfd.get() < 0)
            wait_ms = std::min<long long>(wait_ms, 20);  // no pidfd: poll the child

        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int index_of[3] = {-1, -1, -1};
        for (int i = 0; i < 2; ++i) {
            if (captures[i].fd.get() >= 0) {
                index_of[n] = i;
                fds[n++] = {captures[i].fd.get(), POLLIN, 0};
            }
        }
        const nfds_t pid_slot = n;
        if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};

        const int ready =
            ::poll(fds.data(), n, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
        if (ready < 0 && errno != EINTR) {
            // Cannot watch the child any more: end it rather than wait blind.
            kill_tree(pid);
            break;
        }
        for (nfds_t i = 0; i < pid_slot; ++i) {
            if (fds[i].revents == 0) continue;
            Capture& c = captures[index_of[i]];
            if (read_some(c) == ReadOutcome::end) c.fd.reset();
        }
        if (pidfd.get() < 0 || (pid_slot < n && fds[pid_slot].revents != 0)) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                forget_child(pid);
            }
        }
    }
    if (!exited) status = wait_child(pid);
    for (auto& c : captures) drain(c);

    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace {

void fill_status(ProcessResult& r, int status) {
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

// Reads a descriptor to its end, keeping at most `limit` bytes.
void drain_all(int fd, std::string* text, bool* truncated, std::size_t limit) {
    std::array<char, 8192> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = limit - std::min(limit, text->size());
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf.data(), keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
    }
    ::close(fd);
}

}  // namespace

std::vector<ProcessResult> run_pipeline(const std::vector<PipelineStage>& stages,
                                        const PipelineOptions& options,
                                        const std::function<void(int fd)>& consume) {
    if (stages.empty()) throw Error(ErrorKind::bad_request, "no program given");
    std::vector<ProcessResult> results(stages.size());
    std::vector<pid_t> pids;
    std::vector<std::thread> drainers;
    pid_t group = 0;
    Fd carry;  // read end of the previous stage's output
    Fd last_out;

    // Ends whatever was started; used on every failure before the wait.
    auto abandon = [&] {
        if (group > 0) ::kill(-group, SIGKILL);
        for (pid_t p : pids) wait_child(p);
        for (auto& t : drainers) t.join();
    };

    try {
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const auto& stage = stages[i];
            const bool last = i + 1 == stages.size();
            with_context(stage.spawn_context, [&] {
                if (stage.argv.empty() || stage.argv.front().empty())
                    throw Error(ErrorKind::bad_request, "no program given");
                for (const auto& a : stage.argv) {
                    if (has_nul(a))
                        throw Error(ErrorKind::bad_request, "argument holds a NUL byte");
                }
                ProcessOptions env_options;
                env_options.env = stage.env;
                const auto env = child_environment(env_options);
                const auto path = find_program(stage.argv.front(), env);

                int err_pipe[2];
                if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw Error(errno_text(errno));
                Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
                Fd out_r, out_w;
                if (!last || options.stdout_fd < 0) {
                    int out_pipe[2];
                    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(errno_text(errno));
                    out_r = Fd(out_pipe[0]);
                    out_w = Fd(out_pipe[1]);
                }

                SpawnAttributes sa;
                if (i > 0) {
                    posix_spawn_file_actions_adddup2(&sa.actions, carry.get(), 0);
                } else if (options.stdin_fd >= 0) {
                    posix_spawn_file_actions_adddup2(&sa.actions, options.stdin_fd, 0);
                } else {
                    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
                }
                posix_spawn_file_actions_adddup2(
                    &sa.actions, out_w.get() >= 0 ? out_w.get() : options.stdout_fd, 1);
                posix_spawn_file_actions_adddup2(&sa.actions, err_w.get(), 2);
                posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
                sa.set_child_defaults(group);
                std::vector<char*> cargv;
                for (const auto& a : stage.argv) cargv.push_back(const_cast<char*>(a.c_str()));
                cargv.push_back(nullptr);
                std::vector<char*> cenv;
                for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
                cenv.push_back(nullptr);
                pid_t pid = 0;
                {
                    std::lock_guard lock(spawn_mutex());
                    const int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr,
                                                 cargv.data(), cenv.data());
                    if (rc != 0) throw Error(errno_text(rc));
                    own_children().insert(pid);
                }
                pids.push_back(pid);
                if (group == 0) group = pid;
                err_w.reset();
                out_w.reset();
                carry = Fd(out_r.release());
                const int err_fd = err_r.release();
                auto& r = results[i];
                drainers.emplace_back([err_fd, &r, limit = options.err_limit] {
                    drain_all(err_fd, &r.err, &r.err_truncated, limit);
                });
            });
        }
    } catch (...) {
        carry.reset();
        abandon();
        throw;
    }
    last_out = Fd(carry.release());

    // The deadline: the whole group is killed, which also ends consume's reads.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timed_out = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, options.timeout, [&] { return done; })) {
            timed_out = true;
            ::kill(-group, SIGKILL);
        }
    });

    std::exception_ptr consume_error;
    if (last_out.get() >= 0) {
        try {
            if (consume) consume(last_out.get());
        } catch (...) {
            consume_error = std::current_exception();
        }
        last_out.reset();  // a stage still writing gets SIGPIPE and ends
    }
    for (std::size_t i = 0; i < pids.size(); ++i) fill_status(results[i], wait_child(pids[i]));
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    for (auto& t : drainers) t.join();
    for (auto& r : results) r.timed_out = timed_out;
    if (consume_error) std::rethrow_exception(consume_error);
    return results;
}

bool adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                reap_adopted();
            }
        }).detach();
    });
    return true;
}

}  // namespace core
