#pragma once
// Read side of the certificate store: one record by observation id, an
// identity by SHA-256 fingerprint, the certificates of a hostname and port
// or of a scan target, the certificate a hostname was last seen serving,
// and the stored ACME accounts (credentials still sealed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/base/pool.hpp"
#include "db/certificates/certificates.hpp"

namespace db::certificates {

// CertFile (certificates.hpp) as JSON.
void to_json(nlohmann::json& j, const CertFile& f);
void from_json(const nlohmann::json& j, CertFile& f);

// Without issuer_dn and vesko_id.
std::optional<CertificateRow> get_certificate(Pool& pool, const std::string& id);

struct IdentityNames {
    std::string identity_key;
    std::vector<std::string> names;
};
struct IdentityWireDomains {
    std::string identity_key;
    std::vector<std::string> names;
    std::vector<std::string> wire_domains;
};
// The fingerprint is compared exactly as given ("sha256:" and hex).
std::optional<IdentityWireDomains> identity_and_wire_domains_for_fingerprint(
    Pool& pool, const std::string& fingerprint);
std::optional<IdentityNames> identity_for_fingerprint(Pool& pool, const std::string& fingerprint);
// The same for many fingerprints in one statement; a fingerprint without an
// identity has no entry.
std::unordered_map<std::string, IdentityWireDomains> identities_for_fingerprints(
    Pool& pool, const std::vector<std::string>& fingerprints);

// The newest file path of the observation's certificate identity among the
// rows of the Vesko or of no Vesko (newest discovery, then highest id).
std::optional<std::string> path_for_observation_identity(Pool& pool,
                                                         const std::string& observation_id,
                                                         const std::string& vesko_id);

// The certificates seen for a hostname and port, one record per serial and
// issuer, newest expiry first. With a Vesko id, rows of other Veskos are left
// out (rows without one stay).
std::vector<CertificateRow> list_certificates_for_hostname_scoped(
    Pool& pool, std::string_view hostname, std::int32_t port,
    const std::optional<std::string>& vesko_id);
// Newest discovery first; without issuer_dn and vesko_id.
std::vector<CertificateRow> list_certificates_for_target(Pool& pool, const std::string& target_id);

struct ServedNames {
    std::string subject;  // trimmed, lower-cased
    std::vector<std::string> names;
};
// The certificate of the newest scan of the hostname whose fingerprint has
// an identity, among the name's newest scans; a bystander's scans (an agent
// that neither holds nor declares the name) count only when no other does.
std::optional<ServedNames> served_certificate_names(Pool& pool, std::string_view hostname);

bool certificate_belongs_to_hostname(Pool& pool, const CertificateRow& cert,
                                     std::string_view hostname, std::int32_t port,
                                     const std::optional<std::string>& vesko_id);

struct AcmeAccountListRow {
    std::string id;
    std::string email;
    std::string creds_enc;  // sealed bytes exactly as stored
};
// Every stored account, ordered by id.
std::vector<AcmeAccountListRow> list_acme_accounts(Pool& pool);

}  // namespace db::certificates
