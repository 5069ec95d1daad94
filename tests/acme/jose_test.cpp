// JWS, thumbprint, EAB and the small protocol readers.
#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include <nlohmann/json.hpp>

#include "acme/jose.hpp"
#include "acme/protocol.hpp"
#include "core/encoding.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace {

// Decodes unpadded base64url. Bad input is recorded as a non-fatal failure and yields an empty
// string, because a fatal ASSERT cannot be used in a function that returns a value.
std::string unb64(const std::string& text) {
    auto bytes = core::base64_decode(text, core::kBase64UrlNoPad);
    EXPECT_TRUE(bytes) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Jws, FlattenedEs256VerifiesUnderTheAccountKey) {
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    nlohmann::ordered_json header;
    header["alg"] = "ES256";
    header["kid"] = "https://ca.test/acct/1";
    header["nonce"] = "n-1";
    header["url"] = "https://ca.test/new-order";
    const auto text = acme::sign_es256_jws(key.get(), header, R"({"a":1})");
    // Parsed as ordered_json because the next checks look at member order: plain json sorts its
    // keys and would put "payload" ahead of "protected".
    const auto body = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body.begin().key(), "protected");
    EXPECT_EQ(unb64(body["protected"]),
              R"({"alg":"ES256","kid":"https://ca.test/acct/1","nonce":"n-1","url":"https://ca.test/new-order"})");
    EXPECT_EQ(unb64(body["payload"]), R"({"a":1})");
    const auto sig = core::base64_decode(body["signature"].get<std::string>(), core::kBase64UrlNoPad);
    ASSERT_TRUE(sig);
    // The JWS form of an ES256 signature is r and s as 32 bytes each, back to back, not the
    // variable-length DER that OpenSSL produces.
    ASSERT_EQ(sig->size(), 64u);
    // The signature covers the encoded parts joined by a dot, so the input is built from the
    // base64url text and not from the decoded JSON.
    const std::string input =
        body["protected"].get<std::string>() + "." + body["payload"].get<std::string>();
    EXPECT_TRUE(crypto::verify_es256(key.get(), crypto::view(input), *sig));
    // POST-as-GET has an empty payload part.
    EXPECT_EQ(nlohmann::json::parse(acme::sign_es256_jws(key.get(), header, ""))["payload"], "");
}

TEST(Jws, ThumbprintIsTheDigestOfTheCanonicalJwk) {
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    // The public point read independently: 04 ‖ x ‖ y.
    unsigned char point[65];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point, &len),
              1);
    ASSERT_EQ(len, 65u);
    const std::string x = acme::b64url(crypto::ByteView(point + 1, 32));
    const std::string y = acme::b64url(crypto::ByteView(point + 33, 32));
    // The thumbprint hashes this exact text, so member order (crv, kty, x, y) and the absence of
    // spaces are part of the contract; any change in how jwk_of serialises would give another
    // digest.
    const std::string canonical =
        R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
    EXPECT_EQ(acme::jwk_of(key.get()).dump(), canonical);
    const auto digest = crypto::sha256(crypto::view(canonical));
    EXPECT_EQ(acme::jwk_thumbprint(key.get()), acme::b64url(crypto::ByteView(digest)));
    // The TXT value takes a second hash: the token, a dot and the already encoded thumbprint are
    // digested together, then encoded again.
    const auto auth = crypto::sha256(crypto::view("tok." + acme::jwk_thumbprint(key.get())));
    EXPECT_EQ(acme::dns01_txt_value("tok", key.get()), acme::b64url(crypto::ByteView(auth)));

    // Only the EC form is supported, so an RSA key has to be refused with an error and not turned
    // into some other JWK.
    auto rsa = crypto::generate_rsa_key(2048);
    EXPECT_THROW(acme::jwk_of(rsa.get()), core::Error);
}

// The binding is a nested JWS whose payload is the account's public JWK, authenticated with the
// shared HMAC key and not the account key. Its protected header carries no nonce, and the exact
// string comparison pins that.
TEST(Jws, ExternalAccountBindingIsHs256OverTheAccountJwk) {
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto jwk = acme::jwk_of(key.get());
    const crypto::Bytes hmac{1, 2, 3, 4, 5};
    const auto eab = acme::eab_binding("kid-1", hmac, jwk, "https://ca.test/new-acct");
    EXPECT_EQ(unb64(eab["protected"]),
              R"({"alg":"HS256","kid":"kid-1","url":"https://ca.test/new-acct"})");
    EXPECT_EQ(unb64(eab["payload"]), jwk.dump());
    // Recomputed over the encoded parts taken from the result, so the check covers the same bytes
    // a CA would authenticate.
    const auto mac = crypto::hmac_sha256(
        hmac, crypto::view(eab["protected"].get<std::string>() + "." +
                           eab["payload"].get<std::string>()));
    EXPECT_EQ(eab["signature"], acme::b64url(crypto::ByteView(mac)));
}

// Builds a DER signature from chosen big-endian r and s values, so that lengths a real signing
// rarely yields can be tested at will.
crypto::Bytes der_signature(const crypto::Bytes& r, const crypto::Bytes& s) {
    crypto::EcdsaSig sig(ECDSA_SIG_new());
    // set0 hands both BIGNUMs over to the signature object, so they must not be freed here as
    // well.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is copied
    // out and released with OPENSSL_free.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    crypto::Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

TEST(Jws, RawSignatureLeftPadsAndRefusesOversizedParts) {
    // r31 is one byte short, so it needs a leading zero: raw[0] is 0, raw[1] is the first 0x7f,
    // and s fills raw[32] to raw[63]. r33 starts with a nonzero byte, so it really needs 33 bytes
    // and cannot be trimmed to fit.
    const crypto::Bytes r31(31, 0x7f), s32(32, 0x11), r33(33, 0x22);
    const auto raw = acme::raw_es256_signature(der_signature(r31, s32));
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 0x7f);
    EXPECT_EQ(raw[63], 0x11);
    try {
        acme::raw_es256_signature(der_signature(r33, s32));
        // FAIL returns from the test instead of throwing, so the catch below sees only errors from
        // the call under test.
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "ES256 signature component too large");
    }
    const crypto::Bytes junk{0x30, 0x01, 0x00};
    try {
        acme::raw_es256_signature(junk);
        FAIL();
    } catch (const core::Error& e) {
        // Only the prefix is compared, so the text after it is free to vary.
        EXPECT_EQ(std::string(e.what()).rfind("decode DER ECDSA signature: ", 0), 0u) << e.what();
    }
}

TEST(Protocol, NonceAndRetryAfterReaders) {
    // A tab is accepted, while an empty nonce, the DEL character and bytes outside ASCII are
    // refused.
    EXPECT_TRUE(acme::valid_nonce("abc-_DEF\t1"));
    EXPECT_FALSE(acme::valid_nonce(""));
    EXPECT_FALSE(acme::valid_nonce("abc\x7f"));
    EXPECT_FALSE(acme::valid_nonce("ab\xc3\xa9"));

    // Both header forms are read, a number of seconds or an HTTP date. Surrounding blanks are
    // ignored, and a date already past gives zero, not a negative wait.
    EXPECT_EQ(acme::parse_retry_after("7"), std::chrono::seconds(7));
    EXPECT_EQ(acme::parse_retry_after(" 0 "), std::chrono::seconds(0));
    EXPECT_EQ(acme::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::chrono::seconds(0));
    const auto future = acme::parse_retry_after("Fri, 31 Dec 2100 23:59:59 GMT");
    ASSERT_TRUE(future);
    EXPECT_GT(future->count(), 0);
    // A date past the nanosecond clock's last year is as far off as it says.
    const auto last = acme::parse_retry_after("Fri, 31 Dec 9999 23:59:59 GMT");
    ASSERT_TRUE(last);
    const auto now_secs = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // 253402300799 is the same 9999 date in Unix seconds. A signed 64-bit nanosecond count ends in
    // 2262, so going through one would overflow. The tolerance of 5 seconds covers the time
    // between the parse and this clock reading.
    EXPECT_NEAR(static_cast<double>(last->count()),
                static_cast<double>(253402300799 - now_secs.count()), 5.0);
    EXPECT_EQ(acme::parse_retry_after("Fri, 01 Jan 1700 00:00:00 GMT"), std::chrono::seconds(0));
    // Unreadable, negative and empty values give no result at all, which callers can tell apart
    // from a wait of zero.
    EXPECT_FALSE(acme::parse_retry_after("soon"));
    EXPECT_FALSE(acme::parse_retry_after("-5"));
    EXPECT_FALSE(acme::parse_retry_after(""));
}

TEST(Protocol, CredentialsRoundTripAndErrorsCarryNoExcerpt) {
    acme::Credentials c{"https://ca.test/acct/9", "S3CRETKEYMATERIAL", "https://ca.test/dir",
                        std::nullopt};
    const auto back = acme::parse_credentials(c.to_json());
    EXPECT_EQ(back.id, c.id);
    EXPECT_EQ(back.key_pkcs8, c.key_pkcs8);
    EXPECT_EQ(back.directory, c.directory);
    // Three members and not four: the unset urls is left out of the JSON, not written as null.
    EXPECT_EQ(nlohmann::json::parse(c.to_json()).size(), 3u);

    // "urls" without "directory" is accepted.
    const auto urls = acme::parse_credentials(
        R"({"id":"a","key_pkcs8":"k","directory":null,"urls":{"newNonce":"n"}})");
    // An explicit null directory reads the same as an absent one.
    EXPECT_FALSE(urls.directory);
    ASSERT_TRUE(urls.urls);

    // Each row pairs a bad input with the text its error must contain. Three of them hold the key
    // marker, because a JSON parser's own message can quote the input it stopped at, and that
    // would put key material into logs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":"a","key_pkcs8":"S3CRETKEYMATERIAL")", "invalid JSON at byte"},
        {R"({"id":"a"})", "missing field `key_pkcs8`"},
        {R"({"id":1,"key_pkcs8":"S3CRETKEYMATERIAL"})", "invalid type for `id`"},
        {R"(["S3CRETKEYMATERIAL"])", "invalid type: expected a JSON object"},
    };
    for (const auto& [text, want] : cases) {
        try {
            acme::parse_credentials(text);
            // Non-fatal, so the remaining rows still run when one input is wrongly accepted.
            ADD_FAILURE() << text;
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("S3CRET"), std::string::npos) << e.what();
        }
    }
}

TEST(Protocol, DirectoryNeedsItsCoreUrls) {
    auto d = acme::parse_directory(nlohmann::json::parse(
        R"({"newNonce":"n","newAccount":"a","newOrder":"o","renewalInfo":"r",
            "meta":{"externalAccountRequired":true}})"));
    EXPECT_EQ(d.renewal_info, std::optional<std::string>("r"));
    // revokeCert is absent from the input, so an optional URL stays empty and does not make the
    // parse fail.
    EXPECT_FALSE(d.revoke_cert);
    EXPECT_TRUE(d.external_account_required());
    try {
        // Only newNonce is left out here, so the error has to name that field.
        acme::parse_directory(nlohmann::json::parse(R"({"newAccount":"a","newOrder":"o"})"));
        FAIL();
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "missing field `newNonce`");
    }
}

}  // namespace
