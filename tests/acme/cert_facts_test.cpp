// Certificate facts: the leaf's facts and ARI identity, serial forms, ARI
// window times.
#include <gtest/gtest.h>

#include "acme/cert_facts.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"
#include "support/errors.hpp"
#include "support/pki.hpp"

namespace {

using testsupport::error_of;

// An ARI identifier is the authority key id and the serial's DER contents, each in unpadded
// base64url, joined by a dot. The cases vary the serial, where the sign byte matters.
TEST(CertFacts, AriIdentityCarriesThePositiveDerSerial) {
    struct Case {
        std::vector<std::uint8_t> serial;
        // Three spellings of one serial. For the byte ff they are "FF" without the sign byte,
        // "00ff" as DER contents, and "AP8", the base64url of 00 ff.
        std::string serial_hex, der_hex, b64_serial;
    };
    const std::vector<Case> cases = {
        {{0x01, 0x02}, "0102", "0102", "AQI"},
        {{0x80, 0x01}, "8001", "008001", "AIAB"},  // top bit set: a zero byte in front
        {{0xff}, "FF", "00ff", "AP8"},
        {{}, "0", "00", "AA"},  // serial zero
    };
    for (const auto& c : cases) {
        testsupport::LeafSpec spec;
        spec.serial = c.serial;
        const auto pem = testsupport::make_leaf_pem(spec);
        const auto meta = acme::parse_cert_metadata(pem);
        SCOPED_TRACE(c.der_hex);
        EXPECT_EQ(meta.serial, c.serial_hex);
        EXPECT_EQ(meta.serial_der_hex, c.der_hex);
        // The expected value is the leaf's own subject key id, so this relies on `make_leaf_pem`
        // giving the leaf an authority key id equal to it.
        const auto aki = testsupport::subject_key_id_hex(pem);
        ASSERT_TRUE(meta.authority_key_identifier_hex);
        EXPECT_EQ(*meta.authority_key_identifier_hex, aki);
        ASSERT_TRUE(meta.ari_cert_id);
        // A dot is not in the base64url alphabet, so the first one found is the separator.
        const auto dot = meta.ari_cert_id->find('.');
        ASSERT_NE(dot, std::string::npos);
        EXPECT_EQ(meta.ari_cert_id->substr(dot + 1), c.b64_serial);
        auto aki_bytes = core::base64_decode(meta.ari_cert_id->substr(0, dot), core::kBase64UrlNoPad);
        ASSERT_TRUE(aki_bytes);
        EXPECT_EQ(core::hex_encode(*aki_bytes), aki);
        // The identifier is one the parser accepts.
        EXPECT_NO_THROW(acme::parse_ari_cert_id(*meta.ari_cert_id));

        auto cert = crypto::x509_from_pem(pem);
        // `serial_der_hex_of` gives the same bytes as `serial_der_hex` but in upper case, so
        // "00ff" is expected as "00FF".
        std::string upper = c.der_hex;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(acme::serial_der_hex_of(cert.get()), upper);
    }
}

// Without an authority key id no ARI identity can be formed, and `serial_der_hex` is left empty
// with it although the certificate has a serial.
TEST(CertFacts, LeafWithoutAuthorityKeyIdHasNoAriIdentity) {
    testsupport::LeafSpec spec;
    spec.authority_key_id = false;
    spec.common_name = "bare.test";
    spec.dns_names = {"bare.test", "www.bare.test"};
    const auto pem = testsupport::make_leaf_pem(spec);
    const auto meta = acme::parse_cert_metadata(pem);
    EXPECT_EQ(meta.serial_der_hex, "");
    EXPECT_FALSE(meta.authority_key_identifier_hex);
    EXPECT_FALSE(meta.ari_cert_id);
    // The temporary certificate lives to the end of the full expression, so the raw pointer is
    // valid during the call.
    EXPECT_FALSE(acme::ari_identity_from_cert(crypto::x509_from_pem(pem).get()));
    // The other facts are still read.
    EXPECT_EQ(meta.sans, (std::vector<std::string>{"bare.test", "www.bare.test"}));
    EXPECT_EQ(meta.key_algorithm, "EC");
    EXPECT_NE(meta.subject.find("bare.test"), std::string::npos);
    // 32 bytes at two hex digits each, with 31 separators between them, make 95 characters.
    EXPECT_EQ(meta.fingerprint.size(), 32u * 3 - 1);
    EXPECT_LT(meta.not_before, meta.not_after);
}

// The order of the PEM blocks decides: the serial reported is 0A from the first block, not 0B from
// the second.
TEST(CertFacts, TheFirstCertificateOfAChainIsTheLeaf) {
    testsupport::LeafSpec leaf, issuer;
    leaf.serial = {0x0a};
    issuer.serial = {0x0b};
    issuer.common_name = "issuer.test";
    const auto meta = acme::parse_cert_metadata(testsupport::make_leaf_pem(leaf) +
                                                testsupport::make_leaf_pem(issuer));
    EXPECT_EQ(meta.serial, "0A");

    // The last input has proper PEM markers, but its body is just three zero bytes. It gives the
    // same error as text with no certificate in it.
    for (const std::string bad : {"", "not a certificate",
                                  "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})
        EXPECT_EQ(error_of([&] { acme::parse_cert_metadata(bad); }), "no certificates found in PEM")
            << bad;
}

// DER integers are signed, so a top bit of 1 would read as negative. 80 becomes 00 80, 7f stays as
// it is, and empty input becomes the single byte 00 for zero.
TEST(CertFacts, PositiveDerIntegerContents) {
    using B = core::Bytes;
    const std::vector<std::pair<B, B>> cases = {
        {{}, {0x00}},
        {{0x7f}, {0x7f}},
        {{0x80}, {0x00, 0x80}},
        {{0x01, 0xff}, {0x01, 0xff}},
        {{0xc0, 0x00}, {0x00, 0xc0, 0x00}},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(acme::positive_der_integer_contents(in), want) << core::hex_encode(in);
}

// Separators, white space, case and leading zero bytes do not count: "\t00ff\n" becomes "FF". Zero
// keeps one byte, "00", and input with no digits has no canonical form.
TEST(CertFacts, SerialFormsOfOneNumberMatch) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> normal = {
        {"00:a1:b2", "A1B2"}, {"A1 B2", "A1B2"}, {"00", "00"},         {"0", "00"},
        {"000A", "0A"},       {"\t00ff\n", "FF"}, {":: ", std::nullopt},
    };
    for (const auto& [in, want] : normal) EXPECT_EQ(core::canonical_serial(in), want) << in;

    struct M {
        std::string a, b;
        bool same;
    };
    const std::vector<M> cases = {
        {"00FF", "ff", true},
        {"00", "0", true},
        {"", "", false},
        {"00:a1:b2", "A1 B2", true},
        {"a1b2", "a1b3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(acme::serial_matches(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(CertFacts, AriComponentsAreUnpaddedBase64Url) {
    EXPECT_NO_THROW(acme::validate_ari_identifier_component("YWJj"));
    // In turn: empty, padded, the two characters of the standard alphabet that base64url replaces,
    // and a space.
    for (const std::string bad : {"", "YWI=", "a+b", "a/b", "a b"})
        EXPECT_EQ(error_of([&] { acme::validate_ari_identifier_component(bad); }),
                  "invalid ARI certificate identifier")
            << bad;
}

// A certificate's validity is read for any year its encoding names, not only
// those a nanosecond clock holds.
TEST(CertFacts, ValidityOfAnyYearIsReadExactly) {
    struct Case {
        const char* not_before;
        const char* not_after;
        const char* nb_iso;
        const char* na_iso;
    };
    // Signed 64-bit nanoseconds since 1970 reach only from about 1677 to 2262, so the first three
    // cases have at least one end outside. The last uses the two-digit year form, where 26 means
    // 2026.
    const Case cases[] = {
        {"20250101000000Z", "99991231235959Z", "2025-01-01T00:00:00+00:00",
         "9999-12-31T23:59:59+00:00"},
        {"16000101000000Z", "17000101000000Z", "1600-01-01T00:00:00+00:00",
         "1700-01-01T00:00:00+00:00"},
        {"00010101000000Z", "00011231120000Z", "0001-01-01T00:00:00+00:00",
         "0001-12-31T12:00:00+00:00"},
        {"260301080000Z", "260530080000Z", "2026-03-01T08:00:00+00:00",
         "2026-05-30T08:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.not_after);
        testsupport::LeafSpec spec;
        spec.not_before = c.not_before;
        spec.not_after = c.not_after;
        const auto meta = acme::parse_cert_metadata(testsupport::make_leaf_pem(spec));
        EXPECT_EQ(core::format_iso(meta.not_before), c.nb_iso);
        EXPECT_EQ(core::format_iso(meta.not_after), c.na_iso);
    }
}

TEST(CertFacts, OffsetTimesBecomeTheSameInstantInUtc) {
    using namespace std::chrono;
    // UTC is the local time minus the offset: 14:30 at +02:00 is 12:30, and at -05:30 it is 20:00.
    // The five nanoseconds show that no precision is lost.
    const auto local = local_days{year{2026} / 12 / 19} + hours{14} + minutes{30} + nanoseconds{5};
    const auto utc = acme::offset_datetime_to_utc({local, hours{2}});
    EXPECT_EQ(utc, core::TimePoint(sys_days{year{2026} / 12 / 19} + hours{12} + minutes{30} +
                                   nanoseconds{5}));
    EXPECT_EQ(acme::offset_datetime_to_utc({local, -hours{5} - minutes{30}}),
              core::TimePoint(sys_days{year{2026} / 12 / 19} + hours{20} + nanoseconds{5}));

    // Ten nanoseconds above the smallest value, taking off an hour would overflow, so the
    // conversion must report an error instead of wrapping.
    const local_time<nanoseconds> edge{nanoseconds{std::numeric_limits<long long>::min() + 10}};
    EXPECT_EQ(error_of([&] { acme::offset_datetime_to_utc({edge, hours{1}}); }),
              "invalid ARI timestamp");
}

}  // namespace
