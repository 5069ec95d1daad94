// What a scan result says the endpoint serves: fingerprint forms, distinct
// configurations, the served fingerprint and the certificate summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/probe/summary.hpp"

namespace {

using nlohmann::json;
using namespace probe;

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The prefix is accepted in all lower or all upper case but not mixed, and blanks are trimmed
// around the value and after the prefix. What remains must be exactly 64 hex digits: 63, 65 or a
// "g" gives nothing.
TEST(Summary, FingerprintForms) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"SHA256:" + upper(kHex), kHex},
        {"sha256:  " + kHex + "  ", kHex},
        {"Sha256:" + kHex, std::nullopt},
        {" " + upper(kHex) + " ", kHex},
        {kHex.substr(1), std::nullopt},
        {kHex + "0", std::nullopt},
        {kHex.substr(1) + "g", std::nullopt},
        {"01:23:45", std::nullopt},
        {"sha256:", std::nullopt},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(normalize_certificate_fingerprint(in), want) << in;
}

TEST(Summary, ServedConfigurationsAndFingerprint) {
    const std::string a(64, 'a'), b(64, 'b');
    json scan{{"resolved_address", "  192.0.2.7 "},
              {"served_configurations",
               {{{"profile", "legacy"}, {"leaf_fingerprint_sha256", a}, {"cipher", "X"}},
                {{"profile", "legacy"}, {"leaf_fingerprint_sha256", a}, {"cipher", "Y"}},
                {{"profile", " MODERN "}, {"leaf_fingerprint_sha256", "SHA256:" + upper(b)}},
                {{"leaf_fingerprint_sha256", "not a fingerprint"}},
                "a string",
                {{"leaf_fingerprint_sha256", b},
                 {"address", "198.51.100.1"},
                 {"certificate", {{"sans", {" x.example ", "", 5, "y.example"}}}}}}}};
    auto configs = probe_served_configurations(scan);
    // Six entries leave three: the second repeats the first's profile and fingerprint and differs
    // only in cipher, the fourth has no valid fingerprint, and the fifth is not an object.
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].cipher, "X");
    // The entry names no address of its own, so it takes the scan's, trimmed.
    EXPECT_EQ(configs[0].address, "192.0.2.7");
    EXPECT_EQ(configs[1].leaf_fingerprint_sha256, b);
    EXPECT_EQ(configs[2].profile, "unknown");
    // Names are trimmed, and the empty string and the number are skipped.
    EXPECT_EQ(configs[2].sans, (std::vector<std::string>{"x.example", "y.example"}));
    // The answer is b although a comes first in the list, so list order does not decide it.
    EXPECT_EQ(served_fingerprint_from_scan_data(scan, configs), "sha256:" + b);

    json bare{{"certificate", {{"fingerprint_sha256", "SHA256:" + upper(kHex)}}}};
    // With no configurations, the certificate's own fingerprint is used, brought to the same
    // prefixed form.
    EXPECT_EQ(served_fingerprint_from_scan_data(bare, {}), "sha256:" + kHex);
    EXPECT_FALSE(served_fingerprint_from_scan_data(json::object(), {}));
}

TEST(Summary, CertificateSummary) {
    // A certificate that is not an object gives no summary, whereas an empty object gives one with
    // every field at its default.
    EXPECT_FALSE(probe_certificate_summary(json{{"certificate", json::array()}}));
    auto empty = probe_certificate_summary(json{{"certificate", json::object()}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ProbeCertificateSummary{});

    // Only JSON integers that fit a signed 64-bit value count. 2048.0 and 1e3 parse as floating
    // point, and 18446744073709551615 is 2^64 - 1, beyond the range; -1 is kept as it is.
    const std::pair<json, std::optional<std::int64_t>> sizes[] = {
        {2048, 2048},
        {2048.0, std::nullopt},
        {json::parse("1e3"), std::nullopt},
        {-1, -1},
        {json::parse("18446744073709551615"), std::nullopt}};
    for (const auto& [v, want] : sizes)
        EXPECT_EQ(probe_certificate_summary(json{{"certificate", {{"key_size", v}}}})->key_size,
                  want)
            << v.dump();
    auto s = probe_certificate_summary(
        json{{"certificate",
              {{"chain", {"skipped", {{"subject_dn", "CN=I"}, {"is_ca", true}}}},
               {"pubkey_sha256", "   "},
               {"public_key_sha256", "abc"},
               {"subject", "  "}}}});
    ASSERT_EQ(s->chain.size(), 1u);
    // Positions count from 1 over the original list, so the skipped string still uses up position
    // 1.
    EXPECT_EQ(s->chain[0].position, 2u);
    EXPECT_EQ(s->chain[0].is_ca, true);
    // A blank pubkey_sha256 counts as absent, which lets public_key_sha256 supply the value.
    EXPECT_EQ(s->pubkey_sha256, "abc");
    EXPECT_FALSE(s->subject);
}

}  // namespace
