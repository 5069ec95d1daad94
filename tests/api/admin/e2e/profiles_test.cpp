// The profile routes against the real binary and database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"

namespace {

// Drives one profile through its whole life over HTTP: refused, saved, listed, read, deleted and
// refused again. The steps share one server and build on each other, so their order matters.
// Writes go out with the admin's cookie and lists and reads with the auditor's, which also shows
// that an auditor may read. After the save and the delete, the audit log is checked in the
// database as well.
TEST(Profiles, ListWriteReadAndDelete) {
    KORVANE_REQUIRE_DB();
    admin_e2e::AdminServer server;
    const auto admin = server.user_cookie("ada", "admin");
    const auto auditor = server.user_cookie("aud", "auditor");
    auto list = [&] {
        const auto r = server.get("/api/admin/profiles", auditor);
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body);
    };
    const auto fresh = list();
    EXPECT_EQ(fresh["count"], 8);
    for (const auto& p : fresh["profiles"]) EXPECT_EQ(p["source"], "default");

    const nlohmann::json body = {{"identity_type", "agent"},
                                 {"environment", "production"},
                                 {"usage", "client_mtls"},
                                 {"validity_days", 0},
                                 {"extra", "ignored"}};
    auto put = [&](const std::string& id, const nlohmann::json& b) {
        return server.send("PUT", "/api/admin/profiles/" + id, b.dump(), admin);
    };
    // The range starts at 1, so 0 is refused; the same body with 30 days is then accepted under
    // the same id.
    const auto zero = put("p1", body);
    EXPECT_EQ(zero.status, 400);
    EXPECT_EQ(zero.body, R"({"error":"validity_days 0 out of range [1, 1095]"})");
    auto ok_body = body;
    ok_body["validity_days"] = 30;
    const auto ok = put("p1", ok_body);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"id":"p1","status":"ok"})");

    const auto after = list();
    // The count stays at 8 because p1 has the identity type, environment and usage of the first
    // default and takes its place: one registry entry plus seven defaults.
    EXPECT_EQ(after["count"], 8);
    EXPECT_EQ(after["profiles"][0]["source"], "registry");
    EXPECT_EQ(after["profiles"][0]["id"], "p1");
    // The body named neither algorithm nor reuse policy, so both values were filled in by the
    // server.
    EXPECT_EQ(after["profiles"][0]["algorithm"], "EcdsaP256");
    EXPECT_EQ(after["profiles"][0]["key_reuse_policy"], "generate_new");
    EXPECT_EQ(after["profiles"][1]["environment"], "staging");

    const auto read = server.get("/api/admin/profiles/p1", auditor);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(nlohmann::json::parse(read.body)["validity_days"], 30);
    EXPECT_EQ(server.get("/api/admin/profiles/nope", auditor).body,
              R"({"error":"profile not found"})");
    // The whole detail text is compared, so the unknown member "extra" must not have reached the
    // log.
    EXPECT_EQ(server.count("SELECT count(*) FROM audit_log WHERE event_type = 'profile_updated' "
                           "AND target_id = 'p1' AND actor = 'user:ada' AND policy_version = 'v2' "
                           "AND detail = '{\"algorithm\":\"EcdsaP256\",\"environment\":"
                           "\"production\",\"identity_type\":\"agent\",\"usage\":\"client_mtls\","
                           "\"validity_days\":30}'"),
              1);

    // A mistyped member never reaches the checks; an auditor cannot write.
    auto typed = ok_body;
    typed["validity_days"] = "30";
    EXPECT_EQ(put("p2", typed).status, 400);
    auto missing = ok_body;
    missing.erase("usage");
    const auto no_usage = put("p2", missing);
    EXPECT_EQ(no_usage.status, 400);
    EXPECT_NE(no_usage.body.find("missing field `usage`"), std::string::npos) << no_usage.body;
    EXPECT_EQ(server.send("PUT", "/api/admin/profiles/p3", ok_body.dump(), auditor).status, 403);

    const auto del = server.send("DELETE", "/api/admin/profiles/p1", "", admin);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"id":"p1","status":"deleted"})");
    const auto again = server.send("DELETE", "/api/admin/profiles/p1", "", admin);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"profile not found"})");
    EXPECT_EQ(server.count("SELECT count(*) FROM audit_log WHERE event_type = 'profile_deleted' "
                           "AND target_id = 'p1' AND detail IS NULL"),
              1);
    // With the stored profile gone, the default it covered shows again in first place.
    EXPECT_EQ(list()["profiles"][0]["source"], "default");
}

}  // namespace
