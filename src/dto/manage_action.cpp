/*
 * Builds the table that turns a JSON object into one of the ManageAction alternatives, and names
 * the alternative a value holds. The string in the object's action member selects an entry of the
 * table, and the record in that entry binds JSON member names to struct members. Two small
 * templates start those records so that the entries stay uniform. Tag strings and member names
 * here must agree with the json_fields tuples in the header, because writing follows those tuples
 * while reading follows this table.
 */
#include "dto/manage_action.hpp"

#include <type_traits>

namespace api::ui::dto {
namespace {

namespace m = manage_action;
using json::Record;

// Starts the record for alternative T and returns it by value, so the caller can go on chaining
// members onto it. The name passed in is the struct's own name, such as "RenewalConfig"; the tag
// "renewal_config" is given separately to variant().
template <class T>
Record<T> kind(const char* name) {
    return Record<T>::variant("ManageAction", name);
}

// One renewal-id kind: the four renewal controls share their shape.
template <class T>
Record<T> renewal_kind(const char* name) {
    // &T::renewal_id is resolved for each T, so using this with a struct that lacks the member
    // fails at compile time.
    return kind<T>(name).field("renewal_id", &T::renewal_id);
}

}  // namespace

// The parameter is unnamed because its type alone selects this overload. The reference returned
// stays valid until static objects are destroyed at program exit.
const json::Tagged<ManageAction>& manage_action::json_description(json::tag<ManageAction>) {
    // Built on the first call; C++ runs this initialization once even when several threads arrive
    // together. The entries keep the order of the variant's alternatives. For example,
    // "rename_vesko" leads to RenameVesko, whose record takes agent_id and name. In these chains
    // array_default() comes directly after an optional(), so insert a new member before or after
    // such a pair, not inside it.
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
            .variant<m::Adopt>("adopt", kind<m::Adopt>("Adopt")
                                            .field("profile_id", &m::Adopt::profile_id)
                                            .optional("vesko_id", &m::Adopt::vesko_id)
                                            .array_default())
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
    return t;
}

// The result depends on which alternative is held and not on its fields: a Renew gives "renew"
// whether override_preflight is true or false. A variant left valueless by an exception makes
// std::visit throw std::bad_variant_access.
std::string_view tag(const ManageAction& action) {
    // Inside the lambda decltype(a) is a const reference, for example const Renew&; decay_t
    // reduces it to plain Renew, the type listed in the variant.
    return std::visit([](const auto& a) { return json::tag_of<std::decay_t<decltype(a)>>(); },
                      action);
}

}  // namespace api::ui::dto
