/*
 * Compares the core text helpers with exact expected results, mostly through tables of input and
 * wanted output. The rows fix what must stay unchanged, such as invalid UTF-8 bytes, as firmly as
 * what must be converted or refused. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  example.com\t\n", "example.com"},
        {"\u00a0example.com\u3000", "example.com"},  // no-break space, ideographic space
        {"\u2003a b\u2028", "a b"},                  // em space, line separator
        {"\u200bexample.com", "\u200bexample.com"},  // zero-width space is not white space
        {"", ""},
        {" \t ", ""},
        {"\xff example \xfe", "\xff example \xfe"},  // invalid bytes are text
        {" \xc3", "\xc3"},                           // a truncated sequence at the end
    };
    // Only the ends are trimmed: the space inside "a b" stays, and so do those in the \xff row,
    // since the invalid bytes outside them count as text.
    for (const auto& c : cases) EXPECT_EQ(core::trim(c.in), c.want) << c.in;
}

TEST(Text, HostNamesAreTrimmedAndLowerCasedInFull) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {" WWW.Example.COM ", "www.example.com"},
        {"ÉCOLE.fr", "école.fr"},
        {"STRASSE.DE", "strasse.de"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},          // final sigma follows the context
        {"İstanbul.tr", "i̇stanbul.tr"},  // the same in every locale
        {"*.Example.com", "*.example.com"},
        {"\u00a0Host\u00a0", "host"},
        {"HOST\xff", "host\xff"},  // invalid UTF-8 keeps its bytes
    };
    // Lower-casing can change the length: "İ" becomes "i" plus a combining dot, three bytes
    // instead of two. Of the three capital sigmas, only the one ending the word becomes "ς".
    for (const auto& c : cases) EXPECT_EQ(core::normalize_hostname(c.in), c.want) << c.in;
}

TEST(Text, AssetKeyIsNormalisedHostColonPort) {
    // The host goes through the same trimming and lower-casing, so different spellings share one
    // key. Both ends of the port range, 0 and 65535, are written out plainly.
    EXPECT_EQ(core::asset_key(" API.Example.com ", 443), "api.example.com:443");
    EXPECT_EQ(core::asset_key("10.0.0.1", 8443), "10.0.0.1:8443");
    EXPECT_EQ(core::asset_key("Host", 0), "host:0");
    EXPECT_EQ(core::asset_key("host", 65535), "host:65535");
}

TEST(Text, LikeEscapeNeutralisesWildcards) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},       {"100%", "100\\%"},     {"a_b", "a\\_b"},
        {"c:\\tmp", "c:\\\\tmp"}, {"%_\\", "\\%\\_\\\\"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(core::like_escape(c.in), c.want) << c.in;
}

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(core::ascii_upper("gts ca 1c3 \u00e9-z"), "GTS CA 1C3 \u00e9-Z");
    EXPECT_TRUE(core::ascii_iequals("Host.Example", "host.EXAMPLE"));
    // Capital and small e-acute differ here because only ASCII letters are folded.
    EXPECT_FALSE(core::ascii_iequals("\u00c9", "\u00e9"));
    EXPECT_FALSE(core::ascii_iequals("ab", "abc"));
    EXPECT_TRUE(core::ascii_iequals("", ""));
}

TEST(Text, ParseU32ReadsPlainDecimalsOnly) {
    struct Case {
        const char* in;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"0", 0u},          {"+12", 12u}, {"007", 7u}, {"4294967295", 4294967295u},
        {"4294967296", {}}, {"", {}},     {"+", {}},   {"-1", {}},
        {" 1", {}},         {"1a", {}},   {"++1", {}}, {"99999999999999999999", {}},
    };
    // 4294967295 is the largest 32-bit value; one more gives no result instead of wrapping to 0.
    // One leading plus and leading zeros are accepted, but white space, a minus sign and trailing
    // letters are not.
    for (const auto& c : cases) EXPECT_EQ(core::parse_u32(c.in), c.want) << c.in;
}

TEST(Text, ShellQuotingKeepsEveryWordWhole) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"simple", "simple"},
        {"/usr/bin/env", "/usr/bin/env"},
        {"--name=a.b,c:d@e%f+g", "--name=a.b,c:d@e%f+g"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf /)", "'$(rm -rf /)'"},
        {"a;b|c&d", "'a;b|c&d'"},
        {"`x` \"y\" *", "'`x` \"y\" *'"},
        {"line\nbreak", "'line\nbreak'"},
        {"~root", "'~root'"},
    };
    // A single quote cannot appear inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened: it's becomes 'it'\''s'. An empty word needs '' or it would
    // vanish from the command line.
    for (const auto& c : cases) EXPECT_EQ(core::shell_quote(c.in), c.want) << c.in;
    EXPECT_EQ(core::shell_join({"vesko", "enroll", "--token", "a b'c"}),
              "vesko enroll --token 'a b'\\''c'");
    // An empty list yields no text at all, unlike a list with one empty word, which would need its
    // quotes.
    EXPECT_EQ(core::shell_join({}), "");
}

TEST(Text, FingerprintsHaveOneForm) {
    const std::string lower = "sha256:" + std::string(32, 'a') + std::string(32, '0');
    std::string pairs;
    // Builds 32 pairs joined by 31 colons, 95 characters in all, so the substr(0, 94) row lacks
    // just the last digit.
    for (int i = 0; i < 32; ++i) pairs += std::string(i ? ":" : "") + (i < 16 ? "AA" : "00");
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {std::string(32, 'a') + std::string(32, '0'), lower},
        {std::string(32, 'A') + std::string(32, '0'), lower},
        {"SHA256:" + std::string(32, 'A') + std::string(32, '0'), lower},
        {"sha256:sha256:" + std::string(32, 'a') + std::string(32, '0'), lower},
        {" Sha256: " + std::string(32, 'a') + std::string(32, '0') + "\n", lower},
        {pairs, lower},
        {"sha256:" + pairs, lower},
        {std::string(63, 'a'), std::nullopt},
        {std::string(65, 'a'), std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {pairs.substr(0, 94), std::nullopt},
        {pairs + ":", std::nullopt},
        {pairs.substr(0, 2) + "-" + pairs.substr(3), std::nullopt},
        {"sha256:aa", std::nullopt},
        {"", std::nullopt},
        {"scan:t:01:2027", std::nullopt},
    };
    // Prefixes in any case, even repeated, and surrounding white space are dropped before exactly
    // 64 hex digits are required. A wrong length, a stray letter, a trailing colon or another
    // separator gives nullopt, not a partial result.
    for (const auto& c : cases) EXPECT_EQ(core::canonical_sha256_fingerprint(c.in), c.want) << c.in;
}
