#pragma once
// The CSR exchange an agent starts: its request and the server's one reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire::csr::v1 {

struct CsrSubmit {
    std::string command_id;
    std::string csr_der_base64;
    bool operator==(const CsrSubmit&) const = default;
};

// Reads a request from the raw message bytes; throws json::ReadError.
CsrSubmit read_csr_submit(std::string_view bytes);

struct DnsChallenge {
    std::string domain;
    std::string txt_record;
    std::string txt_value;
    bool operator==(const DnsChallenge&) const = default;
};

// One of three shapes, told apart by the members present: issued
// (cert_pem, ca_pem, serial), DNS pending (status, dns_challenges) or
// failure (error alone).
struct CsrOrderReply {
    std::optional<std::string> cert_pem;
    std::optional<std::string> ca_pem;
    std::optional<std::string> serial;
    std::optional<std::string> status;
    std::vector<DnsChallenge> dns_challenges;
    std::optional<std::string> error;

    static CsrOrderReply issued(std::string cert_pem, std::string ca_pem, std::string serial);
    static CsrOrderReply dns_pending(std::vector<DnsChallenge> challenges);
    static CsrOrderReply failure(std::string message);

    bool operator==(const CsrOrderReply&) const = default;
};

// Compact, members in declared order, absent members and an empty
// challenge list left out.
std::string write(const CsrOrderReply& reply);

}  // namespace wire::csr::v1
