/*
 * Starts the Ostrel or another program as a child with a small, explicit environment, its output
 * going to a temporary log file. OstrelProcess owns a long-running child and its log, while
 * run_ostrel waits for one run to end and returns the output. free_port picks listener ports that
 * other test processes of the run avoid, and start_ostrel retries with new ones when the log shows
 * that a port was taken. Exit status is collected through waitpid, which yields it once, so
 * running() stores it for the later calls.
 */
#include "support/ostrel_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace testsupport {
namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& log_path,
            const std::string& work_dir, const std::string& stdin_path) {
    std::vector<std::string> full;
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    std::map<std::string, std::string> e = env;
    // emplace keeps an existing entry, so a PATH given by the caller wins over this default.
    // Nothing else of the test's own environment is passed on.
    e.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    e.emplace("LANG", "C.UTF-8");
    e.emplace("NO_COLOR", "1");
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : e) env_strings.push_back(k + "=" + v);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child first becomes leader of its own process group, so a kill of -pid also reaches the
    // processes it starts.
    if (pid == 0) {
        ::setpgid(0, 0);
        // Without an input file the child reads end of file at once instead of sharing the test's
        // terminal.
        int in = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        // Standard output and standard error share this one descriptor and its file offset, so
        // neither overwrites the other's text.
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // _exit skips the exit handlers and buffered output copied from the test process; 127 is
        // also what a shell reports for a command it cannot find.
        if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) ::_exit(127);
        // These hold pointers into full and env_strings, which must stay unchanged until execve,
        // and each list ends with a null pointer. execve does not search PATH, so program has to
        // be a path.
        std::vector<char*> argv, envp;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Makes a name only and creates no file. The pid separates test processes and the counter
// separates calls, as in /tmp/korvane-run-log-4711-0.
std::string temp_path(const char* what) {
    static int counter = 0;
    std::ostringstream p;
    const char* dir = std::getenv("TMPDIR");
    p << (dir ? dir : "/tmp") << "/korvane-" << what << "-" << ::getpid() << "-" << counter++;
    return p.str();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// For a line such as "VmRSS:    5120 kB" stol skips the blanks and stops at the unit, giving 5120.
// The result is 0 when the file or the line is missing, as for a process that has ended.
long OstrelProcess::rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

namespace {

// The first port the kernel hands out for outgoing connections: below it no
// client socket (to PostgreSQL, NATS, a probe) can take a port a test server
// was given before that server binds it.
int ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // A failed read gives 0, which makes free_port skip its random range.
    return in >> low ? low : 0;
}

bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again, so nothing holds the port for the caller.
std::uint16_t kernel_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Holds a port for this process against the other test processes of the
// run: a lock on a file named for it, released when the process ends.
bool reserve(std::uint16_t port) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The result of mkdir is not needed: the folder usually
    // exists already, and a real failure shows when the file is opened.
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-test-ports";
    ::mkdir(dir.c_str(), 01777);
    const auto path = dir + "/" + std::to_string(port);
    // O_CLOEXEC keeps the descriptor out of started servers. The lock belongs to the open file, so
    // a server that inherited it would hold the port even after the test process ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no folder to share: the bind check alone
    // LOCK_NB returns at once when another process has the port, so the caller can try a different
    // number.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open while the process lives
}

}  // namespace

std::uint16_t free_port() {
    // Random ports below the outgoing range, each held by one test process
    // of the run at a time.
    constexpr int kFirst = 20000;
    static std::mutex mu;
    static std::set<std::uint16_t> given;
    // Mixing in the pid gives test processes running side by side different sequences.
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const int low = ephemeral_low();
    // Guards both the set of given ports and the random generator, as threads may ask at the same
    // time.
    std::lock_guard lock(mu);
    // With the usual Linux lower bound of 32768 the picks run from 20000 to 32767. If the range
    // would hold 1000 ports or fewer, the kernel chooses instead.
    if (low > kFirst + 1000) {
        std::uniform_int_distribution<int> pick(kFirst, low - 1);
        for (int i = 0; i < 400; ++i) {
            const auto port = static_cast<std::uint16_t>(pick(rng));
            // The set is checked first, so a port this process already holds is not opened and
            // locked a second time.
            if (given.contains(port) || !reserve(port)) continue;
            // Recorded before the bind check: a port that some other program occupies is then not
            // tried again.
            given.insert(port);
            if (bindable(port)) return port;
        }
    }
    return kernel_port();
}

// env is changed in place, so after a retry the caller must read the ports from it again. On
// failure out still holds the last process, whose output can explain what happened.
bool start_ostrel(std::unique_ptr<OstrelProcess>& out, std::map<std::string, std::string>& env,
                  const std::function<bool(OstrelProcess&)>& ready,
                  const std::vector<std::string>& args) {
    for (int attempt = 1;; ++attempt) {
        // Ends the old process before the next one starts. Assignment alone would build the new
        // one first, while the old one still held its ports.
        out.reset();
        out = std::make_unique<OstrelProcess>(args, env);
        // Another server may answer on a port this one lost.
        if (ready(*out) && out->running() && !lost_port_race(out->output())) return true;
        // Only a lost port is worth another try; any other failure would just repeat, so it is
        // reported at once.
        if (attempt == kPortRaceAttempts || !lost_port_race(out->output())) return false;
        // Fresh listener ports, also where another setting names an old one.
        for (const char* key :
             {"KORVANE_UI_PORT", "KORVANE_VESKO_REST_PORT", "KORVANE_ENROLL_PORT"}) {
            const auto it = env.find(key);
            if (it == env.end()) continue;
            const auto old = ":" + it->second;
            it->second = std::to_string(free_port());
            const auto fresh = ":" + it->second;
            for (auto& [k, v] : env) {
                if (k == key) continue;
                for (auto at = v.find(old); at != std::string::npos; at = v.find(old, at + 1)) {
                    const auto end = at + old.size();
                    // A following digit means a longer number: ":2050" must not match inside
                    // ":20501".
                    if (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end])))
                        continue;
                    v.replace(at, old.size(), fresh);
                }
            }
        }
    }
}

// The server binary of this build; a benchmark comparing two builds names
// the other one in KORVANE_BENCH_OSTREL_BIN.
namespace {
// An empty variable counts as unset and selects the path compiled in.
std::string ostrel_bin() {
    const char* other = std::getenv("KORVANE_BENCH_OSTREL_BIN");
    return other && *other ? other : KORVANE_OSTREL_BIN;
}
}  // namespace

OstrelProcess::OstrelProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                             std::string work_dir)
    : log_path_(temp_path("ostrel-log")) {
    pid_ = spawn(ostrel_bin(), args, env, log_path_, work_dir, {});
}

OstrelProcess::OstrelProcess(Program program, std::vector<std::string> args,
                             std::map<std::string, std::string> env, std::string work_dir)
    : log_path_(temp_path("service-log")) {
    // Runs the given path instead of the Ostrel binary; log, process group and clean-up work the
    // same way, which is how KnotServer runs knotd.
    pid_ = spawn(program.path, args, env, log_path_, work_dir, {});
}

OstrelProcess::~OstrelProcess() {
    // A stored status means the child has been reaped and its pid may belong to someone else.
    // Otherwise the whole group is killed, and waitpid then removes the zombie.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    ::unlink(log_path_.c_str());
}

bool OstrelProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A child ended by a signal has no exit code and is stored as -1. Without this copy a
        // second waitpid would fail, and the ended child would look as if it were still running.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

bool OstrelProcess::wait_http(const std::string& url, std::chrono::milliseconds timeout,
                              const std::string& ca_file) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    HttpOptions opts;
    opts.ca_file = ca_file;
    opts.timeout_ms = 1000;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return false;
        // Any HTTP status counts, even 404 or 500: the question is whether something answers, not
        // what it says.
        if (http_get(url, opts).status != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Returns nullopt when the time runs out and leaves the process running; stopping it is up to the
// caller or the destructor.
std::optional<int> OstrelProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::string OstrelProcess::output() {
    return read_file(log_path_);
}

RunResult run_ostrel(std::vector<std::string> args, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout, const std::string& stdin_text) {
    std::string log = temp_path("run-log");
    std::string in;
    // With empty text no file is made and the child reads /dev/null.
    if (!stdin_text.empty()) {
        in = temp_path("run-in");
        std::ofstream(in) << stdin_text;
    }
    // Takes the compiled-in binary directly, so KORVANE_BENCH_OSTREL_BIN has no effect on these
    // runs.
    pid_t pid = spawn(KORVANE_OSTREL_BIN, args, env, log, {}, in);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        // On timeout the group is killed and the child reaped, but exit_code keeps the default
        // from RunResult. The output written so far is still returned.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.out = read_file(log);
    ::unlink(log.c_str());
    if (!in.empty()) ::unlink(in.c_str());
    return r;
}

std::string fresh_ca_dir() {
    const char* work = std::getenv("KORVANE_TEST_WORK_DIR");
    std::string tmpl = std::string(work && *work ? work : "/tmp") + "/ca-keys-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp edits its argument in place and needs the closing zero byte, hence the writable
    // copy.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for the CA directory");
    // The CA creates its own key folder inside with the mode it wants.
    return std::string(buf.data()) + "/ca";
}

// Each call makes a new CA directory and asks for three ports. Ports from the random range differ,
// because free_port remembers those it has handed out.
std::map<std::string, std::string> base_env(const std::string& database_url) {
    return {
        {"KORVANE_CA_DIR", fresh_ca_dir()},
        {"DATABASE_URL", database_url},
        {"KORVANE_LISTEN_ADDR", "127.0.0.1"},
        {"KORVANE_UI_PORT", std::to_string(free_port())},
        {"KORVANE_VESKO_REST_PORT", std::to_string(free_port())},
        {"KORVANE_ENROLL_PORT", std::to_string(free_port())},
        {"KORVANE_CA_KEY_PASSPHRASE", "integration-test-passphrase"},
        {"KORVANE_CA_URL", "http://127.0.0.1:1"},
    };
}

// Searches the whole output, so the phrase counts as a lost race wherever it appears, even if the
// server went on running.
bool lost_port_race(const std::string& output) {
    // The Ostrel says "Address already in use", other servers lower-case it.
    return output.find("address already in use") != std::string::npos ||
           output.find("Address already in use") != std::string::npos;
}

}  // namespace testsupport
