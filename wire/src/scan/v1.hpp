#pragma once
// One TLS scan of one endpoint, as the agent's scanner reports it. The scan
// records are lenient: unknown members are skipped, and every member has
// an empty value when missing, except the few whose absence means something
// other than their empty value (they are optional).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace wire::scan::v1 {

struct ChainCert {
    std::string subject_dn;
    std::string issuer_dn;
    std::optional<DateTime> not_after;
    std::string sig_alg;
    bool is_ca = false;
    std::optional<std::string> fingerprint_sha256;
    bool operator==(const ChainCert&) const = default;
};

struct CertInfo {
    std::string subject;
    std::string issuer;
    std::optional<std::string> subject_dn;
    std::optional<std::string> issuer_dn;
    std::string serial;
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> serial_der_hex;
    std::optional<std::string> ari_cert_id;
    std::optional<DateTime> not_before;
    std::optional<DateTime> not_after;
    std::vector<std::string> sans;
    std::string key_type;
    std::int64_t key_size = 0;
    std::string sig_alg;
    std::vector<std::string> ocsp_urls;
    bool ocsp_stapled = false;
    bool ocsp_staple_revoked = false;
    bool chain_trusted = false;
    std::optional<std::string> chain_trust_error;
    bool is_expired = false;
    std::optional<std::int64_t> days_to_expiry;  // absent is not zero days
    std::optional<std::string> fingerprint_sha256;
    std::optional<std::string> pubkey_sha256;
    std::int64_t embedded_sct_count = 0;
    std::int64_t tls_sct_count = 0;
    std::int64_t sct_count = 0;
    std::vector<ChainCert> chain;
    bool operator==(const CertInfo&) const = default;
};

struct ServedConfiguration {
    std::string profile;
    std::optional<std::string> address;
    std::string negotiated_version;
    std::string cipher;
    bool forward_secrecy = false;
    std::string leaf_fingerprint_sha256;
    std::optional<std::string> sni_name;
    std::optional<CertInfo> certificate;
    bool operator==(const ServedConfiguration&) const = default;
};

struct Protocol {
    std::string version;
    bool supported = false;
    bool operator==(const Protocol&) const = default;
};

struct Cipher {
    std::string name;
    std::int64_t bits = 0;
    std::string protocol;
    bool operator==(const Cipher&) const = default;
};

struct HstsResult {
    bool present = false;
    std::int64_t max_age = 0;
    bool include_sub_domains = false;
    bool preload = false;
    std::optional<std::string> error;
    bool operator==(const HstsResult&) const = default;
};

struct Finding {
    std::string category;
    std::string check;
    std::string status;
    std::string severity;
    std::int64_t deduction = 0;
    std::string description;
    std::optional<std::string> remediation;
    bool operator==(const Finding&) const = default;
};

struct ScanResult {
    // Absent, not empty, when the scanner sent none: the intake then scans
    // "unknown" on 443.
    std::optional<std::string> target;
    std::optional<std::int64_t> port;
    std::optional<DateTime> timestamp;
    std::vector<Protocol> protocols;
    std::vector<Cipher> ciphers;
    std::optional<CertInfo> certificate;
    std::vector<ServedConfiguration> served_configurations;
    std::optional<std::string> resolved_address;
    std::optional<HstsResult> hsts;
    std::vector<Finding> findings;
    std::int64_t score = 0;
    std::string tier;
    std::int64_t scan_time_ms = 0;
    std::optional<std::string> error;
    bool operator==(const ScanResult&) const = default;
};

// Reads the scanner's whole output as one scan result; throws
// json::ReadError.
ScanResult read_scan_result(std::string_view bytes);

// Document trees (members in name order), as stored with each scan.
nlohmann::json to_json(const ScanResult& r);
nlohmann::json to_json(const CertInfo& c);
nlohmann::json to_json(const Protocol& p);
nlohmann::json to_json(const Cipher& c);
nlohmann::json to_json(const Finding& f);
nlohmann::json to_json(const ServedConfiguration& s);
nlohmann::json to_json(const HstsResult& h);
nlohmann::json to_json(const ChainCert& c);

// Members in declared order.
nlohmann::ordered_json to_ordered_json(const ScanResult& r);

}  // namespace wire::scan::v1
