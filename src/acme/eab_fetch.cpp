/*
 * Requests EAB credentials for an email address from ZeroSSL over HTTP and reads the key id and
 * HMAC key from the JSON answer. fetch deals with the kind, the HTTP status and malformed JSON,
 * then hands the tree to parse_zerossl, which returns both values or throws with the reason.
 */
#include "acme/eab_fetch.hpp"

#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/text.hpp"
#include "dns/provider.hpp"
#include "http/client.hpp"

namespace acme::eab_fetch {

FetchedEab fetch(const std::string& kind, const std::string& email, const std::string& api_base) {
    // Refused before a request is made, so an unknown kind causes no network traffic.
    if (kind != "zerossl")
        throw core::Error("no automatic EAB credential fetch is implemented for '" + kind + "'");
    const http_client::Client http;
    auto r = core::with_context("requesting EAB credentials from ZeroSSL", [&] {
        // The address goes through query_value because a raw "&" or "+" would change the meaning
        // of a form-encoded body.
        return http.post(api_base + "/acme/eab-credentials-email",
                         {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "email=" + dns_providers::query_value(email));
    });
    // Statuses outside 400 to 599 go on to the body, where parse_zerossl decides by the success
    // member.
    if (r.status >= 400 && r.status <= 599)
        throw core::Error("HTTP status " + std::to_string(r.status))
            .with_context("ZeroSSL refused the EAB credential request");
    auto doc = ::json::parse_tree(r.body);
    if (doc.is_discarded())
        throw core::Error("ZeroSSL returned a malformed EAB credential response");
    return parse_zerossl(doc);
}

FetchedEab parse_zerossl(const nlohmann::json& answer) {
    // An absent, non-string or blank member comes back as empty text, so one empty check covers
    // all three cases.
    auto text = [&](const char* name) -> std::string {
        if (!answer.contains(name) || !answer[name].is_string()) return {};
        return core::trim(answer[name].get<std::string>());
    };
    // Just a JSON boolean true counts as success; the text "true" or the number 1 is handled as a
    // refusal.
    if (answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
        answer["success"].get<bool>()) {
        auto kid = text("eab_kid");
        if (kid.empty()) throw core::Error("ZeroSSL response carried no eab_kid");
        auto hmac = text("eab_hmac_key");
        if (hmac.empty()) throw core::Error("ZeroSSL response carried no eab_hmac_key");
        return {kid, hmac};
    }
    std::string reason = "no reason given";
    // The pointer reaches the nested error.type in one step. If either level is absent or the type
    // is not a string, the default reason stays.
    const auto ptr = nlohmann::json::json_pointer("/error/type");
    if (answer.is_object() && answer.contains(ptr) && answer[ptr].is_string())
        reason = answer[ptr].get<std::string>();
    throw core::Error("ZeroSSL declined to issue EAB credentials: " + reason);
}

}  // namespace acme::eab_fetch
