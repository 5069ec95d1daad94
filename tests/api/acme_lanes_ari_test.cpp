// The predecessor's ARI id on its way into an order placed by a lane, at a
// fake CA that offers renewal information (pebble does not): sent only with
// proof of issuance, and dropped once, with a WARN, when the CA refuses it.
#include <gtest/gtest.h>

#include "acme/client.hpp"
#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "api/acme_lanes.hpp"
#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "support/challtestsrv.hpp"
#include "support/csr.hpp"
#include "support/fake_acme.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

using testsupport::AcmeAnswer;
using testsupport::AcmeEndpoint;

// Stored as the predecessor's ari_cert_id and expected back unchanged in `replaces`; the tests
// compare it only as text.
constexpr const char* kCertId = "YWJj.ZGVm";

// Runs process_csr_order against a fake CA over a real store. A challenge DNS server answers the
// lookups, so both servers have to exist before the settings in state_ point at them.
class LaneAri : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked again
        // here before pool_ is used.
        if (IsSkipped()) return;
        if (!testsupport::challtestsrv_available()) GTEST_SKIP() << "pebble is not installed";
        fake_ = std::make_unique<testsupport::TrustedFakeAcme>();
        testsupport::with_activity_feed(state_, pool_);
        state_.acme_default = std::make_shared<acme::SharedAcmeClient>(fake_->registered_client());
        dns_ = std::make_unique<testsupport::ChallTestSrv>();
        auto settings = std::make_shared<acme::OrderSettings>();
        const auto port = dns_->dns_port();
        settings->dns.system_resolver = [port] {
            return dns::Resolver::at({"127.0.0.1"}, port, {std::chrono::seconds(2), 1});
        };
        state_.acme_orders = settings;
        agent_ = add_agent("edge");
        // No allowlist entry is added in this fixture; the managed host record is what lets the
        // name pass the public-CA check.
        add_hostname_record("web.example.test", "fleet_managed");
    }

    // A manual-lane command whose renewal replaces a recorded certificate
    // (with or without proof that the Ostrel issued it).
    std::string command_replacing(bool proof) {
        // Both variants are alike except for fingerprint and source: "renewal_ack" counts as proof
        // of issuance, "agent_discovery" does not.
        CertSpec spec;
        spec.target_id = "t-web";
        spec.serial = "01";
        spec.fingerprint_sha256 = proof ? "fp-proven" : "fp-found";
        spec.source = proof ? "renewal_ack" : "agent_discovery";
        spec.subject = "web.example.test";
        const auto cert = add_cert(spec);
        // The ARI id is set in both variants, so a missing `replaces` can only come from the
        // missing proof.
        exec("UPDATE certificate_observations SET ari_cert_id = $2 WHERE id = $1", cert,
             std::string(kCertId));
        const auto cmd = add_command(agent_, "acme_dns01_manual", R"({"domains":["web.example.test"]})");
        // The renewal is the link the lane follows: from the command to its renewal, and from
        // there to the certificate being replaced.
        RenewalSpec r;
        r.status = "queued";
        r.command_id = cmd;
        r.certificate_id = cert;
        add_renewal(r);
        return cmd;
    }

    // Gives one entry for each newOrder request, in the order sent, with nullopt where `replaces`
    // was absent. The length therefore counts the orders too: {kCertId, nullopt} means two orders,
    // the second without the link.
    std::vector<std::optional<std::string>> replaces_sent() {
        std::vector<std::optional<std::string>> out;
        for (const auto& call : fake_->calls(AcmeEndpoint::NewOrder))
            out.push_back(call.payload && call.payload->contains("replaces")
                              ? std::optional<std::string>(call.payload->at("replaces"))
                              : std::nullopt);
        return out;
    }

    // Members are destroyed in reverse order, so state_, with its client and resolver, goes before
    // the two servers it talks to.
    std::unique_ptr<testsupport::TrustedFakeAcme> fake_;
    std::unique_ptr<testsupport::ChallTestSrv> dns_;
    AppState state_;
    std::string agent_;
};

TEST_F(LaneAri, RefusedLinkGivesOneMoreOrderWithoutIt) {
    // Only one refusal is scripted; the second newOrder gets the fake's normal answer, which lets
    // the lane reach the pending state below.
    fake_->script(AcmeEndpoint::NewOrder,
                  AcmeAnswer::problem(403, "unauthorized",
                                      "account did not request the certificate being replaced"));
    const auto cmd = command_replacing(true);
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    // Capturing starts after the set-up, so the text holds only what the order itself logs.
    testsupport::LogCapture logs;
    const auto result = api::agent_commands::process_csr_order(
        state_, agent_,
        {cmd, core::base64_encode(testsupport::make_csr_der(key.get(), {"web.example.test"}))});
    ASSERT_TRUE(result.reply) << result.error;
    EXPECT_EQ(result.reply->status, "dns_challenge_pending");
    EXPECT_EQ(replaces_sent(), (std::vector<std::optional<std::string>>{kCertId, std::nullopt}));

    const auto text = logs.text();
    const auto warn = text.find("ACME rejected ARI `replaces` - predecessor not issued by this "
                                "account; retrying order once WITHOUT `replaces`");
    ASSERT_NE(warn, std::string::npos) << text;
    // Searches for the shorter prefix from one character past the first hit, so a second WARN
    // fails the test even if it ends differently.
    EXPECT_EQ(text.find("ACME rejected ARI", warn + 1), std::string::npos) << "one WARN";
    // Cuts out the single log line, so domain, id and the CA's reason must all stand in the same
    // WARN. With no newline, substr stops at the end of the text.
    const auto line = text.substr(warn, text.find('\n', warn) - warn);
    EXPECT_NE(line.find("domain=web.example.test"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("replaces=") + kCertId), std::string::npos) << line;
    EXPECT_NE(line.find("did not request the certificate being replaced"), std::string::npos) << line;
    EXPECT_TRUE(fake_->violations().empty());
}

// The counterpart of the proven case: the order still succeeds, and the single nullopt shows both
// that the id was withheld and that no second order was made.
TEST_F(LaneAri, PredecessorWithoutProofIsNotNamed) {
    const auto cmd = command_replacing(false);
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto result = api::agent_commands::process_csr_order(
        state_, agent_,
        {cmd, core::base64_encode(testsupport::make_csr_der(key.get(), {"web.example.test"}))});
    ASSERT_TRUE(result.reply) << result.error;
    EXPECT_EQ(replaces_sent(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// Without an open renewal the order is still opened and the records
// answered; nothing is stored and no pending activity is announced.
TEST_F(LaneAri, ManualOrderWithoutRenewalStillAnswers) {
    const auto cmd = add_command(agent_, "acme_dns01_manual", R"({"domains":["web.example.test"]})");
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto result = api::agent_commands::process_csr_order(
        state_, agent_,
        {cmd, core::base64_encode(testsupport::make_csr_der(key.get(), {"web.example.test"}))});
    ASSERT_TRUE(result.reply) << result.error;
    // Must be an ASSERT, because the next line indexes the first challenge.
    ASSERT_EQ(result.reply->dns_challenges.size(), 1u);
    EXPECT_EQ(result.reply->dns_challenges[0].txt_record, "_acme-challenge.web.example.test");
    EXPECT_EQ(fake_->calls(AcmeEndpoint::NewOrder).size(), 1u);
    EXPECT_EQ(value("SELECT count(*) FROM activity_events"), "0");
    // The missing renewal does not fail the command: it ends as "delivered", waiting for the TXT
    // record to be published.
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", cmd), "delivered");
}

}  // namespace
