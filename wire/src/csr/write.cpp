/*
 * Builds the reply to a CSR in one of three shapes and renders it as JSON. Each factory fills the
 * members of its own shape and leaves the rest empty; write() never asks which shape it was given,
 * so the shape shows only in which members are left out.
 */
#include "common/write.hpp"
#include "csr/v1.hpp"

namespace wire::csr::v1 {

CsrOrderReply CsrOrderReply::issued(std::string cert_pem, std::string ca_pem, std::string serial) {
    CsrOrderReply r;
    r.cert_pem = std::move(cert_pem);
    r.ca_pem = std::move(ca_pem);
    r.serial = std::move(serial);
    return r;
}

CsrOrderReply CsrOrderReply::dns_pending(std::vector<DnsChallenge> challenges) {
    CsrOrderReply r;
    r.status = "dns_challenge_pending";
    r.dns_challenges = std::move(challenges);
    return r;
}

CsrOrderReply CsrOrderReply::failure(std::string message) {
    CsrOrderReply r;
    r.error = std::move(message);
    return r;
}

std::string write(const CsrOrderReply& reply) {
    using J = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the order of these calls is the order of the text.
    J o = J::object();
    detail::put_opt(o, "cert_pem", reply.cert_pem);
    detail::put_opt(o, "ca_pem", reply.ca_pem);
    detail::put_opt(o, "serial", reply.serial);
    detail::put_opt(o, "status", reply.status);
    // A pending reply made from no challenges therefore carries its status alone.
    if (!reply.dns_challenges.empty()) {
        J arr = J::array();
        for (const auto& c : reply.dns_challenges) {
            J e = J::object();
            e["domain"] = c.domain;
            e["txt_record"] = c.txt_record;
            e["txt_value"] = c.txt_value;
            arr.push_back(std::move(e));
        }
        o["dns_challenges"] = std::move(arr);
    }
    detail::put_opt(o, "error", reply.error);
    return detail::dump(o);
}

}  // namespace wire::csr::v1
