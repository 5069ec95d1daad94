/*
 * Names a dashboard event's variant and builds its JSON object. to_json takes the "type" member
 * from type_name, then one handler per variant adds that variant's fields. Neither function keeps
 * state, so calls on different events need no lock.
 */
#include "activity/events.hpp"

#include "core/overload.hpp"

namespace events {

// The visitor has to accept every alternative of DashboardEvent, so a new variant without a lambda
// here fails to compile. The returned views point at string literals and stay valid after the
// event is gone.
std::string_view type_name(const DashboardEvent& event) {
    return std::visit(
        core::Overload{
            [](const ScanReportReceived&) { return "ScanReportReceived"; },
            [](const RenewalStateChanged&) { return "RenewalStateChanged"; },
            [](const CommandCompleted&) { return "CommandCompleted"; },
            [](const FleetAssetChanged&) { return "FleetAssetChanged"; },
            [](const DeploymentVerificationUpdated&) { return "DeploymentVerificationUpdated"; },
            [](const ActivityRecorded&) { return "ActivityRecorded"; },
        },
        event);
}

nlohmann::ordered_json to_json(const DashboardEvent& event) {
    nlohmann::ordered_json j;
    // ordered_json keeps members in insertion order, so this assignment must come first and the
    // order of those below is the order in the output.
    j["type"] = type_name(event);
    std::visit(core::Overload{
                   [&](const ScanReportReceived& e) {
                       j["agent_id"] = e.agent_id;
                       j["hostname"] = e.hostname;
                   },
                   [&](const RenewalStateChanged& e) {
                       j["renewal_id"] = e.renewal_id;
                       j["hostname"] = e.hostname;
                       j["new_status"] = e.new_status;
                   },
                   [&](const CommandCompleted& e) {
                       j["command_id"] = e.command_id;
                       j["command_type"] = e.command_type;
                       j["status"] = e.status;
                   },
                   [&](const FleetAssetChanged& e) {
                       j["fleet_id"] = e.fleet_id;
                       j["hostname"] = e.hostname;
                   },
                   [&](const DeploymentVerificationUpdated& e) {
                       j["deployment_id"] = e.deployment_id;
                       j["renewal_id"] = e.renewal_id;
                       j["hostname"] = e.hostname;
                       j["verification_status"] = e.verification_status;
                   },
                   [&](const ActivityRecorded& e) {
                       j["category"] = e.category;
                       j["severity"] = e.severity;
                       // Both arms are ordered_json because a conditional needs one common type;
                       // the null keeps the key present when there is no hostname.
                       j["hostname"] = e.hostname ? nlohmann::ordered_json(*e.hostname)
                                                  : nlohmann::ordered_json(nullptr);
                   },
               },
               event);
    return j;
}

}  // namespace events
