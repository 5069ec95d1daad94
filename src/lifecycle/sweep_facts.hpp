#pragma once
// What the sweep's guards and timing read of each candidate, read for a run
// of candidates at once: one statement per question per run instead of one
// per candidate, with the answers the single reads give. A run is read just
// before its first candidate; a candidate that goes on past its timing (it
// may insert a renewal) or refreshes its ARI state drops what is held, so
// the next candidate's facts are read after the sweep's own writes.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_state.hpp"
#include "db/certificates/acme_ari.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "lifecycle/candidates.hpp"

namespace lifecycle {

// How far back an install keeps a certificate from the sweep (a week).
inline constexpr double kRecentInstallWindowSecs = 604800.0;

struct CandidateFacts {
    bool active_renewal = false;
    // The newest cohort of any of the certificate's names at the port.
    bool cohort_in_flight = false;
    bool failed_renewal = false;
    // None: an install it concerns has an unreadable time.
    std::optional<bool> recent_install;
    // Unset: the fleet path needs the adoption checklist, read on its own.
    std::optional<std::optional<std::string>> fleet_issuance_path;
    db::renewal_profiles::ProfileLookup hostname_profile;
    bool dns_configured = false;
    // The stored ARI state of a candidate with an ARI id.
    std::optional<db::acme_ari::AcmeAriStateRow> ari_state;
};

class SweepFacts {
  public:
    // A run after a drop is short and doubles while nothing drops it: a
    // sweep with many due candidates rereads little at each.
    static constexpr std::size_t kRunSize = 500;
    static constexpr std::size_t kFirstRunAfterDrop = 16;

    SweepFacts(AppState& state, const std::vector<RenewalCandidate>& candidates,
               std::size_t run_size = kRunSize);

    // The facts of candidate i, reading its run when not held; none when
    // that read failed (the guards and timing then read one by one).
    const CandidateFacts* at(std::size_t i);
    // Forgets what is held: the sweep wrote something the answers may see.
    void drop();

  private:
    void load(std::size_t first);

    AppState& state_;
    const std::vector<RenewalCandidate>& candidates_;
    std::size_t run_size_;
    std::size_t next_size_;
    std::size_t first_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
    std::vector<CandidateFacts> held_;
    // Read once a sweep: a new renewal is never installed yet.
    std::optional<db::renewals::RecentInstalls> recent_;
};

}  // namespace lifecycle
