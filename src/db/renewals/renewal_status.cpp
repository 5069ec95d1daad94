/*
 * Turns stored status texts into enumerators and back, decides which status moves are legal, and
 * renders status lists as quoted SQL text. One table, kStatuses, feeds the parsing, the canonical
 * texts and the SQL lists, so a second stored text entered there reaches them together. The
 * transition check reads canonical texts alone, so callers pass a stored text through
 * canonical_renewal_status first. The list accessors build their text on first use and hand out
 * the same object afterwards.
 */
#include "db/renewals/renewal_status.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "core/encoding.hpp"
#include "db/base/store_support.hpp"

namespace db::renewals {

namespace {

struct StatusInfo {
    RenewalStatus status;
    const char* canonical;
    const char* legacy;  // a second stored text, or nullptr
};

// info() indexes this table with the enumerator's value, so the rows must stand in the order of
// RenewalStatus: queued has the value 1 and must be row 1. A new status needs a row at its own
// position and a larger array size.
constexpr std::array<StatusInfo, 11> kStatuses{{
    {RenewalStatus::pending, "pending", nullptr},
    {RenewalStatus::queued, "queued", "in_progress"},
    {RenewalStatus::issued, "issued", nullptr},
    {RenewalStatus::installed, "installed", nullptr},
    {RenewalStatus::verified, "verified", nullptr},
    {RenewalStatus::action_needed, "action_needed", nullptr},
    {RenewalStatus::rolled_back, "rolled_back", nullptr},
    {RenewalStatus::closed, "closed", "completed"},
    {RenewalStatus::failed, "failed", nullptr},
    {RenewalStatus::timed_out, "timed_out", nullptr},
    {RenewalStatus::cancelled, "cancelled", nullptr},
}};

const StatusInfo& info(RenewalStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }

// Allowed targets of each canonical from-status, in enumeration order.
std::vector<RenewalStatus> allowed_targets(RenewalStatus from) {
    using S = RenewalStatus;
    // Closed and cancelled lead nowhere; failed and timed_out lead only to closed. A target
    // missing from a list here is refused by can_transition_renewal, unless it equals the
    // from-status.
    switch (from) {
        case S::pending: return {S::queued, S::issued, S::failed, S::timed_out, S::cancelled};
        case S::queued: return {S::issued, S::installed, S::failed, S::timed_out, S::cancelled};
        case S::issued: return {S::installed, S::failed, S::timed_out, S::cancelled};
        case S::installed:
            return {S::verified, S::action_needed, S::rolled_back, S::failed, S::timed_out,
                    S::cancelled};
        case S::verified: return {S::closed, S::failed, S::timed_out, S::cancelled};
        case S::action_needed: return {S::verified, S::closed, S::cancelled};
        case S::rolled_back: return {S::failed, S::timed_out, S::cancelled};
        case S::failed: return {S::closed};
        case S::timed_out: return {S::closed};
        case S::closed:
        case S::cancelled: return {};
    }
    return {};
}

// Leaves the legacy texts out: "in_progress" gives none here, although RenewalStatuses::parse
// reads it as queued.
std::optional<RenewalStatus> parse_canonical(std::string_view text) {
    for (const auto& s : kStatuses)
        if (text == s.canonical) return s.status;
    return std::nullopt;
}

}  // namespace

std::optional<RenewalStatus> RenewalStatuses::parse(std::string_view text) {
    for (const auto& s : kStatuses) {
        if (text == s.canonical) return s.status;
        if (s.legacy && text == s.legacy) return s.status;
    }
    return std::nullopt;
}

const char* RenewalStatuses::canonical(RenewalStatus s) { return info(s).canonical; }

// {queued, closed} gives 'queued', 'in_progress', 'closed', 'completed', so rows stored under the
// second text are matched too. An empty list gives empty text, which PostgreSQL rejects inside IN
// ().
std::string RenewalStatuses::sql_list(const std::vector<RenewalStatus>& statuses) {
    std::string out;
    auto add = [&](const char* text) {
        if (!out.empty()) out += ", ";
        out += '\'';
        out += text;
        out += '\'';
    };
    for (auto s : statuses) {
        add(info(s).canonical);
        if (info(s).legacy) add(info(s).legacy);
    }
    return out;
}

std::string canonical_renewal_status(std::string_view text) {
    auto s = RenewalStatuses::parse(text);
    return s ? info(*s).canonical : std::string(text);
}

bool can_transition_renewal(std::string_view from, std::string_view to) {
    // A repeated write of the same status passes before any parsing, even for closed, cancelled or
    // an unknown text.
    if (from == to) return true;
    auto f = parse_canonical(from);
    if (!f) return true;  // a status we cannot read never blocks a write
    auto t = parse_canonical(to);
    // Once the from-status is known, an unknown target is refused, so a misspelt target does not
    // pass.
    if (!t) return false;
    for (auto allowed : allowed_targets(*f))
        if (allowed == *t) return true;
    return false;
}

core::Error renewal_disallow_transition_error(std::string_view from, std::string_view to) {
    return core::conflict("illegal renewal transition: '" + std::string(from) + "' -> '" +
                          std::string(to) + "'");
}

core::Error renewal_not_found_error(std::string_view id) {
    return core::not_found("renewal not found: " + std::string(id));
}

StatusSql::StatusSql(std::vector<RenewalStatus> statuses)
    : text_(RenewalStatuses::sql_list(statuses)) {}

std::ostream& operator<<(std::ostream& out, const StatusSql& s) { return out << s.text(); }
std::string operator+(const std::string& a, const StatusSql& b) { return a + b.text(); }
std::string operator+(const StatusSql& a, const std::string& b) { return a.text() + b; }

// The function-local static is built on the first call, with thread-safe initialisation, so static
// data in other files cannot meet it unbuilt.
const StatusSql& ACTIVE_STATUS_SQL() {
    using S = RenewalStatus;
    static const StatusSql s(
        {S::pending, S::queued, S::issued, S::installed, S::verified, S::action_needed});
    return s;
}
const StatusSql& CLOSED_STATUS_SQL() {
    static const StatusSql s({RenewalStatus::closed});
    return s;
}
const StatusSql& SETTLED_STATUS_SQL() {
    static const StatusSql s({RenewalStatus::verified, RenewalStatus::closed});
    return s;
}
const StatusSql& FAILURE_STATUS_SQL() {
    using S = RenewalStatus;
    static const StatusSql s({S::rolled_back, S::failed, S::timed_out});
    return s;
}
const StatusSql& VERIFIED_CLOSE_EXIT_SQL() {
    static const StatusSql s({RenewalStatus::failed, RenewalStatus::timed_out});
    return s;
}

std::string parse_uuid_as(std::string_view text, std::string_view context) {
    std::string reason;
    auto id = core::parse_uuid_any(text, &reason);
    if (!id) throw core::bad_request(reason).with_context(std::string(context) + std::string(text));
    return *id;
}

std::string parse_command_id(std::string_view text) {
    return parse_uuid_as(text, "invalid command id (not a uuid): ");
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
    auto trimmed = store_support::trim(text);
    std::string_view body = trimmed;
    // The prefix goes first because the filter below would keep its a, 2, 5 and 6 as digits.
    // "SHA256:AB:cd" loses seven characters, then the colon, and gives "abcd".
    if (body.size() >= 7 && core::ascii_lower(std::string(body.substr(0, 7))) == "sha256:")
        body.remove_prefix(7);
    std::string out;
    for (unsigned char c : body)
        if (std::isxdigit(c)) out += static_cast<char>(std::tolower(c));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace db::renewals
