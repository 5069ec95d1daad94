/*
 * Builds a renewal's name list and trims it; both functions keep the endpoint's host name in
 * front, so the list must not be reordered between them.
 */
#include "renewal/renewal_domains.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace lifecycle {

std::vector<std::string> renewal_domains(std::string_view hostname,
                                         const std::optional<std::string>& sans) {
    std::vector<std::string> out{core::to_lower(hostname)};
    if (!sans) return out;
    // With exceptions off, malformed text gives a discarded value, which is not an array and so
    // ends at the next check.
    auto parsed = nlohmann::json::parse(*sans, nullptr, false);
    if (!parsed.is_array()) return out;
    // Entries are gathered apart from the result so that one non-string rejects them all:
    // ["b.example", 5] yields the host name alone, not half a list.
    std::vector<std::string> entries;
    for (const auto& e : parsed) {
        if (!e.is_string()) return out;
        entries.push_back(core::to_lower(e.get<std::string>()));
    }
    // Host "A.example" with ["a.example", "b.example"] gives a.example, b.example.
    for (auto& e : entries)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    return out;
}

std::vector<std::string> apply_renewal_exclusions(std::vector<std::string> names,
                                                  const std::vector<std::string>& excluded) {
    if (excluded.empty() || names.empty()) return names;
    std::vector<std::string> out;
    out.push_back(std::move(names.front()));
    for (std::size_t i = 1; i < names.size(); ++i) {
        const auto folded = core::ascii_lower(names[i]);
        bool drop = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) {
            return x.size() == names[i].size() && core::ascii_lower(x) == folded;
        });
        if (!drop) out.push_back(std::move(names[i]));
    }
    return out;
}

}  // namespace lifecycle
