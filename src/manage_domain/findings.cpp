/*
 * Tallies failed and warning findings in one pass over the parsed list, adding up what the
 * failures cost.
 */
#include "manage_domain/findings.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "scoring/findings.hpp"

namespace manage_domain::findings {

FindingsBreakdown score_findings_breakdown(const std::optional<std::string_view>& findings_json) {
    if (!findings_json) return {};
    std::vector<scoring::Finding> list;
    try {
        // Text that cannot be read yields all zeros, not a partial count.
        list = scoring::read_findings(*findings_json);
    } catch (const std::exception&) {
        return {};
    }
    FindingsBreakdown out;
    std::int64_t total = 0;
    for (const auto& f : list) {
        if (f.status == scoring::FindingStatus::Fail) {
            ++out.fail_count;
            // Zero or negative deductions still count as failures but cannot lower the total:
            // failures of 10 and -5 give fail_count 2 and total 10.
            if (f.deduction > 0) total += f.deduction;
        } else if (f.status == scoring::FindingStatus::Warn) {
            ++out.warn_count;
        }
    }
    // A list long enough to pass 32 bits is not a real scan; keep the sum whole.
    out.total_deductions = static_cast<std::int32_t>(
        std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    return out;
}

}  // namespace manage_domain::findings
