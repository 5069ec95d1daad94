// Which names may have replicas: files held by two distinct active agents.
#include <gtest/gtest.h>

#include <string>

#include "db/certificates/lineage.hpp"
#include "support/store_test.hpp"

namespace {

// Adds a helper that places a certificate at an agent, on top of the shared store fixture.
class ReplicatedNames : public testsupport::StoreTest {
  protected:
    // One observation of a certificate held by `agent` at `path`.
    void held(const std::string& agent, const std::string& subject, const Opt& sans,
              const std::string& path, const Opt& retired = {}) {
        // Each call uses a new serial, so two agents never hold the same certificate here, and a
        // match between them can come only from the names.
        const auto obs = add_cert({.target_id = "t-" + subject,
                                   .serial = db::store_support::new_uuid(),
                                   .subject = subject,
                                   .sans = sans});
        // Sets the holder, the path and the retirement time by SQL after the insert; a retirement
        // time left out is written as NULL, which marks the file as live.
        exec(
            "UPDATE certificate_observations SET agent_id = $2::uuid, cert_file_path = $3,"
            " cert_file_path_retired_at = $4 WHERE id = $1",
            obs, agent, path, retired);
    }
};

TEST_F(ReplicatedNames, OnlyLiveFilesOfTwoActiveAgentsCount) {
    const auto a = add_agent("vesko-a");
    const auto b = add_agent("vesko-b");
    const auto off = add_agent("vesko-off", "suspended");
    held(a, "Shop.Example.com", R"(["shop.example.com","www.example.com"])", "/etc/ssl/shop.pem");
    held(b, "www.example.com", std::nullopt, "/etc/ssl/www.pem");
    held(a, "archived.example.com", std::nullopt, "/etc/ssl/x.pem");
    held(b, "archived.example.com", std::nullopt, "/srv/backups/archive/x.pem");
    held(a, "retired.example.com", std::nullopt, "/etc/ssl/r.pem");
    held(b, "retired.example.com", std::nullopt, "/etc/ssl/r.pem", "2026-01-01T00:00:00+00:00");
    held(a, "inactive.example.com", std::nullopt, "/etc/ssl/i.pem");
    held(off, "inactive.example.com", std::nullopt, "/etc/ssl/i.pem");
    // Two files, but both at one agent: agents are counted, not files.
    held(a, "twice.example.com", std::nullopt, "/etc/ssl/t1.pem");
    held(a, "twice.example.com", std::nullopt, "/etc/ssl/t2.pem");

    const auto names = db::certificates::possibly_replicated_names(pool());
    EXPECT_EQ(names, (std::unordered_set<std::string>{"www.example.com"}));
}

}  // namespace
