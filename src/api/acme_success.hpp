#pragma once
// The end of a successful on-demand ACME order for a Vesko's CSR: the
// certificate is recorded against the command, the renewal moves to issued
// with the issuing account, and the break-glass certificates it supersedes
// are revoked at the built-in CA. Only an unreadable certificate fails;
// every write after that is best effort and never changes the reply.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/agent_commands.hpp"
#include "runtime/app_state.hpp"
#include "db/renewals/renewals.hpp"

namespace api::agent_commands {

// The account that placed the order, as a renewal's metadata keeps it.
using AcmeAccountRef = db::renewals::AcmeAccountRef;

// `cert_pem` is the leaf, `chain_pem` its issuers (may be empty: a stored
// chain of the renewal is then kept).
LaneResult finalize_acme_success(const std::optional<AcmeAccountRef>& account, const CsrContext& ctx,
                                 const std::string& cert_pem, const std::string& chain_pem);

// Revokes (reason "superseded") every unrevoked break-glass certificate
// whose name is one of `domains` (ASCII case aside, no wildcard match).
// The revocation is recorded on a transaction that commits only once the
// CA has revoked, so the CRL and OCSP keep it over a restart and a refusal
// leaves nothing behind. Every outcome is logged, audited or reported as
// activity here.
void revoke_superseded_break_glass(AppState& state, const std::vector<std::string>& domains,
                                   const std::string& acme_serial, const std::string& actor);

}  // namespace api::agent_commands
