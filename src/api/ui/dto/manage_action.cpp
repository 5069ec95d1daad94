/*
 * Turns a ManageAction into its JSON object and describes how to read one back, with the `action`
 * tag choosing the kind. Reading is driven by json_description, which registers a tag and a member
 * list for each alternative. Writing takes the tag from kTags by variant index and then visits the
 * value for its members. Tags and member names are therefore spelled out separately for each
 * direction, so a rename must be made in both or written text no longer reads back.
 */
#include "api/ui/dto/manage_action.hpp"

#include <array>

#include "core/overload.hpp"

namespace api::ui::dto {
namespace {

namespace m = manage_action;
using json::Record;

// Position is the rule: entry i names alternative i of the variant. Revoke has index 5, after
// Renew, EmergencyRenew, AdoptKey, ProbeNow and ScanNow, and kTags[5] is "revoke". A kind inserted
// in the middle of the variant needs its name at the same place here, or the later kinds are
// written under a neighbour's tag.
constexpr std::array<std::string_view, 26> kTags = {
    "renew",
    "emergency_renew",
    "adopt_key",
    "probe_now",
    "scan_now",
    "revoke",
    "demote",
    "adopt",
    "autopilot",
    "rename_vesko",
    "renewal_config",
    "policy",
    "dns_verify",
    "cancel_renewal",
    "retry_verification",
    "verify_failed_renewal",
    "verify_grace",
    "wildcard_add_host",
    "wildcard_remove_host",
    "deliver_replica",
    "deploy_vesko",
    "reenroll_vesko",
    "disable_vesko",
    "enable_vesko",
    "remove_from_certificate",
    "delete",
};
// Stops the build when a kind is added without a tag, or a tag without a kind. It compares lengths
// only, so two names in swapped positions still compile; order has to be kept by hand.
static_assert(kTags.size() == std::variant_size_v<ManageAction>);

// Starts the record of one kind with no members; callers chain theirs onto the returned value. The
// name passed in is the C++ type name, such as "EmergencyRenew", and not the tag
// "emergency_renew".
template <class T>
Record<T> kind(const char* name) {
    return Record<T>::variant("ManageAction", name);
}

// One renewal-id kind: the four renewal controls share their shape.
template <class T>
Record<T> renewal_kind(const char* name) {
    // T must have a renewal_id member, or the instantiation fails to compile. A kind that gains a
    // further member can chain it onto the result.
    return kind<T>(name).field("renewal_id", &T::renewal_id);
}

}  // namespace

// The manage_action qualifier matters: the header declares the function in that namespace, and an
// unqualified definition here would create a different function and leave the declared one
// undefined. Members are registered in the order the structs declare them, which is also the order
// write uses.
const json::Tagged<ManageAction>& manage_action::json_description(json::tag<ManageAction>) {
    // Built once, on the first call; the language makes concurrent first callers wait until it is
    // complete. The tags are literals rather than entries of kTags, and the length check above
    // does not cover them, so a changed tag must be edited in both places. The kind of
    // registration is chosen per member: in Revoke, cert_id is a field while destroy_key and
    // reason are defaulted, although write emits all three.
    static const auto t =
        json::Tagged<ManageAction>("ManageAction", "action")
            .variant<m::Renew>("renew", kind<m::Renew>("Renew").defaulted(
                                            "override_preflight", &m::Renew::override_preflight))
            .variant<m::EmergencyRenew>("emergency_renew",
                                        kind<m::EmergencyRenew>("EmergencyRenew")
                                            .field("reason", &m::EmergencyRenew::reason))
            .variant<m::AdoptKey>("adopt_key", kind<m::AdoptKey>("AdoptKey"))
            .variant<m::ProbeNow>("probe_now", kind<m::ProbeNow>("ProbeNow"))
            .variant<m::ScanNow>("scan_now", kind<m::ScanNow>("ScanNow"))
            .variant<m::Revoke>("revoke", kind<m::Revoke>("Revoke")
                                              .field("cert_id", &m::Revoke::cert_id)
                                              .defaulted("destroy_key", &m::Revoke::destroy_key)
                                              .defaulted("reason", &m::Revoke::reason))
            .variant<m::Demote>("demote", kind<m::Demote>("Demote"))
            .variant<m::Adopt>("adopt",
                               kind<m::Adopt>("Adopt").field("profile_id", &m::Adopt::profile_id))
            .variant<m::Autopilot>(
                "autopilot",
                kind<m::Autopilot>("Autopilot").field("enabled", &m::Autopilot::enabled))
            .variant<m::RenameVesko>("rename_vesko",
                                     kind<m::RenameVesko>("RenameVesko")
                                         .field("agent_id", &m::RenameVesko::agent_id)
                                         .field("name", &m::RenameVesko::name))
            .variant<m::RenewalConfig>(
                "renewal_config",
                kind<m::RenewalConfig>("RenewalConfig")
                    .optional("profile_id", &m::RenewalConfig::profile_id)
                    .array_default()
                    .defaulted("days", &m::RenewalConfig::days)
                    .optional("deploy_start", &m::RenewalConfig::deploy_start)
                    .array_default()
                    .optional("deploy_end", &m::RenewalConfig::deploy_end)
                    .array_default()
                    .defaulted("respect_deploy_window", &m::RenewalConfig::respect_deploy_window)
                    .optional("max_retries", &m::RenewalConfig::max_retries)
                    .array_default())
            .variant<m::Policy>(
                "policy", kind<m::Policy>("Policy").field("profile_id", &m::Policy::profile_id))
            .variant<m::DnsVerify>("dns_verify", renewal_kind<m::DnsVerify>("DnsVerify"))
            .variant<m::CancelRenewal>("cancel_renewal",
                                       renewal_kind<m::CancelRenewal>("CancelRenewal"))
            .variant<m::RetryVerification>("retry_verification",
                                           renewal_kind<m::RetryVerification>("RetryVerification"))
            .variant<m::VerifyFailedRenewal>(
                "verify_failed_renewal",
                renewal_kind<m::VerifyFailedRenewal>("VerifyFailedRenewal"))
            .variant<m::VerifyGrace>(
                "verify_grace",
                kind<m::VerifyGrace>("VerifyGrace").field("seconds", &m::VerifyGrace::seconds))
            .variant<m::WildcardAddHost>("wildcard_add_host",
                                         kind<m::WildcardAddHost>("WildcardAddHost")
                                             .field("hostname", &m::WildcardAddHost::hostname))
            .variant<m::WildcardRemoveHost>(
                "wildcard_remove_host", kind<m::WildcardRemoveHost>("WildcardRemoveHost")
                                            .field("target_id", &m::WildcardRemoveHost::target_id))
            .variant<m::DeliverReplica>("deliver_replica",
                                        kind<m::DeliverReplica>("DeliverReplica")
                                            .field("vesko_id", &m::DeliverReplica::vesko_id))
            .variant<m::DeployVesko>("deploy_vesko", kind<m::DeployVesko>("DeployVesko"))
            .variant<m::ReenrollVesko>("reenroll_vesko", kind<m::ReenrollVesko>("ReenrollVesko"))
            .variant<m::DisableVesko>("disable_vesko", kind<m::DisableVesko>("DisableVesko"))
            .variant<m::EnableVesko>("enable_vesko", kind<m::EnableVesko>("EnableVesko"))
            .variant<m::RemoveFromCertificate>(
                "remove_from_certificate", kind<m::RemoveFromCertificate>("RemoveFromCertificate"))
            .variant<m::Delete>("delete", kind<m::Delete>("Delete").field(
                                              "confirm_hostname", &m::Delete::confirm_hostname));
    // The static object lasts until program exit, so callers may keep the reference.
    return t;
}

// Looks the name up by position, without a visit. The view refers to a string literal and so stays
// valid after the action is gone.
std::string_view tag(const ManageAction& action) {
    return kTags[action.index()];
}

// Appends one complete object, which lets a caller use it as the value of a key it has just
// written. Overload resolution prefers a lambda that names the exact kind to the generic one,
// which is left with the nine kinds without members: ProbeNow gives {"action":"probe_now"}. A new
// kind with members needs its own lambda, because without one it still compiles and writes only
// its tag.
void write(json::Writer& out, const ManageAction& action) {
    out.begin_object().key("action").value(tag(action));
    std::visit(
        core::Overload{
            [&](const m::Renew& a) { out.key("override_preflight").value(a.override_preflight); },
            [&](const m::EmergencyRenew& a) { out.key("reason").value(a.reason); },
            [&](const m::Revoke& a) {
                out.key("cert_id").value(a.cert_id);
                // Written even when false, and the reason even when empty, so the object has the
                // same members for each Revoke.
                out.key("destroy_key").value(a.destroy_key);
                out.key("reason").value(a.reason);
            },
            [&](const m::Adopt& a) { out.key("profile_id").value(a.profile_id); },
            [&](const m::Autopilot& a) { out.key("enabled").value(a.enabled); },
            [&](const m::RenameVesko& a) {
                out.key("agent_id").value(a.agent_id);
                out.key("name").value(a.name);
            },
            [&](const m::RenewalConfig& a) {
                // A default RenewalConfig writes profile_id, deploy_start, deploy_end and
                // max_retries as null, days as [] and respect_deploy_window as false. The members
                // stay present, so unset values are visible to the client.
                out.key("profile_id").value(a.profile_id);
                // An empty vector still opens and closes the array, giving [] and not null; days
                // has no absent state.
                out.key("days").begin_array();
                for (const auto& d : a.days) out.value(d);
                out.end_array();
                out.key("deploy_start").value(a.deploy_start);
                out.key("deploy_end").value(a.deploy_end);
                out.key("respect_deploy_window").value(a.respect_deploy_window);
                out.key("max_retries").value(a.max_retries);
            },
            [&](const m::Policy& a) { out.key("profile_id").value(a.profile_id); },
            [&](const m::DnsVerify& a) { out.key("renewal_id").value(a.renewal_id); },
            [&](const m::CancelRenewal& a) { out.key("renewal_id").value(a.renewal_id); },
            [&](const m::RetryVerification& a) { out.key("renewal_id").value(a.renewal_id); },
            [&](const m::VerifyFailedRenewal& a) { out.key("renewal_id").value(a.renewal_id); },
            [&](const m::VerifyGrace& a) { out.key("seconds").value(a.seconds); },
            [&](const m::WildcardAddHost& a) { out.key("hostname").value(a.hostname); },
            [&](const m::WildcardRemoveHost& a) { out.key("target_id").value(a.target_id); },
            [&](const m::DeliverReplica& a) { out.key("vesko_id").value(a.vesko_id); },
            [&](const m::Delete& a) { out.key("confirm_hostname").value(a.confirm_hostname); },
            [](const auto&) {},  // kinds without fields
        },
        action);
    out.end_object();
}

}  // namespace api::ui::dto
