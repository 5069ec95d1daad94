/*
 * Checks the plain lookups around a Manage action: its tag, the capability it needs, whether it
 * waits on a peer, and the texts and state a refused pre-flight yields. Action bodies start as
 * JSON text, go through the JSON reader into the ManageAction variant, and the lookups are asked
 * about the result. The pre-flight tests build reports by hand and wrap them in a
 * PreflightRefusal. The tests share no state, so they can run in any order.
 */
#include "api/ui/manage_actions/dispatcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/ui/manage_actions/renew.hpp"
#include "core/json/read.hpp"

namespace {

using api::ui::dto::ManageAction;
using ::auth::Capability;

// Going through the reader, rather than building the variant by hand, makes these tests also cover
// the step from the "action" tag to the right alternative.
ManageAction parse(const std::string& body) {
    return json::parse<ManageAction>(body);
}

TEST(FleetActionDispatcher, EachActionNeedsItsCapability) {
    const auto R = Capability::renew_certificates;
    const auto V = Capability::revoke_certificates;
    const auto F = Capability::manage_fleet;
    const std::map<std::string, std::pair<std::string, Capability>> table = {
        {"renew", {R"({})", R}},
        {"emergency_renew", {R"({"reason":"r"})", R}},
        {"adopt_key", {R"({})", F}},
        {"probe_now", {R"({})", F}},
        {"scan_now", {R"({})", F}},
        {"revoke", {R"({"cert_id":"c"})", V}},
        {"demote", {R"({})", F}},
        {"adopt", {R"({"profile_id":"p"})", F}},
        {"autopilot", {R"({"enabled":true})", F}},
        {"rename_vesko", {R"({"agent_id":"a","name":"n"})", F}},
        {"renewal_config", {R"({})", F}},
        {"policy", {R"({"profile_id":"p"})", F}},
        {"dns_verify", {R"({"renewal_id":"r"})", R}},
        {"cancel_renewal", {R"({"renewal_id":"r"})", R}},
        {"retry_verification", {R"({"renewal_id":"r"})", R}},
        {"verify_failed_renewal", {R"({"renewal_id":"r"})", R}},
        {"verify_grace", {R"({"seconds":5})", R}},
        {"wildcard_add_host", {R"({"hostname":"a.example.com"})", F}},
        {"wildcard_remove_host", {R"({"target_id":"t"})", F}},
        {"deliver_replica", {R"({"vesko_id":"v"})", F}},
        {"deploy_vesko", {R"({})", F}},
        {"reenroll_vesko", {R"({})", F}},
        {"disable_vesko", {R"({})", F}},
        {"enable_vesko", {R"({})", F}},
        {"remove_from_certificate", {R"({})", F}},
        {"delete", {R"({"confirm_hostname":"x"})", F}},
    };
    // Map keys are unique, so a repeated tag would collapse into one row and miss the count, as
    // would a new alternative without a row.
    ASSERT_EQ(table.size(), std::variant_size_v<ManageAction>);
    for (const auto& [tag, entry] : table) {
        auto fields = entry.first;
        // Puts the tag behind the opening brace. A body of `{}` has length 2 and gets no comma,
        // giving `{"action":"demote"}`; a longer one does, giving
        // `{"action":"revoke","cert_id":"c"}`.
        fields.insert(1, "\"action\":\"" + tag + "\"" + (fields.size() > 2 ? "," : ""));
        const auto action = parse(fields);
        EXPECT_EQ(api::ui::manage_actions::action_tag(action), tag) << fields;
        EXPECT_EQ(api::ui::manage_actions::capability_for(action), entry.second) << tag;
    }
}

TEST(FleetActionDispatcher, PeerWaitsAreTheLongOnes) {
    for (const char* body :
         {R"({"action":"renew"})", R"({"action":"probe_now"})",
          R"({"action":"wildcard_add_host","hostname":"a.b.c"})",
          R"({"action":"revoke","cert_id":"c"})", R"({"action":"dns_verify","renewal_id":"r"})"})
        EXPECT_TRUE(api::ui::manage_actions::waits_on_peer(parse(body))) << body;
    for (const char* body :
         {R"({"action":"demote"})", R"({"action":"scan_now"})", R"({"action":"deploy_vesko"})"})
        EXPECT_FALSE(api::ui::manage_actions::waits_on_peer(parse(body))) << body;
}

TEST(FleetActionDispatcher, PreflightRefusalTexts) {
    using services::renewal_preflight::PreflightFinding;
    using services::renewal_preflight::PreflightRefusal;
    using services::renewal_preflight::PreflightReport;
    PreflightReport two;
    // The grade is left value-initialised: the texts below are made of codes and messages alone,
    // and the remedies "wait" and "make one" do not appear in them.
    two.findings.push_back(PreflightFinding{{}, "vesko_dark", "the Vesko is dark", "wait"});
    two.findings.push_back(PreflightFinding{{}, "no_cert_dir", "no directory", "make one"});
    const PreflightRefusal refusal(two);
    const auto codes = api::ui::manage_actions::refusal_codes(refusal);
    EXPECT_EQ(codes, (std::vector<std::string>{"vesko_dark", "no_cert_dir"}));
    // Codes are joined with a bare comma and messages with "; ", both in the order of the
    // findings.
    EXPECT_EQ(api::ui::manage_actions::preflight_refusal_message(codes, refusal),
              "pre-flight refusal: vesko_dark,no_cert_dir - the Vesko is dark; no directory");
    EXPECT_EQ(api::ui::manage_actions::preflight_refusal_reason(codes),
              "pre-flight refusal: vesko_dark,no_cert_dir");
    // With no findings both lists are empty but the separators stay, hence two spaces before the
    // dash.
    const PreflightRefusal none{PreflightReport{}};
    EXPECT_EQ(api::ui::manage_actions::preflight_refusal_message({}, none),
              "pre-flight refusal:  - ");
}

// The state names the finding that refused: a notice listed before it
// never does, and with the override only a Fatal one refuses.
TEST(FleetActionDispatcher, ARefusalsStateIsTheFindingThatBlocks) {
    using services::renewal_preflight::PreflightFinding;
    using services::renewal_preflight::PreflightGrade;
    using services::renewal_preflight::PreflightRefusal;
    using services::renewal_preflight::PreflightReport;
    const PreflightFinding notice{PreflightGrade::Informational, "replica_unconfirmed", "m", "r"};
    const PreflightFinding cannot{PreflightGrade::CannotTakeEffect, "cannot_take_effect", "m", "r"};
    const PreflightFinding fatal{PreflightGrade::Fatal, "vesko_dark", "m", "r"};
    struct Case {
        std::vector<PreflightFinding> findings;
        bool only_fatal;
        std::string state;
    };
    // Without the override the first finding above Informational names the state, so notice,
    // cannot, fatal gives "cannot_take_effect". With it, `cannot` is passed over and "vesko_dark"
    // is left. A notice alone lends its own code, and an empty report falls back to
    // "preflight_refused".
    const std::vector<Case> cases = {
        {{notice, cannot}, false, "cannot_take_effect"},
        {{notice, cannot, fatal}, false, "cannot_take_effect"},
        {{notice, cannot, fatal}, true, "vesko_dark"},
        {{cannot, notice}, false, "cannot_take_effect"},
        {{notice}, false, "replica_unconfirmed"},
        {{}, false, "preflight_refused"},
    };
    for (const auto& c : cases) {
        const PreflightRefusal refusal(PreflightReport{c.findings});
        EXPECT_EQ(api::ui::manage_actions::refusal_state(refusal, c.only_fatal), c.state)
            << PreflightRefusal::render(PreflightReport{c.findings}) << " " << c.only_fatal;
    }
}

}  // namespace
