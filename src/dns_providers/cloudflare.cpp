/*
 * Publishes and removes TXT records through Cloudflare's JSON API, and defines the URL encoding
 * helpers that the provider interface declares. Requests pass through `send`, which adds the
 * bearer token and turns a status of 400 or more into an exception, so its callers handle only
 * accepted replies. Removal first lists the records under the name and then deletes the matching
 * ones by id.
 */
#include "dns_providers/cloudflare.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/read.hpp"

namespace dns_providers {

std::string percent_encode(const std::string& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned, since a negative char would index `hex` out of range. "é" in
    // UTF-8 is C3 A9 and becomes "%C3%A9".
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string path_segment(const std::string& id) {
    if (id.empty() || id == "." || id == "..")
        throw core::Error("`" + id + "` cannot stand as one path segment");
    return percent_encode(id);
}

CloudflareDns::CloudflareDns(std::string api_token, std::string zone_id, std::string api_base)
    : api_token_(std::move(api_token)), zone_id_(std::move(zone_id)), api_base_(std::move(api_base)) {}

http_client::HttpResponse CloudflareDns::send(const std::string& method, const std::string& path,
                                              const std::string& body) const {
    http_client::HeaderList headers{{"Authorization", "Bearer " + api_token_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto response = http_.request(method, api_base_ + path, headers, body);
    // The error names the URL without its query. For a path with no "?", find returns npos and
    // substr keeps the whole path.
    if (response.status >= 400)
        throw_refused(response.status, api_base_ + path.substr(0, path.find('?')));
    return response;
}

void CloudflareDns::health_check() const {
    send("GET", "/zones/" + path_segment(zone_id_));
}

void CloudflareDns::set_txt_records(const std::string& name,
                                    const std::vector<std::string>& values) const {
    // One request per value: if a later one is refused, the earlier values stay published.
    for (const auto& value : values) {
        nlohmann::ordered_json body;
        body["content"] = value;
        body["name"] = name;
        body["ttl"] = kTxtTtl;
        body["type"] = "TXT";
        send("POST", "/zones/" + path_segment(zone_id_) + "/dns_records", body.dump());
    }
}

void CloudflareDns::clear_txt_record(const std::string& name, const std::string& value) const {
    const std::string records = "/zones/" + path_segment(zone_id_) + "/dns_records";
    auto response = send("GET", records + "?type=TXT&name=" + query_value(name));
    auto doc = ::json::parse_tree(response.body);
    if (doc.is_discarded()) throw core::Error("Cloudflare answered a body that is not JSON");
    // JSON without a `result` array counts as nothing to remove, whereas a body that is not JSON
    // is an error.
    if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_array()) return;
    for (const auto& record : doc["result"]) {
        if (!record.is_object()) continue;
        const auto content = record.find("content");
        const auto id = record.find("id");
        // The content must equal the value exactly. The loop does not stop at a match, so
        // duplicates of the value are deleted too.
        if (content == record.end() || !content->is_string() || *content != value) continue;
        if (id == record.end() || !id->is_string()) continue;
        // This id comes from the reply, so the added context tells its refusal apart from that of
        // a badly configured zone id.
        const auto segment = core::with_context("Cloudflare answered an invalid record id", [&] {
            return path_segment(id->get<std::string>());
        });
        send("DELETE", records + "/" + segment);
    }
}

}  // namespace dns_providers
