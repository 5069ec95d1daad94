#pragma once
// What a probe's scan result says the endpoint serves: the served leaf
// certificate, the distinct served configurations and the one served
// fingerprint that post-deploy verification compares.
//
// Pure and tolerant: a missing key, a value of another kind or a blank text
// leaves the field absent (or a list empty). Nothing fails, logs or touches
// the database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace probe {

struct ProbeChainCertificateSummary {
    std::uint32_t position = 0;  // 1-based place in `chain`; skipped elements count
    std::optional<std::string> fingerprint_sha256, subject_dn, issuer_dn, not_after, sig_alg;
    std::optional<bool> is_ca;
    bool operator==(const ProbeChainCertificateSummary&) const = default;
};

struct ProbeCertificateSummary {
    std::optional<std::string> fingerprint_sha256;
    std::vector<ProbeChainCertificateSummary> chain;
    std::optional<std::string> subject, issuer, subject_dn, issuer_dn, serial,
        authority_key_identifier_hex, serial_der_hex, ari_cert_id, not_before, not_after;
    std::vector<std::string> sans;
    std::optional<std::string> key_type;
    std::optional<std::int64_t> key_size;
    std::optional<std::string> sig_alg, pubkey_sha256;
    std::optional<bool> ocsp_stapled, chain_trusted;
    std::optional<std::string> chain_trust_error;
    std::optional<std::int64_t> sct_count, embedded_sct_count, tls_sct_count;
    std::optional<bool> is_expired;
    std::optional<std::int64_t> days_to_expiry;
    bool operator==(const ProbeCertificateSummary&) const = default;
};

struct ProbeServedConfiguration {
    std::string profile;  // "unknown" when the scan gave none
    std::optional<std::string> address;
    std::string leaf_fingerprint_sha256;  // 64 lower-case hex digits
    std::optional<std::string> subject, issuer, serial, not_before, not_after;
    std::vector<std::string> sans;
    std::optional<std::string> negotiated_version, cipher;
    std::optional<bool> forward_secrecy;
    bool operator==(const ProbeServedConfiguration&) const = default;
};

// 64 lower-case hex digits from a fingerprint with or without a "sha256:"
// or "SHA256:" prefix; none for any other form.
std::optional<std::string> normalize_certificate_fingerprint(std::string_view text);

// The text rule: a JSON string, trimmed, when not empty.
std::optional<std::string> string_value(const nlohmann::json& value);
std::optional<std::string> string_field(const nlohmann::json& object, const char* key);

std::optional<ProbeCertificateSummary> probe_certificate_summary(const nlohmann::json& scan);
// In order of first appearance, one per (profile, address, leaf fingerprint).
std::vector<ProbeServedConfiguration> probe_served_configurations(const nlohmann::json& scan);
// "sha256:" + digits: the "modern" configuration's leaf, else the first
// configuration's, else the certificate's own fingerprint.
std::optional<std::string> served_fingerprint_from_scan_data(
    const nlohmann::json& scan, const std::vector<ProbeServedConfiguration>& configurations);

}  // namespace probe
