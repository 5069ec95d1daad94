/*
 * Turns the per-candidate questions of a sweep into batched reads and hands out the answers by
 * candidate index. at() loads a run when the index lies outside the held one, load() fills one
 * CandidateFacts per candidate from a handful of set-wide queries, and drop() empties the run so
 * that the next at() reads afresh. Recent installs are kept across runs and drops. When any read
 * of a run fails, at() returns null for that whole run and the caller reads for itself.
 */
#include "lifecycle/sweep_facts.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "lifecycle/timing.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

// The candidate list is held by reference, so it must outlive this object and keep its order. A
// run size of 0 is raised to 1, since an empty run would leave at() indexing past held_.
SweepFacts::SweepFacts(AppState& state, const std::vector<RenewalCandidate>& candidates,
                       std::size_t run_size)
    : state_(state),
      candidates_(candidates),
      run_size_(std::max<std::size_t>(run_size, 1)),
      next_size_(run_size_) {}

// The pointer points into held_ and is good until the next load or drop.
const CandidateFacts* SweepFacts::at(std::size_t i) {
    if (i >= candidates_.size()) return nullptr;
    if (i < first_ || i >= end_) load(i);
    return failed_ ? nullptr : &held_[i - first_];
}

// With both bounds at 0 each index counts as not held. With the default run size the next runs
// hold 16, 32, 64, 128, 256 and then 500 candidates.
void SweepFacts::drop() {
    first_ = end_ = 0;
    held_.clear();
    next_size_ = std::min(run_size_, kFirstRunAfterDrop);
}

void SweepFacts::load(std::size_t first) {
    first_ = first;
    end_ = std::min(candidates_.size(), first + next_size_);
    next_size_ = std::min(run_size_, next_size_ * 2);
    failed_ = false;
    held_.assign(end_ - first_, CandidateFacts{});
    auto& pool = *state_.pool;

    std::vector<std::string> cert_ids, ari_ids, record_ids, hostnames;
    std::vector<db::renewals::HostPort> name_ports, host_ports;
    std::vector<std::vector<std::string>> names(end_ - first_);
    for (std::size_t i = first_; i < end_; ++i) {
        const auto& c = candidates_[i];
        cert_ids.push_back(c.cert.id);
        if (c.cert.ari_cert_id) ari_ids.push_back(c.cert.id);
        record_ids.push_back(c.record.id);
        hostnames.push_back(c.hostname);
        host_ports.emplace_back(c.hostname, c.port);
        // Kept by position in the run, because the cohort answer is matched again per name below.
        names[i - first_] = certificate_group_names(c.cert.subject, c.cert.sans);
        for (const auto& n : names[i - first_]) name_ports.emplace_back(n, c.port);
    }
    try {
        // Stays empty when the read throws, so the next load tries it again.
        if (!recent_) recent_ = db::renewals::recent_installs(pool, kRecentInstallWindowSecs);
        const auto active = db::renewals::certificates_with_active_renewal(pool, cert_ids);
        const auto cohorts =
            db::renewals::host_ports_with_latest_cohort_in_flight(pool, name_ports);
        const auto failed = db::renewals::host_ports_with_failed_renewal(pool, host_ports);
        const auto profiles =
            db::renewal_profiles::profiles_of_records(pool, record_ids, hostnames);
        const auto ari = ari_ids.empty()
                             ? std::unordered_map<std::string, db::acme_ari::AcmeAriStateRow>{}
                             : db::acme_ari::get_states(pool, ari_ids);
        const bool dns = any_dns_provider_configured(state_);
        for (std::size_t i = first_; i < end_; ++i) {
            const auto& c = candidates_[i];
            auto& f = held_[i - first_];
            const auto& own = names[i - first_];
            f.active_renewal = active.contains(c.cert.id);
            f.cohort_in_flight = std::any_of(own.begin(), own.end(), [&](const std::string& n) {
                return cohorts.contains({n, c.port});
            });
            f.failed_renewal = failed.contains({c.hostname, c.port});
            f.recent_install = recent_->covers(c.target_id, own);
            // The fleet profile's path, else the adoption checklist's.
            const auto fleet = profiles.by_record_id.find(c.record.id);
            // Three outcomes: a path from the profile; a set but empty value when there is no
            // inventory asset, meaning no path and no further read; or unset, which makes
            // renewal_timing ask the services layer.
            const auto* p = fleet == profiles.by_record_id.end() ? nullptr : fleet->second.found();
            if (p && !p->issuance_path.empty())
                f.fleet_issuance_path = std::optional<std::string>(p->issuance_path);
            else if (!c.record.inventory_asset_id)
                f.fleet_issuance_path = std::optional<std::string>();
            f.hostname_profile = profiles.for_hostname(c.hostname);
            f.dns_configured = dns;
            if (c.cert.ari_cert_id)
                if (const auto it = ari.find(c.cert.id); it != ari.end()) f.ari_state = it->second;
        }
    } catch (const std::exception& e) {
        // The run's bounds stay as they are, so its other candidates get null without repeating
        // the failing queries.
        failed_ = true;
        held_.clear();
        logging::warn(kTarget,
                      "renewal sweep: guard prefetch failed; reading these candidates one by one",
                      {{"candidates", end_ - first_}, {"error", core::outermost_message(e)}});
    }
}

}  // namespace lifecycle
