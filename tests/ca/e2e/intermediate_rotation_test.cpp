// Intermediate rotation against the real binary: a crash at any step leaves
// a CA that starts with one whole pair whose records match it, and the
// certificates of the earlier intermediate keep their status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca/e2e/harness.hpp"
#include "core/encoding.hpp"
#include "support/agent_simulator.hpp"
#include "support/enroll_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ca_e2e::CaServer;
using ca_e2e::openssl;

namespace {

void add_approval(CaServer& s, const std::string& id) {
    s.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO approval_requests (id, gate_type, target_kind, requester_actor, "
            "requester_actor_type, requested_at, status, created_at, updated_at) VALUES ($1, "
            "'ca.intermediate.rotate', 'intermediate_ca', 'user:caadmin', 'human', "
            "'2026-01-01T00:00:00+00:00', 'approved', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')",
            id);
    });
}

testsupport::HttpResult rotate(CaServer& s, const std::string& approval) {
    return s.post_json("/api/admin/ca/rotate?approval_request_id=" + approval, "",
                       s.admin_cookie());
}

// "AB:CD:..." as the CA writes fingerprints.
std::string fingerprint_of(const fs::path& cert) {
    const auto r = openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()});
    const auto eq = r.out.find('=');
    if (r.code != 0 || eq == std::string::npos) return "unreadable: " + r.out;
    return r.out.substr(eq + 1, r.out.find_first_of("\r\n", eq) - eq - 1);
}

bool key_matches_cert(const CaServer& s) {
    const auto key =
        openssl({"pkey", "-in", (s.ca_dir() / "intermediate_key.pem").string(), "-passin",
                 "pass:" + s.env.at("KORVANE_CA_KEY_PASSPHRASE"), "-pubout"});
    const auto cert = openssl({"x509", "-in", s.intermediate_file().string(), "-noout", "-pubkey"});
    return key.code == 0 && cert.code == 0 && key.out == cert.out;
}

std::set<std::string> ca_dir_files(const CaServer& s) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(s.ca_dir())) out.insert(e.path().filename());
    return out;
}

// Killed at each step of a rotation and started again: the CA comes up with
// the old pair or the new one, never a mix, and the keystore and the
// version history name the pair the files hold.
TEST(IntermediateRotationCrash, EveryStepLeavesOneWholePairOnRecord) {
    KORVANE_REQUIRE_DB();
    struct Case {
        const char* step;
        bool rotated;  // the new pair is the one in force afterwards
    };
    const std::vector<Case> cases{
        {"staged", false},   {"recorded", true}, {"key_installed", true},
        {"installed", true}, {"switched", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        CaServer s;
        s.env["KORVANE_TEST_ROTATION_CRASH_AT"] = c.step;
        ASSERT_TRUE(s.start());
        const auto before = s.issue(s.admin_cookie(), "before", {"before.corp.internal"});
        ASSERT_EQ(before.status, 200) << before.body;
        const auto old_int = s.work / "old-intermediate.pem";
        fs::copy_file(s.intermediate_file(), old_int);
        const auto old_fp = fingerprint_of(old_int);
        const auto files = ca_dir_files(s);

        add_approval(s, "appr-1");
        const auto r = rotate(s, "appr-1");
        EXPECT_EQ(r.status, 0) << r.body;
        ASSERT_TRUE(s.process().wait_exit(30s)) << s.process().output();
        // What a write killed half-way leaves behind.
        ca_e2e::write_file(s.ca_dir() / "intermediate_key.pem.tmp-Ab3dE9", "partial");

        s.env.erase("KORVANE_TEST_ROTATION_CRASH_AT");
        ASSERT_TRUE(s.start());
        EXPECT_TRUE(key_matches_cert(s));
        EXPECT_EQ(ca_dir_files(s), files);
        const auto fp = fingerprint_of(s.intermediate_file());
        EXPECT_EQ(fp == old_fp, !c.rotated) << fp;
        EXPECT_EQ(s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'"), fp);
        EXPECT_EQ(s.scalar("SELECT key_fingerprint FROM ca_intermediate_versions WHERE status = "
                           "'active'"),
                  fp);
        EXPECT_EQ(s.scalar("SELECT string_agg(version || ':' || status, ',' ORDER BY version) "
                           "FROM ca_intermediate_versions"),
                  c.rotated ? "1:retired,2:active" : "1:active");
        // Killed before the approval was spent, it is still good; a rotation
        // on record has its audit row, also one start-up completed.
        EXPECT_EQ(s.scalar("SELECT consumed_at IS NOT NULL FROM approval_requests"),
                  c.rotated ? "t" : "f");
        EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type = "
                           "'intermediate_rotated'"),
                  c.rotated ? "1" : "0");
        EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type = "
                           "'approval_consumed'"),
                  c.rotated ? "1" : "0");

        // What was issued before keeps its status, what is issued now
        // chains to the pair in force.
        EXPECT_EQ(s.ocsp_status(before.cert_file, old_int), "good");
        const auto after = s.issue(s.admin_cookie(), "after", {"after.corp.internal"});
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_EQ(openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                           s.intermediate_file().string(), after.cert_file.string()})
                      .code,
                  0);
        if (!c.rotated) {
            const auto again = rotate(s, "appr-1");
            EXPECT_EQ(again.status, 200) << again.body << s.process().output();
            EXPECT_TRUE(key_matches_cert(s));
        }
    }
}

// A CA folder that cannot take the new files: the rotation fails before
// the approval is spent and the CA keeps signing with the intermediate on
// record.
TEST(IntermediateRotationCrash, UnwritableCaFolderChangesNothing) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto old_fp = fingerprint_of(s.intermediate_file());
    // A directory where the staged certificate goes (the tests run as root,
    // so modes would not stop the write).
    fs::create_directory(s.ca_dir() / ".intermediate_cert.pem.new");
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(
        s.process().output().find("Failed to persist rotated intermediate cert to filesystem"),
        std::string::npos);
    EXPECT_EQ(s.scalar("SELECT consumed_at IS NULL FROM approval_requests"), "t");
    EXPECT_FALSE(fs::exists(s.ca_dir() / ".intermediate_key.pem.new"));
    const auto leaf = s.issue(s.admin_cookie(), "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    EXPECT_EQ(fingerprint_of(s.intermediate_file()), old_fp);
    EXPECT_EQ(openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                       s.intermediate_file().string(), leaf.cert_file.string()})
                  .code,
              0);
    EXPECT_EQ(s.scalar("SELECT string_agg(version || ':' || status, ',') FROM "
                       "ca_intermediate_versions"),
              "1:active");

    fs::remove(s.ca_dir() / ".intermediate_cert.pem.new");
    const auto again = rotate(s, "appr-1");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(key_matches_cert(s));
}

// The new pair recorded but not movable into place: the database and the
// key file get the previous pair back, and the CA keeps signing with it.
TEST(IntermediateRotationCrash, AnInstallThatFailsPutsThePreviousPairBack) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto old_int = s.work / "old-intermediate.pem";
    fs::copy_file(s.intermediate_file(), old_int);
    const auto old_fp = fingerprint_of(old_int);
    // A certificate file the rename cannot replace.
    fs::remove(s.intermediate_file());
    fs::create_directories(s.intermediate_file() / "in-the-way");
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(
        s.process().output().find("Failed to persist rotated intermediate cert to filesystem"),
        std::string::npos);
    EXPECT_EQ(s.scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'"), old_fp);
    EXPECT_EQ(s.scalar("SELECT string_agg(version || ':' || status, ',') FROM "
                       "ca_intermediate_versions"),
              "1:active");
    const auto key =
        openssl({"pkey", "-in", (s.ca_dir() / "intermediate_key.pem").string(), "-passin",
                 "pass:" + s.env.at("KORVANE_CA_KEY_PASSPHRASE"), "-pubout"});
    EXPECT_EQ(key.out, openssl({"x509", "-in", old_int.string(), "-noout", "-pubkey"}).out);
    EXPECT_FALSE(fs::exists(s.ca_dir() / ".intermediate_key.pem.new"));
    EXPECT_FALSE(fs::exists(s.ca_dir() / ".intermediate_cert.pem.new"));
    const auto leaf = s.issue(s.admin_cookie(), "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    EXPECT_EQ(openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted", old_int.string(),
                       leaf.cert_file.string()})
                  .code,
              0);

    // With the file back the server starts on the previous pair.
    fs::remove_all(s.intermediate_file());
    fs::copy_file(old_int, s.intermediate_file());
    s.stop();
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(key_matches_cert(s));
}

// The rotation's records cannot be written: the answer is 500 and the
// approval stays usable, with nothing switched.
TEST(IntermediateRotationCrash, AFailedRecordSpendsNoApproval) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto old_fp = fingerprint_of(s.intermediate_file());
    s.db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "CREATE FUNCTION refuse_version() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " RAISE EXCEPTION 'versions are read-only'; END $$");
        tx.exec(
            "CREATE TRIGGER refuse_version BEFORE INSERT ON ca_intermediate_versions"
            " FOR EACH ROW EXECUTE FUNCTION refuse_version()");
    });
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(s.scalar("SELECT consumed_at IS NULL FROM approval_requests"), "t");
    EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type IN "
                       "('approval_consumed', 'intermediate_rotated')"),
              "0");
    EXPECT_EQ(fingerprint_of(s.intermediate_file()), old_fp);

    s.db().pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("DROP TRIGGER refuse_version ON ca_intermediate_versions");
    });
    const auto again = rotate(s, "appr-1");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type = "
                       "'intermediate_rotated'"),
              "1");
}

// With the root key offline the CA cannot rotate: the refusal spends no
// approval.
TEST(IntermediateRotationCrash, CeremonyModeKeepsTheApproval) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    s.admin_cookie();
    s.stop();
    fs::remove(s.ca_dir() / "root_key.pem");
    ASSERT_TRUE(s.start());
    add_approval(s, "appr-1");
    const auto r = rotate(s, "appr-1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(s.process().output().find("Intermediate rotation requires the root key"),
              std::string::npos);
    EXPECT_EQ(s.scalar("SELECT consumed_at IS NULL FROM approval_requests"), "t");
    EXPECT_EQ(s.scalar("SELECT count(*) FROM audit_log WHERE event_type = 'approval_consumed'"),
              "0");
}

// Certificates of the earlier intermediate keep their status after the
// rotation and over a restart: OCSP answers for them signed by that
// intermediate, and the CRL carries a list it signed.
TEST(IntermediateRotationStatus, EarlierCertificatesKeepOcspAndCrl) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto good = s.issue(s.admin_cookie(), "good", {"good.corp.internal"});
    const auto bad = s.issue(s.admin_cookie(), "bad", {"bad.corp.internal"});
    ASSERT_EQ(bad.status, 200) << bad.body;
    const auto old_int = s.work / "old-intermediate.pem";
    fs::copy_file(s.intermediate_file(), old_int);
    add_approval(s, "appr-1");
    ASSERT_EQ(rotate(s, "appr-1").status, 200);
    ASSERT_EQ(s.post_json("/api/ca/revoke/" + bad.serial, "", s.admin_cookie()).status, 200);

    const auto crl_says = [&](const CaServer::Issued& leaf) {
        const auto crl = s.work / "crl.pem";
        ca_e2e::write_file(crl, testsupport::http_get(s.vesko("/api/ca/crl.pem")).body);
        return openssl({"verify", "-crl_check", "-CRLfile", crl.string(), "-CAfile",
                        s.root_file().string(), "-untrusted", old_int.string(),
                        leaf.cert_file.string()});
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "after a restart" : "right after the rotation");
        EXPECT_EQ(s.ocsp_status(good.cert_file, old_int), "good");
        EXPECT_EQ(s.ocsp_status(bad.cert_file, old_int), "revoked");
        EXPECT_EQ(crl_says(good).code, 0) << crl_says(good).out;
        const auto refused = crl_says(bad);
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.out.find("certificate revoked"), std::string::npos) << refused.out;
        s.stop();
        ASSERT_TRUE(s.start());
    }
}

// OCSP answers by the issuer a request names: a leaf asked of the other
// intermediate (they share one name) is "unknown", also over a restart. A
// new intermediate points at its issuer only; asked of the root, OCSP knows
// no intermediate.
TEST(IntermediateRotationStatus, OcspAnswersByTheCertificatesOwnIssuer) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    s.env["KORVANE_CA_URL"] = "http://127.0.0.1:" + s.env.at("KORVANE_VESKO_REST_PORT");
    ASSERT_TRUE(s.start());
    const auto before = s.issue(s.admin_cookie(), "before", {"before.corp.internal"});
    ASSERT_EQ(before.status, 200) << before.body;
    const auto old_int = s.work / "old-intermediate.pem";
    fs::copy_file(s.intermediate_file(), old_int);
    add_approval(s, "appr-1");
    ASSERT_EQ(rotate(s, "appr-1").status, 200);
    const auto after = s.issue(s.admin_cookie(), "after", {"after.corp.internal"});
    ASSERT_EQ(after.status, 200) << after.body;
    const auto new_int = s.work / "new-intermediate.pem";
    fs::copy_file(s.intermediate_file(), new_int);

    const auto aia =
        openssl({"x509", "-in", new_int.string(), "-noout", "-ext", "authorityInfoAccess"}).out;
    EXPECT_NE(aia.find("CA Issuers - URI:" + s.env.at("KORVANE_CA_URL") + "/api/ca/root"),
              std::string::npos)
        << aia;
    EXPECT_EQ(aia.find("OCSP"), std::string::npos) << aia;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "after a restart" : "right after the rotation");
        EXPECT_EQ(s.ocsp_status(before.cert_file, old_int), "good");
        EXPECT_EQ(s.ocsp_status(before.cert_file, new_int), "unknown");
        EXPECT_EQ(s.ocsp_status(after.cert_file, new_int), "good");
        EXPECT_EQ(s.ocsp_status(after.cert_file, old_int), "unknown");
        const auto of_root =
            openssl({"ocsp", "-issuer", s.root_file().string(), "-cert", new_int.string(), "-url",
                     s.vesko("/api/ca/ocsp"), "-no_nonce", "-noverify"});
        EXPECT_NE(of_root.out.find(new_int.string() + ": unknown"), std::string::npos)
            << of_root.out;
        s.stop();
        ASSERT_TRUE(s.start());
    }
}

// Every leaf names where its issuer is fetched (AIA caIssuers): after two
// rotations what each leaf points at still completes its chain to the root,
// and the CA's information counts every intermediate version.
TEST(IntermediateRotationStatus, EveryLeafFetchesItsOwnIssuerAfterRotations) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    s.env["KORVANE_CA_URL"] = "http://127.0.0.1:" + s.env.at("KORVANE_VESKO_REST_PORT");
    ASSERT_TRUE(s.start());
    std::vector<CaServer::Issued> leaves;
    for (const char* appr : {"appr-1", "appr-2", ""}) {
        const std::string stem = "leaf" + std::to_string(leaves.size());
        leaves.push_back(s.issue(s.admin_cookie(), stem, {stem + ".corp.internal"}));
        ASSERT_EQ(leaves.back().status, 200) << leaves.back().body;
        if (!*appr) break;
        add_approval(s, appr);
        ASSERT_EQ(rotate(s, appr).status, 200);
    }
    const auto verify_from_aia = [&](const CaServer::Issued& leaf) {
        const auto aia = openssl({"x509", "-in", leaf.cert_file.string(), "-noout", "-ext",
                                  "authorityInfoAccess"})
                             .out;
        const std::string tag = "CA Issuers - URI:";
        const auto at = aia.find(tag);
        if (at == std::string::npos) return "no caIssuers: " + aia;
        const auto url =
            aia.substr(at + tag.size(), aia.find_first_of("\r\n", at) - at - tag.size());
        const auto fetched = testsupport::http_get(url);
        if (fetched.status != 200) return url + " answered " + std::to_string(fetched.status);
        const auto file = s.work / (leaf.serial + "-issuer.pem");
        ca_e2e::write_file(file, fetched.body);
        const auto r = openssl({"verify", "-CAfile", s.root_file().string(), "-untrusted",
                                file.string(), leaf.cert_file.string()});
        return r.code == 0 ? std::string("OK") : url + ": " + r.out;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "after a restart" : "right after the rotations");
        for (const auto& leaf : leaves) EXPECT_EQ(verify_from_aia(leaf), "OK") << leaf.serial;
        testsupport::HttpOptions o;
        o.headers.push_back("Cookie: " + s.admin_cookie());
        const auto info = testsupport::http_get(s.ui("/api/admin/ca/info"), o);
        ASSERT_EQ(info.status, 200) << info.body;
        EXPECT_EQ(nlohmann::json::parse(info.body)["intermediate_versions"], 3) << info.body;
        s.stop();
        ASSERT_TRUE(s.start());
    }
}

// ca.crt, the file nats-server trusts, gains the new intermediate and keeps
// the old one last (its OCSP answers are what the server staples); the
// server presents its intermediate, so a Vesko trusting the later chain
// reaches the root; the rewritten authorization file makes the watcher
// reload nats-server.
TEST(IntermediateRotationNats, VeskosEnrolledAfterARotationConnect) {
    KORVANE_REQUIRE_DB();
    if (!testsupport::can_overlay_etc()) GTEST_SKIP() << "needs root for unshare --mount";
    CaServer s;
    const auto etc = s.work / "etc";
    const auto tls = etc / "nats" / "tls";
    const auto conf = s.work / "nats-server.conf";
    s.env["KORVANE_CA_URL"] = "http://127.0.0.1:" + s.env.at("KORVANE_VESKO_REST_PORT");
    s.env["APP_SECRET"] = "rotation test app secret";
    s.env["KORVANE_TRUST_PROXY_HEADERS"] = "true";
    const auto boot =
        testsupport::run_ostrel({"nats-bootstrap", "--tls-dir", tls.string(), "--conf",
                                 conf.string(), "--advertised-hosts", "localhost"},
                                s.env, 60s);
    ASSERT_EQ(boot.exit_code, 0) << boot.out;
    // As an earlier bootstrap wrote it: the server's certificate alone. The
    // Ostrel adds the intermediate that issued it.
    const auto server_crt = tls / "server.crt";
    const auto leaf = ca_e2e::openssl({"x509", "-in", server_crt.string()}).out;
    ca_e2e::write_file(server_crt, leaf);
    const auto port = testsupport::free_port();
    const auto bundle = tls / "ca.crt";
    s.env["KORVANE_VESKO_NATS_URL"] = "tls://localhost:" + std::to_string(port);
    s.env["KORVANE_VESKO_NATS_CA"] = bundle.string();
    s.env["KORVANE_VESKO_NATS_CLIENT_CERT"] = (tls / "ostrel-client.crt").string();
    s.env["KORVANE_VESKO_NATS_CLIENT_KEY"] = (tls / "ostrel-client.key").string();
    s.env["KORVANE_NATS_SERVER_CONF_PATH"] = conf.string();
    // The Ostrel first: it answers the OCSP requests of the stapling server.
    auto& ostrel = s.spawn();
    for (int i = 0; i < 300 && ostrel.output().find("Cold-boot: serving") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    testsupport::NatsServer::Options no;
    no.port = port;
    no.conf = conf;
    no.etc_overlay = etc;
    auto nats = std::make_unique<testsupport::NatsServer>(s.work / "nats", no);
    ASSERT_TRUE(nats->ready()) << nats->log();
    ASSERT_TRUE(ostrel.wait_http(s.ui("/health"), 60s)) << ostrel.output();
    EXPECT_EQ(ca_e2e::read_file(server_crt), leaf + ca_e2e::read_file(s.intermediate_file()));

    // What scripts/run does: a rewritten authorization file reloads the server.
    const auto conf_id = [&] {
        struct stat st {};
        ::stat(conf.c_str(), &st);
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(st.st_size);
    };
    std::string seen = conf_id();
    const auto reload_when_rewritten = [&] {
        for (int i = 0; i < 200 && conf_id() == seen; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_NE(conf_id(), seen) << "the authorization file was not rewritten";
        seen = conf_id();
        const auto before = nats->log().size();
        ASSERT_TRUE(nats->reload());
        for (int i = 0; i < 200 && nats->log().find("Reloaded server configuration", before) ==
                                       std::string::npos;
             ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(nats->log().find("Reloaded server configuration", before), std::string::npos)
            << nats->log();
    };
    int ip = 0;
    struct Vesko {
        std::string id;
        testsupport::AgentCert cert;
    };
    const auto enroll = [&](const std::string& stem) {
        const auto tok = s.post_json("/api/ca/token", "", s.admin_cookie());
        EXPECT_EQ(tok.status, 200) << tok.body;
        const auto key = testsupport::make_agent_csr(s.work, stem, stem + ".test");
        const auto r = testsupport::enroll(
            "https://localhost:" + s.env.at("KORVANE_ENROLL_PORT"), bundle.string(),
            nlohmann::json::parse(tok.body).at("token"), stem + ".test", key.csr_pem,
            nlohmann::json::object(), {"X-Forwarded-For: 198.51.100." + std::to_string(++ip)});
        EXPECT_EQ(r.http.status, 200) << r.http.body;
        const auto cert = s.work / (stem + ".crt");
        ca_e2e::write_file(cert, r.body ? (*r.body).value("cert_pem", "") : "");
        // The Vesko trusts the chain the Ostrel hands out when it enrolls.
        const auto chain = s.work / (stem + "-chain.pem");
        ca_e2e::write_file(chain, testsupport::http_get(s.vesko("/api/ca/chain")).body);
        return Vesko{r.body ? (*r.body).value("agent_id", "") : "",
                     testsupport::AgentCert{cert, key.key_file, chain}};
    };
    const auto connects = [&](const Vesko& v) {
        try {
            testsupport::AgentSimulator c({nats->url("tls"), v.id, v.cert});
            return c.flush();
        } catch (const std::exception& e) {
            ADD_FAILURE() << v.id << ": " << e.what() << "\n" << nats->log();
            return false;
        }
    };

    const auto before = enroll("before");
    ASSERT_NO_FATAL_FAILURE(reload_when_rewritten());
    EXPECT_TRUE(connects(before));

    const auto old_int = ca_e2e::read_file(s.intermediate_file());
    add_approval(s, "appr-1");
    ASSERT_EQ(rotate(s, "appr-1").status, 200);
    EXPECT_EQ(ca_e2e::read_file(bundle), ca_e2e::read_file(s.root_file()) +
                                             ca_e2e::read_file(s.intermediate_file()) + old_int);
    ASSERT_NO_FATAL_FAILURE(reload_when_rewritten());

    const auto after = enroll("after");
    ASSERT_NO_FATAL_FAILURE(reload_when_rewritten());
    EXPECT_TRUE(connects(after));
    EXPECT_TRUE(connects(before));

    // Started again, the server staples a good answer for its certificate
    // of the earlier intermediate, and both Veskos connect.
    nats.reset();
    nats = std::make_unique<testsupport::NatsServer>(s.work / "nats", no);
    ASSERT_TRUE(nats->ready()) << nats->log();
    EXPECT_TRUE(connects(after));
    EXPECT_TRUE(connects(before));
}

// In ceremony mode the new intermediate comes as files: the one it replaces
// keeps answering for its certificates, also after a restart.
TEST(IntermediateRotationStatus, CeremonyReloadKeepsTheEarlierIntermediateAnswering) {
    KORVANE_REQUIRE_DB();
    CaServer s;
    ASSERT_TRUE(s.start());
    const auto leaf = s.issue(s.admin_cookie(), "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    s.stop();
    const auto pass = "pass:" + s.env.at("KORVANE_CA_KEY_PASSPHRASE");
    const auto root_key = s.work / "root_key.pem";
    fs::rename(s.ca_dir() / "root_key.pem", root_key);
    ASSERT_TRUE(s.start());
    const auto old_int = s.work / "old-intermediate.pem";
    fs::copy_file(s.intermediate_file(), old_int);

    // The ceremony, by hand: a new key, a certificate the root signs.
    const auto key = s.work / "new.key";
    const auto csr = s.work / "new.csr";
    const auto ext = s.work / "ext.cnf";
    const auto cert = s.work / "new.pem";
    ca_e2e::write_file(ext,
                       "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                       "keyUsage=critical,keyCertSign,cRLSign\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
              key.string()},
             {"req", "-new", "-key", key.string(), "-subj",
              "/CN=Korvane Ostrel Intermediate CA/O=Korvane", "-out", csr.string()},
             {"x509", "-req", "-in", csr.string(), "-CA", s.root_file().string(), "-CAkey",
              root_key.string(), "-passin", pass, "-CAcreateserial", "-days", "365", "-extfile",
              ext.string(), "-out", cert.string()},
             {"pkcs8", "-topk8", "-in", key.string(), "-passout", pass, "-v2", "aes-256-cbc",
              "-out", (s.ca_dir() / "intermediate_key.pem").string()}}) {
        const auto r = openssl(args);
        ASSERT_EQ(r.code, 0) << r.out;
    }
    fs::copy_file(cert, s.intermediate_file(), fs::copy_options::overwrite_existing);
    const auto reload = s.post_json("/api/admin/ca/reload-intermediate", "", s.admin_cookie());
    ASSERT_EQ(reload.status, 200) << reload.body;

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "after a restart" : "right after the reload");
        EXPECT_EQ(s.ocsp_status(leaf.cert_file, old_int), "good");
        const auto after = s.issue(s.admin_cookie(), "after", {"after.corp.internal"});
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_EQ(s.ocsp_status(after.cert_file, cert), "good");
        s.stop();
        ASSERT_TRUE(s.start());
    }
}

}  // namespace
