/*
 * Converts the domain's display rows into the rows the Manage page sends, and holds the name tests
 * used to search and pick groups. A group enters through group_to_dto, which builds the header,
 * members and group buttons and then lays the replica override over them. Both headers and members
 * pass through row_display_to_dto, which relies on row_action_for_kind for the button and on
 * filter_category_of for the category. The functions keep no state, and an unknown category text
 * is an error, not a default.
 */
#include "api/ui/manage/rows.hpp"

#include <nlohmann/json.hpp>

#include "api/ui/time.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/inventory/name_grants.hpp"

namespace api::ui::manage {
namespace {

using manage_domain::row_state::RowActionKind;
using manage_domain::rows::CertRowDisplay;
using manage_domain::rows::RowDisplay;
namespace ra = dto::row_action;

// Paired by position with kFilterCategoryNames: entry i here is the value of name i there. A
// category added or moved in one must be added or moved at the same place in the other, or names
// will parse to the wrong value.
constexpr dto::FilterCategory kFilterCategories[] = {
    dto::FilterCategory::healthy,       dto::FilterCategory::partial,
    dto::FilterCategory::attention,     dto::FilterCategory::not_serving,
    dto::FilterCategory::renewing,      dto::FilterCategory::failed,
    dto::FilterCategory::action_needed, dto::FilterCategory::adopting,
    dto::FilterCategory::unproven,      dto::FilterCategory::stale,
    dto::FilterCategory::covered};

// Code points of UTF-8 text; a byte that starts no valid sequence stands
// for itself.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the length of the sequence; 0 marks a byte that
        // cannot start one, such as a stray continuation byte.
        int len = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
        // Keeps only the payload bits of the first byte. For C3 A9 that is 3, and the loop below
        // adds six bits from the second byte: (3 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; len > 1 && k < len; ++k) {
            // A sequence cut off by the end of the text, or broken by a byte that is no
            // continuation, is handled as an invalid start.
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) {
                len = 0;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (len == 0) {
            // Only one byte is consumed, so the bytes after it are examined afresh and a valid
            // character following a broken one is not lost.
            out.push_back(b);
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

// The hostname comes first, then the certificate's subject and alternative names when present.
// Repeats are left in, which is harmless for a membership test.
std::vector<std::string> header_names(const RowDisplay& h) {
    std::vector<std::string> names{h.hostname};
    if (h.cert_subject) names.push_back(*h.cert_subject);
    if (auto sans = manage_domain::rows::san_names(h.cert_sans))
        names.insert(names.end(), sans->begin(), sans->end());
    return names;
}

// Sums up Autopilot over the header and the members, leaving unmanaged rows out of both counts. A
// managed header with it on and one managed member with it off give looked = 2 and auto_on = 1, so
// mixed.
std::optional<dto::GroupAutomationDto> group_automation(const CertRowDisplay& g) {
    int looked = 0, auto_on = 0;
    const auto look = [&](const RowDisplay& r) {
        if (r.fleet_state == "fleet_unmanaged") return;
        ++looked;
        if (r.autopilot_enabled) ++auto_on;
    };
    look(g.header);
    for (const auto& m : g.members) look(m);
    // Has to come before the comparison below, where 0 == 0 would report a group without managed
    // rows as automatic.
    if (looked == 0) return std::nullopt;
    if (auto_on == looked) return dto::GroupAutomationDto::auto_;
    if (auto_on == 0) return dto::GroupAutomationDto::manual;
    return dto::GroupAutomationDto::mixed;
}

bool is_wildcard_header(const RowDisplay& r) {
    return r.hostname.size() >= 2 && r.hostname.starts_with("*.");
}

}  // namespace

std::optional<dto::FilterCategory> parse_filter_category(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kFilterCategoryNames); ++i)
        if (kFilterCategoryNames[i] == text) return kFilterCategories[i];
    return std::nullopt;
}

// For texts the program derived itself, where an unknown one is an internal error. Text from
// outside belongs in parse_filter_category, which returns nullopt instead of throwing.
dto::FilterCategory filter_category_of(std::string_view text) {
    if (const auto c = parse_filter_category(text)) return *c;
    throw core::Error(
        "internal error: entered unreachable code: derive_manage_row_state produced an unknown "
        "filter_category: " +
        nlohmann::json(std::string(text)).dump());
}

// Matches in the manner of SQL LIKE with the search between two "%": "%" in the search stands for
// any run of characters and "_" for exactly one. Both texts are compared by code point, so "_"
// covers one accented letter and not one of its bytes. Case is not folded here.
bool hostname_matches_search(std::string_view hostname, std::string_view search) {
    const auto host = code_points(hostname);
    std::u32string pattern = U"%";
    pattern += code_points(search);
    pattern += U'%';
    std::size_t h = 0, p = 0;
    // Where the latest "%" stands in the pattern, and how far into the host it was last assumed to
    // reach; both are unset until a "%" has been met.
    std::optional<std::size_t> star_p, star_h;
    while (h < host.size()) {
        if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == host[h])) {
            ++h;
            ++p;
        } else if (p < pattern.size() && pattern[p] == U'%') {
            star_p = p;
            star_h = h;
            ++p;
        } else if (star_p) {
            // On a mismatch the latest "%" swallows one more character and matching resumes just
            // after it. Host "aab" with search "ab" matches "a", fails on the second "a", restarts
            // at position 1 and then succeeds. Only the latest "%" is ever retried, so there is no
            // recursion.
            p = *star_p + 1;
            h = ++*star_h;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'%') ++p;
    // The host is used up; the match holds only if nothing but "%" was left of the pattern.
    return p == pattern.size();
}

// Looks at the header's names only, not at the members. The names are lowered before the lookup
// but the candidates are not, so the set must already be in lower case.
bool group_matches_candidate_names(const CertRowDisplay& group,
                                   const std::unordered_set<std::string>& candidates) {
    for (const auto& n : header_names(group.header))
        if (candidates.contains(core::to_lower(n))) return true;
    return false;
}

// Chooses between a change, a form and plain navigation. Kinds that act on a renewal fall back to
// navigation when there is no renewal id, so a button never carries an action without its target.
dto::RowAction row_action_for_kind(RowActionKind kind, std::string_view label,
                                   const std::optional<std::string>& renewal_id,
                                   const std::optional<std::string>& profile_id) {
    const std::string l(label);
    switch (kind) {
        case RowActionKind::Drawer:
            return ra::Navigate{dto::NavTarget::detail, l};
        case RowActionKind::Renew:
            return ra::Mutate{dto::manage_action::Renew{false}, l};
        case RowActionKind::Scan:
            return ra::Mutate{dto::manage_action::ScanNow{}, l};
        case RowActionKind::VeskoOps:
            return ra::Navigate{dto::NavTarget::vesko_ops, l};
        case RowActionKind::Activity:
            return ra::Navigate{dto::NavTarget::activity, l};
        case RowActionKind::Renewals:
            return ra::Navigate{dto::NavTarget::renewals, l};
        case RowActionKind::Adopt:
            // With a profile known the button always reads "Promote"; the caller's label is used
            // only when there is none.
            if (profile_id) return ra::Form{dto::form_kind::Adopt{profile_id}, "Promote"};
            return ra::Form{dto::form_kind::Adopt{std::nullopt}, l};
        case RowActionKind::DnsVerify:
            if (renewal_id) return ra::Mutate{dto::manage_action::DnsVerify{*renewal_id}, l};
            return ra::Navigate{dto::NavTarget::detail, l};
        case RowActionKind::Demote:
            return ra::Mutate{dto::manage_action::Demote{}, "Stop managing this endpoint"};
        case RowActionKind::MarkVerified:
            if (renewal_id)
                return ra::Mutate{dto::manage_action::VerifyFailedRenewal{*renewal_id},
                                  "Mark Verified"};
            return ra::Navigate{dto::NavTarget::activity, "Review Activity"};
    }
    // Reached only by a value outside the listed kinds; it opens the detail view as Drawer does.
    return ra::Navigate{dto::NavTarget::detail, l};
}

// Throws core::Error when the row's category text is unknown. With `in_group` set, a row whose
// only action would open the drawer gets no button.
dto::ManageRow row_display_to_dto(const RowDisplay& row,
                                  const std::optional<std::string>& profile_id, bool in_group) {
    dto::ManageRow out;
    out.fleet_id = row.fleet_id;
    out.hostname = row.hostname;
    out.port = row.port;
    out.filter_category = filter_category_of(row.filter_category);
    out.state_label = std::string(row.state_label);
    out.score = row.score;
    if (row.cert_not_after) out.cert_not_after = time::to_rfc3339_utc(*row.cert_not_after);
    out.vesko_name = row.vesko_name;
    out.serving_veskos = row.serving_veskos;
    out.serving_declared = row.serving_declared;
    // Without facts `holding` stays unset, which differs from facts that name no holder: those
    // give a holding with no_holder true.
    if (row.holder_facts) {
        auto facts = db::name_grants::parse_facts(*row.holder_facts);
        auto& holding = out.holding.emplace();
        holding.no_holder = facts.holders.empty();
        for (auto& h : facts.holders)
            holding.holders.push_back(
                {std::move(h.vesko), std::move(h.agent_id), std::move(h.grants)});
        for (auto& c : facts.claimants)
            holding.claimants.push_back(
                {std::move(c.vesko), std::move(c.agent_id), std::move(c.evidence)});
    }
    out.managed = row.fleet_state != "fleet_unmanaged";
    if (const auto c =
            manage_domain::rows::cert_coverage(row.hostname, row.cert_subject, row.cert_sans))
        out.coverage = *c == "wildcard" ? dto::CertCoverage::wildcard : dto::CertCoverage::san;
    out.autopilot_enabled = row.autopilot_enabled;
    out.autopilot_locked = row.autopilot_locked;
    out.score_is_internal_only = row.score_is_internal_only;
    out.certificate_only = is_wildcard_header(row);
    // No renewal id is passed, so in the list DnsVerify and MarkVerified come out as navigation
    // and not as changes.
    if (!(in_group && row.row_action_kind == RowActionKind::Drawer))
        out.action = row_action_for_kind(row.row_action_kind, row.row_action_label, std::nullopt,
                                         profile_id);
    return out;
}

dto::ManageRow cert_group_to_dto(const CertRowDisplay& g) {
    // A lone ordinary endpoint is sent as a plain row, without group fields. A wildcard header
    // takes the group form even with no members.
    if (g.members.empty() && !is_wildcard_header(g.header))
        return row_display_to_dto(g.header, g.group_profile_id, false);

    // The header counts as in the group, so its Drawer button is dropped; the "Details" button
    // added at the end takes its place.
    auto out = row_display_to_dto(g.header, g.group_profile_id, true);
    for (const auto& m : g.members)
        out.covered.push_back(row_display_to_dto(m, g.group_profile_id, true));
    out.aggregate_score = g.aggregate_score;
    out.group_automation = group_automation(g);
    if (g.hoisted_renewal_fleet_id)
        out.group_actions.push_back(
            {*g.hoisted_renewal_fleet_id,
             ra::Mutate{dto::manage_action::Renew{false}, std::string(g.hoisted_renewal_label)}});
    // The plain "Adopt" is for a wildcard whose one adoptable entry is the header itself.
    // Otherwise the count is spelled out: 1 gives "Adopt 1 endpoint", 3 gives "Adopt 3 endpoints".
    if (g.adopt_fleet_id) {
        std::string label;
        if (is_wildcard_header(g.header) && *g.adopt_fleet_id == g.header.fleet_id &&
            g.adopt_count == 1)
            label = "Adopt";
        else if (g.adopt_count == 1)
            label = "Adopt 1 endpoint";
        else
            label = "Adopt " + std::to_string(g.adopt_count) + " endpoints";
        out.group_actions.push_back(
            {*g.adopt_fleet_id, ra::Form{dto::form_kind::Adopt{g.group_profile_id}, label}});
    }
    out.group_actions.push_back(
        {g.header.fleet_id, ra::Navigate{dto::NavTarget::detail, "Details"}});
    return out;
}

// Only the label and the replicas are replaced here. The category comes from the header, so
// apply_replica_overrides must already have moved it for label and category to agree. A group
// without an entry keeps its own label.
dto::ManageRow group_to_dto(const CertRowDisplay& group, const ReplicaOverrides& overrides) {
    auto row = cert_group_to_dto(group);
    if (const auto it = overrides.find(group.header.fleet_id); it != overrides.end()) {
        row.replicas = it->second.first;
        if (it->second.second) row.state_label = *it->second.second;
    }
    return row;
}

std::vector<dto::ManageRow> groups_to_dto(const std::vector<CertRowDisplay>& groups,
                                          const ReplicaOverrides& overrides) {
    std::vector<dto::ManageRow> out;
    out.reserve(groups.size());
    for (const auto& g : groups) out.push_back(group_to_dto(g, overrides));
    return out;
}

// Takes the rows by value so that the hostnames can be moved out; an unknown category throws, as
// it does for full rows.
std::vector<dto::CoveredEndpoint> covered_endpoints(std::vector<RowDisplay> rows) {
    std::vector<dto::CoveredEndpoint> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.push_back({std::move(r.hostname), r.port, filter_category_of(r.filter_category),
                       std::string(r.state_label), r.score});
    return out;
}

}  // namespace api::ui::manage
