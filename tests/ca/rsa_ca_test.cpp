// An RSA-4096 CA made outside the Ostrel (by the openssl tool) and opened
// from its directory: every signature it makes follows the RSA key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ca/builtin.hpp"
#include "support.hpp"
#include "support/database.hpp"

using catest::TempDir;

namespace {

// make_rsa_ca encrypts the key files with this passphrase and init_persistent decrypts them with
// it, so the two uses must agree.
constexpr const char* kPass = "rsa ca passphrase";

// ASSERT_EQ needs a void function and returns only from this one, so a caller goes on to its next
// step after a failure. The tool's output is attached to the failure message.
void run(const std::vector<std::string>& args) {
    const auto r = catest::openssl(args);
    ASSERT_EQ(r.status, 0) << r.out;
}

// Root and intermediate with RSA-4096 keys, the keys as encrypted PKCS#8.
void make_rsa_ca(const TempDir& work, const std::string& ca_dir) {
    // The dn section is empty because -subj supplies the name, but req still expects
    // distinguished_name to point at a section.
    work.write("root.cnf",
               "[req]\ndistinguished_name=dn\n[dn]\n[v3_root]\n"
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\n");
    // pathlen:0 lets this intermediate sign leaves but no further CA below it.
    work.write("int.ext",
               "basicConstraints=critical,CA:TRUE,pathlen:0\n"
               "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    // The keys are written unencrypted into the work directory first; the CA directory receives
    // only the encrypted copies made at the end.
    for (const std::string k : {"root", "int"}) {
        run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out",
             work.file(k + ".key")});
    }
    run({"req", "-new", "-x509", "-key", work.file("root.key"), "-subj",
         "/CN=Korvane Ostrel Root CA/O=Korvane", "-days", "3650", "-sha256", "-extensions",
         "v3_root", "-config", work.file("root.cnf"), "-out", ca_dir + "/root_cert.pem"});
    run({"req", "-new", "-key", work.file("int.key"), "-subj",
         "/CN=Korvane Ostrel Intermediate CA/O=Korvane", "-out", work.file("int.csr")});
    // The CSR carries no extensions, so -extfile adds them at signing. The root certificate must
    // exist by now, and its subjectKeyIdentifier is what authorityKeyIdentifier=keyid copies.
    run({"x509", "-req", "-in", work.file("int.csr"), "-CA", ca_dir + "/root_cert.pem", "-CAkey",
         work.file("root.key"), "-CAcreateserial", "-days", "1825", "-sha256", "-extfile",
         work.file("int.ext"), "-out", ca_dir + "/intermediate_cert.pem"});
    // The short names used in the work directory are mapped to the file names expected in the CA
    // directory: int.key becomes intermediate_key.pem.
    for (auto [k, name] : {std::pair<std::string, std::string>{"root", "root_key.pem"},
                           std::pair<std::string, std::string>{"int", "intermediate_key.pem"}}) {
        run({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", work.file(k + ".key"), "-passout",
             std::string("pass:") + kPass, "-out", ca_dir + "/" + name});
    }
}

// Both leaves get the same 47 days and key usages, so they differ only in name and later in
// revocation.
policy::CertProfile profile(const std::string& name) {
    return catest::service_profile(name, 47, "digitalSignature, keyEncipherment");
}

using catest::bytes_of;

}  // namespace

TEST(RsaCa, OpensFromDiskAndSignsLeavesCrlAndOcspWithRsa) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    TempDir work;
    const std::string ca_dir = work.path() + "/ca";
    // The openssl tool does not create directories for its -out files, so the CA directory has to
    // exist first.
    std::filesystem::create_directories(ca_dir);
    // Stops the test here if a run() inside failed, since those assertions do not end the test by
    // themselves.
    ASSERT_NO_FATAL_FAILURE(make_rsa_ca(work, ca_dir));

    // The variable hides the namespace for plain uses of the name, but lookup before :: ignores
    // variables, so ca::KeyAlgorithm below still resolves.
    auto ca = ca::BuiltinCA::init_persistent(ca_dir, kPass, *db.pool(), "http://ca.internal");
    EXPECT_EQ(ca->algo(), ca::KeyAlgorithm::Rsa4096);
    EXPECT_TRUE(ca->has_root_key());
    // Opening existing files also fills the keystore. ORDER BY id makes the joined text stable:
    // intermediate sorts before root.
    const auto algo = db.pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec("SELECT string_agg(id || ':' || algo, ',' ORDER BY id) FROM ca_keystore")[0][0]
            .as<std::string>();
    });
    EXPECT_EQ(algo, "intermediate:rsa-4096,root:rsa-4096");

    auto gone = ca->issue_from_profile(profile("gone.internal"));
    auto kept = ca->issue_from_profile(profile("kept.internal"));
    work.write("root.pem", ca->root_cert_pem());
    work.write("int.pem", ca->intermediate_cert_pem());
    work.write("gone.pem", gone.cert_pem);
    work.write("kept.pem", kept.cert_pem);
    // Only the root is trusted; the intermediate is passed as untrusted, so the chain has to be
    // built through it.
    const auto v = catest::openssl({"verify", "-CAfile", work.file("root.pem"), "-untrusted",
                                    work.file("int.pem"), work.file("gone.pem")});
    EXPECT_EQ(v.status, 0) << v.out;
    const auto text = catest::openssl({"x509", "-in", work.file("gone.pem"), "-noout", "-text"});
    EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos)
        << text.out;

    // Revocation comes before the CRL and the OCSP answers are built, as both are expected to show
    // it.
    ca->revoke(gone.info.serial, "unspecified");
    work.write("crl.pem", ca->get_crl());
    // The CRL is checked against the intermediate that signed it. The tool prints its verdict on
    // stderr, which is found here because catest::openssl joins both streams.
    const auto crl = catest::openssl(
        {"crl", "-in", work.file("crl.pem"), "-noout", "-text", "-CAfile", work.file("int.pem")});
    EXPECT_NE(crl.out.find("verify OK"), std::string::npos) << crl.out;
    EXPECT_NE(crl.out.find("sha256WithRSAEncryption"), std::string::npos) << crl.out;
    // The match is on text, so the serial must be spelled as the tool prints it.
    EXPECT_NE(crl.out.find("Serial Number: " + gone.info.serial), std::string::npos) << crl.out;

    for (auto [leaf, want] : {std::pair<std::string, std::string>{"gone.pem", "revoked"},
                              std::pair<std::string, std::string>{"kept.pem", "good"}}) {
        SCOPED_TRACE(leaf);
        // Without a nonce in the request, the later check does not expect one in the response.
        run({"ocsp", "-issuer", work.file("int.pem"), "-cert", work.file(leaf), "-no_nonce",
             "-reqout", work.file("req.der")});
        const auto resp = ca->build_ocsp_response(bytes_of(work.file("req.der")));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it.
        std::ofstream(work.file("resp.der"), std::ios::binary)
            .write(reinterpret_cast<const char*>(resp.data()),
                   static_cast<std::streamsize>(resp.size()));
        const auto r = catest::openssl({"ocsp", "-respin", work.file("resp.der"), "-issuer",
                                        work.file("int.pem"), "-cert", work.file(leaf), "-CAfile",
                                        work.file("root.pem"), "-no_nonce"});
        EXPECT_NE(r.out.find("Response verify OK"), std::string::npos) << r.out;
        // The tool prefixes the status with the certificate path exactly as it was passed, hence
        // the full path.
        EXPECT_NE(r.out.find(work.file(leaf) + ": " + want), std::string::npos) << r.out;
    }

    // A second open from the same files finds the same CA.
    auto again = ca::BuiltinCA::init_persistent(ca_dir, kPass, *db.pool(), std::nullopt);
    // Comparing the whole PEM would expose a regenerated root that merely carried the same name.
    EXPECT_EQ(again->root_cert_pem(), ca->root_cert_pem());
    EXPECT_EQ(again->algo(), ca::KeyAlgorithm::Rsa4096);
}
