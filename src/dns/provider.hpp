#pragma once
// The one interface every DNS hosting client implements. Clients are
// immutable after construction and shared by handle; any number of calls may
// run at once. Values pass bare (no quotes); a client adds what its API
// stores. Every record is published with a TTL of 120 s.
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dns/resolver.hpp"

namespace dns_providers {

inline constexpr int kTxtTtl = 120;

class DnsProvider {
  public:
    virtual ~DnsProvider() = default;
    // Whether the API accepts the credentials for the zone; changes nothing.
    virtual void health_check() const = 0;
    virtual void set_txt_records(const std::string& name,
                                 const std::vector<std::string>& values) const = 0;
    // Removes one value; other values under the name stay; absent is success.
    virtual void clear_txt_record(const std::string& name, const std::string& value) const = 0;
    virtual bool can_hold_multiple_txt_values() const { return true; }
};

using DnsProviderPtr = std::shared_ptr<const DnsProvider>;

// Every byte outside RFC 3986 unreserved as %XX.
std::string percent_encode(const std::string& text);
// One path segment: percent-encoded, so an id can never leave its segment.
// "", "." and ".." are refused: they stay unencoded and would name the
// parent or the collection instead ("dns_records/.." is the zone).
std::string path_segment(const std::string& id);
// A query value (same encoding).
inline std::string query_value(const std::string& v) {
    return percent_encode(v);
}

// The absolute form of a record name, one trailing dot.
inline std::string fully_qualified(const std::string& name) {
    return dns::without_trailing_dots(name) + ".";
}

// A provider API's refusal, in the one wording every client uses.
[[noreturn]] inline void throw_refused(long status, const std::string& url) {
    throw core::Error("HTTP status client error (" + std::to_string(status) + ") for url (" +
                      url + ")");
}

}  // namespace dns_providers
