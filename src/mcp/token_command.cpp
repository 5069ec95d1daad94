/*
 * Carries out one of three actions on MCP tokens and reports on the given streams: list wins over
 * revoke, and with neither set a token is minted. Exceptions from the database calls are not
 * caught here.
 */
#include "mcp/token_command.hpp"

#include "db/auth/auth_audit.hpp"
#include "db/auth/mcp_tokens.hpp"

namespace mcp {
namespace {

constexpr const char* kActor = "cli:mcp-token";

}  // namespace

int run_mcp_token(db::Pool& pool, const cli::McpTokenArgs& args, std::ostream& out,
                  std::ostream& err) {
    if (args.list) {
        // One line per token, split by tabs, with "-" for a time that is not set.
        for (const auto& t : db::mcp_tokens::list_mcp_tokens(pool))
            out << t.id << '\t' << t.scope << "\texpires=" << t.expires_at
                << "\tcreated=" << t.created_at << "\tlast_used=" << t.last_used_at.value_or("-")
                << "\trevoked=" << t.revoked_at.value_or("-") << '\t' << t.label << '\n';
        out.flush();
        return 0;
    }
    if (args.revoke) {
        const std::string& id = *args.revoke;
        if (!db::mcp_tokens::revoke_mcp_token(pool, id)) {
            err << "no such MCP token" << std::endl;
            return 1;
        }
        // Written only once revoke_mcp_token has returned true, so an unknown id leaves no audit
        // entry from here.
        db::auth::write_audit(pool, "mcp_token_revoked", std::string(kActor), id,
                              "MCP token " + id + " revoked from the CLI");
        out << "MCP token " << id << " revoked" << std::endl;
        return 0;
    }
    const auto minted =
        db::mcp_tokens::mint_mcp_token(pool, kActor, "the CLI", args.label, args.scope, args.days);
    // The raw token alone on the last line, so scripts can take it with tail -n1.
    out << "id: " << minted.id << '\n'
        << "scope: " << minted.scope << '\n'
        << "expires: " << minted.expires_at << '\n'
        << minted.token << std::endl;
    return 0;
}

}  // namespace mcp
