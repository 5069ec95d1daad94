/*
 * Table-driven checks of which typed hostnames pass and of the text shown for a refused one. The
 * first test feeds names to the validity check; the second compares the refusal message and the
 * quoting character for character, because both are read by the person who typed the name.
 */
#include "api/ui/manage_actions/hostname.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using api::ui::manage_actions::invalid_hostname_message;
using api::ui::manage_actions::is_valid_hostname;
using api::ui::manage_actions::quoted_literal;

TEST(ManageHostname, TheRuleOfTypedNames) {
    // 63 bytes is the longest label accepted; the 64-byte label in the table is refused.
    const std::string label63(63, 'a');
    // 253 bytes: four labels of 62 and one of 1, with four dots.
    const std::string name253 = std::string(62, 'a') + "." + std::string(62, 'b') + "." +
                                std::string(62, 'c') + "." + std::string(62, 'd') + ".e";
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string name;
        bool valid;
    };
    // Appending x to name253 makes the last label "ex", so every label stays within its limit and
    // the 254-byte total alone causes the refusal. "1.2" shows that all-digit names pass, while
    // "localhost" fails for want of a dot. Uppercase is refused, not folded to lowercase.
    const std::vector<Case> cases = {
        {"www.example.com", true},
        {"a-b.x1.example", true},
        {"1.2", true},
        {label63 + ".example", true},
        {name253, true},
        {name253 + "x", false},
        {std::string(64, 'a') + ".example", false},
        {"localhost", false},
        {"", false},
        {"example.com.", false},
        {".example.com", false},
        {"a..example.com", false},
        {"WWW.example.com", false},
        {"-a.example.com", false},
        {"a-.example.com", false},
        {"*.example.com", false},
        {"a_b.example.com", false},
        {"example.com:443", false},
        {"example.com/x", false},
        {"ex ample.com", false},
        {"bücher.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_hostname(c.name), c.valid) << c.name;
}

TEST(ManageHostname, RefusalsQuoteWhatWasTyped) {
    EXPECT_EQ(invalid_hostname_message("Bad Name"),
              "\"Bad Name\" is not a valid hostname - letters, digits, hyphens and dots only, no "
              "port or path");
    struct Case {
        std::string raw;
        std::string quoted;
    };
    // The NUL case passes the length 3, since building the string from the literal alone would
    // stop at the zero byte. Bytes c2 85 are one UTF-8 character, U+0085, so that control is
    // escaped once by code point, not byte by byte, while the printable ü stays as typed.
    const std::vector<Case> cases = {
        {"*.Example", "\"*.Example\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"a\x01\x7f", "\"a\\u{1}\\u{7f}\""},
        {"a\xc2\x85", "\"a\\u{85}\""},
        {"bücher", "\"bücher\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.raw), c.quoted) << c.raw;
}

}  // namespace
