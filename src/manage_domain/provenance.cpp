/*
 * Classifies where a certificate record came from, then compares its fingerprint with the served
 * one and the row's.
 */
#include "manage_domain/provenance.hpp"

namespace manage_domain::provenance {

namespace {

using api::ui::dto::CertificateProvenance;

CertificateProvenance provenance_of(const std::optional<std::string>& source,
                                    const std::optional<std::string>& cert_file_path) {
    // The renewal source is tested before the path, because a delivered certificate may also have
    // a file path and would otherwise read as on_disk. The archive folder in that path separates
    // archived from delivered.
    if (source == "renewal_ack") {
        const bool archived =
            cert_file_path && cert_file_path->find("/backups/archive/") != std::string::npos;
        return archived ? CertificateProvenance::archived : CertificateProvenance::delivered;
    }
    if (cert_file_path || source == "agent_discovery") return CertificateProvenance::on_disk;
    return CertificateProvenance::wire_only;
}

}  // namespace

CertificateEvidence classify_certificate_evidence(
    const std::optional<std::string>& source, const std::optional<std::string>& cert_file_path,
    const std::string& fingerprint, const std::optional<std::string>& served_fingerprint,
    const std::optional<std::string>& row_fingerprint) {
    CertificateEvidence out;
    out.provenance = provenance_of(source, cert_file_path);
    // Provenance is already set, so a fingerprint of another form loses only the two matches, even
    // if the other side holds the same odd text.
    if (fingerprint.size() < 7 || !fingerprint.starts_with("sha256:")) return out;
    // An absent optional compares unequal to a string, so a missing served or row fingerprint
    // gives false.
    out.served_now = served_fingerprint == fingerprint;
    out.is_row_source = row_fingerprint == fingerprint;
    return out;
}

}  // namespace manage_domain::provenance
