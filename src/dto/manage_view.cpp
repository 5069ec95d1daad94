/*
 * Maps the enumerations of the Manage views to the text written for them. Each overload keeps a
 * constexpr array of names in the order of the enumerators and passes it, with the value, to the
 * shared name_of. The pairing rests on position alone, so an enumeration and its array must be
 * changed together.
 */
#include "dto/manage_view.hpp"

#include <array>

#include "dto/write_support.hpp"

namespace api::ui::dto {
using detail::name_of;

std::string_view to_string(FilterCategory v) {
    // With a size larger than the list, the remaining names would be empty and still compile; a
    // smaller size is rejected. For example, not_serving has the value 3 and belongs to the fourth
    // name.
    static constexpr std::array<std::string_view, 11> n = {
        "healthy",       "partial",  "attention", "not_serving", "renewing", "failed",
        "action_needed", "adopting", "covered",   "stale",       "unproven"};
    return name_of(n, v);
}
std::string_view to_string(CertCoverage v) {
    static constexpr std::array<std::string_view, 2> n = {"san", "wildcard"};
    return name_of(n, v);
}
std::string_view to_string(GroupAutomationDto v) {
    // auto is a C++ keyword, hence the enumerator auto_; the written text has no underscore.
    static constexpr std::array<std::string_view, 3> n = {"auto", "manual", "mixed"};
    return name_of(n, v);
}
std::string_view to_string(NavTarget v) {
    static constexpr std::array<std::string_view, 5> n = {"detail", "vesko_ops", "findings",
                                                          "renewals", "activity"};
    return name_of(n, v);
}
std::string_view to_string(MutationSection v) {
    static constexpr std::array<std::string_view, 3> n = {"scan", "lifecycle", "management"};
    return name_of(n, v);
}
std::string_view to_string(MutationGlyph v) {
    static constexpr std::array<std::string_view, 15> n = {
        "search", "refresh", "alert", "key",   "plus",  "minus", "trash", "toggle",
        "swap",   "ban",     "clock", "cross", "check", "edit",  "radar"};
    return name_of(n, v);
}
std::string_view to_string(IssuerKind v) {
    static constexpr std::array<std::string_view, 4> n = {"self_signed", "internal_ca", "public_ca",
                                                          "unknown"};
    return name_of(n, v);
}
std::string_view to_string(CertificateProvenance v) {
    static constexpr std::array<std::string_view, 4> n = {"delivered", "archived", "on_disk",
                                                          "wire_only"};
    return name_of(n, v);
}
std::string_view to_string(Tier v) {
    static constexpr std::array<std::string_view, 5> n = {"exceptional", "strong", "adequate",
                                                          "weak", "failing"};
    return name_of(n, v);
}
std::string_view to_string(FindingStatus v) {
    static constexpr std::array<std::string_view, 4> n = {"pass", "fail", "warn", "info"};
    return name_of(n, v);
}
std::string_view to_string(FindingSeverity v) {
    // "info" is at position 4 here but at position 3 for FindingStatus, so the two arrays cannot
    // be shared.
    static constexpr std::array<std::string_view, 5> n = {"critical", "high", "medium", "low",
                                                          "info"};
    return name_of(n, v);
}

}  // namespace api::ui::dto
