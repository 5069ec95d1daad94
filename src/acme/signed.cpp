/*
 * Sends ACME requests signed with an account's stored key and sorts the answers into success,
 * refusal and failures worth another try. A signed request takes three exchanges: read the
 * directory, fetch a nonce from its newNonce URL, then post the signed body. Functions that need
 * another directory URL read the document once and pass it on, so the URL and the nonce come from
 * the same reading. The error kind `unavailable` set on the way down is what revoke_cert turns
 * into its transient error.
 */
#include "acme/signed.hpp"

#include <openssl/pem.h>

#include "acme/jose.hpp"
#include "acme/orders.hpp"
#include "core/encoding.hpp"
#include "core/json/read.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace acme {

namespace {

bool success(long status) {
    return status >= 200 && status < 300;
}

// Gives common codes their standard phrase and other codes as the bare number, so 418 becomes
// "418".
std::string status_text(long status) {
    switch (status) {
        case 400: return "400 Bad Request";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 409: return "409 Conflict";
        case 429: return "429 Too Many Requests";
        case 500: return "500 Internal Server Error";
        case 502: return "502 Bad Gateway";
        case 503: return "503 Service Unavailable";
        default: return std::to_string(status);
    }
}

// One request whose answer must be a success. A CA that could not be
// reached, or answered 5xx, fails with the kind `unavailable`: worth trying
// again later, unlike a refusal.
http_client::HttpResponse reach(const http_client::Client& http, const std::string& method,
                                const std::string& url, const std::string& status_suffix) {
    http_client::HttpResponse r;
    try {
        r = http.request(method, url);
    } catch (const std::exception& e) {
        // The client's own exception type is dropped here, but its message is kept, so callers
        // need to look only at the error kind.
        throw core::Error(e.what(), core::ErrorKind::unavailable);
    }
    if (success(r.status)) return r;
    // A 503 therefore becomes `unavailable`, while a 404 or a redirect that reaches this point
    // becomes `internal`.
    throw core::Error("HTTP status " + std::to_string(r.status) + status_suffix,
                      r.status >= 500 ? core::ErrorKind::unavailable : core::ErrorKind::internal);
}

bool unavailable(const core::Error& e) {
    return e.kind() == core::ErrorKind::unavailable;
}

}  // namespace

// Only newNonce is required. The other two URLs stay empty when absent or not a string, and
// callers test for them before use.
AcmeDirectoryDocument fetch_directory_document(const AcmeClient& client) {
    // A directory is a handful of URLs: a longer answer is no directory.
    http_client::ClientOptions options;
    options.body_limit = 64 * 1024;
    options.refuse_oversize = true;
    const http_client::Client http(options);
    auto response = core::with_context("fetch ACME directory", [&] {
        return reach(http, "GET", client.directory_url, " from " + client.directory_url);
    });
    return core::with_context("decode ACME directory", [&] {
        auto doc = ::json::parse_tree(response.body);
        if (doc.is_discarded() || !doc.is_object())
            throw core::Error("the directory is not a JSON object");
        if (!doc.contains("newNonce") || !doc["newNonce"].is_string())
            throw core::Error("missing field `newNonce`");
        AcmeDirectoryDocument d{doc["newNonce"].get<std::string>(), std::nullopt, std::nullopt};
        if (doc.contains("renewalInfo") && doc["renewalInfo"].is_string())
            d.renewal_info = doc["renewalInfo"].get<std::string>();
        if (doc.contains("revokeCert") && doc["revokeCert"].is_string())
            d.revoke_cert = doc["revokeCert"].get<std::string>();
        return d;
    });
}

namespace {

// The signed POST on a directory the caller already read.
http_client::HttpResponse signed_post(const AcmeClient& client,
                                      const AcmeDirectoryDocument& directory,
                                      const std::string& url,
                                      const nlohmann::ordered_json& payload) {
    // Parsing runs with exceptions off, so bad JSON comes back as a discarded value and gets the
    // fixed message below, not one worded by the parser.
    auto creds = core::with_context("parse ACME credentials JSON", [&] {
        auto doc = nlohmann::json::parse(client.creds_json, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) throw core::Error("not a JSON object");
        return doc;
    });
    // Both fields are checked before the network is used, so broken credentials do not cost a
    // nonce.
    if (!creds.contains("id") || !creds["id"].is_string()) throw core::Error("missing ACME account id");
    if (!creds.contains("key_pkcs8") || !creds["key_pkcs8"].is_string())
        throw core::Error("missing ACME private key");
    const http_client::Client http;
    // A HEAD request is enough because the nonce travels in a response header, not in the body.
    auto nonce_answer = core::with_context(
        "fetch ACME nonce", [&] { return reach(http, "HEAD", directory.new_nonce, ""); });
    const auto* nonce = header_value(nonce_answer, "replay-nonce");
    if (nonce == nullptr || !valid_nonce(*nonce)) throw core::Error("missing Replay-Nonce header");

    // This becomes the protected JWS header. The kid tells the CA which account signs, and url
    // must be the very address posted to, since ACME servers compare the two and reject a
    // mismatch.
    nlohmann::ordered_json header;
    header["alg"] = "ES256";
    header["kid"] = creds["id"].get<std::string>();
    header["nonce"] = *nonce;
    header["url"] = url;
    auto der = core::with_context("decode ACME PKCS#8 key", [&] {
        auto d = core::base64_decode(creds["key_pkcs8"].get<std::string>(), core::kBase64UrlNoPad);
        if (!d) throw core::Error("not base64url");
        return *d;
    });
    crypto::PKey key = core::with_context("parse ACME private key", [&] {
        // Empties OpenSSL's error queue, so what it holds after a failed parse belongs to this key
        // and not to an earlier call.
        ERR_clear_error();
        // The d2i functions advance the pointer they are given, so a copy is passed and der keeps
        // its own start.
        const unsigned char* p = der.data();
        crypto::PKey k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        if (!k) crypto::throw_openssl("PKCS#8");
        return k;
    });
    // The parsed key holds its own copy of the material, so the raw bytes can be cleared before
    // the request goes out.
    crypto::wipe(der);
    const auto body = sign_es256_jws(key.get(), header, payload.dump());
    return core::with_context("submit signed ACME request to " + url, [&] {
        // An HTTP answer of any status is returned for the caller to judge. Only a request that
        // got no answer throws, with the kind `unavailable`.
        try {
            return http.request("POST", url, {{"Content-Type", "application/jose+json"}}, body);
        } catch (const std::exception& e) {
            throw core::Error(e.what(), core::ErrorKind::unavailable);
        }
    });
}

}  // namespace

// For callers with no directory at hand: it reads one for this request, then uses the overload
// above.
http_client::HttpResponse signed_post(const AcmeClient& client, const std::string& url,
                                      const nlohmann::ordered_json& payload) {
    return signed_post(client, fetch_directory_document(client), url, payload);
}

RenewalInfoResult renewal_info(const AcmeClient& client, const std::string& cert_id) {
    // The result is not kept; the call counts only for the error it may raise before the CA is
    // asked.
    parse_ari_cert_id(cert_id);
    RenewalInfo info;
    try {
        info = client.account->renewal_info(cert_id);
    } catch (const core::Error& e) {
        // When the directory lists no renewalInfo URL, the failure is reworded to say that ARI is
        // unsupported. With the URL present, the original error passes on unchanged.
        if (!client.account->directory().renewal_info)
            throw core::Error("ARI unsupported: " + std::string(e.what()));
        throw;
    }
    // A missing header is an error, but one that parse_retry_after cannot read leaves retry_after
    // at its default of zero seconds.
    if (!info.retry_after) throw core::Error("missing Retry-After header");
    RenewalInfoResult out;
    // Both ends of the window must convert to the canonical form; one bad end fails the whole
    // answer.
    auto start = core::to_canonical(info.window_start);
    auto end = core::to_canonical(info.window_end);
    if (!start || !end) throw core::Error("invalid ARI timestamp");
    out.window_start = *start;
    out.window_end = *end;
    out.explanation_url = info.explanation_url;
    if (auto secs = parse_retry_after(*info.retry_after)) out.retry_after = *secs;
    return out;
}

// Can be repeated for the same certificate: a 409 that mentions alreadyReplaced counts as done.
// Other answers outside 2xx become an error with the status and body.
void mark_certificate_replaced(const AcmeClient& client, const std::string& cert_id) {
    const auto directory = fetch_directory_document(client);
    if (!directory.renewal_info) throw core::Error("ARI unsupported: renewalInfo URL missing");
    nlohmann::ordered_json payload;
    payload["certID"] = cert_id;
    payload["replaced"] = true;
    const auto r = signed_post(client, directory, *directory.renewal_info, payload);
    if (success(r.status)) return;
    if (r.status == 409 && r.body.find("alreadyReplaced") != std::string::npos) return;
    // The body comes from the CA and may hold any bytes, so it is made valid UTF-8 before it
    // enters the message.
    throw core::Error("ARI replacement update failed: status=" + status_text(r.status) +
                      " body=" + core::to_valid_utf8(r.body));
}

// The numbers are the X.509 CRL reason codes that ACME uses. An unknown word gives an empty
// result, not an error.
std::optional<int> revocation_reason_code(const std::string& reason) {
    if (reason == "key_compromise") return 1;
    if (reason == "ca_compromise") return 2;
    if (reason == "affiliation_changed") return 3;
    if (reason == "superseded") return 4;
    if (reason == "cessation_of_operation") return 5;
    return std::nullopt;
}

// Returns normally when the certificate is revoked now or was already. The PEM is decoded first,
// so an unreadable certificate fails before the CA is contacted.
void revoke_cert(const AcmeClient& client, const std::string& cert_pem,
                 const std::optional<std::string>& reason) {
    auto cert = core::with_context("stored certificate PEM is unreadable", [&] {
        return crypto::pem_read<crypto::X509Ptr>(cert_pem, PEM_read_bio_X509, "certificate");
    });
    // With a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the encoding.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) crypto::throw_openssl("encode certificate DER");
    const std::string b64 = b64url(crypto::ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    // A CA that did not answer is tried again later; unreadable credentials
    // or a key stay unreadable, so they fail for good.
    AcmeDirectoryDocument directory;
    try {
        directory = fetch_directory_document(client);
    } catch (const core::Error& e) {
        if (unavailable(e)) throw acme_transient(e);
        throw;
    }
    if (!directory.revoke_cert)
        throw core::Error("ACME directory " + client.directory_url + " advertises no revokeCert URL");
    nlohmann::ordered_json payload;
    payload["certificate"] = b64;
    // "superseded", for example, adds a reason of 4. A missing or unknown reason leaves the field
    // out, and the revocation still goes ahead.
    if (reason)
        if (auto code = revocation_reason_code(*reason)) payload["reason"] = *code;
    http_client::HttpResponse r;
    try {
        r = signed_post(client, directory, *directory.revoke_cert, payload);
    } catch (const core::Error& e) {
        if (unavailable(e)) throw acme_transient(e);
        throw;
    }
    if (success(r.status)) return;
    const std::string body = core::to_valid_utf8(r.body);
    // A proxy may answer with HTML instead of an ACME problem document. The type then stays empty
    // and the status alone decides.
    auto doc = ::json::parse_tree(body);
    const std::string type = !doc.is_discarded() && doc.is_object() && doc.contains("type") &&
                                     doc["type"].is_string()
                                 ? doc["type"].get<std::string>()
                                 : std::string();
    if (r.status == 400 && type == "urn:ietf:params:acme:error:alreadyRevoked") return;
    const std::string tail = "status=" + status_text(r.status) + " body=" + body;
    // A badNonce answer usually has status 400 but only means the nonce was stale, so it ranks
    // with the 5xx answers as worth another try. The next attempt fetches a fresh nonce.
    if (type == "urn:ietf:params:acme:error:badNonce" || (r.status >= 500 && r.status <= 599))
        throw AcmeTransientError("ACME revocation not answered: " + tail);
    throw core::Error("ACME revocation refused: " + tail);
}

}  // namespace acme
