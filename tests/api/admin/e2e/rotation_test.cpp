// POST /api/admin/ca/rotate: approval, files, keystore and history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"
#include "crypto/keys.hpp"
#include "support/csr.hpp"
#include "support/spawn.hpp"

using nlohmann::json;

namespace {

// Rotates the intermediate CA over HTTP and checks the outcome from outside, through the database,
// the files in the CA directory and the openssl tool. Each test gets its own server, database and
// admin session, and puts approval requests straight into the table before it calls the route. A
// rotation spends its approval, so a test that needs one must insert the request first and can use
// it once. The tests also cover who may call the CA routes and whether certificates issued before,
// after and across a restart still chain to the root.
class Rotation : public ::testing::Test {
  protected:
    // A skip returns from here with server_ still null; GoogleTest then leaves out the test body,
    // so the helpers never meet the null pointer.
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        server_ = std::make_unique<admin_e2e::AdminServer>();
        admin_ = server_->user_cookie("ada", "admin");
    }
    // Only the id and the status vary. Gate type and target kind are the pair that the refusal
    // text asks for, and the requester is the same ada who later performs the rotation.
    void add_request(const std::string& id, const std::string& status) {
        server_->db().pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO approval_requests (id, gate_type, target_kind, requester_actor, "
                "requester_actor_type, requested_at, status, created_at, updated_at) VALUES ($1, "
                "'ca.intermediate.rotate', 'intermediate_ca', 'user:ada', 'human', "
                "'2026-01-01T00:00:00+00:00', $2, '2026-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00')",
                id, status);
        });
    }
    // The query is appended as it stands, so the caller supplies the question mark and any
    // percent-encoding.
    testsupport::HttpResult rotate(const std::string& query) {
        return server_->send("POST", "/api/admin/ca/rotate" + query, "", admin_);
    }
    // Reads the directory from the server's own environment; at() throws if the variable is absent
    // instead of yielding a path under the root directory.
    std::string ca_file(const std::string& name) const {
        return server_->env().at("KORVANE_CA_DIR") + "/" + name;
    }
    // Returns the first column of the first row. The query must yield a row whose value is not
    // NULL, as a NULL cannot be converted to std::string; queries on nullable columns therefore
    // use coalesce.
    std::string text(const std::string& sql) {
        return server_->db().pool()->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::string>(); });
    }
    std::unique_ptr<admin_e2e::AdminServer> server_;
    std::string admin_;
};

TEST_F(Rotation, RotatesAfterConsumingTheApproval) {
    // The refusal says where an approval comes from: none is made here.
    const std::string missing =
        R"({"detail":"a rotation needs an approval: insert an approval_requests row with )"
        R"(gate_type 'ca.intermediate.rotate', target_kind 'intermediate_ca' and status )"
        R"('approved' (decided outside the Ostrel), then call again with )"
        R"(?approval_request_id=<its id>","error":"approval_request_id required",)"
        R"("gate_type":"ca.intermediate.rotate","target_kind":"intermediate_ca"})";
    // No query, an empty id, an id of two encoded spaces and an unrelated parameter all count as
    // no id, and get the same 428 with the same text.
    for (const char* q : {"", "?approval_request_id=", "?approval_request_id=%20%20", "?x=1"}) {
        const auto r = rotate(q);
        EXPECT_EQ(r.status, 428) << q;
        EXPECT_EQ(r.body, missing) << q;
    }
    // Taken before the rotation, to show later that the keystore row was really replaced.
    const auto before = text("SELECT cert_pem FROM ca_keystore WHERE id = 'intermediate'");

    add_request("appr-1", "approved");
    // The encoded spaces around the id must be trimmed, otherwise no row named appr-1 would be
    // found.
    const auto r = rotate("?approval_request_id=%20appr-1%20");
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    const auto body = json::parse(r.body);
    EXPECT_EQ(body["status"], "rotated");
    // The intermediate made at first start is version 1, so the first rotation gives 2.
    EXPECT_EQ(body["version"], 2);
    for (const char* k : {"not_before", "not_after", "subject", "serial"})
        EXPECT_TRUE(body[k].is_string()) << k;
    // The information answer gives the same instant the same text.
    const auto info = server_->get("/api/admin/ca/info", admin_);
    ASSERT_EQ(info.status, 200) << info.body;
    // Both values are compared as strings, so a different time format would fail here even for the
    // same instant.
    EXPECT_EQ(json::parse(info.body)["intermediate_not_after"], body["not_after"]) << info.body;
    EXPECT_EQ(json::parse(info.body)["intermediate_fingerprint"], body["fingerprint"]);

    // The files: the new certificate verifies against the root, its
    // fingerprint is the answer's, and the key stays private.
    const auto fp = testsupport::run_captured({"openssl", "x509", "-noout", "-fingerprint",
                                               "-sha256", "-in", ca_file("intermediate_cert.pem")});
    ASSERT_EQ(fp.code, 0) << fp.out;
    const auto eq = fp.out.find('=');
    ASSERT_NE(eq, std::string::npos) << fp.out;
    // openssl prints a label, an equals sign, the fingerprint and a newline. For "F=AB\n" the sign
    // is at 1 and the last character that is not a line end at 3, so two characters from position
    // 2 give "AB".
    EXPECT_EQ(fp.out.substr(eq + 1, fp.out.find_last_not_of("\r\n") - eq),
              body["fingerprint"].get<std::string>());
    const auto verify =
        testsupport::run_captured({"openssl", "verify", "-CAfile", ca_file("root_cert.pem"),
                                   ca_file("intermediate_cert.pem")});
    EXPECT_EQ(verify.code, 0) << verify.out;
    struct stat st {};
    ASSERT_EQ(::stat(ca_file("intermediate_key.pem").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key file is encrypted, so openssl needs the server's passphrase. Both commands print a
    // public key in the same PEM form, which lets the outputs be compared as text.
    const auto key_pub = testsupport::run_captured(
        {"openssl", "pkey", "-in", ca_file("intermediate_key.pem"), "-passin",
         "pass:" + server_->env().at("KORVANE_CA_KEY_PASSPHRASE"), "-pubout"});
    const auto cert_pub = testsupport::run_captured(
        {"openssl", "x509", "-in", ca_file("intermediate_cert.pem"), "-noout", "-pubkey"});
    EXPECT_EQ(key_pub.out, cert_pub.out) << "key and certificate belong together";

    // History, keystore, audit and the spent request.
    EXPECT_EQ(text("SELECT string_agg(version || ':' || status, ',' ORDER BY version) FROM "
                   "ca_intermediate_versions"),
              "1:retired,2:active");
    EXPECT_EQ(text("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'"),
              body["fingerprint"].get<std::string>());
    EXPECT_NE(text("SELECT cert_pem FROM ca_keystore WHERE id = 'intermediate'"), before);
    EXPECT_EQ(text("SELECT consumed_by_actor FROM approval_requests WHERE id = 'appr-1'"),
              "user:ada");
    const auto detail =
        json::parse(text("SELECT detail FROM audit_log WHERE event_type = 'intermediate_rotated'"));
    EXPECT_EQ(detail["previous_version"], 1);
    EXPECT_EQ(detail["version"], 2);
    EXPECT_EQ(text("SELECT policy_version FROM audit_log WHERE event_type = "
                   "'intermediate_rotated'"),
              "v2");
    EXPECT_EQ(server_->count("SELECT count(*) FROM audit_log WHERE event_type = "
                             "'approval_consumed' AND target_id = 'appr-1'"),
              1);

    // Spent, and not yet approved.
    const auto again = rotate("?approval_request_id=appr-1");
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, R"({"detail":"approval request appr-1 has already been consumed",)"
                          R"("error":"approval required","gate_type":"ca.intermediate.rotate",)"
                          R"("target_kind":"intermediate_ca"})");
    add_request("appr-2", "pending");
    const auto pending = rotate("?approval_request_id=appr-2");
    EXPECT_EQ(pending.status, 403);
    EXPECT_EQ(json::parse(pending.body)["detail"],
              "approval request appr-2 is not satisfied (status=pending)");
    // Two ids are ambiguous, so the request is malformed (400) rather than unapproved (403).
    EXPECT_EQ(rotate("?approval_request_id=a&approval_request_id=b").status, 400);
    // Still two versions: none of the refused calls left a row behind.
    EXPECT_EQ(text("SELECT count(*) FROM ca_intermediate_versions"), "2");
}

// The request is approved, so only the caller's role can cause this refusal. It must come before
// the approval is consumed, or an auditor could use up an admin's approval.
TEST_F(Rotation, OtherRolesAreRefusedBeforeTheGate) {
    add_request("appr-1", "approved");
    const auto auditor = server_->user_cookie("aud", "auditor");
    const auto r =
        server_->send("POST", "/api/admin/ca/rotate?approval_request_id=appr-1", "", auditor);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(
        r.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
    // consumed_at is NULL while the request is unspent; coalesce turns that into a text the helper
    // can read.
    EXPECT_EQ(text("SELECT coalesce(consumed_at, 'unused') FROM approval_requests"), "unused");
}

// Checks the role limits of both routes: an auditor may read the information but not reload, and a
// viewer may not read it either.
TEST_F(Rotation, InformationAndReloadInTheSelfContainedPosture) {
    const auto auditor = server_->user_cookie("aud", "auditor");
    const auto info = server_->get("/api/admin/ca/info", auditor);
    ASSERT_EQ(info.status, 200) << info.body;
    const auto body = json::parse(info.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // nlohmann::json keeps object members sorted by name, so the expected list is alphabetical.
    // The exact comparison means that a new member in the answer has to be added here too.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "algo", "intermediate_fingerprint", "intermediate_not_after",
                  "intermediate_serial", "intermediate_subject", "intermediate_versions", "posture",
                  "revocation_count", "root_fingerprint", "root_serial", "root_subject"}));
    const auto viewer = server_->user_cookie("vic", "viewer");
    EXPECT_EQ(server_->get("/api/admin/ca/info", viewer).status, 403);
    EXPECT_EQ(server_->send("POST", "/api/admin/ca/reload-intermediate", "", auditor).status, 403);

    const auto reload = server_->send("POST", "/api/admin/ca/reload-intermediate", "", admin_);
    // The admin passes the role check and reaches the CA, which has no reload in this mode, hence
    // 501 and not 403.
    EXPECT_EQ(reload.status, 501);
    EXPECT_EQ(reload.body,
              R"({"error":"CA unavailable: Intermediate reload is only available in ceremony )"
              R"(mode. Use POST /api/admin/ca/rotate for self-contained mode."})");
    EXPECT_NE(server_->output().find("ca_client.reload_intermediate() failed"), std::string::npos);
}

TEST_F(Rotation, EarlierLeavesStillVerifyAndNewOnesChainToTheNewIntermediate) {
    // The leaves go beside the CA directory, not into it, so the server's own files stay
    // undisturbed.
    const auto dir = server_->env().at("KORVANE_CA_DIR") + "/../leaves";
    std::filesystem::create_directories(dir);
    // Has the server sign a CSR for a fresh key and returns the path of the saved leaf. The name
    // serves as the only domain and as the file name, so each call needs its own.
    auto issue = [&](const std::string& name) {
        auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
        const auto csr = testsupport::make_csr(key.get(), name, {name});
        const auto r =
            server_->send("POST", "/api/ca/issue",
                          nlohmann::json{{"csr_pem", csr}, {"domains", {name}}}.dump(), admin_);
        EXPECT_EQ(r.status, 200) << r.body;
        const auto path = dir + "/" + name + ".pem";
        std::ofstream(path) << json::parse(r.body)["cert_pem"].get<std::string>();
        return path;
    };
    // Rotation replaces intermediate_cert.pem under the same name, so each intermediate must be
    // copied while it is current.
    auto copy = [&](const std::string& name) {
        const auto path = dir + "/" + name;
        std::filesystem::copy_file(ca_file("intermediate_cert.pem"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    };
    // Only the root is trusted; the intermediate is merely offered for building the chain. A leaf
    // therefore passes only if this very intermediate links it to the root.
    auto verifies = [&](const std::string& leaf, const std::string& intermediate) {
        return testsupport::run_captured({"openssl", "verify", "-CAfile", ca_file("root_cert.pem"),
                                          "-untrusted", intermediate, leaf})
                   .code == 0;
    };
    const auto old_leaf = issue("old.svc.internal");
    const auto old_int = copy("old_int.pem");
    add_request("appr-1", "approved");
    ASSERT_EQ(rotate("?approval_request_id=appr-1").status, 200);
    const auto new_leaf = issue("new.svc.internal");
    const auto new_int = copy("new_int.pem");
    EXPECT_TRUE(verifies(old_leaf, old_int));
    EXPECT_TRUE(verifies(new_leaf, new_int));
    // The counter-check: without it, the two checks above could not show that the new leaf was
    // signed by a different intermediate.
    EXPECT_FALSE(verifies(new_leaf, old_int));

    // The CA opens from the rotated files after a restart.
    server_->restart();
    // The restart keeps the database, so the new admin takes a name that is not in use yet.
    admin_ = server_->user_cookie("ada2", "admin");
    // Verifying against the copy made before the restart shows that the server went on with the
    // same intermediate and did not make a third.
    EXPECT_TRUE(verifies(issue("after.svc.internal"), new_int));
    EXPECT_EQ(text("SELECT string_agg(version || ':' || status, ',' ORDER BY version) FROM "
                   "ca_intermediate_versions"),
              "1:retired,2:active");
}

}  // namespace
