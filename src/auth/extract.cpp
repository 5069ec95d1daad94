/*
 * Works out who sent a request by trying three sources in order: the TLS client certificate, a
 * certificate forwarded in a header, then the session cookie. Both certificate paths end in
 * try_resolve_agent, which matches the fingerprint against active agents. A certificate that fails
 * a check is logged and the next source is tried, so a bad certificate alone does not refuse a
 * request. The cookie path comes last and yields a user or an anonymous caller, or throws when the
 * database is unavailable.
 */
#include "auth/extract.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "auth/log_target.hpp"
#include "auth/session.hpp"
#include "auth/settings.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/auth.hpp"

namespace auth {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only "%XX" sequences are decoded; "+" stays "+".
std::string percent_decode_strict(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text: "%0A" becomes a line feed (0 * 16 + 10), while a
        // cut-off "%0" or a bad "%G1" is copied unchanged. Keeping "+" matters because it is a
        // base64 character in the PEM body.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

X509Ptr parse_der(const std::string& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy. The result is null when
    // the bytes do not parse.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return cert;
}

X509Ptr parse_pem(const std::string& pem) {
    // The BIO reads straight from pem without copying it, so pem must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

std::optional<AuthContext> from_direct(const AppState& state, const http::Request& req) {
    if (!state.auth_settings->direct_client_certs() || !req.peer_cert_der) return std::nullopt;
    auto cert = parse_der(*req.peer_cert_der);
    if (!cert) {
        logging::warn(kLogTarget, "auth extraction failed: invalid DER in PeerCert extension",
                      {{"source", "direct"}, {"reason", "parse_failed"}});
        return std::nullopt;
    }
    return try_resolve_agent(cert.get(), "direct", *state.pool);
}

std::optional<AuthContext> from_proxy(const AppState& state, const http::Request& req) {
    const auto& settings = *state.auth_settings;
    // Without this setting the header is ignored altogether, and no warning is logged.
    if (!settings.trust_proxy_cert_header) return std::nullopt;
    const auto value = req.header("x-client-cert");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    std::string pem = percent_decode_strict(*value);
    // Emptying the text makes parse_pem fail, so invalid UTF-8 is reported as parse_failed like
    // any other malformed PEM.
    if (!core::is_valid_utf8(pem)) pem.clear();
    auto cert = parse_pem(pem);
    if (!cert) {
        logging::warn(kLogTarget, "auth extraction failed: invalid PEM in X-Client-Cert header",
                      {{"source", "proxy"}, {"reason", "parse_failed"}});
        return std::nullopt;
    }
    // A header is only text a client can write: it counts only when it carries
    // a certificate that the client CA of direct TLS issued.
    if (!settings.client_ca || !settings.client_ca->verifies(cert.get())) {
        logging::warn(kLogTarget,
                      "auth extraction failed: forwarded cert not issued by the client CA",
                      {{"source", "proxy"}, {"reason", "untrusted"}});
        return std::nullopt;
    }
    return try_resolve_agent(cert.get(), "proxy", *state.pool);
}

AuthContext from_cookie(const AppState& state, const http::Request& req) {
    const auto token = session_token(req);
    if (!token) return AuthContext::anonymous();
    std::optional<session::SessionUser> user;
    try {
        user = session::validate(*state.pool, *token);
    } catch (const core::Error& e) {
        // The database is away: an outage (503), not a stranger.
        if (e.kind() == core::ErrorKind::unavailable) throw;
        // Other errors count as an invalid session, so the request goes on as anonymous.
        user.reset();
    } catch (const std::exception&) {
        user.reset();
    }
    if (!user) {
        // Guards and handlers each resolve the caller: one line per request.
        if (req.first_note("invalid_session"))
            logging::warn(kLogTarget, "auth extraction failed: session token invalid or expired",
                          {{"source", "cookie"}, {"reason", "invalid_session"}});
        return AuthContext::anonymous();
    }
    try {
        // The role comes from the user's row, not from the session, so a role change applies to
        // sessions already open. A user whose row is gone becomes anonymous.
        const auto row = db::auth::get_user_by_id(*state.pool, user->user_id);
        if (!row) return AuthContext::anonymous();
        return AuthContext::user(user->user_id, user->username, row->role);
    } catch (const core::Error& e) {
        if (e.kind() == core::ErrorKind::unavailable) throw;
        return AuthContext::anonymous();
    } catch (const std::exception&) {
        return AuthContext::anonymous();
    }
}

}  // namespace

// Finds the session cookie in a header such as "a=1; session=abc", which gives "abc". The name
// must match from the start of a trimmed piece, so "mysession=abc" is passed over. The first
// "session=" piece decides: if it is empty, later ones are not looked at.
std::optional<std::string> session_token(const http::Request& req) {
    const auto value = req.header("cookie");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    std::string_view rest(*value);
    while (true) {
        const auto semi = rest.find(';');
        const std::string piece = core::trim(rest.substr(0, semi));
        if (piece.rfind("session=", 0) == 0) {
            std::string token = core::trim(std::string_view(piece).substr(8));
            if (token.empty()) return std::nullopt;
            return token;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

// Accepts tab and bytes 32 to 126. Other control characters and bytes above 126 fail; an empty
// value passes.
bool is_visible_ascii(const std::string& value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::optional<CertFields> extract_cert_fields(X509* cert) {
    CertFields f;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    // The fingerprint is SHA-256 over the whole DER encoding, in hex, and must have the same form
    // as agents.cert_fingerprint.
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return std::nullopt;
    f.fingerprint =
        core::hex_encode(crypto::sha256(crypto::ByteView(der, static_cast<std::size_t>(len))));
    OPENSSL_free(der);

    X509_NAME* subject = X509_get_subject_name(cert);
    // Starting from -1 finds the first common name. A subject without one is accepted and leaves
    // common_name empty.
    const int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (idx >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
        const unsigned char* bytes = ASN1_STRING_get0_data(data);
        const auto n = static_cast<std::size_t>(ASN1_STRING_length(data));
        // A zero byte inside the name would cut it short wherever it is handled as a C string, so
        // such a certificate is refused.
        for (std::size_t i = 0; i < n; ++i)
            if (bytes[i] == 0) return std::nullopt;
        if (!core::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes), n)))
            return std::nullopt;
        f.common_name.assign(reinterpret_cast<const char*>(bytes), n);
    }

    // The serial is optional: if a conversion fails it stays empty and the certificate can still
    // resolve.
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(bn)) {
            f.serial = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    return f;
}

bool is_cert_time_valid(X509* cert) {
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    if (!now) return false;
    int days = 0, secs = 0;
    // ASN1_TIME_diff measures from its first time to its second, and days and secs never have
    // opposite signs. A notAfter ten seconds ago gives days 0 and secs -10, so the check fails; a
    // time equal to now gives 0 and 0 and passes. A time that cannot be read also counts as
    // invalid.
    bool ok =
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), now) == 1 && days >= 0 && secs >= 0;
    ok = ok && ASN1_TIME_diff(&days, &secs, now, X509_get0_notAfter(cert)) == 1 && days >= 0 &&
         secs >= 0;
    ASN1_TIME_free(now);
    return ok;
}

// Makes the local checks first, so an unreadable or expired certificate costs no database query.
// The source text is used only in log events.
std::optional<AuthContext> try_resolve_agent(X509* cert, const std::string& source,
                                             db::Pool& pool) {
    const auto fields = extract_cert_fields(cert);
    if (!fields) {
        logging::warn(kLogTarget, "auth extraction failed: could not extract cert fields",
                      {{"source", source}, {"reason", "parse_failed"}});
        return std::nullopt;
    }
    if (!is_cert_time_valid(cert)) {
        logging::warn(
            kLogTarget, "auth extraction failed: agent cert expired or not yet valid",
            {{"source", source}, {"reason", "expired"}, {"fingerprint", fields->fingerprint}});
        return std::nullopt;
    }
    std::optional<std::string> agent_id;
    try {
        agent_id = core::with_context("get_agent_by_fingerprint", [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
                const auto r = tx.exec_params(
                    "SELECT id::text FROM agents WHERE cert_fingerprint = $1 AND status = 'active'",
                    fields->fingerprint);
                if (r.empty()) return std::nullopt;
                return r[0][0].as<std::string>();
            });
        });
    } catch (const std::exception& e) {
        // Unlike from_cookie, this does not rethrow when the database is unavailable: the failure
        // is logged and the caller moves on to the next source.
        logging::warn(kLogTarget, "auth extraction failed: database lookup error",
                      {{"source", source},
                       {"reason", "db_error"},
                       {"fingerprint", fields->fingerprint},
                       {"error", e.what()}});
        return std::nullopt;
    }
    if (!agent_id) {
        logging::warn(kLogTarget, "auth extraction failed: no active agent for fingerprint",
                      {{"source", source},
                       {"reason", "fingerprint_not_found"},
                       {"fingerprint", fields->fingerprint}});
        return std::nullopt;
    }
    return AuthContext::agent(*agent_id, fields->common_name, fields->serial);
}

// A certificate that resolves to an agent wins over a session cookie in the same request, so the
// caller is then an agent and holds no capabilities.
AuthContext extract_auth_context(const AppState& state, const http::Request& req) {
    if (auto a = from_direct(state, req)) return *a;
    if (auto a = from_proxy(state, req)) return *a;
    return from_cookie(state, req);
}

}  // namespace auth
