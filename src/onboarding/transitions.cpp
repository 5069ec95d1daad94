/*
 * Switches autopilot for a fleet asset's whole renewal group. Both directions load the asset,
 * check its state, get the host name record and write the flag for the group as the last step, so
 * a refused request changes no flag. Enabling has further checks in between: policy, renewal
 * profile, wildcard names and proof of serving. Store failures are turned into internal errors,
 * which keeps them apart from refusals.
 */
#include "onboarding/transitions.hpp"

#include "core/error.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_profiles.hpp"

namespace onboarding {

namespace hr = db::hostname_records;

namespace {

// Runs a store call; any failure becomes an internal transition error.
template <class F>
decltype(auto) internal(F&& fn) {
    try {
        return fn();
    } catch (const TransitionError&) {
        // TransitionError is itself a std::exception, so without this clause the next one would
        // turn a refusal or a missing asset into an internal error.
        throw;
    } catch (const std::exception& e) {
        throw TransitionError::internal(e.what());
    }
}

db::inventory::FleetAssetRow load_asset(db::Pool& pool, const std::string& id) {
    auto asset = internal([&] { return db::inventory::get_fleet_asset(pool, id); });
    if (!asset) throw TransitionError::not_found("fleet asset");
    return *asset;
}

// A state that does not parse counts as not frozen, since an empty result equals neither value.
// Enabling therefore tests the parse separately, while disabling accepts such a state.
bool frozen(std::string_view fleet_state) {
    auto s = hr::FleetStates::parse(fleet_state);
    return s == hr::FleetState::degraded || s == hr::FleetState::break_glass;
}

// "*.example.com" is a wildcard, while "*" alone or "a*.example.com" is not.
bool is_wildcard(std::string_view host) { return host.size() >= 2 && host.substr(0, 2) == "*."; }

}  // namespace

TransitionError::TransitionError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)) {
    what_ = kind_ == Kind::not_found ? text_ + " not found" : text_;
}

TransitionError TransitionError::not_found(std::string what_missing) {
    return {Kind::not_found, std::move(what_missing)};
}
TransitionError TransitionError::refused(std::string refusal) {
    return {Kind::refused, std::move(refusal)};
}
TransitionError TransitionError::internal(std::string cause) {
    return {Kind::internal, std::move(cause)};
}

void validate_autopilot_enable(std::string_view fleet_state, std::string_view agent_status) {
    // The fleet state is judged before the agent, so a degraded asset with an unhealthy agent is
    // refused for its state.
    if (!hr::FleetStates::parse(fleet_state) || frozen(fleet_state))
        throw core::conflict("autopilot cannot be enabled from fleet state '" +
                             std::string(fleet_state) + "'");
    if (agent_status == "healthy") return;
    throw core::conflict("autopilot requires healthy vesko agent status (got '" +
                         std::string(agent_status) + "')");
}

std::vector<std::string> TransitionService::enable_fleet_autopilot(
    const std::string& fleet_asset_id) {
    auto asset = load_asset(pool_, fleet_asset_id);
    try {
        validate_autopilot_enable(asset.fleet_state, asset.agent_status);
    } catch (const core::Error& e) {
        throw TransitionError::refused(e.root());
    }
    auto record = internal([&] { return hr::ensure(pool_, asset.hostname, "scan"); });
    // Either sign of a policy is enough: the configured flag without an id passes, and so does an
    // id without the flag.
    if (!record.renewal_policy_configured && !record.renewal_policy_id)
        throw TransitionError::refused("renewal policy must be configured before enabling autopilot");

    auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(pool_, record.hostname);
    // A failed lookup must stop here: it would otherwise pass for a host name without a profile
    // and skip the manual lane check. Finding no profile is not a refusal.
    if (auto failed = lookup.failed()) throw TransitionError::internal(*failed);
    if (auto profile = lookup.found();
        profile && db::renewal_profiles::is_manual_dns01_lane(profile->issuance_path))
        throw TransitionError::refused(
            "the renewal profile is DNS-01 (Manual TXT): every order waits for a record a human "
            "publishes, so autopilot would park every renewal - move the certificate to an "
            "automatic lane first");

    auto group = internal(
        [&] { return db::certificates::renewal_group_hostnames(pool_, record.hostname); });
    bool wildcard = is_wildcard(record.hostname);
    for (const auto& h : group) wildcard = wildcard || is_wildcard(h);
    if (wildcard)
        throw TransitionError::refused(
            "wildcard certificates renew manually - autopilot is not supported on wildcard groups");

    auto proof = internal([&] { return hr::effective_proof_state(pool_, record); });
    // Only "candidate" is refused; every other proof state goes on to the write.
    if (proof == "candidate")
        throw TransitionError::refused(
            "hostname has never been observed actually serving a certificate");

    return internal([&] { return hr::set_group_autopilot(pool_, record.hostname, true); });
}

std::vector<std::string> TransitionService::disable_fleet_autopilot(
    const std::string& fleet_asset_id) {
    auto asset = load_asset(pool_, fleet_asset_id);
    // This is the one condition on switching off: agent health, policy, profile and proof are not
    // looked at, so autopilot can be stopped when they are no longer in order.
    if (frozen(asset.fleet_state))
        throw TransitionError::refused("autopilot cannot be toggled while asset is in '" +
                                       asset.fleet_state + "' state");
    auto record = internal([&] { return hr::ensure(pool_, asset.hostname, "scan"); });
    return internal([&] { return hr::set_group_autopilot(pool_, record.hostname, false); });
}

}  // namespace onboarding
