#pragma once
// How the Ostrel knows of a certificate (delivered by a renewal, archived
// by one, found on disk, or only seen on the wire) and whether it is the one
// served now or the one the row was made from. Pure.
#include <optional>
#include <string>

#include "dto/manage_view.hpp"

namespace manage_domain::provenance {

struct CertificateEvidence {
    bool served_now = false;
    bool is_row_source = false;
    api::ui::dto::CertificateProvenance provenance = api::ui::dto::CertificateProvenance::wire_only;
};

// `source` and `cert_file_path` are the certificate record's; `fingerprint`
// is its "sha256:" fingerprint, compared byte for byte with the served one
// and the row's. A fingerprint of another form matches neither.
CertificateEvidence classify_certificate_evidence(
    const std::optional<std::string>& source, const std::optional<std::string>& cert_file_path,
    const std::string& fingerprint, const std::optional<std::string>& served_fingerprint,
    const std::optional<std::string>& row_fingerprint);

}  // namespace manage_domain::provenance
