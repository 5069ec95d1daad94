/*
 * Checks how CA keys and certificates are kept on disk and recognised again. Presence is judged
 * from file names alone, while key files are written encrypted, read back and inspected for mode
 * and leftovers. The certificate checks use freshly made CAs or certificates from the openssl
 * tool, which must therefore be installed. Every test that touches files works in a temporary
 * directory of its own, so none depends on another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "support/errors.hpp"

#include "ca/builtin.hpp"
#include "ca/persistence.hpp"
#include "crypto/keys.hpp"
#include "support.hpp"

namespace ps = ca::persistence;
using catest::TempDir;

using testsupport::error_of;
using testsupport::mode_of;
namespace {

// A self-signed certificate over `key`, made by the openssl tool.
std::string self_signed(const TempDir& dir, const std::string& keyfile) {
    // The key file must already exist in dir; the certificate is written beside it with ".crt"
    // added to the name.
    auto r = catest::openssl({"req", "-new", "-x509", "-key", dir.file(keyfile), "-subj", "/CN=t",
                              "-days", "2", "-out", dir.file(keyfile + ".crt")});
    // EXPECT and not ASSERT, because ASSERT macros can only be used in functions returning void.
    // After a failure the tool's output is shown and the function goes on.
    EXPECT_EQ(r.status, 0) << r.out;
    return dir.read(keyfile + ".crt");
}

}  // namespace

TEST(CaFiles, PresencePredicatesFollowWhichFilesExist) {
    struct Case {
        std::vector<std::string> files;
        bool keys;
        bool ceremony;
    };
    // Keys count as present only when both key files exist, with or without certificates. Ceremony
    // artifacts mean both certificates and the intermediate key without the root key: adding
    // root_key.pem turns that answer to false, so the two predicates are never both true here.
    const std::vector<Case> cases = {
        {{}, false, false},
        {{"root_key.pem"}, false, false},
        {{"root_key.pem", "intermediate_key.pem"}, true, false},
        {{"root_cert.pem", "intermediate_key.pem", "intermediate_cert.pem"}, false, true},
        {{"root_key.pem", "root_cert.pem", "intermediate_key.pem", "intermediate_cert.pem"},
         true,
         false},
        {{"root_cert.pem", "intermediate_cert.pem"}, false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The content is no PEM, which shows that the predicates don't parse the files.
        for (const auto& f : c.files) dir.write(f, "x");
        EXPECT_EQ(ps::filesystem_has_keys(dir.path()), c.keys) << ::testing::PrintToString(c.files);
        EXPECT_EQ(ps::filesystem_has_ceremony_artifacts(dir.path()), c.ceremony)
            << ::testing::PrintToString(c.files);
    }
    // A missing directory is an ordinary "no" and not an error.
    EXPECT_FALSE(ps::filesystem_has_keys("/nonexistent/ca-dir"));
}

TEST(CaFiles, KeyFileRoundTripsOnlyUnderItsPassphrase) {
    TempDir dir;
    auto key = catest::p256();
    ps::write_key_file(dir.path(), "k.pem", key.get(), "first passphrase");
    // The header proves that the key was encrypted on disk and not merely written.
    EXPECT_NE(dir.read("k.pem").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    auto back = ps::read_key_file(dir.path(), "k.pem", "first passphrase");
    EXPECT_TRUE(crypto::same_public_key(back.get(), key.get()));
    // Only the fixed beginning is compared; the rest gives the cause. The text names the
    // environment variable to check, so it must change along with that variable.
    const auto err = error_of([&] { ps::read_key_file(dir.path(), "k.pem", "other"); });
    EXPECT_EQ(err.rfind("failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE: ", 0), 0u)
        << err;
    // A missing file is reported as a read failure with its full path, distinct from the wrong
    // passphrase above.
    EXPECT_EQ(error_of([&] {
                  ps::read_key_file(dir.path(), "missing.pem", "x");
              }).rfind("read " + dir.file("missing.pem"), 0),
              0u);
}

TEST(CaFiles, KeyFilesAreAlways0600AndReplacedWhole) {
    TempDir dir;
    auto key = catest::p256();
    ps::write_key_file(dir.path(), "k.pem", key.get(), "pass");
    EXPECT_EQ(mode_of(dir.file("k.pem")), 0600u);
    // A looser mode left by someone else is not kept on rewrite.
    ::chmod(dir.file("k.pem").c_str(), 0644);
    // The new passphrase also shows that the content was replaced, since the read below succeeds
    // with it.
    ps::write_key_file(dir.path(), "k.pem", key.get(), "pass2");
    EXPECT_EQ(mode_of(dir.file("k.pem")), 0600u);
    EXPECT_NO_THROW(ps::read_key_file(dir.path(), "k.pem", "pass2"));
    // No temporary file is left behind.
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++n;
    }
    // The iterator skips "." and "..", so after two writes the key file must be the only entry.
    EXPECT_EQ(n, 1u);
}

TEST(CaFiles, FingerprintIsOfTheFirstCertificate) {
    auto ca = ca::BuiltinCA::init_with_algo("pass", ca::KeyAlgorithm::EcdsaP256);
    // The chain starts with the intermediate certificate, so its fingerprint equals the
    // intermediate's and differs from the root's.
    const auto both = ca->chain_pem();
    const auto fp = ps::cert_fingerprint(both);
    // 32 bytes as two hex digits each make 64 characters, and the 31 colons between them bring it
    // to 95. The digits are upper case.
    EXPECT_EQ(fp.size(), 95u);
    EXPECT_EQ(fp, ps::cert_fingerprint(ca->intermediate_cert_pem()));
    EXPECT_NE(fp, ps::cert_fingerprint(ca->root_cert_pem()));
    for (char c : fp) EXPECT_TRUE(c == ':' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(
        error_of([] { ps::cert_fingerprint("nope"); }).rfind("failed to parse certificate PEM", 0),
        0u);
}

TEST(CaFiles, ChainCheckLooksOnlyAtTheSignature) {
    // Two CAs with the same passphrase and algorithm still have different keys, so b's root can't
    // vouch for a's intermediate. A root passes against itself because it is self-signed.
    auto a = ca::BuiltinCA::init_with_algo("pass", ca::KeyAlgorithm::EcdsaP256);
    auto b = ca::BuiltinCA::init_with_algo("pass", ca::KeyAlgorithm::EcdsaP256);
    EXPECT_NO_THROW(ps::verify_chain(a->intermediate_cert(), a->root_cert()));
    EXPECT_NO_THROW(ps::verify_chain(a->root_cert(), a->root_cert()));
    EXPECT_EQ(error_of([&] { ps::verify_chain(a->intermediate_cert(), b->root_cert()); }),
              "certificate chain verification failed - child not signed by parent");
}

TEST(CaFiles, AlgorithmDetectionByKeyKind) {
    struct Case {
        std::vector<std::string> genpkey;
        std::string expect;  // algorithm text or error text
    };
    // Covers accepted kinds and near misses: a curve or key type that isn't supported is reported
    // by OpenSSL's numeric id, and RSA is refused at 3072 bits but accepted at 4096.
    const std::vector<Case> cases = {
        {{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "ecdsa-p256"},
        {{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "ecdsa-p384"},
        {{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"},
         "unsupported EC curve: Nid(716)"},
        {{"-algorithm", "ED25519"}, "unsupported key type: Id(1087)"},
        {{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"},
         "RSA key size 3072 too small (minimum 4096)"},
        {{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"}, "rsa-4096"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"genpkey"};
        args.insert(args.end(), c.genpkey.begin(), c.genpkey.end());
        args.insert(args.end(), {"-out", dir.file("k.pem")});
        // Without a key file the rest of the case is meaningless, so this stops the test.
        ASSERT_EQ(catest::openssl(args).status, 0);
        auto cert = crypto::x509_from_pem(self_signed(dir, "k.pem"));
        std::string got;
        // The result or the exception text ends up in the same string, so accepted and refused
        // keys share one comparison.
        try {
            got = ca::algo_text(ps::detect_algo_from_cert(cert.get()));
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect);
    }
}
