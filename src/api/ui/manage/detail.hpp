#pragma once
// The endpoint drawer of the Manage page: one endpoint's state, its Next
// action card, row actions and offers, its certificates, replicas and
// covered endpoints. Reads only; a failed secondary read is named in
// `read_failures` and its fact takes its default.
//
// Threading: the two groups of five independent reads run side by side on
// services::long_ops, each on its own pooled connection; the calling thread
// only waits for them.
#include <exception>
#include <string>
#include <vector>

#include "dto/manage_view.hpp"
#include "runtime/app_state.hpp"
#include "core/time.hpp"
#include "db/base/pool.hpp"
#include "http/message.hpp"

namespace api::ui::manage {

// The WARN line of a failed read: its label and the whole error chain.
void log_read_failure(const char* label, const std::exception& error);

// The degrade rule: the read's value, or (logged, label appended) `fallback`.
template <class T, class F>
T read_or(std::vector<std::string>& failures, const char* label, F&& read, T fallback) {
    try {
        return read();
    } catch (const std::exception& e) {
        log_read_failure(label, e);
        failures.emplace_back(label);
        return fallback;
    }
}

// The watched hosts below a wildcard name ("*.zone"), for its drawer; empty
// on any failure.
std::vector<dto::WildcardHost> wildcard_covered_hosts(db::Pool& pool, const std::string& hostname);

// 404 "no fleet asset <id>" when the id names none; a failed asset or
// hostname record read throws (answered 500).
struct EstateSnapshot;
// With the kept estate, the endpoint's renewal group and the group's rows
// are taken from memory instead of read.
dto::RowDetail build_row_detail(db::Pool& pool, const std::string& fleet_id, core::TimePoint now,
                                const EstateSnapshot* estate = nullptr);

http::Response row_detail(AppState& state, http::Request& req);

}  // namespace api::ui::manage
