/*
 * Serves the certificate profile registry: profiles are rows reached through `db::profiles`, and
 * the list answer adds the built-in defaults beneath them. A write goes from JSON body to
 * `validate_profile`, then to the upsert with the optional algorithm and key policy filled in, and
 * only then to the audit log. A delete is audited only when a row was really removed. Database
 * exceptions are logged with their text, while the client gets a generic 500. The handlers share
 * no mutable state of their own, just the pool in `AppState` and the constant name lists.
 */
#include "api/admin/profiles.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "auth/extract.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/profiles.hpp"
#include "http/body.hpp"

namespace api::admin {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::api::admin";
constexpr const char* kDefaultAlgorithm = "EcdsaP256";
// These two defaults fill in omitted fields in both validation and storage, and the built-in list
// shows them too. Each must stay in its list below, or a request that omits the field would be
// refused.
constexpr const char* kDefaultKeyReuse = "generate_new";

using Names = std::vector<std::string_view>;
// The views point at string literals, so they stay valid for the whole run. Matching is exact and
// case-sensitive: "EcdsaP256" passes, "ecdsap256" does not.
const Names kIdentityTypes = {"agent", "service", "user", "app"};
const Names kUsages = {"client_mtls", "server_tls", "mtls_both"};
const Names kAlgorithms = {"EcdsaP256", "EcdsaP384"};
const Names kKeyReuse = {"generate_new", "reuse_existing"};

bool one_of(const Names& names, const std::string& value) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

// ["a", "b"]
std::string quoted_list(const Names& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        s += (i ? ", \"" : "\"") + std::string(names[i]) + "\"";
    return s + "]";
}

// With field "usage" and value "web" this gives: invalid usage 'web' - must be one of
// ["client_mtls", "server_tls", "mtls_both"].
std::string invalid(const char* field, const std::string& value, const Names& names) {
    return std::string("invalid ") + field + " '" + value + "' - must be one of " +
           quoted_list(names);
}

http::Response error(unsigned status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

void log_failure(std::string_view message, const std::string& id, const std::exception& e) {
    logging::error(kLog, message, {{"profile_id", id}, {"error", core::outermost_message(e)}});
}

nlohmann::json registry_json(const db::profiles::ProfileRow& row) {
    // `source` tells a stored row from a built-in entry, which carries "default" under the same
    // key.
    auto j = row.serialize();
    j["source"] = "registry";
    return j;
}

// The actor text, empty when the caller has none; audit writes are fire and forget.
void audit(AppState& state, const http::Request& req, const std::string& event,
           const std::string& id, const std::optional<std::string>& detail) {
    // Reading the caller's identity sits inside the try as well, so a failure there also costs
    // only the audit row. The change is already stored by now and its answer must not turn into an
    // error.
    try {
        const auto actor = ::auth::extract_auth_context(state, req).actor().value_or("");
        db::audit::insert_audit(*state.pool, event, actor, id, detail, "v2");
    } catch (const std::exception&) {
    }
}

}  // namespace

const json::Record<ProfileRequest>& json_description(json::tag<ProfileRequest>) {
    // Built once on the first call and shared by reference afterwards; initialising a
    // function-local static is thread-safe.
    static const auto d = json::Record<ProfileRequest>("ProfileRequest")
                              .field("identity_type", &ProfileRequest::identity_type)
                              .field("environment", &ProfileRequest::environment)
                              .field("usage", &ProfileRequest::usage)
                              .optional("algorithm", &ProfileRequest::algorithm)
                              .field("validity_days", &ProfileRequest::validity_days)
                              .optional("key_reuse_policy", &ProfileRequest::key_reuse_policy)
                              .optional("description", &ProfileRequest::description);
    return d;
}

// Checks run in a fixed order and stop at the first failure, so a request with a bad usage and a
// bad algorithm hears only about the usage.
std::optional<std::string> validate_profile(const ProfileRequest& p) {
    if (!one_of(kIdentityTypes, p.identity_type))
        return invalid("identity_type", p.identity_type, kIdentityTypes);
    if (!one_of(kUsages, p.usage)) return invalid("usage", p.usage, kUsages);
    if (p.environment.empty()) return "environment must not be empty";
    // Both ends are allowed: 1 and 1095 pass, 0 and 1096 fail. The struct's initial value of 0 is
    // therefore refused too.
    if (p.validity_days < 1 || p.validity_days > 1095)
        return "validity_days " + std::to_string(p.validity_days) + " out of range [1, 1095]";
    // An omitted algorithm is checked as its default, the same value `put_profile` stores.
    const auto algorithm = p.algorithm.value_or(kDefaultAlgorithm);
    if (!one_of(kAlgorithms, algorithm)) return invalid("algorithm", algorithm, kAlgorithms);
    const auto reuse = p.key_reuse_policy.value_or(kDefaultKeyReuse);
    if (!one_of(kKeyReuse, reuse)) return invalid("key_reuse_policy", reuse, kKeyReuse);
    return std::nullopt;
}

nlohmann::json hardcoded_defaults() {
    struct Default {
        const char* identity_type;
        const char* environment;
        const char* usage;
        int validity_days;
    };
    // The triple of identity type, environment and usage is the key `list_profiles` compares, so
    // each row here needs a triple of its own. "*" is compared as plain text there.
    static constexpr Default kDefaults[] = {
        {"agent", "production", "client_mtls", 47},   {"agent", "staging", "client_mtls", 90},
        {"agent", "development", "client_mtls", 365}, {"user", "production", "client_mtls", 90},
        {"user", "staging", "client_mtls", 180},      {"user", "development", "client_mtls", 365},
        {"service", "*", "server_tls", 47},           {"app", "*", "mtls_both", 47},
    };
    auto list = nlohmann::json::array();
    // These entries have no id, so `get_profile` and `delete_profile` cannot address them.
    for (const auto& d : kDefaults)
        list.push_back({{"identity_type", d.identity_type},
                        {"environment", d.environment},
                        {"usage", d.usage},
                        {"algorithm", kDefaultAlgorithm},
                        {"validity_days", d.validity_days},
                        {"key_reuse_policy", kDefaultKeyReuse},
                        {"source", "default"}});
    return list;
}

http::Response list_profiles(AppState& state, const http::Request&) {
    std::vector<db::profiles::ProfileRow> rows;
    try {
        rows = db::profiles::list_profiles(*state.pool);
    } catch (const std::exception& e) {
        logging::error(kLog, "profile list query failed", {{"error", e.what()}});
        // The failure answer keeps the `profiles` and `count` keys of the success answer, so a
        // client can read both in the same way.
        return http::Response::json(500, nlohmann::json{{"profiles", nlohmann::json::array()},
                                                        {"count", 0},
                                                        {"error", "internal server error"}});
    }
    auto list = nlohmann::json::array();
    for (const auto& row : rows) list.push_back(registry_json(row));
    // The number of stored rows is fixed before any default is appended, so that defaults are
    // compared with stored rows only.
    const auto stored = list.size();
    for (auto& d : hardcoded_defaults()) {
        const bool hidden = std::any_of(
            list.begin(), list.begin() + static_cast<long>(stored), [&](const nlohmann::json& p) {
                return p["identity_type"] == d["identity_type"] &&
                       p["environment"] == d["environment"] && p["usage"] == d["usage"];
            });
        if (!hidden) list.push_back(std::move(d));
    }
    // Read before `list` is moved into the answer. Three stored rows, one of them
    // agent/production/client_mtls, give 3 + 7 = 10.
    const auto count = list.size();
    return http::Response::json(200,
                                nlohmann::json{{"profiles", std::move(list)}, {"count", count}});
}

http::Response get_profile(AppState& state, const http::Request& req) {
    const auto id = req.param("id");
    try {
        // Only stored rows are searched; an id that matches none is a 404, not an error in the
        // log.
        const auto row = db::profiles::get_profile_by_id(*state.pool, id);
        if (!row) return error(404, "profile not found");
        return http::Response::json(200, registry_json(*row));
    } catch (const std::exception& e) {
        log_failure("get profile failed", id, e);
        return error(500, "internal server error");
    }
}

http::Response put_profile(AppState& state, const http::Request& req) {
    const auto id = req.param("id");
    ProfileRequest p;
    try {
        p = http::read_json<ProfileRequest>(req);
    } catch (const http::ApiError& e) {
        // A body that cannot be read is answered as plain text with the reader's own status,
        // unlike the JSON errors further down.
        return http::Response::text(e.status, e.message);
    }
    if (const auto message = validate_profile(p)) return error(400, *message);
    const auto algorithm = p.algorithm.value_or(kDefaultAlgorithm);
    try {
        // The defaults are written out as values, so a stored profile keeps its algorithm and key
        // policy even if the constants change later.
        db::profiles::upsert_profile(*state.pool, id, p.identity_type, p.environment, p.usage,
                                     algorithm, p.validity_days,
                                     p.key_reuse_policy.value_or(kDefaultKeyReuse), p.description);
    } catch (const std::exception& e) {
        log_failure("upsert profile failed", id, e);
        return error(500, "internal server error");
    }
    // The detail records the algorithm as stored, also when the caller left it out.
    audit(state, req, "profile_updated", id,
          nlohmann::json{{"algorithm", algorithm},
                         {"environment", p.environment},
                         {"identity_type", p.identity_type},
                         {"usage", p.usage},
                         {"validity_days", p.validity_days}}
              .dump());
    return http::Response::json(200, nlohmann::json{{"id", id}, {"status", "ok"}});
}

http::Response delete_profile(AppState& state, const http::Request& req) {
    const auto id = req.param("id");
    bool removed = false;
    try {
        removed = db::profiles::delete_profile(*state.pool, id);
    } catch (const std::exception& e) {
        log_failure("delete profile failed", id, e);
        return error(500, "internal server error");
    }
    // Deleting the same id again lands here and writes no audit row. Once a stored profile is
    // gone, a default with the same triple shows up in the list again.
    if (!removed) return error(404, "profile not found");
    audit(state, req, "profile_deleted", id, std::nullopt);
    return http::Response::json(200, nlohmann::json{{"id", id}, {"status", "deleted"}});
}

}  // namespace api::admin
