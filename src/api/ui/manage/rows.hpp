#pragma once
// Between the Manage row model and the JSON of the list: filter categories,
// the host-name search, the candidate-name match of a group, the button of
// a row action kind, and the row and group conversions. Pure.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dto/manage_view.hpp"
#include "manage_domain/replica.hpp"
#include "manage_domain/row_state.hpp"
#include "manage_domain/rows.hpp"

namespace api::ui::manage {

// The eleven categories in summary order; their names are their JSON form.
inline constexpr std::string_view kFilterCategoryNames[] = {
    "healthy",       "partial",  "attention", "not_serving", "renewing", "failed",
    "action_needed", "adopting", "unproven",  "stale",       "covered"};

// Exact and case-sensitive; none for anything else (including "all").
std::optional<dto::FilterCategory> parse_filter_category(std::string_view text);

// A category the row state produced. One it never produces is an internal
// fault: throws core::Error "internal error: entered unreachable code: ...".
dto::FilterCategory filter_category_of(std::string_view text);

// SQL LIKE of "%" + search + "%" over code points, case-sensitive, no
// escape character: the operator's "%" and "_" stay wildcards.
bool hostname_matches_search(std::string_view hostname, std::string_view search);

// Whether the header's hostname, subject or a SAN (lower-cased) is a
// candidate name.
bool group_matches_candidate_names(const manage_domain::rows::CertRowDisplay& group,
                                   const std::unordered_set<std::string>& candidates);

dto::RowAction row_action_for_kind(manage_domain::row_state::RowActionKind kind,
                                   std::string_view label,
                                   const std::optional<std::string>& renewal_id,
                                   const std::optional<std::string>& profile_id);

dto::ManageRow row_display_to_dto(const manage_domain::rows::RowDisplay& row,
                                  const std::optional<std::string>& profile_id, bool in_group);

dto::ManageRow cert_group_to_dto(const manage_domain::rows::CertRowDisplay& group);

// The replicas of a group's certificate and the sentence that overrides its
// state label, keyed by the header's fleet id.
using ReplicaOverrides =
    std::map<std::string, std::pair<std::vector<manage_domain::replica::ReplicaRef>,
                                    std::optional<std::string>>>;

// One group of the list with its replicas and override sentence.
dto::ManageRow group_to_dto(const manage_domain::rows::CertRowDisplay& group,
                            const ReplicaOverrides& overrides);

std::vector<dto::ManageRow> groups_to_dto(
    const std::vector<manage_domain::rows::CertRowDisplay>& groups,
    const ReplicaOverrides& overrides);

std::vector<dto::CoveredEndpoint> covered_endpoints(
    std::vector<manage_domain::rows::RowDisplay> rows);

}  // namespace api::ui::manage
