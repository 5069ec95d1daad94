#pragma once
// DNS-01 orders for a Vesko's CSR: the checks before anything reaches the CA,
// the order with its ARI `replaces` link, the on-demand order (publish, wait,
// validate, finalize, clean up), the manual start and its completion, and
// the classification of failures for retry.
//
// The caller holds the client's mutex for the whole call; the waits (up to
// 35 s of propagation and the order polls) sleep on the calling thread, so
// run these on a pool of their own, never on the one serving HTTP and intake.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acme/cert_facts.hpp"
#include "acme/client.hpp"
#include "acme/dns01.hpp"
#include "acme/domain_allowlist.hpp"
#include "dns/provider.hpp"

namespace acme {

struct CertOnlyResult {
    std::string cert_pem;
    std::string chain_pem;
    std::vector<std::string> domains;
};

void validate_csr_domains(const std::vector<std::uint8_t>& csr_der,
                          const std::vector<std::string>& domains);

bool is_ari_replaces_unauthorized(const std::exception& error);
Order submit_new_order(AcmeClient& client, const std::vector<std::string>& domains,
                       const std::optional<std::string>& replaces);
// `replaces` goes out only when the provider supports ARI and the directory
// has renewalInfo; a CA refusing the link gets one order without it.
Order submit_order_with_ari_fallback(AcmeClient& client, const std::vector<std::string>& domains,
                                     const std::optional<std::string>& replaces);

namespace retry {
enum class ErrorClass { Transient, DnsPropagation, RateLimit };
struct Decision {
    bool retry = false;
    std::chrono::milliseconds delay{0};
    std::optional<std::chrono::milliseconds> server_delay;
    std::string reason;
};
ErrorClass classify_error(const std::exception& error);
Decision next_delay(ErrorClass cls, unsigned attempt);
std::optional<std::uint64_t> parse_retry_after(const std::exception& error);
std::string class_name(ErrorClass cls);
}  // namespace retry

// Marks a failure worth trying again later; its text is the whole chain.
class AcmeTransientError : public core::Error {
  public:
    explicit AcmeTransientError(std::string text) : core::Error(std::move(text)) {}
};
AcmeTransientError acme_transient(const std::exception& error);

std::string describe_order_failure(Account& account, const Order& order);

// Cuts a downloaded chain into the leaf and the rest.
CertOnlyResult split_chain(const std::string& pem, const std::vector<std::string>& domains);

// The readiness or certificate wait ran out of time: the CA did not settle.
class PollTimeoutError : public core::Error {
  public:
    using core::Error::Error;
};

// How long the Vesko waits for the reply to its CSR request.
inline constexpr std::chrono::seconds kVeskoCsrReplyWait{60};

struct OrderTiming {
    PollPolicy poll{std::chrono::milliseconds(250), 2.0, std::chrono::seconds(30),
                    std::chrono::seconds(30)};
    std::chrono::milliseconds propagation{std::chrono::seconds(35)};
    // The on-demand order's readiness waits and retries end this long after
    // the order started, inside the Vesko's wait, leaving time to finalize
    // and answer; a certificate issued after the Vesko gave up is never
    // delivered.
    std::chrono::milliseconds window{kVeskoCsrReplyWait - std::chrono::seconds(8)};
    // Scales the retry pauses of the readiness loop (tests shorten them).
    double retry_scale = 1.0;
};

// Where an order's lookups go and how long it waits. Production keeps the
// defaults; tests point the lookups at their DNS servers and shorten waits.
struct OrderSettings {
    DnsContext dns;
    OrderTiming timing;
};

struct StartedOrder {
    std::string order_url;
    std::vector<DnsChallenge> challenges;
};

StartedOrder start_dns01_order(AcmeClient& client, const std::vector<std::uint8_t>& csr_der,
                               const std::vector<std::string>& domains,
                               const std::vector<std::string>& allowlist,
                               const std::optional<std::string>& replaces,
                               const DnsContext& dns = {});

CertOnlyResult complete_dns01_order(AcmeClient& client, const std::vector<std::uint8_t>& csr_der,
                                    const std::vector<std::string>& domains,
                                    const std::vector<std::string>& allowlist,
                                    const std::string& order_url,
                                    const std::vector<DnsChallenge>& challenges,
                                    const DnsContext& dns = {}, const OrderTiming& timing = {});

CertOnlyResult obtain_dns01_with_csr(AcmeClient& client, const dns_providers::DnsProvider& provider,
                                     const std::vector<std::uint8_t>& csr_der,
                                     const std::vector<std::string>& domains,
                                     const std::vector<std::string>& allowlist,
                                     const std::optional<std::string>& replaces,
                                     const DnsContext& dns = {}, const OrderTiming& timing = {});

}  // namespace acme
