/*
 * Turns inventory rows and renewal records into the facts the drawer shows. The vector built by
 * group_displays is meant for own_row, and both that vector and the pointer found in it then go
 * into endpoint_state, so the vector must outlive the pointer and not be resized meanwhile. The
 * retry and key checks stand apart and read only their arguments. Nothing is kept between calls,
 * and the current time comes in as `now`.
 */
#include "manage_domain/endpoint_card.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "manage_domain/time.hpp"

namespace manage_domain::endpoint_card {

using rows::RowDisplay;

std::vector<RowDisplay> group_displays(
    const std::vector<db::inventory::ManageServiceRow>& covered_rows, core::TimePoint now) {
    std::vector<RowDisplay> displays;
    displays.reserve(covered_rows.size());
    for (const auto& r : covered_rows)
        displays.push_back(manage_domain::rows::to_row_display(r, now));
    // Needs every row converted first, because one managed member anywhere in the list changes the
    // adopting rows before it as well as after it. An empty list, or one where all are unmanaged,
    // stays as converted.
    if (std::any_of(displays.begin(), displays.end(),
                    [](const auto& r) { return r.fleet_state != "fleet_unmanaged"; }))
        for (auto& r : displays)
            if (r.filter_category == "adopting") {
                // Category, class and label change together so that filter, styling and text
                // agree; fleet_state keeps its value.
                r.filter_category = "covered";
                r.state_class = "row-covered";
                r.state_label = "Covered";
            }
    return displays;
}

// Returns a pointer into `displays`, or null when no host matches; with duplicates the first row
// wins.
const RowDisplay* own_row(const std::vector<RowDisplay>& displays, std::string_view host) {
    const RowDisplay* own = nullptr;
    for (const auto& r : displays)
        if (core::ascii_iequals(r.hostname, host)) {
            own = &r;
            break;
        }
    return own;
}

EndpointState endpoint_state(const RowDisplay* own, const std::vector<RowDisplay>& displays,
                             const row_state::RowStateInputs& alone, core::TimePoint now) {
    EndpointState out;
    auto& category = out.category;
    auto& state_label = out.state_label;
    auto& wildcard_state = out.wildcard_state;
    if (own) {
        std::vector<const RowDisplay*> siblings;
        // The siblings include the own row itself, since the whole group is passed.
        for (const auto& r : displays) siblings.push_back(&r);
        wildcard_state = manage_domain::rows::wildcard_certificate_state(*own, siblings, *own, now);
        // A found row does not guarantee a wildcard state; when there is none, the row's own
        // category and label stand.
        category =
            std::string(wildcard_state ? wildcard_state->filter_category : own->filter_category);
        state_label = std::string(wildcard_state ? wildcard_state->state_label : own->state_label);
    } else {
        // `alone` is read only on this path, and wildcard_state stays empty here.
        const auto decided = manage_domain::row_state::derive_manage_row_state(alone, now);
        category = std::string(decided.filter_category);
        state_label = std::string(decided.state_label);
    }
    return out;
}

bool retry_verification(const std::optional<db::renewals::RenewalRow>& latest,
                        const std::optional<db::cert_deployments::CertDeploymentRow>& deployment) {
    const auto& latest_deployment = deployment;
    return latest && latest->status == "installed" && latest_deployment &&
           (latest_deployment->verification_status == "failed" ||
            latest_deployment->verification_status == "mismatch" ||
            latest_deployment->verification_status == "not_probed");
}

KeyProvenance key_provenance(const std::optional<nlohmann::json>& metadata, core::TimePoint now) {
    KeyProvenance out;
    if (!metadata || !metadata->is_object()) return out;
    if (const auto it = metadata->find("key_source"); it != metadata->end() && it->is_string())
        out.key_source = it->get<std::string>();
    const auto gen = metadata->find("key_generated_at");
    if (gen == metadata->end() || !gen->is_string()) return out;
    std::int64_t days = 0;  // an unreadable instant counts as now
    if (const auto at = manage_domain::time::parse_dashboard_datetime(gen->get<std::string>())) {
        // Positive means the key's instant lies ahead of now. Division drops the fraction toward
        // zero, so 36 hours ago gives -1 and an age of 1, while 5 hours ahead gives 0 and an age
        // of 0.
        days = core::seconds_between(core::to_instant(now), *at) / 86400;
    }
    if (days >= 1) return out;
    out.key_age_days = static_cast<std::int32_t>(
        std::min<std::int64_t>(-days, std::numeric_limits<std::int32_t>::max()));
    return out;
}

}  // namespace manage_domain::endpoint_card
