#pragma once
// Renewal orchestration: the planning rules of a renewal (names,
// predecessor, serving order), its issuance lane and key policy, the
// resolved profile settings and the issuance command a Vesko receives.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/v1.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "db/base/pool.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/agents.hpp"
#include "db/inventory/servings.hpp"
#include "services/renewal_preflight.hpp"

struct AppState;

namespace services::renewal {

using db::certificates::CertificateRow;
using services::renewal_preflight::NarrowingCheck;

// No Vesko can be found to run a renewal for a host name (or target).
class NoActiveVesko : public core::Error {
  public:
    explicit NoActiveVesko(std::string target);
    const std::string& target() const noexcept { return target_; }
    // NoActiveVesko("svc.internal")
    std::string debug() const;

  private:
    std::string target_;
};

// No agent holds the host name: agents may claim it, but none was granted
// it, so nothing is issued until an operator chooses its holder.
class NoHolder : public core::Error {
  public:
    explicit NoHolder(std::string hostname);
    const std::string& hostname() const noexcept { return hostname_; }

  private:
    std::string hostname_;
};

// --- planning rules ----------------------------------------------------------

// None when `skip` is set or there is no certificate.
std::optional<NarrowingCheck> narrowing_check(bool skip, const std::vector<std::string>& planned,
                                              const std::optional<CertificateRow>& cert);
// Moves the name equal to the certificate's trimmed, lower-cased subject to
// the front; the others keep their order.
std::vector<std::string> lead_with_certificate_subject(std::vector<std::string> names,
                                                       const std::optional<CertificateRow>& cert);
// "http01", "local_dns", "direct_dns", "delegated_dns": the lanes ordering
// from a public ACME CA.
bool is_public_acme_lane(std::string_view lane);
// "failed", "closed", "timed_out", "completed", "cancelled", exactly.
bool renewal_status_is_terminal(std::string_view status);

using Declarations = std::vector<std::pair<std::string, std::int32_t>>;  // (agent id, port)
// 0: (agent, port) declared; 1: the agent on another port; 2: the port by
// another agent; 3: nothing matches.
int declared_rank(const db::servings::Serving& serving, const Declarations& declarations);

// The certificate a renewal of `hostname` replaces among the endpoint's rows.
std::optional<CertificateRow> pick_predecessor(std::vector<CertificateRow> rows,
                                               std::string_view hostname);
// A SAN text that reads as a JSON array of strings holding a "*." name.
bool sans_hold_wildcard(const std::optional<std::string>& sans);
// Drops the names a listed wildcard covers (wildcards stay).
std::vector<std::string> strip_wildcard_redundant_names(std::vector<std::string> names);

// --- issuance lane -----------------------------------------------------------

// A stored or requested path to one of the five lanes: "" and "dns01" go
// to direct_dns with a DNS provider, else local_dns; unknown texts to
// local_dns with a warning.
std::string map_issuance_path(std::string_view raw, bool dns_provider_configured);

// How far a certificate has moved through its renewal window.
enum class RenewalUrgency { NotYet, Open, Ideal, Urgent };
std::string_view to_string(RenewalUrgency u);  // "NotYet", "Open", "Ideal", "Urgent"

// "_acme-challenge." + name without a leading "*.", one per name, in order.
std::vector<std::string> dns01_txt_record_names(const std::vector<std::string>& names);

// Whether the next certificate must reuse the held private key: the
// profile's keep_private_key on every lane, or, on builtin_ca, the bound
// identity's certificate profile asking "reuse_existing". Never fails.
bool key_reuse_requested(db::Pool& pool, const std::optional<std::string>& binding_id,
                         std::string_view lane, bool keep_private_key);

// --- profile settings --------------------------------------------------------

struct ResolvedProfileConfig {
    std::string email;
    std::string key_type;
    std::string preferred_chain;
    std::string provider_id;
    bool staging = false;
    bool keep_private_key = false;
    bool operator==(const ResolvedProfileConfig&) const = default;
};

// The settings without any profile: ACME_EMAIL (read on each call, else a
// built-in contact), ecdsa_p384, default chain, letsencrypt, production.
ResolvedProfileConfig default_profile_config();

// --- the issuance command ----------------------------------------------------

struct PayloadInputs {
    std::string lane;
    std::vector<std::string> domains;
    std::string renewal_id;
    std::optional<std::string> profile_id;
    std::string install_path;  // empty: none
    std::optional<std::string> previous_ari_cert_id;
    std::optional<std::string> binding_id;
    ResolvedProfileConfig config;
    std::optional<std::uint16_t> serve_port;
    bool break_glass = false;
    bool skip_key_reuse = false;
};

// The inputs of an issuance command, the same for every road that sends one
// (Renew Now, the fan-out, the sweep): names, the install directory from the
// agent's records, the profile's configuration.
PayloadInputs issuance_inputs(const std::string& lane, const std::vector<std::string>& names,
                              const std::string& renewal_id,
                              const std::optional<std::string>& profile_id,
                              const std::string& install_dir,
                              const std::optional<std::string>& ari_id,
                              const std::optional<std::string>& binding,
                              const ResolvedProfileConfig& config, std::int32_t port,
                              bool first_issuance);
// The command for the lane with the key-reuse decision already taken.
wire::command::v1::CommandPayload payload_for_lane(const PayloadInputs& in, bool reuse_key);
// Asks key_reuse_requested unless skip_key_reuse or break_glass is set.
wire::command::v1::CommandPayload build_command_payload(db::Pool& pool, const PayloadInputs& in);

// A port as the 16-bit port of a command, when it fits.
std::optional<std::uint16_t> command_port(std::int64_t port);
// The text before the last "/" of a path; none without a "/".
std::optional<std::string> directory_of(std::string_view path);


struct RenewalRequest {
    std::optional<std::int32_t> pre_score;
    std::string hostname;
    std::string initiated_by;
    std::vector<std::string> additional_names;
    std::optional<std::string> fleet_id;
    std::optional<std::string> issuance_path;
    std::optional<std::string> predecessor_cert_id;
    std::optional<core::AgentId> agent_id;
    std::optional<std::string> profile_id;
    std::int32_t port = 443;
    bool first_issuance = false;
    bool override_preflight = false;
};

using services::renewal_preflight::PreflightFinding;

struct RenewalOutcome {
    core::RenewalId renewal_id;
    std::string command_id;
    std::string method;
    std::vector<std::string> domains;
    std::string agent_id;
    std::vector<PreflightFinding> findings;
};

struct ServingRefusal {
    std::string serving_id;
    std::string agent_id;
    std::vector<PreflightFinding> findings;
    std::int32_t port = 0;
};

// "http01", "builtin_ca", else "dns01".
std::string renewal_method(std::string_view lane);

// Starts one renewal of an endpoint (or one per serving). Throws
// NoActiveVesko, PreflightRefusal or a plain core::Error. Blocks up to about
// 10.5 s per pre-flight: run it off the HTTP work pool (long_ops).
RenewalOutcome create_renewal(const AppState& state, const RenewalRequest& request);

// The Vesko that last served or scanned the host name.
std::optional<db::agents::AgentRow> agent_for_target(const AppState& state,
                                                     const std::string& hostname);

// --- names and predecessor ---------------------------------------------------

std::optional<CertificateRow> resolve_predecessor_cert(db::Pool& pool, const std::string& hostname,
                                                       const std::string& target_id,
                                                       const std::optional<std::string>& cert_id);
struct PlannedRenewal {
    std::vector<std::string> names;
    std::optional<CertificateRow> predecessor;
    std::string install_dir;  // possibly empty
    // The renewed certificate replaces the predecessor's file (not a
    // wildcard certificate renewed for one of its names).
    bool installs_in_place = false;
};
// Where a renewal of `cert` goes on the agent's host, from what that agent
// reported: the directory of its file of the same serial, else of the
// certificate's identity on that agent, else of its newest file for the
// endpoint, else of `cert`'s own path; empty when none is known.
std::string install_dir_from_agent_records(db::Pool& pool, const std::string& hostname,
                                           std::int32_t port, const core::AgentId& agent_id,
                                           const CertificateRow& cert);
PlannedRenewal resolve_predecessor_domains_install(db::Pool& pool, const std::string& hostname,
                                                   const std::string& target_id,
                                                   const std::optional<std::string>& cert_id,
                                                   const std::vector<std::string>& additional,
                                                   bool first_issuance);
std::vector<std::string> planned_renewal_names(db::Pool& pool, const std::string& hostname,
                                               std::int32_t port);

// --- lane and profile ---------------------------------------------------------

std::string resolve_issuance_path(const AppState& state, const RenewalRequest& request);
std::optional<std::string> fleet_issuance_path(db::Pool& pool, const std::string& fleet_id,
                                               const std::optional<std::string>& asset_hint);
ResolvedProfileConfig resolve_profile_config(db::Pool& pool,
                                             const std::optional<std::string>& route_id,
                                             const std::string& hostname,
                                             const std::optional<std::string>& profile_id);

// --- gates, lane decision, fan-out --------------------------------------------

// The EAB gate and the identical-certificate gate of a public ACME cohort
// that orders `names` for the host name on `ports`. Throws PreflightRefusal
// when a gate refuses; database failures never refuse.
renewal_preflight::PreflightReport cohort_provider_gates(
    db::Pool& pool, const std::string& hostname, const std::vector<std::string>& names,
    const std::vector<std::int32_t>& ports, const std::string& method,
    const std::string& initiated_by, const std::string& provider_id, std::uint64_t new_orders);

std::vector<db::servings::Serving> declared_first(db::Pool& pool, const std::string& hostname,
                                                  std::vector<db::servings::Serving> servings);
struct LaneDecision {
    bool fan_out = false;
    std::string reason;  // fan-out only
    std::size_t holders = 0;
};
LaneDecision decide_renewal_lane(db::Pool& pool, const std::string& hostname, std::int32_t port,
                                 const std::vector<db::servings::Serving>& servings,
                                 bool first_issuance, const std::optional<std::string>& cert_id);

struct FanoutRequest {
    std::string hostname;
    std::string target_id;
    std::string method;
    std::string issuance_path;
    std::string initiator;
    std::string transition_source;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> fleet_id;
    std::optional<std::string> profile_id;
    std::vector<std::string> additional_names;
    std::optional<std::string> predecessor_cert_id;
    std::optional<std::int32_t> pre_score;
    bool first_issuance = false;
};
struct FanoutResult {
    std::vector<RenewalOutcome> outcomes;
    std::vector<ServingRefusal> refusals;
};
// Only a provider gate's PreflightRefusal is thrown.
FanoutResult dispatch_renewal_fanout(const AppState& state,
                                     const std::vector<db::servings::Serving>& servings,
                                     const FanoutRequest& request);

// --- ending renewals -----------------------------------------------------------

std::optional<std::string> abandon_vesko_leg(const AppState& state,
                                             const core::RenewalId& renewal_id);
// The same for a given issuance command, also one the renewal never recorded.
std::optional<std::string> abandon_command_leg(const AppState& state,
                                               const core::RenewalId& renewal_id,
                                               const std::string& command_id);
void cancel_renewal(const AppState& state, const core::RenewalId& renewal_id);
void fail_renewal_and_abandon_vesko_leg(const AppState& state, const core::RenewalId& renewal_id,
                                        const std::optional<std::string>& message,
                                        const std::optional<std::string>& actor,
                                        const std::optional<std::string>& source);
std::vector<core::RenewalId> acknowledge_failed_renewals(const AppState& state,
                                                         const std::string& hostname,
                                                         std::int32_t port);

// --- one renewal per endpoint at a time ---------------------------------------

// One renewal per endpoint (host:port) at a time in this process: held from
// the active-renewal check to the insert and dispatch. create_renewal,
// dispatch_renewal_fanout and the sweep's single dispatch take it; callers
// must not hold it around them, as it is not re-entrant. The wait is
// bounded: a waiter that gets no turn within `wait` does not own it, and
// its caller refuses (or skips the serving) as for an active renewal.
class EndpointLock {
  public:
    static constexpr std::chrono::milliseconds kWait{5000};
    EndpointLock(std::string_view hostname, std::int32_t port,
                 std::chrono::milliseconds wait = kWait);
    ~EndpointLock();
    EndpointLock(const EndpointLock&) = delete;
    EndpointLock& operator=(const EndpointLock&) = delete;
    bool owns() const noexcept { return owns_; }

  private:
    std::string key_;
    bool owns_ = false;
};

}  // namespace services::renewal
