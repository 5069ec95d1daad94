/*
 * Defines a closed set of commands as plain structs held in one std::variant. Each struct carries
 * a json_fields tuple that starts with its constant action tag and then pairs JSON names with
 * member pointers. Writing follows that tuple, while reading goes through the table returned by
 * json_description. Two actions are equal when they hold the same alternative with equal fields,
 * which is what a comparison after writing and rereading relies on. A new command therefore needs
 * a struct, a place in the variant and an entry in the table.
 */
#pragma once
// ManageAction: one change an operator or an assistant makes to one
// endpoint of the Manage page. Read from the action route's body (and from
// MCP tool arguments), written into the Manage views' row actions and
// offers, which clients send back unchanged: what is written reads back equal.
//
// The alternatives keep the order of the action table; the dispatcher's
// capability table is indexed by ManageAction::index().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/fields.hpp"
#include "core/json/read.hpp"

namespace api::ui::dto {

namespace manage_action {
// As the first alternative this is what a default-constructed ManageAction holds: index() is 0 and
// override_preflight is false.
struct Renew {
    bool override_preflight = false;
    bool operator==(const Renew&) const = default;
    // Being static, the tuple takes no space in a Renew and has no part in the defaulted
    // comparison. The constant stands first so that the tag leads the object:
    // {"action":"renew","override_preflight":false}.
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "renew"),
                   json::field("override_preflight", &Renew::override_preflight)};
};
// The reading table registers this reason with field(), whereas the reason of Revoke goes through
// defaulted().
struct EmergencyRenew {
    std::string reason;
    bool operator==(const EmergencyRenew&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "emergency_renew"),
                                                   json::field("reason", &EmergencyRenew::reason)};
};
// The tag is the whole message. With no member that could differ, two AdoptKey values compare
// equal, and the endpoint concerned has to be known from outside the struct.
struct AdoptKey {
    bool operator==(const AdoptKey&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "adopt_key")};
};
struct ProbeNow {
    bool operator==(const ProbeNow&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "probe_now")};
};
struct ScanNow {
    bool operator==(const ScanNow&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "scan_now")};
};
// With cert_id "c1" and nothing else set, this is written as
// {"action":"revoke","cert_id":"c1","destroy_key":false,"reason":""}. The flag and the reason are
// written even when they still have their initial values.
struct Revoke {
    std::string cert_id;
    bool destroy_key = false;
    std::string reason;
    bool operator==(const Revoke&) const = default;
    static constexpr auto json_fields = std::tuple{
        json::constant("action", "revoke"), json::field("cert_id", &Revoke::cert_id),
        json::field("destroy_key", &Revoke::destroy_key), json::field("reason", &Revoke::reason)};
};
struct Demote {
    bool operator==(const Demote&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "demote")};
};
struct Adopt {
    std::string profile_id;
    // The Vesko the operator chooses as the name's holder.
    std::optional<std::string> vesko_id;
    bool operator==(const Adopt&) const = default;
    // Absent::omit leaves vesko_id out when it is unset, where a plain optional field would be
    // written as null. A profile "p1" alone gives {"action":"adopt","profile_id":"p1"}.
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "adopt"), json::field("profile_id", &Adopt::profile_id),
                   json::field("vesko_id", &Adopt::vesko_id, json::Absent::omit)};
};
struct Autopilot {
    bool enabled = false;
    bool operator==(const Autopilot&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "autopilot"),
                                                   json::field("enabled", &Autopilot::enabled)};
};
// Both members are strings, so swapping them in a brace initializer still compiles; agent_id comes
// first.
struct RenameVesko {
    std::string agent_id;
    std::string name;
    bool operator==(const RenameVesko&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "rename_vesko"),
                                                   json::field("agent_id", &RenameVesko::agent_id),
                                                   json::field("name", &RenameVesko::name)};
};
// The optionals keep "not given" apart from an empty string or zero. days is a plain vector
// instead, so no days at all is an empty list and has no separate absent state.
struct RenewalConfig {
    std::optional<std::string> profile_id;
    std::vector<std::string> days;
    std::optional<std::string> deploy_start;
    std::optional<std::string> deploy_end;
    bool respect_deploy_window = false;
    // Unset and 0 are different values, written as null and 0. The type is 16 bits wide, so 32767
    // is the largest count it can hold.
    std::optional<std::int16_t> max_retries;
    bool operator==(const RenewalConfig&) const = default;
    // form_kind::RenewalConfig in the view header takes over these entries without the action
    // constant, so a changed name or order here changes the written form as well.
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "renewal_config"),
                   json::field("profile_id", &RenewalConfig::profile_id),
                   json::field("days", &RenewalConfig::days),
                   json::field("deploy_start", &RenewalConfig::deploy_start),
                   json::field("deploy_end", &RenewalConfig::deploy_end),
                   json::field("respect_deploy_window", &RenewalConfig::respect_deploy_window),
                   json::field("max_retries", &RenewalConfig::max_retries)};
};
struct Policy {
    std::string profile_id;
    bool operator==(const Policy&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "policy"),
                                                   json::field("profile_id", &Policy::profile_id)};
};
// The member has to be called renewal_id: the reading table builds the records of this struct and
// of the next three renewal actions from one template that names it.
struct DnsVerify {
    std::string renewal_id;
    bool operator==(const DnsVerify&) const = default;
    static constexpr auto json_fields = std::tuple{
        json::constant("action", "dns_verify"), json::field("renewal_id", &DnsVerify::renewal_id)};
};
struct CancelRenewal {
    std::string renewal_id;
    bool operator==(const CancelRenewal&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "cancel_renewal"),
                   json::field("renewal_id", &CancelRenewal::renewal_id)};
};
struct RetryVerification {
    std::string renewal_id;
    bool operator==(const RetryVerification&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "retry_verification"),
                   json::field("renewal_id", &RetryVerification::renewal_id)};
};
struct VerifyFailedRenewal {
    std::string renewal_id;
    bool operator==(const VerifyFailedRenewal&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "verify_failed_renewal"),
                   json::field("renewal_id", &VerifyFailedRenewal::renewal_id)};
};
// The initializer gives seconds a defined value of 0 when the struct is created in code; the
// reading table registers the member with field() and not defaulted().
struct VerifyGrace {
    std::int32_t seconds = 0;
    bool operator==(const VerifyGrace&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "verify_grace"),
                                                   json::field("seconds", &VerifyGrace::seconds)};
};
struct WildcardAddHost {
    std::string hostname;
    bool operator==(const WildcardAddHost&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "wildcard_add_host"),
                   json::field("hostname", &WildcardAddHost::hostname)};
};
// Names what to remove by target_id, whereas WildcardAddHost names what to add by hostname.
struct WildcardRemoveHost {
    std::string target_id;
    bool operator==(const WildcardRemoveHost&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "wildcard_remove_host"),
                   json::field("target_id", &WildcardRemoveHost::target_id)};
};
struct DeliverReplica {
    std::string vesko_id;
    bool operator==(const DeliverReplica&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "deliver_replica"),
                   json::field("vesko_id", &DeliverReplica::vesko_id)};
};
struct DeployVesko {
    bool operator==(const DeployVesko&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "deploy_vesko")};
};
struct ReenrollVesko {
    bool operator==(const ReenrollVesko&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "reenroll_vesko")};
};
struct DisableVesko {
    bool operator==(const DisableVesko&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "disable_vesko")};
};
struct EnableVesko {
    bool operator==(const EnableVesko&) const = default;
    static constexpr auto json_fields = std::tuple{json::constant("action", "enable_vesko")};
};
struct RemoveFromCertificate {
    bool operator==(const RemoveFromCertificate&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "remove_from_certificate")};
};
// The last alternative, with index 25. An action placed anywhere before it shifts the indexes that
// follow, so whatever is indexed by ManageAction::index() must move with it.
struct Delete {
    std::string confirm_hostname;
    bool operator==(const Delete&) const = default;
    static constexpr auto json_fields =
        std::tuple{json::constant("action", "delete"),
                   json::field("confirm_hostname", &Delete::confirm_hostname)};
};
}  // namespace manage_action

using ManageAction = std::variant<
    manage_action::Renew, manage_action::EmergencyRenew, manage_action::AdoptKey,
    manage_action::ProbeNow, manage_action::ScanNow, manage_action::Revoke, manage_action::Demote,
    manage_action::Adopt, manage_action::Autopilot, manage_action::RenameVesko,
    manage_action::RenewalConfig, manage_action::Policy, manage_action::DnsVerify,
    manage_action::CancelRenewal, manage_action::RetryVerification,
    manage_action::VerifyFailedRenewal, manage_action::VerifyGrace, manage_action::WildcardAddHost,
    manage_action::WildcardRemoveHost, manage_action::DeliverReplica, manage_action::DeployVesko,
    manage_action::ReenrollVesko, manage_action::DisableVesko, manage_action::EnableVesko,
    manage_action::RemoveFromCertificate, manage_action::Delete>;

// Read from a body with http::read_json<ManageAction>, from a parsed value
// with json::from_value<ManageAction>.
// Found by argument-dependent lookup through the alternatives' namespace.
namespace manage_action {
// ManageAction is only an alias of a std::variant, and an alias adds no namespace to the lookup.
// The alternatives, as template arguments, do add theirs, so the declaration has to stay in
// manage_action; moved out to api::ui::dto it would not be found that way.
const json::Tagged<ManageAction>& json_description(json::tag<ManageAction>);
}  // namespace manage_action

// "renew", "emergency_renew", ...: the `action` member of the written form.
std::string_view tag(const ManageAction& action);

// Written by json::write as {"action": tag, then every field in declared
// order, absent ones null}; to_text / to_value: api/ui/dto/text.hpp.

}  // namespace api::ui::dto
