#pragma once
// The autopilot renewal phase for one admitted candidate: the sweep guards,
// the timing, the Vesko and lane, the pre-flight and the dispatch. Every
// failure ends the candidate's turn only.
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_state.hpp"
#include "command/v1.hpp"
#include "lifecycle/candidates.hpp"
#include "lifecycle/sweep.hpp"
#include "lifecycle/sweep_facts.hpp"
#include "lifecycle/timing.hpp"

namespace lifecycle {

// The ACME account settings a renewal orders with.
struct RenewalConfig {
    std::string email;
    std::string provider_id;
    bool staging = false;
    bool keep_private_key = false;
    std::string key_type = "ecdsa_p384";
    std::string preferred_chain = "default";
};

// The host name's profile; without one ACME_EMAIL (else the deployment's
// KORVANE_DEFAULT_ACME_CONTACT, else empty) at "letsencrypt". An unreadable
// profile throws and never falls back.
RenewalConfig resolve_renewal_config(db::Pool& pool, const std::string& hostname);

struct SweepRun {
    SweepSets sets;
    SweepSummary& summary;
    std::vector<std::string> excluded_names;
    // The sweep's batched reads and the candidate's place in them; without
    // them each candidate reads its own.
    SweepFacts* facts = nullptr;
    std::size_t index = 0;
};

// Whether the candidate passes the four guards (with their log events), on
// its prefetched facts when given.
bool passes_sweep_guards(AppState& state, const RenewalCandidate& c,
                         const CandidateFacts* facts = nullptr);

// Guards, timing, lane, pre-flight and dispatch of one admitted candidate.
void run_autopilot_candidate(AppState& state, const RenewalCandidate& c, SweepRun& run);

// Where the renewed certificate goes on the Vesko's host: the directory of
// the file the Vesko reported for the anchor (or its nearest match).
std::string renewal_install_dir(db::Pool& pool, const RenewalCandidate& c,
                                const std::string& agent_id);

struct CommandInputs {
    std::vector<std::string> names;
    std::string install_dir;
    RenewalConfig config;
    std::string issuance_path;
    std::string renewal_id;
    std::string agent_id;
    std::int32_t port = 443;
    std::optional<std::string> previous_ari_cert_id;
};
wire::command::v1::CommandPayload renewal_command(db::Pool& pool, const CommandInputs& in);

}  // namespace lifecycle
