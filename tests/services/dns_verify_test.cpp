// The operator's DNS verification of a manual DNS-01 renewal, against
// pebble: refused, retryable and final failures, the issued certificate's
// records and its delivery to the Vesko.
#include "services/dns_verify_fixture.hpp"

#include "api/ui/manage_actions/dispatcher.hpp"
#include "core/json/read.hpp"
#include "dto/manage_action.hpp"
#include "services/dns_verify.hpp"
#include "support/test_certs.hpp"
#include "support/typed_ids.hpp"

namespace dns_verify_test {
namespace {

using services::dns_verify::DnsVerifyError;
using Variant = DnsVerifyError::Variant;

// The error of a verification that must fail.
DnsVerifyError failure(AppState& state, const std::string& renewal,
                       const ::auth::AuthContext& caller) {
    // An exception of another type is not caught here; it leaves the helper and GoogleTest reports
    // it as a failure of the calling test.
    try {
        services::dns_verify::complete_dns01_verification(
            state, testsupport::typed_renewal(renewal), caller);
    } catch (const DnsVerifyError& e) {
        return e;
    }
    // ADD_FAILURE records the failure and goes on, which a function that returns a value needs:
    // the ASSERT macros return without one and would not compile here. The error returned below
    // just gives the caller something to inspect.
    ADD_FAILURE() << "verification of " << renewal << " succeeded";
    return DnsVerifyError::renewal_not_found();
}

// A record that is not published yet is worth another try, also for a host
// whose name holds a word that marks CA verdicts final.
TEST_F(ManualOrders, AnUnpublishedRecordStaysRetryableUntilItIsPublished) {
    // The first host's renewal stays queued when the loop ends and is the one finished further
    // down, so the order to publish for is the one opened here.
    for (const std::string host : {"web.example.test", "expired.example.test"}) {
        managed_host(host);
        const auto m = open_manual(host);
        // Opening the renewal may leave events of its own; clearing them lets the list below be
        // compared whole.
        exec("DELETE FROM activity_events");
        // Neither DNS view holds a record at this point, so the lookup comes back empty and the
        // call ends before a certificate can be issued.
        const auto e = failure(*state_, m.renewal, operator_);
        const std::string text = "DNS TXT record `_acme-challenge." + host +
                                 "` holds no value yet - nothing is published at this name.\n"
                                 "Expected: " +
                                 m.txt +
                                 "\nAdd or correct the record, wait for propagation, then try "
                                 "again.";
        EXPECT_EQ(e.variant(), Variant::AcmeFailedRetryable) << host;
        EXPECT_EQ(std::string(e.what()), text) << host;
        EXPECT_EQ(e.state(), std::optional<std::string>("dns_challenge_pending"));
        // Status and detail are the pair a renewal has while it waits for its record, which is
        // what lets the second call below accept it. The failure shows in the error message and
        // the metadata instead.
        EXPECT_EQ(renewal_value("status", m.renewal), "queued") << host;
        EXPECT_EQ(renewal_value("status_detail", m.renewal), "dns_challenge_pending") << host;
        EXPECT_EQ(renewal_value("error_message", m.renewal), text) << host;
        // The result of the lookup is kept per record: the value wanted, the values seen (an empty
        // list, as nothing is published) and the name that was asked.
        EXPECT_EQ(nlohmann::json::parse(renewal_value("metadata", m.renewal))["dns_last_check"],
                  (nlohmann::json::array({{{"expected", m.txt},
                                           {"found", nlohmann::json::array()},
                                           {"record", "_acme-challenge." + host}}})))
            << host;
        // The extra parentheses around the expected list keep its commas inside one macro
        // argument; without them the preprocessor would split the braced list.
        EXPECT_EQ(
            column("SELECT message FROM activity_events ORDER BY timestamp"),
            (std::vector<std::string>{"Operator triggered DNS verification for `" + host + "`",
                                      "DNS verification failed for `" + host + "`: " + text}))
            << host;
    }

    // Published now: the same renewal is finished, recorded and delivered.
    const std::string host = "web.example.test";
    // The Manual of the loop is out of scope by now, so the renewal, its command and its challenge
    // are read back from the database, as a later request would have to do.
    const auto renewal =
        value("SELECT id::text FROM renewals WHERE hostname = $1 AND method = 'dns01'", host);
    const auto command = renewal_value("command_id", renewal);
    const auto meta = nlohmann::json::parse(renewal_value("metadata", renewal));
    // The value has to be visible to the Ostrel's own check and to pebble's validation alike, so
    // it is set on the fixture as a whole and not on one of its views.
    dns_->set_txt(meta["dns_challenges"][0]["txt_record"], meta["dns_challenges"][0]["txt_value"]);
    exec("DELETE FROM activity_events");
    const auto out = services::dns_verify::complete_dns01_verification(
        *state_, testsupport::typed_renewal(renewal), operator_);
    ASSERT_FALSE(out.serial.empty());
    EXPECT_TRUE(out.delivered);
    EXPECT_EQ(renewal_value("status", renewal), "issued");
    EXPECT_EQ(renewal_value("issued_serial", renewal), out.serial);
    EXPECT_EQ(renewal_value("last_transition_by", renewal), "operator");
    // The failed attempt left its text in error_message; the checks from here on show that success
    // replaces the detail and clears that text.
    EXPECT_EQ(renewal_value("last_transition_source", renewal), "dns_verify");
    EXPECT_EQ(renewal_value("status_detail", renewal), "dns_verified");
    EXPECT_EQ(renewal_value("error_message", renewal), "");
    // The account stamped on the renewal matches the profile row that SetUp inserts: same email,
    // same provider and staging false.
    EXPECT_EQ(nlohmann::json::parse(renewal_value("metadata", renewal))["acme_account"],
              (nlohmann::json{
                  {"email", "ops@example.test"}, {"provider_id", "pebble"}, {"staging", false}}));
    EXPECT_EQ(value("SELECT serial FROM ca_certs WHERE command_id = $1::uuid", command),
              out.serial);
    const auto messages = column("SELECT message FROM activity_events ORDER BY timestamp");
    // A fatal check, because the lines below index the second and third message. The first is the
    // trigger message already checked in the loop.
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[1], "DNS verification succeeded - certificate issued for `" + host +
                               "` (serial `" + out.serial + "`)");
    EXPECT_EQ(messages[2], "Certificate delivery dispatched to Vesko for `" + host + "`");

    // Waits for the command to reach the simulated Vesko over NATS; the size is asserted before
    // the first element is read.
    const auto commands = intake_->vesko->wait_commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "deliver_cert");
    EXPECT_EQ(commands[0]["payload"]["renewal_id"], renewal);
    EXPECT_EQ(commands[0]["payload"]["domains"], nlohmann::json::array({host}));
    // The wait shows that a delivery arrived, the row count that exactly one was created for this
    // Vesko. Values come back as text, hence "1".
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE command = 'deliver_cert' AND agent_id = "
                    "$1::uuid",
                    agent_),
              "1");

    // Asked again, it is no longer waiting.
    EXPECT_EQ(failure(*state_, renewal, operator_).variant(), Variant::NotAwaitingDns);
}

// pebble finds another value than the Ostrel saw: the CA's verdict is final.
TEST_F(ManualOrders, AValueTheCaRefusesFailsTheRenewalForGood) {
    const std::string host = "web.example.test";
    managed_host(host);
    const auto m = open_manual(host);
    // The right value in the Ostrel's view takes the call past its own lookup. With that view
    // empty it would end in the retryable error of the test above, and pebble would not be asked
    // to judge anything.
    dns_->ostrel_view.set_txt(m.record, m.txt);
    dns_->ca_view.set_txt(m.record, "not-the-value");
    const auto e = failure(*state_, m.renewal, operator_);
    EXPECT_EQ(e.variant(), Variant::AcmeFailedTerminal);
    const std::string text = e.what();
    // Searched for as a part of the message, so wording around the CA's problem text may change
    // without breaking the test.
    EXPECT_NE(text.find("urn:ietf:params:acme:error:unauthorized: Correct value not found for DNS "
                        "challenge"),
              std::string::npos)
        << text;
    EXPECT_EQ(renewal_value("status", m.renewal), "failed");
    EXPECT_EQ(renewal_value("error_message", m.renewal), text);
    EXPECT_EQ(renewal_value("last_transition_source", m.renewal), "dns_verify");
    // The final failure is also told to the Vesko: instead of deliver_cert it receives
    // abandon_renewal.
    const auto commands = intake_->vesko->wait_commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "abandon_renewal");
}

// The Manage action answers the state the renewal is in, and a failure is
// final by its kind only: a CAA lookup that failed for a host whose name
// holds "expired" stays retryable; the CA's refusal of the value fails it.
TEST_F(ManualOrders, TheManageActionAnswersTheStateTheRenewalIsIn) {
    // Here `state` is what the action's error reports and `status` is the column in the database.
    // They differ for a retryable failure (dns_challenge_pending against queued) and agree for a
    // final one (failed in both).
    struct Case {
        std::string host;
        bool ca_refuses;  // else the Ostrel's CAA lookup fails
        std::string state, status;
    };
    const std::vector<Case> cases{
        {"expired-certs.example.test", false, "dns_challenge_pending", "queued"},
        {"web.example.test", true, "failed", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        managed_host(c.host);
        const auto m = open_manual(c.host);
        // Both cases pass the TXT lookup, so the failure comes from a later step: the CA's
        // validation or the CAA lookup. The SERVFAIL is set on the host itself, while the TXT
        // record lives under `_acme-challenge.` and still answers.
        dns_->ostrel_view.set_txt(m.record, m.txt);
        if (c.ca_refuses)
            dns_->ca_view.set_txt(m.record, "not-the-value");
        else
            dns_->ostrel_view.set_servfail(c.host);
        // The action is addressed by the id of the hostname record; the renewal id travels in the
        // JSON body.
        const auto fleet = value("SELECT id FROM hostname_records WHERE hostname = $1", c.host);
        const auto out = api::ui::manage_actions::apply_fleet_action(
            *state_, operator_, fleet,
            json::parse<api::ui::dto::ManageAction>(
                nlohmann::json{{"action", "dns_verify"}, {"renewal_id", m.renewal}}.dump()));
        // The action returns its error as one alternative of a variant and does not throw. The
        // pointer is null for another alternative, so it is asserted before use.
        const auto* e = std::get_if<http::ApiError>(&out);
        ASSERT_NE(e, nullptr);
        // Retryable and final failures share the status 409, so a client has to tell them apart by
        // the state.
        EXPECT_EQ(e->status, 409);
        EXPECT_EQ(e->state, std::optional<std::string>(c.state)) << e->message;
        EXPECT_EQ(renewal_value("status", m.renewal), c.status) << e->message;
    }
}

// Refusals before the order: nothing of the renewal is written.
TEST_F(ManualOrders, RefusalsLeaveTheRenewalUntouched) {
    // The first host has a profile and the second a bare record, which the "no client" case relies
    // on.
    managed_host("web.example.test");
    add_hostname_record("noprofile.example.test");
    // Has a decodable CSR and a domain but no order URL, so unpatched it gets as far as the last
    // case of the table. Each patched case spoils one of these fields.
    const nlohmann::json good = {{"csr_der_base64", core::base64_encode(std::string("der"))},
                                 {"domains", {"web.example.test"}}};
    // A merge patch replaces the keys it names, arrays as a whole, and keeps the rest: {"domains":
    // []} empties the domains and leaves the CSR as it was. Working on a copy keeps `good` intact
    // for the next case.
    const auto with = [&](nlohmann::json patch) {
        auto m = good;
        m.merge_patch(patch);
        return m.dump();
    };
    struct Case {
        std::string name;
        std::optional<std::string> metadata;  // none: no renewal, the id is `id`
        std::string detail = "dns_challenge_pending";
        std::string id;
        std::string text;
    };
    // The texts are prefixes. "Invalid CSR data: " stops where the decoder's own message would
    // follow.
    const std::vector<Case> cases = {
        {"no row", std::nullopt, "", db::store_support::new_uuid(), "Renewal not found"},
        {"verifying", good.dump(), "dns_verifying", "",
         "This renewal is not awaiting DNS verification"},
        {"csr number", with({{"csr_der_base64", 7}}), "dns_challenge_pending", "",
         "Missing CSR data in renewal metadata"},
        {"domains mixed", with({{"domains", {"web.example.test", 1}}}), "dns_challenge_pending", "",
         "No domains found in renewal metadata"},
        {"domains empty", with({{"domains", nlohmann::json::array()}}), "dns_challenge_pending", "",
         "No domains found in renewal metadata"},
        {"csr not base64", with({{"csr_der_base64", "a=b"}}), "dns_challenge_pending", "",
         "Invalid CSR data: "},
        {"no client", with({{"domains", {"noprofile.example.test"}}}), "dns_challenge_pending", "",
         "ACME client not configured - assign a renewal profile with ACME credentials"},
        {"no order url", good.dump(), "dns_challenge_pending", "",
         "Missing ACME order URL - this renewal needs to be retried from scratch"},
    };
    for (const auto& c : cases) {
        std::string id = c.id;
        if (c.metadata) {
            RenewalSpec r;
            r.metadata = c.metadata;
            id = add_renewal(r);
            exec("UPDATE renewals SET status_detail = $2 WHERE id = $1::uuid", id, c.detail);
        }
        const auto e = failure(*state_, id, operator_);
        // rfind with position 0 can match at the start only, so this is a prefix test: 0 when the
        // message begins with the text, npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.name << ": " << e.what();
        // Without metadata no renewal was inserted, so there is no row to compare.
        if (!c.metadata) continue;
        EXPECT_EQ(renewal_value("status_detail", id), c.detail) << c.name;
        // Both sides are parsed, so key order and spacing do not count, only the content.
        EXPECT_EQ(nlohmann::json::parse(renewal_value("metadata", id)),
                  nlohmann::json::parse(*c.metadata))
            << c.name;
    }
    // Covers all the cases at once: not even the "Operator triggered" event, which comes first for
    // an accepted request, is written for a refused one.
    EXPECT_EQ(value("SELECT count(*) FROM activity_events"), "0");
}

// A certificate already recorded for the command goes to delivery without
// the CA; the deliveries that cannot happen are audited.
TEST_F(ManualOrders, DeliveriesThatCannotHappenAreAudited) {
    const auto ca = testsupport::make_cert(1, "Stored CA");
    struct Case {
        std::string name;
        std::string host;
        bool serving;
        bool cohort;
        std::string detail;  // after "deliver <host>:"
    };
    // The detail starts with what follows the colon after the host, so the second row reads
    // "deliver lone.example.test:443 refused: [no_agent] ...". The first breaks off at "(renewal "
    // because the id is not known until the renewal is inserted.
    const std::vector<Case> cases = {
        {"cohort without serving", "web.example.test", true, true,
         "0 refused: [serving_deleted] serving deleted mid-renewal - refusing cross-serving "
         "broadcast (renewal "},
        {"no live serving", "lone.example.test", false, false,
         "443 refused: [no_agent] no active Vesko agent for delivery"},
    };
    long serial = 100;
    // Serials are incremented before use, giving 101 and 102, so the two leaves differ from each
    // other and from the CA's 1.
    for (const auto& c : cases) {
        if (c.serving) managed_host(c.host);
        add_hostname_record(c.host);
        // Both hosts get the profile, also the one without a serving; a host with none is turned
        // away as "no client" in the test above.
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1", c.host,
             profile_);
        const auto leaf = testsupport::make_cert(++serial, c.host, &ca, true, c.host);
        const auto command = add_command(agent_, "acme_dns01_manual", "{}", "delivered");
        RenewalSpec r;
        r.hostname = c.host;
        r.status = "queued";
        r.command_id = command;
        // Neither value could lead to a certificate: "der" is no CSR and the URL is pebble's
        // directory, not an order. They fill the fields whose absence is refused, and the success
        // below shows that the stored certificate was used.
        r.metadata = nlohmann::json{{"csr_der_base64", core::base64_encode(std::string("der"))},
                                    {"domains", {c.host}},
                                    {"order_url", pebble_->directory_url()}}
                         .dump();
        if (c.cohort) r.cohort_id = db::store_support::new_uuid();
        const auto renewal = add_renewal(r);
        exec("UPDATE renewals SET status_detail = 'dns_challenge_pending' WHERE id = $1::uuid",
             renewal);
        // The command id ties this certificate to the renewal, which carries the same one; that
        // link is how the stored certificate is found.
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after,"
            " command_id) VALUES ($1, $2, $3, $4, canonical_now(), canonical_now(), $5::uuid)",
            db::store_support::new_uuid(), leaf.serial_hex, c.host, leaf.pem, command);

        const auto out = services::dns_verify::complete_dns01_verification(
            *state_, testsupport::typed_renewal(renewal), operator_);
        EXPECT_EQ(out.serial, leaf.serial_hex) << c.name;
        // A refused delivery does not undo the issuance: the call returns normally with the
        // serial, and the renewal counts as issued.
        EXPECT_FALSE(out.delivered) << c.name;
        EXPECT_EQ(renewal_value("status", renewal), "issued") << c.name;
        const std::string want =
            "deliver " + c.host + ":" + c.detail + (c.cohort ? renewal.str() + ")" : "");
        // The pattern picks the row by host, as the audit entries of both cases share one table;
        // the text is then compared in full.
        EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"
                        " AND detail LIKE $1",
                        "deliver " + c.host + ":%"),
                  want)
            << c.name;
        // Taken from the store: no account is stamped.
        EXPECT_FALSE(
            nlohmann::json::parse(renewal_value("metadata", renewal)).contains("acme_account"))
            << c.name;
    }
    // Read from the table and not from the Vesko, since waiting for a command that must not come
    // would prove little.
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE command = 'deliver_cert'"), "0");
}

}  // namespace
}  // namespace dns_verify_test

namespace {

// An authorization the CA ended cannot be completed by any retry: the
// failure is final, so the renewal fails with it instead of waiting.
TEST(DnsVerifyFailures, AnAuthorizationTheCaEndedIsFinal) {
    // Needs neither database nor pebble: the plan is made from the status text alone.
    for (const char* status : {"Expired", "Invalid", "Revoked", "Deactivated"}) {
        try {
            acme::authz_plan::plan_dns01_authorization("web.example.test", status, "v");
            // Reached when planning did not throw. The failure is recorded and the loop goes on,
            // so one run reports all the statuses that are wrong.
            ADD_FAILURE() << status << " was planned";
        } catch (const std::exception& e) {
            // Caught by reference to the base class, the error keeps its real type, so is_terminal
            // can still judge it by kind.
            EXPECT_TRUE(services::dns_verify::is_terminal(e)) << status << ": " << e.what();
        }
    }
    // A record not yet visible is still worth another try.
    EXPECT_FALSE(services::dns_verify::is_terminal(acme::DnsTxtError("not yet", {})));
}

}  // namespace
