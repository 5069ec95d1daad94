/*
 * Picks the ACME account for a host name and turns that choice into a shared client or a refusal
 * text. resolve_acme_client_for first settles the source, then asks the registry for a profile's
 * client, or default_client for the environment's one. The default client is shared state: its
 * mutex guards the retired flag, which retire_default_client sets and default_client reads before
 * deciding whether to go through the registry.
 */
#include "acme/config_source.hpp"

#include "acme/registry.hpp"

namespace acme {

AcmeConfigSource resolve_acme_config_source(const AppState& state, const std::string& hostname,
                                            const std::optional<std::string>& profile_id) {
    namespace rp = db::renewal_profiles;
    // Without a pool neither lookup runs, so the outcome is the default account or Unconfigured.
    if (profile_id && state.pool) {
        try {
            // An id that parses but has no row falls through too, so naming a profile does not
            // guarantee that it is the one used.
            if (auto row = rp::get(*state.pool, core::ProfileId::parse_or_throw(*profile_id)))
                return ExplicitProfile{std::move(*row)};
        } catch (const std::exception&) {
            // Not a UUID, or the read failed: the host name's profile decides.
        }
    }
    if (state.pool) {
        try {
            if (auto row = rp::get_hostname_renewal_profile(*state.pool, hostname))
                return HostnameProfile{std::move(*row)};
        } catch (const std::exception&) {
        }
    }
    if (state.acme_default) return EnvironmentDefault{};
    return Unconfigured{};
}

std::shared_ptr<SharedAcmeClient> default_client(const AppState& state) {
    const auto& current = state.acme_default;
    if (!current) return nullptr;
    AcmeAccountRef account;
    {
        // The account's identity is taken under the lock and the block ends before the registry is
        // called, so the mutex is not held while an account is being opened.
        std::lock_guard lock(current->mutex);
        if (!current->retired) return current;
        account = {current->client.email, current->client.provider_id, current->client.staging};
    }
    if (!state.acme_registry) throw core::Error("the ACME client registry is not running");
    return state.acme_registry->get_client(account.email, account.provider_id, account.staging);
}

bool retire_default_client(const AppState& state, const std::string& email,
                           const std::string& provider_id, bool staging) {
    const auto& current = state.acme_default;
    if (!current) return false;
    std::lock_guard lock(current->mutex);
    const auto& c = current->client;
    // All three parts must match: retiring an email's staging account leaves a default client for
    // the same email in production alone.
    if (c.email != email || c.provider_id != provider_id || c.staging != staging) return false;
    current->retired = true;
    return true;
}

const db::renewal_profiles::RenewalProfileRow* profile_of(const AcmeConfigSource& source) {
    // The pointer leads into the variant itself, so it is valid while the source lives and is not
    // reassigned; do not pass a temporary and keep the result.
    if (const auto* p = std::get_if<ExplicitProfile>(&source)) return &p->profile;
    if (const auto* p = std::get_if<HostnameProfile>(&source)) return &p->profile;
    return nullptr;
}

std::variant<std::shared_ptr<SharedAcmeClient>, std::string> resolve_acme_client_for(
    const AppState& state, const std::string& hostname,
    const std::optional<std::string>& profile_id) {
    auto source = resolve_acme_config_source(state, hostname, profile_id);
    if (const auto* profile = profile_of(source)) {
        try {
            if (!state.acme_registry) throw core::Error("the ACME client registry is not running");
            return state.acme_registry->get_client(profile->email, profile->provider_id,
                                                   profile->staging);
        } catch (const std::exception& e) {
            return "ACME provider '" + profile->provider_id + "' refused for profile '" +
                   profile->name + "': " + core::outermost_message(e);
        }
    }
    // The default account is used as it is: no profile applies to it.
    if (std::holds_alternative<EnvironmentDefault>(source)) {
        try {
            return default_client(state);
        } catch (const std::exception& e) {
            return "ACME default account refused: " + core::outermost_message(e);
        }
    }
    return std::string("ACME client not configured (no renewal profile and no ACME_EMAIL)");
}

}  // namespace acme
