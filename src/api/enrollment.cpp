#include "api/enrollment.hpp"

#include <chrono>

#include "api/auth.hpp"
#include "auth/identity.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "auth/spiffe.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/ra.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/agents.hpp"
#include "db/audit.hpp"
#include "db/bindings.hpp"
#include "db/identities.hpp"
#include "db/issuance.hpp"
#include "db/resources.hpp"
#include "enroll/v1.hpp"
#include "nats_acl.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/publisher.hpp"
#include "validate/validate.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/enrollment.hpp"

namespace enrollment {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::api::enrollment";

http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

http::Response error(unsigned status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

constexpr const char* kAgentProfile = "agent-mtls-client-v1";
constexpr std::size_t kMaxCsrBytes = 65536;

struct EnrollingAgent {
    std::string id;
    std::string cert_cn;  // the common name its certificate must carry
};

// A re-enrollment token's bound agent when it still exists; otherwise the
// agent that carries this host name as its certificate CN (made or made
// active again).
EnrollingAgent resolve_enrolling_agent(db::Pool& pool, const db::enrollment::TokenCheck& token,
                                       const std::string& hostname) {
    if (token.purpose == "re_enroll" && token.agent_id) {
        if (auto bound = db::agents::get_agent(pool, *token.agent_id)) {
            logging::info(kTarget, "enroll: re_enroll - reusing bound agent identity (no fork)",
                          {{"agent_id", bound->id}});
            return {bound->id, bound->cert_cn};
        }
        logging::warn(kTarget,
                      "enroll: re_enroll token's bound agent no longer exists - enrolling as a fresh "
                      "agent",
                      {{"agent_id", *token.agent_id}});
    }
    return {db::agents::insert_agent(pool, hostname), hostname};
}

struct ProvisionedBinding {
    std::string resource_id;
    std::string spiffe_uri;
    std::string binding_id;
    bool was_new = false;
};

ProvisionedBinding provision_enrollment_binding(db::Pool& pool, const std::string& agent_id,
                                                const std::string& hostname) {
    ProvisionedBinding out;
    out.spiffe_uri = db::resources::synthesize_resource_uri(auth::spiffe::trust_domain(), "agent",
                                                            hostname);
    const auto resource = db::resources::get_or_create_by_spiffe_uri_with_freshness(
        pool, out.spiffe_uri, "agent", std::nullopt, std::nullopt);
    out.resource_id = resource.id;
    out.was_new = resource.was_new;
    out.binding_id = db::bindings::insert(pool, agent_id, resource.id, kAgentProfile, "active");
    services::acceptance_policy::default_notifier().notify("default", "default");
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
    const bool trust = state.auth_settings && state.auth_settings->trust_proxy_headers;
    std::optional<std::string> peer;
    if (!req.remote_addr.empty()) peer = req.remote_addr;
    return api::auth::extract_client_ip(req.headers, trust, peer).to_string();
}

}  // namespace

http::Response enroll(AppState& state, const http::Request& req) {
    wire::enroll::v1::EnrollRequest body;
    try {
        body = wire::enroll::v1::read_enroll_request(req.body);
    } catch (const std::exception& e) {
        return error(400, std::string("invalid request body: ") + e.what());
    }
    // The certificate's CN is its NATS identity: the Ostrel's own is "ostrel".
    if (core::ascii_lower(body.hostname) == "ostrel") return error(400, "invalid hostname");
    if (auto bad = body.validate()) return error(400, *bad);

    const std::string ip = client_address(state, req);
    if (state.enrollment_limiter) {
        if (auto wait = state.enrollment_limiter->check(ip)) {
            const auto secs = std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
            logging::warn(kTarget, "enrollment rate limited", {{"ip", ip}, {"retry_after_secs", secs}});
            auto r = error(429, "too many enrollment attempts, try again later");
            r.headers.set("Retry-After", std::to_string(secs));
            return r;
        }
    }

    db::Pool& pool = *state.pool;
    db::enrollment::TokenCheck token;
    try {
        token = db::enrollment::validate_and_consume_token_v2(
            pool, hash_token(body.enrollment_token), ip, body.hostname, std::nullopt);
    } catch (const core::Error& e) {
        if (e.kind() == core::ErrorKind::unauthorized)
            return error(401, "invalid, expired, or already-used enrollment token");
        logging::error(kTarget, "enrollment token validation failed", {{"error", e.what()}});
        return internal_error();
    } catch (const std::exception& e) {
        logging::error(kTarget, "enrollment token validation failed", {{"error", e.what()}});
        return internal_error();
    }

    EnrollingAgent agent;
    try {
        agent = resolve_enrolling_agent(pool, token, body.hostname);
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
    if (body.csr_pem.size() > kMaxCsrBytes) return error(400, "CSR exceeds maximum size (64KB)");

    ProvisionedBinding binding;
    try {
        binding = provision_enrollment_binding(pool, agent.id, body.hostname);
    } catch (const std::exception& e) {
        logging::error(kTarget, "binding provisioning failed during enrollment",
                       {{"hostname", body.hostname}, {"error", e.what()}});
        return internal_error();
    }

    if (!state.registration_authority || !state.ca_client) {
        logging::error(kTarget, "CSR enrollment issuance failed",
                       {{"error", "the built-in CA is not available"}});
        return internal_error();
    }
    ca::IssuanceOrder order;
    try {
        order = state.registration_authority->process_csr_enrollment(
            body.csr_pem, agent.id, binding.binding_id, binding.resource_id, kAgentProfile, 365,
            usage, agent.cert_cn);
    } catch (const ca::BindingAuthorizationError& e) {
        return error(403, e.chain().back());
    } catch (const std::exception& e) {
        return error(400, core::outermost_message(e));
    }

    ca::IssuanceResponse issued;
    try {
        issued = state.ca_client->issue(order);
        if (issued.outcome != ca::IssuanceOutcome::Issued || !issued.cert_pem)
            throw core::Error(issued.error.value_or("the CA issued no certificate"));
        // The order, the binding's serial and the CA's certificate row go
        // together: without the row the agent could never be revoked.
        const std::string serial = issued.serial.value_or("");
        pool.transaction([&](pqxx::work& tx) {
            db::issuance::update_issuance_order_status(tx, issued.order_id, "fulfilled", serial,
                                                       std::nullopt);
            ca::keystore::insert_ca_cert_with_command(tx, serial, issued.subject, *issued.cert_pem,
                                                      core::format_iso(issued.not_before.to_sys()),
                                                      core::format_iso(issued.not_after.to_sys()),
                                                      std::nullopt);
        });
    } catch (const std::exception& e) {
        logging::error(kTarget, "CSR enrollment issuance failed", {{"error", e.what()}});
        return internal_error();
    }
    const std::string serial = issued.serial.value_or("");

    try {
        db::identities::ensure_agent_identity(pool, agent.id, body.hostname);
    } catch (const std::exception&) {
    }
    try {
        db::audit::insert_audit(pool, "agent_enrolled", body.hostname, std::nullopt,
                                nlohmann::json{{"agent_id", agent.id}, {"key_reuse_policy", "csr_based"}}
                                    .dump(),
                                std::nullopt, serial);
    } catch (const std::exception&) {
    }
    try {
        std::optional<std::string> labels;
        if (body.labels) labels = nlohmann::json(*body.labels).dump();
        db::agents::update_agent_placement(pool, agent.id, body.segment, body.location, labels, ip,
                                           certificate_fingerprint(*issued.cert_pem));
    } catch (const std::exception&) {
    }
    std::optional<std::string> reenroll;
    try {
        reenroll = create_reenroll_token(pool, agent.id);
    } catch (const std::exception&) {
    }

    if (state.nats_server_conf_path) {
        try {
            nats_acl::regenerate(pool, *state.nats_server_conf_path);
        } catch (const std::exception& e) {
            logging::error(kTarget, "nats_acl: regeneration failed after enrollment",
                           {{"error", e.what()}, {"agent_id", agent.id}});
        }
    }

    if (!state.acceptance_policy_signer) {
        logging::error(kTarget,
                       "enroll: no acceptance-policy signer configured - refusing to enroll unsigned",
                       {{"agent_id", agent.id}});
        return http::Response::text(500, "acceptance-policy signer unavailable");
    }
    wire::enroll::v1::EnrollResponse out;
    try {
        out.acceptance_policy = services::acceptance_policy::build_and_persist_current_envelope(
            pool, *state.acceptance_policy_signer, auth::spiffe::trust_domain(), "default");
    } catch (const std::exception& e) {
        logging::error(kTarget, "enroll: acceptance-policy generation failed",
                       {{"agent_id", agent.id}, {"error", e.what()}});
        return http::Response::text(500, "acceptance-policy generation failed");
    }
    out.agent_id = agent.id;
    out.cert_pem = *issued.cert_pem;
    out.resource_spiffe_uri = binding.spiffe_uri;
    out.re_enrollment_token = reenroll;
    out.acceptance_policy_signer = state.acceptance_policy_signer->verifying_public_key_pem();
    return http::Response::text(200, wire::enroll::v1::write(out), "application/json");
}

namespace {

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

http::Response create_token(AppState& state) {
    try {
        const std::string raw = core::new_uuid_v4();
        const std::string expires =
            core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(3600));
        const std::string id = db::enrollment::insert_enrollment_token_v2(
            *state.pool, hash_token(raw), "standard", expires, std::nullopt);
        return http::Response::json(200, nlohmann::ordered_json{{"token", raw}, {"id", id}});
    } catch (const std::exception& e) {
        logging::error(kTarget, "create enrollment token failed",
                       {{"error", core::outermost_message(e)}});
        return internal_error();
    }
}

}  // namespace enrollment
