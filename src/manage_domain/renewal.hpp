#pragma once
// One plain sentence for an operator from a raw error text: a failed
// post-deploy verification or a failed renewal. Pure and never failing.
#include <string>
#include <string_view>

#include "db/renewals/renewals.hpp"

namespace manage_domain::renewal {

// Starts in lower case: callers put it after their own words.
std::string summarize_verification_error(std::string_view raw);
std::string summarize_renewal_error(std::string_view raw);
// Whether the renewal is the failed first issuance of a hand-added endpoint.
bool is_failed_first_issuance(const db::renewals::RenewalRow& row);

}  // namespace manage_domain::renewal
