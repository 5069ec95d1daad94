#pragma once
// Who holds a host name: only agents the Ostrel granted it to (its own
// enrolled host name, a delivery, an operator's declaration or choice, or a
// grant carried over at the upgrade). Reports, declarations and scans are
// claims. Host names are brought into canonical form first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace db::name_grants {

struct Holder {
    std::string agent_id;
    std::string vesko;
    // "own_host_name", "declared", "adopted", "delivered", "carried_over"
    std::vector<std::string> grants;
};

struct Claimant {
    std::string agent_id;
    std::string vesko;
    // "declares", "scans", "holds_file"
    std::vector<std::string> evidence;
};

struct HolderFacts {
    std::vector<Holder> holders;
    std::vector<Claimant> claimants;
    bool operator==(const HolderFacts&) const = default;
};

bool operator==(const Holder& a, const Holder& b);
bool operator==(const Claimant& a, const Claimant& b);

// The JSON text name_holder_facts() gives; unreadable text gives no facts.
HolderFacts parse_facts(std::string_view json);
// Context "name_holder_facts".
HolderFacts holder_facts(Pool& pool, std::string_view hostname);
// Context "name_has_holder".
bool has_holder(Exec ex, std::string_view hostname);
// The active holders' agent ids, by name. Context "active_name_holders".
std::vector<std::string> active_holders(Pool& pool, std::string_view hostname);
// The agent whose own enrolled host name this is, when one is. Context
// "own_host_agent".
std::optional<std::string> own_host_agent(Exec ex, std::string_view hostname);

// An operator's choice of the name's holder (`how` "adopted"). Context
// "grant_name".
void grant(Exec ex, std::string_view hostname, const std::string& agent_id, const std::string& how,
           const std::string& granted_by);
// An operator's retraction of the agent's serving ends the grant.
// Context "end_name_grant".
void end_grant(Exec ex, std::string_view hostname, const std::string& agent_id);

}  // namespace db::name_grants
