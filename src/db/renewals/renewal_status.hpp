#pragma once
// The renewal status vocabulary, its transition rule, the SQL status lists
// that queries splice into an IN (...) condition, and the pure helpers every
// renewal operation shares (id parsing, fingerprint normalising). Nothing
// here touches the database.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace db::renewals {

enum class RenewalStatus {
    pending,
    queued,
    issued,
    installed,
    verified,
    action_needed,
    rolled_back,
    closed,
    failed,
    timed_out,
    cancelled,
};

struct RenewalStatuses {
    // Exact match of one of the thirteen stored texts ("in_progress" is
    // queued, "completed" is closed); none for anything else.
    static std::optional<RenewalStatus> parse(std::string_view text);
    static const char* canonical(RenewalStatus s);
    // Each status's stored texts quoted and joined with ", ".
    static std::string sql_list(const std::vector<RenewalStatus>& statuses);
};

// The canonical text of a stored status; an unknown text comes back unchanged.
std::string canonical_renewal_status(std::string_view text);
bool can_transition_renewal(std::string_view from, std::string_view to);
core::Error renewal_disallow_transition_error(std::string_view from, std::string_view to);
core::Error renewal_not_found_error(std::string_view id);

// A status list rendered once as SQL text, for `status IN (...)`.
class StatusSql {
  public:
    explicit StatusSql(std::vector<RenewalStatus> statuses);
    const std::string& text() const { return text_; }
    operator const std::string&() const { return text_; }

  private:
    std::string text_;
};
std::ostream& operator<<(std::ostream& out, const StatusSql& s);
std::string operator+(const std::string& a, const StatusSql& b);
std::string operator+(const StatusSql& a, const std::string& b);

// pending, queued, issued, installed, verified, action_needed.
const StatusSql& ACTIVE_STATUS_SQL();
const StatusSql& CLOSED_STATUS_SQL();
// verified, closed.
const StatusSql& SETTLED_STATUS_SQL();
// rolled_back, failed, timed_out.
const StatusSql& FAILURE_STATUS_SQL();
// failed, timed_out: what a verified close may leave.
const StatusSql& VERIFIED_CLOSE_EXIT_SQL();

// A UUID in any standard text form (hyphenated, 32 digits, braces,
// "urn:uuid:"), either letter case; written back lower-case hyphenated.
// Fails with `context` followed by the input, over the parser's reason.
std::string parse_uuid_as(std::string_view text, std::string_view context);
std::string parse_command_id(std::string_view text);

// Trimmed, a "sha256:" prefix in any letter case dropped, only hexadecimal
// digits kept, lower-cased; none when nothing is left.
std::optional<std::string> normalize_fingerprint(std::string_view text);

}  // namespace db::renewals
