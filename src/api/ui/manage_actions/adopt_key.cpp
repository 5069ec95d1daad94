// adopt_key: the endpoint's Vesko is asked to adopt the private key it
// already serves, so later renewals can keep it.
#include "api/ui/manage_actions/adoption.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/holder.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/text.hpp"
#include "services/commands.hpp"

namespace api::ui::manage_actions {

// The subject of the certificate the newest identified scan saw, when it is
// one of that certificate's SANs; else the host name as given.
std::string adopt_key_primary_domain(db::Pool& pool, const std::string& hostname) {
    try {
        const auto host = core::normalize_hostname(hostname);
        auto row = pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT ci.subject, ci.sans FROM scans sc"
                " JOIN cert_identities ci ON ci.fingerprint_sha256 ="
                "   'sha256:' || (cert_info_json(sc.cert_info)->>'fingerprint_sha256')"
                " WHERE lower(sc.hostname) = $1 AND cert_info_json(sc.cert_info) IS NOT NULL"
                " ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1",
                host);
        });
        if (row.empty()) return hostname;
        const auto subject = core::normalize_hostname(row[0][0].c_str());
        if (subject.empty() || row[0][1].is_null()) return hostname;
        const auto sans = nlohmann::json::parse(row[0][1].c_str(), nullptr, false);
        if (!sans.is_array()) return hostname;
        for (const auto& s : sans)
            if (s.is_string() && core::ascii_lower(s.get<std::string>()) == subject) return subject;
    } catch (const std::exception&) {
    }
    return hostname;
}

ActionResult run_arm(const ActionContext& ctx, const ma::AdoptKey&) {
    const auto& host = ctx.asset.hostname;
    std::optional<core::AgentId> agent;
    drop_failure([&] { agent = endpoint_agent(ctx); });
    if (!agent) {
        command_refusal(ctx, "adopt_key", "no_agent", "no active Vesko agent for endpoint");
        throw refusal(409, "no active Vesko agent found for this endpoint", "no_agent");
    }
    wire::command::v1::AdoptKey cmd;
    cmd.primary_domain = adopt_key_primary_domain(ctx.pool, host);
    cmd.port = (ctx.asset.port < 0 || ctx.asset.port > 65535)
                   ? 443
                   : static_cast<std::uint16_t>(ctx.asset.port);
    cmd.source_key_path = "";
    try {
        services::commands::dispatch(ctx.state, *agent, std::move(cmd));
    } catch (const std::exception& e) {
        const auto failure = core::outermost_message(e);
        command_refusal(ctx, "adopt_key", "dispatch_failed", failure);
        throw http::ApiError::from_error(core::Error("adopt key dispatch failed: " + failure));
    }
    audit(ctx, "key_reuse_adopted",
          {{"agent_id", *agent}, {"hostname", host}, {"port", ctx.asset.port}});
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Renewal,
                   "Key adoption requested for " + ticked(host) +
                       " - the Vesko will verify the served key before adopting it",
                   std::nullopt);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
