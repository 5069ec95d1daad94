// The HTTP edge of the real binary: answers from memory (health, OCSP) come
// from the I/O threads, so they keep coming while blocking routes (login, CA
// issue) wait on a locked database on every work-pool thread; a revocation
// replaces a cached OCSP answer before the revoke call returns.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "ca/e2e/harness.hpp"
#include "core/encoding.hpp"

using namespace std::chrono_literals;
using ca_e2e::openssl;

namespace {

class Edge : public ca_e2e::SignedInServer {
  protected:
    // The OCSP GET path for a nonce-free request about `cert`.
    std::string ocsp_get_path(const std::filesystem::path& cert) {
        const auto req = s_->work / (cert.stem().string() + ".req");
        const auto made =
            openssl({"ocsp", "-issuer", s_->intermediate_file().string(), "-cert", cert.string(),
                     "-no_nonce", "-reqout", req.string()});
        EXPECT_EQ(made.code, 0) << made.out;
        return "/api/ca/ocsp/" + core::base64_encode(ca_e2e::read_file(req), core::kBase64UrlNoPad);
    }
};

TEST_F(Edge, HealthAndOcspAnswerWhileEveryPoolThreadWaitsOnTheDatabase) {
    const auto leaf = s_->issue(cookie_, "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;

    // Sessions and users locked: every guarded request and every login waits.
    pqxx::connection holder(s_->db().url());
    pqxx::work lock(holder);
    lock.exec("LOCK TABLE sessions, users IN ACCESS EXCLUSIVE MODE");

    // More requests than the work pool has threads (twice the cores, at least 8).
    const unsigned blocked = 2 * std::max(4u, std::thread::hardware_concurrency()) + 8;
    std::atomic<unsigned> answered{0};
    std::vector<long> statuses(blocked, 0);
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < blocked; ++i) {
        clients.emplace_back([&, i] {
            testsupport::HttpOptions o;
            o.timeout_ms = 120000;
            o.headers.push_back("Content-Type: application/json");
            testsupport::HttpResult r;
            if (i < 3) {
                r = testsupport::http_request(
                    "POST", s_->ui("/api/auth/login"),
                    nlohmann::json{{"username", "caadmin"}, {"password", "ca admin password"}}
                        .dump(),
                    o);
            } else {
                o.headers.push_back("Cookie: " + cookie_);
                r = testsupport::http_request("POST", s_->ui("/api/ca/issue"), "{}", o);
            }
            statuses[i] = r.status;
            ++answered;
        });
    }
    // Wait until the database holds requests behind the lock (the pool of
    // connections is smaller than the work pool; the rest wait for one).
    pqxx::connection watcher(s_->db().url());
    int waiting = 0;
    for (int i = 0; i < 600 && waiting < 10; ++i) {
        std::this_thread::sleep_for(50ms);
        pqxx::nontransaction q(watcher);
        waiting = q.exec("SELECT count(*) FROM pg_locks WHERE NOT granted")[0][0].as<int>();
    }
    ASSERT_GE(waiting, 10);

    const auto health = testsupport::http_get(s_->vesko("/health"));
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(s_->ocsp_status(leaf.cert_file), "good");
    const auto get = testsupport::http_get(s_->vesko(ocsp_get_path(leaf.cert_file)));
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_EQ(get.header("content-type"), "application/ocsp-response");
    // The login and the issue requests are still waiting for the database.
    EXPECT_EQ(answered.load(), 0u);

    lock.abort();
    for (auto& t : clients) t.join();
    for (unsigned i = 0; i < blocked; ++i) {
        // Answered once the lock is gone: logins succeed, the empty issue body is refused
        // (or the issuance limiter turns the later ones away).
        if (i < 3)
            EXPECT_EQ(statuses[i], 200) << i;
        else
            EXPECT_TRUE(statuses[i] == 422 || statuses[i] == 429) << i << ": " << statuses[i];
    }
}

TEST_F(Edge, OpensslSaysRevokedRightAfterTheRevokeReturnsWhileGoodWasCached) {
    const auto leaf = s_->issue(cookie_, "leaf", {"cached.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    const auto path = ocsp_get_path(leaf.cert_file);
    EXPECT_EQ(s_->ocsp_status(leaf.cert_file), "good");
    // Each ECDSA signature differs: equal answers are the one kept in the cache.
    const auto first = testsupport::http_get(s_->vesko(path));
    const auto second = testsupport::http_get(s_->vesko(path));
    ASSERT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(first.body, second.body);

    const auto r = s_->post_json("/api/ca/revoke/" + leaf.serial, "", cookie_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s_->ocsp_status(leaf.cert_file), "revoked");
    const auto after = testsupport::http_get(s_->vesko(path));
    ASSERT_EQ(after.status, 200) << after.error;
    EXPECT_NE(after.body, first.body);
    const auto resp = s_->work / "after.der";
    ca_e2e::write_file(resp, after.body);
    const auto text = openssl({"ocsp", "-respin", resp.string(), "-issuer",
                               s_->intermediate_file().string(), "-cert",
                               leaf.cert_file.string(), "-CAfile", s_->root_file().string(),
                               "-no_nonce"});
    EXPECT_NE(text.out.find(leaf.cert_file.string() + ": revoked"), std::string::npos)
        << text.out;
}

}  // namespace
