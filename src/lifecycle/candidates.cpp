/*
 * Turns the armed endpoints into renewal candidates, each carrying its anchor certificate, the
 * host name it files under, a port, a target id and a certificate group key. One public overload
 * loads the index and the other inputs side by side, the other takes a ready index; both end in
 * resolve. That splits the armed list into runs, gives each to resolve_run with its own result
 * slot, and joins the slots in list order once the runs are done. The runs share the index, ports
 * and targets read-only, and each moves records out of its own slice of the list.
 */
#include "lifecycle/candidates.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <unordered_set>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/base/side_by_side.hpp"
#include "db/inventory/scans.hpp"
#include "db/inventory/servings.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
constexpr std::string_view kBreakGlass = "fleet_break_glass";

}  // namespace

std::vector<std::string> certificate_group_names(std::string_view subject,
                                                 const std::optional<std::string>& sans) {
    return db::certificates::certificate_name_set(subject, sans);
}

// Joins the group's names with commas, so the names a.example and b.example give
// "a.example,b.example", and no names give an empty key. Equal keys count as one unit in the
// sweep, which makes the order of the name set part of the key.
std::string certificate_group_key(std::string_view subject,
                                  const std::optional<std::string>& sans) {
    std::string key;
    for (const auto& n : certificate_group_names(subject, sans)) {
        if (!key.empty()) key += ',';
        key += n;
    }
    return key;
}

std::string canonical_renewal_hostname(db::Pool& pool, const std::string& endpoint,
                                       const db::certificates::AnchorCert& anchor) {
    auto subject = core::trim(anchor.cert->subject);
    // Emptiness is tested first, so that [0] reads a real character. The case-blind comparison
    // spares both database reads when the subject is the endpoint itself.
    if (subject.empty() || subject[0] == '*' ||
        core::ascii_lower(subject) == core::ascii_lower(endpoint))
        return endpoint;
    try {
        auto rec = db::hostname_records::get_by_hostname(pool, subject);
        if (!rec || rec->fleet_state == "fleet_unmanaged") return endpoint;
        if (db::servings::list_live_for_hostname(pool, rec->hostname).empty()) return endpoint;
        // The record's own spelling is returned, not the subject's, since later lookups use this
        // name.
        return rec->hostname;
    } catch (const std::exception&) {
        // A failed read is not logged and does not drop the endpoint; it files under its own name.
        return endpoint;
    }
}

// A scanned port counts only if it is among the public ones, or if there are none. With public
// ports {8443, 443}, a scan of 443 gives 443 and a scan of 9443 gives 8443. With no public ports,
// 9443 stands, and no scan at all gives 443.
std::int32_t choose_renewal_port(const std::vector<std::int32_t>& public_endpoints,
                                 std::optional<std::int32_t> scanned) {
    if (scanned && std::find(public_endpoints.begin(), public_endpoints.end(), *scanned) !=
                       public_endpoints.end())
        return *scanned;
    if (!public_endpoints.empty()) return public_endpoints.front();
    return scanned.value_or(443);
}

// Prefers the anchor's target unless the endpoint has targets of its own and that one is not among
// them. Anchor "t1" with own {"t2", "t3"} gives "t2"; with own {} it gives "t1". With neither, the
// id is made from the host name and port.
std::string choose_target_id(const std::optional<std::string>& anchor_target,
                             const std::vector<std::string>& own_targets,
                             const std::string& hostname, std::int32_t port) {
    if (anchor_target) {
        if (own_targets.empty() ||
            std::find(own_targets.begin(), own_targets.end(), *anchor_target) != own_targets.end())
            return *anchor_target;
        return own_targets.front();
    }
    if (!own_targets.empty()) return own_targets.front();
    return db::scans::synthetic_target_id(hostname, port);
}

namespace {

using Ports = std::map<std::string, std::optional<std::int32_t>>;
using Targets = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// The ports of every armed name; none when that read fails, and then every
// name is read on its own.
Ports armed_ports(db::Pool& pool) {
    try {
        return db::hostname_records::renewal_ports_of_armed(pool);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "renewal sweep: port prefetch failed; reading each endpoint's port",
                      {{"error", core::outermost_message(e)}});
        return {};
    }
}

// The own targets of every certificate identity and scanned name; none when
// that read fails, and then each endpoint reads its own.
std::optional<Targets> own_targets(db::Pool& pool) {
    try {
        return db::certificates::observation_targets_by_identity_and_host(pool);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal sweep: own-target prefetch failed; reading each endpoint's targets",
                      {{"error", core::outermost_message(e)}});
        // Not the same as an empty map: that is a successful read that found nothing, after which
        // no endpoint reads its own targets.
        return std::nullopt;
    }
}

RenewalCandidateSet resolve(db::Pool& pool, const db::certificates::RenewalGroupIndex& index,
                            std::vector<db::hostname_records::HostnameRecord> armed,
                            const Ports& ports, const std::optional<Targets>& targets,
                            std::size_t endpoints_per_run);

// Endpoints resolve independently of each other: a large armed list is
// split into runs resolved side by side, joined back in list order.
constexpr std::size_t kEndpointsPerRun = 4096;
// Caps the parallel work: 50,000 endpoints would make 12 runs of 4096, but are split into 4 of
// 12,500.
constexpr std::size_t kMostRuns = 4;

}  // namespace

RenewalCandidateSet resolve_renewal_candidates(db::Pool& pool) {
    // Sweep mode: expired certificates stay (as not valid) and served
    // evidence ranks the anchors. The index, the armed list, their ports
    // and the own targets are read side by side; a name armed or filed
    // elsewhere meanwhile is read on its own below, as when a prefetch fails.
    // Nothing armed, no candidate: the whole installed-aware index and the
    // reads beside it were loaded for none, the sweep's largest working set
    // (at 50,000 endpoints some 90-170 MB more resident on every pass).
    if (!db::hostname_records::any_autopilot_endpoint(pool)) return {};
    std::optional<db::certificates::RenewalGroupIndex> index;
    std::vector<db::hostname_records::HostnameRecord> armed;
    Ports ports;
    std::optional<Targets> targets;
    // Each step fills a different local, and all must be done before resolve reads them. The port
    // and target steps catch their own failures and have a fallback; the index and the armed list
    // have none.
    db::side_by_side({
        [&] { index = db::certificates::RenewalGroupIndex::load_inner(pool, true); },
        [&] { armed = db::hostname_records::list_autopilot_endpoints(pool); },
        [&] { ports = armed_ports(pool); },
        [&] { targets = own_targets(pool); },
    });
    return resolve(pool, *index, std::move(armed), ports, targets, kEndpointsPerRun);
}

RenewalCandidateSet resolve_renewal_candidates(db::Pool& pool,
                                               const db::certificates::RenewalGroupIndex& index,
                                               std::size_t endpoints_per_run) {
    auto armed = db::hostname_records::list_autopilot_endpoints(pool);
    // A size of 0 selects the default, because resolve divides by this number.
    return resolve(pool, index, std::move(armed), armed_ports(pool), own_targets(pool),
                   endpoints_per_run ? endpoints_per_run : kEndpointsPerRun);
}

namespace {

// What resolving a run of armed endpoints gives, in their order.
struct Resolved {
    RenewalCandidateSet set;
    // Kept as a set and not a count, since one group can have endpoints in two runs and would then
    // be counted twice.
    std::unordered_set<std::string> group_keys;
};

// Appends at most one candidate for each endpoint, in list order. Endpoints are not merged here:
// two that share a certificate both become candidates, under the same group key.
void resolve_run(db::Pool& pool, const db::certificates::RenewalGroupIndex& index,
                 std::span<db::hostname_records::HostnameRecord> armed, const Ports& ports,
                 const std::optional<Targets>& targets, Resolved& resolved) {
    auto& out = resolved.set;
    auto& group_keys = resolved.group_keys;
    out.candidates.reserve(armed.size());
    group_keys.reserve(armed.size());
    // Stands for "no own targets", so that the pointer below has a vector to refer to in every
    // case.
    static const std::vector<std::string> kNoTargets;

    for (auto& endpoint : armed) {
        const auto& ep_host = endpoint.hostname;
        if (ep_host.size() >= 2 && ep_host.starts_with("*.")) {
            ++out.wildcard_skipped;
            continue;
        }
        // Raises neither skip counter; such an endpoint shows up only in endpoints_considered.
        if (endpoint.fleet_state == kBreakGlass) continue;
        const auto* anchor = index.anchor_for(ep_host);
        if (!anchor) {
            ++out.no_anchor_certificate;
            logging::debug(kTarget,
                           "skipping renewal - the Ostrel holds no certificate covering this "
                           "endpoint",
                           {{"hostname", ep_host}});
            continue;
        }
        auto hostname = canonical_renewal_hostname(pool, ep_host, *anchor);

        std::optional<db::hostname_records::HostnameRecord> filed;
        try {
            // Filed under its own name: that record was just listed.
            if (hostname != endpoint.hostname)
                filed = db::hostname_records::get_by_hostname(pool, hostname);
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "renewal sweep: filing-hostname record read failed; keeping the armed "
                          "endpoint's record",
                          {{"hostname", hostname}, {"error", core::outermost_message(e)}});
        }
        // The remaining checks, the port and the kept record come from the filing name's record if
        // one was read. If the name has no record or its read failed, the armed endpoint's record
        // serves instead.
        const auto& record = filed ? *filed : endpoint;

        if (record.autopilot_enabled != 1) {
            logging::debug(kTarget,
                           "skipping renewal - autopilot is off at the name this certificate "
                           "files under",
                           {{"hostname", hostname}, {"armed_endpoint", anchor->cert->subject}});
            continue;
        }
        // The earlier check saw the armed endpoint's state; this one covers a filing name that is
        // itself on break-glass.
        if (record.fleet_state == kBreakGlass) continue;

        std::optional<std::int32_t> scanned;
        try {
            // An entry without a port is an answer too and leaves scanned empty; only a name
            // absent from the map is read on its own.
            const auto known = ports.find(record.hostname);
            scanned = known != ports.end()
                          ? known->second
                          : db::hostname_records::renewal_port_for(pool, record.hostname);
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "renewal sweep: port read failed; skipping this endpoint this tick",
                          {{"hostname", hostname}, {"error", core::outermost_message(e)}});
            // This skip comes before the group key is stored, so unlike a failed target read it
            // adds no unit.
            continue;
        }
        auto port = choose_renewal_port(record.public_endpoints, scanned);

        // Counted before the target read, so an endpoint failing there still
        // counts as a unit.
        auto group_key = certificate_group_key(anchor->cert->subject, anchor->cert->sans);
        group_keys.insert(group_key);

        const std::vector<std::string>* own = &kNoTargets;
        // Declared outside the try block because own may point at it until the target is chosen.
        std::vector<std::string> read;
        try {
            const auto host = core::normalize_hostname(hostname);
            // Without the prefetch the endpoint reads its own targets. With it, a hit points into
            // the shared map, and a miss means no own targets and causes no further read.
            if (!targets) {
                read = db::certificates::observation_targets_for_hostname(
                    pool, anchor->identity_key, host);
                own = &read;
            } else if (auto it = targets->find({anchor->identity_key, host});
                       it != targets->end()) {
                own = &it->second;
            }
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "renewal sweep: own-target read failed; skipping this endpoint this tick",
                          {{"hostname", hostname}, {"error", core::outermost_message(e)}});
            continue;
        }
        auto target_id = choose_target_id(anchor->cert->target_id, *own, hostname, port);

        // One line a candidate is for tracing a sweep; the sweep's summary
        // line counts them.
        if (logging::enabled(logging::Level::debug, kTarget))
            logging::debug(kTarget, "renewal sweep: anchor resolved",
                           {{"endpoint", ep_host},
                            {"hostname", hostname},
                            {"port", port},
                            {"anchor_subject", anchor->cert->subject},
                            {"anchor_serial", anchor->cert->serial},
                            {"anchor_fingerprint", anchor->cert->fingerprint},
                            {"anchor_not_after", anchor->cert->not_after},
                            {"observation_id", anchor->cert->id}});
        // Moves out of the record that the references above look at, ep_host included when the
        // endpoint's own record is kept. They must not be read after this, which is why the trace
        // line comes first.
        auto kept = filed ? std::move(*filed) : std::move(endpoint);
        // The certificate is copied, not moved: the index is shared with the other runs, and
        // several endpoints may have the same anchor.
        out.candidates.push_back(RenewalCandidate{std::move(kept), std::move(hostname),
                                                  std::move(target_id), *anchor->cert,
                                                  std::move(group_key), port});
    }
}

RenewalCandidateSet resolve(db::Pool& pool, const db::certificates::RenewalGroupIndex& index,
                            std::vector<db::hostname_records::HostnameRecord> armed,
                            const Ports& ports, const std::optional<Targets>& targets,
                            std::size_t endpoints_per_run) {
    // Integer division, held between 1 and 4: 5,000 endpoints at 4096 a run make 1 run, 8,192 make
    // 2. An empty list still makes one run, over an empty slice.
    const auto runs = std::clamp<std::size_t>(armed.size() / endpoints_per_run, 1, kMostRuns);
    // Sized before the steps start, so each run writes to its own element and the vector does not
    // move beneath them.
    std::vector<Resolved> parts(runs);
    std::vector<std::function<void()>> steps;
    const std::span<db::hostname_records::HostnameRecord> all(armed);
    for (std::size_t i = 0; i < runs; ++i) {
        // One run's end is the next one's start, so no endpoint is lost or taken twice: 10
        // endpoints in 3 runs give 0-3, 3-6 and 6-10.
        const auto first = armed.size() * i / runs, last = armed.size() * (i + 1) / runs;
        // The bounds and i are captured by value because they change or end with each pass of the
        // loop, before the steps run. The rest is captured by reference and outlives side_by_side.
        steps.emplace_back([&, first, last, i] {
            resolve_run(pool, index, all.subspan(first, last - first), ports, targets, parts[i]);
        });
    }
    db::side_by_side(steps);

    RenewalCandidateSet out;
    // The whole armed list, skipped endpoints included; moving records out of its elements does
    // not change its size.
    out.endpoints_considered = armed.size();
    out.candidates.reserve(armed.size());
    std::unordered_set<std::string> group_keys;
    for (auto& part : parts) {
        out.wildcard_skipped += part.set.wildcard_skipped;
        out.no_anchor_certificate += part.set.no_anchor_certificate;
        // Parts are joined by index, not by which run finished first, and this keeps the armed
        // list's order.
        std::move(part.set.candidates.begin(), part.set.candidates.end(),
                  std::back_inserter(out.candidates));
        // The first keys are taken over whole; merge then adds only those not yet present.
        if (group_keys.empty())
            group_keys = std::move(part.group_keys);
        else
            group_keys.merge(part.group_keys);
    }
    // Distinct certificate groups, which need not match the number of candidates. Two endpoints on
    // one certificate give two candidates and one unit, while an endpoint whose target read failed
    // can give a unit and no candidate.
    out.units = group_keys.size();
    return out;
}

}  // namespace

}  // namespace lifecycle
