#include <gtest/gtest.h>
#include "support/errors.hpp"

#include "ca/builtin.hpp"
#include "crypto/keys.hpp"
#include "support.hpp"

using catest::TempDir;

using testsupport::error_of;
namespace {

policy::CertProfile server_profile(std::vector<std::string> names) {
    policy::CertProfile p;
    p.validity_days = 47;
    p.key_usage = "digitalSignature, keyEncipherment";
    p.eku = {"serverAuth"};
    p.subject_cn = "service:" + names.front();
    p.san_dns = std::move(names);
    p.policy_version = "v2";
    p.profile_version = "builtin-v2";
    return p;
}

// openssl's own verdict on a leaf: verify against the root with the
// intermediate as untrusted, and the text dump.
struct Judged {
    int verify_status;
    std::string verify_out;
    std::string text;
};

Judged judge(const ca::BuiltinCA& ca, const std::string& leaf_pem) {
    TempDir dir;
    dir.write("root.pem", ca.root_cert_pem());
    dir.write("int.pem", ca.intermediate_cert_pem());
    dir.write("leaf.pem", leaf_pem);
    auto v = catest::openssl({"verify", "-CAfile", dir.file("root.pem"), "-untrusted",
                              dir.file("int.pem"), "-purpose", "any", dir.file("leaf.pem")});
    auto t = catest::openssl({"x509", "-noout", "-text", "-in", dir.file("leaf.pem")});
    return {v.status, v.out, t.out};
}

}  // namespace

class Issuing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ca_ =
            ca::BuiltinCA::init_with_algo("test passphrase", ca::KeyAlgorithm::EcdsaP256).release();
    }
    static void TearDownTestSuite() { delete ca_; }
    static ca::BuiltinCA* ca_;
};
ca::BuiltinCA* Issuing::ca_ = nullptr;

TEST_F(Issuing, OrderWithCsrGivesAChainOpensslAccepts) {
    auto key = catest::p256();
    const std::vector<std::string> names = {"db.internal", "10.0.0.5", "api.internal"};
    auto order = ca::IssuanceOrder::create("", "", server_profile(names),
                                           catest::make_csr(key.get(), "ignored", {"x.example"}),
                                           ca_->order_key());
    auto issued = ca_->issue_from_order(order);
    EXPECT_EQ(order.status, ca::IssuanceOrderStatus::Fulfilled);
    EXPECT_TRUE(issued.key_pem.empty());
    EXPECT_EQ(issued.chain_pem, ca_->chain_pem());
    const auto j = judge(*ca_, issued.cert_pem);
    EXPECT_EQ(j.verify_status, 0) << j.verify_out;
    // Subject and names come from the profile, never from the CSR.
    EXPECT_NE(j.text.find("Subject: CN = service:db.internal, O = Korvane Ostrel"),
              std::string::npos)
        << j.text;
    EXPECT_NE(j.text.find("DNS:db.internal, IP Address:10.0.0.5, DNS:api.internal"),
              std::string::npos)
        << j.text;
    EXPECT_EQ(j.text.find("x.example"), std::string::npos);
    EXPECT_NE(j.text.find("TLS Web Server Authentication"), std::string::npos);
    EXPECT_NE(j.text.find("Digital Signature, Key Encipherment"), std::string::npos);
    EXPECT_NE(j.text.find("CA:FALSE"), std::string::npos);
    EXPECT_EQ(j.text.find("CRL Distribution"), std::string::npos);  // no CA URL on this CA
    EXPECT_EQ(issued.info.sans, (std::vector<std::string>{"db.internal", "api.internal"}));
    EXPECT_EQ(core::seconds_between(issued.info.not_before, issued.info.not_after) / 3600, 47 * 24);
    // The public key is the CSR's.
    auto cert = crypto::x509_from_pem(issued.cert_pem);
    EXPECT_TRUE(crypto::same_public_key(X509_get0_pubkey(cert.get()), key.get()));
}

TEST_F(Issuing, RefusalsLeaveTheOrderPending) {
    auto key = catest::p256();
    const auto csr = catest::make_csr(key.get(), "x", {});
    struct Case {
        std::string name;
        std::function<void(ca::IssuanceOrder&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"zero validity", [](auto& o) { o.cert_profile.validity_days = 0; },
         "internal error: order verification failed: HMAC verification failed"},
        {"tampered name", [](auto& o) { o.cert_profile.san_dns.push_back("evil.internal"); },
         "internal error: order verification failed: HMAC verification failed"},
        {"fulfilled", [](auto& o) { o.status = ca::IssuanceOrderStatus::Fulfilled; },
         "internal error: order verification failed: order status is fulfilled, expected pending"},
        {"oversize csr", [](auto& o) { o.csr_pem = std::string(65537, 'A'); },
         "invalid CSR: CSR exceeds maximum size (64KB)"},
        {"garbage csr", [](auto& o) { o.csr_pem = std::string(65536, 'A'); },
         "invalid CSR: failed to parse CSR: "},
        {"no csr", [](auto& o) { o.csr_pem.reset(); },
         "invalid CSR: CSR required for endpoint certificate issuance - Ostrel does not generate "
         "endpoint keys"},
    };
    for (const auto& c : cases) {
        auto order = ca::IssuanceOrder::create("", "", server_profile({"a.internal"}), csr,
                                               ca_->order_key());
        c.change(order);
        const auto err = error_of([&] { ca_->issue_from_order(order); });
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
        if (c.name != "fulfilled") {
            EXPECT_EQ(order.status, ca::IssuanceOrderStatus::Pending) << c.name;
        }
    }
    // A profile that fails validation but is signed as it is: refused before signing.
    auto bad = server_profile({"a.internal"});
    bad.validity_days = 0;
    auto order = ca::IssuanceOrder::create("", "", bad, csr, ca_->order_key());
    EXPECT_EQ(error_of([&] { ca_->issue_from_order(order); }),
              "invalid certificate profile: validity_days must be at least 1");
}

TEST_F(Issuing, WeakCsrKeysAreRefusedOnTheOrderAndClientRoads) {
    struct Case {
        crypto::PKey key;
        std::string error;  // empty: signed
    };
    std::vector<Case> cases;
    cases.push_back({catest::key_of("RSA", 1024),
                     "invalid CSR: CSR key is RSA-1024: RSA keys need at least 2048 bits"});
    cases.push_back({catest::key_of("RSA", 512),
                     "invalid CSR: CSR key is RSA-512: RSA keys need at least 2048 bits"});
    cases.push_back({catest::key_of("DSA", 2048),
                     "invalid CSR: CSR key is DSA-2048: DSA keys are not accepted; use RSA of 2048 "
                     "bits or more, or EC P-256, P-384 or P-521"});
    cases.push_back({catest::key_of("EC", 0, "secp256k1"),
                     "invalid CSR: CSR key is EC on curve secp256k1: only the curves P-256, P-384 "
                     "and P-521 are accepted"});
    cases.push_back({catest::key_of("RSA", 2048), ""});
    cases.push_back({catest::key_of("EC", 0, "P-384"), ""});
    cases.push_back({catest::key_of("EC", 0, "P-521"), ""});
    cases.push_back({catest::key_of("ED25519"), ""});
    for (const auto& c : cases) {
        const auto csr = catest::make_csr(c.key.get(), "x", {"a.internal"});
        auto order = ca::IssuanceOrder::create("", "", server_profile({"a.internal"}), csr,
                                               ca_->order_key());
        const auto by_order = error_of([&] { ca_->issue_from_order(order); });
        const auto by_client = error_of([&] { ca_->sign_client_csr(csr, 30); });
        if (c.error.empty()) {
            EXPECT_EQ(by_order, "(no error)") << EVP_PKEY_get0_type_name(c.key.get());
            EXPECT_EQ(by_client, "(no error)") << EVP_PKEY_get0_type_name(c.key.get());
        } else {
            EXPECT_EQ(by_order, c.error);
            EXPECT_EQ(by_client, c.error);
            EXPECT_EQ(order.status, ca::IssuanceOrderStatus::Pending);
        }
    }
}

TEST_F(Issuing, KeyGenerationOnlyWhenTheOrderAllowsIt) {
    auto order = ca::IssuanceOrder::create("", "", server_profile({"a.internal"}), std::nullopt,
                                           ca_->order_key());
    order.allow_endpoint_keygen = true;
    auto issued = ca_->issue_from_order(order);
    ASSERT_FALSE(issued.key_pem.empty());
    auto key = crypto::private_key_from_pem(issued.key_pem);
    auto cert = crypto::x509_from_pem(issued.cert_pem);
    EXPECT_TRUE(crypto::same_public_key(X509_get0_pubkey(cert.get()), key.get()));
}

TEST_F(Issuing, ClientCsrTemplate) {
    auto key = catest::p256();
    auto issued = ca_->sign_client_csr(catest::make_csr(key.get(), "", {"ignored.internal"}), 30);
    EXPECT_EQ(issued.info.subject, "CN=unknown, O=Korvane Ostrel");
    EXPECT_TRUE(issued.info.sans.empty());
    const auto j = judge(*ca_, issued.cert_pem);
    EXPECT_EQ(j.verify_status, 0) << j.verify_out;
    EXPECT_NE(j.text.find("TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(j.text.find("X509v3 Basic Constraints: critical"), std::string::npos);
    EXPECT_NE(j.text.find("X509v3 Key Usage: critical\n                Digital Signature\n"),
              std::string::npos)
        << j.text;
}

TEST_F(Issuing, ProfileIssuanceSkipsUnknownUsagesAndReturnsTheKey) {
    auto p = server_profile({"enroll.internal"});
    p.eku = {"serverAuth", "codeSigning"};
    auto issued = ca_->issue_from_profile(p);
    EXPECT_FALSE(issued.key_pem.empty());
    const auto j = judge(*ca_, issued.cert_pem);
    EXPECT_EQ(j.verify_status, 0) << j.verify_out;
    EXPECT_EQ(j.text.find("Code Signing"), std::string::npos);
}

// A leaf points at the CRL, the OCSP responder and its issuer; an
// intermediate only at its issuer (the responder answers for leaves). A URL
// holding a comma and an option keyword stays one URI.
TEST(IssuingWithUrl, PointersAreBuiltFromTheUrlAsGiven) {
    const std::string base = "https://ca.internal/,URI:http://evil";
    const struct {
        bool leaf;
        const char* issuer_path;
    } cases[] = {{true, "/api/ca/chain"}, {false, "/api/ca/root"}};
    for (const auto& c : cases) {
        crypto::X509Ptr cert(X509_new());
        ca::add_cdp_aia_extensions(cert.get(), base, c.leaf, c.issuer_path);
        X509_set_version(cert.get(), 2);
        auto name = ca::make_name("t", "t");
        X509_set_subject_name(cert.get(), name.get());
        X509_set_issuer_name(cert.get(), name.get());
        auto serial = ca::random_serial();
        X509_set_serialNumber(cert.get(), serial.get());
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
        auto key = catest::p256();
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        TempDir dir;
        dir.write("c.pem", crypto::x509_to_pem(cert.get()));
        auto t = catest::openssl({"x509", "-noout", "-text", "-in", dir.file("c.pem")});
        EXPECT_EQ(t.out.find("URI:" + base + "/api/ca/crl.pem") != std::string::npos, c.leaf)
            << t.out;
        EXPECT_EQ(t.out.find("OCSP - URI:" + base + "/api/ca/ocsp") != std::string::npos, c.leaf)
            << t.out;
        EXPECT_NE(t.out.find("CA Issuers - URI:" + base + c.issuer_path), std::string::npos)
            << t.out;
        EXPECT_EQ(t.out.find("\n                URI:http://evil\n"), std::string::npos);
    }
}

TEST(CaGeneration, RootAndIntermediateTemplates) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP384);
    const auto root = ca->root_cert_info();
    EXPECT_EQ(root.subject, "CN=Korvane Ostrel Root CA, O=Korvane");
    EXPECT_EQ(root.issuer, root.subject);
    EXPECT_TRUE(root.is_ca);
    EXPECT_EQ(root.key_bits, 384u);
    EXPECT_EQ(core::seconds_between(root.not_before, root.not_after) / 3600, 3650 * 24);
    const auto inter = ca->intermediate_cert_info();
    EXPECT_EQ(inter.subject, "CN=Korvane Ostrel Intermediate CA, O=Korvane");
    EXPECT_EQ(inter.signature_algorithm, "ecdsa-with-SHA384");
    EXPECT_EQ(core::seconds_between(inter.not_before, inter.not_after) / 3600, 1825 * 24);
    TempDir dir;
    dir.write("root.pem", ca->root_cert_pem());
    dir.write("int.pem", ca->intermediate_cert_pem());
    auto v = catest::openssl({"verify", "-CAfile", dir.file("root.pem"), dir.file("int.pem")});
    EXPECT_EQ(v.status, 0) << v.out;
    auto t = catest::openssl({"x509", "-noout", "-text", "-in", dir.file("int.pem")});
    EXPECT_NE(t.out.find("CA:TRUE, pathlen:0"), std::string::npos);
    EXPECT_EQ(t.out.find("Authority Information Access"), std::string::npos);
    const auto pin = ca->pin_fingerprint();
    EXPECT_EQ(pin.size(), 64u);
    EXPECT_EQ(ca->chain_pem().rfind(ca->intermediate_cert_pem(), 0), 0u);
}

TEST(CaRotation, NewIntermediateIssuesAndOldLeavesStillVerify) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    const std::string old_int = ca->intermediate_cert_pem();
    auto old_leaf = ca->issue_from_profile(server_profile({"a.internal"}));
    auto [pem, info] = ca->rotate_intermediate();
    EXPECT_NE(pem, old_int);
    EXPECT_EQ(ca->intermediate_cert_pem(), pem);
    auto new_leaf = ca->issue_from_profile(server_profile({"b.internal"}));
    TempDir dir;
    dir.write("root.pem", ca->root_cert_pem());
    dir.write("ints.pem", old_int + pem);
    dir.write("old.pem", old_leaf.cert_pem);
    dir.write("new.pem", new_leaf.cert_pem);
    for (const char* leaf : {"old.pem", "new.pem"}) {
        auto v = catest::openssl({"verify", "-CAfile", dir.file("root.pem"), "-untrusted",
                                  dir.file("ints.pem"), dir.file(leaf)});
        EXPECT_EQ(v.status, 0) << leaf << v.out;
    }
    // Ceremony-made intermediates must come from this root and match their key.
    auto other = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto foreign = crypto::x509_from_pem(other->intermediate_cert_pem());
    EXPECT_EQ(error_of([&] { ca->load_new_intermediate(catest::p256(), std::move(foreign)); }),
              "internal error: New intermediate certificate is not signed by the current root CA");
    auto mine = crypto::x509_from_pem(ca->intermediate_cert_pem());
    EXPECT_EQ(error_of([&] { ca->load_new_intermediate(catest::p256(), std::move(mine)); }),
              "internal error: New intermediate key does not match certificate");
    EXPECT_EQ(ca->intermediate_cert_pem(), pem);
}
