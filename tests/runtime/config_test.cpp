/*
 * Checks how settings are read and shown: masking of credentials in connection strings, strict
 * integer and list parsing, .env loading, flags, file checks, and finally Config::from_env, which
 * puts several of these together. The tests work on the real process environment, which they
 * share. Those that call from_env clear the variables they set, because a value left behind would
 * change what a later call reads. The file tests create their own entries under /tmp and remove
 * them at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "runtime/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

// The user information runs to the last "@", not the first. In "o:a/b?c#d@e@db/x" the text before
// "@db" becomes "***", so "/", "?", "#" and an inner "@" cannot end the mask early. A password
// parameter is masked separately, up to the next "&" in a URL, or as a whole quoted value in the
// key=value form. The name must match in full, so old_password is left alone.
TEST(Config, MaskUrlHidesUserInformationWhateverThePasswordHolds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"postgresql://ostrel:pw@db:5432/ostrel", "postgresql://***@db:5432/ostrel"},
        {"postgresql://ostrel@db/ostrel", "postgresql://***@db/ostrel"},
        {"postgresql://db:5432/ostrel", "postgresql://db:5432/ostrel"},
        {"postgresql://u:p@ss@db/x", "postgresql://***@db/x"},
        // An "@" after the host masks too much rather than too little.
        {"postgresql://db/x?user=a@b", "postgresql://***@b"},
        // libpq takes these in a password unescaped; none of it may show.
        {"postgresql://o:pa/ss@db/x", "postgresql://***@db/x"},
        {"postgresql://o:pa?ss@db/x", "postgresql://***@db/x"},
        {"postgresql://o:pa#ss@db:5432/x", "postgresql://***@db:5432/x"},
        {"postgresql://o:a/b?c#d@e@db/x?sslmode=require", "postgresql://***@db/x?sslmode=require"},
        {"postgres://o:#@db", "postgres://***@db"},
        {"nats://u:p/w@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        // libpq also takes the password as a parameter; it never shows either.
        {"postgresql://db/x?sslmode=require&password=s3cret&user=o",
         "postgresql://db/x?sslmode=require&password=***&user=o"},
        {"postgresql://u:pw@db/x?password=s3cret", "postgresql://***@db/x?password=***"},
        {"host=db password='se cret' user=o", "host=db password=*** user=o"},
        {"host=db password = s3cret", "host=db password = ***"},
        {"postgresql://db/x?old_password=keep", "postgresql://db/x?old_password=keep"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::mask_url(c.in), c.out) << c.in;
}

// One leading "+" is allowed, but spaces, fractions, hex prefixes and trailing letters are not; a
// rejected text gives an empty result. The last bad value of each list is one past the type's
// maximum: 2^64 for the unsigned parser and 2^63 for the signed one.
TEST(Config, StrictIntegerParsing) {
    EXPECT_EQ(config::parse_u64_strict("+12"), 12u);
    EXPECT_EQ(config::parse_u64_strict("0"), 0u);
    for (const char* bad : {"", "+", "-1", " 1", "1 ", "1.0", "0x10", "18446744073709551616"})
        EXPECT_FALSE(config::parse_u64_strict(bad)) << bad;
    EXPECT_EQ(config::parse_i64_strict("-8"), -8);
    EXPECT_EQ(config::parse_i64_strict("+8"), 8);
    for (const char* bad : {"", "-", " 8", "8h", "9223372036854775808"})
        EXPECT_FALSE(config::parse_i64_strict(bad)) << bad;
}

// The input splits into " Corp.Example ", " ", "lan" and "". After trimming, the second and fourth
// are empty and dropped, which leaves two names with their letter case unchanged.
TEST(Config, SplitListTrimsAndDropsEmptyPartsKeepingCase) {
    EXPECT_EQ(core::split_list(" Corp.Example , ,lan,"),
              (std::vector<std::string>{"Corp.Example", "lan"}));
    EXPECT_TRUE(core::split_list("").empty());
}

TEST(Config, DotenvNeverOverridesAndParsesQuotes) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/korvane-dotenv-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    std::string path = std::string(dir) + "/.env";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before load_dotenv opens it.
    std::ofstream(path) << "# comment\n"
                           "KORVANE_T_A=from-file\n"
                           "export KORVANE_T_B=\"quoted value\"\n"
                           "KORVANE_T_C='single # not a comment'\n"
                           "KORVANE_T_D=plain # trailing comment\n"
                           "not a line\n";
    ::setenv("KORVANE_T_A", "already-set", 1);
    ::unsetenv("KORVANE_T_B");
    ::unsetenv("KORVANE_T_C");
    ::unsetenv("KORVANE_T_D");
    // Only KORVANE_T_A is set beforehand. The other three were cleared, so their values can only
    // come from the file.
    config::load_dotenv(path);
    EXPECT_STREQ(std::getenv("KORVANE_T_A"), "already-set");
    EXPECT_STREQ(std::getenv("KORVANE_T_B"), "quoted value");
    // Inside quotes the "#" belongs to the value; in the unquoted KORVANE_T_D it starts a comment,
    // and the space before it is dropped too.
    EXPECT_STREQ(std::getenv("KORVANE_T_C"), "single # not a comment");
    EXPECT_STREQ(std::getenv("KORVANE_T_D"), "plain");
    config::load_dotenv(std::string(dir) + "/missing");  // no error
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// The match is exact and case-sensitive, so "TRUE" and "yes" count as off, as do an empty and an
// unset variable.
TEST(Config, EnvFlagAcceptsOnlyOneAndTrue) {
    for (auto [value, expected] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}}) {
        ::setenv("KORVANE_T_FLAG", value, 1);
        EXPECT_EQ(config::env_flag("KORVANE_T_FLAG"), expected) << value;
    }
    ::unsetenv("KORVANE_T_FLAG");
    EXPECT_FALSE(config::env_flag("KORVANE_T_FLAG"));
}

TEST(Config, CheckFileReadableNamesTheProblem) {
    try {
        config::check_file_readable("/nonexistent/korvane.pem");
        // Reached only if the call above did not throw, so a check that wrongly accepts the path
        // fails the test instead of passing silently.
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "file does not exist: /nonexistent/korvane.pem");
    }
    char path[] = "/tmp/korvane-unreadable-XXXXXX";
    // mkstemp fills in the name in place and creates the file. Mode 0 then takes away the read
    // permission, so the path exists but cannot be opened by an ordinary user.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(path, 0);
    if (::geteuid() != 0) {  // root reads anything
        try {
            config::check_file_readable(path);
            FAIL();
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("file is not readable: ") + path);
        }
    }
    ::unlink(path);
    EXPECT_NO_THROW(config::check_file_readable("/etc/hostname"));
    // A directory opens for reading on Linux but holds no file content.
    try {
        // Gets the same message as a file without read permission, although opening it would
        // succeed; a check that only tried to open the path would miss this.
        config::check_file_readable("/tmp");
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "file is not readable: /tmp");
    }
}

TEST(Config, FromEnvReadsListsAndSwitches) {
    ::setenv("KORVANE_INTERNAL_DOMAINS", " corp.example, LAN ,", 1);
    ::setenv("BREAK_GLASS_ACME_FALLBACK", "1", 1);
    ::setenv("AGENT_STALENESS_HOURS", "+0", 1);
    ::setenv("CLOUDFLARE_API_TOKEN", "t", 1);
    ::unsetenv("CLOUDFLARE_ZONE_ID");
    auto c = config::Config::from_env();
    // The list is trimmed and its empty last part dropped, but "LAN" is not lowered.
    EXPECT_EQ(c.internal_domains, (std::vector<std::string>{"corp.example", "LAN"}));
    EXPECT_FALSE(c.break_glass_acme_fallback);  // only exactly "true"
    // The sign is accepted, and an explicit zero is kept as a value.
    EXPECT_EQ(c.agent_staleness_hours, 0u);
    // Only the API token is set at this point. The provider needs the zone id as well, which the
    // second read below supplies.
    EXPECT_FALSE(c.dns_provider_configured());
    // Relies on KORVANE_SCAN_INTERVAL being unset, since this test does not clear it.
    EXPECT_EQ(c.scan_interval, "6h");
    ::setenv("CLOUDFLARE_ZONE_ID", "z", 1);
    const auto both = config::Config::from_env();
    ASSERT_TRUE(both.dns_provider);
    // dns_provider is an optional holding a variant, so &* yields the pointer that get_if needs.
    // The result is null when another provider is held, hence the ASSERT before it is used.
    const auto* cf = std::get_if<dns_providers::CloudflareConfig>(&*both.dns_provider);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->api_token, "t");
    EXPECT_EQ(cf->zone_id, "z");
    ::unsetenv("CLOUDFLARE_ZONE_ID");
    for (const char* v : {"KORVANE_INTERNAL_DOMAINS", "BREAK_GLASS_ACME_FALLBACK",
                          "AGENT_STALENESS_HOURS", "CLOUDFLARE_API_TOKEN"})
        ::unsetenv(v);
}

// The default of 6h applies when the variable is missing or is not valid UTF-8. An empty or
// meaningless text is still text and is passed on, so from_env does not validate the interval.
TEST(Config, ScanIntervalIsKeptAsWrittenUnlessUnsetOrNotText) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "6h"},    {"30m", "30m"},
        {" 2h ", " 2h "},  // handed on unchanged; the monitor reads it
        {"", ""},           {"bogus", "bogus"},
        {"\xff\xfe", "6h"},  // not UTF-8
    };
    for (const auto& c : cases) {
        // A null pointer cannot be given to setenv, so the unset case takes its own branch.
        if (c.value)
            ::setenv("KORVANE_SCAN_INTERVAL", c.value, 1);
        else
            ::unsetenv("KORVANE_SCAN_INTERVAL");
        EXPECT_EQ(config::Config::from_env().scan_interval, c.expected)
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("KORVANE_SCAN_INTERVAL");
}
