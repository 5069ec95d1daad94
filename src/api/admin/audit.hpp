#pragma once
// GET /api/admin/audit: the audit log, newest first, with two filters.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "db/auth/audit.hpp"
#include "http/message.hpp"

namespace api::admin {

struct AuditQuery {
    std::optional<std::string> event_type;
    std::optional<std::string> actor;
    std::optional<std::int64_t> limit;
};

// The query string as the listing reads it: each parameter at most once, a
// `limit` that is a signed integer; other names are ignored. Throws
// http::ApiError (400) with the reader's message.
AuditQuery read_audit_query(std::string_view query);

// 1000 when absent, else at most 10000; no lower bound.
std::int64_t effective_audit_limit(std::optional<std::int64_t> limit);

// The eleven keys of one row, absent values as null.
nlohmann::json audit_row_json(const db::audit::AuditLogRow& row);

// A refused query string answers 400 in plain text.
http::Response list_audit(AppState& state, const http::Request& req);

}  // namespace api::admin
