/*
 * Builds a filled-in Issuance from four caller-supplied values, deriving the subject and the
 * single alternative name from the host.
 */
#pragma once
// The issuance result a Vesko acknowledges after installing a certificate.
#include <string>

#include "vesko/v1.hpp"

namespace testsupport {

inline wire::vesko::v1::Issuance installed_issuance(const std::string& serial,
                                                    const std::string& host,
                                                    const std::string& install_path,
                                                    const std::string& fingerprint_sha256) {
    wire::vesko::v1::Issuance i;
    i.serial = serial;
    i.domain = host;
    i.install_path = install_path;
    // The validity period is fixed, 90 days long and independent of the clock, so results are the
    // same on every run.
    i.not_before = "2026-12-01T00:00:00+00:00";
    i.not_after = "2027-03-01T00:00:00+00:00";
    i.subject = "CN=" + host;
    i.sans = {host};
    i.fingerprint_sha256 = fingerprint_sha256;
    return i;
}

}  // namespace testsupport
