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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace api::ui::dto {

namespace manage_action {
struct Renew {
    bool override_preflight = false;
    bool operator==(const Renew&) const = default;
};
struct EmergencyRenew {
    std::string reason;
    bool operator==(const EmergencyRenew&) const = default;
};
struct AdoptKey {
    bool operator==(const AdoptKey&) const = default;
};
struct ProbeNow {
    bool operator==(const ProbeNow&) const = default;
};
struct ScanNow {
    bool operator==(const ScanNow&) const = default;
};
struct Revoke {
    std::string cert_id;
    bool destroy_key = false;
    std::string reason;
    bool operator==(const Revoke&) const = default;
};
struct Demote {
    bool operator==(const Demote&) const = default;
};
struct Adopt {
    std::string profile_id;
    bool operator==(const Adopt&) const = default;
};
struct Autopilot {
    bool enabled = false;
    bool operator==(const Autopilot&) const = default;
};
struct RenameVesko {
    std::string agent_id;
    std::string name;
    bool operator==(const RenameVesko&) const = default;
};
struct RenewalConfig {
    std::optional<std::string> profile_id;
    std::vector<std::string> days;
    std::optional<std::string> deploy_start;
    std::optional<std::string> deploy_end;
    bool respect_deploy_window = false;
    std::optional<std::int16_t> max_retries;
    bool operator==(const RenewalConfig&) const = default;
};
struct Policy {
    std::string profile_id;
    bool operator==(const Policy&) const = default;
};
struct DnsVerify {
    std::string renewal_id;
    bool operator==(const DnsVerify&) const = default;
};
struct CancelRenewal {
    std::string renewal_id;
    bool operator==(const CancelRenewal&) const = default;
};
struct RetryVerification {
    std::string renewal_id;
    bool operator==(const RetryVerification&) const = default;
};
struct VerifyFailedRenewal {
    std::string renewal_id;
    bool operator==(const VerifyFailedRenewal&) const = default;
};
struct VerifyGrace {
    std::int32_t seconds = 0;
    bool operator==(const VerifyGrace&) const = default;
};
struct WildcardAddHost {
    std::string hostname;
    bool operator==(const WildcardAddHost&) const = default;
};
struct WildcardRemoveHost {
    std::string target_id;
    bool operator==(const WildcardRemoveHost&) const = default;
};
struct DeliverReplica {
    std::string vesko_id;
    bool operator==(const DeliverReplica&) const = default;
};
struct DeployVesko {
    bool operator==(const DeployVesko&) const = default;
};
struct ReenrollVesko {
    bool operator==(const ReenrollVesko&) const = default;
};
struct DisableVesko {
    bool operator==(const DisableVesko&) const = default;
};
struct EnableVesko {
    bool operator==(const EnableVesko&) const = default;
};
struct RemoveFromCertificate {
    bool operator==(const RemoveFromCertificate&) const = default;
};
struct Delete {
    std::string confirm_hostname;
    bool operator==(const Delete&) const = default;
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
const json::Tagged<ManageAction>& json_description(json::tag<ManageAction>);
}  // namespace manage_action

// "renew", "emergency_renew", ...: the `action` member of the written form.
std::string_view tag(const ManageAction& action);

// {"action": tag, then every field in declared order, absent ones null}.
void write(json::Writer& out, const ManageAction& action);
// to_text / to_value of any of these types: api/ui/dto/text.hpp.

}  // namespace api::ui::dto
