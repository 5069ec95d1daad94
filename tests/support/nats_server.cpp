/*
 * Starts a nats-server as a child process and tracks it by pid, a pid file and a log in the
 * caller's directory. The constructor can run the server in a private mount namespace with an
 * overlay on /etc, then polls until the pid file exists and the port answers. It does not throw
 * when that wait fails, so callers check ready(). running() reaps an exited child and clears the
 * pid, and the destructor and reload() rely on that to avoid signalling a stale one.
 */
#include "support/nats_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

bool port_open(std::uint16_t port) {
    HttpOptions o;
    o.timeout_ms = 500;
    // nats-server greets any TCP client with INFO, which curl reads as an
    // unusable HTTP answer; a refused connection shows as a connect error.
    auto r = http_get("http://127.0.0.1:" + std::to_string(port) + "/", o);
    // Leaving off the first letter matches both "Connect" and "connect" in the error text. Any
    // HTTP status also counts as open.
    return r.error.find("onnect") == std::string::npos || r.status != 0;
}

// Quotes one word for sh: it's becomes 'it'\''s', which closes the quotes, adds an escaped quote
// and opens them again.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

bool can_overlay_etc() {
    // The static makes the probe run once per process; later calls return the stored answer.
    static const bool ok = [] {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) return false;
        // Root inside a container may still lack the right to mount: try it.
        char tmpl[] = "/tmp/etc-overlay-probe-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        const fs::path dir = tmpl;
        // Overlayfs needs the upper and work directories on the same filesystem, so both are made
        // under one parent.
        fs::create_directories(dir / "upper");
        fs::create_directories(dir / "work");
        // The mount exists only in the namespace of this short-lived shell and vanishes with it,
        // so the clean-up below deals with plain directories.
        auto r = run_captured({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                                   quote((dir / "upper").string()) + ",workdir=" +
                                   quote((dir / "work").string()) + " /etc"});
        std::error_code ec;
        fs::remove_all(dir, ec);
        return r.code == 0;
    }();
    return ok;
}

NatsServer::NatsServer(const fs::path& dir, std::uint16_t port)
    : NatsServer(dir, Options{port, std::nullopt, std::nullopt, true}) {}

NatsServer::NatsServer(const fs::path& dir, const Options& o) : dir_(dir), port_(o.port) {
    fs::create_directories(dir);
    const auto pidfile = (dir / "nats.pid").string();
    // A pid file left by an earlier server in the same directory would satisfy the readiness check
    // too soon.
    fs::remove(pidfile);
    std::vector<std::string> server{"nats-server"};
    if (o.conf) server.insert(server.end(), {"-c", o.conf->string()});
    server.insert(server.end(),
                  {"-a", "127.0.0.1", "-p", std::to_string(o.port), "-P", pidfile});
    std::vector<std::string> argv = server;
    if (o.etc_overlay) {
        // The overlay lives only in the server's own mount namespace.
        const auto work = dir / "etc-overlay-work";
        fs::create_directories(work);
        // exec replaces the shell with nats-server, and unshare runs the shell without forking, so
        // the spawned pid is the server's own and signals reach it.
        std::string cmd = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                          quote(o.etc_overlay->string()) + ",workdir=" + quote(work.string()) +
                          " /etc && exec";
        for (const auto& a : server) cmd += " " + quote(a);
        argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", cmd};
    }
    pid_ = spawn_logged(argv, (dir / "nats.log").string());
    if (!o.wait_ready) return;
    // Up to 100 rounds of 100 ms plus the probe time. If the server exits or never answers, ready_
    // stays false.
    for (int i = 0; i < 100 && !ready_; ++i) {
        std::this_thread::sleep_for(100ms);
        if (!running()) return;
        ready_ = fs::exists(pidfile) && port_open(o.port);
    }
}

NatsServer::~NatsServer() {
    // After running() has reaped the child pid_ is -1, and kill(-1, ...) would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
}

bool NatsServer::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // The child is reaped and its number can be reused by the system, so it is forgotten here.
        pid_ = -1;
        return false;
    }
    return true;
}

std::string NatsServer::url(const std::string& scheme) const {
    return scheme + "://localhost:" + std::to_string(port_);
}

std::string NatsServer::log() const {
    std::ifstream in(dir_ / "nats.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool NatsServer::reload() {
    if (pid_ <= 0) return false;
    const auto out = (dir_ / "reload.log").string();
    pid_t p = spawn_logged({"nats-server", "--signal", "reload=" + std::to_string(pid_)}, out);
    int st = 0;
    ::waitpid(p, &st, 0);
    // Tells whether the signalling command succeeded, not whether the server accepted the new
    // configuration; wait_log can look for that.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool NatsServer::wait_log(const std::string& text, int timeout_ms) const {
    // Searches the whole log each round, so text from before the call matches at once. The log is
    // checked at least once, even with a timeout of 0.
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace testsupport
