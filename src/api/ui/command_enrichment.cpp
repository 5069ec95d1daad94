/*
 * Parses the stored payload for a target and renewal id, and the stored result for an outcome
 * chosen by the command's status. Payload and result are read independently, so a payload that
 * does not parse still leaves the outcome to be shown.
 */
#include "api/ui/command_enrichment.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "db/fleet/commands.hpp"
#include "vesko/v1.hpp"

namespace api::ui::veskos {

namespace {

using nlohmann::json;

std::optional<std::string> target_of(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    // A `hostname` member wins by being present, whatever its type; `primary_domain` is looked up
    // only without it. If the member found is no string, `domains` is tried below.
    const auto host =
        payload.contains("hostname") ? payload.find("hostname") : payload.find("primary_domain");
    if (host != payload.end() && host->is_string()) {
        std::string out = host->get<std::string>();
        const auto port = payload.find("port");
        // Port 443 turns `a.example` into `a.example:443`; a string, fraction or negative value is
        // ignored.
        if (port != payload.end() && port->is_number_integer() &&
            (port->is_number_unsigned() || port->get<std::int64_t>() >= 0))
            out += ":" + port->dump();
        return out;
    }
    const auto domains = payload.find("domains");
    if (domains != payload.end() && domains->is_array() && !domains->empty() &&
        domains->front().is_string()) {
        std::string out = domains->front().get<std::string>();
        // Three domains show as the first name and `+2 more`.
        if (domains->size() > 1) out += " +" + std::to_string(domains->size() - 1) + " more";
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> issuance_detail(const std::string& result) {
    try {
        const auto read = wire::vesko::v1::read_command_result(result);
        if (const auto* i = std::get_if<wire::vesko::v1::Issuance>(&read))
            return "issued " + i->domain + ", expires " + i->not_after + ", installed at " +
                   i->install_path;
    } catch (const std::exception&) {
        // a result that does not read shows no detail
    }
    return std::nullopt;
}

}  // namespace

CommandEnrichment command_enrichment(const std::string& status, const std::string& payload,
                                     const std::optional<std::string>& result) {
    CommandEnrichment out;
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    const json parsed = json::parse(payload, nullptr, false);
    if (!parsed.is_discarded()) {
        out.target = target_of(parsed);
        if (parsed.is_object()) {
            const auto id = parsed.find("renewal_id");
            if (id != parsed.end() && id->is_string()) out.renewal_id = id->get<std::string>();
        }
    }
    if (result) {
        // Other statuses show no detail even when a result is stored.
        if (status == "failed")
            out.detail = db::commands::command_failure_reason(*result);
        else if (status == "completed")
            out.detail = issuance_detail(*result);
    }
    return out;
}

}  // namespace api::ui::veskos
