/*
 * Settles in one statement whether a fingerprint has a proof of issuance and which ARI identifier
 * its records hold; the row count answers the first question and the nullness of its single column
 * the second.
 */
#include "db/certificates/ari_provenance.hpp"

#include "core/error.hpp"

namespace db::certificates {

std::optional<std::optional<std::string>> ari_cert_id_if_korvane_issued(
    Pool& pool, const std::string& fingerprint, const std::string& serial_upper) {
    // Any one proof suffices: recorded from an acknowledged renewal, deployed
    // by one, issued under a renewal's serial, or a renewal's new certificate.
    static const std::string kSql = R"(
SELECT (SELECT c.ari_cert_id FROM certificates c
         WHERE c.fingerprint = $1 AND c.ari_cert_id IS NOT NULL
         ORDER BY c.discovered_at DESC LIMIT 1) AS ari_cert_id
 WHERE EXISTS (SELECT 1 FROM certificates c WHERE c.fingerprint = $1 AND c.source = 'renewal_ack')
    OR EXISTS (SELECT 1 FROM cert_deployments d WHERE d.deployed_fingerprint = $1)
    OR ($2 <> '' AND EXISTS (SELECT 1 FROM renewals r
                              WHERE canonical_serial(r.issued_serial) = canonical_serial($2)))
    OR EXISTS (SELECT 1 FROM renewals r JOIN certificates c ON c.id = r.new_cert_id
                WHERE c.fingerprint = $1))";
    return core::with_context("ari_cert_id_if_korvane_issued", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) -> std::optional<std::optional<std::string>> {
                auto rows = tx.exec_params(kSql, fingerprint, serial_upper);
                // The SELECT has no FROM, so its WHERE alone decides between one row and none. An
                // identifier on record without a proof still ends here.
                if (rows.empty()) return std::nullopt;
                const auto field = rows[0][0];
                // Proof without an identifier must return an empty inner optional; std::nullopt
                // would empty the outer one and read as no proof.
                if (field.is_null()) return std::optional<std::string>();
                return std::optional<std::string>(field.as<std::string>());
            });
    });
}

}  // namespace db::certificates
