#pragma once
// The operator's completion of a manual DNS-01 renewal: once the TXT
// records are published, the pending order is finished with the stored CSR,
// the certificate is recorded against the renewal's command and delivered
// to every live Vesko of the host.
//
// complete_dns01_verification sleeps through the order's waits while it
// holds the account's lock: run it on the ACME order pool
// (api::agent_commands::acme_orders), never on the pool serving HTTP.
#include <optional>
#include <string>
#include <vector>

#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "runtime/app_state.hpp"
#include "auth/context.hpp"
#include "core/error.hpp"
#include "db/renewals/renewals.hpp"

namespace services::dns_verify {

struct DnsVerifyOutcome {
    std::string serial;
    bool delivered = false;  // at least one deliver_cert command went out
};

// A refusal or failure; what() is the text shown to the operator. The kind
// is not_found for RenewalNotFound and conflict for every other variant;
// ProfileUnreadable and AcmeFailedRetryable carry the state
// "dns_challenge_pending" (the renewal still waits for verification).
class DnsVerifyError : public core::Error {
  public:
    enum class Variant {
        RenewalNotFound,
        NotAwaitingDns,
        MissingMetadata,
        InvalidCsr,
        AcmeNotConfigured,
        AcmeClientRefused,
        ProfileUnreadable,
        MetadataParse,
        AcmeFailedTerminal,
        AcmeFailedRetryable,
    };
    DnsVerifyError(Variant variant, std::string text);
    Variant variant() const noexcept { return variant_; }

    static DnsVerifyError renewal_not_found();
    // The status detail found, if any, is kept for the caller.
    static DnsVerifyError not_awaiting_dns(std::optional<std::string> status_detail);
    static DnsVerifyError missing_metadata(const std::string& key);
    const std::optional<std::string>& status_detail() const noexcept { return detail_; }

  private:
    Variant variant_;
    std::optional<std::string> detail_;
};

// Throws DnsVerifyError.
DnsVerifyOutcome complete_dns01_verification(AppState& state, const core::RenewalId& renewal_id,
                                             const ::auth::AuthContext& caller);

// The failure bookkeeping of a refused order: a missing TXT record (and any
// failure without a terminal word) leaves the renewal waiting for another
// try; the others fail it and abandon the Vesko's leg. Returns the error to
// throw (AcmeFailedTerminal or AcmeFailedRetryable).
DnsVerifyError record_acme_failure(AppState& state, const core::RenewalId& renewal_id,
                                   const std::string& primary_domain, const std::exception& error);

// Records the certificate and delivers it; throws MetadataParse for an
// unreadable certificate, every later step is best effort.
DnsVerifyOutcome record_issued_certificate(AppState& state, const ::auth::AuthContext& caller,
                                           const db::renewals::RenewalRow& renewal,
                                           const core::RenewalId& renewal_id,
                                           const std::vector<std::string>& domains,
                                           const acme::CertOnlyResult& cert, bool from_store,
                                           const acme::SharedAcmeClientPtr& client);

// Sends deliver_cert to the live servings of the renewal's endpoint; true
// when at least one command went out. Refusals are audited.
bool dispatch_delivery(AppState& state, const ::auth::AuthContext& caller,
                       const db::renewals::RenewalRow& renewal, const core::RenewalId& renewal_id,
                       const std::vector<std::string>& domains, const acme::CertOnlyResult& cert);

// A failure that trying again cannot change, by its kind: the CA found the
// order invalid or refused it (orderNotReady, unauthorized, badCSR,
// rejectedIdentifier), or the stored CSR is unusable. Our own TXT
// pre-check, lookups and everything else are retryable.
bool is_terminal(const std::exception& error);
// The metadata's `domains` as a whole list of texts; none otherwise.
std::optional<std::vector<std::string>> domains_of(const nlohmann::json& meta);
// The metadata's `dns_challenges`; empty when missing or unreadable.
std::vector<acme::DnsChallenge> challenges_of(const nlohmann::json& meta);

}  // namespace services::dns_verify
