/*
 * Serves the list of verifier divergence reviews and changes the status of one of them. Both
 * handlers work straight on the database and share no state beyond the pool. The update accepts
 * only a status from the fixed set, so that check must come before the write.
 */
#include "api/ui/policy.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "dto/pages.hpp"
#include "dto/requests.hpp"
#include "auth/extract.hpp"
#include "db/fleet/divergence_reviews.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"

namespace api::ui::policy {

using ::auth::Capability;

// The match is case-sensitive and untrimmed: "Open" is refused. A new status has to be added here
// before the update action accepts it.
bool valid_review_status(std::string_view status) {
    static constexpr std::array<std::string_view, 4> kStatuses = {"open", "acknowledged",
                                                                  "resolved", "ignored"};
    return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

http::Response policy_page(AppState& state, http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      Capability::read_audit);
    const auto rows =
        db::divergence_reviews::list_verifier_divergence_reviews(*state.pool, std::nullopt, 500);
    dto::PolicyPage page;
    // Every open review, also those beyond the rows listed.
    const std::int64_t open =
        db::divergence_reviews::count_open_verifier_divergence_reviews(*state.pool);
    for (const auto& r : rows) {
        // A review stored without a reason is shown as "Decision divergence" rather than blank.
        page.rows.push_back({r.id, r.local_resource_uri, r.event_type, r.status,
                             r.reason.value_or("Decision divergence"), r.last_seen_at});
    }
    // The count is 64-bit but the page field is 32-bit, so it is capped: 3,000,000,000 would be
    // shown as 2,147,483,647 instead of wrapping.
    page.open_count = static_cast<std::int32_t>(
        std::min<std::int64_t>(open, std::numeric_limits<std::int32_t>::max()));
    return answer(page);
}

http::Response policy_action(AppState& state, http::Request& req) {
    const auto ctx = ::auth::extract_auth_context(state, req);
    const auto body = http::read_json<dto::PolicyAction>(req);
    authorization::require_capability(ctx, Capability::manage_policy_reviews);
    // std::get throws if the body holds another alternative, so a further kind of action needs its
    // own branch here.
    const auto& a = std::get<dto::policy_action::UpdateDivergence>(body);
    if (!valid_review_status(a.status)) throw http::ApiError::bad_request("Invalid review status");
    // A false result means no review was updated, which is answered as 404.
    if (!db::divergence_reviews::update_verifier_divergence_review_status(*state.pool, a.id,
                                                                          a.status))
        throw http::ApiError::not_found("Policy review not found");
    return ok();
}

}  // namespace api::ui::policy
