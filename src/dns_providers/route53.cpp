/*
 * Reads and changes the TXT values of a Route 53 hosted zone over signed HTTP requests. Each
 * request goes through send, which hashes the body, gets its headers from sigv4_headers and makes
 * the call. Setting and clearing take the RecordSetLock, read the current values, edit that list
 * and post it back as a single change, so the lock has to span both the read and the write. Values
 * are compared and written in their quoted form.
 */
#include "dns_providers/route53.hpp"

#include <algorithm>
#include <ctime>

#include "acme/log.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/primitives.hpp"
#include "dns_providers/record_lock.hpp"

namespace dns_providers {

namespace {

std::string hex_sha256(const std::string& data) {
    const auto d = crypto::sha256(crypto::view(data));
    return core::hex_encode(std::span<const std::uint8_t>(d));
}

crypto::Digest256 hmac(crypto::ByteView key, const std::string& data) {
    return crypto::hmac_sha256(key, crypto::view(data));
}

// Escapes character by character in one pass, so the ampersands it inserts are not escaped again:
// a<b&c becomes a&lt;b&amp;c. Quotation marks stay as they are, which is valid in element text but
// would not be inside a quoted attribute.
std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::string quoted(const std::string& v) {
    return "\"" + v + "\"";
}

// An empty result makes clear_txt_record leave the phrase out: 400 prints as "(400 Bad Request)",
// 429 as "(429)".
std::string reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

}  // namespace

Route53Dns::Route53Dns(std::string access_key_id, std::string secret_access_key,
                       std::string hosted_zone_id, std::string region, std::string api_base)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      hosted_zone_id_(std::move(hosted_zone_id)),
      region_(std::move(region)),
      api_base_(std::move(api_base)) {}

// The path and query enter the signature exactly as given, so they must already be percent-encoded
// and must be the same strings that send puts in the URL.
http_client::HeaderList Route53Dns::sigv4_headers(const std::string& method,
                                                  const std::string& path,
                                                  const std::string& query,
                                                  const std::string& payload_hash,
                                                  std::chrono::system_clock::time_point now) const {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Sized exactly: eight digits and the terminator for date, sixteen characters and the
    // terminator for stamp. Both come from the same UTC time, since the day in the scope has to
    // match the day in the stamp.
    char date[9], stamp[17];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string scope = std::string(date) + "/" + region_ + "/route53/aws4_request";
    // Names are lower case, in alphabetical order, and each line ends with a newline. A header
    // added here must also be added to signed_headers. Content-Type and x-amz-content-sha256 are
    // sent without being listed; the body is still covered, because its hash closes the canonical
    // request.
    const std::string canonical_headers =
        std::string("host:") + kRoute53Host + "\nx-amz-date:" + stamp + "\n";
    const std::string signed_headers = "host;x-amz-date";
    const std::string canonical = method + "\n" + path + "\n" + query + "\n" + canonical_headers +
                                  "\n" + signed_headers + "\n" + payload_hash;
    const std::string to_sign =
        std::string("AWS4-HMAC-SHA256\n") + stamp + "\n" + scope + "\n" + hex_sha256(canonical);
    const std::string secret = "AWS4" + secret_access_key_;
    // Each digest becomes the key of the next step. Date, region, service and terminator must
    // follow the order and spelling used in scope, or the service derives another key and refuses
    // the signature.
    auto k = hmac(crypto::view(secret), date);
    k = hmac(k, region_);
    k = hmac(k, "route53");
    k = hmac(k, "aws4_request");
    const auto sig = hmac(k, to_sign);
    return {{"Authorization", "AWS4-HMAC-SHA256 Credential=" + access_key_id_ + "/" + scope +
                                  ", SignedHeaders=" + signed_headers + ", Signature=" +
                                  core::hex_encode(std::span<const std::uint8_t>(sig))},
            {"x-amz-date", stamp},
            {"x-amz-content-sha256", payload_hash}};
}

std::string Route53Dns::rrset_path() const {
    return "/2013-04-01/hostedzone/" + path_segment(hosted_zone_id_) + "/rrset";
}

http_client::HttpResponse Route53Dns::send(const std::string& method, const std::string& path,
                                           const std::string& query,
                                           const std::string& body) const {
    http_client::HeaderList headers;
    if (method == "POST") headers.emplace_back("Content-Type", "text/xml");
    for (auto& h : sigv4_headers(method, path, query, hex_sha256(body),
                                 std::chrono::system_clock::now()))
        headers.push_back(std::move(h));
    // The question mark is added only here, because the canonical request takes the query without
    // it.
    return http_.request(method, api_base_ + path + (query.empty() ? "" : "?" + query), headers,
                         body);
}

std::vector<std::string> Route53Dns::list_txt_values(const std::string& name) const {
    const std::string d = fully_qualified(name);
    // The parameters stand in alphabetical order, as the canonical query of the signature
    // requires; a new one must be put in its sorted place. The name is where Route 53 starts
    // listing, not a filter, so the one set returned may belong to a later name, which
    // parse_txt_values then skips.
    const std::string query = "maxitems=1&name=" + query_value(d) + "&type=TXT";
    auto r = send("GET", rrset_path(), query, "");
    if (r.status >= 400)
        throw_refused(r.status, api_base_ + rrset_path());
    return parse_txt_values(r.body, d);
}

// Reads the hosted zone, which exercises the credentials and the zone id without changing
// anything. It does not show that the key may write records.
void Route53Dns::health_check() const {
    const std::string path = "/2013-04-01/hostedzone/" + path_segment(hosted_zone_id_);
    auto r = send("GET", path, "", "");
    if (r.status >= 400)
        throw_refused(r.status, api_base_ + path);
}

// Leaves the access key out, so clients with different credentials for one zone share a lock. The
// base address is included, so the same id at another endpoint gets its own.
std::string Route53Dns::zone_key() const {
    return "route53 " + api_base_ + " " + hosted_zone_id_;
}

void Route53Dns::set_txt_records(const std::string& name,
                                 const std::vector<std::string>& values) const {
    const RecordSetLock one_writer(zone_key(), name);
    auto merged = list_txt_values(name);
    // UPSERT replaces the whole set, so values already stored are carried along. With "a" stored
    // and b, a requested, the list becomes "a", "b". Searching merged rather than the stored
    // values also drops repeats within the request.
    for (const auto& v : values)
        if (std::find(merged.begin(), merged.end(), quoted(v)) == merged.end())
            merged.push_back(quoted(v));
    auto r = send("POST", rrset_path(), "", change_rrset_xml("UPSERT", name, merged));
    if (r.status >= 400)
        throw_refused(r.status, api_base_ + rrset_path());
}

void Route53Dns::clear_txt_record(const std::string& name, const std::string& value) const {
    const std::string q = quoted(value);
    const RecordSetLock one_writer(zone_key(), name);
    auto stored = list_txt_values(name);
    if (std::find(stored.begin(), stored.end(), q) == stored.end()) {
        logging::debug(acme::kLogTarget, "Route53 TXT record already absent - nothing to clean up",
                       {{"record", name}});
        return;
    }
    std::string action = "DELETE";
    std::vector<std::string> list = stored;
    // The value is known to be present, so a single stored value must be this one and the set is
    // deleted, naming its current content as Route 53 demands. Otherwise the rest is written back:
    // clearing a from "a", "b" sends an UPSERT with only "b".
    if (stored.size() != 1) {
        action = "UPSERT";
        list.erase(std::remove(list.begin(), list.end(), q), list.end());
    }
    auto r = send("POST", rrset_path(), "", change_rrset_xml(action, name, list));
    if (r.status >= 200 && r.status < 300) return;
    // The lock covers this process only, so someone else may remove the record between the read
    // and this request. That answer counts as success, since the value is gone.
    if (r.status == 400 && r.body.find("not found") != std::string::npos) {
        logging::debug(acme::kLogTarget, "Route53 TXT record already absent - nothing to clean up",
                       {{"record", name}});
        return;
    }
    const std::string phrase = reason_phrase(r.status);
    throw core::Error("Route53 DELETE " + name + " failed (" + std::to_string(r.status) +
                      (phrase.empty() ? "" : " " + phrase) + "): " + core::trim(r.body));
}

std::string change_rrset_xml(const std::string& action, const std::string& name,
                             const std::vector<std::string>& quoted_values) {
    // Route 53 deletes a set only when name, type, TTL and values all match what is stored.
    // Changing the fixed TTL would therefore stop DELETE from matching sets written earlier. The
    // action is inserted unescaped and has to be one of the API's own words.
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ChangeResourceRecordSetsRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">\n"
        "  <ChangeBatch>\n"
        "    <Changes>\n"
        "      <Change>\n"
        "        <Action>" +
        action +
        "</Action>\n"
        "        <ResourceRecordSet>\n"
        "          <Name>" +
        xml_text(name) +
        "</Name>\n"
        "          <Type>TXT</Type>\n"
        "          <TTL>120</TTL>\n"
        "          <ResourceRecords>\n";
    for (const auto& v : quoted_values)
        x += "            <ResourceRecord>\n              <Value>" + xml_text(v) +
             "</Value>\n            </ResourceRecord>\n";
    x +=
        "          </ResourceRecords>\n"
        "        </ResourceRecordSet>\n"
        "      </Change>\n"
        "    </Changes>\n"
        "  </ChangeBatch>\n"
        "</ChangeResourceRecordSetsRequest>";
    return x;
}

std::vector<std::string> parse_txt_values(const std::string& xml, const std::string& dotted_name) {
    const std::string name_tag = "<Name>" + dotted_name + "</Name>";
    static const std::string kOpen = "<ResourceRecordSet>", kClose = "</ResourceRecordSet>";
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const auto open = xml.find(kOpen, pos);
        if (open == std::string::npos) break;
        // The closing bracket in both tags keeps the enclosing ResourceRecordSets element from
        // matching. A set without its end tag stops the scan, and the values collected so far are
        // returned.
        const auto close = xml.find(kClose, open + kOpen.size());
        if (close == std::string::npos) break;
        const std::string set = xml.substr(open + kOpen.size(), close + kClose.size() - open - kOpen.size());
        pos = close + kClose.size();
        if (set.find(name_tag) == std::string::npos) continue;
        std::size_t v = 0;
        for (;;) {
            // The 7 and 8 are the lengths of the opening and closing tags. For <Value>"a"</Value>
            // at offset 0, end is 10, the three characters from 7 are kept with their quotes, and
            // the search resumes at 18.
            const auto start = set.find("<Value>", v);
            if (start == std::string::npos) break;
            const auto end = set.find("</Value>", start + 7);
            if (end == std::string::npos) break;
            out.push_back(set.substr(start + 7, end - start - 7));
            v = end + 8;
        }
    }
    return out;
}

}  // namespace dns_providers
