#pragma once
// DNS-01: turning authorizations into TXT records, proving the records are
// visible at the zone's own name servers, and the CAA pre-flight.
//
// Lookups run one after another on the calling thread and the propagation
// wait sleeps there: never call these from an I/O thread or from the pool
// that serves HTTP and intake.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "dns/resolver.hpp"

namespace acme {

struct DnsChallenge {
    std::string domain;      // as the authorization names it, "*." kept
    std::string txt_record;  // "_acme-challenge." + domain without "*."
    std::string txt_value;
    nlohmann::ordered_json to_json() const;
    static DnsChallenge from_json(const nlohmann::json& j);
    bool operator==(const DnsChallenge&) const = default;
};

namespace authz_plan {
std::string dns01_txt_record_name(const std::string& domain);
// Nothing for a valid authorization; a challenge for a pending one; throws
// for any other state, or a pending one without a dns-01 digest.
std::optional<DnsChallenge> plan_dns01_authorization(const std::string& identifier,
                                                     const std::string& status,
                                                     const std::optional<std::string>& dns_value);
}  // namespace authz_plan

// Record name -> values, names in byte order, values in input order.
std::map<std::string, std::vector<std::string>> group_challenges_by_record(
    const std::vector<DnsChallenge>& challenges);

// Where lookups go. Production uses the host's resolver and port 53 at the
// authoritative servers; tests point both at their own DNS servers.
struct DnsContext {
    std::function<dns::Resolver()> system_resolver = [] { return dns::Resolver::system(); };
    std::uint16_t nameserver_port = 53;
};
// A fresh host resolver (the one constructor of it).
dns::Resolver dns_resolver(const DnsContext& context = {});

struct NsTxtObservation {
    std::string nameserver;
    std::optional<std::vector<std::string>> values;
};

struct DnsTxtCheck {
    std::string record;
    std::string expected;
    std::optional<std::vector<std::string>> found;
    std::string display() const;
    nlohmann::json to_json() const;
    bool operator==(const DnsTxtCheck&) const = default;
};

// The CA ended one of the order's authorizations (invalid, expired,
// revoked, deactivated): no retry of this order can succeed.
class AuthorizationEndedError : public core::Error {
  public:
    using core::Error::Error;
};

// The propagation wait's failure; carries the verdict for callers to show.
class DnsTxtError : public core::Error {
  public:
    DnsTxtError(std::string message, DnsTxtCheck check)
        : core::Error(std::move(message)), check_(std::move(check)) {}
    const DnsTxtCheck& check() const noexcept { return check_; }

  private:
    DnsTxtCheck check_;
};

std::optional<DnsTxtCheck> judge_txt_consistency(const DnsChallenge& challenge,
                                                 const std::vector<NsTxtObservation>& observations);
std::optional<std::vector<NsTxtObservation>> observe_txt_at_each_authoritative_ns(
    const std::string& record_name, const DnsContext& context = {});
std::optional<DnsTxtCheck> fallback_recursive_txt_check(const DnsChallenge& challenge,
                                                        const DnsContext& context = {});
// Throws DnsTxtError when the budget ends before every value is seen.
void wait_for_dns_txt(const std::vector<DnsChallenge>& challenges,
                      std::chrono::milliseconds timeout, const DnsContext& context = {});

struct CaaPolicyRecord {
    std::string tag;
    std::optional<std::string> issuer;
    bool critical = false;
};
std::vector<std::string> caa_lookup_names(const std::string& domain);
CaaPolicyRecord caa_policy_record_from_dns(const dns::CaaRecord& record);
void evaluate_caa_records(const std::string& domain, const std::string& found_at,
                          const std::vector<CaaPolicyRecord>& records,
                          const std::string& issuer_domain);
void check_caa_preflight(const std::vector<std::string>& domains, const std::string& issuer_domain,
                         const DnsContext& context = {});

}  // namespace acme
