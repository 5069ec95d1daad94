/*
 * Decides by table lookup whether a write verb may run under a given posture, and words the
 * refusal when it may not. Two constant tables, one per family of verbs, feed one shared lookup,
 * so both families follow the same rule. The refusal text is picked from the posture alone and
 * repeats no lookup, so it fits only a verb that the matching check has just turned down.
 */
#include "mcp/gate.hpp"

#include <algorithm>
#include <array>

namespace mcp::gate {
namespace {

struct Verb {
    std::string_view name;
    bool safe;  // admitted under "safe" too; every listed verb runs under "all"
};

// The size is written by hand: one entry too many does not compile, while a size larger than the
// list would add entries with an empty name.
constexpr std::array<Verb, 26> kManageVerbs{{
    {"renew", false},
    {"emergency_renew", false},
    {"adopt_key", false},
    {"probe_now", true},
    {"scan_now", true},
    {"revoke", false},
    {"demote", false},
    {"adopt", false},
    {"autopilot", false},
    {"rename_vesko", false},
    {"renewal_config", false},
    {"policy", false},
    {"dns_verify", false},
    {"cancel_renewal", false},
    {"retry_verification", false},
    {"verify_failed_renewal", false},
    {"verify_grace", false},
    {"wildcard_add_host", false},
    {"wildcard_remove_host", false},
    {"deliver_replica", false},
    {"deploy_vesko", false},
    {"reenroll_vesko", false},
    {"disable_vesko", false},
    {"enable_vesko", false},
    {"remove_from_certificate", false},
    {"delete", false},
}};

constexpr std::array<Verb, 6> kVeskoVerbs{{
    {"rename", true},
    {"scan_now", true},
    {"delete", false},
    {"set_scan_interval", false},
    {"declare_serving", false},
    {"retract_serving", false},
}};

// "scan_now" passes under safe and all, "renew" under all alone, and an unlisted spelling such as
// "Renew" under no posture.
template <std::size_t N>
bool admitted(const std::array<Verb, N>& table, McpMutations posture, std::string_view verb) {
    if (posture == McpMutations::none) return false;
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Verb& v) { return v.name == verb; });
    if (it == table.end()) return false;
    return posture == McpMutations::all || it->safe;
}

}  // namespace

bool manage_verb_allowed(McpMutations posture, std::string_view verb) {
    return admitted(kManageVerbs, posture, verb);
}

bool vesko_verb_allowed(McpMutations posture, std::string_view verb) {
    return admitted(kVeskoVerbs, posture, verb);
}

std::string refusal(McpMutations posture, std::string_view verb) {
    std::string_view tail;
    switch (posture) {
        case McpMutations::none:
            tail =
                "' is a mutation and this Ostrel has mcp.mutations = \"none\" (the default). Set "
                "it to \"safe\" or \"all\" in installation.toml to allow it.";
            break;
        case McpMutations::safe:
            tail =
                "' is not admitted by mcp.mutations = \"safe\", which allows only non-issuing, "
                "non-destructive verbs. Set \"all\" in installation.toml to allow it.";
            break;
        // Every listed verb runs under "all", so a verb turned down there can only be one the
        // table lacks.
        case McpMutations::all:
            tail =
                "' is not a verb this Ostrel's MCP can run. Unknown verbs are refused at every "
                "setting rather than assumed safe.";
            break;
    }
    // The tail brings the closing quote with it.
    return "'" + std::string(verb) + std::string(tail);
}

}  // namespace mcp::gate
