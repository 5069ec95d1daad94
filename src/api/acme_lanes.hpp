#pragma once
// The ACME DNS-01 lanes for a Vesko's CSR: the shared checks (eligibility
// for a public CA, the governing account, the predecessor's ARI id), the
// on-demand order run through the Ostrel's DNS provider, and the manual
// start that answers with the TXT records to publish.
//
// An on-demand order holds its account's lock through up to 35 s of
// propagation and the order polls; requests for these verbs therefore run
// on the long-wait pool, queued per account, never on the pool serving HTTP
// and intake.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acme/config_source.hpp"
#include "api/agent_commands.hpp"
#include "db/base/pool.hpp"

namespace api::agent_commands {

// The allowlist as read, or the refusal text. Names of managed host names
// are added to the list first.
std::variant<std::vector<std::string>, std::string> ensure_public_acme_eligible(
    const CsrContext& ctx);

// The client of the profile the payload's `profile_id` names (a JSON string
// only), else of the first name's profile, else the default account.
std::variant<std::shared_ptr<acme::SharedAcmeClient>, std::string> resolve_acme_client(
    const CsrContext& ctx);

// The ARI id of the certificate the command's renewal replaces, only when
// the Ostrel can prove it issued that certificate itself.
std::optional<std::string> resolve_predecessor_ari(db::Pool& pool,
                                                   const core::CommandId& command_id,
                                                   const std::vector<std::string>& domains);

// The payload's `profile_id` when it is a JSON string.
std::optional<std::string> payload_profile_id(const nlohmann::json& payload);

namespace acme_orders {
// Whether a CSR of this verb runs an ACME order (and so may wait long).
bool runs_order(const std::string& verb);
// The queue an order for this CSR takes its turn in: the account that will
// order it (the one whose lock the order holds).
std::string queue_of(const CsrContext& ctx);
// Runs fn on the long-wait pool after the earlier orders of its queue; an
// order waiting for its account holds no thread.
void post(const std::string& queue, std::function<void()> fn);
}  // namespace acme_orders

}  // namespace api::agent_commands
