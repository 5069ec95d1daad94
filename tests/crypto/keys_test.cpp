#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>

#include "core/error.hpp"
#include "crypto/error_text.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace {

using crypto_test::error_text;

using crypto::view;

TEST(Pkcs8, EncryptedRoundTripForEveryKeyKind) {
    struct Case {
        const char* name;
        crypto::PKey key;
    };
    Case cases[] = {
        {"P-256", crypto::generate_ec_key(crypto::EcCurve::P256)},
        {"P-384", crypto::generate_ec_key(crypto::EcCurve::P384)},
        {"RSA-2048", crypto::generate_rsa_key(2048)},
    };
    for (const auto& c : cases) {
        const std::string pem = crypto::encrypt_private_key_pem(c.key.get(), "ca passphrase");
        EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << c.name;
        const auto back = crypto::decrypt_private_key_pem(pem, "ca passphrase");
        EXPECT_TRUE(crypto::same_public_key(back.get(), c.key.get())) << c.name;
    }
}

TEST(Pkcs8, UsesAes256CbcUnderPbes2) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const std::string pem = crypto::encrypt_private_key_pem(key.get(), "pw");
    // Read the EncryptedPrivateKeyInfo back and look at its algorithm.
    auto bio = crypto::memory_bio(pem);
    X509_SIG* p8 = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(p8, nullptr);
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(p8, &alg, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&oid, &ptype, &pval, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_pbes2);
    ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
    auto* pbe2 = static_cast<PBE2PARAM*>(
        ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(PBE2PARAM)));
    ASSERT_NE(pbe2, nullptr);
    EXPECT_EQ(OBJ_obj2nid(pbe2->encryption->algorithm), NID_aes_256_cbc);
    PBE2PARAM_free(pbe2);
    X509_SIG_free(p8);
}

TEST(Pkcs8, WrongPassphraseAndDamagedTextFailAlike) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const std::string pem = crypto::encrypt_private_key_pem(key.get(), "right");
    std::string damaged = pem;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    const std::string prefix = "failed to decrypt private key: ";
    for (const auto& [text, pass] :
         {std::pair{pem, std::string("wrong")}, std::pair{pem, std::string("")},
          std::pair{damaged, std::string("right")},
          std::pair{std::string("not a pem"), std::string("right")}}) {
        const std::string err =
            error_text([&, &t = text, &p = pass] { crypto::decrypt_private_key_pem(t, p); });
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    }
}

TEST(Pkcs8, PassphraseIsTakenByLengthNotUpToNul) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const std::string pass("ab\0cd", 5);
    const std::string pem = crypto::encrypt_private_key_pem(key.get(), pass);
    EXPECT_NO_THROW(crypto::decrypt_private_key_pem(pem, pass));
    EXPECT_THROW(crypto::decrypt_private_key_pem(pem, "ab"), core::Error);
}

TEST(Pkcs8, PlainReaderRefusesEncryptedKeyWithoutPrompting) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const std::string plain = crypto::private_key_to_pem(key.get());
    EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_TRUE(crypto::same_public_key(crypto::private_key_from_pem(plain).get(), key.get()));
    EXPECT_THROW(crypto::private_key_from_pem(crypto::encrypt_private_key_pem(key.get(), "secret")),
                 core::Error);
}

TEST(Keys, CurveAndPublicKeyForms) {
    const auto p256 = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto p384 = crypto::generate_ec_key(crypto::EcCurve::P384);
    const auto rsa = crypto::generate_rsa_key(2048);
    EXPECT_EQ(crypto::ec_curve_of(p256.get()), crypto::EcCurve::P256);
    EXPECT_EQ(crypto::ec_curve_of(p384.get()), crypto::EcCurve::P384);
    EXPECT_EQ(crypto::ec_curve_of(rsa.get()), std::nullopt);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
    const auto pub = crypto::public_key_from_pem(crypto::public_key_pem(p256.get()));
    EXPECT_TRUE(crypto::same_public_key(pub.get(), p256.get()));
    EXPECT_FALSE(crypto::same_public_key(p256.get(), p384.get()));
    EXPECT_EQ(crypto::public_key_der(p256.get()).size(), 91u);  // P-256 SPKI
}

TEST(Es256, SignAndVerify) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto pub = crypto::public_key_from_pem(crypto::public_key_pem(key.get()));
    const std::string payload = R"({"policy":1})";
    const crypto::Bytes sig = crypto::sign_es256(key.get(), view(payload));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(crypto::verify_es256(pub.get(), view(payload), sig));

    const auto other = crypto::generate_ec_key(crypto::EcCurve::P256);
    crypto::Bytes flipped = sig;
    flipped[63] ^= 1;
    EXPECT_FALSE(crypto::verify_es256(pub.get(), view(R"({"policy":2})"), sig));
    EXPECT_FALSE(crypto::verify_es256(pub.get(), view(payload), flipped));
    EXPECT_FALSE(crypto::verify_es256(other.get(), view(payload), sig));
    EXPECT_FALSE(crypto::verify_es256(pub.get(), view(payload), crypto::ByteView(sig).first(63)));
}

// A payload signed in parts, empty ones among them, verifies as the whole.
TEST(Es256, PartsAreSignedAsTheirConcatenation) {
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto pub = crypto::public_key_from_pem(crypto::public_key_pem(key.get()));
    const std::string big(100000, 'p');
    const std::vector<crypto::ByteView> parts = {
        view("{\"policies\":["), view(""), view(big), view(","), view(big), view("]}")};
    const auto sig = crypto::sign_es256(key.get(), parts);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(
        crypto::verify_es256(pub.get(), view("{\"policies\":[" + big + "," + big + "]}"), sig));
    EXPECT_FALSE(crypto::verify_es256(pub.get(), view("{\"policies\":[" + big + "]}"), sig));
    EXPECT_TRUE(crypto::verify_es256(
        pub.get(), view(""), crypto::sign_es256(key.get(), std::vector<crypto::ByteView>{})));
}

TEST(Es256, RefusesKeysOtherThanP256) {
    const auto p384 = crypto::generate_ec_key(crypto::EcCurve::P384);
    EXPECT_EQ(error_text([&] { crypto::sign_es256(p384.get(), view("x")); }),
              "ES256 needs a P-256 key");
}

TEST(Es256, ComponentIsLeftPaddedAndBounded) {
    crypto::Bn small(BN_new());
    BN_set_word(small.get(), 0x0102);
    const crypto::Bytes padded = crypto::es256_component(small.get());
    ASSERT_EQ(padded.size(), 32u);
    EXPECT_EQ(padded[29], 0);
    EXPECT_EQ(padded[30], 1);
    EXPECT_EQ(padded[31], 2);

    crypto::Bn big(BN_new());
    BN_set_bit(big.get(), 256);  // 33 bytes
    EXPECT_EQ(error_text([&] { crypto::es256_component(big.get()); }),
              "ES256 signature component is 33 bytes; expected ≤ 32");
}

}  // namespace
