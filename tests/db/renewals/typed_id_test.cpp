// A renewal id is parsed where it enters (a Manage action's body, a
// command's payload) and the renewal store takes only the parsed id: text
// never reaches a statement unchecked, and nothing below checks it again.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ca/keystore.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "services/dns_verify.hpp"
#include "services/renewal.hpp"
#include "services/renewal_close.hpp"

namespace {

template <class T>
concept StatusWritesTake = requires(db::Pool& p, T id) {
    db::renewals::get_renewal_status_raw(p, id);
    db::renewals::queue_renewal_command(p, id, std::nullopt, std::nullopt, std::nullopt);
    db::renewals::mark_renewal_installed(p, id, std::nullopt, std::nullopt);
    db::renewals::mark_renewal_failed(p, id, std::nullopt, std::nullopt, std::nullopt);
    db::renewals::mark_renewal_cancelled(p, id, std::nullopt, std::nullopt);
    db::renewals::mark_renewal_closed(p, id, std::nullopt, std::nullopt);
};
template <class T>
concept LookupsTake = requires(db::Pool& p, T id) {
    db::renewals::get_renewal(p, id);
    db::renewals::issued_pem(p, id);
    db::renewals::renewal_belongs_to_fleet(p, std::string(), id);
    db::renewals::renewal_is_legacy_cohort(p, id);
    db::renewals::stamp_self_cohort(p, id);
};
template <class T>
concept MetadataTakes = requires(db::Pool& p, T id) {
    db::renewals::merge_renewal_metadata(p, id, nlohmann::json::object());
    db::renewals::update_renewal_status_detail(p, id, std::string());
    db::renewals::set_retry_of(p, id, id);
    db::renewals::set_renewal_error_message(p, id, std::nullopt);
};
template <class T>
concept ClosingTakes = requires(db::Pool& p, T id) {
    db::renewals::verified_close_evidence(p, id);
    db::renewals::mark_renewal_verified_closed(p, id, std::string());
    db::renewals::try_close_renewal_after_install(p, id);
};
template <class T>
concept DeploymentsTake = requires(db::Pool& p, T id) {
    db::cert_deployments::get_latest_for_renewal(p, id);
    db::cert_deployments::count_created_since(p, id, std::string());
    db::cert_deployments::retire_pending_for_renewal(p, id, std::string());
};
template <class T>
concept ServicesTake = requires(AppState& s, T id) {
    services::renewal::cancel_renewal(s, id);
    services::renewal::abandon_vesko_leg(s, id);
    services::renewal::close_after_install(s, id);
};
static_assert(StatusWritesTake<core::RenewalId> && !StatusWritesTake<std::string> &&
              !StatusWritesTake<std::string_view>);
static_assert(LookupsTake<core::RenewalId> && !LookupsTake<std::string> &&
              !LookupsTake<std::string_view>);
static_assert(MetadataTakes<core::RenewalId> && !MetadataTakes<std::string>);
static_assert(ClosingTakes<core::RenewalId> && !ClosingTakes<std::string>);
static_assert(DeploymentsTake<core::RenewalId> && !DeploymentsTake<std::string>);
static_assert(ServicesTake<core::RenewalId> && !ServicesTake<std::string>);
// Nor another kind's id.
static_assert(!LookupsTake<core::CommandId> && !LookupsTake<core::CertificateId>);

// A renewal profile id likewise: the Settings routes and Manage actions read
// it, the profile store takes it as read.
template <class T>
concept ProfileStoreTakes = requires(db::Pool& p, T id) {
    db::renewal_profiles::get(p, id);
    db::renewal_profiles::update(p, id, db::renewal_profiles::RenewalProfileFields{});
    db::renewal_profiles::remove(p, id);
    db::renewal_profiles::assign_to_fleet(p, std::string(), id);
};
static_assert(ProfileStoreTakes<core::ProfileId> && !ProfileStoreTakes<std::string> &&
              !ProfileStoreTakes<std::string_view> && !ProfileStoreTakes<core::RenewalId>);

// A command id the CSR road read goes to the renewal and CA stores as read.
template <class T>
concept CommandLookupsTake = requires(db::Pool& p, pqxx::nontransaction& tx, T id) {
    db::renewals::find_renewal_by_command_id(p, id);
    db::renewals::find_open_renewal_by_command_id(p, id);
    ca::keystore::get_ca_cert_by_command_id(tx, id);
};
static_assert(CommandLookupsTake<core::CommandId> && !CommandLookupsTake<std::string> &&
              !CommandLookupsTake<core::RenewalId>);

// The row a reader gives back carries the parsed id.
static_assert(std::is_same_v<decltype(db::renewals::RenewalRow::id), core::RenewalId>);
static_assert(
    std::is_same_v<decltype(db::cert_deployments::CertDeploymentRow::renewal_id), core::RenewalId>);

}  // namespace
