#pragma once
// The mcp-token subcommand: mint, list and revoke MCP bearer tokens from
// the command line, through the same mint path as the Access page.
#include <ostream>

#include "runtime/cli.hpp"
#include "db/base/pool.hpp"

namespace mcp {

// The exit status: 0, or 1 for a revocation of an unknown id.
int run_mcp_token(db::Pool& pool, const cli::McpTokenArgs& args, std::ostream& out,
                  std::ostream& err);

}  // namespace mcp
