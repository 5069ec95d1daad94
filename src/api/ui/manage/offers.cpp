#include "api/ui/manage/offers.hpp"

#include <chrono>
#include <limits>

#include "manage_domain/time.hpp"

namespace api::ui::manage {

namespace ma = dto::manage_action;
namespace mo = dto::mutation_offer;
using dto::MutationGlyph;
using dto::MutationSection;

KeyProvenance key_provenance(const std::optional<nlohmann::json>& metadata, core::TimePoint now) {
    KeyProvenance out;
    if (!metadata || !metadata->is_object()) return out;
    if (const auto it = metadata->find("key_source"); it != metadata->end() && it->is_string())
        out.key_source = it->get<std::string>();
    const auto gen = metadata->find("key_generated_at");
    if (gen == metadata->end() || !gen->is_string()) return out;
    std::int64_t days = 0;  // an unreadable instant counts as now
    if (const auto at = manage_domain::time::parse_dashboard_datetime(gen->get<std::string>())) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
        days = secs / 86400;
    }
    if (days >= 1) return out;
    out.key_age_days = static_cast<std::int32_t>(
        std::min<std::int64_t>(-days, std::numeric_limits<std::int32_t>::max()));
    return out;
}

std::vector<dto::MutationOffer> vesko_ops_offers(
    bool agent_found, const std::optional<std::string>& agent_status,
    std::optional<std::pair<std::string, std::string>> rename) {
    const auto mutate = [](dto::ManageAction action, std::string label, MutationGlyph glyph) {
        return dto::MutationOffer(
            mo::Mutate{std::move(action), std::move(label), MutationSection::management, glyph});
    };
    std::vector<dto::MutationOffer> out;
    if (agent_found)
        out.push_back(mutate(ma::ReenrollVesko{}, "Re-enroll", MutationGlyph::radar));
    else
        out.push_back(mutate(ma::DeployVesko{}, "Deploy Vesko", MutationGlyph::plus));
    if (agent_status == "suspended")
        out.push_back(mutate(ma::EnableVesko{}, "Enable Vesko", MutationGlyph::plus));
    else if (agent_status == "active")
        out.push_back(mutate(ma::DisableVesko{}, "Disable Vesko", MutationGlyph::minus));
    if (rename)
        out.push_back(dto::MutationOffer(mo::Form{
            dto::form_kind::RenameVesko{std::move(rename->first), std::move(rename->second)},
            "Rename Vesko", MutationSection::management, MutationGlyph::edit}));
    return out;
}

}  // namespace api::ui::manage
