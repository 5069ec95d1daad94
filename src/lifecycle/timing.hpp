#pragma once
// Whether a candidate's renewal is due now: the CA's renewal information
// (polled no more often than the CA asks, stored per certificate) when the
// certificate is an ACME one whose CA offers it, else the lifetime formula;
// then the deploy window. Also the renewal method and issuance path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "core/time.hpp"
#include "db/certificates/acme_ari.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "lifecycle/candidates.hpp"
#include "lifecycle/renewal_window.hpp"
#include "lifecycle/sweep_facts.hpp"
#include "services/renewal.hpp"

namespace acme {
struct SharedAcmeClient;
}

namespace lifecycle {

using services::renewal::RenewalUrgency;

// SipHash with `c` compression and `d` finalisation rounds under the key
// (k0, k1), written out here: the ARI spread must not change with a library.
std::uint64_t sip_hash(int c, int d, std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                       std::size_t size);

// The instant inside the CA's window this certificate renews at: the same on
// every sweep while the window stands, spread across certificates.
core::Instant stable_ari_selection(std::string_view certificate_id,
                                   const core::Instant& window_start,
                                   const core::Instant& window_end);
bool should_refresh_ari_state(const std::optional<db::acme_ari::AcmeAriStateRow>& state,
                              const core::Instant& now);
// Any RFC 3339 offset and year; none for absent or unreadable text.
std::optional<core::Instant> parse_db_timestamp(const std::optional<std::string>& text);
// Asks the CA and records the outcome; throws only when the state cannot
// be written.
void refresh_ari_state(AppState& state, acme::SharedAcmeClient& client,
                       const db::certificates::CertificateRow& cert, core::TimePoint now,
                       const std::optional<db::acme_ari::AcmeAriStateRow>& before);

RenewalUrgency urgency_at(const RenewalWindow& window, const core::Instant& now);
// Whether any DNS-01 provider is configured; a failed read counts as none.
bool any_dns_provider_configured(const AppState& state);

struct RenewalScheduleDecision {
    std::string_view source;  // "ari" or "parametric"
    std::optional<std::string> reason;
    RenewalUrgency urgency = RenewalUrgency::Open;
    std::optional<db::acme_ari::AcmeAriStateRow> ari_state;
};

// A due candidate: what decided, the renewal method ("http01", "dns01",
// "builtin_ca"), the effective issuance path and the profile read.
struct RenewalTiming {
    RenewalScheduleDecision decision;
    RenewalWindow window;
    std::string method;
    std::string issuance_path;
    std::optional<db::renewal_profiles::RenewalProfileRow> profile;
};

// None when the candidate is not due (or unreadable) this sweep.
// With facts, the profile, fleet path, DNS and stored ARI reads come from
// them; `ari_refreshed` is set when the ARI state was refreshed and stored.
std::optional<RenewalTiming> renewal_timing(AppState& state, const RenewalCandidate& c,
                                            const core::Instant& not_before,
                                            const core::Instant& not_after,
                                            const CandidateFacts* facts = nullptr,
                                            bool* ari_refreshed = nullptr);

// The fourteen members a new renewal records about its timing.
nlohmann::json schedule_metadata(const RenewalTiming& timing,
                                 const db::certificates::CertificateRow& cert);

}  // namespace lifecycle
