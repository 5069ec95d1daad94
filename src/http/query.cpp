/*
 * Turns a query string into a map of decoded values, taking one '&'-separated pair at a time and
 * throwing on the first it cannot accept. The record holds the accepted names and is not changed
 * by reading, so one record can serve many queries.
 */
#include "http/query.hpp"

#include "http/envelope.hpp"
#include "http/message.hpp"

namespace http {
namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "expected `" + names[0] + "`";
    if (names.size() == 2) return "expected `" + names[0] + "` or `" + names[1] + "`";
    std::string s = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "`" + names[i] + "`";
    }
    return s;
}

[[noreturn]] void refuse(const std::string& message) {
    throw ApiError::bad_request(std::string(kQueryErrorPrefix) + message);
}

}  // namespace

std::optional<std::string> QueryParams::get(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

QueryParams QueryRecord::read(std::string_view query) const {
    QueryParams out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Splitting comes before decoding,
        // so an escaped '&' or '=' stays inside its key or value.
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                  : percent_decode(pair.substr(eq + 1), true);
        if (!key || !value) refuse("invalid percent-encoding");
        if (const auto why = not_text(*key)) refuse(*why + " in a parameter name");
        if (const auto why = not_text(*value)) refuse(*why + " in `" + *key + "`");
        bool known = false;
        for (const auto& n : names_) known = known || n == *key;
        if (!known) {
            if (deny_unknown_) refuse("unknown field `" + *key + "`, " + quoted_list(names_));
            // Skipped names do not reach the map and so may repeat, but a bad escape in them has
            // already been refused above.
            continue;
        }
        // emplace would silently keep the first value, so a repeat has to be caught before it.
        if (out.values_.contains(*key)) refuse("duplicate field `" + *key + "`");
        out.values_.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace http
