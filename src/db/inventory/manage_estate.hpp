#pragma once
// The reads that keep the Manage estate model current: the service rows of
// a few hosts (the same rows the whole read gives them), the hosts a batch
// of change tokens stands for, and the instants at which time alone changes
// a row. Tokens are those the tables' triggers announce on kChannel.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"
#include "db/inventory/manage_rows.hpp"

namespace db::manage_estate {

inline constexpr const char* kChannel = "manage_estate";
// The token that means every row may have changed.
inline constexpr const char* kEverything = "*";

// Adds the tokens of one notification's payload, one a line, to `into`.
inline void split_tokens(std::string_view payload, std::vector<std::string>& into) {
    std::size_t start = 0;
    while (start <= payload.size()) {
        auto end = payload.find('\n', start);
        if (end == std::string_view::npos) end = payload.size();
        if (end > start) into.emplace_back(payload.substr(start, end - start));
        start = end + 1;
    }
}

// The rows of the named hosts (canonical names), in the whole read's order,
// without their group state; hosts without a record are absent.
std::vector<inventory::ManageServiceRow> read_rows(Pool& pool,
                                                   const std::vector<std::string>& hosts);

// The name of every host record in the database's order of names: where a
// build cuts the estate into slices for read_rows_between.
std::vector<std::string> all_hosts(Pool& pool);
// The rows of the host records named from `from` (inclusive) up to `to`
// (exclusive; none: to the end) in the database's order, as read_rows gives
// them.
std::vector<inventory::ManageServiceRow> read_rows_between(Pool& pool, const std::string& from,
                                                           const std::optional<std::string>& to);
// The same handed over `batch` rows at a time: the whole result is never held.
void read_rows_between(Pool& pool, const std::string& from, const std::optional<std::string>& to,
                       std::size_t batch,
                       const std::function<void(std::vector<inventory::ManageServiceRow>&&)>& take);

// The canonical host names whose rows the tokens may have changed ("h:"
// names are kept as they are; the others are looked up). Names need not
// have a record.
std::vector<std::string> hosts_of_tokens(Pool& pool, const std::vector<std::string>& tokens);

// The tokens of what the passing of time changes in (from, to], both
// canonical time texts.
std::vector<std::string> time_tokens(Pool& pool, const std::string& from, const std::string& to);
// The first instant after `after` at which time alone changes something.
std::optional<std::string> next_time_event(Pool& pool, const std::string& after);
// The same among the rows the change tokens name: the earlier of it and the
// next instant worked out before the changes is one no later than the next
// instant after them (a changed row's former instant may no longer be one).
std::optional<std::string> next_time_event(Pool& pool, const std::string& after,
                                           const std::vector<std::string>& tokens);

// Tells every model that everything may have changed (after a restore).
void announce_everything(Pool& pool);

}  // namespace db::manage_estate
