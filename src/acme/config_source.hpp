#pragma once
// Which ACME account governs an order for a host name: the renewal profile
// the command names, else the host name's profile, else the default account
// (ACME_EMAIL); and the shared client for it.
#include <optional>
#include <string>
#include <variant>

#include "runtime/app_state.hpp"
#include "db/renewals/renewal_profiles.hpp"

namespace acme {

struct SharedAcmeClient;

struct ExplicitProfile {
    db::renewal_profiles::RenewalProfileRow profile;
};
struct HostnameProfile {
    db::renewal_profiles::RenewalProfileRow profile;
};
struct EnvironmentDefault {};
struct Unconfigured {};
using AcmeConfigSource =
    std::variant<ExplicitProfile, HostnameProfile, EnvironmentDefault, Unconfigured>;

// Never fails: a lookup that fails counts as not found.
AcmeConfigSource resolve_acme_config_source(const AppState& state, const std::string& hostname,
                                            const std::optional<std::string>& profile_id);

// The profile that names the account, when the source is one.
const db::renewal_profiles::RenewalProfileRow* profile_of(const AcmeConfigSource& source);

// The default account's client (ACME_EMAIL); none without one. Once its
// stored account was deleted, the account is opened anew through the
// registry (registered again when nothing is stored).
std::shared_ptr<SharedAcmeClient> default_client(const AppState& state);
// Retires the default client when it holds the account (email, provider,
// environment); true when it did.
bool retire_default_client(const AppState& state, const std::string& email,
                           const std::string& provider_id, bool staging);

// The client, or the refusal text an operator reads.
std::variant<std::shared_ptr<SharedAcmeClient>, std::string> resolve_acme_client_for(
    const AppState& state, const std::string& hostname,
    const std::optional<std::string>& profile_id);

}  // namespace acme
