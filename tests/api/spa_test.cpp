/*
 * Checks how the server finds its built frontend: which part of a dist directory is reported
 * missing, and which directory is used at all. The Dist tests build a temporary tree step by step,
 * and dist_problem names the first gap until it returns nullopt. The DistDir test changes the
 * process environment and puts it back at the end.
 */
#include "api/spa.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {
namespace fs = std::filesystem;

class Dist : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the path must be a mutable string and dir is set
        // afterwards.
        std::string t = (fs::temp_directory_path() / "korvane-spa-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& rel, const std::string& text = "x") {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << text;
    }
    fs::path dir;
};

TEST_F(Dist, ProblemNamesTheMissingPart) {
    EXPECT_EQ(spa::dist_problem(dir.string()), (dir / "index.html").string() + " does not exist");
    write("index.html");
    EXPECT_EQ(spa::dist_problem(dir.string()), (dir / "assets").string() + " does not exist");
    write("assets/style.css");
    EXPECT_EQ(spa::dist_problem(dir.string()), "no JavaScript under " + (dir / "assets").string());
    // A script in a subdirectory of assets is enough, so the search is recursive.
    write("assets/chunks/app-1a2b.js");
    EXPECT_EQ(spa::dist_problem(dir.string()), std::nullopt);
}

TEST_F(Dist, ADirectoryNamedIndexIsNotTheIndexFile) {
    fs::create_directories(dir / "index.html");
    write("assets/app.js");
    EXPECT_EQ(spa::dist_problem(dir.string()), (dir / "index.html").string() + " does not exist");
}

TEST(DistDir, FromTheEnvironmentElseTheDefault) {
    const char* saved = std::getenv("KORVANE_FRONTEND_DIST");
    // Copied because the pointer from getenv may not survive the setenv calls below.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("KORVANE_FRONTEND_DIST");
    EXPECT_EQ(spa::dist_dir(), "frontend/dist");
    ::setenv("KORVANE_FRONTEND_DIST", "", 1);
    // An empty value counts as unset.
    EXPECT_EQ(spa::dist_dir(), "frontend/dist");
    ::setenv("KORVANE_FRONTEND_DIST", "/srv/ui", 1);
    EXPECT_EQ(spa::dist_dir(), "/srv/ui");
    if (keep)
        ::setenv("KORVANE_FRONTEND_DIST", keep->c_str(), 1);
    else
        ::unsetenv("KORVANE_FRONTEND_DIST");
}

}  // namespace
