#pragma once
// What an agent sends back about a command: the acknowledgement and the
// union of command results. Results are also stored as text with the
// command and read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {
template <class T>
class Tagged;
}

namespace wire::vesko::v1 {

enum class AckStatus { received, completed, failed };

enum class RollbackReason { served_wrong, reload_ineffective, deploy_hook_failed };
enum class AbandonDisposition { abandoned, no_active_lifecycle, correlation_mismatch };
enum class LayoutFindingReason {
    combined_cert_and_key,
    multi_cert_bundle,
    not_writable,
    unsupported_encoding,
    unsearchable_directory,
    foreign_cert_in_install_dir,
};
enum class DeclarationOutcome { changed, no_op };

std::string_view to_string(AckStatus v);
std::string_view to_string(RollbackReason v);
std::string_view to_string(AbandonDisposition v);
std::string_view to_string(LayoutFindingReason v);
std::string_view to_string(DeclarationOutcome v);
// "ServedWrong", "ReloadIneffective", "DeployHookFailed": the name shown in
// activity details, beside the wire string.
std::string_view diagnostic_name(RollbackReason v);

struct Issuance {
    std::string serial;
    std::string domain;
    std::string install_path;
    std::string not_before;  // times travel as the agent wrote them
    std::string not_after;
    std::string subject;
    std::vector<std::string> sans;
    std::string fingerprint_sha256;
    std::optional<std::string> key_source;
    std::optional<std::string> key_generated_at;
    bool install_path_rejected = false;
    std::optional<std::string> archived_cert_path;
    bool operator==(const Issuance&) const = default;
};

struct DnsChallengePending {
    bool operator==(const DnsChallengePending&) const = default;
};

struct RolledBack {
    std::string validation_error;
    bool restored = false;
    RollbackReason reason = RollbackReason::served_wrong;
    bool operator==(const RolledBack&) const = default;
};

struct Revocation {
    std::string cert_serial;
    bool acme_revoked = false;
    bool key_destroyed = false;
    bool operator==(const Revocation&) const = default;
};

struct ScanTarget {
    std::string hostname;
    std::int32_t port = 0;
    bool operator==(const ScanTarget&) const = default;
};

struct RenewalAbandoned {
    std::string renewal_id;
    AbandonDisposition disposition = AbandonDisposition::abandoned;
    std::optional<std::string> active_renewal_id;
    bool restored = false;
    bool operator==(const RenewalAbandoned&) const = default;
};

struct LayoutFinding {
    std::string path;
    LayoutFindingReason reason = LayoutFindingReason::combined_cert_and_key;
    std::string detail;
    bool operator==(const LayoutFinding&) const = default;
};

struct Preflight {
    bool served_reachable = false;
    std::optional<std::string> served_fingerprint;
    std::vector<std::string> cert_dirs;
    std::vector<std::string> served_cert_files;
    std::optional<std::string> served_key_file;
    bool deploy_hook_present = false;
    std::vector<std::string> served_leaf_sans;
    std::optional<bool> held_key_present;
    std::optional<std::string> held_key_algo;
    std::optional<bool> held_key_serves;
    std::optional<std::string> adoptable_key_path;
    std::optional<std::string> adoptable_key_algo;
    std::vector<LayoutFinding> layout_findings;
    bool operator==(const Preflight&) const = default;
};

struct Declaration {
    std::string hostname;
    std::int32_t port = 0;
    DeclarationOutcome outcome = DeclarationOutcome::changed;
    bool operator==(const Declaration&) const = default;
};

struct KeyAdoption {
    bool adopted = false;
    std::optional<std::string> adopted_algo;
    std::optional<std::string> adopted_fingerprint;
    std::optional<std::string> refusal;
    bool operator==(const KeyAdoption&) const = default;
};

// Internally tagged by "type"; the alternatives' order is the tags' order.
using CommandResult =
    std::variant<Issuance, DnsChallengePending, RolledBack, Revocation, ScanTarget,
                 RenewalAbandoned, Preflight, Declaration, KeyAdoption>;

// "issuance", "dns_challenge_pending", ...
std::string_view result_tag(const CommandResult& r);

struct CommandAck {
    std::string command_id;
    AckStatus status = AckStatus::received;
    std::optional<CommandResult> result;
    std::optional<std::string> error;
    bool operator==(const CommandAck&) const = default;
};

// Reads an acknowledgement from the raw message bytes; throws
// json::ReadError. A null result means no result.
CommandAck read_command_ack(std::string_view bytes);
// Reads a stored result text; null is refused here.
CommandResult read_command_result(std::string_view text);
// The reader of results, for documentation generated from it.
const json::Tagged<CommandResult>& command_result_description();
// Compact, "type" first, then the variant's members in declared order;
// absent optional members left out.
std::string write(const CommandResult& r);

}  // namespace wire::vesko::v1
