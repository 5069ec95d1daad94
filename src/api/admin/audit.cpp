/*
 * Turns a query string into a filtered, capped read of the audit log and answers it as JSON. The
 * query is parsed first, then the rows are fetched from the pool, and each row becomes one JSON
 * object. Bad input travels as an http::ApiError and ends as plain text with that error's status,
 * while a failure in the database step ends as a 500 whose body keeps the shape of a normal
 * answer.
 */
#include "api/admin/audit.hpp"

#include <algorithm>

#include "runtime/config.hpp"
#include "core/logging.hpp"
#include "http/envelope.hpp"
#include "http/query.hpp"

namespace api::admin {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::api::admin";

// Both branches are spelled as json because the conditional operator needs one common type.
nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

AuditQuery read_audit_query(std::string_view query) {
    static const auto record =
        http::QueryRecord().param("event_type").param("actor").param("limit").ignore_unknown();
    const auto params = record.read(query);
    AuditQuery q{params.get("event_type"), params.get("actor"), std::nullopt};
    if (const auto limit = params.get("limit")) {
        // An unparsable text and a negative number both end as an empty q.limit, so "abc" and "-5"
        // get the same message, while "0" passes as a real limit.
        q.limit = config::parse_i64_strict(*limit);
        // A count of rows: a negative one is no number of rows at all.
        if (q.limit && *q.limit < 0) q.limit.reset();
        if (!q.limit) {
            const char* why = limit->empty() ? "cannot parse integer from empty string"
                                             : "invalid digit found in string";
            throw http::ApiError::bad_request(std::string(http::kQueryErrorPrefix) +
                                              "limit: " + why);
        }
    }
    return q;
}

std::int64_t effective_audit_limit(std::optional<std::int64_t> limit) {
    // The template argument is explicit because the literal 10000 is an int and deduction would
    // fail; 50000 becomes 10000, 250 stays 250.
    return limit ? std::min<std::int64_t>(*limit, 10000) : 1000;
}

nlohmann::json audit_row_json(const db::audit::AuditLogRow& row) {
    return {{"id", row.id},
            {"event_type", row.event_type},
            {"actor", opt_json(row.actor)},
            {"target_id", opt_json(row.target_id)},
            {"detail", opt_json(row.detail)},
            {"created_at", row.created_at},
            {"policy_version", opt_json(row.policy_version)},
            {"cert_serial", opt_json(row.cert_serial)},
            {"identity_id", opt_json(row.identity_id)},
            {"profile_version", opt_json(row.profile_version)},
            {"binding_id", opt_json(row.binding_id)}};
}

http::Response list_audit(AppState& state, const http::Request& req) {
    AuditQuery q;
    try {
        q = read_audit_query(req.query);
    } catch (const http::ApiError& e) {
        return http::Response::text(e.status, e.message);
    }
    try {
        const auto rows = db::audit::list_audit_log(*state.pool, q.event_type, q.actor,
                                                    effective_audit_limit(q.limit));
        auto list = nlohmann::json::array();
        for (const auto& row : rows) list.push_back(audit_row_json(row));
        // Taken before the list is moved into the body, since a moved-from list no longer has a
        // dependable size. It counts the rows returned, not all that match.
        const auto count = list.size();
        return http::Response::json(
            200, nlohmann::json{{"audit_log", std::move(list)}, {"count", count}});
    } catch (const std::exception& e) {
        // A failure is an error, not an empty log; the members stay for
        // clients that read them.
        logging::error(kLog, "audit log query failed", {{"error", e.what()}});
        return http::Response::json(500, nlohmann::json{{"audit_log", nlohmann::json::array()},
                                                        {"count", 0},
                                                        {"error", "internal server error"}});
    }
}

}  // namespace api::admin
