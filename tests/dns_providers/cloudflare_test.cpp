// Cloudflare's clean-up against a fake API whose listing answer each case
// sets: which records are deleted, and ids that would leave their segment.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "dns_providers/cloudflare.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::error_of;

// Drives `clear_txt_record` over real HTTP and judges it by two things: the error text and the
// ordered list of requests that arrived. The router hands out the case's `listing` for a record
// query and answers success to whatever else comes in, and both handlers append to `log`. A case
// must set `listing` before the client's call. Comparing the whole log means that one delete too
// many, too few or out of order fails the case.
struct FakeCloudflareApi {
    std::mutex mu;
    std::string listing;  // the body of the listing answer
    std::vector<std::string> log;
    // Declared last because its initialiser calls `router()`, whose handlers capture `this`: the
    // mutex, the listing and the log must exist before a request can come in, and must outlive the
    // server.
    testsupport::TestServer server{router()};

    std::string base() const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/client/v4";
    }
    http::Router router() {
        http::Router r;
        r.get("/client/v4/zones/:zone/dns_records", [this](http::Request& req) {
            std::lock_guard lock(mu);
            log.push_back("GET " + req.target);
            return http::Response::text(200, listing, "application/json");
        });
        // Takes the DELETEs, and also a request to an unexpected path, which then shows up in the
        // log instead of vanishing as a 404.
        r.fallback([this](http::Request& req) {
            std::lock_guard lock(mu);
            log.push_back(req.method + " " + req.target);
            return http::Response::json(200, nlohmann::json{{"success", true}});
        });
        return r;
    }
};

TEST(Cloudflare, CleanUpEdgeCases) {
    const std::string list =
        "GET /client/v4/zones/zone-1/dns_records?type=TXT&name=_acme-challenge.a.test";
    const std::string del = "DELETE /client/v4/zones/zone-1/dns_records/";
    // Both parameters are JSON values, not strings, so that a case can give an id of the wrong
    // type, such as the number 7.
    auto record = [](nlohmann::json id, nlohmann::json content) {
        return nlohmann::json{{"id", id}, {"type", "TXT"}, {"content", content}, {"ttl", 120}};
    };
    auto result = [](std::vector<nlohmann::json> records) {
        return nlohmann::json{{"success", true}, {"result", records}}.dump();
    };
    struct Case {
        const char* name;
        std::string listing;
        std::vector<std::string> requests;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"both copies go, another value stays",
         result({record("r1", "v"), record("r2", "other"), record("r3", "v")}),
         {list, del + "r1", del + "r3"},
         "(no error)"},
        {"no result array", R"({"success":true})", {list}, "(no error)"},
        {"quoted content is another value", result({record("r1", "\"v\"")}), {list}, "(no error)"},
        {"an id that is not a string is passed over",
         result({record(7, "v"), record("r2", "v")}),
         {list, del + "r2"},
         "(no error)"},
        {"an id with a slash stays in its segment",
         result({record("a/../b", "v")}),
         {list, del + "a%2F..%2Fb"},
         "(no error)"},
        {"id ..",
         result({record("..", "v")}),
         {list},
         "Cloudflare answered an invalid record id: `..` cannot stand as one path segment"},
        {"id .",
         result({record(".", "v")}),
         {list},
         "Cloudflare answered an invalid record id: `.` cannot stand as one path segment"},
        {"empty id",
         result({record("", "v")}),
         {list},
         "Cloudflare answered an invalid record id: `` cannot stand as one path segment"},
        {"not JSON", "<html>", {list}, "Cloudflare answered a body that is not JSON"},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the log starts empty and holds that case's requests alone.
        FakeCloudflareApi fake;
        fake.listing = c.listing;
        const dns_providers::CloudflareDns client("tok", "zone-1", fake.base());
        EXPECT_EQ(error_of([&] { client.clear_txt_record("_acme-challenge.a.test", "v"); }),
                  c.error)
            << c.name;
        EXPECT_EQ(fake.log, c.requests) << c.name;
    }
    // The three ids refused above are refused by `path_segment` itself. A dot has its special
    // meaning only as a path segment, so `query_value` leaves it as it is.
    for (const char* id : {"", ".", ".."})
        EXPECT_NE(error_of([&] { dns_providers::path_segment(id); }), "(no error)") << id;
    EXPECT_EQ(dns_providers::query_value("."), ".");
}

}  // namespace
