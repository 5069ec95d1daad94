/*
 * Carries out ACME exchanges over HTTP and turns the CA's JSON answers into typed values or
 * exceptions. An Account is built by create, which registers a fresh key, or by restore, which
 * reloads stored credentials; both give it a directory, and its methods take their URLs from there
 * or from the caller. Signed requests go through post_signed, which spends a nonce, signs the
 * payload, keeps the nonce of the answer and throws ProblemError on a refusal. Directory and
 * renewal information are read with plain GETs that need neither key nor nonce. The parsers are
 * lenient about optional members and throw only where a later step could not go on. The one value
 * that changes after construction and is guarded is the stored nonce; the account id is set once,
 * before the account is handed out.
 */
#include "acme/protocol.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "acme/jose.hpp"
#include "core/encoding.hpp"
#include "core/json/read.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace acme {

namespace {

// Shared by ProblemError::is and the badNonce check in post_signed, so both match the same full
// URN.
constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

// A body that is not JSON, such as a PEM chain or a proxy's HTML page, becomes null. string_member
// reads null as having no members, so callers need no check of their own.
nlohmann::json parse_body(const std::string& body) {
    auto doc = ::json::parse_tree(body);
    return doc.is_discarded() ? nlohmann::json() : doc;
}

// A missing member, one of another type and a document that is no object all read as "". Callers
// therefore test for emptiness; a numeric member, such as the "status" of a problem document, also
// reads as empty here.
std::string string_member(const nlohmann::json& doc, const char* name) {
    if (doc.is_object()) {
        auto it = doc.find(name);
        if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// An empty string counts as absent: a directory with "renewalInfo": "" is treated as one without
// renewalInfo.
std::optional<std::string> optional_member(const nlohmann::json& doc, const char* name) {
    auto value = string_member(doc, name);
    if (value.empty()) return std::nullopt;
    return value;
}

// Redirects are not success: a 301 or 302 is reported as a failure by the callers.
bool success(long status) {
    return status >= 200 && status < 300;
}

// A problem answer as an exception; anything else non-2xx too, with its body.
// The text names no URL: the retry classifier reads it, and a CA's host or
// an order id ("corporate", "...429...") must not make a failure a rate limit.
[[noreturn]] void throw_problem(const std::string& what, const Answer& answer) {
    // Missing parts are left out of the text. With type and detail it reads "ACME request refused:
    // status 429, urn:ietf:params:acme:error:rateLimited: too many orders"; with a body that is
    // not JSON it ends after "status 502".
    const auto& doc = answer.json;
    const std::string type = string_member(doc, "type");
    const std::string detail = string_member(doc, "detail");
    std::string message = what + ": status " + std::to_string(answer.response.status);
    if (!type.empty()) message += ", " + type;
    if (!detail.empty()) message += ": " + detail;
    // The header goes along as raw text, because it may be a number of seconds or a date;
    // parse_retry_after decodes either form.
    const auto* retry_after = header_value(answer.response, "retry-after");
    throw ProblemError(message, answer.response.status, type, detail, doc,
                       retry_after ? std::optional<std::string>(*retry_after) : std::nullopt);
}

// The result is the private key in the clear, so the caller has to wipe it after use, as
// credentials() does.
crypto::Bytes pkcs8_der(const EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::FreeWith<PKCS8_PRIV_KEY_INFO_free>> p8(
        EVP_PKEY2PKCS8(key));
    if (!p8) crypto::throw_openssl("encode the account key as PKCS#8");
    // A null pointer makes OpenSSL allocate the output buffer itself. That buffer holds the key,
    // so it is released with OPENSSL_clear_free, which zeroes it first.
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (len <= 0) crypto::throw_openssl("encode the account key as PKCS#8");
    crypto::Bytes out(der, der + len);
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    return out;
}

crypto::PKey key_from_pkcs8(const std::string& b64) {
    auto der = core::base64_decode(b64, core::kBase64UrlNoPad);
    if (!der) throw core::Error("key_pkcs8 is not base64url");
    // Drops errors left on this thread's OpenSSL queue by earlier calls, so that a failure
    // reported below belongs to this parse.
    ERR_clear_error();
    // The parser advances the pointer it is given, so it gets a copy; der itself still covers the
    // whole buffer for the wipe.
    const unsigned char* p = der->data();
    crypto::PKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    // Wiped before the result is checked, so that the DER does not stay in memory when parsing
    // fails and the next line throws.
    crypto::wipe(*der);
    if (!key) crypto::throw_openssl("parse the account's PKCS#8 key");
    // post_signed signs with ES256 only, which is defined for P-256; another curve is refused here
    // and not at the first request.
    if (crypto::ec_curve_of(key.get()) != crypto::EcCurve::P256)
        throw core::Error("the account key is not a P-256 key");
    return key;
}

}  // namespace

// An order document does not name its own URL, so the caller passes it in, from the Location
// header or from an earlier order. Only the status is required; absent members stay empty, and raw
// keeps the whole document.
Order parse_order(const std::string& url, const nlohmann::json& doc) {
    Order o;
    o.url = url;
    o.raw = doc;
    o.status = string_member(doc, "status");
    o.finalize = string_member(doc, "finalize");
    o.certificate = optional_member(doc, "certificate");
    if (doc.is_object()) {
        // Identifiers keep one entry per array element, blank when the element has no "value",
        // while authorizations skip elements that are not strings.
        if (auto it = doc.find("identifiers"); it != doc.end() && it->is_array())
            for (const auto& id : *it) o.identifiers.push_back(string_member(id, "value"));
        if (auto it = doc.find("authorizations"); it != doc.end() && it->is_array())
            for (const auto& a : *it)
                if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
        if (auto it = doc.find("error"); it != doc.end()) o.error = *it;
    }
    // Polling decides by the status, so an answer without one is an error and not an order in an
    // unknown state.
    if (o.status.empty()) throw core::Error("ACME order answer carries no status");
    return o;
}

Authorization parse_authorization(const std::string& url, const nlohmann::json& doc) {
    Authorization a;
    a.url = url;
    a.status = string_member(doc, "status");
    if (doc.is_object()) {
        if (auto it = doc.find("identifier"); it != doc.end())
            a.identifier = string_member(*it, "value");
        if (auto it = doc.find("wildcard"); it != doc.end() && it->is_boolean())
            a.wildcard = it->get<bool>();
        if (auto it = doc.find("challenges"); it != doc.end() && it->is_array()) {
            for (const auto& c : *it) {
                // An element that is not an object yields a challenge with empty strings, which a
                // lookup by a real type name does not match.
                Challenge ch{string_member(c, "type"), string_member(c, "url"),
                             string_member(c, "token"), string_member(c, "status"), nullptr};
                if (auto e = c.find("error"); c.is_object() && e != c.end()) ch.error = *e;
                a.challenges.push_back(std::move(ch));
            }
        }
    }
    if (a.status.empty()) throw core::Error("ACME authorization answer carries no status");
    return a;
}

ProblemError::ProblemError(std::string message, long status, std::string type, std::string detail,
                           nlohmann::json document, std::optional<std::string> retry_after)
    : core::Error(std::move(message)),
      status_(status),
      type_(std::move(type)),
      detail_(std::move(detail)),
      document_(std::move(document)),
      retry_after_(std::move(retry_after)) {}

// Gives the problem inside an order the same exception type as a refused request. No HTTP answer
// belongs to it, so it has no Retry-After, and the status is the document's own integer; a status
// written as a string leaves it at 0.
ProblemError problem_from_document(const nlohmann::json& problem) {
    const std::string type = string_member(problem, "type");
    const std::string detail = string_member(problem, "detail");
    long status = 0;
    if (problem.is_object())
        if (auto it = problem.find("status"); it != problem.end() && it->is_number_integer())
            status = it->get<long>();
    // The text is "type: detail" when both exist, or whichever one is there. A value that is not
    // an object is dumped as JSON, so a null problem reads "null".
    std::string text;
    if (!problem.is_object())
        text = problem.dump();
    else if (type.empty())
        text = detail;
    else
        text = detail.empty() ? type : type + ": " + detail;
    return ProblemError(std::move(text), status, type, detail, problem);
}

// The length is compared first: it rules out longer names that merely start the same, and it keeps
// the second compare's start position inside the string. For "badNonce" the type must be 27 + 8 =
// 35 characters long. Case matters.
bool ProblemError::is(std::string_view name) const {
    return type_.size() == kProblemPrefix.size() + name.size() &&
           type_.compare(0, kProblemPrefix.size(), kProblemPrefix) == 0 &&
           type_.compare(kProblemPrefix.size(), std::string::npos, name) == 0;
}

// Missing metadata, or a value that is not a boolean, means no external account is required.
bool Directory::external_account_required() const {
    if (!meta.is_object()) return false;
    auto it = meta.find("externalAccountRequired");
    return it != meta.end() && it->is_boolean() && it->get<bool>();
}

// Absent URLs are written as null, and parse_directory reads null back as absent, so the result
// can be stored in the credentials and parsed again by restore.
nlohmann::ordered_json Directory::to_urls() const {
    nlohmann::ordered_json u;
    u["newNonce"] = new_nonce;
    u["newAccount"] = new_account;
    u["newOrder"] = new_order;
    u["newAuthz"] = new_authz ? nlohmann::ordered_json(*new_authz) : nullptr;
    u["revokeCert"] = revoke_cert ? nlohmann::ordered_json(*revoke_cert) : nullptr;
    u["keyChange"] = key_change ? nlohmann::ordered_json(*key_change) : nullptr;
    u["renewalInfo"] = renewal_info ? nlohmann::ordered_json(*renewal_info) : nullptr;
    u["meta"] = meta;
    return u;
}

// Serves both a fetched directory and the URLs stored in credentials. The three URLs needed to
// register and order are mandatory, and an empty string counts as missing.
Directory parse_directory(const nlohmann::json& doc) {
    if (!doc.is_object()) throw core::Error("invalid type: expected a JSON object");
    Directory d;
    // The pairs hold pointers into d, so the loop fills its fields directly. The error names the
    // first missing one in this order.
    for (auto [name, field] : {std::pair{"newNonce", &d.new_nonce},
                               std::pair{"newAccount", &d.new_account},
                               std::pair{"newOrder", &d.new_order}}) {
        *field = string_member(doc, name);
        if (field->empty()) throw core::Error(std::string("missing field `") + name + "`");
    }
    d.new_authz = optional_member(doc, "newAuthz");
    d.revoke_cert = optional_member(doc, "revokeCert");
    d.key_change = optional_member(doc, "keyChange");
    d.renewal_info = optional_member(doc, "renewalInfo");
    if (auto it = doc.find("meta"); it != doc.end()) d.meta = *it;
    return d;
}

// The two contexts tell a CA that could not be reached or refused the request from one that
// answered with something other than a directory.
Directory fetch_directory(const OpenSslHttpClient& transport, const std::string& url) {
    auto response = core::with_context("fetch ACME directory", [&] {
        auto r = transport.request("GET", url);
        if (!success(r.status))
            throw core::Error("HTTP status " + std::to_string(r.status) + " from " + url);
        return r;
    });
    return core::with_context("decode ACME directory", [&] {
        auto doc = ::json::parse_tree(response.body);
        if (doc.is_discarded()) throw core::Error("the directory is not JSON");
        return parse_directory(doc);
    });
}

// The text contains the unencrypted private key. An absent directory is written as null, while
// absent urls are left out; parse_credentials accepts both forms.
std::string Credentials::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["key_pkcs8"] = key_pkcs8;
    j["directory"] = directory ? nlohmann::ordered_json(*directory) : nullptr;
    if (urls) j["urls"] = *urls;
    return j.dump();
}

Credentials parse_credentials(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Only the position: the text holds the private key.
        throw core::Error("invalid JSON at byte " + std::to_string(e.byte));
    }
    if (!doc.is_object()) throw core::Error("invalid type: expected a JSON object");
    Credentials c;
    // Both members must be present and be strings, but their content is not checked here; a bad
    // key shows up in Account::restore.
    for (auto [name, field] :
         {std::pair{"id", &c.id}, std::pair{"key_pkcs8", &c.key_pkcs8}}) {
        auto it = doc.find(name);
        if (it == doc.end()) throw core::Error(std::string("missing field `") + name + "`");
        if (!it->is_string())
            throw core::Error(std::string("invalid type for `") + name + "`, expected a string");
        *field = it->get<std::string>();
    }
    // Null and missing mean the same for directory and urls. Both may be absent here;
    // Account::restore is what refuses such credentials.
    if (auto it = doc.find("directory"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) throw core::Error("invalid type for `directory`, expected a string");
        c.directory = it->get<std::string>();
    }
    if (auto it = doc.find("urls"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) throw core::Error("invalid type for `urls`, expected an object");
        c.urls = *it;
    }
    return c;
}

// Accepts tab and 0x20 to 0x7e, so space passes, while line breaks, other control characters and
// bytes above 0x7e are refused.
bool valid_nonce(std::string_view nonce) {
    return !nonce.empty() && std::all_of(nonce.begin(), nonce.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    // Digits only, so "120" gives 120 seconds, while "-5" falls through to the date form and
    // yields nothing.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Ten or more digits are capped without converting them, so a huge number cannot make
        // stoll throw.
        if (value.size() > 9) return std::chrono::seconds(999999999);
        return std::chrono::seconds(std::stoll(std::string(value)));
    }
    // Handles the date form. The whole text must match, since anything left after GMT makes it
    // invalid, and timegm reads the fields as UTC whatever the host's time zone is.
    std::tm tm{};
    const std::string text(value);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // Whole seconds: a date past 2262 is beyond the nanosecond clock.
    const auto delta = std::chrono::seconds(timegm(&tm)) -
                       std::chrono::floor<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch());
    // A date already past means no wait, so callers do not get a negative delay.
    return delta.count() > 0 ? delta : std::chrono::seconds(0);
}

// Leaves id_ empty; create and restore fill it before they return the account, because requests
// signed with kid need it.
Account::Account(TransportPtr transport, crypto::PKey key, Directory directory,
                 std::optional<std::string> directory_url)
    : transport_(std::move(transport)),
      key_(std::move(key)),
      directory_(std::move(directory)),
      directory_url_(std::move(directory_url)) {}

// Fetches the directory, makes the key, posts the registration and takes the account URL from the
// answer. If a step throws, the new key is lost with the unfinished account, so callers store
// credentials() after this returns.
std::shared_ptr<Account> Account::create(TransportPtr transport, const std::string& directory_url,
                                         const NewAccountRequest& request) {
    auto directory = fetch_directory(*transport, directory_url);
    // The constructor is private, so make_shared could not call it.
    std::shared_ptr<Account> account(new Account(
        std::move(transport), crypto::generate_ec_key(crypto::EcCurve::P256),
        std::move(directory), directory_url));
    nlohmann::ordered_json payload;
    payload["contact"] = request.contact;
    payload["termsOfServiceAgreed"] = request.terms_of_service_agreed;
    if (request.only_return_existing) payload["onlyReturnExisting"] = true;
    // The binding covers the new account's public key and the newAccount URL, so it can only be
    // built once both the key and the directory exist.
    if (request.eab)
        payload["externalAccountBinding"] =
            eab_binding(request.eab->kid, request.eab->hmac_key, jwk_of(account->key()),
                        account->directory_.new_account);
    // True sends the public key itself (jwk), as there is no account URL yet to name as kid.
    auto answer = account->post_signed(account->directory_.new_account, payload.dump(), true);
    const auto* location = answer.location();
    if (location == nullptr || location->empty())
        throw core::Error("the new-account answer carries no Location header");
    account->id_ = *location;
    return account;
}

// The key is parsed first, so a damaged one fails before any network traffic. A directory URL wins
// over stored urls because it is fetched anew and follows changes at the CA. The id is taken as
// stored, without asking the CA.
std::shared_ptr<Account> Account::restore(TransportPtr transport, const Credentials& creds) {
    auto key = key_from_pkcs8(creds.key_pkcs8);
    Directory directory;
    if (creds.directory) {
        directory = fetch_directory(*transport, *creds.directory);
    } else if (creds.urls) {
        directory = core::with_context("read the stored directory URLs",
                                       [&] { return parse_directory(*creds.urls); });
    } else {
        throw core::Error("the credentials name neither a directory nor its URLs");
    }
    std::shared_ptr<Account> account(
        new Account(std::move(transport), std::move(key), std::move(directory), creds.directory));
    account->id_ = creds.id;
    return account;
}

// The resource URLs are stored only when no directory URL is known, since restore would ignore
// them otherwise. The result still holds the private key as text after the DER is wiped, so it
// must be kept secret.
Credentials Account::credentials() const {
    Credentials c;
    c.id = id_;
    auto der = pkcs8_der(key_.get());
    c.key_pkcs8 = b64url(crypto::ByteView(der));
    crypto::wipe(der);
    c.directory = directory_url_;
    if (!directory_url_) c.urls = directory_.to_urls();
    return c;
}

// Hands out each stored nonce once: it is moved out and the slot emptied under the lock, so two
// threads cannot sign with the same one. The lock ends before the HEAD request, so a slow CA does
// not block other threads.
std::string Account::take_nonce() {
    {
        std::lock_guard lock(nonce_mutex_);
        if (nonce_) {
            auto n = std::move(*nonce_);
            nonce_.reset();
            return n;
        }
    }
    auto response = core::with_context("fetch ACME nonce", [&] {
        auto r = transport_->request("HEAD", directory_.new_nonce);
        if (!success(r.status))
            throw core::Error("HTTP status " + std::to_string(r.status) + " from " +
                              directory_.new_nonce);
        return r;
    });
    const auto* nonce = header_value(response, "replay-nonce");
    if (nonce == nullptr || !valid_nonce(*nonce)) throw core::Error("missing Replay-Nonce header");
    return *nonce;
}

// There is one slot, and the latest usable nonce replaces the one in it. An answer without a
// usable nonce leaves the slot as it was.
void Account::keep_nonce(const http_client::HttpResponse& response) {
    const auto* nonce = header_value(response, "replay-nonce");
    if (nonce == nullptr || !valid_nonce(*nonce)) return;
    std::lock_guard lock(nonce_mutex_);
    nonce_ = *nonce;
}

// Sends at most four requests: attempts 0 to 2 may go round again after badNonce, and attempt 3
// throws like any other refusal.
Answer Account::post_signed(const std::string& url, const std::string& payload, bool use_jwk) {
    for (int attempt = 0;; ++attempt) {
        nlohmann::ordered_json header;
        header["alg"] = "ES256";
        if (use_jwk)
            header["jwk"] = jwk_of(key_.get());
        else
            header["kid"] = id_;
        // Taken inside the loop because the nonce is part of the signed header, so each attempt
        // needs a new nonce and a new signature.
        header["nonce"] = take_nonce();
        header["url"] = url;
        const auto body = sign_es256_jws(key_.get(), header, payload);
        Answer answer;
        answer.response = transport_->request(
            "POST", url, {{"Content-Type", "application/jose+json"}}, body);
        // Must come before the status checks: refusals carry nonces too, and the retry after
        // badNonce relies on the one kept here. If another thread takes it first, take_nonce
        // fetches a new one.
        keep_nonce(answer.response);
        answer.json = parse_body(answer.response.body);
        if (success(answer.response.status)) return answer;
        const bool bad_nonce = string_member(answer.json, "type") ==
                               std::string(kProblemPrefix) + "badNonce";
        if (bad_nonce && attempt < kBadNonceRetries) continue;
        throw_problem("ACME request refused", answer);
    }
}

// No payload is signed as an empty string, which ACME takes as a read. That differs from an empty
// object, which is sent as "{}".
Answer Account::post(const std::string& url, const std::optional<nlohmann::ordered_json>& payload) {
    return post_signed(url, payload ? payload->dump() : std::string(), false);
}

Order Account::new_order(const std::vector<std::string>& dns_names,
                         const std::optional<std::string>& replaces) {
    nlohmann::ordered_json payload;
    payload["identifiers"] = nlohmann::ordered_json::array();
    for (const auto& name : dns_names)
        payload["identifiers"].push_back({{"type", "dns"}, {"value", name}});
    if (replaces) payload["replaces"] = *replaces;
    auto answer = post(directory_.new_order, payload);
    // The Location header is where the order's URL comes from; without it the order could not be
    // polled or resumed, so its absence is an error even after a 2xx.
    const auto* location = answer.location();
    if (location == nullptr || location->empty())
        throw core::Error("the new-order answer carries no Location header");
    return parse_order(*location, answer.json);
}

Order Account::order(const std::string& url) {
    return parse_order(url, post(url, std::nullopt).json);
}

Authorization Account::authorization(const std::string& url) {
    return parse_authorization(url, post(url, std::nullopt).json);
}

// The "{}" payload asks the CA to start validating; without a payload the request would only read
// the challenge. Publish the DNS record first. The answer is dropped, so the outcome has to be
// read from the authorization or the order.
void Account::challenge_ready(const std::string& challenge_url) {
    post(challenge_url, nlohmann::ordered_json::object());
}

// The CSR travels as base64url of its DER, not as PEM. The URL is carried over from the given
// order. The returned order may still be processing and have no certificate URL, so the caller
// goes on polling with order().
Order Account::finalize(const Order& o, crypto::ByteView csr_der) {
    nlohmann::ordered_json payload;
    payload["csr"] = b64url(csr_der);
    return parse_order(o.url, post(o.finalize, payload).json);
}

std::string Account::download_certificate(const std::string& url) {
    auto answer = post(url, std::nullopt);
    // A 2xx answer can still hold something else, so the marker is checked before the body is
    // passed on. The chain is returned whole; split_chain cuts it.
    if (answer.response.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw core::Error("the certificate answer holds no PEM certificate");
    return answer.response.body;
}

// An unsigned GET, so it neither spends nor keeps a nonce. The certificate id is appended to the
// URL unchanged and must already be in its URL-safe form.
RenewalInfo Account::renewal_info(const std::string& cert_id) {
    if (!directory_.renewal_info)
        throw core::Error("the directory has no renewalInfo URL");
    const std::string url = *directory_.renewal_info + "/" + cert_id;
    auto response = transport_->request("GET", url);
    Answer answer{response, parse_body(response.body)};
    if (!success(response.status)) throw_problem("ACME renewal information refused", answer);
    const auto& doc = answer.json;
    RenewalInfo info;
    if (doc.is_object())
        if (auto w = doc.find("suggestedWindow"); w != doc.end()) {
            info.window_start = string_member(*w, "start");
            info.window_end = string_member(*w, "end");
        }
    // Both ends of the window are required, but they are only checked for being present; the
    // timestamps stay text for the caller to parse.
    if (info.window_start.empty() || info.window_end.empty())
        throw core::Error("renewal information carries no suggestedWindow");
    info.explanation_url = optional_member(doc, "explanationURL");
    if (const auto* ra = header_value(response, "retry-after")) info.retry_after = *ra;
    return info;
}

}  // namespace acme

namespace acme {

// Returns the first match, or null when the CA does not offer that type. The pointer refers into
// this authorization's vector, so it must not outlive the authorization or a change to its
// challenges.
const Challenge* Authorization::find(std::string_view type) const {
    for (const auto& c : challenges)
        if (c.type == type) return &c;
    return nullptr;
}

}  // namespace acme
