#include "crypto/installation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace inst = crypto::installation;

class InstallationFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("installation-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& text) {
        auto path = dir_ / "installation.toml";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

struct Outcome {
    std::string error;  // empty on success
    inst::ResolvedInstallation value;
};

Outcome load(const std::optional<std::filesystem::path>& path) {
    try {
        return {"", inst::load_installation(path)};
    } catch (const inst::InstallationError& e) {
        return {e.what(), {}};
    }
}

TEST_F(InstallationFile, AcceptedFiles) {
    struct Case {
        const char* name;
        std::string toml;
        crypto::CryptoMode mode;
        bool enabled;
        inst::McpMutations mutations;
        bool enroll;
    };
    using M = inst::McpMutations;
    const auto std_ = crypto::CryptoMode::standard;
    const auto fips = crypto::CryptoMode::fips;
    const std::vector<Case> cases = {
        {"empty file gives defaults", "", std_, false, M::none, false},
        {"empty sections give defaults", "[crypto]\n[mcp]\n", std_, false, M::none, false},
        {"fips mode", "[crypto]\nmode = \"fips\"\n", fips, false, M::none, false},
        {"standard mode", "[crypto]\nmode = \"standard\"\n", std_, false, M::none, false},
        {"mcp fully set", "[mcp]\nenabled = true\nmutations = \"all\"\nenroll_veskos = true\n",
         std_, true, M::all, true},
        {"mcp safe mutations only", "[mcp]\nmutations = \"safe\"\n", std_, false, M::safe, false},
        {"comments and dotted keys",
         "# packaged\ncrypto.mode = \"fips\" # strict\nmcp.enabled = true\n", fips, true, M::none,
         false},
    };
    for (const auto& c : cases) {
        const auto out = load(write(c.toml));
        ASSERT_EQ(out.error, "") << c.name;
        EXPECT_EQ(out.value.crypto.mode, c.mode) << c.name;
        EXPECT_EQ(out.value.mcp.enabled, c.enabled) << c.name;
        EXPECT_EQ(out.value.mcp.mutations, c.mutations) << c.name;
        EXPECT_EQ(out.value.mcp.enroll_veskos, c.enroll) << c.name;
        ASSERT_TRUE(out.value.path.has_value()) << c.name;
    }
}

TEST_F(InstallationFile, RefusedFiles) {
    const auto path = (dir_ / "installation.toml").string();
    const std::string at = "installation file " + path + ": ";
    struct Case {
        const char* name;
        std::string toml;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown mcp key", "[mcp]\nenabled = true\nallow_all = true\n",
         at + "unknown key `allow_all` in [mcp], expected one of `enabled`, `mutations`, "
              "`enroll_veskos`"},
        {"misspelt crypto key", "[crypto]\nmdoe = \"fips\"\n",
         at + "unknown key `mdoe` in [crypto], expected one of `mode`"},
        {"misspelt section", "[crpyto]\nmode = \"fips\"\n",
         at + "unknown key `crpyto` at the top level, expected one of `crypto`, `mcp`"},
        {"bad mode", "[crypto]\nmode = \"FIPS\"\n",
         at + "`crypto.mode` must be \"standard\" or \"fips\", found \"FIPS\""},
        {"mode not text", "[crypto]\nmode = true\n", at + "`crypto.mode` must be a string"},
        {"bad mutations", "[mcp]\nmutations = \"some\"\n",
         at + "`mcp.mutations` must be \"none\", \"safe\" or \"all\", found \"some\""},
        {"enabled as text", "[mcp]\nenabled = \"true\"\n",
         at + "`mcp.enabled` must be true or false"},
        {"enroll as number", "[mcp]\nenroll_veskos = 1\n",
         at + "`mcp.enroll_veskos` must be true or false"},
        {"section as value", "mcp = 1\n", at + "`mcp` must be a [mcp] table"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load(write(c.toml)).error, c.error) << c.name;
    }
}

TEST_F(InstallationFile, BadTomlNamesFileAndPosition) {
    const auto path = write("[mcp]\nenabled = true\nenabled = false\n");
    const std::string err = load(path).error;
    EXPECT_EQ(err.rfind("installation file " + path.string() + " is not valid TOML: ", 0), 0u)
        << err;
    EXPECT_NE(err.find(" at line 3 column "), std::string::npos) << err;

    const std::string garbage = load(write("[crypto\nmode = \n")).error;
    EXPECT_NE(garbage.find("is not valid TOML: "), std::string::npos) << garbage;
}

TEST_F(InstallationFile, MissingOrUnreadablePathIsAnErrorNotTheDefaults) {
    const auto missing = dir_ / "absent.toml";
    EXPECT_EQ(load(missing).error,
              "cannot read installation file " + missing.string() + ": No such file or directory");
    EXPECT_EQ(load(dir_).error,
              "cannot read installation file " + dir_.string() + ": Is a directory");
}

TEST_F(InstallationFile, NoPathGivesDefaults) {
    const auto out = load(std::nullopt);
    ASSERT_EQ(out.error, "");
    EXPECT_FALSE(out.value.path.has_value());
    EXPECT_EQ(out.value.crypto.mode, crypto::CryptoMode::standard);
    EXPECT_FALSE(out.value.mcp.enabled);
    EXPECT_EQ(out.value.source(), "(built-in defaults)");
}

TEST(InstallationFingerprint, CanonicalFormCoversEverySettingAndNotTheSpelling) {
    const auto a = inst::parse_installation("[crypto]\nmode = \"standard\"\n", "a");
    const auto b =
        inst::parse_installation("# same settings, other spelling\n[mcp]\nenabled=false\n", "b");
    EXPECT_EQ(
        a.canonical_text(),
        R"({"crypto":{"mode":"standard"},"mcp":{"enabled":false,"enroll_veskos":false,"mutations":"none"}})");
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    EXPECT_EQ(a.fingerprint().size(), 64u);

    std::vector<std::string> seen = {a.fingerprint()};
    for (const char* toml : {"crypto.mode = \"fips\"", "mcp.enabled = true",
                             "mcp.mutations = \"safe\"", "mcp.enroll_veskos = true"}) {
        const auto fp = inst::parse_installation(toml, "x").fingerprint();
        for (const auto& other : seen) EXPECT_NE(fp, other) << toml;
        seen.push_back(fp);
    }
}

}  // namespace
