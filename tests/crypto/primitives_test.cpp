#include "crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "crypto/error_text.hpp"

namespace {

using crypto_test::error_text;

using crypto::Bytes;
using crypto::view;

Bytes unhex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hex(crypto::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Parts digested one after another give the digest of their joined text,
// wherever the text is cut (an empty part, a cut inside a 64-byte block).
TEST(Sha, PartsDigestAsTheirJoinedText) {
    const std::string text(200, 'x');
    const struct {
        std::size_t first, second;  // the cuts
    } cuts[] = {{0, 0}, {0, 200}, {1, 2}, {63, 64}, {64, 128}, {100, 199}, {200, 200}};
    for (const auto& c : cuts) {
        const std::string_view t(text);
        const auto parts =
            crypto::sha256({view(t.substr(0, c.first)), view(t.substr(c.first, c.second - c.first)),
                            view(t.substr(c.second))});
        EXPECT_EQ(hex(parts), hex(crypto::sha256(view(text)))) << c.first << "," << c.second;
    }
    EXPECT_EQ(hex(crypto::sha256({view("a"), view("bc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(crypto::sha256(std::initializer_list<crypto::ByteView>{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha, KnownDigests) {
    EXPECT_EQ(hex(crypto::sha256(view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(crypto::sha256(view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(crypto::sha384(view("abc"))),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
}

// RFC 4231 test cases 1-4, 6, 7 (case 5 is a truncated MAC), plus the empty key.
TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* mac;
    };
    const std::vector<Case> cases = {
        {"case 1", Bytes(20, 0x0b), unhex("4869205468657265"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", Bytes(view("Jefe").begin(), view("Jefe").end()),
         unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6", Bytes(131, 0xaa),
         unhex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579"
               "202d2048617368204b6579204669727374"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", Bytes(131, 0xaa),
         unhex("5468697320697320612074657374207573696e672061206c6172676572207468616e20626c"
               "6f636b2d73697a65206b657920616e642061206c6172676572207468616e20626c6f636b2d"
               "73697a6520646174612e20546865206b6579206e6565647320746f20626520686173686564"
               "206265666f7265206265696e6720757365642062792074686520484d414320616c676f7269"
               "74686d2e"),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and message",
         {},
         {},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(crypto::hmac_sha256(c.key, c.data)), c.mac) << c.name;
    }
}

// RFC 5869 appendix A, test cases 1-3 (case 3 has no salt).
TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        const char* name;
        Bytes ikm;
        std::optional<Bytes> salt;
        Bytes info;
        std::size_t length;
        const char* okm;
    };
    Bytes ikm2, salt2, info2;
    for (int i = 0x00; i <= 0x4f; ++i) ikm2.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0x60; i <= 0xaf; ++i) salt2.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0xb0; i <= 0xff; ++i) info2.push_back(static_cast<std::uint8_t>(i));
    const std::vector<Case> cases = {
        {"case 1", Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"),
         unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", ikm2, salt2, info2, 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
         "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3 (no salt)",
         Bytes(22, 0x0b),
         std::nullopt,
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"case 3 (empty salt)",
         Bytes(22, 0x0b),
         Bytes{},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        std::optional<crypto::ByteView> salt;
        if (c.salt) salt = crypto::ByteView(*c.salt);
        EXPECT_EQ(hex(crypto::hkdf_sha256(c.ikm, salt, c.info, c.length)), c.okm) << c.name;
    }
}

TEST(HkdfSha256, OutputLengthLimit) {
    EXPECT_EQ(crypto::hkdf_sha256(view("k"), std::nullopt, {}, 8160).size(), 8160u);
    EXPECT_EQ(error_text([] { crypto::hkdf_sha256(view("k"), std::nullopt, {}, 8161); }),
              "HKDF-SHA256 output limited to 8160 bytes");
}

// RFC 7914 section 11 gives PBKDF2-HMAC-SHA256 vectors.
TEST(Pbkdf2, Rfc7914Vectors) {
    EXPECT_EQ(hex(crypto::pbkdf2_hmac_sha256(view("passwd"), view("salt"), 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(hex(crypto::pbkdf2_hmac_sha256(view("Password"), view("NaCl"), 80000, 64)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    EXPECT_EQ(error_text([] { crypto::pbkdf2_hmac_sha256(view("p"), view("s"), 0, 32); }),
              "PBKDF2-HMAC-SHA256 failed: iteration count must be positive");
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
    EXPECT_TRUE(crypto::constant_time_equal(view("abc"), view("abc")));
    EXPECT_TRUE(crypto::constant_time_equal(view(""), view("")));
    EXPECT_FALSE(crypto::constant_time_equal(view("abc"), view("abd")));
    EXPECT_FALSE(crypto::constant_time_equal(view("abc"), view("abcd")));
}

TEST(RandomBytes, FreshEachCall) {
    EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
    EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

class Sealing : public ::testing::Test {
  protected:
    const std::string secret = "correct horse battery staple";
    const std::string label = "acme-account-v1";
    const std::string plaintext = "{\"kid\":\"https://acme.example/acct/1\"}";
};

TEST_F(Sealing, RoundTripAndLayout) {
    const Bytes sealed = crypto::encrypt_aes256gcm(view(secret), view(label), view(plaintext));
    ASSERT_EQ(sealed.size(), plaintext.size() + 28);
    EXPECT_EQ(crypto::to_string(crypto::decrypt_aes256gcm(view(secret), view(label), sealed)),
              plaintext);
    // A fresh nonce every time: sealing twice never gives the same blob.
    EXPECT_NE(sealed, crypto::encrypt_aes256gcm(view(secret), view(label), view(plaintext)));
    // Empty plaintext seals to exactly nonce + tag and opens again.
    const Bytes empty = crypto::encrypt_aes256gcm(view(secret), view(label), {});
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_TRUE(crypto::decrypt_aes256gcm(view(secret), view(label), empty).empty());
}

TEST_F(Sealing, LayoutIsNonceCiphertextTagUnderHkdfKey) {
    // Open the blob by hand: HKDF key with no salt and the label as info,
    // nonce first, tag last, no associated data.
    const Bytes sealed = crypto::encrypt_aes256gcm(view(secret), view(label), view(plaintext));
    const Bytes key = crypto::hkdf_sha256(view(secret), std::nullopt, view(label), 32);
    const crypto::ByteView blob(sealed);
    EXPECT_EQ(
        crypto::to_string(crypto::aes256gcm_decrypt(key, blob.first(12), {}, blob.subspan(12))),
        plaintext);
}

TEST_F(Sealing, RefusesEveryAlteration) {
    const Bytes sealed = crypto::encrypt_aes256gcm(view(secret), view(label), view(plaintext));
    const std::string prefix = "AES-256-GCM decrypt failed: ";
    struct Case {
        const char* name;
        std::string secret;
        std::string label;
        Bytes blob;
    };
    std::vector<Case> cases = {
        {"wrong secret", "another passphrase", label, sealed},
        {"wrong label", secret, "dns-provider-config-v1", sealed},
        {"truncated by one byte", secret, label, Bytes(sealed.begin(), sealed.end() - 1)},
    };
    for (std::size_t pos : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
        Bytes flipped = sealed;
        flipped[pos] ^= 0x01;
        cases.push_back({"flipped byte", secret, label, flipped});
    }
    for (const auto& c : cases) {
        const std::string text =
            error_text([&] { crypto::decrypt_aes256gcm(view(c.secret), view(c.label), c.blob); });
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.name << ": " << text;
        EXPECT_GT(text.size(), prefix.size()) << c.name;
    }
}

TEST_F(Sealing, TooShortInput) {
    for (std::size_t n : {0, 1, 27}) {
        EXPECT_EQ(
            error_text([&] { crypto::decrypt_aes256gcm(view(secret), view(label), Bytes(n)); }),
            "ciphertext too short (need at least 28 bytes)")
            << n;
    }
    // 28 bytes is long enough to be tried; it then fails on the tag.
    EXPECT_EQ(error_text([&] {
                  crypto::decrypt_aes256gcm(view(secret), view(label), Bytes(28));
              }).rfind("AES-256-GCM decrypt failed: ", 0),
              0u);
}

}  // namespace
