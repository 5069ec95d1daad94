#pragma once
// What the endpoint drawer derives from its reads: the group's rows as the
// drawer lists them, the endpoint's own state, whether a failed deployment
// verification may be retried, and where the renewal's key came from. Pure:
// they read no database and never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/inventory/manage_rows.hpp"
#include "manage_domain/row_state.hpp"
#include "manage_domain/rows.hpp"

namespace manage_domain::endpoint_card {

// The group's rows; once a member is managed, its adopting members read
// "Covered".
std::vector<rows::RowDisplay> group_displays(
    const std::vector<db::inventory::ManageServiceRow>& covered_rows, core::TimePoint now);

// The endpoint's own row among them (host names compared without case).
const rows::RowDisplay* own_row(const std::vector<rows::RowDisplay>& displays,
                                std::string_view host);

struct EndpointState {
    std::string category;
    std::string state_label;
    // Set when the endpoint's own row was found.
    std::optional<row_state::ManageRowState> wildcard_state;
};
// With its own row: the wildcard group's state over the group's rows, else
// the row's. Without one: the state `alone` gives.
EndpointState endpoint_state(const rows::RowDisplay* own,
                             const std::vector<rows::RowDisplay>& displays,
                             const row_state::RowStateInputs& alone, core::TimePoint now);

// An installed renewal whose last deployment failed, mismatched or was not
// probed.
bool retry_verification(const std::optional<db::renewals::RenewalRow>& latest,
                        const std::optional<db::cert_deployments::CertDeploymentRow>& deployment);

struct KeyProvenance {
    std::optional<std::string> key_source;
    std::optional<std::int32_t> key_age_days;
    bool operator==(const KeyProvenance&) const = default;
};

// Where a renewal's key came from ("key_source") and how many whole days ago
// it was made ("key_generated_at"; none when it lies a day or more ahead).
KeyProvenance key_provenance(const std::optional<nlohmann::json>& metadata, core::TimePoint now);

}  // namespace manage_domain::endpoint_card
