#pragma once
// Live dashboard events: short change notices (ids and status words, never
// whole records) broadcast to every open page of the web application.
//
// One channel per process, capacity 256, created at start-up before the
// activity feed; its sender lives in AppState. Sending never blocks and a
// send with no subscriber is simply dropped. A subscriber more than 256
// events behind is told how many it missed and should resynchronise.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/broadcast.hpp"

namespace events {

struct ScanReportReceived {
    std::string agent_id;
    std::string hostname;
};
struct RenewalStateChanged {
    std::string renewal_id;
    std::string hostname;
    std::string new_status;
};
struct CommandCompleted {
    std::string command_id;
    std::string command_type;
    std::string status;
};
struct FleetAssetChanged {
    std::string fleet_id;
    std::string hostname;
};
struct DeploymentVerificationUpdated {
    std::string deployment_id;
    std::string renewal_id;
    std::string hostname;
    std::string verification_status;
};
struct ActivityRecorded {
    std::string category;
    std::string severity;
    std::optional<std::string> hostname;
};

using DashboardEvent =
    std::variant<ScanReportReceived, RenewalStateChanged, CommandCompleted, FleetAssetChanged,
                 DeploymentVerificationUpdated, ActivityRecorded>;

inline constexpr std::size_t kDashboardCapacity = 256;

using DashboardSender = core::Broadcast<DashboardEvent>;
using DashboardReceiver = core::Receiver<DashboardEvent>;

// The process's channel. The receiver that a channel could come with is not
// kept: there is no subscriber until a client connects.
inline DashboardSender make_dashboard_channel() {
    return DashboardSender(kDashboardCapacity);
}

// "ScanReportReceived", ... : the "type" member of the JSON form.
std::string_view type_name(const DashboardEvent& event);

// {"type": <variant name>, then the variant's fields in declared order};
// the optional hostname of ActivityRecorded is written as null when absent.
nlohmann::ordered_json to_json(const DashboardEvent& event);

}  // namespace events
