/*
 * Runs the hostname check over a table of names and expected verdicts, covering wildcards, empty
 * labels, permitted bytes, the 63-byte label limit and the 255-byte total limit.
 */
#include "validate/validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string labels_of_length(std::size_t total) {
    // "aaa...a.aaa...a" made of 63-byte labels, cut to `total` bytes
    // without ending on a dot.
    std::string s;
    // The loop may overshoot, and the resize then trims the last label: for 253 the sizes run 63,
    // 127, 191, 255, leaving 61 bytes in the fourth label.
    while (s.size() < total) {
        if (!s.empty()) s += '.';
        s += std::string(63, 'a');
    }
    s.resize(total);
    // Needs total to be at least 1, because back() is undefined on an empty string.
    if (s.back() == '.') s.back() = 'b';
    return s;
}

TEST(Hostname, Table) {
    struct {
        std::string name;
        bool ok;
    } rows[] = {
        {"", false},
        {"host", true},
        {"www.example.com", true},
        {"*.example.com", true},
        {"*.", false},
        {"*", false},
        {"a.*.example", false},
        {"*example.com", false},
        {"*.*.example.com", false},
        {"example.com.", false},
        {".example.com", false},
        {"a..b", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"-a-.b-", true},
        {"---", true},
        {"UPPER.Example", true},
        {"under_score.com", false},
        {"sp ace.com", false},
        {" host", false},
        {"h\xc3\xa9.com", false},
        {"192.168.0.1", true},
        {labels_of_length(255), true},
        {labels_of_length(256), false},
        {"*." + labels_of_length(253), true},
        {"*." + labels_of_length(254), false},
    };
    for (const auto& r : rows) {
        // The quotes and byte count identify rows that differ only in spaces or length.
        EXPECT_EQ(wire::validate::is_valid_hostname(r.name), r.ok)
            << "'" << r.name << "' (" << r.name.size() << " bytes)";
    }
}

}  // namespace
