/*
 * Turns stored service rows into display rows with a decided state and gathers them into
 * certificate groups. to_row_display compares the vantage observations, condenses the renewal
 * cohort into flags and lets the row state rules choose category, label and action. Grouping runs
 * in two stages: plan_groups works on lightweight views and yields index lists, then
 * assemble_group moves the real rows into place, header first. Assembly can replace a wildcard
 * header's state, takes the lowest score and lifts renew and adopt actions from the rows onto the
 * group. The views used for planning point into the caller's rows, so those rows must stay put
 * until the plan exists.
 */
#include "manage_domain/rows.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "manage_domain/time.hpp"

namespace manage_domain::rows {
namespace {

using row_state::ManageRowState;
using row_state::RowActionKind;

bool is_wildcard_name(std::string_view name) {
    return name.size() >= 2 && name.starts_with("*.");
}

// Whether the wildcard `pattern` ("*.zone", lower-cased) covers `host`
// (lower-cased) by exactly one further label.
bool wildcard_covers(std::string_view pattern, std::string_view host) {
    // For "*.example.com" the base is "example.com". Host "api.example.com" leaves the head
    // "api.", which ends in a dot and has no other, so it is covered. "a.b.example.com" leaves
    // "a.b." and fails on the inner dot; "myexample.com" leaves "my" and fails on the missing one.
    if (!is_wildcard_name(pattern)) return false;
    const std::string_view base = pattern.substr(2);
    // Requiring the host to be longer than the base keeps head non-empty, which head.back() below
    // depends on.
    if (host.size() <= base.size() || !host.ends_with(base)) return false;
    const std::string_view head = host.substr(0, host.size() - base.size());
    return head.back() == '.' && head.substr(0, head.size() - 1).find('.') == std::string::npos;
}

// A missing score leaves the accumulator as it was, so an endpoint without a score never counts as
// zero. The result tells whether there was a score to consider.
bool min_score(std::optional<std::int32_t>& acc, const std::optional<std::int32_t>& s) {
    if (!s) return false;
    if (!acc || *s < *acc) acc = s;
    return true;
}

// Copies the five answers together, so label, class and action cannot come from different
// decisions. The texts are views of fixed program strings and need no owner.
void apply_state(RowDisplay& row, const ManageRowState& st) {
    row.filter_category = st.filter_category;
    row.state_class = st.state_class;
    row.state_label = st.state_label;
    row.row_action_label = st.row_action_label;
    row.row_action_kind = st.row_action_kind;
}

// Whether a wildcard row's own state gives way to its hosts'.
bool wildcard_state_applies(const RowDisplay& row) {
    // Categories such as "failed" or "renewing" fall through to false, so a wildcard row keeps
    // those states whatever its hosts do.
    if (!is_wildcard_name(row.hostname)) return false;
    const auto cat = row.filter_category;
    if (cat == "healthy" || cat == "not_serving") return true;
    if (cat != "attention") return false;
    // "attention" covers several findings, so the label text decides. "Needs Renewal" is not in
    // the list and stays. The comparison is by exact wording: changing one of these labels in the
    // state rules without changing it here makes the row keep its own state.
    const auto label = row.state_label;
    return label == "Candidate" || label == "Vantage mismatch" || label == "Edge stale" ||
           label == "Needs Data";
}

// Serving is tested before expiry, so a certificate that no host serves reads as not serving even
// when it is also about to expire.
ManageRowState wildcard_header_state(const RowDisplay& row, bool served, core::TimePoint now) {
    if (!served)
        return {"not_serving", "row-not-serving", "No host serves this certificate", "Details",
                RowActionKind::Drawer};
    const auto cls = time::expiry_display(row.cert_not_after
                                              ? std::optional<std::string_view>(*row.cert_not_after)
                                              : std::nullopt,
                                          now)
                         .css_class;
    if (cls == "expired" || cls == "critical" || cls == "warning") {
        // Renewing is offered when the row is managed and has a renewal policy; otherwise the same
        // warning leads to the details drawer.
        if (row.fleet_state != "fleet_unmanaged" && row.renewal_policy_id)
            return {"attention", "row-attention", "Needs Renewal", "Renew Now",
                    RowActionKind::Renew};
        return {"attention", "row-attention", "Needs Renewal", "Details", RowActionKind::Drawer};
    }
    return {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer};
}

// Stays empty when neither header nor members have a score. A header without one and members at 80
// and 65 give 65.
std::optional<std::int32_t> aggregate(const RowDisplay& header,
                                      const std::vector<RowDisplay>& members) {
    std::optional<std::int32_t> acc;
    min_score(acc, header.score);
    for (const auto& m : members) min_score(acc, m.score);
    return acc;
}

// The facts that belong to the certificate rather than to one endpoint.
void settle_certificate_facts(CertRowDisplay& g) {
    // These pointers reach into g.header and g.members, so members must not grow or be reordered
    // while they are in use. The header comes first, which gives it precedence wherever the first
    // match wins below.
    std::vector<RowDisplay*> all{&g.header};
    for (auto& m : g.members) all.push_back(&m);

    const bool any_managed = std::any_of(all.begin(), all.end(), [](const RowDisplay* r) {
        return r->fleet_state != "fleet_unmanaged";
    });
    for (auto* r : all) {
        // One managed endpoint is enough to show the group's adopting rows as covered. The row
        // action is left alone here, so such a row can still be counted as adoptable further down.
        if (any_managed && r->filter_category == "adopting") {
            r->filter_category = "covered";
            r->state_class = "row-covered";
            r->state_label = "Covered";
        }
        // Read after the rewrite above, so a row just turned "covered" can also take the leaving
        // label. That label replaces the text alone; category and class keep their values for
        // filtering and styling.
        const auto cat = r->filter_category;
        if (r->excluded_from_renewal && (cat == "healthy" || cat == "partial" || cat == "covered"))
            r->state_label = "Leaving certificate at next renewal";
    }
    for (const auto* r : all) {
        if (r->renewal_policy_id) {
            // The first policy found, header before members, stands for the group. Text that does
            // not parse as a UUID is used as it is.
            g.group_profile_id =
                core::parse_uuid(*r->renewal_policy_id).value_or(*r->renewal_policy_id);
            break;
        }
    }
    // A single endpoint that is not a wildcard keeps its own renew or adopt button. A wildcard
    // goes on even without members, so its action is still lifted to the group.
    if (g.members.empty() && !is_wildcard_name(g.header.hostname)) return;
    for (auto* r : all) {
        if (r->row_action_kind != RowActionKind::Renew) continue;
        // The first renewable row supplies both the target and the label, which must be saved
        // before the row's own label is overwritten. Later renewable rows lose their button too,
        // leaving one renewal for the group.
        if (!g.hoisted_renewal_fleet_id) {
            g.hoisted_renewal_fleet_id = r->fleet_id;
            g.hoisted_renewal_label = r->row_action_label;
        }
        r->row_action_kind = RowActionKind::Drawer;
        r->row_action_label = "Details";
    }
    for (auto* r : all) {
        if (r->row_action_kind != RowActionKind::Adopt) continue;
        // The first adoptable row supplies the id, while the count covers them all: three such
        // rows give one id and a count of 3.
        if (!g.adopt_fleet_id) g.adopt_fleet_id = r->fleet_id;
        ++g.adopt_count;
        r->row_action_kind = RowActionKind::Drawer;
        r->row_action_label = "Details";
    }
}

// The result points into the given string, which must outlive it and stay unmodified.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

std::optional<std::vector<std::string>> san_names(const std::optional<std::string>& sans) {
    if (!sans) return std::nullopt;
    // The explicit string_view optional selects the other overload; passing sans straight on would
    // call this one again.
    return san_names(std::optional<std::string_view>(*sans));
}

std::optional<std::vector<std::string>> san_names(std::optional<std::string_view> sans) {
    if (!sans) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
    // array and so ends in nullopt. An empty array is a valid list of no names.
    const auto doc = nlohmann::json::parse(*sans, nullptr, false);
    if (!doc.is_array()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(doc.size());
    for (const auto& n : doc) {
        // One entry that is not text rejects the whole list, so callers never see a partly read
        // one.
        if (!n.is_string()) return std::nullopt;
        names.push_back(core::to_lower(n.get_ref<const std::string&>()));
    }
    return names;
}

row_state::VantageFinding vantage_finding(const db::vantage::VantageComparison& v) {
    using F = row_state::VantageFinding;
    if (std::holds_alternative<db::vantage::ExternalNotCurrent>(v)) return F::one_vantage;
    if (std::holds_alternative<db::vantage::InternalNotCurrent>(v)) return F::awaiting_recheck;
    if (std::holds_alternative<db::vantage::EdgeStale>(v)) return F::edge_stale;
    if (std::holds_alternative<db::vantage::Mismatch>(v)) return F::mismatch;
    // Verdicts not tested above end up here. A new alternative of the variant would also read as
    // none, without a compile error, until it gets its own test.
    return F::none;
}

db::vantage::VantageComparison unprobed_install_vantage(
    db::vantage::VantageComparison v, const std::optional<std::string>& external_scanned_at,
    bool latest_install_unprobed) {
    if (latest_install_unprobed && (std::holds_alternative<db::vantage::NoInternalEvidence>(v) ||
                                    std::holds_alternative<db::vantage::Agree>(v)))
        return db::vantage::ExternalNotCurrent{external_scanned_at};
    return v;
}

RowDisplay to_row_display(const db::inventory::ManageServiceRow& row, core::TimePoint now) {
    const auto& vi = row.vantage_inputs;
    // The unprobed flag is applied to the verdict here and again to the cohort flags below, so
    // both describe the same latest install.
    const auto vantage = vantage_finding(unprobed_install_vantage(
        db::vantage::assess_vantage_group_from_members(
            db::vantage::extract_fingerprint(vi.external_cert_info), vi.external_scanned_at,
            db::vantage::extract_not_before(vi.external_cert_info), vi.internal_cert_set,
            vi.last_install_at, vi.external_arrived_at, now),
        vi.external_scanned_at, row.latest_install_unprobed));
    const auto cohort = row_state::cohort_flags(row.cohort_closed, row.cohort_failed,
                                                row.cohort_in_flight, row.latest_install_unprobed);
    std::optional<std::string> cohort_summary;
    if (cohort.partial_failure) {
        // With 2 closed, 1 failed and 2 in flight the total is 5, giving "2/5 renewed, 1 failed".
        // Renewals in flight count towards the total but are not mentioned separately.
        const auto total = row.cohort_closed + row.cohort_failed + row.cohort_in_flight;
        cohort_summary = std::to_string(row.cohort_closed) + "/" + std::to_string(total) +
                         " renewed, " + std::to_string(row.cohort_failed) + " failed";
    }

    // The inputs are views into row and are needed just for this call. The returned state holds
    // fixed texts, so the display does not depend on the row's lifetime.
    const auto state = row_state::derive_manage_row_state(
        {
            .fleet_state = row.fleet_state,
            .agent_status = row.agent_status,
            .renewing = cohort.renewing,
            .all_failed = cohort.all_failed,
            .partial_failure = cohort.partial_failure,
            .action_needed = row.group_action_needed,
            .cert_not_after = view(row.cert_not_after),
            .issuance_path = view(row.issuance_path),
            .delivery_mode = view(row.delivery_mode),
            .vesko_enrolled = row.vesko_enrolled,
            .has_policy = row.renewal_policy_id.has_value(),
            .has_recent_install = row.has_recent_install,
            .score = row.last_probe_score,
            .proof_state = row.proof_state,
            .vantage = vantage,
            .serving_divergence = view(row.serving_divergence),
            .declaration_unmet = row.declaration_unmet,
            .serving_undeclared = row.serving_undeclared,
            .served_revoked = row.served_revoked,
        },
        now);

    RowDisplay d;
    if (row.fleet_state == "fleet_unmanaged" && row.proof_state == "served_observed" &&
        row.serving_divergence) {
        if (*row.serving_divergence == "not_served")
            d.divergence_note =
                "This Vesko holds a certificate for this name that nothing is serving.";
        else if (*row.serving_divergence == "diverged")
            d.divergence_note = "This Vesko holds a different certificate than this name serves.";
    }
    // The label is tested rather than the cohort flag because an earlier state rule may have won;
    // the summary would then explain a state the row does not show.
    if (state.state_label == "Partial failure")
        d.partial_failure_detail = std::move(cohort_summary);

    d.vantage = vantage;
    d.fleet_id = row.id;
    d.hostname = row.hostname;
    d.port = row.port;
    d.serving_veskos = row.serving_veskos;
    d.holder_facts = row.holder_facts;
    d.fleet_state = row.fleet_state;
    d.cert_not_after = row.cert_not_after;
    d.cert_source = row.cert_source;
    d.vesko_name = row.vesko_name;
    d.action_needed_detail = row.group_status_detail;
    d.latest_renewal_started_at = row.group_renewal_started_at;
    d.latest_renewal_status = row.group_renewal_status;
    d.cert_sans = row.cert_sans;
    d.cert_subject = row.cert_subject;
    d.served_fingerprint = row.served_fingerprint;
    d.cert_fingerprint = row.cert_fingerprint;
    d.score = row.last_probe_score;
    d.filter_category = state.filter_category;
    d.state_class = state.state_class;
    d.state_label = state.state_label;
    d.row_action_label = state.row_action_label;
    d.row_action_kind = state.row_action_kind;
    d.autopilot_enabled = row.autopilot_enabled;
    d.serving_declared = row.serving_declared;
    d.declaration_unmet = row.declaration_unmet;
    d.serving_undeclared = row.serving_undeclared;
    d.excluded_from_renewal = row.excluded_from_renewal;
    d.has_own_renewals = row.has_own_renewals;
    d.score_is_internal_only = row.score_is_internal_only;
    d.renewing = cohort.renewing;
    d.all_failed = cohort.all_failed;
    // Group assembly reads this flag as "not proven to serve": a wildcard whose hosts all have it
    // set is shown as not served.
    d.autopilot_locked = row.proof_state == "candidate";
    d.renewal_policy_id = row.renewal_policy_id;
    return d;
}

core::TimePoint display_stable_until(const db::inventory::ManageServiceRow& row,
                                     core::TimePoint now) {
    // Boundaries are kept at a margin: the classes count whole seconds.
    constexpr long long kMargin = 2;
    // Beyond what a TimePoint holds nothing changes.
    constexpr long long kLimit = 9'000'000'000LL;
    const long long at =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    long long until = kLimit;
    const auto boundary = [&](long long b) {
        // A boundary more than the margin in the past is ignored. At 1000, a boundary at 1100
        // gives 1098 and one at 998 is dropped, but one at 1001 gives 999. A result before `now`
        // therefore means a change is too close for the display to be kept.
        if (b + kMargin > at) until = std::min(until, b - kMargin);
    };
    if (row.cert_not_after)
        if (const auto t = time::parse_dashboard_datetime(*row.cert_not_after)) {
            const long long n = t->secs.time_since_epoch().count();
            // A class changes when the remaining time equals one of these values, so the instant
            // is the expiry minus that value. An expiry that does not parse adds no boundary.
            for (const long long left : time::kExpiryClassBoundaries) boundary(n - left);
        }
    if (const auto ext = db::vantage::parse_ts(row.vantage_inputs.external_scanned_at))
        boundary(ext->secs.time_since_epoch().count() +
                 24 * 3600 * db::vantage::VANTAGE_EXTERNAL_MAX_AGE_DAYS);
    // The upper end is already bounded by the starting value; this bounds the lower end, so the
    // conversion to the clock's finer ticks stays in range.
    until = std::max(until, -kLimit);
    return core::TimePoint(std::chrono::seconds(until));
}

namespace {
// A display copies these fields from its row unchanged.
template <class Row>
GroupingFacts facts_of(const Row& row, std::string_view filter_category) {
    // A missing Vesko name becomes empty text, so rows without one share a bucket. Everything here
    // is a view into the row, which must outlive the facts.
    return {row.hostname,           row.vesko_name ? std::string_view(*row.vesko_name) : "",
            view(row.cert_subject), view(row.cert_source),
            view(row.cert_sans),    filter_category,
            row.has_own_renewals};
}
}  // namespace

GroupingFacts grouping_facts(const RowDisplay& row) {
    return facts_of(row, row.filter_category);
}

GroupingFacts grouping_facts(const db::inventory::ManageServiceRow& row,
                             std::string_view filter_category) {
    return facts_of(row, filter_category);
}

bool operator==(const GroupingFacts& a, const GroupingFacts& b) {
    // Must cover whatever plan_groups reads: a field used there but not compared here would let
    // rows count as equal and yet group differently. Of the category, "healthy" equals "failed"
    // and "unproven" equals "adopting", but "healthy" differs from "adopting".
    return a.hostname == b.hostname && a.vesko_name == b.vesko_name &&
           a.cert_subject == b.cert_subject && a.cert_source == b.cert_source &&
           a.cert_sans == b.cert_sans && a.has_own_renewals == b.has_own_renewals &&
           // Only whether a wildcard row may head its zone is read of the category.
           (a.filter_category == "unproven" || a.filter_category == "adopting") ==
               (b.filter_category == "unproven" || b.filter_category == "adopting");
}

GroupingNames grouping_names(const GroupingFacts& row) {
    GroupingNames out;
    out.host = core::to_lower(row.hostname);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the test as ASCII.
    out.ascii = std::all_of(row.hostname.begin(), row.hostname.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (auto names = san_names(row.cert_sans);
        names && std::find(names->begin(), names->end(), out.host) != names->end()) {
        out.sans = std::move(*names);
        out.names_itself = true;
    }
    return out;
}

std::vector<GroupPlan> plan_groups(const std::vector<GroupingFacts>& rows) {
    std::vector<GroupingNames> names;
    names.reserve(rows.size());
    for (const auto& r : rows) names.push_back(grouping_names(r));
    return plan_groups(rows, names);
}

std::vector<GroupPlan> plan_groups(const std::vector<GroupingFacts>& rows,
                                   const std::vector<GroupingNames>& names) {
    // names[i] must belong to rows[i]. The maps below keep views and pointers into both vectors
    // instead of copies, so neither may change during the call.
    std::vector<GroupPlan> out;
    if (rows.empty()) return out;
    // An ASCII name lower-cases letter by letter, so its parts are parts of
    // its lower-cased form; any other is lower-cased part by part as read.
    const auto lower_from = [&](std::size_t i, std::size_t at) {
        // Offsets are found in the original hostname. Lower-casing non-ASCII text can change its
        // byte length, so such an offset might not fit the lower-cased form and the tail is
        // converted on its own.
        return names[i].ascii ? names[i].host.substr(at)
                              : core::to_lower(rows[i].hostname.substr(at));
    };

    // 1. Buckets by Vesko name, in byte order; input order inside.
    std::vector<std::vector<std::size_t>> buckets;
    std::vector<std::string_view> bucket_names;
    {
        std::unordered_map<std::string_view, std::size_t> bucket_of;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The next free bucket number is stored if the name is new; for a known name
            // try_emplace leaves the existing number alone.
            const auto [it, fresh] = bucket_of.try_emplace(rows[i].vesko_name, buckets.size());
            if (fresh) {
                buckets.emplace_back();
                bucket_names.push_back(rows[i].vesko_name);
            }
            buckets[it->second].push_back(i);
        }
    }
    std::vector<std::size_t> bucket_order(buckets.size());
    for (std::size_t b = 0; b < bucket_order.size(); ++b) bucket_order[b] = b;
    std::sort(bucket_order.begin(), bucket_order.end(),
              [&](std::size_t a, std::size_t b) { return bucket_names[a] < bucket_names[b]; });

    std::vector<std::size_t> rest;  // rows for the multi-name grouping, bucket order
    rest.reserve(rows.size());
    for (const auto b : bucket_order) {
        const auto& idx = buckets[b];
        // 2. Wildcard candidates: the last of each zone wins.
        struct Zone {
            std::size_t wildcard;
            std::vector<std::size_t> members;
        };
        std::unordered_map<std::string, Zone> zones;
        std::vector<std::string> zone_order;
        std::vector<bool> candidate(idx.size(), false);
        for (std::size_t k = 0; k < idx.size(); ++k) {
            const auto& r = rows[idx[k]];
            // An unproven or adopting wildcard cannot head a zone. It stays unmarked and goes
            // through step 3 like an ordinary host.
            if (!is_wildcard_name(r.hostname) || r.filter_category == "unproven" ||
                r.filter_category == "adopting")
                continue;
            candidate[k] = true;
            // Cutting from position 1 keeps the dot: "*.Example.com" gives ".example.com", the
            // same form step 3 builds from a host's first dot.
            auto zone = lower_from(idx[k], 1);
            auto [it, fresh] = zones.try_emplace(zone, Zone{idx[k], {}});
            // The zone keeps the place of its first wildcard but is headed by the last. If rows 3
            // and 7 are both "*.example.com", row 7 heads the group, and row 3, still marked as a
            // candidate, is skipped in step 3 and appears in no plan. The name is moved only after
            // the map has made its own copy.
            if (fresh)
                zone_order.push_back(std::move(zone));
            else
                it->second.wildcard = idx[k];
        }
        // 3. Hosts one label under a zone, seen by a live scan serving a wildcard.
        for (std::size_t k = 0; k < idx.size(); ++k) {
            if (candidate[k]) continue;
            const auto& r = rows[idx[k]];
            Zone* zone = nullptr;
            if (!zones.empty())
                if (const auto dot = r.hostname.find('.'); dot != std::string::npos) {
                    // Looking up the text from the first dot enforces the one-label rule:
                    // "api.example.com" looks for ".example.com", while "a.b.example.com" looks
                    // for ".b.example.com" and misses that zone.
                    const auto it = zones.find(lower_from(idx[k], dot));
                    if (it != zones.end()) zone = &it->second;
                }
            const bool joins = zone != nullptr && r.cert_subject &&
                               is_wildcard_name(core::to_lower(*r.cert_subject)) && r.cert_source &&
                               *r.cert_source == "live_scan";
            if (joins)
                zone->members.push_back(idx[k]);
            else
                rest.push_back(idx[k]);
        }
        // 4. Wildcard groups.
        for (const auto& name : zone_order) {
            // Walking zone_order gives a repeatable order, which iterating the unordered map would
            // not. A zone without members still makes a group of its header alone.
            const Zone& z = zones.at(name);
            GroupPlan g;
            g.wildcard = true;
            g.rows.reserve(z.members.size() + 1);
            g.rows.push_back(z.wildcard);
            g.rows.insert(g.rows.end(), z.members.begin(), z.members.end());
            out.push_back(std::move(g));
        }
    }
    buckets = {};

    // 5. Remembered SAN lists, by lower-cased hostname (the last one wins).
    // Each name's entry holds its list and, below, its two group numbers.
    constexpr auto kNone = std::numeric_limits<std::size_t>::max();
    struct Name {
        const std::vector<std::string>* list = nullptr;
        std::size_t listed = kNone;  // the lowest group with a row m whose list names it
        std::size_t host = kNone;    // the lowest group with a row m of this name
    };
    const auto key_of = [&](std::size_t k) -> const std::string& { return names[rest[k]].host; };
    // Keys are views into the hosts and SAN texts held by names, so entries cost no string copies.
    std::unordered_map<std::string_view, Name> by_name;
    by_name.reserve(rest.size());
    // The lists are registered before grouping starts, so a row can use the list of a later row
    // with the same name. rest spans the buckets, which lets these groups join rows of different
    // Veskos.
    for (auto i : rest)
        if (names[i].names_itself) by_name[names[i].host].list = &names[i].sans;

    // 6. Multi-name groups. The first group, in creation order, with a row m
    // whose list names the key, or whose name the row's own list holds.
    // A list mostly names its own row first of all: that entry is at hand.
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const std::string_view key = key_of(k);
        // This reference survives the insertions further down: a rehash of an unordered_map
        // invalidates iterators but not references to its elements.
        auto& own = by_name[key];
        // Suppose a.com lists a.com and b.com, b.com has no list, and c.com lists c.com and b.com.
        // The first row opens group 0 and marks b.com as listed there. The second joins through
        // that mark, and the third through b.com's host number.
        std::size_t best = own.listed;
        if (own.list)
            for (const auto& n : *own.list) {
                if (n == key) {
                    best = std::min(best, own.host);
                } else if (const auto it = by_name.find(n); it != by_name.end()) {
                    best = std::min(best, it->second.host);
                }
            }
        // Existing groups are never merged. A row linked to groups 0 and 1 joins 0, and group 1
        // remains separate.
        if (best == kNone) {
            best = groups.size();
            groups.emplace_back();
        }
        groups[best].push_back(k);
        // Two rows of one name without a list open separate groups, say 0 and 1. Taking the
        // minimum keeps the name pointing at 0, as the lowest-group rule requires.
        own.host = std::min(own.host, best);
        if (own.list)
            for (const auto& n : *own.list) {
                // This may create an entry for a name no row has had yet, which is how a later row
                // of that name finds this group.
                auto& e = n == key ? own : by_name[n];
                e.listed = std::min(e.listed, best);
            }
    }

    // 7. Headers: own renewals first, then the certificate's subject, then name.
    out.reserve(out.size() + groups.size());
    for (auto& members : groups) {
        if (members.size() > 1) {
            // The subject is taken from the first member that has one, so it must be picked before
            // the sort changes the order.
            std::string cs;
            for (auto k : members)
                if (rows[rest[k]].cert_subject) {
                    cs = core::to_lower(*rows[rest[k]].cert_subject);
                    break;
                }
            // Rows equal in all three criteria keep their earlier order, so repeated hostnames do
            // not trade places between calls.
            std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
                const auto& ra = rows[rest[a]];
                const auto& rb = rows[rest[b]];
                if (ra.has_own_renewals != rb.has_own_renewals) return ra.has_own_renewals;
                const bool sa = key_of(a) == cs, sb = key_of(b) == cs;
                if (sa != sb) return sa;
                return ra.hostname < rb.hostname;
            });
        }
        GroupPlan g;
        g.rows.reserve(members.size());
        // Members are positions in rest; the plan needs positions in the caller's input.
        for (auto k : members) g.rows.push_back(rest[k]);
        out.push_back(std::move(g));
    }
    return out;
}

CertRowDisplay assemble_group(bool wildcard, std::vector<RowDisplay> rows, core::TimePoint now) {
    CertRowDisplay g;
    // rows must not be empty: front() would be undefined and size() - 1 below would wrap around.
    // Plans from plan_groups hold at least their header.
    g.header = std::move(rows.front());
    g.members.reserve(rows.size() - 1);
    for (std::size_t j = 1; j < rows.size(); ++j) g.members.push_back(std::move(rows[j]));
    // The header's state must be settled before settle_certificate_facts runs, because the new
    // state may bring a renew action that has to be lifted onto the group. Without members, served
    // is false.
    if (wildcard && wildcard_state_applies(g.header)) {
        const bool served = std::any_of(g.members.begin(), g.members.end(),
                                        [](const RowDisplay& m) { return !m.autopilot_locked; });
        apply_state(g.header, wildcard_header_state(g.header, served, now));
    }
    g.aggregate_score = aggregate(g.header, g.members);
    settle_certificate_facts(g);
    return g;
}

std::vector<CertRowDisplay> group_by_cert(std::vector<RowDisplay> rows, core::TimePoint now) {
    std::vector<GroupingFacts> facts;
    facts.reserve(rows.size());
    // The facts view texts inside rows, so planning has to finish before the loop below starts
    // moving rows out. From then on only the indices are used, and an index occurs in at most one
    // plan, so no row is moved twice.
    for (const auto& r : rows) facts.push_back(grouping_facts(r));
    const auto plans = plan_groups(facts);
    std::vector<CertRowDisplay> out;
    out.reserve(plans.size());
    for (const auto& plan : plans) {
        std::vector<RowDisplay> in;
        in.reserve(plan.rows.size());
        for (auto i : plan.rows) in.push_back(std::move(rows[i]));
        out.push_back(assemble_group(plan.wildcard, std::move(in), now));
    }
    return out;
}

std::optional<ManageRowState> wildcard_certificate_state(
    const RowDisplay& row, const std::vector<const RowDisplay*>& siblings,
    const RowDisplay& reference, core::TimePoint now) {
    if (!wildcard_state_applies(row)) return std::nullopt;
    const auto self = core::ascii_lower(reference.hostname);
    // The pointers in siblings are dereferenced unchecked and must not be null. With no sibling
    // left after the name filter, the certificate counts as not served.
    const bool served = std::any_of(siblings.begin(), siblings.end(), [&](const RowDisplay* m) {
        return !m->autopilot_locked && core::ascii_lower(m->hostname) != self;
    });
    // The action stays in the returned state, renewal included, as nothing is lifted onto a group
    // on this path.
    return wildcard_header_state(row, served, now);
}

std::uint8_t severity_rank(std::string_view c) {
    static constexpr std::pair<std::string_view, std::uint8_t> kRanks[] = {
        {"failed", 0},   {"action_needed", 1}, {"not_serving", 2}, {"attention", 3},
        {"partial", 4},  {"renewing", 5},      {"unproven", 6},    {"stale", 7},
        {"adopting", 8}, {"covered", 9},       {"healthy", 10},
    };
    for (const auto& [name, rank] : kRanks)
        if (name == c) return rank;
    return 0;
}

std::optional<std::string_view> cert_coverage(std::string_view hostname,
                                              const std::optional<std::string>& cert_subject,
                                              const std::optional<std::string>& cert_sans) {
    const auto host = core::to_lower(hostname);
    if (cert_subject && wildcard_covers(core::to_lower(*cert_subject), host)) return "wildcard";
    // A missing or unreadable list counts as no names, so the answer then rests on the subject
    // alone.
    const auto names = san_names(cert_sans).value_or(std::vector<std::string>{});
    for (const auto& n : names)
        if (wildcard_covers(n, host)) return "wildcard";
    if (names.size() >= 2) return "san";
    return std::nullopt;
}

}  // namespace manage_domain::rows
