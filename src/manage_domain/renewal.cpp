/*
 * Rewrites raw probe and renewal errors as short sentences an operator can act on. Both
 * summarizers trim the text, look for known phrases in a fixed order and return the first answer
 * that fits. Text matching none of them goes through the shared clean step, with a prefix list for
 * each summarizer, and gets a final period. Blank leftovers become a fixed sentence, so the result
 * is not empty.
 */
#include "manage_domain/renewal.hpp"

#include <array>
#include <span>
#include <utility>

#include "core/text.hpp"
#include "db/renewals/renewals.hpp"

namespace manage_domain::renewal {

namespace {

constexpr std::size_t kMaxSummaryChars = 200;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The first line, trimmed, stripped of the known prefixes (repeating while
// a pass removes any), without trailing periods, and at most 200 characters.
std::string clean(std::string_view text, std::span<const std::string_view> prefixes,
                  bool trim_after_prefixes) {
    auto line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto out = core::trim(line);
    // Repeats because prefixes can be nested in another order than the list: "Error: probe failed:
    // x" loses "Error: " in the first pass and "probe failed: " in the second. Each prefix must be
    // non-empty, or the loop would not end.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto p : prefixes) {
            if (out.starts_with(p)) {
                out.erase(0, p.size());
                removed = true;
            }
        }
    }
    // Trimming comes before the periods are removed, so spaces after a final period do not hide
    // it.
    if (trim_after_prefixes) out = core::trim(out);
    while (!out.empty() && out.back() == '.') out.pop_back();
    auto cut = db::renewals::truncate_chars(out, kMaxSummaryChars);
    // A shorter size means something was cut off; the ellipsis comes on top of the limit.
    if (cut.size() < out.size()) cut += "…";
    return cut;
}

}  // namespace

std::string summarize_verification_error(std::string_view raw) {
    // Patterns must be lower case, as they are searched in lower-cased text. Earlier entries win
    // when a message contains several, and "" only fills the second slot.
    static const std::array<std::pair<std::array<std::string_view, 2>, std::string_view>, 6> kTable{
        {
            {{"unrecognized name", ""},
             "the server has no site configured for this name yet - add it to the web server "
             "configuration and reload."},
            {{"no such host", "name resolution"},
             "the name did not resolve from the Ostrel yet - DNS may still be propagating."},
            {{"no tls service observed", ""},
             "nothing answered with TLS at this name - check the site is enabled and listening "
             "on its HTTPS port."},
            {{"connection refused", ""},
             "the server refused the connection - check the service is running and the port is "
             "open."},
            {{"timeout", "timed out"},
             "the server did not answer in time - check the name points at this server and the "
             "port is open from the Ostrel."},
            {{"served fingerprint", ""},
             "the endpoint is still serving a different certificate - the web server may not "
             "have reloaded yet."},
        }};
    const auto trimmed = core::trim(raw);
    const auto lower = core::ascii_lower(trimmed);
    // The search covers the whole message, while the fallback below keeps just its first line.
    for (const auto& [patterns, answer] : kTable)
        for (auto p : patterns)
            if (!p.empty() && contains(lower, p)) return std::string(answer);
    static constexpr std::array<std::string_view, 5> kPrefixes{
        "Vesko exited with code 1: ", "probe failed: ", "scan failed: ", "Error: ", "error: "};
    auto cleaned = clean(trimmed, kPrefixes, true);
    // clean has removed trailing periods, so adding one here gives exactly one.
    return cleaned.empty() ? "the check did not say why." : cleaned + ".";
}

std::string summarize_renewal_error(std::string_view raw) {
    const auto text = core::trim(raw);
    std::string name = "this name";
    // Takes the name from the first bracket pair, so "[shop] failed" yields "shop". Empty brackets
    // or contents with a space are not taken for a name, and the generic wording stays.
    if (auto open = text.find('['); open != std::string::npos) {
        if (auto close = text.find(']', open + 1); close != std::string::npos) {
            auto inner = text.substr(open + 1, close - open - 1);
            if (!inner.empty() && inner.find(' ') == std::string::npos) name = inner;
        }
    }
    // These searches are case-sensitive. DNS comes before connection trouble, so a text reporting
    // both asks for the record first.
    if (contains(text, "urn:ietf:params:acme:error:dns") || contains(text, "NXDOMAIN"))
        return "Let's Encrypt found no DNS record for " + name +
               ". Create an A (or AAAA) record pointing at this server and wait until it "
               "resolves.";
    if (contains(text, "urn:ietf:params:acme:error:connection") ||
        contains(text, "Timeout during connect") || contains(text, "Connection refused"))
        return "Let's Encrypt could not reach " + name +
               " on port 80 to validate it. Check that the name resolves to this server and "
               "that port 80 is open from the internet.";
    if (contains(text, "rateLimited")) {
        static constexpr std::string_view kHead =
            "Let's Encrypt's rate limit was hit for this exact set of names; ";
        const auto at = text.find("retry after ");
        if (at == std::string::npos)
            return std::string(kHead) + "wait for it to reset before trying again.";
        // 12 is the length of "retry after ". Everything behind it is kept as the reset time,
        // minus trailing periods, because the sentence adds its own.
        auto rest = core::trim(std::string_view(text).substr(at + 12));
        while (!rest.empty() && rest.back() == '.') rest.pop_back();
        return std::string(kHead) + "it resets after " + rest + ".";
    }
    if (contains(text, "not classified as an internal name")) {
        std::string quoted = "this name";
        if (auto first = text.find('\''); first != std::string::npos) {
            auto second = text.find('\'', first + 1);
            // Without a closing quote the rest of the text is the candidate, and it is still
            // refused if it contains a space.
            auto inner = text.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            if (!inner.empty() && inner.find(' ') == std::string::npos) quoted = inner;
        }
        return "The internal CA signs only internal names, and " + quoted +
               " is public. Use a Let's Encrypt profile for it, or add its suffix to "
               "KORVANE_INTERNAL_DOMAINS on the Ostrel.";
    }
    static constexpr std::array<std::string_view, 5> kPrefixes{
        "ACME HTTP-01 renewal: ", "ACME DNS-01 renewal: ", "ACME renewal: ", "obtain cert: ",
        "error: "};
    // Passes false, so blanks left behind a removed prefix are kept, unlike in the verification
    // summary.
    auto cleaned = clean(text, kPrefixes, false);
    return cleaned.empty() ? "The last attempt failed without a recorded reason - see Activity."
                           : "The last attempt failed: " + cleaned + ".";
}

bool is_failed_first_issuance(const db::renewals::RenewalRow& row) {
    // Forwards to the renewals module, so the rule is decided in one place.
    return db::renewals::failed_first_issuance(row);
}

}  // namespace manage_domain::renewal
