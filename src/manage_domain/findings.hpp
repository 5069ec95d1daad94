#pragma once
// The counts behind an endpoint's findings: how many failed, how many warn,
// and what the failures cost. Pure.
#include <cstdint>
#include <optional>
#include <string_view>

namespace manage_domain::findings {

struct FindingsBreakdown {
    std::int32_t fail_count = 0;
    std::int32_t warn_count = 0;
    std::int32_t total_deductions = 0;  // positive deductions of the failures only
};

// A findings list as JSON text; no text or text that does not read as a
// list of findings counts nothing.
FindingsBreakdown score_findings_breakdown(const std::optional<std::string_view>& findings_json);

}  // namespace manage_domain::findings
