/*
 * Answers CRL and OCSP queries, issues certificates for a submitted CSR and revokes them by serial
 * number. The OCSP functions take the CA itself instead of AppState, which lets the bootstrap
 * router share them. Issuing goes from body check to rate limit to the server certificate service.
 * Revoking first has the revocation recorded; the NATS configuration and the command to the
 * certificate's holder follow, and a failure in either of these is kept from the caller, because
 * the revocation stands without them.
 */
#include "api/certificates.hpp"

#include <algorithm>
#include <climits>
#include <variant>

#include "api/auth.hpp"
#include "auth/extract.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "ca/builtin.hpp"
#include "ca/cert_info.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/log.hpp"
#include "ca/ra.hpp"
#include "core/encoding.hpp"
#include "core/json/read.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/break_glass.hpp"
#include "db/ca/issuance.hpp"
#include "db/ca/revocation.hpp"
#include "db/certificates/key_paths.hpp"
#include "fleet/nats_acl.hpp"
#include "services/revocation.hpp"
#include "services/server_cert.hpp"

namespace api::certificates {

namespace log = ca::log;

namespace {

http::Response json_error(unsigned status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

// An OCSP answer's headers, the body to come.
http::Response der_shell(const char* cache) {
    http::Response r;
    r.status = 200;
    r.headers.add("content-type", "application/ocsp-response");
    r.headers.add("cache-control", cache);
    return r;
}

http::Response der_answer(std::vector<std::uint8_t> der, const char* cache) {
    http::Response r = der_shell(cache);
    r.body.assign(der.begin(), der.end());
    return r;
}

// The HTTP status stays 200, as the failure is told inside the DER body. It is marked no-cache so
// that a passing failure is not kept, unlike a proper answer with its 300 seconds. Only when even
// this body cannot be built does the client get a bare 500.
http::Response ocsp_error(int status) {
    try {
        return der_answer(ca::ocsp_error_response(status), "no-cache");
    } catch (const std::exception&) {
        return http::Response::empty(500);
    }
}

http::Response ocsp_answer(const ca::CaLock& ca, std::span<const std::uint8_t> request) {
    try {
        // A kept answer goes straight into the body, without the CA's lock.
        http::Response r = der_shell("public, max-age=300");
        // A hit fills r.body directly. On a miss the answer is built under the read lock and
        // replaces the whole body.
        if (ca.cached_ocsp(request, r.body)) return r;
        auto der = ca.read([&](const ca::BuiltinCA& c) { return c.build_ocsp_response(request); });
        r.body.assign(der.begin(), der.end());
        return r;
    } catch (const std::exception&) {
        // Any failure on the way becomes an OCSP error with status 2, so the client still receives
        // a body of the type it asked for.
        return ocsp_error(2);
    }
}

// A body that cannot be read as an issue request: plain-text reason.
struct BodyRejection {
    // 415 for the content type, 400 for text that is not JSON, 422 for valid JSON of the wrong
    // shape.
    unsigned status;
    std::string reason;
};

// Holds only what is passed on to the issuing service. key_type and validity_days are checked for
// their type in read_issue_body but not kept.
struct IssueRequest {
    std::string csr_pem;
    std::vector<std::string> domains;
};

std::variant<IssueRequest, BodyRejection> read_issue_body(const http::Request& req) {
    const auto ct = core::to_lower(req.header("content-type").value_or(""));
    // Only the start is compared, so "application/json; charset=utf-8" passes. A "+json" type,
    // which the auth bodies accept, is refused here.
    if (ct.rfind("application/json", 0) != 0) {
        return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
    }
    nlohmann::json j;
    try {
        j = ::json::parse<nlohmann::json>(req.body);
    } catch (const std::exception& e) {
        return BodyRejection{400,
                             std::string("Failed to parse the request body as JSON: ") + e.what()};
    }
    auto reject = [](const std::string& why) {
        return BodyRejection{422,
                             "Failed to deserialize the JSON body into the target type: " + why};
    };
    // Must come before the member checks, which index into an object. The checks run in a fixed
    // order and the first mismatch is the one reported.
    if (!j.is_object()) return reject("invalid type: expected struct IssueRequest");
    IssueRequest out;
    if (!j.contains("csr_pem")) return reject("missing field `csr_pem`");
    if (!j["csr_pem"].is_string()) return reject("csr_pem: invalid type, expected a string");
    out.csr_pem = j["csr_pem"].get<std::string>();
    if (!j.contains("domains")) return reject("missing field `domains`");
    if (!j["domains"].is_array()) return reject("domains: invalid type, expected a sequence");
    // An empty array passes and gives an empty list; one entry that is not a string refuses the
    // whole body.
    for (const auto& d : j["domains"]) {
        if (!d.is_string()) return reject("domains: invalid type, expected a string");
        out.domains.push_back(d.get<std::string>());
    }
    // For the two optional members null counts as absent.
    if (j.contains("key_type") && !j["key_type"].is_null() && !j["key_type"].is_string()) {
        return reject("key_type: invalid type, expected a string");
    }
    if (j.contains("validity_days") && !j["validity_days"].is_null()) {
        const auto& v = j["validity_days"];
        // Unsigned numbers are compared as such: a huge one must not wrap into range.
        const bool fits = v.is_number_unsigned()
                              ? v.get<unsigned long long>() <= INT32_MAX
                              : v.is_number_integer() && v.get<long long>() >= INT32_MIN &&
                                    v.get<long long>() <= INT32_MAX;
        // 2147483647 fits and 2147483648 does not. 30.0 is refused too, as a float is not an
        // integer here even when it is whole.
        if (!fits) {
            return reject("validity_days: invalid type, expected i32");
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// "sha256:" and the lower-case hex of the certificate's DER, as the
// inventory keys certificates.
std::string der_fingerprint(const std::string& pem) {
    // Hashing the DER and not the PEM text makes the result independent of line breaks and other
    // text layout.
    const auto digest = crypto::sha256(crypto::x509_to_der(crypto::x509_from_pem(pem).get()));
    return "sha256:" +
           core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace

// Lists the certificate's alternative names first and the subject's common name last, each once
// and without empty ones; find_holder tries them in this order. With the alternative names
// a.example and b.example, the subject name "service:a.example" adds nothing new, since its prefix
// is removed before the comparison.
std::vector<std::string> holder_names(std::string_view subject, std::string_view cert_pem) {
    std::vector<std::string> out;
    const auto add = [&](std::string name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    };
    // A certificate that cannot be read is no error: the subject may still supply a name.
    try {
        auto cert = crypto::x509_from_pem(cert_pem);
        for (auto& name : ca::extract_cert_info(cert.get()).sans) add(std::move(name));
    } catch (const std::exception&) {
    }
    constexpr std::string_view kServicePrefix = "service:";
    std::string cn = subject_common_name(subject);
    if (std::string_view(cn).starts_with(kServicePrefix)) cn.erase(0, kServicePrefix.size());
    add(std::move(cn));
    return out;
}

// The first name with an agent wins. A lookup function that is not set gives the same result as no
// match.
std::optional<std::string> find_holder(const AppState& state, std::string_view subject,
                                       std::string_view cert_pem) {
    if (!state.find_agent_for_domain) return std::nullopt;
    for (const auto& name : holder_names(subject, cert_pem))
        if (auto agent = state.find_agent_for_domain(name)) return agent;
    return std::nullopt;
}

http::Response crl(AppState& state, const http::Request&) {
    try {
        auto pem = state.ca_client->get_crl();
        auto r = http::Response::text(200, std::move(pem), "application/x-pem-file");
        // A cache may keep the list for an hour, so a new revocation can reach CRL readers that
        // much later; for OCSP answers the limit is 300 seconds.
        r.headers.set("cache-control", "max-age=3600");
        return r;
    } catch (const std::exception& e) {
        log::log_event(log::Level::error, "crl export failed", {{"error", e.what()}});
        return json_error(500, "internal server error");
    }
}

http::Response ocsp_post_answer(const ca::CaLock& ca, const http::Request& req) {
    std::string ct = req.header("content-type").value_or("");
    // A header with any byte outside tab and printable ASCII is treated as if it were absent,
    // which leads to the 415 below.
    for (char c : ct) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) {
            ct.clear();
            break;
        }
    }
    ct = core::ascii_lower(ct);
    if (ct.rfind("application/ocsp-request", 0) != 0) {
        return json_error(415, "Content-Type must be application/ocsp-request");
    }
    return ocsp_answer(ca, crypto::view(req.body));
}

http::Response ocsp_get_answer(const ca::CaLock& ca, std::string_view encoded) {
    // A "-" or "_" is only in the URL-safe form: no try of the standard one first.
    const bool url_safe =
        std::any_of(encoded.begin(), encoded.end(), [](char c) { return c == '-' || c == '_'; });
    auto der = url_safe ? std::nullopt : core::base64_decode(encoded, core::kBase64Standard);
    // Text without "-" or "_" may belong to either alphabet, so it gets this second try when the
    // standard decoding refused it. Only when no form fits is the answer an OCSP error with status
    // 1.
    if (!der) der = core::base64_decode(encoded, core::kBase64UrlNoPad);
    if (!der) return ocsp_error(1);
    return ocsp_answer(ca, *der);
}

http::Response ocsp_post(AppState& state, const http::Request& req) {
    return ocsp_post_answer(*state.ca, req);
}

http::Response ocsp_get(AppState& state, const http::Request& req) {
    return ocsp_get_answer(*state.ca, req.param("request"));
}

http::Response issue(AppState& state, const http::Request& req) {
    auto body = read_issue_body(req);
    // Malformed bodies are turned away before the limiter is asked, the other way round from
    // login, where the limiter comes before the JSON.
    if (auto* rej = std::get_if<BodyRejection>(&body)) {
        return http::Response::text(rej->status, rej->reason);
    }
    const auto& ask = std::get<IssueRequest>(body);
    // Without auth settings the forwarding headers are not believed, and the limiter goes by the
    // socket peer.
    const bool trusted = state.auth_settings && state.auth_settings->trust_proxy_headers;
    const std::string ip =
        api::auth::extract_client_ip(
            req.headers, trusted,
            req.remote_addr.empty() ? std::nullopt : std::optional<std::string>(req.remote_addr))
            .to_string();
    // The limiter is optional; when none is set, issuing is not limited here.
    if (state.issuance_limiter) {
        if (auto wait = state.issuance_limiter->check(ip)) {
            // The cast drops fractions, so a wait of 400 ms would become 0; it is raised to 1 so
            // that Retry-After does not invite an immediate retry.
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(*wait).count();
            if (secs < 1) secs = 1;
            log::log_event(log::Level::warn, "issuance rate limited",
                           {{"ip", ip}, {"retry_after_secs", std::to_string(secs)}});
            auto r = json_error(429, "too many issuance requests, try again later");
            r.headers.set("Retry-After", std::to_string(secs));
            return r;
        }
    }
    log::log_event(log::Level::info, "Certificate issuance requested",
                   {{"domains", join(ask.domains)}});
    services::server_cert::Issued issued;
    try {
        // Refused carries a reason meant for the caller and answers 400 with its text. Other
        // exceptions answer 500 with a general sentence, and their own text goes to the log.
        issued = services::server_cert::issue(state, ask.csr_pem, ask.domains, false, std::nullopt);
    } catch (const services::server_cert::Refused& e) {
        log::log_event(log::Level::warn, "ca issue request rejected", {{"error", e.what()}});
        return json_error(400, e.what());
    } catch (const std::exception& e) {
        log::log_event(log::Level::error, "ca issue failed", {{"error", e.what()}});
        return json_error(500, "internal server error");
    }
    // ordered_json keeps the members in the order written here; plain nlohmann::json would sort
    // them and put ca_pem first.
    nlohmann::ordered_json out;
    out["cert_pem"] = issued.cert_pem;
    out["ca_pem"] = issued.chain_pem;
    out["serial"] = issued.serial;
    return http::Response::json(200, out);
}

// Answers 409 when the CA refuses and 200 both for a new revocation and for one that already
// stood, so a repeated request gets the same body. The repeat returns early and queues no second
// command.
http::Response revoke(AppState& state, const http::Request& req) {
    const std::string serial = req.param("id");
    log::log_event(log::Level::info, "Certificate revocation requested", {{"serial", serial}});
    // Logs the refusal and builds the 409 in one step; it does not leave the handler, so its
    // result must be returned.
    auto refuse = [&](const std::string& why) {
        log::log_event(log::Level::error, "the internal CA did not revoke the certificate",
                       {{"serial", serial}, {"error", why}});
        return json_error(409, "the internal CA did not revoke certificate " + serial + ": " + why);
    };
    auto revoked = [&] {
        nlohmann::ordered_json out;
        out["status"] = "revoked";
        out["serial"] = serial;
        return http::Response::json(200, out);
    };
    // The canonical form serves for the lookup by number and for the key destruction mark. The
    // text as submitted is what goes into the record, the logs, the holder's command and the
    // answer.
    const auto normal = core::canonical_serial(serial);
    if (!normal) return refuse("serial " + serial + " is not a hexadecimal number");

    // The record and the CA's list take effect together: CRL and OCSP rest
    // on the record after a restart.
    const auto actor = ::auth::extract_auth_context(state, req).actor();
    // The audit event, actor and detail travel with the record, so this handler writes no audit
    // entry of its own.
    services::revocation::BuiltinRevocation record;
    record.serial = serial;
    record.reason = "unspecified";
    record.audit_event = "certificate_revoked";
    record.actor = actor;
    record.audit_detail = {{"cert_serial", serial}, {"reason", record.reason}};
    std::optional<ca::keystore::CaCertRow> cert;
    try {
        // An empty result means the revocation was made now. A refusal with already set means it
        // was made earlier, which counts as success; any other refusal becomes a 409.
        if (auto refused = services::revocation::revoke_at_builtin_ca(state, record)) {
            if (!refused->already) return refuse(refused->text);
            // Revoked before: its first time and reason stand, and its
            // holder was told then.
            log::log_event(log::Level::info, "certificate already revoked; nothing changed",
                           {{"serial", serial},
                            {"revoked_at", refused->already->revoked_at},
                            {"reason", refused->already->reason}});
            return revoked();
        }
        cert = state.pool->transaction(
            [&](pqxx::work& tx) { return ca::keystore::find_own_ca_cert_by_number(tx, *normal); });
    } catch (const std::exception& e) {
        log::log_event(log::Level::error, "revocation not recorded",
                       {{"serial", serial}, {"error", e.what()}});
        return json_error(500, "the internal CA could not record the revocation of certificate " +
                                   serial + " in ca_revocations: " + core::outermost_message(e) +
                                   ". Nothing was revoked - try again.");
    }
    if (!cert) return refuse("the CA holds no certificate with serial " + serial);

    // A pinned Vesko certificate leaves the NATS server at its next reload.
    if (state.nats_server_conf_path) {
        // A failure here is only logged, and the holder is still told.
        try {
            nats_acl::regenerate(*state.pool, *state.nats_server_conf_path);
        } catch (const std::exception& e) {
            log::log_event(log::Level::error, "nats_acl: regeneration failed after revocation",
                           {{"serial", serial}, {"error", e.what()}});
        }
    }

    // The registration authority's subjects read "service:<name>": the holder
    // is found through the certificate's DNS names and that name.
    // The key's holder is the agent the certificate went to; who serves its
    // names counts only for a certificate no record gives to an agent. A
    // recorded holder that is not active cannot be told, and no other
    // agent stands in for it.
    std::optional<std::string> agent;
    try {
        // Asks with the serial from the CA's own row, not with the text of the request.
        if (auto holder = db::break_glass::recorded_holder(*state.pool, cert->serial)) {
            if (holder->active)
                agent = holder->agent_id;
            else
                log::log_event(log::Level::warn,
                               "revoke_cert not queued: the certificate's Vesko is not active",
                               {{"serial", serial}, {"agent_id", holder->agent_id}});
        } else {
            // Reached only when there is no recorded holder; an inactive one ends in the branch
            // above with agent left empty.
            agent = find_holder(state, cert->subject, cert->cert_pem);
        }
    } catch (const std::exception&) {
        // A lookup that fails halfway leaves no agent, so no command goes to a holder that is in
        // doubt.
        agent.reset();
    }
    if (agent && state.dispatch_revoke_cert) {
        // The key is destroyed only where that Vesko reported keeping it.
        std::string key_path;
        // No known path and a failed lookup both end as an empty key_path: the command is still
        // queued, but no key destruction is marked.
        try {
            key_path = db::key_paths::known_for_fingerprint(*state.pool,
                                                            der_fingerprint(cert->cert_pem), *agent)
                           .value_or("");
        } catch (const std::exception&) {
            key_path.clear();
        }
        // Stays empty when queueing fails. Both branches below are then skipped, leaving the
        // warning as the only trace.
        std::string cmd_id;
        try {
            cmd_id = state.dispatch_revoke_cert(*agent, serial, key_path);
        } catch (const std::exception& e) {
            log::log_event(log::Level::warn, "failed to queue revoke_cert command",
                           {{"serial", serial}, {"error", e.what()}});
        }
        // The mark needs both a queued command and a path. With a command "c1" and a known path,
        // destruction is marked as pending under "c1"; with "c1" and no path, only the log line is
        // written.
        if (!cmd_id.empty() && !key_path.empty()) {
            // The command is already queued at this point, so a mark that cannot be stored does
            // not stop the request.
            try {
                db::revocation::mark_key_destruction_pending(*state.pool, *normal, cmd_id);
            } catch (const std::exception&) {
            }
            log::log_event(log::Level::info, "revoke_cert command queued for key destruction",
                           {{"serial", serial},
                            {"agent_id", *agent},
                            {"cmd_id", cmd_id},
                            {"key_path", key_path}});
        } else if (!cmd_id.empty()) {
            log::log_event(log::Level::info,
                           "revoke_cert command queued without key destruction: no key file is "
                           "recorded for this certificate on its Vesko",
                           {{"serial", serial}, {"agent_id", *agent}, {"cmd_id", cmd_id}});
        }
    }
    return revoked();
}

// Registers only the CRL and OCSP routes; issue and revoke are not among them. The paths carry no
// "/api" prefix, unlike the same routes of the bootstrap router.
http::Router vesko_rest_routes(AppStatePtr state) {
    http::Router r;
    // The CRL is signed from the CA's memory like OCSP below: a database
    // that hangs must not hold it up behind the routes that wait on it.
    r.get(
        "/ca/crl.pem", [state](http::Request& q) { return crl(*state, q); }, http::Blocking::never);
    // OCSP is answered from the CA's memory (status, key, cached answers)
    // under the CA's read lock, whose writers only swap keys in memory: it
    // never blocks, so it skips the hand-off to the work pool.
    r.post(
        "/ca/ocsp", [state](http::Request& q) { return ocsp_post(*state, q); },
        http::Blocking::never);
    // Standard base64 may contain "/", so the encoded request is taken with a wildcard; a
    // parameter of one path segment would cut it short.
    r.get(
        "/ca/ocsp/*request", [state](http::Request& q) { return ocsp_get(*state, q); },
        http::Blocking::never);
    return r;
}

}  // namespace api::certificates
