/*
 * Carries a CSR through an order, a signature and two records of the result. Failures before or
 * during signing are thrown as one of two error types, so a caller can tell a refused request from
 * a failed signature. Once a certificate exists, a failed write of the order status or of the
 * certificate row is only logged, because throwing would withhold a certificate that was already
 * signed.
 */
#include "services/server_cert.hpp"

#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/log.hpp"
#include "ca/ra.hpp"
#include "core/time.hpp"
#include "db/ca/issuance.hpp"

namespace services::server_cert {

namespace log = ca::log;

Issued issue(AppState& state, const std::string& csr_pem, const std::vector<std::string>& domains,
             bool break_glass, const std::optional<std::string>& command_id) {
    std::optional<ca::IssuanceOrder> order;
    try {
        order = state.registration_authority->process_csr_server_cert(
            csr_pem, domains, "production", state.internal_domains, break_glass);
    } catch (const core::Error& e) {
        // Keeps the error kind along with the text; exceptions that are not core::Error pass
        // through unchanged.
        throw Refused(e.chain().front(), e.kind());
    }
    // Copied first because the order is moved into the CA call, and the failure path still needs
    // its id.
    const std::string order_id = order->order_id;
    ca::IssuanceResponse resp;
    try {
        resp = state.ca_client->issue(std::move(*order));
    } catch (const std::exception& e) {
        // Closed as failed so it neither lingers as pending nor is mistaken
        // for a certificate that exists.
        try {
            // The inner try keeps a failed status write from replacing the signing error, which is
            // what the caller must see.
            db::issuance::update_issuance_order_status(*state.pool, order_id, "rejected",
                                                       std::nullopt, std::string(e.what()));
        } catch (const std::exception& mark) {
            log::log_event(log::Level::warn, "failed to mark issuance order as failed",
                           {{"order_id", order_id}, {"error", mark.what()}});
        }
        throw SigningFailed(e.what());
    }
    Issued out;
    out.order_id = resp.order_id;
    out.cert_pem = resp.cert_pem.value_or("");
    out.chain_pem = resp.chain_pem.value_or("");
    out.serial = resp.serial.value_or("");
    out.subject = resp.subject;
    out.not_before = core::format_canonical(ca::instant_of(resp.not_before));
    out.not_after = core::format_canonical(ca::instant_of(resp.not_after));

    try {
        db::issuance::update_issuance_order_status(*state.pool, out.order_id, "fulfilled",
                                                   out.serial, std::nullopt);
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn, "failed to mark issuance order fulfilled",
                       {{"order_id", out.order_id}, {"error", e.what()}});
    }
    // The durable record revocation and repeated CSRs rest on.
    if (!out.cert_pem.empty() && !out.serial.empty()) {
        // Written on its own, so a failed status update above does not stop it. Without both a PEM
        // and a serial there is nothing to record, and the step is skipped.
        try {
            state.pool->autocommit([&](pqxx::nontransaction& tx) {
                ca::keystore::insert_ca_cert_with_command(tx, out.serial, out.subject, out.cert_pem,
                                                          out.not_before, out.not_after,
                                                          command_id, break_glass);
            });
        } catch (const std::exception& e) {
            log::log_event(log::Level::error, "issued certificate not recorded in ca_certs",
                           {{"serial", out.serial}, {"error", e.what()}});
        }
    }
    return out;
}

}  // namespace services::server_cert
