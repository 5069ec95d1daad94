#pragma once
// Findings of a TLS scan, the Ostrel's own checks added to a Vesko's list,
// the endpoint score and its tier.
//
// Pure functions over the caller's data: no storage, no I/O, no lock. The
// enrichment reads the system clock once (for expired intermediates).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scoring {

enum class Severity { Critical, High, Medium, Low, Info };
enum class FindingStatus { Pass, Fail, Warn, Info };

struct Finding {
    std::string category;
    std::string check;
    FindingStatus status = FindingStatus::Pass;
    Severity severity = Severity::Info;
    std::int32_t deduction = 0;
    std::string description;
    std::string remediation;
    bool operator==(const Finding&) const = default;
};

std::string_view wire_name(Severity s);
std::string_view wire_name(FindingStatus s);

// The JSON form: all seven members in declared order.
nlohmann::ordered_json to_json(const Finding& f);
nlohmann::ordered_json to_json(const std::vector<Finding>& findings);
std::string write_findings(const std::vector<Finding>& findings);

// Strict readers (every member required, unknown members skipped, a repeat
// refused, also the seven-value array form); throw json::ReadError.
std::vector<Finding> read_findings(std::string_view text);
std::vector<Finding> read_findings_value(const nlohmann::json& value);

// A finding that did not read: its place in the list, its `check` when one
// could be made out, and the reader's error.
struct UnreadFinding {
    std::size_t index;
    std::string check;
    std::string error;
};
// Reads a list one finding at a time, so that a bad one costs only itself:
// each finding that does not read goes to `dropped`, except a failed
// "cert_revoked", which is kept (critical, deduction 0) whatever else is
// wrong with it. A value that is no list drops the whole list.
std::vector<Finding> read_findings_each(const nlohmann::json& value,
                                        const std::function<void(const UnreadFinding&)>& dropped);

// Appends the Ostrel's checks that the list does not already hold, in the
// order of the check table; a failed 7-day expiry check removes the
// Vesko's "cert_expiring_30d" findings. Never fails.
void enrich_findings(std::vector<Finding>& findings, std::string_view hostname,
                     const nlohmann::json& scan);

// 100 for an empty list; 0 when cert_revoked or cert_name_mismatch failed;
// else 100 minus the failed deductions, never below 0.
std::int32_t calculate(const std::vector<Finding>& findings);

struct Tier {
    std::string_view label;
    std::string_view color;
    bool badge;  // the scores that earn a verification code
};
Tier tier(std::int32_t score);

}  // namespace scoring
