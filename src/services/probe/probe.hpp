#pragma once
// Probing one endpoint from the Ostrel's side: the local scanner's result,
// scored with the Ostrel's own checks, stored as an external scan with its
// verification code, and what the endpoint serves recorded as a
// certificate observation, a hostname record, the served-proof latch and a
// public port.
//
// A probe blocks its thread for the scanner run (up to 30 s) and then does
// its database work statement by statement, no transaction spanning it:
// run it on the long-wait pool (services::long_ops), never on the work
// pool. Two probes of one endpoint may overlap; each writes its own scan.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/probe/summary.hpp"
#include "runtime/app_state.hpp"
#include "scoring/findings.hpp"
#include "fleet/vesko.hpp"

namespace probe {

struct ProbeResult {
    std::string scan_id;
    std::int32_t score = 0;
    std::string tier;
    std::vector<scoring::Finding> findings;
    std::optional<ProbeCertificateSummary> certificate;
    std::vector<ProbeServedConfiguration> served_configurations;
    std::optional<std::string> served_fingerprint;  // "sha256:" + 64 hex digits
    std::optional<std::string> resolved_address;
};

enum class ProbeErrorKind { Scanner, Persistence };

// what() is the display text: the scanner error's own text, or
// "probe persistence failed: insert probe scan".
class ProbeError : public core::Error {
  public:
    static ProbeError scanner(const vesko::VeskoError& e);
    static ProbeError persistence(const std::string& outermost_context);
    ProbeErrorKind probe_kind() const noexcept { return kind_; }
    // The scanner error's kind; set for Scanner only.
    std::optional<vesko::VeskoErrorKind> scanner_kind() const noexcept { return scanner_; }
    // The scanner program was not found (a sweep stops on this).
    bool scanner_missing() const noexcept { return scanner_ == vesko::VeskoErrorKind::NotFound; }

  private:
    ProbeError(ProbeErrorKind kind, std::string text, std::optional<vesko::VeskoErrorKind> s);
    ProbeErrorKind kind_;
    std::optional<vesko::VeskoErrorKind> scanner_;
};

// Throws ProbeError.
ProbeResult probe_target(const AppState& state, const std::string& host, std::int32_t port);
ProbeResult probe_target_inner(const AppState& state, const std::string& host, std::int32_t port,
                               std::optional<std::chrono::milliseconds> timeout_override);

// The scored scan of one scanner result: the Ostrel's findings added to
// the scanner's, the score, its tier and (for 85 and above, with a key)
// the verification code. Shared by the probe and its benchmark.
struct ScoredProbe {
    std::vector<scoring::Finding> findings;
    std::int32_t score = 0;
    std::string tier;
    std::optional<std::string> verification_code;
};
ScoredProbe score_probe_scan(const nlohmann::json& scan, const std::string& host);

}  // namespace probe
