#pragma once
// ACME settings pieces other parts of the Settings page use.
#include <string>
#include <string_view>

#include "acme/eab_fetch.hpp"
#include "acme/providers.hpp"
#include "dto/pages.hpp"
#include "api/ui/settings/arms.hpp"

namespace api::ui::settings {

// Trimmed, trailing dots removed, ASCII lower-case; a name with a slash or a
// blank, or one that is not fully qualified, is refused (400).
std::string normalized_domain(std::string_view domain);

// What the Settings page shows of a provider row: never the sealed HMAC key.
dto::AcmeProviderSummary provider_summary_from_row(const acme::providers::AcmeProviderRow& row);

// fetch_provider_eab against the CA's credential API at `api_base`.
void fetch_provider_eab(Caller c, const sa::FetchProviderEab& a,
                        const std::string& api_base = acme::eab_fetch::kZeroSslApi);

}  // namespace api::ui::settings
