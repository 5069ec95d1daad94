/*
 * Turns a CSR into an ACME DNS-01 order in one of two ways. Both lanes first settle eligibility,
 * the allowlist and the account client, then look for a predecessor to name in `replaces`, and
 * hold the shared client's mutex while they talk to the CA through it. The manual lane stores the
 * challenges on the open renewal and answers with them; the on-demand lane needs a DNS provider,
 * waits for the certificate and passes it to finalize_acme_success. The acme_orders functions pick
 * a queue per account, so that orders which would wait for the same mutex take turns instead.
 */
#include "api/acme_lanes.hpp"

#include <mutex>

#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "activity/activity.hpp"
#include "api/acme_success.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "db/certificates/ari_provenance.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "dns_providers/resolve.hpp"
#include "ca/policy.hpp"
#include "services/long_ops.hpp"

namespace api::agent_commands {

namespace {

constexpr std::string_view kTarget = "agent_commands";

// The fallback is a function-local static, so the returned reference stays valid after the call;
// it is built once, on first use, even with several threads.
const acme::OrderSettings& order_settings(const AppState& state) {
    static const acme::OrderSettings defaults;
    return state.acme_orders ? *state.acme_orders : defaults;
}

// Without a configured slot the resolver still gets a valid, empty one, so the callers need no
// null check of their own.
const dns_providers::DnsProviderSlot& provider_slot(const AppState& state) {
    static const dns_providers::DnsProviderSlot empty;
    return state.dns_provider ? *state.dns_provider : empty;
}

// Does nothing when the state has no activity hub, so the lanes can report without checking for
// one.
void emit(const AppState& state, activity::Severity severity, std::string message,
          const std::string& hostname, nlohmann::ordered_json meta) {
    if (!state.activity) return;
    state.activity->emit_event(severity, activity::EventCategory::Renewal, std::move(message),
                               hostname, std::nullopt, std::move(meta));
}

// A database failure here is logged and swallowed: the caller is already returning the real
// reason, and an exception from this call would replace it.
void mark_failed(const CsrContext& ctx, const std::string& result) {
    try {
        db::commands::mark_command_failed(*ctx.state.pool, ctx.command_id, result);
    } catch (const std::exception& e) {
        logging::warn(
            kTarget, "csr_order: could not mark command failed",
            {{"command_id", ctx.command_id.str()}, {"error", core::outermost_message(e)}});
    }
}

// An order attempt that failed with E: the error activity and the failed
// command, then the lane's answer `prefix` + E.
LaneResult order_failed(const CsrContext& ctx, const std::string& activity_prefix,
                        const std::string& reply_prefix, const std::string& error) {
    // With host a.example and error "timeout", the on-demand lane's activity reads "ACME issuance
    // failed for `a.example`: timeout", the command stores the bare "timeout", and the reply is
    // "ACME issuance failed: timeout". The domain list must not be empty, which start_lane has
    // ensured by then.
    const std::string& host = ctx.domains.front();
    nlohmann::ordered_json meta;
    meta["domains"] = ctx.domains;
    meta["error"] = error;
    emit(ctx.state, activity::Severity::Error, activity_prefix + " `" + host + "`: " + error, host,
         std::move(meta));
    mark_failed(ctx, error);
    return LaneResult::fail(reply_prefix + error);
}

// Changes ASCII letters only and ignores the locale: "0a1f" becomes "0A1F", digits stay as they
// are. It brings a certificate's serial to upper-case hex for the provenance lookup.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::vector<wire::csr::v1::DnsChallenge> to_wire(const std::vector<acme::DnsChallenge>& list) {
    std::vector<wire::csr::v1::DnsChallenge> out;
    out.reserve(list.size());
    // The wire struct is filled by position, so these three values must keep the order of its
    // fields.
    for (const auto& c : list) out.push_back({c.domain, c.txt_record, c.txt_value});
    return out;
}

nlohmann::ordered_json challenges_json(const std::vector<acme::DnsChallenge>& list) {
    // Starting from array() makes an empty list serialise as [] rather than null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& c : list) out.push_back(c.to_json());
    return out;
}

// What both ACME lanes establish first: the names may go to a public CA,
// and the account that orders them.
struct LaneStart {
    std::vector<std::string> allowlist;
    std::shared_ptr<acme::SharedAcmeClient> client;
};
// Returns the refusal text, or nullopt once both fields of `out` are filled. Eligibility has to
// run first: it refuses an empty domain list, and resolve_acme_client takes the first name without
// checking. When the client cannot be resolved, `out` already holds the allowlist, so callers must
// not read it after a refusal.
std::optional<std::string> start_lane(const CsrContext& ctx, LaneStart& out) {
    auto eligible = ensure_public_acme_eligible(ctx);
    if (auto* r = std::get_if<std::string>(&eligible)) return *r;
    out.allowlist = std::move(std::get<std::vector<std::string>>(eligible));
    auto resolved = resolve_acme_client(ctx);
    if (auto* r = std::get_if<std::string>(&resolved)) return *r;
    out.client = std::move(std::get<std::shared_ptr<acme::SharedAcmeClient>>(resolved));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> payload_profile_id(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("profile_id");
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Classifies every name first, so that a refused mix or an internal-only order never touches the
// allowlist. It then adds managed names, reads the list back and checks the order against it. The
// variant holds the list on success and the refusal text otherwise.
std::variant<std::vector<std::string>, std::string> ensure_public_acme_eligible(
    const CsrContext& ctx) {
    auto& state = ctx.state;
    bool any_public = false, any_internal = false;
    for (const auto& name : ctx.domains) {
        if (policy::classify_domain(name, state.internal_domains) == policy::DomainClass::Public)
            any_public = true;
        else
            any_internal = true;
    }
    if (any_public && any_internal)
        return std::string("mixed public and internal domains not supported in a single CSR order");
    // An empty domain list also ends here, since neither flag was set.
    if (!any_public)
        return std::string(
            "ACME issuance requested for non-public domains - use internal_ca for internal hosts");

    // A managed host name may be ordered: it joins the allowlist on its
    // first order. Every failure here is skipped.
    namespace hr = db::hostname_records;
    // This loop must run before the list is read below, or a managed name would be refused on its
    // first order. The try block sits inside the loop, so a failed lookup for one name does not
    // keep the next from being added. A skipped name is not refused here; it can still pass if it
    // is already on the list.
    for (const auto& name : ctx.domains) {
        try {
            auto record = hr::get_by_hostname(*state.pool, name);
            if (!record) continue;
            auto fs = hr::FleetStates::parse(record->fleet_state);
            // A state that does not parse counts like unmanaged: the name is not added.
            if (!fs || *fs == hr::FleetState::unmanaged) continue;
            db::profiles::add_acme_domain(*state.pool, name);
        } catch (const std::exception&) {
        }
    }
    std::vector<std::string> allowlist;
    try {
        allowlist = db::profiles::list_acme_domains(*state.pool);
    } catch (const std::exception&) {
        // Read as empty, which refuses (fail closed).
    }
    // The check reports a refusal by throwing, and the outermost message of that exception becomes
    // the refusal text.
    try {
        acme::check_acme_domain_allowlist(ctx.domains, allowlist);
    } catch (const std::exception& e) {
        return core::outermost_message(e);
    }
    return allowlist;
}

std::variant<std::shared_ptr<acme::SharedAcmeClient>, std::string> resolve_acme_client(
    const CsrContext& ctx) {
    return acme::resolve_acme_client_for(ctx.state, ctx.domains.front(),
                                         payload_profile_id(ctx.payload));
}

// Walks from the command to its open renewal, to the renewal's certificate, to the proof of
// issuance. nullopt at any step means the order goes out without `replaces`; database errors end
// the same way, so a failed lookup here does not fail the order.
std::optional<std::string> resolve_predecessor_ari(db::Pool& pool,
                                                   const core::CommandId& command_id,
                                                   const std::vector<std::string>& domains) {
    std::optional<db::renewals::RenewalRow> renewal;
    try {
        renewal = db::renewals::find_open_renewal_by_command_id(pool, command_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!renewal) return std::nullopt;
    // A renewal marked add_endpoint is ordered without a predecessor. Only a JSON true counts; the
    // string "true" or a number leaves the search running.
    if (renewal->metadata && renewal->metadata->is_object()) {
        auto it = renewal->metadata->find("add_endpoint");
        if (it != renewal->metadata->end() && it->is_boolean() && it->get<bool>())
            return std::nullopt;
    }
    if (!renewal->certificate_id) return std::nullopt;
    std::optional<db::certificates::CertificateRow> cert;
    try {
        cert = db::certificates::get_certificate(pool, *renewal->certificate_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!cert) return std::nullopt;
    // A wildcard predecessor is replaced only by an order that holds a wildcard.
    if (cert->subject.rfind("*.", 0) == 0) {
        // rfind with position 0 is a prefix test. For the predecessor "*.example.com", an order
        // for just "example.com" gets nullopt, while one for "example.com" and "*.example.com"
        // goes on to the proof.
        bool wildcard = false;
        for (const auto& d : domains) wildcard = wildcard || d.rfind("*.", 0) == 0;
        if (!wildcard) return std::nullopt;
    }
    if (!cert->fingerprint.empty()) {
        try {
            auto proof = db::certificates::ari_cert_id_if_korvane_issued(
                pool, cert->fingerprint, upper(cert->serial_der_hex.value_or("")));
            // The result is optional on two levels, and an empty value at either one falls through
            // to the info line below.
            if (proof && *proof) return **proof;
        } catch (const std::exception& e) {
            logging::warn(
                kTarget, "ARI `replaces` provenance lookup failed; ordering without `replaces`",
                {{"command_id", command_id.str()}, {"error", core::outermost_message(e)}});
            // Returning here keeps a failed lookup from also being logged as a missing proof.
            return std::nullopt;
        }
    }
    // Also reached when the certificate row has no fingerprint, in which case no lookup was made.
    logging::info(kTarget,
                  "ARI `replaces` withheld: predecessor has no proof of issuance by the current "
                  "ACME account (not a Korvane renewal); ordering without `replaces`",
                  {{"command_id", command_id.str()},
                   {"certificate_id", cert->id},
                   {"source", cert->source.value_or("<none>")}});
    return std::nullopt;
}

// Starts the order and answers with its TXT records without waiting for them to be published. A
// failure to start is reported through order_failed; once the order is started, the database steps
// are best effort and the reply carries the challenges even if they fail.
LaneResult process_acme_dns01_manual(const CsrContext& ctx) {
    auto& state = ctx.state;
    LaneStart start;
    if (auto refused = start_lane(ctx, start)) return LaneResult::fail(*refused);
    const auto& allowlist = start.allowlist;
    const auto& shared = start.client;
    const auto replaces = resolve_predecessor_ari(*state.pool, ctx.command_id, ctx.domains);

    acme::StartedOrder started;
    try {
        // The client is shared by the orders of its account, so it is used under its mutex. The
        // guard ends with the try block, before the database work and also before the catch
        // handler runs.
        std::lock_guard lock(shared->mutex);
        started = acme::start_dns01_order(shared->client, ctx.csr_der, ctx.domains, allowlist,
                                          replaces, order_settings(state).dns);
    } catch (const std::exception& e) {
        return order_failed(ctx, "Failed to start DNS challenge for", "DNS challenge setup failed: ",
                            core::outermost_message(e));
    }

    const std::string& host = ctx.domains.front();
    std::optional<db::renewals::RenewalRow> renewal;
    try {
        renewal = db::renewals::find_open_renewal_by_command_id(*state.pool, ctx.command_id);
    } catch (const std::exception&) {
    }
    // With no open renewal, or a failed lookup, nothing is stored and no activity is emitted; the
    // challenges then travel in the reply alone.
    if (renewal) {
        nlohmann::json patch;
        patch["dns_challenges"] = challenges_json(started.challenges);
        patch["order_url"] = started.order_url;
        patch["csr_der_base64"] = core::base64_encode(ctx.csr_der);
        patch["domains"] = ctx.domains;
        try {
            db::renewals::merge_renewal_metadata(*state.pool, renewal->id, patch);
        } catch (const std::exception&) {
        }
        // Has its own try block, so the status detail is attempted even when the metadata merge
        // failed.
        try {
            db::renewals::update_renewal_status_detail(*state.pool, renewal->id,
                                                       "dns_challenge_pending");
        } catch (const std::exception&) {
        }
        // The summary shows at most the first 12 characters of each TXT value; the full values are
        // in dns_challenges. substr(0, 12) accepts shorter and empty values.
        auto summary = nlohmann::ordered_json::array();
        for (const auto& c : started.challenges)
            summary.push_back(c.txt_record + " = " + c.txt_value.substr(0, 12));
        nlohmann::ordered_json meta;
        meta["renewal_id"] = renewal->id;
        meta["dns_challenges"] = challenges_json(started.challenges);
        meta["challenge_summary"] = std::move(summary);
        // An order that came back without challenges gets its own wording, because there is no TXT
        // record to add.
        emit(state, activity::Severity::Warning,
             started.challenges.empty()
                 ? "DNS-01 order ready for `" + host +
                       "` - no TXT records required, complete in Manage UI"
                 : "DNS challenge pending for `" + host +
                       "` - add TXT record(s) and verify in Manage UI",
             host, std::move(meta));
    }
    return LaneResult::ok(CsrOrderReply::dns_pending(to_wire(started.challenges)));
}

// Runs the whole order in one blocking call. `verb`, `lane` and `path_label` only shape the
// messages and metadata; the steps are the same for every caller. The provider is resolved before
// the order, so a missing one fails the command without an order being started.
LaneResult process_acme_dns01_on_demand(const CsrContext& ctx, const std::string& verb,
                                        const std::string& lane, const std::string& path_label) {
    auto& state = ctx.state;
    LaneStart start;
    if (auto refused = start_lane(ctx, start)) return LaneResult::fail(*refused);
    const auto& allowlist = start.allowlist;
    const auto& shared = start.client;
    const std::string& host = ctx.domains.front();

    // A refusal text and an exception both end as a null provider plus a reason, so one branch
    // below handles every failure.
    dns_providers::DnsProviderPtr provider;
    std::string reason;
    try {
        auto found = dns_providers::resolve_dns_provider(*state.pool, provider_slot(state),
                                                         state.ca_passphrase, host,
                                                         payload_profile_id(ctx.payload));
        if (auto* p = std::get_if<dns_providers::DnsProviderPtr>(&found)) provider = *p;
        else reason = std::get<std::string>(found);
    } catch (const std::exception& e) {
        reason = core::outermost_message(e);
    }
    if (!provider) {
        // Covers a null provider that came with no explanation, so that the message always gives a
        // cause.
        if (reason.empty()) reason = "No DNS provider is configured on this Ostrel.";
        const std::string message =
            verb + " selected but no DNS provider could be resolved for this renewal. " + reason +
            " Either configure a DNS provider in Settings → DNS providers and select it on the "
            "renewal profile, or change the profile's issuance_path to local_dns (manual TXT "
            "publish).";
        nlohmann::ordered_json meta;
        meta["domains"] = ctx.domains;
        meta["issuance_path"] = path_label;
        meta["missing"] = "dns_provider";
        meta["reason"] = reason;
        emit(state, activity::Severity::Error,
             "Renewal failed for `" + host + "`: " + lane +
                 " DNS-01 selected but no DNS provider configured",
             host, std::move(meta));
        // The command and the reply get the long text with the remedy, while the activity title
        // stays short and carries the reason in its metadata.
        mark_failed(ctx, message);
        return LaneResult::fail(message);
    }

    const auto replaces = resolve_predecessor_ari(*state.pool, ctx.command_id, ctx.domains);
    const auto& settings = order_settings(state);
    acme::CertOnlyResult issued;
    try {
        // Held until the certificate is issued or the order fails, so another order on this client
        // waits for all of it.
        std::lock_guard lock(shared->mutex);
        issued = acme::obtain_dns01_with_csr(shared->client, *provider, ctx.csr_der, ctx.domains,
                                             allowlist, replaces, settings.dns, settings.timing);
    } catch (const std::exception& e) {
        return order_failed(ctx, "ACME issuance failed for", "ACME issuance failed: ",
                            core::outermost_message(e));
    }

    AcmeAccountRef account;
    {
        // The account fields are copied under the lock because other threads share the client. The
        // inner scope releases it before finalize_acme_success, whose database and revocation work
        // would otherwise hold up the account's next order.
        std::lock_guard lock(shared->mutex);
        account = {shared->client.email, shared->client.provider_id, shared->client.staging};
    }
    return finalize_acme_success(account, ctx, issued.cert_pem, issued.chain_pem);
}

namespace acme_orders {

// The match is exact, so any other verb gives false. The manual verb is included because starting
// its order also takes the account's mutex.
bool runs_order(const std::string& verb) {
    return verb == "acme_dns01_direct" || verb == "acme_dns01_delegated" ||
           verb == "acme_dns01_manual";
}

// Resolves from the same inputs as resolve_acme_client, the first name and the payload's
// profile_id, so that the queue follows the account the lane will lock. Two profiles with equal
// email, provider id and staging flag share one queue. `ctx.domains` must not be empty.
std::string queue_of(const CsrContext& ctx) {
    auto source = acme::resolve_acme_config_source(ctx.state, ctx.domains.front(),
                                                   payload_profile_id(ctx.payload));
    if (const auto* profile = acme::profile_of(source))
        return "acme:" +
               acme::composite_account_key(profile->email, profile->provider_id, profile->staging);
    // The default account has a lock of its own; no account fails at once.
    return std::holds_alternative<acme::EnvironmentDefault>(source) ? "acme default" : "acme none";
}

void post(const std::string& queue, std::function<void()> fn) {
    services::long_ops::post_in_turn(queue, std::move(fn));
}

}  // namespace acme_orders

}  // namespace api::agent_commands
