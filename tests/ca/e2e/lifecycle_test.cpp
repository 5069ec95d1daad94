// The CA's files, keystore rows and start-up paths against the real binary,
// judged by the openssl tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "ca/e2e/harness.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ca_e2e::CaServer;
using ca_e2e::openssl;
using ca_e2e::read_file;

namespace {

const char* const kKeyFiles[] = {"root_key.pem", "intermediate_key.pem"};
const char* const kAllFiles[] = {"root_key.pem", "root_cert.pem", "intermediate_key.pem",
                                 "intermediate_cert.pem"};

// The public half of an encrypted key file, as openssl opens it.
std::string public_key(const fs::path& file, const std::string& passphrase) {
    const auto r =
        openssl({"pkey", "-in", file.string(), "-passin", "pass:" + passphrase, "-pubout"});
    EXPECT_EQ(r.code, 0) << file << ": " << r.out;
    return r.out;
}

void expect_files_and_modes(CaServer& s) {
    EXPECT_EQ(ca_e2e::mode_of(s.ca_dir()), 0700u);
    for (const char* f : kAllFiles) EXPECT_TRUE(fs::exists(s.ca_dir() / f)) << f;
    for (const char* f : kKeyFiles) {
        EXPECT_EQ(ca_e2e::mode_of(s.ca_dir() / f), 0600u) << f;
        EXPECT_NE(read_file(s.ca_dir() / f).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"),
                  std::string::npos)
            << f << " is not encrypted PKCS#8";
    }
    EXPECT_FALSE(fs::exists(s.ca_dir() / "ca-manifest.json"));
    // No temporary file is left beside the keys.
    for (const auto& e : fs::directory_iterator(s.ca_dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(CaLifecycle, FirstBootRestartAndRestoreKeepOneRoot) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    const std::string pass = s.env.at("KORVANE_CA_KEY_PASSPHRASE");
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.process().output().find("First boot - generating new CA keys"), std::string::npos);
    expect_files_and_modes(s);

    // The root: self-signed, named as the CA names it, valid ten years.
    const auto subject = openssl({"x509", "-in", s.root_file().string(), "-noout", "-subject"});
    EXPECT_EQ(subject.out, "subject=CN = Korvane Ostrel Root CA, O = Korvane\n");
    EXPECT_EQ(openssl({"x509", "-in", s.root_file().string(), "-noout", "-checkend",
                       std::to_string(3649LL * 86400)})
                  .code,
              0);
    EXPECT_NE(openssl({"x509", "-in", s.root_file().string(), "-noout", "-checkend",
                       std::to_string(3651LL * 86400)})
                  .code,
              0);
    const auto chain =
        openssl({"verify", "-CAfile", s.root_file().string(), s.intermediate_file().string()});
    EXPECT_EQ(chain.code, 0) << chain.out;
    // Each key file opens under the passphrase and matches its certificate.
    for (auto [key, cert] : {std::pair{"root_key.pem", "root_cert.pem"},
                             std::pair{"intermediate_key.pem", "intermediate_cert.pem"}}) {
        const auto from_cert =
            openssl({"x509", "-in", (s.ca_dir() / cert).string(), "-noout", "-pubkey"});
        EXPECT_EQ(public_key(s.ca_dir() / key, pass), from_cert.out) << key;
    }

    // The keystore rows back up both keys, encrypted, with the fingerprint
    // openssl computes for the certificate.
    const auto fp =
        openssl({"x509", "-in", s.root_file().string(), "-noout", "-fingerprint", "-sha256"});
    const std::string want_fp = fp.out.substr(fp.out.find('=') + 1, 95);
    EXPECT_EQ(s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'root'"), want_fp);
    EXPECT_EQ(s.scalar("SELECT string_agg(id || ':' || algo, ',' ORDER BY id) FROM ca_keystore "
                       "WHERE id IN ('root', 'intermediate') AND key_pem LIKE '-----BEGIN "
                       "ENCRYPTED PRIVATE KEY-----%'"),
              "intermediate:ecdsa-p256,root:ecdsa-p256");
    EXPECT_EQ(s.scalar("SELECT cert_pem FROM ca_keystore WHERE id = 'root'"),
              read_file(s.root_file()));
    EXPECT_EQ(s.scalar("SELECT count(*) FROM ca_intermediate_versions WHERE status = 'active'"),
              "1");
    const auto root_pem = read_file(s.root_file());
    const auto inter_pem = read_file(s.intermediate_file());
    const auto keystore_updated =
        s.scalar("SELECT string_agg(updated_at, ',' ORDER BY id) FROM ca_keystore");

    // Restart: loaded from disk, nothing rewritten.
    s.stop();
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.process().output().find("Loading CA keys from"), std::string::npos);
    EXPECT_EQ(s.process().output().find("Syncing CA keys to database backup"), std::string::npos);
    EXPECT_EQ(read_file(s.root_file()), root_pem);
    EXPECT_EQ(s.scalar("SELECT string_agg(updated_at, ',' ORDER BY id) FROM ca_keystore"),
              keystore_updated);
    EXPECT_EQ(s.scalar("SELECT count(*) FROM ca_intermediate_versions"), "1");

    // Restore: the directory is gone, the keystore brings the same CA back.
    s.stop();
    const auto old_root_key = read_file(s.ca_dir() / "root_key.pem");
    fs::remove_all(s.ca_dir());
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.process().output().find("Restoring CA keys from database backup"),
              std::string::npos);
    expect_files_and_modes(s);
    EXPECT_EQ(read_file(s.root_file()), root_pem);
    EXPECT_EQ(read_file(s.intermediate_file()), inter_pem);
    EXPECT_NE(read_file(s.ca_dir() / "root_key.pem"), old_root_key) << "fresh encryption";
    const auto from_cert = openssl({"x509", "-in", s.root_file().string(), "-noout", "-pubkey"});
    EXPECT_EQ(public_key(s.ca_dir() / "root_key.pem", pass), from_cert.out);
}

TEST(CaLifecycle, WrongPassphraseExitsOneWithTheDecryptTextAndWritesNothing) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.stop();
    const auto keystore = s.scalar(
        "SELECT string_agg(id || key_pem || updated_at, ',' ORDER BY id) FROM ca_keystore");
    const auto root_key = read_file(s.ca_dir() / "root_key.pem");

    auto env = s.env;
    env["KORVANE_CA_KEY_PASSPHRASE"] = "not-the-passphrase";
    struct Case {
        const char* name;
        bool remove_dir;  // keys on disk, or restore from the keystore
    };
    for (const Case c : {Case{"keys on disk", false}, Case{"restore from keystore", true}}) {
        SCOPED_TRACE(c.name);
        if (c.remove_dir) fs::remove_all(s.ca_dir());
        const auto r = testsupport::run_ostrel({}, env, 60s);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        // Nothing goes before the decrypt text on the error line.
        EXPECT_NE(r.out.find("Error: failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("First boot"), std::string::npos) << r.out;
        EXPECT_EQ(s.scalar("SELECT string_agg(id || key_pem || updated_at, ',' ORDER BY id) FROM "
                           "ca_keystore"),
                  keystore);
        if (!c.remove_dir) {
            EXPECT_EQ(read_file(s.ca_dir() / "root_key.pem"), root_key);
        }
    }
}

// A stored CA is never replaced by a freshly generated one.
TEST(CaLifecycle, KeystoreWithOneRowAndNoFilesRefusesToGenerate) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.stop();
    const auto root_fp = s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'root'");
    s.db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("DELETE FROM ca_keystore WHERE id = 'intermediate'");
    });
    fs::remove_all(s.ca_dir());
    const auto r = testsupport::run_ostrel({}, s.env, 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("First boot"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("restore"), std::string::npos) << r.out;
    EXPECT_EQ(s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'root'"), root_fp);
}

TEST(CaLifecycle, CeremonyManifestBesideTheRootKeyRefusesToStart) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.stop();
    ca_e2e::write_file(s.ca_dir() / "ca-manifest.json", "{}");
    const auto r = testsupport::run_ostrel({}, s.env, 60s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("ca-manifest.json indicates a ceremony was performed, but root_key.pem "
                         "is still in " +
                         s.ca_dir().string() +
                         ". Move the root private key to offline storage before starting the "
                         "Ostrel."),
              std::string::npos)
        << r.out;

    // With the root key moved away the CA runs from the ceremony artifacts
    // and the keystore keeps no root key.
    fs::remove(s.ca_dir() / "root_key.pem");
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.process().output().find("Ceremony mode - loading intermediate from"),
              std::string::npos);
    EXPECT_EQ(s.scalar("SELECT key_pem FROM ca_keystore WHERE id = 'root'"), "<none>");
    EXPECT_FALSE(fs::exists(s.ca_dir() / "root_key.pem"));
}

}  // namespace
