// One client holding many idle connections against the real binary: it gets
// its share of one listener and no more, so the process keeps its
// descriptors and every other client is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "root password long enough";
constexpr int kCap = 40;
constexpr int kPerClient = 10;
constexpr int kFlood = 400;

// A TCP connection from `from` that never sends a byte; -1 when refused.
int idle_connection(const char* from, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server's established connections on `port` from `client` that it has
// accepted, as the kernel lists them (the test's own ends have the port as
// the remote one; one still in the accept queue has no inode yet).
std::size_t held_from(const std::string& client, unsigned short port) {
    in_addr addr{};
    ::inet_pton(AF_INET, client.c_str(), &addr);
    char remote[16];
    std::snprintf(remote, sizeof remote, "%08X:", addr.s_addr);
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::size_t n = 0;
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, loc, rem, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (state == "01" && loc.ends_with(local) && rem.starts_with(remote) && inode != "0") ++n;
    }
    return n;
}

TEST(ConnectionCaps, OneClientsIdleConnectionsLeaveEveryoneElseServed) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto env = testsupport::base_env(db.url());
    env["KORVANE_HTTP_MAX_CONNECTIONS"] = std::to_string(kCap);
    env["KORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT"] = std::to_string(kPerClient);
    const auto dir = fs::temp_directory_path() / ("caps-e2e-" + db.name());
    fs::create_directories(dir);
    std::ofstream(dir / "password") << kPassword << "\n";
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", "root", "--password-file", (dir / "password").string()}, env,
        60s);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    std::unique_ptr<testsupport::OstrelProcess> server;
    const auto ui = [&](const std::string& path) {
        return "http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + path;
    };
    ASSERT_TRUE(testsupport::start_ostrel(server, env, [&](testsupport::OstrelProcess& p) {
        return p.wait_http(ui("/health"), 60s);
    })) << server->output();
    testsupport::HttpOptions json_body;
    json_body.headers = {"Content-Type: application/json"};
    const auto login = testsupport::http_request(
        "POST", ui("/api/auth/login"),
        nlohmann::json{{"username", "root"}, {"password", kPassword}}.dump(), json_body);
    ASSERT_EQ(login.status, 200) << login.body;
    const auto set = login.header("set-cookie");
    testsupport::HttpOptions signed_in;
    signed_in.headers = {"Cookie: " + set.substr(0, set.find(';'))};

    // Ten times the listener's cap from one client, none of them sending a byte.
    const auto port = static_cast<unsigned short>(std::stoi(env.at("KORVANE_UI_PORT")));
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i)
        if (const int fd = idle_connection("127.0.0.2", port); fd >= 0) flood.push_back(fd);
    EXPECT_EQ(flood.size(), static_cast<std::size_t>(kFlood));

    const auto veskos = testsupport::http_get(ui("/api/ui/veskos"), signed_in);
    EXPECT_EQ(veskos.status, 200) << veskos.body << veskos.error;
    const auto health =
        testsupport::http_get("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health");
    EXPECT_EQ(health.status, 200) << health.body << health.error;
    // The process holds the client's share, not its connections, once it
    // has taken what the kernel queued for it (until then the queue's
    // connections are established too, and a loaded machine accepts late).
    const auto settled = std::chrono::steady_clock::now() + 10s;
    auto held = held_from("127.0.0.2", port);
    while (held > static_cast<std::size_t>(kPerClient) &&
           std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(50ms);
        held = held_from("127.0.0.2", port);
    }
    EXPECT_LE(held, static_cast<std::size_t>(kPerClient));

    // The idle ones it took are let go after a few seconds; the flood's
    // sockets all end.
    for (int fd : flood) {
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
    const auto out = server->output();
    EXPECT_EQ(out.find("accept failed"), std::string::npos) << out;
    const auto refused = out.find("connections refused over the cap");
    ASSERT_NE(refused, std::string::npos) << out;
    EXPECT_EQ(out.find("connections refused over the cap", refused + 1), std::string::npos) << out;
    EXPECT_EQ(testsupport::http_get(ui("/api/ui/veskos"), signed_in).status, 200);
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
