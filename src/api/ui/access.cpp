/*
 * Answers the Access page's two requests: one lists users and MCP tokens, the other carries out a
 * change. access_action() parses the body into a variant of action types, checks the capability,
 * and std::visit picks the run() overload for the type, so a new action type needs its own
 * overload to compile. The overloads refuse by throwing core::Error, which the two entry points
 * turn into responses. Changes go to the store first; audit entries and the ending of live streams
 * follow once the store has accepted them.
 */
#include "api/ui/access.hpp"

#include "core/encoding.hpp"

#include <nlohmann/json.hpp>

#include "api/ui/access_dto.hpp"
#include "api/ui/authorization.hpp"
#include "auth/capabilities.hpp"
#include "auth/extract.hpp"
#include "auth/live_streams.hpp"
#include "auth/password.hpp"
#include "core/text.hpp"
#include "db/auth/auth.hpp"
#include "db/auth/auth_audit.hpp"
#include "db/auth/mcp_tokens.hpp"
#include "http/body.hpp"
#include "http/envelope.hpp"

namespace api::ui::access {
namespace {

using ::auth::Capability;
using nlohmann::ordered_json;

// An absent value is sent as an explicit null, so the key is there in each entry of the page.
ordered_json opt(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

http::Response ok() {
    ordered_json body;
    body["status"] = "ok";
    return http::Response::json(200, body);
}

// Runs a store call; a failure answers 500 with `context` (logged).
template <class F>
auto step(const char* context, F&& fn) {
    // Errors of a kind other than internal pass unchanged, so a refusal thrown inside `fn`, such
    // as the one for a short password, keeps its own status. Internal ones and foreign exceptions
    // are rebuilt with the context attached.
    try {
        return fn();
    } catch (const core::Error& e) {
        if (e.kind() != core::ErrorKind::internal) throw;
        throw core::Error(e.what()).with_context(context);
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context(context);
    }
}

const std::string& checked_password(const std::string& password) {
    // Seven bytes are refused, eight pass. Returns its own argument so that the check can sit
    // inside the hashing call; the string must outlive that use.
    if (password.size() < 8) throw core::bad_request("Password must be at least 8 characters");
    return password;
}

http::Response error_response(const core::Error& e) {
    return http::ApiError::from_error(e).to_response();
}

// The name is trimmed before it is measured and stored, so one made of spaces counts as empty. The
// role decides what is stored as the password: an operator gets the no-login marker and any
// password sent is ignored, an admin gets a hash of a checked one.
http::Response run(AppState& state, const ::auth::AuthContext&, const dto::CreateUser& a) {
    const auto username = core::trim(a.username);
    const auto& password = a.password;
    const auto& role = a.role;
    if (username.empty() || username.size() > 128)
        throw core::bad_request("Username must be 1-128 characters");
    std::string stored;
    if (role == "operator") {
        stored = std::string(::auth::password::kNoLogin);
    } else if (role == "admin") {
        stored = step("hash_password", [&] {
            return state.password_hasher->hash_password(checked_password(password));
        });
    } else {
        throw core::bad_request("Role must be admin or operator");
    }
    // A taken name is recognised by the store's conflict rather than by a lookup beforehand, so
    // two requests for the same name at once are settled by the store.
    try {
        db::auth::create_user_with_role(*state.pool, username, stored, role, std::nullopt);
    } catch (const core::Error& e) {
        if (e.kind() == core::ErrorKind::conflict)
            throw core::conflict("A user with that username already exists");
        throw core::Error(e.what()).with_context("create_user_with_role");
    }
    return ok();
}

http::Response run(AppState& state, const ::auth::AuthContext&, const dto::ResetPassword& a) {
    const auto& user_id = a.user_id;
    const auto& password = a.password;
    // Looked up before hashing, so an unknown id answers 404 even when the password is too short
    // too, and no hash is computed for it.
    const auto user =
        step("get_user_by_id", [&] { return db::auth::get_user_by_id(*state.pool, user_id); });
    if (!user) throw core::not_found("User not found");
    const auto stored = step("hash_password", [&] {
        return state.password_hasher->hash_password(checked_password(password));
    });
    step("reset_password", [&] { db::auth::reset_password(*state.pool, user_id, stored); });
    // Runs only once the new password is stored; if a step above throws, the user's streams are
    // left alone. `live_streams` may be null.
    if (state.live_streams) state.live_streams->end_user(user_id);
    return ok();
}

http::Response run(AppState& state, const ::auth::AuthContext& ctx, const dto::DeleteUser& a) {
    const auto& user_id = a.user_id;
    // Applies when the caller is a user; for another kind of caller as_user() gives null and the
    // check is skipped.
    if (const auto* u = ctx.as_user(); u && u->user_id == user_id)
        throw core::conflict("You cannot delete your own account");
    // Filled by the store call with the ids of the tokens revoked along with the account; each
    // gets an audit entry of its own below, so two tokens give two entries.
    std::vector<std::string> revoked;
    const auto outcome = step("delete_user", [&] {
        return db::auth::delete_user_keeping_super_admin(*state.pool, user_id, &revoked);
    });
    // Both refusals throw, so the audit entries and the ending of streams below are reached only
    // for an account that was deleted.
    switch (outcome) {
        case db::auth::DeleteUserOutcome::not_found:
            throw core::not_found("User not found");
        case db::auth::DeleteUserOutcome::last_super_admin:
            throw core::conflict("You cannot delete the last super administrator");
        case db::auth::DeleteUserOutcome::deleted:
            break;
    }
    for (const auto& id : revoked)
        db::auth::write_audit(
            *state.pool, "mcp_token_revoked", ctx.actor().value_or(""), id,
            "MCP token " + id + " revoked with the account of its minter (user " + user_id + ")");
    if (state.live_streams) state.live_streams->end_user(user_id);
    return ok();
}

http::Response run(AppState& state, const ::auth::AuthContext& ctx, const dto::CreateMcpToken& a) {
    const auto& days = a.expires_in_days;
    // Null when the caller is not a user; the token is then minted without an owning user id.
    // Without `expires_in_days` the store gets no lifetime and the choice is left to it.
    const auto* user = ctx.as_user();
    const auto minted = db::mcp_tokens::mint_mcp_token(
        *state.pool, ctx.actor().value_or("user:?"), "the Access page", a.label, a.scope,
        days ? std::optional<std::int64_t>(*days) : std::nullopt,
        user ? std::optional<std::string>(user->user_id) : std::nullopt);
    ordered_json out;
    out["id"] = minted.id;
    out["label"] = minted.label;
    out["scope"] = minted.scope;
    out["expires_at"] = minted.expires_at;
    // The page's token list does not include this value, so the caller has to take it from this
    // answer.
    out["token"] = minted.token;
    return http::Response::json(200, out);
}

http::Response run(AppState& state, const ::auth::AuthContext& ctx, const dto::RevokeMcpToken& a) {
    // The canonical lower-case form, however the id was typed, so the audit
    // record names the token as the page lists it.
    const std::string id = core::parse_uuid(a.id).value_or(a.id);
    bool changed = false;
    try {
        changed = db::mcp_tokens::revoke_mcp_token(*state.pool, id);
    } catch (const core::Error& e) {
        // Text that is no UUID was passed on as typed; the store's refusal of it is reworded here
        // for the page.
        if (e.kind() == core::ErrorKind::bad_request)
            throw core::bad_request("invalid mcp token id");
        throw core::Error(e.what()).with_context("revoke_mcp_token");
    }
    // False from the store means nothing was revoked: the answer is 404 and no audit entry is
    // written.
    if (!changed) throw core::not_found("no such MCP token");
    db::auth::write_audit(*state.pool, "mcp_token_revoked", ctx.actor().value_or(""), id,
                          "MCP token " + id + " revoked from the Access page");
    return ok();
}

}  // namespace

http::Response access_page(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, Capability::access_dashboard);
        // Only tells the page what to offer. access_action() checks the same capability itself, so
        // a caller who ignores this flag is still refused.
        const bool can_manage = ctx.has_capability(Capability::manage_users);
        const auto users = step("list_users", [&] { return db::auth::list_users(*state.pool); });
        const auto tokens =
            step("list_mcp_tokens", [&] { return db::mcp_tokens::list_mcp_tokens(*state.pool); });

        ordered_json page;
        page["users"] = ordered_json::array();
        for (const auto& u : users) {
            ordered_json j;
            j["id"] = u.id;
            j["username"] = u.username;
            j["role"] = u.role;
            j["last_login"] = opt(u.last_login_at);
            page["users"].push_back(j);
        }
        page["can_manage_users"] = can_manage;
        page["mcp_tokens"] = ordered_json::array();
        for (const auto& t : tokens) {
            ordered_json j;
            j["id"] = t.id;
            j["label"] = t.label;
            j["scope"] = t.scope;
            j["expires_at"] = t.expires_at;
            j["created_at"] = t.created_at;
            j["last_used_at"] = opt(t.last_used_at);
            // The page learns whether a token is revoked, not when; revoked tokens that the store
            // returns stay in the list.
            j["revoked"] = t.revoked_at.has_value();
            j["minted_by"] = opt(t.minted_by);
            page["mcp_tokens"].push_back(j);
        }
        return http::Response::json(200, page);
    } catch (const core::Error& e) {
        return error_response(e);
    }
}

http::Response access_action(AppState& state, http::Request& req) {
    try {
        // The body is read first, so an unreadable one answers 400 before the gate.
        const auto action = http::read_small_json<dto::AccessAction>(req);
        const auto ctx = ::auth::extract_auth_context(state, req);
        // One gate for all actions: the run() overloads do not check the capability again, so they
        // must be reached through here.
        authorization::require_capability(ctx, Capability::manage_users);
        return std::visit([&](const auto& a) { return run(state, ctx, a); }, action);
    } catch (const http::ApiError& e) {
        return e.to_response();
    } catch (const core::Error& e) {
        return error_response(e);
    }
}

}  // namespace api::ui::access
