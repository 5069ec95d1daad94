/*
 * Finishes a manual DNS-01 renewal when an operator asks for it. complete_dns01_verification
 * checks the renewal row and its metadata, restores the ACME client, and then either reuses a
 * certificate already stored under the renewal's command or completes the pending order at the CA.
 * record_acme_failure turns a failed order into the error to throw; record_issued_certificate
 * stores the result and hands it to dispatch_delivery. The renewal's status detail ties the
 * attempts together: dns_challenge_pending admits a run, dns_verifying marks one under way, and a
 * failure that may be retried tries to put the pending value back.
 */
#include "services/dns_verify.hpp"

#include "acme/config_source.hpp"

#include <mutex>

#include "acme/cert_facts.hpp"
#include "activity/activity.hpp"
#include "ca/keystore.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "services/delivery.hpp"
#include "services/renewal.hpp"

namespace services::dns_verify {

namespace {

constexpr std::string_view kTarget = "dns_verify";
// One text with three uses: the status detail a renewal must have to be verified, the value
// written back for another try, and the state carried by the retryable errors.
constexpr const char* kPending = "dns_challenge_pending";
constexpr const char* kOperator = "operator";
constexpr const char* kSource = "dns_verify";

using V = DnsVerifyError::Variant;

core::ErrorKind kind_of(V v) {
    return v == V::RenewalNotFound ? core::ErrorKind::not_found : core::ErrorKind::conflict;
}

// The fallback is a function-local static, so the returned reference stays valid after the call
// even when the state holds no settings.
const acme::OrderSettings& order_settings(const AppState& state) {
    static const acme::OrderSettings defaults;
    return state.acme_orders ? *state.acme_orders : defaults;
}

void emit(AppState& state, activity::Severity severity, std::string message,
          const std::string& hostname, nlohmann::ordered_json meta) {
    // Without an activity sink the event is skipped, so callers need no check of their own.
    if (!state.activity) return;
    state.activity->emit_event(severity, activity::EventCategory::Renewal, std::move(message),
                               hostname, std::nullopt, std::move(meta));
}

// Bookkeeping after the order ran: a failed write is dropped.
template <class F>
void best_effort(F&& fn) {
    // Callers wrap one write per call, so that a failure in one does not skip the next. Only
    // std::exception is swallowed; anything else still propagates.
    try {
        fn();
    } catch (const std::exception&) {
    }
}

std::string quoted(const std::string& s) {
    return "`" + s + "`";
}

// The ACME client of the primary domain's profile, else the default one.
acme::SharedAcmeClientPtr restore_client(AppState& state, const std::string& primary) {
    // The lookup has three outcomes: failed, found, or neither. A failure must not pass for "no
    // profile", because the default client could then be used on an order that belongs to another
    // ACME account.
    const auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(*state.pool, primary);
    if (const auto* failed = lookup.failed())
        throw DnsVerifyError(V::ProfileUnreadable, "The renewal profile could not be read (" +
                                                       *failed +
                                                       ") - nothing was sent to the CA; try again");
    if (const auto* profile = lookup.found()) {
        try {
            // Thrown inside the try on purpose of the handler below: a missing registry is
            // reported as AcmeClientRefused with the provider and profile named, just like a
            // refusal by the registry.
            if (!state.acme_registry) throw core::Error("no ACME client registry");
            return state.acme_registry->get_client(profile->email, profile->provider_id,
                                                   profile->staging);
        } catch (const std::exception& e) {
            throw DnsVerifyError(V::AcmeClientRefused, "ACME provider '" + profile->provider_id +
                                                           "' refused for profile '" +
                                                           profile->name +
                                                           "': " + core::outermost_message(e));
        }
    }
    // Reached only when the hostname has no profile, since the branch above either returns a
    // client or throws.
    if (!state.acme_default)
        throw DnsVerifyError(V::AcmeNotConfigured,
                             "ACME client not configured - assign a renewal "
                             "profile with ACME credentials");
    return acme::default_client(state);
}

}  // namespace

// The metadata's `domains` as a whole list of texts; none otherwise.
std::optional<std::vector<std::string>> domains_of(const nlohmann::json& meta) {
    // find() on a JSON value that is not an object gives end(), so null metadata yields none
    // instead of an exception.
    auto it = meta.find("domains");
    if (it == meta.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& d : *it) {
        // One element that is not a string rejects the whole list: ["a.example", 5] gives none,
        // not a shortened list that would no longer match the order. An empty array gives an empty
        // list, which the caller has to check for itself.
        if (!d.is_string()) return std::nullopt;
        out.push_back(d.get<std::string>());
    }
    return out;
}

std::vector<acme::DnsChallenge> challenges_of(const nlohmann::json& meta) {
    auto it = meta.find("dns_challenges");
    if (it == meta.end() || !it->is_array()) return {};
    std::vector<acme::DnsChallenge> out;
    try {
        for (const auto& c : *it) out.push_back(acme::DnsChallenge::from_json(c));
    } catch (const std::exception&) {
        // Challenges already read are discarded too, so the caller gets the complete list or an
        // empty one, never a part of it.
        return {};
    }
    return out;
}

// Final by the kind of the failure, never by its words: the CA declared the
// order invalid (an expired order is invalid too), ended one of its
// authorizations (the order must be re-created) or refused it for good,
// or the stored CSR itself is unusable. A missing TXT record, a lookup that
// failed and anything else may go another way on the next try.
bool is_terminal(const std::exception& error) {
    // Decided before the other tests, so that no later rule, such as the one on bad_request, can
    // make a missing TXT record final.
    if (dynamic_cast<const acme::DnsTxtError*>(&error)) return false;
    if (dynamic_cast<const acme::OrderInvalidError*>(&error)) return true;
    if (dynamic_cast<const acme::AuthorizationEndedError*>(&error)) return true;
    // A problem reported by the CA is settled here and does not reach the bad_request test below:
    // a problem type other than these four stays retryable whatever its error kind.
    if (const auto* problem = dynamic_cast<const acme::ProblemError*>(&error))
        return problem->is("orderNotReady") || problem->is("unauthorized") ||
               problem->is("badCSR") || problem->is("rejectedIdentifier");
    if (const auto* e = dynamic_cast<const core::Error*>(&error))
        return e->kind() == core::ErrorKind::bad_request;
    // Exceptions outside the types above, a plain std::runtime_error for instance, count as
    // retryable.
    return false;
}

DnsVerifyError::DnsVerifyError(Variant variant, std::string text)
    : core::Error(kind_of(variant), std::move(text)), variant_(variant) {
    // In both cases another attempt is expected: the profile is read before the first write to the
    // row, and record_acme_failure writes the pending status back before it returns the retryable
    // error.
    if (variant == V::ProfileUnreadable || variant == V::AcmeFailedRetryable)
        with_state(kPending, false);
}

DnsVerifyError DnsVerifyError::renewal_not_found() {
    return {V::RenewalNotFound, "Renewal not found"};
}

DnsVerifyError DnsVerifyError::not_awaiting_dns(std::optional<std::string> status_detail) {
    DnsVerifyError e(V::NotAwaitingDns, "This renewal is not awaiting DNS verification");
    e.detail_ = std::move(status_detail);
    return e;
}

// The known keys get a text of their own; another key falls through to the generic one, so
// "account" would give "Missing account in renewal metadata".
DnsVerifyError DnsVerifyError::missing_metadata(const std::string& key) {
    if (key == "domains") return {V::MissingMetadata, "No domains found in renewal metadata"};
    if (key == "order_url")
        return {V::MissingMetadata,
                "Missing ACME order URL - this renewal needs to be retried from scratch"};
    if (key == "csr_der_base64")
        return {V::MissingMetadata, "Missing CSR data in renewal metadata"};
    return {V::MissingMetadata, "Missing " + key + " in renewal metadata"};
}

DnsVerifyOutcome complete_dns01_verification(AppState& state, const core::RenewalId& renewal_id,
                                             const ::auth::AuthContext& caller) {
    // Steps up to the order URL only read: a refusal leaves the renewal as it was.
    std::optional<db::renewals::RenewalRow> renewal;
    // A read that throws leaves `renewal` empty and is answered in the same way as a row that does
    // not exist.
    try {
        renewal = db::renewals::get_renewal(*state.pool, renewal_id);
    } catch (const std::exception&) {
    }
    if (!renewal) throw DnsVerifyError::renewal_not_found();
    // An absent status detail is refused as well. Because the run sets dns_verifying further down,
    // a second request that reads the row after that write is turned away here.
    if (renewal->status_detail != std::optional<std::string>(kPending))
        throw DnsVerifyError::not_awaiting_dns(renewal->status_detail);

    // Metadata that is absent or no object is replaced by an empty object, so it ends in the
    // ordinary missing-metadata errors.
    const nlohmann::json meta = renewal->metadata && renewal->metadata->is_object()
                                    ? *renewal->metadata
                                    : nlohmann::json::object();
    // The order of the checks decides which error the operator sees when several things are wrong:
    // CSR present, domains, CSR decoding, ACME client, and the order URL last.
    auto csr_it = meta.find("csr_der_base64");
    if (csr_it == meta.end() || !csr_it->is_string())
        throw DnsVerifyError::missing_metadata("csr_der_base64");
    const auto domains = domains_of(meta);
    if (!domains || domains->empty()) throw DnsVerifyError::missing_metadata("domains");
    const auto csr_der = core::base64_decode(csr_it->get<std::string>(), core::kBase64Standard);
    if (!csr_der)
        throw DnsVerifyError(V::InvalidCsr,
                             "Invalid CSR data: not padded standard Base64 (RFC 4648 section 4)");
    // The first domain stands for the whole renewal: it selects the profile and labels the events.
    // The reference is valid because the list was checked to be non-empty and lives until the
    // function returns.
    const std::string& primary = domains->front();

    const auto client = restore_client(state, primary);
    std::vector<std::string> allowlist;
    try {
        allowlist = db::profiles::list_acme_domains(*state.pool);
    } catch (const std::exception&) {
    }
    auto url_it = meta.find("order_url");
    if (url_it == meta.end() || !url_it->is_string())
        throw DnsVerifyError::missing_metadata("order_url");
    const std::string order_url = url_it->get<std::string>();

    // The first write to the renewal. From here on, a failure that allows another try has to
    // restore the pending status, or the check above would refuse that try.
    best_effort([&] {
        db::renewals::update_renewal_status_detail(*state.pool, renewal_id, "dns_verifying");
    });
    emit(state, activity::Severity::Info,
         "Operator triggered DNS verification for " + quoted(primary), primary,
         nlohmann::ordered_json{{"renewal_id", renewal_id}});
    const auto challenges = challenges_of(meta);

    // An earlier run may have stored the certificate under this command before it was interrupted.
    // Finding it avoids asking the CA again. When there is no command id, or the lookup throws,
    // `stored` stays empty and the order is completed at the CA.
    std::optional<ca::keystore::CaCertCommandRow> stored;
    if (renewal->command_id) {
        try {
            stored = state.pool->autocommit([&](pqxx::nontransaction& tx) {
                return ca::keystore::get_ca_cert_by_command_id(
                    tx, core::CommandId::stored(*renewal->command_id));
            });
        } catch (const std::exception&) {
        }
    }
    acme::CertOnlyResult cert;
    if (stored) {
        logging::info(kTarget, "cert already issued - skipping ACME, proceeding to delivery",
                      {{"renewal_id", renewal_id}, {"serial", stored->serial}});
        // chain_pem is not filled on this path; record_issued_certificate passes an empty chain on
        // as no chain.
        cert.cert_pem = stored->cert_pem;
        cert.domains = *domains;
    } else {
        const auto& settings = order_settings(state);
        try {
            // The client is shared, so its mutex is held for the whole order. Unwinding releases
            // it before the handler runs, which keeps the failure bookkeeping outside the
            // account's lock.
            std::lock_guard lock(client->mutex);
            cert = acme::complete_dns01_order(client->client, *csr_der, *domains, allowlist,
                                              order_url, challenges, settings.dns, settings.timing);
        } catch (const std::exception& e) {
            // The bookkeeping is finished before its result is thrown, so the renewal row has been
            // dealt with by the time the caller sees the error.
            throw record_acme_failure(state, renewal_id, primary, e);
        }
    }
    return record_issued_certificate(state, caller, *renewal, renewal_id, *domains, cert,
                                     stored.has_value(), client);
}

DnsVerifyError record_acme_failure(AppState& state, const core::RenewalId& renewal_id,
                                   const std::string& primary_domain, const std::exception& error) {
    const std::string text = core::outermost_message(error);
    const bool terminal = is_terminal(error);
    if (!terminal) {
        // Pending is written first because it is what admits the next attempt. The three writes
        // are wrapped separately, so losing the status or the message does not cost the others.
        best_effort(
            [&] { db::renewals::update_renewal_status_detail(*state.pool, renewal_id, kPending); });
        best_effort(
            [&] { db::renewals::set_renewal_error_message(*state.pool, renewal_id, text); });
        // Only a TXT failure has a check to show, stored as a list of one. For other retryable
        // failures the key is still sent, with null, instead of being left out.
        nlohmann::json last_check = nullptr;
        if (const auto* txt = dynamic_cast<const acme::DnsTxtError*>(&error))
            last_check = nlohmann::json::array({txt->check().to_json()});
        best_effort([&] {
            db::renewals::merge_renewal_metadata(*state.pool, renewal_id,
                                                 nlohmann::json{{"dns_last_check", last_check}});
        });
    } else {
        // Unlike the writes above, a failure here is logged and not just dropped. The caller gets
        // the terminal error either way.
        try {
            services::renewal::fail_renewal_and_abandon_vesko_leg(
                state, renewal_id, text, std::string(kOperator), std::string(kSource));
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "failed to mark terminal DNS-01 failure - renewal may still read as "
                          "pending",
                          {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
        }
    }
    emit(state, activity::Severity::Error,
         "DNS verification failed for " + quoted(primary_domain) + ": " + text, primary_domain,
         nlohmann::ordered_json{{"renewal_id", renewal_id}, {"error", text}});
    return {terminal ? V::AcmeFailedTerminal : V::AcmeFailedRetryable, text};
}

DnsVerifyOutcome record_issued_certificate(AppState& state, const ::auth::AuthContext& caller,
                                           const db::renewals::RenewalRow& renewal,
                                           const core::RenewalId& renewal_id,
                                           const std::vector<std::string>& domains,
                                           const acme::CertOnlyResult& cert, bool from_store,
                                           const acme::SharedAcmeClientPtr& client) {
    // Parsing comes before every record because the serial and validity dates needed below are
    // taken from the certificate itself.
    acme::AcmeCertMeta facts;
    try {
        facts = acme::parse_cert_metadata(cert.cert_pem);
    } catch (const std::exception& e) {
        // Without this the row would stay at dns_verifying, and complete_dns01_verification would
        // refuse to run again.
        best_effort(
            [&] { db::renewals::update_renewal_status_detail(*state.pool, renewal_id, kPending); });
        throw DnsVerifyError(V::MetadataParse, "Cert issued but metadata parse failed: " +
                                                   core::outermost_message(e));
    }
    const std::string& serial = facts.serial;
    // Requires a non-empty domain list, which complete_dns01_verification has already checked.
    const std::string& primary = domains.front();

    // On the from-store path the unique serial refuses the row: the stored one stays.
    best_effort([&] {
        // The row is stored under the renewal's command id, which is the key a later run uses to
        // find the certificate and skip the CA. With a null id that lookup is not made.
        state.pool->autocommit([&](pqxx::nontransaction& tx) {
            ca::keystore::insert_ca_cert_with_command(
                tx, serial, facts.subject, cert.cert_pem, core::format_iso(facts.not_before),
                core::format_iso(facts.not_after), renewal.command_id);
        });
    });
    best_effort([&] {
        db::renewals::mark_renewal_issued(
            *state.pool, renewal_id, serial, std::string(kOperator), std::string(kSource),
            cert.cert_pem,
            cert.chain_pem.empty() ? std::nullopt : std::optional<std::string>(cert.chain_pem));
    });
    // Stamped only for a certificate issued in this run. One from the store may have been issued
    // by another account than the client restored for this run.
    if (!from_store && client) {
        db::renewals::AcmeAccountRef account;
        {
            // The mutex is free again here, since the caller's lock ended with its try block. The
            // account is copied out so that the database write below runs without holding it.
            std::lock_guard lock(client->mutex);
            account = {client->client.email, client->client.provider_id, client->client.staging};
        }
        try {
            if (!db::renewals::stamp_issuing_account(*state.pool, renewal_id, account))
                logging::debug(kTarget, "issuing-account stamp already present",
                               {{"renewal_id", renewal_id}});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "issuing-account stamp lost",
                          {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
        }
    }
    // Moves the renewal out of the statuses of a running attempt; the pending check refuses
    // further verification requests from now on.
    best_effort([&] {
        db::renewals::update_renewal_status_detail(*state.pool, renewal_id, "dns_verified");
    });
    // Clears the message an earlier retryable failure may have left on the renewal.
    best_effort(
        [&] { db::renewals::set_renewal_error_message(*state.pool, renewal_id, std::nullopt); });
    emit(state, activity::Severity::Success,
         "DNS verification succeeded - certificate issued for " + quoted(primary) + " (serial " +
             quoted(serial) + ")",
         primary, nlohmann::ordered_json{{"renewal_id", renewal_id}, {"serial", serial}});
    if (state.dashboard)
        state.dashboard->send(events::RenewalStateChanged{renewal_id, primary, "issued"});

    const bool delivered = dispatch_delivery(state, caller, renewal, renewal_id, domains, cert);
    return {serial, delivered};
}

bool dispatch_delivery(AppState& state, const ::auth::AuthContext& caller,
                       const db::renewals::RenewalRow& renewal, const core::RenewalId& renewal_id,
                       const std::vector<std::string>& domains, const acme::CertOnlyResult& cert) {
    std::optional<db::renewals::ScanEndpoint> target;
    // The renewal's own endpoint counts only when both host and port are set; with just one of
    // them, the target's latest scanned endpoint is used instead. A failed lookup leaves no
    // target, and nothing is delivered.
    if (renewal.hostname && renewal.port) {
        target = db::renewals::ScanEndpoint{*renewal.hostname, *renewal.port};
    } else {
        try {
            target = db::renewals::latest_scanned_endpoint(*state.pool, renewal.target_id);
        } catch (const std::exception&) {
        }
    }
    logging::info(kTarget, "deliver_cert: resolving target info",
                  {{"renewal_id", renewal_id},
                   {"target_info", target ? target->hostname + ":" + std::to_string(target->port)
                                          : std::string("none")}});
    if (!target) return false;

    const auto outcome = services::delivery::deliver_renewal_cert(
        state, renewal_id, renewal.serving_id, target->hostname, cert.cert_pem, cert.chain_pem,
        domains);
    using Kind = services::delivery::DeliverOutcome::Kind;
    if (outcome.kind == Kind::dispatched)
        logging::info(kTarget, "deliver_cert: targets resolved",
                      {{"renewal_id", renewal_id},
                       {"hostname", target->hostname},
                       {"serving_count", static_cast<std::int64_t>(outcome.dispatches.size())}});
    else
        logging::info(kTarget, "deliver_cert: targets resolved",
                      {{"renewal_id", renewal_id}, {"hostname", target->hostname}});

    const auto actor = caller.actor();
    if (outcome.kind == Kind::no_live_serving) {
        // No serving exists to name in this case, so the audit row carries the port of the
        // resolved endpoint; a failed dispatch below uses the port of its own serving.
        db::audit::audit_command_refusal(*state.pool, actor, "deliver", target->hostname,
                                         target->port, "no_agent",
                                         "no active Vesko agent for delivery");
        return false;
    }
    if (outcome.kind == Kind::refused) return false;

    const std::string& primary = domains.front();
    bool sent = false;
    for (const auto& d : outcome.dispatches) {
        // A missing command id marks a dispatch that failed. It is audited and the loop goes on:
        // with three servings and one failure there is one refusal row, two delivery events, and
        // the result is true.
        if (!d.command_id) {
            const std::string error = d.error.value_or("dispatch failed");
            logging::error(
                kTarget, "deliver_cert: dispatch FAILED",
                {{"renewal_id", renewal_id}, {"agent_id", d.serving.agent_id}, {"error", error}});
            db::audit::audit_command_refusal(*state.pool, actor, "deliver", target->hostname,
                                             d.serving.port, "dispatch_failed", error);
            continue;
        }
        sent = true;
        logging::info(kTarget, "deliver_cert: command dispatched",
                      {{"renewal_id", renewal_id},
                       {"agent_id", d.serving.agent_id},
                       {"cmd_id", *d.command_id}});
        emit(state, activity::Severity::Info,
             "Certificate delivery dispatched to Vesko for " + quoted(primary), primary,
             nlohmann::ordered_json{{"renewal_id", renewal_id}, {"command_id", *d.command_id}});
    }
    // False when each dispatch failed and also when the list was empty.
    return sent;
}

}  // namespace services::dns_verify
