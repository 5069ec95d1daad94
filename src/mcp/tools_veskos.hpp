#pragma once
// The Vesko side of the MCP tools: the enrolled Veskos, one Vesko by id or
// exact name, and the data of an enrolment (its arguments, the rules that
// make them safe on an installer command line, and the answer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "core/json/read.hpp"

namespace mcp::tools_veskos {

struct VeskoBrief {
    std::string id;  // lower-case hyphenated
    std::string name;
    std::string status;
    std::optional<std::string> last_seen;
    std::int64_t endpoint_count = 0;  // servings that name this agent
};

struct ListVeskosResult {
    std::vector<VeskoBrief> veskos;
    std::uint64_t total = 0;
    std::uint64_t active = 0;  // status exactly "active"
};

nlohmann::json to_json(const VeskoBrief& brief);
nlohmann::json to_json(const ListVeskosResult& list);

// Every agent, oldest enrolment first, with its serving count.
ListVeskosResult list_veskos(AppState& state);
// The first Vesko in list order whose id or name equals the text exactly;
// "Vesko not found: <text>" otherwise.
VeskoBrief get_vesko(AppState& state, const std::string& id_or_name);

struct GetVeskoArgs {
    std::string vesko;
};
const json::Record<GetVeskoArgs>& json_description(json::tag<GetVeskoArgs>);

struct EnrollArgs {
    std::string name;
    std::vector<std::string> cert_dirs;
    std::vector<std::string> targets;
};
const json::Record<EnrollArgs>& json_description(json::tag<EnrollArgs>);

// An absolute discovery directory, trimmed; throws the refusal (the entry
// quoted as sent).
std::string validate_cert_dir(std::string_view entry);
// The normalised target: lower-case host, ":port" in plain decimal when
// given; throws the refusal.
std::string parse_declared_target(std::string_view entry);
// Host and port of a normalised target; a missing or unreadable port is 443.
std::pair<std::string, std::uint16_t> declared_target_key(std::string_view target);
// The name checked, then directories and targets checked and de-duplicated
// (first occurrence kept); throws the first refusal.
EnrollArgs validate_enroll_args(const EnrollArgs& args);

// The text in single quotes; only for texts proved free of single quotes.
std::string shell_word(std::string_view text);
// None when the setting can stand on an installer command line, else why not.
std::optional<std::string> validate_shell_safe_setting(std::string_view value,
                                                       std::string_view label);

// The Ostrel's half of an installation, as enroll_vesko answers it.
struct EnrollResult {
    std::string name;
    std::string token;
    std::string ca_fingerprint;
    std::string ca_fingerprint_flag;
    std::string nats_url;
    std::optional<std::string> nats_url_note;
    std::optional<std::string> nats_url_warning;
    std::string install_command;
    std::string installer_command;
    std::vector<std::string> cert_dirs;
    std::vector<std::string> targets;
    std::optional<std::string> cert_dirs_note;
    std::int64_t expires_in_seconds = 3600;
    std::string next_steps;
    std::vector<std::string> docs;
};

struct EnrollInputs {
    EnrollArgs args;  // validated
    std::string token;
    std::string ca_fingerprint;  // as the CA information reports it
    std::string rest_url;
    std::string nats_url;
    std::optional<std::string> nats_url_note;
    std::optional<std::string> nats_url_warning;
    std::string signer_fingerprint;  // lower-case hex
};

// "sha256:" and the fingerprint without ':' in lower case.
std::string ca_fingerprint_flag(std::string_view fingerprint);
EnrollResult compose_enroll_result(const EnrollInputs& in);
nlohmann::json to_json(const EnrollResult& result);

}  // namespace mcp::tools_veskos
