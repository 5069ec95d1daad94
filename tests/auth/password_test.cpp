#include <gtest/gtest.h>

#include <string>

#include "auth/password.hpp"
#include "core/error.hpp"

using auth::Argon2Hasher;
using auth::Pbkdf2Hasher;
using auth::password::verify_password_fips;
using auth::password::verify_password_standard;

namespace {

std::string error_of(bool (*fn)(std::string_view, std::string_view), const std::string& stored) {
    try {
        fn("pw", stored);
    } catch (const core::Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(Password, HashesHaveTheirLayoutsAndVerifyInTheRightModes) {
    const Argon2Hasher argon;
    const Pbkdf2Hasher pbkdf2;
    const auto a1 = argon.hash_password("correct horse");
    const auto a2 = argon.hash_password("correct horse");
    EXPECT_EQ(a1.size(), 97u);
    EXPECT_EQ(a1.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
    EXPECT_NE(a1, a2);  // random salt
    const auto p1 = pbkdf2.hash_password("correct horse");
    EXPECT_EQ(p1.size(), 91u);
    EXPECT_EQ(p1.rfind("$pbkdf2-sha256$600000$", 0), 0u);
    EXPECT_NE(p1, pbkdf2.hash_password("correct horse"));

    EXPECT_TRUE(verify_password_standard("correct horse", a1));
    EXPECT_FALSE(verify_password_standard("wrong horse", a1));
    EXPECT_TRUE(verify_password_standard("correct horse", p1));  // back from strict mode
    EXPECT_FALSE(verify_password_standard("wrong horse", p1));
    EXPECT_TRUE(verify_password_fips("correct horse", p1));
    EXPECT_FALSE(verify_password_fips("wrong horse", p1));
    EXPECT_TRUE(argon.verify_password("correct horse", p1));
    EXPECT_TRUE(pbkdf2.verify_password("correct horse", p1));
}

TEST(Password, DummyHashesCostAVerificationAndMatchNothing) {
    EXPECT_EQ(auth::password::kDummyArgon2.size(), 97u);
    EXPECT_EQ(auth::password::kDummyPbkdf2.size(), 91u);
    EXPECT_FALSE(verify_password_standard("", auth::password::kDummyArgon2));
    EXPECT_FALSE(verify_password_fips("x", auth::password::kDummyPbkdf2));
}

TEST(Password, StoredFormsThatCannotBeVerified) {
    // Known iteration count of 1 keeps the table fast; the count is taken from the text.
    const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        std::string stored;
        std::string standard, fips;
    };
    const std::string refusal =
        "refusing to verify an argon2 password hash in strict mode; run `korvane-ostrel "
        "prepare-fips-password --username <user>` while in standard mode to rewrite it as "
        "PBKDF2-SHA256";
    const Case cases[] = {
        {"!nologin", "unrecognized password hash format", "unrecognized password hash format"},
        {"", "unrecognized password hash format", "unrecognized password hash format"},
        {"plaintext-password", "unrecognized password hash format",
         "unrecognized password hash format"},
        {std::string(auth::password::kDummyArgon2), "(no error)", refusal},
        {"$argon2id$v=19$garbage", "invalid argon2 hash: Decoding failed", refusal},
        {"$pbkdf2-sha256$1$" + salt, "invalid pbkdf2 hash format", "invalid pbkdf2 hash format"},
        {"$pbkdf2-sha256$1$" + salt + "$" + key + "$x", "invalid pbkdf2 hash format",
         "invalid pbkdf2 hash format"},
        {"$pbkdf2-sha256$-1$" + salt + "$" + key, "invalid iteration count",
         "invalid iteration count"},
        {"$pbkdf2-sha256$1e3$" + salt + "$" + key, "invalid iteration count",
         "invalid iteration count"},
        {"$pbkdf2-sha256$+1$" + salt + "$" + key, "(no error)", "(no error)"},
        {"$pbkdf2-sha256$1$AAAA*AAA$" + key, "invalid salt base64: not padded standard Base64",
         "invalid salt base64: not padded standard Base64"},
        // A key shorter than 32 bytes (empty matches every password) is refused.
        {"$pbkdf2-sha256$1$" + salt + "$AAAA", "invalid key base64: key shorter than 32 bytes",
         "invalid key base64: key shorter than 32 bytes"},
        {"$pbkdf2-sha256$1$" + salt + "$", "invalid key base64: key shorter than 32 bytes",
         "invalid key base64: key shorter than 32 bytes"},
        {"$pbkdf2-sha256$1$" + salt + "$AAA", "invalid key base64: not padded standard Base64",
         "invalid key base64: not padded standard Base64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(&verify_password_standard, c.stored), c.standard) << c.stored;
        EXPECT_EQ(error_of(&verify_password_fips, c.stored), c.fips) << c.stored;
    }
}

TEST(Password, Pbkdf2WithAnotherIterationCountVerifiesWithThatCount) {
    // RFC 7914 section 11 vector: P="passwd", S="salt", c=1, dkLen=64.
    const std::string stored =
        "$pbkdf2-sha256$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLxJypzM8Xm2RZkWZLOdd+"
        "8xfHG4RbHjC9UJESBB06GXgw==";
    EXPECT_TRUE(verify_password_fips("passwd", stored));
    EXPECT_FALSE(verify_password_fips("passwe", stored));
}
