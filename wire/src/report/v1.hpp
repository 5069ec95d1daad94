#pragma once
// The periodic report every agent publishes, with the certificates and
// hooks it found on its host. Strict: unknown members are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"
#include "common/dropped.hpp"
#include "common/read.hpp"
#include "scan/v1.hpp"

namespace wire::report::v1 {

// The list reader that takes JSON null as an empty list (a field reader for
// json::Record); any other value must be an array, and null is never an
// element. Also used by the list members of the scan records.
inline constexpr wire::detail::NullAsEmptyVec null_as_empty_vec{};

struct LocalCertFile {
    std::string path;
    std::string shape;
    std::int32_t cert_count = 0;
    bool operator==(const LocalCertFile&) const = default;
};

struct LocalCert {
    std::string path;
    std::string subject;
    std::string issuer;
    std::optional<std::string> issuer_dn;
    std::string serial;
    std::optional<std::string> fingerprint_sha256;
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> serial_der_hex;
    std::optional<std::string> ari_cert_id;
    DateTime not_before;
    DateTime not_after;
    std::vector<std::string> sans;
    std::string sig_alg;
    bool is_expired = false;
    std::int32_t days_to_expiry = 0;
    std::string key_type;
    std::int32_t key_size = 0;
    std::int32_t chain_length = 0;
    std::vector<LocalCertFile> files;
    bool operator==(const LocalCert&) const = default;
};

struct LocalHook {
    std::string event;
    std::string path;
    std::string sha256;
    std::string mode;
    bool executable = false;
    bool unsafe = false;
    bool operator==(const LocalHook&) const = default;
};

struct AgentReport {
    std::string agent_id;
    std::string hostname;
    DateTime timestamp;
    std::optional<std::vector<scan::v1::ScanResult>> scan_results;
    std::optional<std::vector<LocalCert>> local_certs;
    std::vector<LocalHook> hooks;
    std::vector<std::string> cert_dirs;
    std::optional<std::uint64_t> scan_interval_seconds;
    // None leaves the recorded targets alone; a list (even empty) replaces them.
    std::optional<std::vector<std::string>> declared_targets;
    // Not a member of the message: the elements of `scan_results` and
    // `local_certs` (and the findings inside a scan) that did not read and
    // were left out, so that one bad element costs only itself.
    std::vector<DroppedElement> dropped;
    bool operator==(const AgentReport&) const = default;
};

// Reads a report from the raw message bytes; throws json::ReadError. An
// element of `scan_results` or `local_certs`, or a finding of a scan, that
// does not read is left out and named in `dropped`.
AgentReport read_agent_report(std::string_view bytes);

// The hooks as stored with the agent record: a compact JSON array of
// objects with all six members in declared order.
std::string write_hooks(const std::vector<LocalHook>& hooks);
std::vector<LocalHook> read_hooks(std::string_view text);

}  // namespace wire::report::v1
