/*
 * Turns an enrollment token and a CSR into an agent row, a binding, a certificate and a signed
 * policy, and also hands out the CA's PEM chains and new tokens. enroll drives the main path:
 * checks that only read come first, then the token is spent, the binding stored and the
 * certificate issued and recorded, and last come the follow-up steps and the answer. The helpers
 * in the first unnamed namespace each serve one of these steps and pass their results on through
 * small structs. State is shared only through the database and the services that AppState points
 * to.
 */
#include "api/enrollment.hpp"

#include <chrono>
#include <system_error>

#include "api/auth.hpp"
#include "auth/identity.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "auth/spiffe.hpp"
#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/ra.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/issuance.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/bindings.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/fleet/identities.hpp"
#include "db/fleet/resources.hpp"
#include "db/settings/settings.hpp"
#include "enroll/v1.hpp"
#include "fleet/nats_acl.hpp"
#include "lifecycle/agent_lifecycle.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/publisher.hpp"
#include "services/revocation.hpp"
#include "validate/validate.hpp"

namespace enrollment {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::api::enrollment";

// The callers log the cause first; the client gets one fixed text, so database and CA details stay
// in the log.
http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

http::Response error(unsigned status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

// The binding row, its audit entry and the issuance order all take the profile from here, so the
// three agree.
constexpr const char* kAgentProfile = "agent-mtls-client-v1";
// 64 * 1024 bytes, the "64KB" of the refusal text. The test is "greater than", so a CSR of exactly
// 65536 bytes still passes.
constexpr std::size_t kMaxCsrBytes = 65536;

// What resolve_enrolling_agent decided. While id is none no row exists yet; enroll fills it in
// when the token is spent, and the later steps rely on it being set.
struct EnrollingAgent {
    std::optional<std::string> id;  // none: a new agent is made for the host name
    std::string cert_cn;            // the common name its certificate must carry
};

// Thrown where an enrollment is refused before anything is written.
struct Refusal {
    unsigned status;
    std::string text;
};

// A re-enrollment token's bound agent when it still exists, for its own
// host name only; otherwise a new agent, for a host name no agent carries.
// Reads only: the new agent is made once every check has passed.
EnrollingAgent resolve_enrolling_agent(db::Pool& pool, const db::enrollment::TokenCheck& token,
                                       const std::string& hostname) {
    // Both conditions are needed: a token without a bound agent id takes the path of a new agent
    // below, whatever its purpose says.
    if (token.purpose == "re_enroll" && token.agent_id) {
        if (auto bound = db::agents::get_agent(pool, *token.agent_id)) {
            // Both sides are normalized, so a spelling that normalizes to the same name is
            // accepted for the bound agent.
            if (core::normalize_hostname(bound->cert_cn) != core::normalize_hostname(hostname))
                throw Refusal{400, "host name does not match the re-enrollment token's agent"};
            logging::info(kTarget, "enroll: re_enroll - reusing bound agent identity (no fork)",
                          {{"agent_id", bound->id}});
            // The stored name is passed on, not the one in the request, so the CSR is checked
            // against the name the agent already has.
            return {bound->id, bound->cert_cn};
        }
        // A missing agent does not refuse the token. The request goes on under the rules for a new
        // agent, so the host name must be free.
        logging::warn(
            kTarget,
            "enroll: re_enroll token's bound agent no longer exists - enrolling as a fresh "
            "agent",
            {{"agent_id", *token.agent_id}});
    }
    // The common name and the agent name are looked up separately, and a hit on either is a
    // conflict. Both are early answers only: a concurrent enrollment can still take the name
    // before the insert, which then reports the conflict itself.
    if (db::agents::find_agent_by_cert_cn(pool, hostname))
        throw Refusal{409, db::agents::kHostEnrolledMessage};
    if (db::agents::agent_id_by_name(pool, hostname))
        throw Refusal{409, db::agents::name_taken_message(hostname)};
    return {std::nullopt, hostname};
}

// An agent's name is its certificate's CN, so its NATS user and, with a
// server usage, a name the fleet trusts it to serve: one host, never a
// pattern, an address or one of the Ostrel's own names.
bool reserved_enrollment_name(AppState& state, const std::string& hostname) {
    const std::string name = core::normalize_hostname(hostname);
    if (name.find('*') != std::string::npos) return true;
    // A last label of digits alone is an IPv4 literal in one of its forms.
    const auto last = name.substr(name.rfind('.') + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) return true;
    // The fixed names are joined by the advertised hosts and the NATS host from the settings. They
    // are read on each call, so a changed setting counts from the next enrollment.
    std::vector<std::string> own{"localhost", "ostrel", "nats"};
    for (const auto& h : db::settings::resolve_advertised_hosts_with_source(*state.pool).hosts)
        own.push_back(h);
    if (auto url = db::settings::resolve_ostrel_nats_url())
        own.push_back(db::settings::nats_url_host(*url));
    // Configured names are normalized as well, since an operator may have written them in another
    // form than the request.
    for (const auto& o : own)
        if (core::normalize_hostname(o) == name) return true;
    return false;
}

// was_new tells a resource made by this enrollment from one found by its URI; it decides whether a
// "resource_created" audit entry is written.
struct ProvisionedBinding {
    std::string resource_id;
    std::string spiffe_uri;
    std::string binding_id;
    bool was_new = false;
};

// The resource is found or made by its SPIFFE URI, which depends on the trust domain and the host
// name. A host that enrolls again therefore gets its old resource and only a new binding. The
// agent's earlier bindings are not touched here; supersede_earlier ends them once a certificate
// exists.
ProvisionedBinding provision_enrollment_binding(db::Pool& pool, const std::string& agent_id,
                                                const std::string& hostname) {
    ProvisionedBinding out;
    out.spiffe_uri =
        db::resources::synthesize_resource_uri(auth::spiffe::trust_domain(), "agent", hostname);
    const auto resource = db::resources::get_or_create_by_spiffe_uri_with_freshness(
        pool, out.spiffe_uri, "agent", std::nullopt, std::nullopt);
    out.resource_id = resource.id;
    out.was_new = resource.was_new;
    out.binding_id = db::bindings::insert(pool, agent_id, resource.id, kAgentProfile, "active");
    // Sent after the insert, so that a policy build started by it can find the new binding.
    services::acceptance_policy::default_notifier().notify("default", "default");
    // Audit entries are best effort: the binding is already stored, and a failed entry must not
    // turn into a failed enrollment.
    const auto audit = [&](const char* type, const std::string& target, const nlohmann::json& d) {
        try {
            db::audit::insert_audit(pool, type, hostname, target, d.dump(), std::nullopt,
                                    std::nullopt, agent_id, std::nullopt, out.binding_id);
        } catch (const std::exception&) {
        }
    };
    if (out.was_new)
        audit("resource_created", out.resource_id,
              {{"identity_type", "agent"}, {"spiffe_uri", out.spiffe_uri}});
    audit("binding_created", out.binding_id,
          {{"cert_profile", kAgentProfile},
           {"resource_id", out.resource_id},
           {"spiffe_uri", out.spiffe_uri}});
    return out;
}

// One word for the revocation record, its audit detail and the call to the CA, so all three give
// the same reason.
constexpr const char* kSuperseded = "superseded";

// On the issuance transaction: revokes the agent's earlier certificates
// (reason superseded) and ends its earlier re-enrollment tokens and
// bindings. Returns the serials revoked, for the CA's own list.
std::vector<std::string> supersede_earlier(pqxx::transaction_base& tx, const std::string& agent_id,
                                           const std::string& binding_id,
                                           const std::string& serial) {
    // Taken once, so the revocations, tokens and bindings ended together carry the same time.
    const std::string now = db::agents::now_iso();
    const auto current = core::canonical_serial(serial);
    std::vector<std::string> revoked;
    for (const auto& s : api::agent_lifecycle::agent_cert_serials(tx, agent_id, std::nullopt)) {
        const auto n = core::canonical_serial(s);
        // Serials are compared in canonical form, because the same number may be written in
        // different ways. The agent's list can already contain the new certificate, whose row the
        // caller inserted on this transaction; without this test the enrollment would revoke what
        // it has just issued.
        if (!n || n == current) continue;
        const auto row = ca::keystore::find_ca_cert_by_number(tx, *n);
        // Serials with no row at this CA, and those revoked before, are passed over, so an earlier
        // revocation keeps its own reason.
        if (!row || row->revoked) continue;
        services::revocation::BuiltinRevocation record;
        record.serial = row->serial;
        record.reason = kSuperseded;
        record.revoked_by = "enrollment";
        record.own_rows_only = false;
        record.audit_event = "cert_revoked";
        record.actor = "enrollment";
        record.audit_detail = nlohmann::json{{"reason", kSuperseded}, {"serial", row->serial}};
        record.identity_id = agent_id;
        // Only revocations newly recorded here are returned, so the caller does not send the CA
        // one that was already on record.
        if (auto stored = services::revocation::record_builtin_revocation(tx, record, now);
            stored && !stored->already)
            revoked.push_back(stored->serial);
    }
    db::enrollment::revoke_agent_reenroll_tokens_v2(tx, agent_id, now);
    db::bindings::end_other_bindings(tx, agent_id, binding_id, now);
    return revoked;
}

// A pin names a key, so a key the CA has certified before would let that
// certificate connect too: an enrollment needs a key of its own. The
// refusal names the certificate that holds the key; none when it is new.
std::optional<std::string> certified_key_refusal(db::Pool& pool, const std::string& csr_pem) {
    // The digest covers the public key and not the request around it, so a fresh CSR made with an
    // old key is still recognized.
    const std::string digest = crypto::csr_public_key_sha256(csr_pem);
    const auto holders = pool.transaction(
        [&](pqxx::work& tx) { return ca::keystore::certs_with_public_key(tx, digest); });
    if (holders.empty()) return std::nullopt;
    // One holder is enough to refuse, so only the first is named even if several certificates
    // share the key.
    const auto& h = holders.front();
    // A revoked certificate blocks its key as well. The reason is shown to explain the refusal,
    // with "unspecified" where none was stored.
    if (h.revoked)
        return "the CSR's public key belongs to revoked certificate " + h.serial + " (" +
               h.revoke_reason.value_or("unspecified") + "); a new key is needed";
    return "the CSR's public key already belongs to certificate " + h.serial +
           ", which this enrollment would supersede or which is still in use; a new key is "
           "needed";
}

// Hashes the DER form, so line breaks or text around the PEM block do not change the result. A
// certificate that cannot be read gives none instead of an exception, and the placement update
// then goes on without a fingerprint.
std::optional<std::string> certificate_fingerprint(const std::string& pem) {
    try {
        auto cert = crypto::x509_from_pem(pem);
        const auto der = crypto::x509_to_der(cert.get());
        return core::hex_encode(crypto::sha256(der));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string client_address(AppState& state, const http::Request& req) {
    // Proxy headers count only where the settings say so; with no settings loaded they are
    // ignored. The result is the key of the rate limit and the address stored with the token and
    // the agent.
    const bool trust = state.auth_settings && state.auth_settings->trust_proxy_headers;
    std::optional<std::string> peer;
    if (!req.remote_addr.empty()) peer = req.remote_addr;
    return api::auth::extract_client_ip(req.headers, trust, peer).to_string();
}

}  // namespace

// A new check belongs above the point where the token is spent, since no later step gives the
// token back. The steps after the issuance transaction must cope with a certificate that already
// exists.
http::Response enroll(AppState& state, const http::Request& req) {
    wire::enroll::v1::EnrollRequest body;
    try {
        body = wire::enroll::v1::read_enroll_request(req.body);
    } catch (const std::exception& e) {
        return error(400, std::string("invalid request body: ") + e.what());
    }
    if (auto bad = body.validate()) return error(400, *bad);
    if (reserved_enrollment_name(state, body.hostname)) return error(400, "invalid hostname");

    const std::string ip = client_address(state, req);
    // The limit comes before the token is hashed and looked up, so guessing tokens is slowed down
    // per address. With no limiter configured every request goes on.
    if (state.enrollment_limiter) {
        if (auto wait = state.enrollment_limiter->check(ip)) {
            // duration_cast cuts off fractions: a wait of 400 ms would become 0 and invite an
            // immediate retry, so the least value is 1. A wait of 2.9 s is sent as 2.
            const auto secs = std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
            logging::warn(kTarget, "enrollment rate limited",
                          {{"ip", ip}, {"retry_after_secs", secs}});
            auto r = error(429, "too many enrollment attempts, try again later");
            r.headers.set("Retry-After", std::to_string(secs));
            return r;
        }
    }

    db::Pool& pool = *state.pool;
    // Used by both the check and the spending of the token. A refused token gets one common text,
    // so the caller cannot tell an unknown token from an expired or used one; other errors are
    // logged and answered with 500.
    const auto token_failure = [&](const std::exception& e) {
        const auto* err = dynamic_cast<const core::Error*>(&e);
        if (err && err->kind() == core::ErrorKind::unauthorized)
            return error(401, "invalid, expired, or already-used enrollment token");
        logging::error(kTarget, "enrollment token validation failed", {{"error", e.what()}});
        return internal_error();
    };
    // Every check that can refuse the request runs before anything is
    // written: a refused enrollment keeps its token and changes no row.
    db::enrollment::TokenCheck token;
    try {
        // Only the hash goes to the database. This call does not spend the token; its result is
        // kept for consume below.
        token = db::enrollment::check_token_v2(pool, hash_token(body.enrollment_token));
    } catch (const std::exception& e) {
        return token_failure(e);
    }

    EnrollingAgent agent;
    try {
        agent = resolve_enrolling_agent(pool, token, body.hostname);
    } catch (const Refusal& r) {
        return error(r.status, r.text);
    } catch (const std::exception& e) {
        logging::error(kTarget, "agent resolution failed during enrollment",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    }

    auth::identity::CertUsage usage;
    try {
        usage = auth::identity::from_str(body.usage);
    } catch (const std::exception&) {
        return error(400, "unknown usage: " + body.usage);
    }
    // Tested before the CSR is handed to the check and the key digest, so neither has to work
    // through an oversized text.
    if (body.csr_pem.size() > kMaxCsrBytes) return error(400, "CSR exceeds maximum size (64KB)");
    // Tested while nothing is written yet. The issuance below uses both pointers without asking
    // again.
    if (!state.registration_authority || !state.ca_client) {
        logging::error(kTarget, "CSR enrollment issuance failed",
                       {{"error", "the built-in CA is not available"}});
        return internal_error();
    }
    try {
        // A server certificate only for a name the CA would issue one for.
        if (usage != auth::identity::CertUsage::ClientMtls)
            ca::refuse_public_sans({body.hostname}, state.internal_domains, false);
        // Compared with agent.cert_cn and not with the host name of the request: for a bound agent
        // that is the stored name.
        ca::check_enrollment_csr(body.csr_pem, agent.cert_cn);
    } catch (const std::exception& e) {
        return error(400, core::outermost_message(e));
    }
    try {
        // The refusal goes to the client as it is and names the certificate, so an operator can
        // see which key was used again.
        if (auto refusal = certified_key_refusal(pool, body.csr_pem)) {
            logging::warn(kTarget, "enrollment refused: the CSR's key is already certified",
                          {{"hostname", body.hostname}, {"reason", *refusal}});
            return error(400, *refusal);
        }
    } catch (const std::exception& e) {
        logging::error(kTarget, "enrollment key check failed",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    }

    // The token is spent with the new agent's row, or alone for a bound
    // agent: a refusal here (a token or a host name taken by a concurrent
    // enrollment) leaves both as they were.
    const auto consume = [&](pqxx::transaction_base& tx) {
        db::enrollment::consume_token_v2(tx, token, ip, body.hostname, std::nullopt);
    };
    try {
        if (agent.id)
            pool.transaction([&](pqxx::work& tx) { consume(tx); });
        else
            agent.id = db::agents::insert_agent(pool, body.hostname, consume);
    } catch (const core::Error& e) {
        // The token passed the check above but was taken before this transaction; the client gets
        // the same 401 as for any spent token.
        if (e.kind() == core::ErrorKind::unauthorized) return token_failure(e);
        // Two requests for "web1" with different tokens can both pass the earlier lookups. One
        // inserts the agent; the other ends here with 409 and its token unspent.
        if (e.kind() == core::ErrorKind::conflict) return error(409, e.what());
        logging::error(kTarget, "agent resolution failed during enrollment",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    } catch (const std::exception& e) {
        logging::error(kTarget, "agent resolution failed during enrollment",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    }
    const std::string agent_id = *agent.id;

    ProvisionedBinding binding;
    try {
        // Built from the certificate name, so a re-enrolling agent arrives at the same URI and
        // keeps its resource.
        binding = provision_enrollment_binding(pool, agent_id, agent.cert_cn);
    } catch (const std::exception& e) {
        logging::error(kTarget, "binding provisioning failed during enrollment",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    }

    ca::IssuanceOrder order;
    try {
        // The order refers to the binding and resource ids, so both must be stored before this
        // call. A binding the authority does not accept is answered with 403, any other failure
        // with 400.
        order = state.registration_authority->process_csr_enrollment(
            body.csr_pem, agent_id, binding.binding_id, binding.resource_id, kAgentProfile, 365,
            usage, agent.cert_cn);
    } catch (const ca::BindingAuthorizationError& e) {
        return error(403, e.chain().back());
    } catch (const std::exception& e) {
        return error(400, core::outermost_message(e));
    }

    // Both are declared outside the try block because the steps after the commit still need them.
    ca::IssuanceResponse issued;
    std::vector<std::string> superseded;
    try {
        issued = state.ca_client->issue(order);
        // An answer without a certificate is thrown into the same handler as a failed call. Past
        // this line cert_pem is set, and the code below reads it without a test.
        if (issued.outcome != ca::IssuanceOutcome::Issued || !issued.cert_pem)
            throw core::Error(issued.error.value_or("the CA issued no certificate"));
        // The order, the binding's serial and the CA's certificate row go
        // together: without the row the agent could never be revoked. So
        // does the end of everything the new certificate replaces: one
        // agent has one live certificate, token and binding.
        const std::string serial = issued.serial.value_or("");
        pool.transaction([&](pqxx::work& tx) {
            db::issuance::update_issuance_order_status(tx, issued.order_id, "fulfilled", serial,
                                                       std::nullopt);
            ca::keystore::insert_ca_cert_with_command(
                tx, serial, issued.subject, *issued.cert_pem,
                core::format_iso(ca::instant_of(issued.not_before)),
                core::format_iso(ca::instant_of(issued.not_after)), std::nullopt);
            superseded = supersede_earlier(tx, agent_id, binding.binding_id, serial);
        });
    } catch (const std::exception& e) {
        logging::error(kTarget, "CSR enrollment issuance failed", {{"error", e.what()}});
        return internal_error();
    }
    const std::string serial = issued.serial.value_or("");
    // This runs only after the commit: were the transaction rolled back, the CA would otherwise
    // have revoked certificates the database still holds as valid. Each serial has its own try
    // block, so one failure does not stop the rest; the database already records it as revoked.
    for (const auto& s : superseded) {
        try {
            state.ca_client->revoke(s, kSuperseded);
        } catch (const std::exception& e) {
            logging::error(kTarget, "enroll: superseded certificate not revoked at the CA",
                           {{"serial", s}, {"agent_id", agent_id}, {"error", e.what()}});
        }
    }
    // The new binding was announced when it was provisioned; a second notice is needed only if
    // certificates were revoked since.
    if (!superseded.empty())
        services::acceptance_policy::default_notifier().notify("default", "default");

    // This step and the audit, placement and token steps that follow are best effort. The
    // certificate is issued and recorded, so a failure in one of them neither fails the enrollment
    // nor stops the next.
    try {
        db::identities::ensure_agent_identity(pool, agent_id, body.hostname);
    } catch (const std::exception&) {
    }
    try {
        db::audit::insert_audit(
            pool, "agent_enrolled", body.hostname, std::nullopt,
            nlohmann::json{{"agent_id", agent_id}, {"key_reuse_policy", "csr_based"}}.dump(),
            std::nullopt, serial);
    } catch (const std::exception&) {
    }
    // Labels stay none when the request has none; dumping an absent value would store the JSON
    // text "null" instead.
    try {
        std::optional<std::string> labels;
        if (body.labels) labels = nlohmann::json(*body.labels).dump();
        db::agents::update_agent_placement(pool, agent_id, body.segment, body.location, labels, ip,
                                           certificate_fingerprint(*issued.cert_pem));
    } catch (const std::exception&) {
    }
    // Must come after supersede_earlier, which ends the agent's earlier re-enrollment tokens: a
    // token made before it would be ended with them. If this fails, the answer carries no token.
    std::optional<std::string> reenroll;
    try {
        reenroll = create_reenroll_token(pool, agent_id);
    } catch (const std::exception&) {
    }

    // The NATS file is rewritten on the rewriter's thread, soon after (with
    // other enrollments of the moment in one pass): at a large fleet its
    // rewrite would hold the answer for as long as the policy's build.
    if (state.nats_server_conf_path)
        nats_acl::regenerate_after_enrollment_soon(state.pool, *state.nats_server_conf_path,
                                                   agent_id);

    if (!state.acceptance_policy_signer) {
        logging::error(
            kTarget, "enroll: no acceptance-policy signer configured - refusing to enroll unsigned",
            {{"agent_id", agent_id}});
        return http::Response::text(500, "acceptance-policy signer unavailable");
    }
    wire::enroll::v1::EnrollResponse out;
    out.agent_id = agent_id;
    out.cert_pem = *issued.cert_pem;
    out.resource_spiffe_uri = binding.spiffe_uri;
    out.re_enrollment_token = reenroll;
    // Lets the agent verify the signature of the policy sent in the same answer.
    out.acceptance_policy_signer = state.acceptance_policy_signer->verifying_public_key_pem();
    // The envelope is written into the answer as it is built: a fleet's
    // is megabytes.
    std::string answer;
    // answer is assigned only when write returns, so a policy build that throws halfway leaves no
    // partial text to send.
    try {
        answer = wire::enroll::v1::write(out, [&](std::string& text) {
            services::acceptance_policy::build_and_persist_after_enrollment_into(
                text, pool, *state.acceptance_policy_signer, auth::spiffe::trust_domain(),
                "default", agent_id);
        });
    } catch (const std::exception& e) {
        logging::error(kTarget, "enroll: acceptance-policy generation failed",
                       {{"agent_id", agent_id}, {"error", e.what()}});
        return http::Response::text(500, "acceptance-policy generation failed");
    }
    return http::Response::text(200, std::move(answer), "application/json");
}

namespace {

// Shared by the root and the chain route, which differ only in the CaClient method passed in. A
// missing CA is thrown so that it is logged and answered like a failed export.
http::Response pem(AppState& state, std::string (ca::CaClient::*read)(), const char* failure) {
    try {
        if (!state.ca_client) throw core::Error("built-in CA is not available");
        auto r = http::Response::text(200, ((*state.ca_client).*read)(), "application/x-pem-file");
        return r;
    } catch (const std::exception& e) {
        logging::error(kTarget, failure, {{"error", e.what()}});
        return internal_error();
    }
}

}  // namespace

http::Response root_cert(AppState& state) {
    return pem(state, &ca::CaClient::root_cert_pem, "root cert export failed");
}

http::Response chain_cert(AppState& state) {
    return pem(state, &ca::CaClient::chain_pem, "chain cert export failed");
}

http::Response issuer_chain_cert(AppState& state, const std::string& fingerprint) {
    try {
        if (!state.ca) throw core::Error("built-in CA is not available");
        // The lookup runs inside the CA lock's read and hands the chain out as a result. An
        // unknown fingerprint gives none and a 404, kept apart from the 500 of a CA that is not
        // available.
        auto chain =
            state.ca->read([&](const ca::BuiltinCA& ca) { return ca.chain_pem_of(fingerprint); });
        if (!chain) return http::Response::text(404, "no intermediate with this fingerprint");
        return http::Response::text(200, std::move(*chain), "application/x-pem-file");
    } catch (const std::exception& e) {
        logging::error(kTarget, "chain cert export failed", {{"error", e.what()}});
        return internal_error();
    }
}

// Only the hash of the token is stored, so the raw value cannot be shown again later. The token is
// bound to no agent and has the purpose "standard", which sends its enrollment down the path for
// new host names.
http::Response create_token(AppState& state) {
    try {
        const std::string raw = core::new_uuid_v4();
        // 3600 seconds: the token expires one hour after it is made.
        const std::string expires =
            core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(3600));
        const std::string id = db::enrollment::insert_enrollment_token_v2(
            *state.pool, hash_token(raw), "standard", expires, std::nullopt);
        // ordered_json keeps "token" ahead of "id"; the plain json type would sort the keys.
        return http::Response::json(200, nlohmann::ordered_json{{"token", raw}, {"id", id}});
    } catch (const std::exception& e) {
        logging::error(kTarget, "create enrollment token failed",
                       {{"error", core::outermost_message(e)}});
        return internal_error();
    }
}

}  // namespace enrollment
