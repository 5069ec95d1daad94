// The CSR road against a real database, CA and nats-server: a simulated
// Vesko sends its CSR as a NATS request and the server answers on the
// request's reply subject.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "api/vesko_csr.hpp"
#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/ra.hpp"
#include "ca/support.hpp"
#include "core/encoding.hpp"
#include "crypto/openssl.hpp"
#include "db/fleet/commands.hpp"
#include "nats/client.hpp"
#include "support/csr_intake.hpp"
#include "support/ostrel_process.hpp"
#include "support/store_test.hpp"
#include "support/test_certs.hpp"

namespace {

// Sends CSRs over NATS as an agent would and checks both the reply and what the database keeps:
// command, renewal, certificate and audit row. The fixture joins a store, a persistent CA and the
// intake in one shared state; a test then adds a command, often with a linked renewal, and submits
// a CSR under the command's id. The cases cover first issue, repeats, refusals, failed orders and
// reply subjects. The last test calls the order steps directly, to see the records between the
// answer and their writing.
constexpr const char* kPass = "csr road test passphrase";

// The submit carries DER in Base64 and not PEM, so the CSR is parsed and written out again in that
// form.
std::string der_base64_of(const std::string& csr_pem) {
    auto req = crypto::x509_req_from_pem(csr_pem);
    return core::base64_encode(crypto::x509_req_to_der(req.get()));
}

class CsrRoad : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be tested here
        // before tdb_ is used.
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        state_->pool = tdb_->pool();
        // The CA needs the pool as well as its directory, which is why the pool is put into the
        // state first.
        auto ca = ca::BuiltinCA::init_persistent(dir_.path() + "/ca", kPass, *state_->pool,
                                                 "https://ostrel.internal:8443");
        // Read before the next line moves the CA away; afterwards ca is null.
        const auto key = ca->order_key();
        state_->ca = std::make_shared<ca::CaLock>(std::move(ca));
        // The client shares the CaLock in the state, so both work on one CA instance.
        state_->ca_client =
            std::make_shared<ca::EmbeddedCaClient>(dir_.path() + "/ca", kPass, state_->ca);
        state_->registration_authority =
            std::make_shared<ca::RegistrationAuthority>(state_->pool, key);

        // The intake takes the agent's id, so the agent has to be in the database first.
        agent_ = add_agent("web1.test");
        intake_ = std::make_unique<testsupport::CsrIntake>(state_, dir_.path() + "/nats", agent_);
        ASSERT_TRUE(intake_->ready()) << intake_->server.log();
        // A shortcut into the intake, which remains the owner; it is valid only as long as intake_
        // is.
        vesko_ = intake_->vesko.get();
    }
    // Ends the intake while the state, the directory and the database it works with still exist.
    void TearDown() override { intake_.reset(); }

    // Without an agent given, the command belongs to the fixture's own agent; the test of foreign
    // commands passes another one.
    std::string add_command(const std::string& verb, const std::string& payload,
                            const std::string& status = "pending", const Opt& agent = {}) {
        return StoreTest::add_command(agent.value_or(agent_), verb, payload, status);
    }
    nlohmann::json send_csr(const std::string& command_id, const std::string& der_b64) {
        return intake_->send(command_id, der_b64);
    }
    // Makes a new key on each call, so two CSRs for the same names still differ. The list must not
    // be empty, because the first name is taken from it.
    std::string csr_for(const std::vector<std::string>& names) {
        auto key = catest::p256();
        return der_base64_of(catest::make_csr(key.get(), names.front(), names));
    }

    // Declared first and so destroyed last: the CA and NATS files stay in place until the members
    // that use them are gone.
    catest::TempDir dir_;
    AppStatePtr state_;
    std::string agent_;
    std::unique_ptr<testsupport::CsrIntake> intake_;
    testsupport::AgentSimulator* vesko_ = nullptr;
};

// Counts the opening PEM markers. Searching on from one past the last hit finds each marker once,
// so a leaf followed by its issuer gives 2 and an empty text gives 0.
int count_certs(const std::string& pem) {
    int n = 0;
    for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = pem.find("BEGIN CERTIFICATE", at + 1))
        ++n;
    return n;
}

TEST_F(CsrRoad, InternalCaCsrIsIssuedRecordedAndRepeatedAsStored) {
    const auto cmd = add_command("internal_ca", R"({"domains":["svc.internal"]})");
    RenewalSpec spec;
    spec.status = "queued";
    // The link through the command id is what lets the order find this renewal and move it from
    // queued to issued.
    spec.command_id = cmd;
    spec.method = "builtin_ca";
    const auto renewal = add_renewal(spec);

    auto reply = send_csr(cmd, csr_for({"svc.internal"}));
    ASSERT_TRUE(reply.contains("cert_pem")) << reply.dump();
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    const std::string serial = reply["serial"];
    // The first answer carries two CA certificates; the repeat below carries one.
    EXPECT_EQ(count_certs(reply["ca_pem"]), 2);

    catest::TempDir work;
    work.write("root.pem", state_->ca_client->root_cert_pem());
    work.write("chain.pem", reply["ca_pem"].get<std::string>());
    work.write("leaf.pem", reply["cert_pem"].get<std::string>());
    // Only the root obtained from the CA client is trusted, and the chain from the reply has to
    // bridge the gap to the leaf. The purpose option also requires that the leaf may serve as a
    // TLS server certificate.
    auto v =
        catest::openssl({"verify", "-CAfile", work.file("root.pem"), "-untrusted",
                         work.file("chain.pem"), "-purpose", "sslserver", work.file("leaf.pem")});
    EXPECT_EQ(v.status, 0) << v.out;

    // Issuing leaves the command delivered, not completed.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "delivered");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "issued");
    EXPECT_EQ(value("SELECT last_transition_source FROM renewals WHERE id = $1::uuid", renewal),
              "csr_order_ostrelca");
    EXPECT_EQ(value("SELECT last_transition_by FROM renewals WHERE id = $1::uuid", renewal),
              "agent:" + agent_);
    // Reply, renewal and audit row must name the same serial, since that is how a certificate is
    // traced back to its order.
    EXPECT_EQ(value("SELECT issued_serial FROM renewals WHERE id = $1::uuid", renewal), serial);
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'csr_order_issued'"),
              "serial=" + serial + ", domains=[\"svc.internal\"]");
    EXPECT_EQ(value("SELECT actor FROM audit_log WHERE event_type = 'csr_order_issued'"),
              "agent:" + agent_);
    EXPECT_EQ(value("SELECT count(*) FROM ca_certs WHERE command_id = $1::uuid", cmd), "1");

    // A repeat gets the stored certificate and the intermediate alone, even
    // with a CSR that is not Base64 at all.
    auto again = send_csr(cmd, "not base64 !");
    EXPECT_EQ(again["serial"], serial) << again.dump();
    EXPECT_EQ(again["cert_pem"], reply["cert_pem"]);
    EXPECT_EQ(count_certs(again["ca_pem"]), 1);
    EXPECT_EQ(value("SELECT count(*) FROM ca_certs WHERE command_id = $1::uuid", cmd), "1");
}

// An ACME certificate recorded for its command: a repeated CSR gets the
// chain its renewal kept, never the built-in intermediate, which did not
// issue it.
TEST_F(CsrRoad, RepeatedCsrForAnAcmeCertificateGetsItsStoredChain) {
    auto public_root = testsupport::make_cert(1, "Public Root X");
    auto public_ca = testsupport::make_cert(2, "Public CA R1", &public_root);
    // The leading and the doubled line breaks are deliberate test data: the exact comparison below
    // fails if the stored chain is trimmed or rebuilt on its way out.
    const std::string stored_chain = "\n" + public_ca.pem + "\n" + public_root.pem;
    struct Case {
        const char* name;
        bool renewal_chain;
        std::string want_ca_pem;
    };
    const std::vector<Case> cases = {
        {"renewal keeps the downloaded chain", true, stored_chain},
        {"no chain kept: nothing rather than the wrong issuer", false, ""},
    };
    // Counted up for each case, so that the two certificates do not share a serial in the one
    // database.
    long serial = 0x5EED;
    for (const auto& tc : cases) {
        auto made = testsupport::make_cert(serial++, "web.example.test", &public_ca, true,
                                           "web.example.test");
        // A completed command still answers a repeated CSR, as long as its certificate is on
        // record.
        const auto cmd =
            add_command("acme_dns01_direct", R"({"domains":["web.example.test"]})", "completed");
        RenewalSpec spec;
        spec.status = "issued";
        spec.command_id = cmd;
        // The serial ties the renewal to the certificate, beside the command id that both share.
        spec.issued_serial = made.serial_hex;
        const auto renewal = add_renewal(spec);
        // In the second case the renewal has no chain, and the expected ca_pem is then empty: the
        // agent gets no issuer rather than one that did not sign its certificate.
        if (tc.renewal_chain)
            exec(
                "UPDATE renewals SET issued_cert_pem = $2, issued_chain_pem = $3"
                " WHERE id = $1::uuid",
                renewal, made.pem, stored_chain);
        // Recording the certificate under the command is what makes the CSR below a repeat, so the
        // stored certificate comes back and nothing is signed.
        state_->pool->transaction([&](pqxx::work& tx) {
            ca::keystore::insert_ca_cert_with_command(tx, made.serial_hex, "web.example.test",
                                                      made.pem, "2026-01-01T00:00:00+00:00",
                                                      "2026-04-01T00:00:00+00:00", cmd);
        });
        auto again = send_csr(cmd, csr_for({"web.example.test"}));
        EXPECT_EQ(again["serial"], made.serial_hex) << tc.name << again.dump();
        EXPECT_EQ(again["cert_pem"], made.pem) << tc.name;
        EXPECT_EQ(again["ca_pem"], tc.want_ca_pem) << tc.name;
    }
}

TEST_F(CsrRoad, RefusalsAnswerWithTheirText) {
    const auto other = add_agent("other.test");
    const auto foreign =
        add_command("internal_ca", R"({"domains":["svc.internal"]})", "pending", other);
    const auto expired = add_command("internal_ca", R"({"domains":["svc.internal"]})", "expired");
    // The member is there but holds numbers and no names, and gets the same answer as a missing
    // one.
    const auto no_domains = add_command("internal_ca", R"({"domains":[1,2]})");
    // A well-formed id that no command has, to tell "not found" from the malformed id further
    // down.
    const auto unknown = db::store_support::new_uuid();
    struct Case {
        std::string command_id;
        std::string csr;
        std::string error;
    };
    const auto good = csr_for({"svc.internal"});
    const std::vector<Case> cases = {
        {unknown, good, "command not found"},
        {foreign, good, "command belongs to another agent"},
        // A malformed id is the request's fault, not the database's.
        {"nope", good, "invalid command id (not a uuid): nope"},
        {expired, good,
         "command status is 'expired', expected 'pending', 'delivered', or 'completed'"},
        {no_domains, good, "command payload missing 'domains' array"},
    };
    for (const auto& c : cases) {
        auto reply = send_csr(c.command_id, c.csr);
        // Compares the whole object, so a refusal may carry nothing besides its error text.
        EXPECT_EQ(reply, (nlohmann::json{{"error", c.error}})) << c.command_id;
    }
    // The foreign command must stay pending, or one agent could use up an order meant for another.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", foreign), "pending");

    // Not the two members of a submit.
    auto bad = vesko_->request("csr", R"({"command_id":"x"})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(nlohmann::json::parse(*bad)["error"].get<std::string>().rfind(
                  "invalid csr_submit payload: ", 0),
              0u)
        << *bad;

    // A CSR that is not DER leaves a pending command delivered.
    const auto garbled = add_command("internal_ca", R"({"domains":["svc.internal"]})");
    // The text is encoded properly, so it passes the Base64 step and fails only when it is read as
    // DER.
    auto r = send_csr(garbled, core::base64_encode(std::string_view("garbage")));
    EXPECT_EQ(r["error"].get<std::string>().rfind("invalid CSR DER: ", 0), 0u) << r.dump();
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", garbled), "delivered");
}

// Covers orders that are refused after the command was accepted: a renewal still open becomes
// failed with a reason, while one that has already ended is not touched.
TEST_F(CsrRoad, LaneErrorsFailTheOpenRenewal) {
    const auto http01 = add_command("acme_http01", R"({"domains":["svc.internal"]})");
    RenewalSpec spec;
    spec.status = "queued";
    spec.command_id = http01;
    const auto renewal = add_renewal(spec);
    auto reply = send_csr(http01, csr_for({"svc.internal"}));
    EXPECT_EQ(reply["error"],
              "acme_http01 is vesko-driven; it should not submit CSRs to process_csr_order");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "failed");
    EXPECT_EQ(value("SELECT last_transition_source FROM renewals WHERE id = $1::uuid", renewal),
              "csr_order");
    // The renewal keeps the very text the agent received, so both sides can be matched by it.
    EXPECT_EQ(value("SELECT error_message FROM renewals WHERE id = $1::uuid", renewal),
              reply["error"].get<std::string>());

    // A public name without break-glass: the authority's text, no certificate.
    const auto pub = add_command("internal_ca", R"({"domains":["www.example.com"]})");
    // The spec is used again with its status still queued; only the command it belongs to changes.
    spec.command_id = pub;
    const auto renewal2 = add_renewal(spec);
    auto refused = send_csr(pub, csr_for({"www.example.com"}));
    EXPECT_EQ(refused["error"].get<std::string>().rfind("policy resolution failed: ", 0), 0u)
        << refused.dump();
    EXPECT_EQ(value("SELECT count(*) FROM ca_certs WHERE command_id = $1::uuid", pub), "0");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal2), "failed");

    // A terminal renewal refuses the order and stays as it is.
    const auto late = add_command("internal_ca", R"({"domains":["svc.internal"]})");
    spec.command_id = late;
    // timed_out is an end state. Moving it to failed would overwrite how the renewal really ended,
    // so the order is refused instead.
    spec.status = "timed_out";
    const auto renewal3 = add_renewal(spec);
    auto terminal = send_csr(late, csr_for({"svc.internal"}));
    EXPECT_EQ(terminal["error"],
              "linked renewal is 'timed_out'; refusing a CSR order for a terminal renewal");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal3), "timed_out");
}

TEST_F(CsrRoad, RepliesGoOnlyToInboxSubjects) {
    const auto cmd = add_command("internal_ca", R"({"domains":["svc.internal"]})");
    // Both subscriptions have to stand before anything is published, since NATS does not keep
    // messages for later subscribers.
    vesko_->subscribe_raw("korvane.ostrel." + agent_ + ".command");
    vesko_->subscribe_raw("evil.reply");
    const auto body =
        nlohmann::json{{"command_id", cmd}, {"csr_der_base64", csr_for({"svc.internal"})}}.dump();
    // The last argument is the reply subject. This one is the agent's own command subject, where
    // an answer would arrive among its commands.
    state_->nats->publish("korvane.vesko." + agent_ + ".csr", body,
                          std::string("korvane.ostrel." + agent_ + ".command"));
    state_->nats->publish("korvane.vesko." + agent_ + ".csr", body, std::string("evil.reply"));
    // A proper request afterwards proves the two earlier ones were handled.
    auto ok = send_csr(cmd, csr_for({"svc.internal"}));
    ASSERT_TRUE(ok.contains("cert_pem")) << ok.dump();
    // The absence of a message proves something only once all work is done: first the intake
    // finishes, then the flush brings in what the server has sent.
    intake_->work->wait();
    vesko_->flush();
    EXPECT_TRUE(vesko_->received("evil.reply").empty());
    EXPECT_TRUE(vesko_->received("korvane.ostrel." + agent_ + ".command").empty());
}

}  // namespace

namespace {

// The records a CSR keeps once it is answered go to the line the intake
// holds while the database is away: the certificate is answered at once,
// and the command, the renewal and the audit row follow in their order
// when that line runs them.
TEST_F(CsrRoad, RecordsKeptAfterTheAnswerGoThroughTheHeldLine) {
    const auto cmd = add_command("internal_ca", R"({"domains":["kept.internal"]})");
    RenewalSpec spec;
    spec.status = "queued";
    spec.command_id = cmd;
    spec.method = "builtin_ca";
    const auto renewal = add_renewal(spec);

    // Takes the place of the held line: records are only collected with their labels, and nothing
    // reaches the database until the loop at the end.
    std::vector<std::pair<std::string, std::string>> line;
    wire::csr::v1::CsrSubmit submit;
    submit.command_id = cmd;
    submit.csr_der_base64 = csr_for({"kept.internal"});
    auto step = api::agent_commands::prepare_csr_order(
        *state_, agent_, submit,
        [&](std::string what, std::string record) { line.emplace_back(what, record); });
    // Preparation yields either a finished answer, such as a refusal, or a lane still to be run;
    // this order must take the second way.
    ASSERT_FALSE(step.answer);
    const auto result = api::agent_commands::run_csr_lane(*step.lane);
    ASSERT_TRUE(result.reply) << result.error;
    // Two records for three changes: one for the delivered command, and one for the issue, which
    // covers both the renewal and the audit row.
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line[0].first, "csr_order delivered " + cmd);
    EXPECT_EQ(line[1].first, "csr_order issued " + cmd);
    // The certificate is already in the reply, yet both rows are as they were before, so the
    // answer did not wait for these writes.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "pending");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "queued");

    step.lane.reset();  // the records outlive the request, as data
    // Written in the order they were collected, with only the state, the label and the record
    // text, as the order they came from no longer exists.
    for (auto& [what, record] : line) api::agent_commands::write_record(*state_, what, record);
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "delivered");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", renewal), "issued");
    // One row shows that the issue was logged when its record was written, and logged once.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'csr_order_issued'"), "1");
}

}  // namespace
