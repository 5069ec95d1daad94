// The written form of the Manage views and the page payloads.
#include <gtest/gtest.h>

#include "dto/manage_view.hpp"
#include "dto/pages.hpp"
#include "dto/text.hpp"
#include "core/json/write.hpp"

namespace {

using namespace api::ui::dto;
namespace ma = api::ui::dto::manage_action;

// Compares whole strings, so the order of the members is held as well as their values. An unset
// optional is still written, as null, and an unset list as []; a member that vanished when empty
// would fail here.
TEST(ManageViews, AbsentMembersAreNullAndListsEmpty) {
    ManageRow row;
    row.fleet_id = "f1";
    row.hostname = "shop.test";
    row.port = 443;
    row.state_label = "Healthy";
    // filter_category is not set above, so "healthy" is the default of the row. The state_label is
    // a separate text and does not decide it.
    EXPECT_EQ(to_text(row),
              R"({"fleet_id":"f1","hostname":"shop.test","port":443,"filter_category":"healthy",)"
              R"("state_label":"Healthy","score":null,"cert_not_after":null,"vesko_name":null,)"
              R"("serving_veskos":[],"serving_declared":false,"managed":false,"coverage":null,)"
              R"("autopilot_enabled":false,"autopilot_locked":false,)"
              R"("score_is_internal_only":false,"certificate_only":false,"action":null,)"
              R"("covered":[],"aggregate_score":null,"group_automation":null,)"
              R"("group_actions":[],"replicas":[]})");
    // Each count of an untouched page is a written zero, not null, and the rows are an empty list.
    EXPECT_EQ(to_text(ManagePage{}),
              R"({"summary":{"healthy":0,"partial":0,"attention":0,"not_serving":0,)"
              R"("renewing":0,"failed":0,"action_needed":0,"adopting":0,"unproven":0,)"
              R"("stale":0,"covered":0},"rows":[]})");
}

TEST(ManageViews, CoveredRowsAndGroupsAreWrittenRecursively) {
    ManageRow inner;
    inner.fleet_id = "f2";
    inner.filter_category = FilterCategory::covered;
    inner.coverage = CertCoverage::wildcard;
    // The trailing underscore is there because auto is a C++ keyword; the written form is plain
    // "auto".
    inner.group_automation = GroupAutomationDto::auto_;
    ManageRow outer;
    outer.covered.push_back(inner);
    // The braces fill the replica in the order vesko_id, vesko_name, cert_file_path, state, since,
    // note, lead_name. The nullopt is the note, which comes out as null.
    outer.replicas.push_back({"v1", "web1", "/etc/c.pem",
                              manage_domain::replica::ReplicaStateKind::key_differs, "t",
                              std::nullopt, "lead"});
    // to_value gives a JSON value to index into. Its objects sort their keys, so the replica
    // dumped below starts with cert_file_path, while to_text writes members in the order set for
    // the payload.
    const auto v = to_value(outer);
    EXPECT_EQ(v["covered"][0]["filter_category"], "covered");
    EXPECT_EQ(v["covered"][0]["coverage"], "wildcard");
    EXPECT_EQ(v["covered"][0]["group_automation"], "auto");
    EXPECT_EQ(v["covered"][0]["covered"], nlohmann::json::array());
    EXPECT_EQ(json::dump(v["replicas"][0]),
              R"({"cert_file_path":"/etc/c.pem","lead_name":"lead","note":null,"since":"t",)"
              R"("state":"key_differs","vesko_id":"v1","vesko_name":"web1"})");
}

// A reader can pick the alternative from the first member. Tags nest: the outer "kind" chooses the
// row action, and the object inside carries a tag of its own, "action" for a mutation and "form"
// for a form.
TEST(ManageViews, TaggedTypesPutTheirTagFirst) {
    EXPECT_EQ(to_text(RowAction(row_action::Mutate{ma::Renew{}, "Renew"})),
              R"({"kind":"mutate","action":{"action":"renew","override_preflight":false},)"
              R"("label":"Renew"})");
    EXPECT_EQ(to_text(RowAction(row_action::Form{form_kind::Revoke{"c1"}, "Revoke"})),
              R"({"kind":"form","form":{"form":"revoke","cert_id":"c1"},"label":"Revoke"})");
    EXPECT_EQ(to_text(RowAction(row_action::Navigate{NavTarget::vesko_ops, "Ops"})),
              R"({"kind":"navigate","target":"vesko_ops","label":"Ops"})");
    EXPECT_EQ(to_text(FormKind(form_kind::EmergencyRenew{})), R"({"form":"emergency_renew"})");
    EXPECT_EQ(to_text(MutationOffer(mutation_offer::Mutate{
                  ma::ScanNow{}, "Scan", MutationSection::scan, MutationGlyph::radar})),
              R"({"kind":"mutate","action":{"action":"scan_now"},"label":"Scan",)"
              R"("section":"scan","glyph":"radar"})");
    // An alternative without members is written as its tag alone.
    EXPECT_EQ(to_text(ActionResult(action_result::Ok{})), R"({"result":"ok"})");
    EXPECT_EQ(to_text(ActionResult(action_result::Accepted{"queued"})),
              R"({"result":"accepted","message":"queued"})");
    // AddEndpointResult is a plain struct and not one of the tagged alternatives, so no tag is
    // added.
    EXPECT_EQ(to_text(AddEndpointResult{"f9"}), R"({"fleet_id":"f9"})");
}

TEST(ManageViews, DetailKeepsNullApartFromEmpty) {
    RowDetail d;
    auto v = to_value(d);
    EXPECT_TRUE(v["wildcard_hosts"].is_null());
    EXPECT_TRUE(v["keep_private_key"].is_null());
    EXPECT_TRUE(v["holding_home"].is_null());
    // Counts the top-level members, so adding or removing one in the written RowDetail means
    // changing this number too.
    EXPECT_EQ(v.size(), 44u);
    // emplace() with no arguments makes the optional hold an empty list. That is written as [],
    // where the unset optional gave null; in the same way an explicit false below is told apart
    // from unset.
    d.wildcard_hosts.emplace();
    d.keep_private_key = false;
    v = to_value(d);
    EXPECT_EQ(v["wildcard_hosts"], nlohmann::json::array());
    EXPECT_EQ(v["keep_private_key"], false);
    const auto text = to_text(d);
    // Just the two ends are held here, to show that the order starts at fleet_id and finishes at
    // holding_home. The whole text is compared in written_forms_test.cpp.
    EXPECT_TRUE(text.starts_with(R"({"fleet_id":"","hostname":"","port":0,)")) << text;
    EXPECT_TRUE(text.ends_with(R"("replicas":[],"holding_home":null})")) << text;
}

TEST(PagePayloads, CryptoPostureAndOrderedMembers) {
    crypto::CryptoPosture p;
    p.mode = crypto::CryptoMode::fips;
    p.openssl_runtime_version = "OpenSSL 3";
    // Set so that its absence means something: the exact text below has no member for it, so
    // from() leaves it out.
    p.manifest_identity = "never shown";
    p.configuration_fingerprint = "ab";
    // nats is put in before primitives, yet primitives is written first, so the order does not
    // follow insertion. The braces here are detail then state, while the written entry has state
    // before detail.
    p.components[crypto::CryptoComponent::nats] = {"tls", crypto::ComponentState::failed};
    p.components[crypto::CryptoComponent::primitives] = {"ok", crypto::ComponentState::ready};
    const auto text = to_text(CryptoPostureDto::from(p));
    EXPECT_EQ(text, R"({"mode":"fips","openssl_runtime_version":"OpenSSL 3","provider_name":"",)"
                    R"("provider_version":"","provider_validated":false,"cmvp_certificate":null,)"
                    R"("configuration_fingerprint":"ab","components":[)"
                    R"({"component":"primitives","state":"ready","detail":"ok"},)"
                    R"({"component":"nats","state":"failed","detail":"tls"}]})");
    EXPECT_EQ(to_text(CryptoPostureDto::from(crypto::CryptoPosture{})).find("never shown"),
              std::string::npos);

    // The arguments are id, label, scope, expires_at and token, but the text has them in
    // alphabetical order, unlike the payloads around it.
    EXPECT_EQ(to_text(McpTokenMinted{"i", "l", "s", "e", "t"}),
              R"({"expires_at":"e","id":"i","label":"l","scope":"s","token":"t"})");
    EXPECT_EQ(to_text(VeskosPage{}), R"({"total":0,"active":0,"veskos":[]})");
    VeskoSummary s;
    // A negative count keeps its sign, so the member has to stay signed.
    s.endpoint_count = -2;
    EXPECT_EQ(to_text(s),
              R"({"id":"","name":"","status":"","last_seen":null,)"
              R"("enrolled_from_ip":null,"last_seen_from_ip":null,"endpoint_count":-2})");
    RenewalProfile rp;
    rp.id = "p1";
    rp.endpoints = {"shop.test:443"};
    // The members of rp.fields are written straight after the id, not inside an object called
    // "fields"; name, email and staging follow at the same level.
    EXPECT_TRUE(to_text(rp).starts_with(R"({"id":"p1","name":"","email":"","staging":false,)"))
        << to_text(rp);
    EXPECT_TRUE(to_text(rp).ends_with(
        R"("provider_id":"letsencrypt","dns_provider_id":null,"endpoints":["shop.test:443"]})"))
        << to_text(rp);
    EXPECT_NE(to_text(rp).find(R"("deploy_window":null)"), std::string::npos);
    // The same member goes from null to an object once a window is set, with the days as a list.
    rp.fields.deploy_window = RenewalDeployWindow{{"mon"}, "01:00", "02:00"};
    EXPECT_NE(to_text(rp).find(R"("deploy_window":{"days":["mon"],"start":"01:00","end":"02:00"})"),
              std::string::npos);
    EXPECT_EQ(to_text(PolicyPage{}), R"({"open_count":0,"rows":[]})");
}

}  // namespace
