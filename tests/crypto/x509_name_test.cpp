#include "crypto/x509_name.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/openssl.hpp"

namespace {

namespace xn = crypto::x509_name;

struct Entry {
    const char* field;
    int type;  // ASN.1 string type; stored as given, without conversion
    std::string bytes;
    int set = 0;  // 1 joins the previous RDN (multi-valued)
};

crypto::X509Name make_name(const std::vector<Entry>& entries) {
    crypto::X509Name name(X509_NAME_new());
    for (const auto& e : entries) {
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), e.field, e.type,
                                             reinterpret_cast<const unsigned char*>(e.bytes.data()),
                                             static_cast<int>(e.bytes.size()), -1, e.set),
                  1);
    }
    return name;
}

constexpr int U = V_ASN1_UTF8STRING;

// A name built from `entries` and what the function under test gives for it.
struct NameCase {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;
};

const std::string kNul = "X.509 name contains an interior NUL byte and was refused";
const std::string kUtf8 = "X.509 name is not valid UTF-8 and was refused";

std::string cn_or_error(const X509_NAME* name) {
    try {
        auto cn = xn::common_name(name);
        return cn ? "=" + *cn : "<none>";
    } catch (const xn::NameError& e) {
        return e.what();
    }
}

TEST(X509Name, CommonNameCases) {
    const std::vector<NameCase> cases = {
        {"plain", {{"CN", U, "vesko-01.example.net"}}, "=vesko-01.example.net"},
        {"no common name", {{"O", U, "Example"}}, "<none>"},
        {"empty name", {}, "<none>"},
        {"first of several", {{"CN", U, "first"}, {"O", U, "x"}, {"CN", U, "second"}}, "=first"},
        {"after other fields", {{"C", V_ASN1_PRINTABLESTRING, "DE"}, {"CN", U, "host"}}, "=host"},
        {"UTF-8 kept", {{"CN", U, "M\xc3\xbcller"}}, "=M\xc3\xbcller"},
        {"interior NUL", {{"CN", U, std::string("evil\0.example.com", 17)}}, kNul},
        {"trailing NUL", {{"CN", U, std::string("host\0", 5)}}, kNul},
        {"invalid byte", {{"CN", U, "bad\xff"}}, kUtf8},
        {"overlong slash", {{"CN", U, "a\xc0\xaf"}}, kUtf8},
        {"surrogate", {{"CN", U, "\xed\xa0\x80"}}, kUtf8},
        {"truncated sequence", {{"CN", U, "ab\xe2\x82"}}, kUtf8},
        {"BMPString converted",
         {{"CN", V_ASN1_BMPSTRING, std::string("\x00\xe9", 2)}},
         "=\xc3\xa9"},
        {"Latin-1 T61String converted", {{"CN", V_ASN1_T61STRING, "caf\xe9"}}, "=caf\xc3\xa9"},
        {"BMPString NUL",
         {{"CN", V_ASN1_BMPSTRING,
           std::string("\x00"
                       "a\x00\x00",
                       4)}},
         kNul},
        {"first CN refused though second is fine",
         {{"CN", U, "bad\xff"}, {"CN", U, "good"}},
         kUtf8},
        {"bad entry outside the CN is not read", {{"O", U, "bad\xff"}, {"CN", U, "ok"}}, "=ok"},
    };
    for (const auto& c : cases) {
        auto name = make_name(c.entries);
        EXPECT_EQ(cn_or_error(name.get()), c.expected) << c.name;
    }
}

TEST(X509Name, EntryTextReportsReason) {
    auto name = make_name(
        {{"O", V_ASN1_UTF8STRING, std::string("a\0", 2)}, {"OU", V_ASN1_UTF8STRING, "\x80"}});
    try {
        xn::entry_text(X509_NAME_get_entry(name.get(), 0));
        FAIL();
    } catch (const xn::NameError& e) {
        EXPECT_EQ(e.reason(), xn::NameErrorReason::interior_nul);
    }
    try {
        xn::entry_text(X509_NAME_get_entry(name.get(), 1));
        FAIL();
    } catch (const xn::NameError& e) {
        EXPECT_EQ(e.reason(), xn::NameErrorReason::invalid_utf8);
        EXPECT_EQ(std::string(e.what()), kUtf8);
    }
}

TEST(X509Name, Rfc2253) {
    const std::vector<NameCase> cases = {
        {"reverse order",
         {{"C", V_ASN1_PRINTABLESTRING, "DE"}, {"O", U, "Example"}, {"CN", U, "host"}},
         "CN=host,O=Example,C=DE"},
        {"specials escaped",
         {{"O", U, "Acme, Inc."}, {"CN", U, "a+b\"c\\d<e>f;g"}},
         "CN=a\\+b\\\"c\\\\d\\<e\\>f\\;g,O=Acme\\, Inc."},
        {"leading hash and edge spaces",
         {{"CN", U, "#lead"}, {"OU", U, " pad "}},
         "OU=\\ pad\\ ,CN=\\#lead"},
        {"inner hash and space untouched", {{"CN", U, "a #b"}}, "CN=a #b"},
        {"control character as hex",
         {{"CN", U,
           "a\x01"
           "b"}},
         "CN=a\\01b"},
        {"UTF-8 kept", {{"CN", U, "M\xc3\xbcller"}}, "CN=M\xc3\xbcller"},
        {"unreadable entry as hex DER", {{"CN", U, "\xff"}}, "CN=#0C01FF"},
        {"multi-valued RDN entries joined by comma",
         {{"O", U, "X"}, {"CN", U, "a"}, {"UID", U, "7", 1}},
         "UID=7,CN=a,O=X"},
        {"email and domain components",
         {{"DC", V_ASN1_IA5STRING, "net"}, {"emailAddress", V_ASN1_IA5STRING, "ops@x.net"}},
         "emailAddress=ops@x.net,DC=net"},
        {"empty name", {}, ""},
    };
    for (const auto& c : cases) {
        auto name = make_name(c.entries);
        EXPECT_EQ(xn::rfc2253(name.get()), c.expected) << c.name;
    }
}

TEST(X509Name, AgreesWithOpenSslForPlainAsciiNames) {
    auto name = make_name({{"C", V_ASN1_PRINTABLESTRING, "US"},
                           {"ST", V_ASN1_UTF8STRING, "California"},
                           {"O", V_ASN1_UTF8STRING, "Example, LLC"},
                           {"CN", V_ASN1_UTF8STRING, "ostrel.example.com"}});
    auto bio = crypto::memory_bio();
    X509_NAME_print_ex(bio.get(), name.get(), 0, XN_FLAG_RFC2253);
    EXPECT_EQ(xn::rfc2253(name.get()), crypto::bio_text(bio.get()));
}

}  // namespace
