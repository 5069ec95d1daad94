/*
 * Manages TXT record sets in a Google Cloud DNS zone. An operation signs a JWT with the service
 * account key, exchanges it at the token URL for an access token, and sends that token with its
 * API calls. Cloud DNS keeps all values of a name in one record set, so removing a value means
 * reading the set and replacing it with the remainder. Both writing methods therefore hold a lock
 * on zone and name while they work.
 */
#include "dns_providers/gcloud.hpp"

#include <chrono>

#include "acme/jose.hpp"
#include "acme/log.hpp"
#include "core/json/read.hpp"
#include "core/logging.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/record_lock.hpp"

namespace dns_providers {

namespace {

std::string form_value(const std::string& v) {
    return percent_encode(v);
}

// `ttl` is taken as JSON so that a value read from the API can be passed back unchanged, beside
// the plain constant used for new sets.
nlohmann::ordered_json record_set(const std::string& name, nlohmann::json rrdatas,
                                  nlohmann::json ttl) {
    nlohmann::ordered_json rs;
    rs["name"] = name;
    rs["rrdatas"] = std::move(rrdatas);
    rs["ttl"] = std::move(ttl);
    rs["type"] = "TXT";
    return rs;
}

// Cloud DNS returns TXT data in quotes while callers pass bare values; "\"abc\"" becomes "abc" and
// can then be compared.
std::string unquoted(std::string s) {
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    return s;
}

}  // namespace

GcloudDns::GcloudDns(std::string project_id, std::string managed_zone,
                     const std::string& service_account_json, std::string api_base,
                     std::string token_url)
    : project_id_(std::move(project_id)),
      managed_zone_(std::move(managed_zone)),
      api_base_(std::move(api_base)),
      token_url_(std::move(token_url)) {
    try {
        // Only the syntax is checked here. JSON that lacks a member, or is not an object, is
        // accepted and fails later in `assertion`.
        account_ = nlohmann::json::parse(service_account_json);
    } catch (const nlohmann::json::parse_error& e) {
        // The text holds the private key: say where, never what.
        throw core::Error("syntax error at byte " + std::to_string(e.byte))
            .with_context("invalid service account JSON");
    }
}

std::string GcloudDns::assertion(long long iat) const {
    // Names the missing member in its error and never quotes the content of the key file.
    auto member = [&](const char* name) {
        if (!account_.is_object() || !account_.contains(name) || !account_[name].is_string())
            throw core::Error(std::string("service account JSON missing '") + name + "'");
        return account_[name].get<std::string>();
    };
    const std::string private_key = member("private_key");
    const std::string email = member("client_email");
    nlohmann::ordered_json claims;
    // The audience must be the token endpoint itself, so it follows `token_url_` when that is
    // overridden.
    claims["aud"] = token_url_;
    // Valid for one hour: an `iat` of 1000 gives an `exp` of 4600.
    claims["exp"] = iat + 3600;
    claims["iat"] = iat;
    claims["iss"] = email;
    claims["scope"] = kCloudDnsScope;
    // The signature covers exactly this text, header and claims in base64url joined by a dot, and
    // the same string is returned in front of it. Encoding the claims a second time could yield
    // bytes that no longer match.
    const std::string input =
        acme::b64url(std::string_view(R"({"alg":"RS256","typ":"JWT"})")) + "." +
        acme::b64url(claims.dump());
    crypto::PKey key;
    try {
        key = crypto::private_key_from_pem(private_key);
    } catch (const std::exception&) {
        // Whatever the cause, the error has one fixed text, so no detail of the key reaches it.
        throw core::Error("failed to parse service account private key");
    }
    crypto::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw core::Error("failed to create RS256 signer");
    std::size_t len = 0;
    // With a null output this call only reports the largest possible signature size; the second
    // call signs and sets `len` to the size really written.
    if (EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        crypto::throw_openssl("RS256 signing failed");
    crypto::Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        crypto::throw_openssl("RS256 signing failed");
    sig.resize(len);
    return input + "." + acme::b64url(crypto::ByteView(sig));
}

std::string GcloudDns::get_access_token() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Both values are form-encoded; the colons of the grant type, for example, become %3A.
    const std::string body = "grant_type=" + form_value("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                             "&assertion=" + form_value(assertion(now));
    auto r = http_.request("POST", token_url_,
                           {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    if (r.status >= 400) throw_refused(r.status, token_url_);
    auto doc = ::json::parse_tree(r.body);
    // A body that is not JSON, not an object or without a string token gives the same error, which
    // does not repeat the body.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("access_token") ||
        !doc["access_token"].is_string())
        throw core::Error("token response missing 'access_token'");
    return doc["access_token"].get<std::string>();
}

std::string GcloudDns::zone_path() const {
    return "/dns/v1/projects/" + path_segment(project_id_) + "/managedZones/" +
           path_segment(managed_zone_);
}

// Returns error statuses instead of throwing, because `set_txt_records` treats 409 differently and
// `clear_txt_record` tolerates a failed change. Each caller has to check the status itself.
http_client::HttpResponse GcloudDns::call(const std::string& method, const std::string& path,
                                          const std::string& token, const std::string& body) const {
    http_client::HeaderList headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_.request(method, api_base_ + path, headers, body);
}

void GcloudDns::health_check() const {
    // Getting a token already tests the key and the account; the GET then tests access to the
    // zone.
    const auto token = get_access_token();
    auto r = call("GET", zone_path(), token);
    if (r.status >= 400) throw_refused(r.status, api_base_ + zone_path());
}

// Made from configuration alone, so two clients set up for the same zone produce the same key.
std::string GcloudDns::zone_key() const {
    return "gcloud " + api_base_ + " " + project_id_ + "/" + managed_zone_;
}

void GcloudDns::set_txt_records(const std::string& name,
                                const std::vector<std::string>& values) const {
    const RecordSetLock one_writer(zone_key(), name);
    for (const auto& value : values) {
        const auto token = get_access_token();
        // For the name "example.com" and the value abc this gives the name "example.com.", the
        // single datum "abc" inside literal quotes, and a TTL of 120.
        const auto rs = record_set(fully_qualified(name), nlohmann::json::array({"\"" + value + "\""}), kTxtTtl);
        auto r = call("POST", zone_path() + "/rrsets", token, rs.dump());
        if (r.status == 409) {
            nlohmann::ordered_json change;
            change["additions"] = nlohmann::ordered_json::array({rs});
            r = call("POST", zone_path() + "/changes", token, change.dump());
            if (r.status >= 400) throw_refused(r.status, api_base_ + zone_path() + "/changes");
        } else if (r.status >= 400) {
            throw_refused(r.status, api_base_ + zone_path() + "/rrsets");
        }
    }
}

void GcloudDns::clear_txt_record(const std::string& name, const std::string& value) const {
    // Taken before the read: the replacement set is computed from the values fetched here, so
    // another writer between GET and change would make it stale.
    const RecordSetLock one_writer(zone_key(), name);
    const auto token = get_access_token();
    const std::string d = fully_qualified(name);
    auto r = call("GET", zone_path() + "/rrsets?name=" + query_value(d) + "&type=TXT", token);
    if (r.status >= 400) throw_refused(r.status, api_base_ + zone_path() + "/rrsets");
    auto doc = ::json::parse<nlohmann::json>(r.body);
    // A reply without a record set list means there is nothing to remove, which counts as success.
    if (!doc.is_object() || !doc.contains("rrsets") || !doc["rrsets"].is_array()) return;
    for (const auto& rs : doc["rrsets"]) {
        if (!rs.is_object() || !rs.contains("rrdatas") || !rs["rrdatas"].is_array()) continue;
        nlohmann::json remaining = nlohmann::json::array();
        bool removed = false;
        for (const auto& datum : rs["rrdatas"]) {
            if (datum.is_string() && unquoted(datum.get<std::string>()) == value) {
                removed = true;
                continue;
            }
            // Kept as received, quotes included, so the other values go back unaltered.
            remaining.push_back(datum);
        }
        // A set that does not hold the value causes no request.
        if (!removed) continue;
        nlohmann::ordered_json change;
        // With "a" and "b" stored, clearing a sends an addition holding only "b" and a deletion of
        // the old set in one change, so the name is not left without its other value. When the
        // last value goes, there is only the deletion.
        if (!remaining.empty()) {
            auto added = record_set("", remaining, rs.contains("ttl") ? rs["ttl"] : nlohmann::json(kTxtTtl));
            // Name and TTL come from the set just read, so the replacement differs from it only in
            // its values.
            added["name"] = rs.contains("name") ? rs["name"] : nlohmann::json(nullptr);
            change["additions"] = nlohmann::ordered_json::array({added});
        }
        // Cloud DNS deletes a set only if the request matches the existing one, so it is sent back
        // exactly as read.
        change["deletions"] = nlohmann::json::array({rs});
        auto c = call("POST", zone_path() + "/changes", token, change.dump());
        // A refused change is only logged and the loop goes on, so a normal return does not prove
        // that the value is gone. Failures of the token request or the GET still throw.
        if (c.status < 200 || c.status >= 300)
            logging::debug(acme::kLogTarget,
                           "GCloud DNS record deletion returned non-success, ignoring",
                           {{"record", d}});
    }
}

}  // namespace dns_providers
