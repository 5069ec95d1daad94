/*
 * Checks three text conversions without a server or a database: certificate usage names, the
 * SPIFFE trust domain, and the login redirect. The trust domain test changes the environment of
 * the whole process and expects each call to see the new value, so the function must not remember
 * an earlier one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/identity.hpp"
#include "auth/middleware.hpp"
#include "auth/spiffe.hpp"
#include "core/error.hpp"

using auth::identity::CertUsage;

TEST(CertUsage, TextFormsAndExtendedKeyUsages) {
    EXPECT_EQ(auth::identity::eku(auth::identity::from_str("client_mtls")),
              (std::vector<std::string>{"clientAuth"}));
    EXPECT_EQ(auth::identity::eku(auth::identity::from_str("server_tls")),
              (std::vector<std::string>{"serverAuth"}));
    EXPECT_EQ(auth::identity::eku(auth::identity::from_str("mtls_both")),
              (std::vector<std::string>{"clientAuth", "serverAuth"}));
    // Only the exact spelling counts, and the message repeats the input unchanged. ADD_FAILURE is
    // reached when from_str returns instead of throwing.
    for (const char* bad : {"MTLS_BOTH", " mtls_both", "mtls_both ", ""}) {
        try {
            auth::identity::from_str(bad);
            ADD_FAILURE() << bad;
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown cert usage: ") + bad);
        }
    }
}

TEST(Spiffe, TrustDomainFromTheEnvironmentEvenWhenEmptyButNeverFromBrokenText) {
    ::unsetenv("SPIFFE_TRUST_DOMAIN");
    EXPECT_EQ(auth::spiffe::trust_domain(), "korvane.local");
    ::setenv("SPIFFE_TRUST_DOMAIN", "", 1);
    EXPECT_EQ(auth::spiffe::trust_domain(), "");
    ::setenv("SPIFFE_TRUST_DOMAIN", "prod.example", 1);
    EXPECT_EQ(auth::spiffe::trust_domain(), "prod.example");
    ::setenv("SPIFFE_TRUST_DOMAIN", " spaced.example ", 1);  // not trimmed
    EXPECT_EQ(auth::spiffe::trust_domain(), " spaced.example ");
    ::setenv("SPIFFE_TRUST_DOMAIN", "b\xfcro.example", 1);  // Latin-1, not UTF-8
    // A lone 0xFC byte is not valid UTF-8, so the default is used as if the variable were unset.
    // The same letter as C3 BC is kept.
    EXPECT_EQ(auth::spiffe::trust_domain(), "korvane.local");
    ::setenv("SPIFFE_TRUST_DOMAIN", "b\xc3\xbcro.example", 1);
    EXPECT_EQ(auth::spiffe::trust_domain(), "b\xc3\xbcro.example");
    ::unsetenv("SPIFFE_TRUST_DOMAIN");
}

TEST(Guards, LoginRedirectEncodesThePath) {
    using auth::middleware::login_redirect_location;
    // The root path needs no `next`.
    EXPECT_EQ(login_redirect_location("/"), "/login");
    EXPECT_EQ(login_redirect_location("/manage/abc-1"), "/login?next=%2Fmanage%2Fabc-1");
    EXPECT_EQ(login_redirect_location("/a b/~x_y.z"), "/login?next=%2Fa%20b%2F~x_y.z");
    // Encoding goes byte by byte, so one two-byte letter gives two escapes.
    EXPECT_EQ(login_redirect_location("/é"), "/login?next=%2F%C3%A9");
}
