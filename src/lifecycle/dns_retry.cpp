/*
 * Sweeps the renewals parked on a DNS challenge, oldest first, and either fails each one as
 * overdue or tries to finish its ACME order. Finishing means picking the client, reusing a
 * certificate already stored for the renewal's command or completing the order, recording the
 * result, announcing it and delivering it. Progress lives in the database: a renewal that is not
 * ready keeps its parked status and is simply listed again by the next sweep. The ACME client is
 * shared, so its mutex is held whenever the order runs or its account fields are read.
 */
#include "lifecycle/dns_retry.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/cert_facts.hpp"
#include "activity/activity.hpp"
#include "ca/keystore.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "db/base/store_support.hpp"
#include "services/delivery.hpp"
#include "services/dns_verify.hpp"
#include "services/renewal.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
// The five minutes are also spelled out in `kTimeoutReason` and in the log line of
// `retry_dns_verifications`; a new value has to be changed in all three places.
constexpr auto kTimeout = std::chrono::seconds(300);
constexpr const char* kTimeoutReason =
    "DNS verification timed out - TXT record not found within 5 minutes. Start again with Renew "
    "Now; the record value will change.";

constexpr const char* kBy = "lifecycle";
// The source recorded for outcomes of an attempt. A timeout is recorded as "dns_timeout" instead,
// so the two kinds of failure can be told apart.
constexpr const char* kAutoVerify = "dns_auto_verify";

// One parked renewal, copied out of the query result so that no query is open while the ACME order
// runs. `metadata` is empty when the stored text is not valid JSON, and `port` is needed only for
// the audit entry of a refused delivery.
struct DnsRetryRow {
    core::RenewalId id;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> port;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> command_id;
    std::string started_at;
    std::optional<std::string> serving_id;
};

// `status_detail` is what keeps a renewal in this list: once `complete_parked` has set it to
// "dns_verified", later sweeps no longer select the row.
std::vector<DnsRetryRow> select_parked(db::Pool& pool) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto r = db::cached(tx,
                            "SELECT id::text, hostname, port, metadata::text, command_id::text,"
                            " target_id, certificate_id, started_at, serving_id FROM renewals"
                            " WHERE status IN ('pending', 'queued')"
                            " AND status_detail = 'dns_challenge_pending' AND metadata IS NOT NULL"
                            " ORDER BY started_at");
        std::vector<DnsRetryRow> out;
        for (const auto& row : r) {
            // Columns are read by position: `started_at` is 7 and `serving_id` is 8. A column
            // added anywhere but at the end of the SELECT shifts these indexes.
            DnsRetryRow d{.id = core::RenewalId::stored(row[0].as<std::string>())};
            d.hostname = db::store_support::nullable_text(row[1]);
            if (!row[2].is_null()) d.port = row[2].as<std::int32_t>();
            if (!row[3].is_null()) {
                // With exceptions turned off, malformed text gives a discarded value instead of a
                // throw, so one bad row cannot end the whole listing. Its `metadata` stays empty
                // and the sweep skips it.
                auto meta = nlohmann::json::parse(row[3].c_str(), nullptr, false);
                if (!meta.is_discarded()) d.metadata = std::move(meta);
            }
            d.command_id = db::store_support::nullable_text(row[4]);
            d.started_at = row[7].is_null() ? "" : row[7].as<std::string>();
            d.serving_id = db::store_support::nullable_text(row[8]);
            out.push_back(std::move(d));
        }
        return out;
    });
}

// Needs `metadata` to be set, which the sweep checks before calling. The row's own hostname wins;
// otherwise the first entry of `domains` stands in, so ["a.example", "b.example"] gives
// "a.example".
std::optional<std::string> lookup_host(const DnsRetryRow& row) {
    if (row.hostname) return row.hostname;
    const auto& meta = *row.metadata;
    if (meta.is_object()) {
        auto it = meta.find("domains");
        if (it != meta.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
            return (*it)[0].get<std::string>();
    }
    return std::nullopt;
}

// Decides whether the five-minute limit may fail this renewal. Only `applies` allows it, and that
// is also the answer when no host or no profile is found. An unreadable profile gets its own
// answer, because the renewal might be on the manual lane, which the limit must not touch.
DnsTimeoutGate timeout_gate(db::Pool& pool, const DnsRetryRow& row) {
    auto host = lookup_host(row);
    if (!host) return DnsTimeoutGate::applies;
    auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(pool, *host);
    if (const auto* err = lookup.failed()) {
        logging::warn(kTarget,
                      "DNS retry: renewal profile unreadable; not applying the timeout this tick",
                      {{"renewal_id", row.id}, {"error", *err}});
        return DnsTimeoutGate::profile_unreadable;
    }
    if (const auto* profile = lookup.found();
        profile && db::renewal_profiles::is_manual_dns01_lane(profile->issuance_path))
        return DnsTimeoutGate::manual_lane;
    return DnsTimeoutGate::applies;
}

}  // namespace

namespace {

// Marks the renewal failed without letting an exception out, so that trouble with one row does not
// stop the sweep. `on_error` is only the log text for when the marking itself fails.
void fail(AppState& state, const core::RenewalId& renewal_id, const std::string& reason,
          const char* source, const char* on_error) {
    try {
        services::renewal::fail_renewal_and_abandon_vesko_leg(
            state, renewal_id, reason, std::string(kBy), std::string(source));
    } catch (const std::exception& e) {
        logging::warn(kTarget, on_error,
                      {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
    }
}

// For steps whose failure must not hold back the ones after them. The exception is dropped without
// a log line, so use it only where the loss may go unnoticed.
template <class F>
void best_effort(F&& fn) {
    try {
        fn();
    } catch (const std::exception&) {
    }
}

// Steps after the time-out: finish the order, record, report, deliver.
void complete_parked(AppState& state, const DnsRetryRow& row) {
    auto& pool = *state.pool;
    const auto& meta = *row.metadata;
    if (!meta.is_object()) return;
    const auto domains =
        services::dns_verify::domains_of(meta).value_or(std::vector<std::string>{});
    const auto challenges = services::dns_verify::challenges_of(meta);
    auto url = meta.find("order_url");
    auto csr = meta.find("csr_der_base64");
    // Without an order URL and a CSR there is nothing to finish. The row is left untouched, so it
    // stays parked until the timeout, where that applies, fails it.
    if (url == meta.end() || !url->is_string() || csr == meta.end() || !csr->is_string()) return;
    const auto csr_der = core::base64_decode(csr->get<std::string>(), core::kBase64Standard);
    if (!csr_der || domains.empty()) return;
    const auto& primary = domains.front();

    acme::SharedAcmeClientPtr client;
    // Looked up by the first domain of the order, whereas `timeout_gate` prefers the row's
    // hostname.
    auto lookup = db::renewal_profiles::lookup_hostname_renewal_profile(pool, primary);
    if (const auto* err = lookup.failed()) {
        logging::warn(kTarget, "DNS retry: renewal profile unreadable; retrying next tick",
                      {{"renewal_id", row.id}, {"error", *err}});
        return;
    }
    // A profile that names a provider must get that provider's client. If the registry is absent
    // or refuses, the renewal is failed at once rather than falling back to the default client,
    // which serves only names without a profile.
    if (const auto* profile = lookup.found()) {
        try {
            if (!state.acme_registry) throw core::Error("no ACME client registry");
            client = state.acme_registry->get_client(profile->email, profile->provider_id,
                                                     profile->staging);
        } catch (const std::exception& e) {
            const auto text = "ACME provider '" + profile->provider_id + "' refused for profile '" +
                              profile->name + "': " + core::outermost_message(e);
            logging::warn(kTarget, "DNS retry: ACME provider client refused",
                          {{"renewal_id", row.id}, {"error", text}});
            fail(state, row.id, text, kAutoVerify,
                 "failed to mark provider-refused renewal failed");
            return;
        }
    } else {
        client = state.acme_default;
        if (!client) return;
    }

    // A certificate already stored under this renewal's command means an earlier pass got as far
    // as issuance. It is reused, so the order is not completed a second time. If the read fails,
    // `stored` stays empty and the order path is taken.
    std::optional<ca::keystore::CaCertCommandRow> stored;
    if (row.command_id) {
        try {
            stored = pool.autocommit([&](pqxx::nontransaction& tx) {
                return ca::keystore::get_ca_cert_by_command_id(
                    tx, core::CommandId::stored(*row.command_id));
            });
        } catch (const std::exception&) {
        }
    }
    std::vector<std::string> allowlist;
    best_effort([&] { allowlist = db::profiles::list_acme_domains(pool); });

    acme::CertOnlyResult cert;
    if (stored) {
        logging::info(kTarget, "DNS retry: cert already issued, proceeding to delivery",
                      {{"renewal_id", row.id}});
        cert.cert_pem = stored->cert_pem;
        cert.domains = domains;
    } else {
        // Static because `settings` is a reference and must not outlive what it refers to when no
        // order settings are configured.
        static const acme::OrderSettings defaults;
        const auto& settings = state.acme_orders ? *state.acme_orders : defaults;
        try {
            // Held for the whole order, so anything else that locks this client waits until it
            // ends. On a throw the lock is released before the handler below starts its database
            // writes.
            std::lock_guard lock(client->mutex);
            cert = acme::complete_dns01_order(client->client, *csr_der, domains, allowlist,
                                              url->get<std::string>(), challenges, settings.dns,
                                              settings.timing);
        } catch (const std::exception& e) {
            const auto text = core::outermost_message(e);
            // A terminal error fails the renewal for good. For any other, only the message is
            // stored and the status stays as it was, so the next sweep tries again.
            if (services::dns_verify::is_terminal(e)) {
                logging::warn(kTarget, "DNS retry: terminal failure",
                              {{"renewal_id", row.id}, {"error", text}});
                fail(state, row.id, text, kAutoVerify,
                     "failed to mark terminal-failure renewal failed");
            } else {
                best_effort([&] { db::renewals::set_renewal_error_message(pool, row.id, text); });
                logging::debug(kTarget, "DNS retry: not ready yet, will retry",
                               {{"renewal_id", row.id}});
            }
            return;
        }
    }

    // Parsed before anything is written, because the serial, subject and validity dates used in
    // the records below come from the certificate itself.
    acme::AcmeCertMeta facts;
    try {
        facts = acme::parse_cert_metadata(cert.cert_pem);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "DNS retry: cert metadata parse failed",
                      {{"renewal_id", row.id}, {"error", core::outermost_message(e)}});
        return;
    }
    // Stored under the command id before the renewal is marked issued. If the work stops in
    // between, the lookup by command id above can find the certificate on the next pass.
    best_effort([&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            ca::keystore::insert_ca_cert_with_command(
                tx, facts.serial, facts.subject, cert.cert_pem, core::format_iso(facts.not_before),
                core::format_iso(facts.not_after), row.command_id);
        });
    });
    best_effort([&] {
        db::renewals::mark_renewal_issued(
            pool, row.id, facts.serial, std::string(kBy), std::string(kAutoVerify), cert.cert_pem,
            cert.chain_pem.empty() ? std::nullopt : std::optional<std::string>(cert.chain_pem));
    });
    // Stamped only when this pass completed the order. For a reused certificate, the client chosen
    // now need not be the one whose account issued it.
    if (!stored) {
        db::renewals::AcmeAccountRef account;
        {
            // The lock covers only the copying of the account fields and is released before the
            // database write.
            std::lock_guard lock(client->mutex);
            account = {client->client.email, client->client.provider_id, client->client.staging};
        }
        try {
            if (!db::renewals::stamp_issuing_account(pool, row.id, account))
                logging::debug(kTarget, "issuing-account stamp already present",
                               {{"renewal_id", row.id}});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "issuing-account stamp lost",
                          {{"renewal_id", row.id}, {"error", core::outermost_message(e)}});
        }
    }
    // Each write has its own wrapper, so losing one does not skip the next. Clearing the message
    // removes any "not ready" text left by earlier attempts.
    best_effort([&] { db::renewals::update_renewal_status_detail(pool, row.id, "dns_verified"); });
    best_effort([&] { db::renewals::set_renewal_error_message(pool, row.id, std::nullopt); });
    if (state.activity)
        state.activity->emit_event(
            activity::Severity::Success, activity::EventCategory::Renewal,
            "DNS auto-verification succeeded for `" + primary + "`", primary, std::nullopt,
            nlohmann::ordered_json{{"renewal_id", row.id}, {"serial", facts.serial}});
    if (state.dashboard)
        state.dashboard->send(events::RenewalStateChanged{row.id, primary, "issued"});

    // Delivery goes by the row's own hostname, not by the first domain. A renewal without one ends
    // here, issued but not delivered.
    if (!row.hostname || row.hostname->empty()) return;
    const auto outcome = services::delivery::deliver_renewal_cert(
        state, row.id, row.serving_id, *row.hostname, cert.cert_pem, cert.chain_pem, domains);
    using Kind = services::delivery::DeliverOutcome::Kind;
    if (outcome.kind == Kind::no_live_serving) {
        logging::warn(kTarget,
                      "DNS retry: deliver_cert fan-out resolved zero live servings - certificate "
                      "issued but not delivered to any Vesko",
                      {{"renewal_id", row.id}, {"hostname", *row.hostname}});
        db::audit::audit_command_refusal(
            pool, std::string("system:lifecycle"), "deliver", *row.hostname, row.port.value_or(443),
            "no_agent", "no active Vesko agent for delivery (renewal " + row.id.str() + ")");
        return;
    }
    // One entry per serving the certificate was sent to. A command id marks a dispatch that went
    // out; its absence marks a failure, and the other entries are still reported.
    for (const auto& d : outcome.dispatches) {
        if (d.command_id)
            logging::info(kTarget, "DNS retry: deliver_cert dispatched",
                          {{"renewal_id", row.id},
                           {"agent_id", d.serving.agent_id},
                           {"cmd_id", *d.command_id}});
        else
            logging::error(kTarget, "DNS retry: deliver_cert dispatch failed",
                           {{"renewal_id", row.id},
                            {"agent_id", d.serving.agent_id},
                            {"error", d.error.value_or("dispatch failed")}});
    }
}

}  // namespace

void retry_dns_verifications(AppState& state) {
    auto rows = select_parked(*state.pool);
    if (rows.empty()) return;
    // Read once, so that every row in this sweep is measured against the same instant.
    const auto now = state.clock->now();
    for (const auto& row : rows) {
        if (!row.metadata) continue;
        const auto gate = timeout_gate(*state.pool, row);
        // A start time that cannot be parsed leaves `started` empty. The limit is then not applied
        // and the renewal is attempted as usual.
        auto started = core::parse_rfc3339(row.started_at);
        // Strictly more than 300 seconds: a renewal started at 10:00:00 is still attempted at
        // 10:05:00 and failed at 10:05:01. The check comes before the attempt, so an overdue
        // renewal gets no last try.
        if (gate == DnsTimeoutGate::applies && started && now - *started > kTimeout) {
            logging::warn(kTarget, "DNS verification timed out after 5 minutes",
                          {{"renewal_id", row.id}});
            fail(state, row.id, kTimeoutReason, "dns_timeout",
                 "failed to mark timed-out renewal failed");
            continue;
        }
        complete_parked(state, row);
    }
}

}  // namespace lifecycle
