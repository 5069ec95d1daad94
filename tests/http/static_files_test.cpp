/*
 * Runs a static-file handler against a throwaway folder tree and compares status, body and headers
 * with expected values. The fixture builds the tree before a test and removes it afterwards, with
 * files both inside and beside the served folder, so that an escape would show in the response. A
 * helper assembles requests by hand and passes them straight to the handler without a socket,
 * while one test sends raw bytes through a running listener to cover the way from the wire to the
 * handler. The content-type lookup is tested apart, without the fixture.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace {
namespace fs = std::filesystem;

// <tmp>/dist holds the application; <tmp>/secret.txt lies beside it.
class StaticFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "korvane-dist-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of t, and
        // base may be set only after this call.
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        base = t;
        dist = base / "dist";
        fs::create_directories(dist / "assets");
        fs::create_directories(dist / "docs");
        write(dist / "index.html", "<html>app</html>");
        write(dist / "assets" / "app-1a2b.js", "console.log(1)");
        write(dist / "assets" / "style.CSS", "body{}");
        write(dist / "favicon.ico", "icon");
        write(dist / "docs" / "index.html", "<html>docs</html>");
        // The name on disk is the six characters %2e%2e, not two dots. It can be reached only if
        // the handler works with a path decoded exactly once.
        write(dist / "%2e%2e", "literal name");
        write(base / "secret.txt", "top secret");
        write(base / "dist-other.txt", "sibling");
        fs::create_symlink(base / "secret.txt", dist / "leak.txt");
    }
    void TearDown() override { fs::remove_all(base); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a request reads it.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    http::Response get(const std::string& target, const std::string& method = "GET") {
        http::Request req;
        req.method = method;
        req.target = target;
        // Without a '?', find returns npos and substr keeps the whole target. For
        // "/assets/style.CSS?v=2" the path becomes "/assets/style.CSS" while target keeps the
        // query. An escape that cannot be decoded leaves the path empty, and the handler then has
        // to answer 400.
        req.path = http::percent_decode(target.substr(0, target.find('?')), false).value_or("");
        return http::static_files(dist.string())(req);
    }

    fs::path base, dist;
};

TEST_F(StaticFiles, ServesFilesDeepLinksAndRefusesTraversal) {
    // A null type or cache means that the header is not checked for that row, not that it must be
    // absent.
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
        const char* type;
        const char* cache;
    };
    const char* html = "text/html; charset=utf-8";
    const char* forever = "public, max-age=31536000, immutable";
    const std::vector<Case> cases = {
        {"/", 200, "<html>app</html>", html, "no-cache"},
        {"/index.html", 200, "<html>app</html>", html, "no-cache"},
        {"/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript; charset=utf-8", forever},
        {"/assets/style.CSS?v=2", 200, "body{}", "text/css; charset=utf-8", forever},
        {"/favicon.ico", 200, "icon", "image/x-icon", "no-cache"},
        {"/docs/", 200, "<html>docs</html>", html, "no-cache"},
        // Deep links of the application get index.html.
        {"/manage/fleet-1", 200, "<html>app</html>", html, "no-cache"},
        {"/veskos", 200, "<html>app</html>", html, "no-cache"},
        // Missing files are not papered over with index.html.
        {"/assets/missing.js", 404, "", nullptr, nullptr},
        {"/assets/chunk", 404, "", nullptr, nullptr},
        {"/robots.txt", 404, "", nullptr, nullptr},
        // Traversal, in plain and encoded forms.
        {"/../secret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/assets/../../secret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/%2e%2e/secret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/assets/%2E%2E/%2E%2E/secret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/..%2fsecret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/..%5csecret.txt", 400, "Bad Request", nullptr, nullptr},
        {"/%00index.html", 400, "Bad Request", nullptr, nullptr},
        {"/bad%zzescape", 400, "Bad Request", nullptr, nullptr},
        // Decoded once only: "%252e%252e" names the file "%2e%2e" inside the folder.
        {"/%252e%252e", 200, "literal name", "application/octet-stream", "no-cache"},
        // A sibling whose name shares the folder's prefix is still outside.
        {"/../dist-other.txt", 400, "Bad Request", nullptr, nullptr},
        // A link inside the folder that points outside is not followed.
        {"/leak.txt", 404, "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
        if (c.type) {
            // value_or turns a missing header into an empty string, so it fails as an ordinary
            // mismatch and still prints the target.
            EXPECT_EQ(res.headers.get("content-type").value_or(""), c.type) << c.target;
        }
        if (c.cache) {
            EXPECT_EQ(res.headers.get("cache-control").value_or(""), c.cache) << c.target;
        }
        // Applies to the successful rows as well, so the text of the outside file may not appear
        // under any status.
        EXPECT_EQ(res.body.find("top secret"), std::string::npos) << c.target;
    }
}

TEST_F(StaticFiles, OnlyGetAndHead) {
    EXPECT_EQ(get("/index.html", "HEAD").status, 200u);
    auto post = get("/index.html", "POST");
    EXPECT_EQ(post.status, 405u);
    // The 405 answer has to list the accepted methods in exactly this form, so a change in order
    // or spacing fails here.
    EXPECT_EQ(post.headers.get("allow"), "GET, HEAD");
}

TEST_F(StaticFiles, MissingFolderAnswers404) {
    // The request is built by hand because the get helper is tied to dist, which exists. "/" would
    // otherwise be answered with index.html, so the 404 comes from the absent folder.
    http::Request req;
    req.method = "GET";
    req.target = "/";
    req.path = "/";
    EXPECT_EQ(http::static_files((base / "nowhere").string())(req).status, 404u);
}

TEST_F(StaticFiles, TheListenerHandsTheRawTargetToTheFiles) {
    http::Router r;
    // No routes are registered, so both requests below end up in the fallback.
    r.fallback(http::static_files(dist.string()));
    testsupport::TestServer server(std::move(r));
    for (const char* target : {"/assets/../../secret.txt", "/%2e%2e/secret.txt"}) {
        testsupport::RawConnection c(server.port());
        // Written as raw bytes because an HTTP client library may resolve dot segments before
        // sending, and the listener would then never see them.
        c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto res = c.read();
        EXPECT_EQ(res.result_int(), 400u) << target;
        EXPECT_EQ(res.body().find("top secret"), std::string::npos);
    }
}

TEST(ContentType, ByExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Upper-case extensions match like lower-case ones. A name without an extension and one with
    // an unlisted extension get the same generic binary type.
    for (const auto& c : std::vector<Case>{{"a.html", "text/html; charset=utf-8"},
                                           {"a.JS", "text/javascript; charset=utf-8"},
                                           {"a.svg", "image/svg+xml"},
                                           {"a.woff2", "font/woff2"},
                                           {"a.map", "application/json"},
                                           {"noext", "application/octet-stream"},
                                           {"a.exe", "application/octet-stream"}})
        EXPECT_EQ(http::content_type_for(c.name), c.type) << c.name;
}

}  // namespace
