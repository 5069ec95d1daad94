// Certificate facts of certificates made by the openssl tool, not by the CA.
#include <date/date.h>
#include <gtest/gtest.h>

#include "ca/cert_info.hpp"
#include "support.hpp"

using catest::TempDir;

namespace {

// A self-signed certificate made by `openssl req` with the given key
// parameters, subject and extensions.
crypto::X509Ptr openssl_cert(const TempDir& dir, const std::vector<std::string>& newkey,
                             const std::string& subject, const std::vector<std::string>& addext,
                             const std::string& days = "30") {
    // With -x509 the tool writes a self-signed certificate instead of a request, and -nodes leaves
    // the key unencrypted so that no passphrase is asked for. The file names are fixed, so a
    // second call in the same directory replaces the first pair; the certificate already returned
    // is a parsed object and does not change.
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-nodes",
                                     "-days",
                                     days,
                                     "-subj",
                                     subject,
                                     "-keyout",
                                     dir.file("key.pem"),
                                     "-out",
                                     dir.file("cert.pem")};
    args.insert(args.end(), newkey.begin(), newkey.end());
    for (const auto& e : addext) {
        // The flag is repeated for each extension, as one -addext takes one value.
        args.push_back("-addext");
        args.push_back(e);
    }
    auto made = catest::openssl(args);
    // A function that returns a value cannot use ASSERT, so a failed run is recorded here with the
    // tool's output and the function goes on to read the file.
    EXPECT_EQ(made.status, 0) << made.out;
    return crypto::x509_from_pem(dir.read("cert.pem"));
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int mi, int s) {
    // sys_days counts from midnight UTC, so the result does not depend on the time zone of the
    // machine running the test.
    return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
}

}  // namespace

TEST(CertificateInfo, NamesSansAndCaFlag) {
    TempDir dir;
    // The comma inside the CN checks that the subject is printed without escaping, and the IP
    // address between two DNS names checks what the SAN list leaves out.
    auto cert = openssl_cert(dir, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"},
                             "/CN=db, primary/O=Korvane",
                             {"subjectAltName=DNS:a.internal,IP:10.0.0.1,DNS:b.internal",
                              "basicConstraints=critical,CA:TRUE"});
    const auto info = ca::extract_cert_info(cert.get());
    // Certificate order, values unescaped.
    EXPECT_EQ(info.subject, "CN=db, primary, O=Korvane");
    EXPECT_EQ(info.issuer, info.subject);
    EXPECT_EQ(info.sans, (std::vector<std::string>{"a.internal", "b.internal"}));
    EXPECT_EQ(info.key_type, "EC");
    EXPECT_EQ(info.key_bits, 384u);
    EXPECT_EQ(info.signature_algorithm, "ecdsa-with-SHA256");
    EXPECT_TRUE(info.is_ca);
    // A SHA-256 digest has 32 bytes, so 64 hex digits plus 31 separators make 95 characters.
    EXPECT_EQ(info.fingerprint.size(), 95u);
    auto fp =
        catest::openssl({"x509", "-in", dir.file("cert.pem"), "-noout", "-fingerprint", "-sha256"});
    // Finding the value verbatim in the tool's output also fixes its letter case and its
    // separators, which the length alone would not.
    EXPECT_NE(fp.out.find(info.fingerprint), std::string::npos) << fp.out;
    EXPECT_EQ(core::seconds_between(info.not_before, info.not_after), 30 * 86400);

    struct Case {
        const char* what;
        std::vector<std::string> addext;
        bool is_ca;
    };
    // Each row is one way a certificate can state, or fail to state, that it is a CA. A path
    // length of 0 limits what may stand below the CA but does not take the CA flag away.
    const Case cases[] = {
        {"basicConstraints without cA", {"basicConstraints=CA:FALSE"}, false},
        {"no basicConstraints", {}, false},
        {"cA with a path length", {"basicConstraints=critical,CA:TRUE,pathlen:0"}, true},
    };
    for (const auto& c : cases) {
        // -addext cannot drop the tool's own defaults, so start from an empty config.
        dir.write("empty.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
        std::vector<std::string> args = {"req",
                                         "-x509",
                                         "-nodes",
                                         "-config",
                                         dir.file("empty.cnf"),
                                         "-subj",
                                         "/CN=x",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-keyout",
                                         dir.file("k.pem"),
                                         "-out",
                                         dir.file("c.pem")};
        for (const auto& e : c.addext) {
            args.push_back("-addext");
            args.push_back(e);
        }
        auto made = catest::openssl(args);
        ASSERT_EQ(made.status, 0) << made.out;
        auto x = crypto::x509_from_pem(dir.read("c.pem"));
        EXPECT_EQ(ca::check_is_ca(x.get()), c.is_ca) << c.what;
        // None of these certificates has a subjectAltName, so a missing extension must give an
        // empty list and not an error.
        EXPECT_TRUE(ca::extract_cert_info(x.get()).sans.empty()) << c.what;
    }
}

TEST(CertificateInfo, KeyKinds) {
    TempDir dir;
    struct Case {
        std::vector<std::string> newkey;
        const char* type;
        std::uint32_t bits;
    };
    // A key that is neither EC nor RSA is still described, as "Unknown" with 0 bits, so the
    // Ed25519 row must not make the extraction fail.
    const Case cases[] = {
        {{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "EC", 256},
        {{"-newkey", "rsa:4096"}, "RSA", 4096},
        {{"-newkey", "ed25519"}, "Unknown", 0},
    };
    for (const auto& c : cases) {
        auto cert = openssl_cert(dir, c.newkey, "/CN=k", {});
        const auto info = ca::extract_cert_info(cert.get());
        EXPECT_EQ(info.key_type, c.type) << c.type;
        EXPECT_EQ(info.key_bits, c.bits) << c.type;
    }
}

TEST(CertificateInfo, SerialNameAndTimeForms) {
    crypto::Asn1Integer serial(ASN1_INTEGER_new());
    ASSERT_EQ(ASN1_INTEGER_set(serial.get(), 0x0A1B), 1);
    // Every byte prints as two digits, so the leading zero of 0x0A stays and the result is 0A1B,
    // not A1B.
    EXPECT_EQ(ca::serial_hex(serial.get()), "0A1B");

    // An entry with a zero byte is shown as unreadable; its neighbours print.
    crypto::X509Name name(X509_NAME_new());
    const unsigned char bad[] = {'a', 0, 'b'};
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("ok"), -1, -1, 0),
              1);
    // The length 3 is passed explicitly so that the zero byte gets into the entry; the neighbours
    // pass -1 and are measured as C strings. The plain UTF8String type stores the bytes as they
    // are given.
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "OU", V_ASN1_UTF8STRING, bad, 3, -1, 0), 1);
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("K"), -1, -1, 0),
              1);
    EXPECT_EQ(ca::format_x509_name(name.get()),
              "CN=ok, OU=<unreadable: X.509 name contains an interior NUL byte and was refused>, "
              "O=K");
    crypto::X509Name empty(X509_NAME_new());
    EXPECT_EQ(ca::format_x509_name(empty.get()), "");

    struct Case {
        const char* text;
        std::chrono::system_clock::time_point want;
    };
    // The two-digit year of a UTCTime has a pivot: 49 means 2049, while 50 would mean 1950, so
    // 2050 needs the four-digit form. The last row shows that the four-digit form is also read for
    // a year before 2050.
    const Case cases[] = {
        {"490105123456Z", utc(2049, 1, 5, 12, 34, 56)},    // UTCTime, single-digit day
        {"20500105123456Z", utc(2050, 1, 5, 12, 34, 56)},  // GeneralizedTime
        {"20261231235959Z", utc(2026, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        ASN1_TIME* t = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string(t, c.text), 1) << c.text;
        EXPECT_EQ(ca::asn1_to_datetime(t), c.want) << c.text;
        ASN1_TIME_free(t);
    }
}
