/*
 * Runs a knotd child process and edits its zone through knotc over a control socket. The
 * constructor writes the zone and configuration into a fresh directory, starts the daemon and
 * returns only after a zone read has succeeded, so the other methods can count on a loaded zone.
 * Record changes run as one transaction: begin, unset, set, commit, with an abort when a step
 * throws. The destructor stops the process before deleting the directory that holds its socket,
 * pid file and database.
 */
#include "support/knot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.hpp"

namespace testsupport {

namespace {
constexpr const char* kKnotd = "/usr/sbin/knotd";
constexpr const char* kKnotc = "/usr/sbin/knotc";

// The probe socket is closed before returning, so true means only that the port was free at that
// moment. An address that inet_pton cannot parse gives false, just like a busy port.
bool can_bind(const std::string& address, std::uint16_t port, int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool ok = ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

std::string make_temp_dir() {
    // The control socket lives here; keep the path well inside sun_path.
    const char* tmp = std::getenv("TMPDIR");
    // Linux allows 108 bytes in sun_path. A TMPDIR of at most 59 characters plus 20 for the
    // directory name and 10 for "/knot.sock" makes 89, which fits; a longer one is replaced by
    // /tmp.
    std::string base = tmp && std::string(tmp).size() < 60 ? tmp : "/tmp";
    std::string templ = base + "/korvane-knot-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so templ holds the real directory name
    // afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

// Zone-file quoting: a"b becomes "a\"b", and a backslash is doubled, so the value stays one string
// even with blanks in it.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

bool knotd_available() {
    return ::access(kKnotd, X_OK) == 0 && ::access(kKnotc, X_OK) == 0;
}

std::uint16_t free_dns_port(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto port = free_port();
        bool ok = true;
        for (const auto& a : addresses)
            ok = ok && can_bind(a, port, SOCK_STREAM) && can_bind(a, port, SOCK_DGRAM);
        if (ok) return port;
    }
    throw std::runtime_error("no free DNS port on the loopback addresses");
}

KnotServer::KnotServer(std::string address, std::uint16_t port, std::string zone,
                       const std::string& zone_body)
    : address_(std::move(address)), zone_(std::move(zone)), dir_(make_temp_dir()), port_(port) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before knotd starts and reads it. The same holds for the configuration below.
    std::ofstream(dir_ + "/zone") << zone_body;
    std::ofstream(dir_ + "/knot.conf")
        << "server:\n"
        << "    rundir: \"" << dir_ << "\"\n"
        << "    pidfile: \"" << dir_ << "/knot.pid\"\n"
        << "    listen: " << address_ << "@" << port_ << "\n"
        << "    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
        << "database:\n    storage: \"" << dir_ << "/db\"\n"
        << "control:\n    listen: \"" << dir_ << "/knot.sock\"\n"
        << "log:\n  - target: stderr\n    any: info\n"
        // Changes live in memory only: no journal, nothing written back.
        << "template:\n  - id: default\n    storage: \"" << dir_ << "\"\n"
        << "    zonefile-sync: -1\n    zonefile-load: whole\n    journal-content: none\n"
        << "zone:\n  - domain: " << zone_ << "\n    file: \"zone\"\n";
    // The empty map leaves the child with just the PATH, LANG and NO_COLOR defaults that spawn
    // adds.
    process_ = std::make_unique<OstrelProcess>(
        Program{kKnotd}, std::vector<std::string>{"-c", dir_ + "/knot.conf"},
        std::map<std::string, std::string>{});
    // The zone loads after the listeners bind; ready once knotc can read it.
    for (int i = 0; i < 200; ++i) {
        // A daemon that has already exited will not recover, so the wait ends early instead of
        // using up its 200 rounds of 50 ms, about 10 seconds.
        if (!process_->running()) break;
        if (run_captured({kKnotc, "-s", dir_ + "/knot.sock", "zone-read", zone_, "@", "SOA"}).code ==
            0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The output must be read before the reset, because destroying the process object deletes its
    // log. A constructor that throws never gets its destructor run, so the directory is removed
    // here too.
    const std::string out = process_->output();
    process_.reset();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("knotd did not serve " + zone_ + ": " + out);
}

KnotServer::~KnotServer() {
    if (process_ && process_->running()) {
        ::kill(process_->pid(), SIGTERM);
        // Gives knotd up to five seconds to shut down in order; the reset below then kills it if
        // it is still there.
        process_->wait_exit(std::chrono::seconds(5));
    }
    process_.reset();  // kills what is left of it
    std::error_code ec;
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(dir_, ec);
}

void KnotServer::knotc(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kKnotc, "-s", dir_ + "/knot.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_captured(argv);
    // args must not be empty, since its first element names the command in the message.
    if (r.code != 0) throw std::runtime_error("knotc " + args.front() + " failed: " + r.out);
}

void KnotServer::set_records(const std::string& owner, const std::string& type,
                             const std::vector<std::string>& rdata) {
    // Begin stays outside the try block: if it fails, this call has opened no transaction that
    // would need an abort.
    knotc({"zone-begin", zone_});
    try {
        // Fails when there is nothing to remove, which is fine.
        run_captured({kKnotc, "-s", dir_ + "/knot.sock", "zone-unset", zone_, owner, type});
        // Each value is added with a TTL of 60 seconds. With an empty rdata the loop does nothing
        // and the commit publishes just the removal.
        for (const auto& r : rdata) knotc({"zone-set", zone_, owner, "60", type, r});
        knotc({"zone-commit", zone_});
    } catch (...) {
        // Drops the half-made transaction so that a later zone-begin is not blocked by it. The
        // result is ignored to let the first error reach the caller.
        run_captured({kKnotc, "-s", dir_ + "/knot.sock", "zone-abort", zone_});
        throw;
    }
}

void KnotServer::set_txt(const std::string& owner, const std::vector<std::string>& values) {
    std::vector<std::string> rdata;
    for (const auto& v : values) rdata.push_back(quoted(v));
    set_records(owner, "TXT", rdata);
}

}  // namespace testsupport
