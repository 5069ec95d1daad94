#include "mcp/auth.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/auth/mcp_tokens.hpp"

namespace mcp::auth {
namespace {

bool printable_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

// The raw token of a "Bearer <token>" value; none when malformed or empty.
std::optional<std::string> bearer_token(const http::Headers& headers) {
    const auto value = headers.get("Authorization");
    if (!value || !printable_or_tab(*value)) return std::nullopt;
    constexpr std::string_view kScheme = "Bearer ";
    if (!std::string_view(*value).starts_with(kScheme)) return std::nullopt;
    std::string token = core::trim(std::string_view(*value).substr(kScheme.size()));
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace

std::optional<McpIdentity> authenticate(AppState& state, const http::Headers& headers) {
    const auto raw = bearer_token(headers);
    if (!raw) return std::nullopt;
    // A failed lookup or stamp is the server's fault, not the caller's: it
    // goes up to the token check, which answers 503 and logs it.
    const auto found =
        db::mcp_tokens::verify_mcp_token(*state.pool, ::enrollment::hash_token(*raw));
    if (!found) return std::nullopt;
    const auto& [token, first_use] = *found;
    return McpIdentity{core::ascii_lower(token.id), token.scope, token.label, first_use,
                       token.minter_role};
}

std::string McpIdentity::acting_role() const {
    const std::string own = scope == "act" ? "admin" : "auditor";
    if (!minter_role || ::auth::capabilities::role_within(own, *minter_role)) return own;
    if (::auth::capabilities::role_within(*minter_role, own)) return *minter_role;
    // Neither within the other: only what both grant would do, and no role
    // is that; the token acts with none.
    return std::string();
}

bool McpIdentity::may(::auth::Capability capability) const {
    return ::auth::capabilities::role_grants(acting_role(), capability);
}

}  // namespace mcp::auth
