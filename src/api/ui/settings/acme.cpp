/*
 * Carries out the ACME actions of the Settings page: allowed domains, accounts, external account
 * binding (EAB) credentials and custom providers. The arm overloads are told apart by their
 * request type; each checks its input, then calls the keystore, the profile tables or the provider
 * registry. Registry errors pass through one wrapper that turns them into refusals. Deleting an
 * account is the longest path, as it must also clear clients held in memory.
 */
#include "api/ui/settings/acme.hpp"

#include "acme/config_source.hpp"
#include "acme/default_account.hpp"
#include "acme/registry.hpp"
#include "activity/activity.hpp"
#include "api/ui/settings/frame.hpp"
#include "ca/keystore.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "http/envelope.hpp"

namespace api::ui::settings {
namespace {

namespace providers = acme::providers;

// Searches the full list of account summaries for the id and answers 404 when none matches, so
// callers can use the result without a check.
ca::keystore::AcmeAccountSummaryRow find_account(AppState& state, const std::string& id) {
    for (auto& a : ca::keystore::list_acme_account_summaries(*state.pool))
        if (a.id == id) return a;
    throw http::ApiError::not_found("ACME account not found");
}

// Only ASCII letters are folded; other bytes must be identical. Comparing sizes first avoids
// lower-casing strings that cannot match.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// {"a", "b"} with ", " gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Runs a provider-registry service; its refusal answers 400 with its text.
template <class F>
void service(F&& fn) {
    try {
        fn();
    } catch (const http::ApiError&) {
        // An ApiError already carries its own status, so it passes through untouched; the broader
        // handler below would replace that status with 400.
        throw;
    } catch (const std::exception& e) {
        refuse_with_service_text(e);
    }
}

providers::AcmeProviderRow require_provider(AppState& state, const std::string& id) {
    auto row = providers::get(*state.pool, id);
    if (!row) throw http::ApiError::not_found("Certificate provider not found");
    return std::move(*row);
}

}  // namespace

// Adding and removing both go through this, so they agree on one spelling: " *.Example.com. "
// becomes "*.example.com".
std::string normalized_domain(std::string_view domain) {
    std::string name = core::trim(domain);
    while (!name.empty() && name.back() == '.') name.pop_back();
    name = core::ascii_lower(name);
    // Also catches a blank exposed by dropping the dots: "example.com ." becomes "example.com "
    // and is refused.
    if (name.empty() || name.find('/') != std::string::npos || name.find(' ') != std::string::npos)
        refuse("Invalid ACME domain");
    const std::string_view rest =
        name.starts_with("*.") ? std::string_view(name).substr(2) : std::string_view(name);
    // The wildcard prefix is set aside first because its own dot would satisfy the test: "*.com"
    // leaves "com" and is refused, while "*.example.com" leaves "example.com" and passes.
    if (rest.find('.') == std::string_view::npos)
        refuse(
            "Invalid ACME domain - expected a fully-qualified name such as example.com or "
            "*.example.com");
    return name;
}

dto::AcmeProviderSummary provider_summary_from_row(const providers::AcmeProviderRow& row) {
    dto::AcmeProviderSummary s;
    // Copies just the AcmeProviderFacts part of the row. Any field added to that base type reaches
    // the page, so secrets must stay out of it.
    static_cast<providers::AcmeProviderFacts&>(s) = row;
    // Reported as set only when both halves are stored, since a key ID without its HMAC key cannot
    // be used.
    s.eab_secret_set = row.eab_kid.has_value() && row.eab_hmac_enc.has_value();
    return s;
}

void arm(Caller c, const sa::AddAcmeDomain& a) {
    const auto name = normalized_domain(a.domain);
    core::with_context("add_acme_domain",
                       [&] { db::profiles::add_acme_domain(*c.state.pool, name); });
}

void arm(Caller c, const sa::RemoveAcmeDomain& a) {
    const auto name = normalized_domain(a.domain);
    core::with_context("remove_acme_domain",
                       [&] { db::profiles::remove_acme_domain(*c.state.pool, name); });
}

void arm(Caller c, const sa::ReregisterAcmeAccount& a) {
    const auto account = find_account(c.state, a.id);
    const auto provider = providers::get(*c.state.pool, account.provider_id);
    if (!provider) throw http::ApiError::not_found("ACME provider not found");
    // The client opened here is dropped; a cached one stays as it is.
    acme::new_or_reregister(account.email, *provider, account.environment == "staging",
                            c.state.pool, c.state.ca_passphrase);
}

// The order matters: confirm the email, refuse while the account is in use, delete the row, and
// only then drop cached clients and report. A refusal or a 404 therefore leaves the cached clients
// as they were.
void arm(Caller c, const sa::DeleteAcmeAccount& a) {
    auto& pool = *c.state.pool;
    const auto account = find_account(c.state, a.id);
    if (!same_ignoring_ascii_case(core::trim(a.confirm_email), account.email))
        refuse("Type the account's contact email to confirm");
    const bool staging = account.environment == "staging";

    std::vector<std::string> profile_ids, profile_names;
    // A profile counts as using the account when contact email, provider and environment all
    // agree; a production profile does not hold back a staging account.
    for (const auto& p : db::renewal_profiles::list(pool))
        if (p.email == account.email && p.provider_id == account.provider_id &&
            p.staging == staging) {
            profile_ids.push_back(p.id);
            profile_names.push_back(p.name);
        }
    const auto renewals = db::renewals::active_renewals_bound_to_profiles(pool, profile_ids);
    // Both kinds of use are named in one message, for example "renewal profile(s): web and 2
    // in-flight renewal(s) for a.example.com, b.example.com". A renewal without a hostname is
    // listed by its id.
    if (!profile_names.empty() || !renewals.empty()) {
        std::vector<std::string> parts;
        if (!profile_names.empty())
            parts.push_back("renewal profile(s): " + joined(profile_names, ", "));
        if (!renewals.empty()) {
            std::vector<std::string> names;
            for (const auto& r : renewals) names.push_back(r.hostname.value_or(r.id));
            parts.push_back(std::to_string(renewals.size()) + " in-flight renewal(s) for " +
                            joined(names, ", "));
        }
        http::ApiError in_use(409, "ACME account " + a.id + " is still used by " +
                                       joined(parts, " and ") +
                                       ". Point the profile(s) at another contact email or "
                                       "provider, and let the renewal(s) finish, before deleting "
                                       "it.");
        in_use.state = "account_in_use";
        in_use.refused = true;
        throw in_use;
    }
    const auto provider = providers::get(pool, account.provider_id);
    // The provider row may be gone by now; its id then stands in for the name, so the account can
    // still be deleted.
    const std::string provider_name = provider ? provider->display_name : account.provider_id;
    if (!ca::keystore::delete_acme_account(pool, a.id))
        throw http::ApiError::not_found("ACME account not found");
    // A cached client would otherwise outlive the deleted row and could still be used for this
    // email, provider and environment.
    if (c.state.acme_registry)
        c.state.acme_registry->evict(account.email, account.provider_id, staging);
    // The default account is held apart from the registry: end its use too.
    acme::retire_default_client(c.state, account.email, account.provider_id, staging);

    nlohmann::ordered_json detail;
    detail["account_id"] = a.id;
    // Always false, because this path deletes the local row and sends no deactivation to the CA.
    detail["ca_deactivated"] = false;
    detail["email"] = account.email;
    detail["environment"] = account.environment;
    detail["provider_id"] = account.provider_id;
    detail["provider_name"] = provider_name;
    const auto actor = c.ctx.actor();
    // The account is already deleted here, so a failed audit write must not turn the answer into
    // an error.
    try {
        db::audit::insert_audit(pool, "acme_account_deleted", actor, a.id, detail.dump());
    } catch (const std::exception&) {
    }
    if (c.state.activity)
        c.state.activity->emit_event(
            ::activity::Severity::Info, ::activity::EventCategory::Lifecycle,
            "ACME account for `" + account.email + "` at " + provider_name + " (" +
                account.environment + ") deleted by " + actor.value_or("operator") +
                " - the Ostrel's copy only; the account stays registered at the CA",
            std::nullopt, std::nullopt, detail);
}

void arm(Caller c, const sa::SetProviderEab& a) {
    require_fields({a.provider_id, a.eab_kid, a.eab_hmac},
                   "Provider, key ID and HMAC are required");
    // Called for its 404 alone; the row it returns is not needed.
    require_provider(c.state, a.provider_id);
    service([&] {
        providers::set_eab(*c.state.pool, c.state.ca_passphrase, a.provider_id, a.eab_kid,
                           a.eab_hmac);
    });
}

void arm(Caller c, const sa::ClearProviderEab& a) {
    service([&] { providers::clear_eab(*c.state.pool, a.provider_id); });
}

// Gets the credentials from the CA with the contact email, then stores them the way hand-entered
// ones are stored. Fetching comes first, so a failed fetch leaves the provider's stored
// credentials unchanged.
void fetch_provider_eab(Caller c, const sa::FetchProviderEab& a, const std::string& api_base) {
    require_fields({a.provider_id, a.email}, "Provider and email are required");
    const auto email = core::trim(a.email);
    // A light plausibility check: an "@" somewhere and at most 254 characters after trimming.
    if (email.find('@') == std::string::npos || email.size() >= 255)
        refuse("A valid contact email is required");
    const auto provider = require_provider(c.state, a.provider_id);
    // Must precede the fetch, which dereferences this optional.
    if (!provider.eab_fetch_kind)
        refuse(provider.display_name +
               " does not publish an EAB credential API - enter the key ID and HMAC by hand");
    acme::eab_fetch::FetchedEab fetched;
    service([&] { fetched = acme::eab_fetch::fetch(*provider.eab_fetch_kind, email, api_base); });
    service([&] {
        providers::set_eab(*c.state.pool, c.state.ca_passphrase, a.provider_id, fetched.eab_kid,
                           fetched.eab_hmac_key);
    });
}

void arm(Caller c, const sa::FetchProviderEab& a) {
    fetch_provider_eab(c, a);
}

void arm(Caller c, const sa::AddCustomAcmeProvider& a) {
    require_fields({a.id, a.display_name, a.directory_url, a.caa_issuer_domain},
                   "Provider id, display name, directory URL and CAA issuer domain are required");
    // Checked up front so that a taken id gets a clear message of its own.
    if (providers::get(*c.state.pool, a.id))
        refuse("A certificate provider with this id already exists");
    service([&] {
        providers::create_custom(*c.state.pool, a);
    });
}

void arm(Caller c, const sa::DeleteAcmeProvider& a) {
    service([&] { providers::delete_custom(*c.state.pool, a.id); });
}

}  // namespace api::ui::settings
