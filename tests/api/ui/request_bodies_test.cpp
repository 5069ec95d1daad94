// The operator pages' request bodies: what each reads and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ui/access_dto.hpp"
#include "dto/manage_action.hpp"
#include "dto/requests.hpp"
#include "dto/text.hpp"
#include "api/ui/internal_ca_dto.hpp"
#include "core/json/read.hpp"
#include "http/body.hpp"

namespace {

using namespace api::ui::dto;
namespace ma = api::ui::dto::manage_action;

// Turns a failed read into its message so that tables can compare text. A body that reads without
// error gives "", which no expected message in this file can match, so an unexpected success fails
// the check. Exceptions of other types pass through and fail the test.
template <class T>
std::string refusal(const std::string& body) {
    try {
        json::parse<T>(body);
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "";
}

// The message is the start of the expected text, not all of it; see the starts_with check in the
// loop.
struct Refusal {
    std::string body;
    std::string message;
};

TEST(ManageActionReader, RefusesWithTheReadersTexts) {
    // Absent and null differ: override_preflight may be left out but not be null. 40000 is above
    // the i16 maximum of 32767. A repeated field is refused even when both values are equal. In
    // the array form the tag is not counted, so ["emergency_renew"] has length 0 and
    // ["renew",true,5] has length 2, while an empty array lacks the tag itself.
    const std::vector<Refusal> cases = {
        {R"({"action":"renew","override_preflight":null})",
         "invalid type: null, expected a boolean"},
        {R"({"action":"revoke"})", "missing field `cert_id`"},
        {R"({"action":"renewal_config","max_retries":40000})",
         "invalid value: integer `40000`, expected i16"},
        {R"({"action":"verify_grace","seconds":2.5})",
         "invalid type: floating point `2.5`, expected i32"},
        {R"({"action":"renewal_config","days":"mon"})",
         "invalid type: string \"mon\", expected a sequence"},
        {R"({"action":"autopilot"})", "missing field `enabled`"},
        {R"({"action":"rename_vesko","agent_id":"a"})", "missing field `name`"},
        {R"({"action":"delete"})", "missing field `confirm_hostname`"},
        {R"({"action":"adopt","profile_id":"p","profile_id":"p"})", "duplicate field `profile_id`"},
        {R"({"action":"reboot"})",
         "unknown variant `reboot`, expected one of `renew`, `emergency_renew`, `adopt_key`, "
         "`probe_now`, `scan_now`, `revoke`, `demote`, `adopt`, `autopilot`, `rename_vesko`, "
         "`renewal_config`, `policy`, `dns_verify`, `cancel_renewal`, `retry_verification`, "
         "`verify_failed_renewal`, `verify_grace`, `wildcard_add_host`, "
         "`wildcard_remove_host`, `deliver_replica`, `deploy_vesko`, `reenroll_vesko`, "
         "`disable_vesko`, `enable_vesko`, `remove_from_certificate`, `delete`"},
        {R"({"action":"Renew"})", "unknown variant `Renew`, expected one of `renew`"},
        {R"({"action":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"("renew")",
         "invalid type: string \"renew\", expected internally tagged enum ManageAction"},
        {R"({})", "missing field `action`"},
        {R"({"action":"renew","action":"renew"})", "duplicate field `action`"},
        {R"(["emergency_renew"])",
         "invalid length 0, expected struct variant ManageAction::EmergencyRenew with 1 element"},
        {R"(["renew",true,5])", "invalid length 2, expected 1 element in sequence"},
        {R"(["scan_now",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `action`"},
    };
    for (const auto& c : cases) {
        const auto got = refusal<ManageAction>(c.body);
        // Compared as a prefix, which lets a reader append more text after the message and lets
        // the "Renew" row stop at the first name of the long variant list.
        EXPECT_TRUE(got.starts_with(c.message)) << c.body << "\n got: " << got;
    }
}

TEST(ManageActionReader, ReadsDefaultsAndIgnoresStrangers) {
    // A missing override_preflight reads as false.
    EXPECT_EQ(json::parse<ManageAction>(R"({"action":"renew"})"), ManageAction(ma::Renew{false}));
    // Both extra fields belong to other actions, and seconds even has the wrong type for
    // verify_grace. Since scan_now takes neither, they are ignored, although they come before the
    // tag that tells which fields matter.
    EXPECT_EQ(json::parse<ManageAction>(R"({"cert_id":"c","seconds":"x","action":"scan_now"})"),
              ManageAction(ma::ScanNow{}));
    // Only cert_id is required for a revoke; destroy_key falls back to false and reason to an
    // empty string.
    EXPECT_EQ(json::parse<ManageAction>(R"({"cert_id":"c1","action":"revoke"})"),
              ManageAction(ma::Revoke{"c1", false, ""}));
    // In the array form the first element is the tag and the rest fill the fields by position.
    EXPECT_EQ(json::parse<ManageAction>(R"(["emergency_renew","disk"])"),
              ManageAction(ma::EmergencyRenew{"disk"}));
    // The reader checks only that the number fits an i32, so a negative grace is read as it
    // stands.
    EXPECT_EQ(json::parse<ManageAction>(R"({"action":"verify_grace","seconds":-5})"),
              ManageAction(ma::VerifyGrace{-5}));
    // max_retries is optional, so null equals leaving it out, unlike the boolean in renew, where
    // null is refused.
    EXPECT_EQ(json::parse<ManageAction>(R"({"action":"renewal_config","max_retries":null})"),
              ManageAction(ma::RenewalConfig{}));
    // From a parsed value (MCP tool arguments): the same rules.
    EXPECT_EQ(
        json::from_value<ManageAction>(nlohmann::json{{"action", "adopt"}, {"profile_id", "p"}}),
        ManageAction(ma::Adopt{"p"}));
}

TEST(ManageActionWriter, WritesEveryFieldInOrderAndReadsBackEqual) {
    // Defaults are written out too, so false and "" appear in the text. Reading accepts fields in
    // other orders, but writing has one fixed order, which these strings pin.
    EXPECT_EQ(to_text(ManageAction(ma::Revoke{"c1", false, ""})),
              R"({"action":"revoke","cert_id":"c1","destroy_key":false,"reason":""})");
    // Unset optionals become null and an empty list becomes [], so the shape of the object does
    // not depend on which fields were set.
    EXPECT_EQ(to_text(ManageAction(ma::RenewalConfig{})),
              R"({"action":"renewal_config","profile_id":null,"days":[],"deploy_start":null,)"
              R"("deploy_end":null,"respect_deploy_window":false,"max_retries":null})");
    EXPECT_EQ(to_text(ManageAction(ma::Demote{})), R"({"action":"demote"})");
    EXPECT_EQ(tag(ManageAction(ma::RemoveFromCertificate{})), "remove_from_certificate");
    EXPECT_EQ(to_value(ManageAction(ma::Renew{true})).dump(),
              R"({"action":"renew","override_preflight":true})");

    // Values that a careless writer or reader would damage: a quote inside a name that needs
    // escaping, the largest i32, a negative i16, and an action without fields.
    const std::vector<ManageAction> samples = {
        ma::Renew{true},
        ma::RenewalConfig{"p", {"mon", "tue"}, "01:00", "02:00", true, std::int16_t{-3}},
        ma::RenameVesko{"a", "n\"ame"},
        ma::VerifyGrace{2147483647},
        ma::Delete{"shop.test"},
        ma::ProbeNow{},
    };
    // Each sample goes through both routes, JSON text and an already parsed value, so the two
    // writers and the two readers must agree with each other.
    for (const auto& a : samples) {
        EXPECT_EQ(json::parse<ManageAction>(to_text(a)), a) << to_text(a);
        EXPECT_EQ(json::from_value<ManageAction>(to_value(a)), a) << to_text(a);
    }
}

TEST(OperatorRequestReaders, RefuseWithTheReadersTexts) {
    struct Case {
        // Every refusal<T> has this same signature whatever T is, so one table can mix different
        // action types by storing the instantiation to call.
        std::string (*read)(const std::string&);
        std::string body;
        std::string message;
    };
    // The numeric rows sit just outside their ranges: 2147483648 is one above the i32 maximum,
    // 65536 one above the u16 maximum, and -1 one below zero. A quoted "24" is not converted to a
    // number. The wording also depends on how many variants exist: one is named alone, two are
    // joined by "or", three or more follow "one of". Credentials are a tagged object of their own,
    // with provider as the tag.
    const std::vector<Case> cases = {
        {refusal<SettingsAction>, R"({"level":"debug"})", "missing field `action`"},
        {refusal<SettingsAction>, R"({"action":"set_log_level"})", "missing field `level`"},
        {refusal<SettingsAction>, R"({"action":"set_log_level","level":"a","level":"b"})",
         "duplicate field `level`"},
        {refusal<SettingsAction>, R"(["set_log_level"])",
         "invalid length 0, expected struct variant SettingsAction::SetLogLevel with 1 element"},
        {refusal<SettingsAction>, R"(["test_dns",1])",
         "invalid length 1, expected 0 elements in sequence"},
        {refusal<SettingsAction>, R"({"action":"Set_log_level"})",
         "unknown variant `Set_log_level`, expected one of `save_cloudflare_dns`, "
         "`save_route53_dns`, `save_google_cloud_dns`, `test_dns`, `remove_dns`, "
         "`set_log_level`, `save_dns_provider`, `test_dns_provider`, `remove_dns_provider`, "
         "`reregister_acme_account`, `delete_acme_account`, `add_acme_domain`, "
         "`remove_acme_domain`, `create_renewal_profile`, `update_renewal_profile`, "
         "`delete_renewal_profile`, `save_vesko_rest_url`, `save_vesko_nats_url`, "
         "`save_vesko_nats_monitor_url`, `save_advertised_hosts`, `save_notification_hook`, "
         "`backup_now`, `restore_backup`, `save_backup_config`, `save_retention_config`, "
         "`set_provider_eab`, `clear_provider_eab`, `fetch_provider_eab`, "
         "`add_custom_acme_provider`, `delete_acme_provider`"},
        {refusal<SettingsAction>,
         R"({"action":"save_dns_provider","id":"d","name":"n","credentials":{"zone_id":"z"}})",
         "missing field `provider`"},
        {refusal<SettingsAction>,
         R"({"action":"save_dns_provider","id":"d","name":"n","credentials":{"provider":"other"}})",
         "unknown variant `other`, expected one of `cloudflare`, `route53`, `gcloud`"},
        {refusal<SettingsAction>,
         R"({"action":"save_dns_provider","id":"d","name":"n","credentials":"x"})",
         "invalid type: string \"x\", expected internally tagged enum DnsProviderCredentials"},
        {refusal<SettingsAction>,
         R"({"action":"save_backup_config","backup_dir":"/b",)"
         R"("schedule_enabled":true,"schedule_interval_hours":"24",)"
         R"("retention_keep_count":1})",
         "invalid type: string \"24\", expected i32"},
        {refusal<SettingsAction>,
         R"({"action":"save_backup_config","backup_dir":"/b",)"
         R"("schedule_enabled":true,"schedule_interval_hours":2147483648,)"
         R"("retention_keep_count":1})",
         "invalid value: integer `2147483648`, expected i32"},
        {refusal<SettingsAction>, R"({"action":"save_advertised_hosts","hosts":"a"})",
         "invalid type: string \"a\", expected a sequence"},
        {refusal<VeskoAction>, R"({"action":"declare_serving","hostname":"h","port":65536})",
         "invalid value: integer `65536`, expected u16"},
        {refusal<VeskoAction>, R"({"action":"declare_serving","hostname":"h","port":-1})",
         "invalid value: integer `-1`, expected u16"},
        {refusal<InternalCaAction>, R"({"action":"issue","common_name":"c"})",
         "missing field `sans`"},
        {refusal<InternalCaAction>, R"({"action":"sign"})",
         "unknown variant `sign`, expected `issue` or `revoke`"},
        {refusal<PolicyAction>, R"({"action":"update"})",
         "unknown variant `update`, expected `update_divergence`"},
        {refusal<PolicyAction>, R"({"action":"update_divergence","id":"x"})",
         "missing field `status`"},
        {refusal<PolicyAction>, R"(5)",
         "invalid type: integer `5`, expected internally tagged enum PolicyAction"},
    };
    for (const auto& c : cases) {
        // Calls the refusal<T> stored in the row, so the body is read as the type that row names.
        const auto got = c.read(c.body);
        EXPECT_TRUE(got.starts_with(c.message)) << c.body << "\n got: " << got;
    }
}

TEST(OperatorRequestReaders, RenewalProfileInputAndDeployWindow) {
    // Holds the fields common to the cases below and leaves out provider_id, dns_provider_id and
    // deploy_window, so that each case can add or omit them. It has no outer braces, because wrap
    // supplies them.
    const std::string profile =
        R"("name":"p","email":"e@x","staging":true,"issuance_path":"acme","delivery_mode":"vesko",)"
        R"("keep_private_key":false,"ari_enabled":true,"renewal_window_pct":33,)"
        R"("respect_deploy_window":false,"max_retries":3,"key_type":"ec256",)"
        R"("preferred_chain":"","san_policy":"exact")";
    // The extra text is pasted straight after the last shared field, so it must start with a comma
    // and must not close the object.
    const auto wrap = [&](const std::string& extra) {
        return R"({"action":"create_renewal_profile","profile":{)" + profile + extra + "}}";
    };
    // The unknown zone field is ignored at profile level, and a null dns_provider_id counts as
    // absent.
    const auto a = json::parse<SettingsAction>(wrap(R"(,"dns_provider_id":null,"zone":1)"));
    // A reference into the variant, so a must stay alive and unchanged while p is used.
    const auto& p = std::get<settings_action::CreateRenewalProfile>(a).profile;
    // The body gave no provider_id, so the default applies. Checking both the literal and the
    // function means that changing the default has to be done here on purpose.
    EXPECT_EQ(p.provider_id, "letsencrypt");
    EXPECT_EQ(p.provider_id, default_provider_id());
    EXPECT_FALSE(p.dns_provider_id);
    EXPECT_FALSE(p.deploy_window);
    EXPECT_EQ(audit_kind(a), "settings_renewal_profile_created");

    // The default covers only a missing provider_id; an explicit null is a type error, unlike for
    // dns_provider_id above.
    EXPECT_TRUE(refusal<SettingsAction>(wrap(R"(,"provider_id":null)"))
                    .starts_with("invalid type: null, expected a string"));
    // Unlike the profile around it, the deploy window refuses unknown fields, so the same name
    // zone that was ignored above is an error here.
    EXPECT_TRUE(refusal<SettingsAction>(
                    wrap(R"(,"deploy_window":{"days":[],"start":"a","end":"b","zone":"z"})"))
                    .starts_with("unknown field `zone`, expected one of `days`, `start`, `end`"));
    // A window is all or nothing in this respect: it may be left out, but once given it needs its
    // end.
    EXPECT_TRUE(refusal<SettingsAction>(wrap(R"(,"deploy_window":{"days":[],"start":"a"})"))
                    .starts_with("missing field `end`"));
    // The shared text already sets this field to 33, so the appended 40000 is a second occurrence
    // and the duplicate is reported, not the value.
    EXPECT_TRUE(refusal<SettingsAction>(wrap(R"(,"renewal_window_pct":40000)"))
                    .starts_with("duplicate field `renewal_window_pct`"));
    // Many fields are missing here, yet the message names one, email, the first field after name
    // in the shared text.
    EXPECT_TRUE(
        refusal<SettingsAction>(R"({"action":"create_renewal_profile","profile":{"name":"p"}})")
            .starts_with("missing field `email`"));
}

TEST(OperatorRequestReaders, ArrayFormAndTagLastAndAuditKinds) {
    EXPECT_EQ(std::get<settings_action::SetLogLevel>(
                  json::parse<SettingsAction>(R"(["set_log_level","debug"])"))
                  .level,
              "debug");
    // The tag may come after the fields it governs, and the result must match the array form
    // above.
    EXPECT_EQ(std::get<settings_action::SetLogLevel>(
                  json::parse<SettingsAction>(R"({"level":"debug","action":"set_log_level"})"))
                  .level,
              "debug");
    const auto hook =
        json::parse<SettingsAction>(R"({"action":"save_notification_hook","url":null})");
    // A null url is accepted and read as no value, not as an empty string.
    EXPECT_FALSE(std::get<settings_action::SaveNotificationHook>(hook).url);
    // The audit kind is a name of its own, not the action tag: delete_acme_account is recorded as
    // acme_account_deleted, and backup_now below as backup_created. The expected strings are
    // therefore spelled out instead of being derived from the tag.
    EXPECT_EQ(audit_kind(json::parse<SettingsAction>(
                  R"({"action":"delete_acme_account","id":"i","confirm_email":"e"})")),
              "acme_account_deleted");
    EXPECT_EQ(audit_kind(json::parse<SettingsAction>(R"({"action":"backup_now","foo":1})")),
              "backup_created");
    // The service account is passed as a string that contains JSON, so the braces stay inside
    // quotes and are not read as a nested object.
    EXPECT_EQ(audit_kind(json::parse<SettingsAction>(
                  R"({"action":"save_google_cloud_dns","project_id":"p","managed_zone":"z",)"
                  R"("service_account_json":"{}"})")),
              "settings_dns_gcloud_saved");
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string, so this builds the same shape as a parsed body. The port is a number there, and
    // the reader must accept it without going through text.
    const auto v = json::from_value<VeskoAction>(
        nlohmann::json{{"action", "retract_serving"}, {"hostname", "h"}, {"port", 443}});
    EXPECT_EQ(std::get<vesko_action::RetractServing>(v).port, 443);
    // expires_in_days may be omitted and then stays empty, so code using the token request must
    // handle a missing expiry.
    const auto tok = json::parse<api::ui::dto::AccessAction>(
        R"({"action":"create_mcp_token","label":"l","scope":"read"})");
    EXPECT_FALSE(std::get<api::ui::dto::CreateMcpToken>(tok).expires_in_days);
}

}  // namespace
