/*
 * Brings the host names in an agent's report to one form and removes those that fail the hostname
 * check. keep_host_names walks declared targets, scans and local certificates, using normalized
 * for the first two and subject_name for the last, and collects what was dropped. A process-wide
 * set of agents, guarded by a mutex, limits the warning to the first bad report of a run.
 */
#include "services/intake/host_names.hpp"

#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/declared_targets.hpp"
#include "validate/validate.hpp"

namespace agent::host_names {
namespace {

constexpr const char* kTarget = "korvane_ostrel::api::agent";
constexpr std::size_t kNamesShown = 5;

// The CN of a DN ("CN=a,O=b", "O=b, CN=a", "/CN=a/O=b"); none without one.
std::optional<std::string_view> common_name(std::string_view dn) {
    std::size_t start = 0;
    // The bound includes dn.size() so that an empty last part is still visited. For "O=b, CN=a"
    // the first part is "O=b", the next starts at 4, is trimmed to "CN=a" and gives "a".
    while (start <= dn.size()) {
        auto end = dn.find_first_of(",/", start);
        if (end == std::string_view::npos) end = dn.size();
        const auto part = core::trim_view(dn.substr(start, end - start));
        const auto eq = part.find('=');
        if (eq != std::string_view::npos &&
            core::ascii_lower(core::trim_view(part.substr(0, eq))) == "cn")
            return core::trim_view(part.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// Agents whose last full report dropped a name: their episode goes on.
std::mutex episodes_mu;
std::unordered_set<std::string> in_episode;

}  // namespace

std::optional<std::string> normalized(std::string_view name) {
    std::string n(name);
    if (n.ends_with('.')) n.pop_back();
    // The check takes either case; its lower-cased form would be the same
    // answer for every text it accepts.
    if (!wire::validate::is_valid_hostname(n)) return std::nullopt;
    return n;
}

std::optional<std::string> subject_name(std::string_view subject, bool* invalid) {
    if (invalid) *invalid = false;
    std::string_view s = core::trim_view(subject);
    // An equals sign marks the text as a DN; otherwise the whole subject is taken as the name.
    if (s.find('=') != std::string_view::npos) {
        const auto cn = common_name(s);
        // A DN without a CN names no host, so it gives none and leaves `invalid` false.
        if (!cn) return std::nullopt;
        s = *cn;
    }
    s = core::subject_host(s);
    if (s.find('.') == std::string_view::npos) return std::nullopt;
    auto name = normalized(s);
    if (!name && invalid) *invalid = true;
    return name;
}

std::size_t keep_host_names(const core::AgentId& agent_id, wire::report::v1::AgentReport& report) {
    std::vector<std::string> dropped;
    if (report.declared_targets) {
        std::vector<std::string> kept;
        for (auto& line : *report.declared_targets) {
            const auto trimmed = core::trim_view(line);
            // Blank lines and comments disappear from the list without counting as dropped names.
            if (trimmed.empty() || trimmed.front() == '#') continue;
            const auto parsed = db::declared_targets::parse_line(line);
            auto host = parsed ? normalized(parsed->first) : std::nullopt;
            if (!host) {
                dropped.emplace_back(trimmed);
                continue;
            }
            kept.push_back(*host + ":" + std::to_string(parsed->second));
        }
        *report.declared_targets = std::move(kept);
    }
    if (report.scan_results) {
        std::vector<wire::scan::v1::ScanResult> kept;
        kept.reserve(report.scan_results->size());
        for (auto& scan : *report.scan_results) {
            // A scan without a target has no name to check and is kept.
            if (scan.target) {
                auto host = normalized(*scan.target);
                if (!host) {
                    dropped.push_back(*scan.target);
                    continue;
                }
                scan.target = std::move(*host);
            }
            kept.push_back(std::move(scan));
        }
        *report.scan_results = std::move(kept);
    }
    if (report.local_certs) {
        // Only where the subject would name an endpoint; the certificate
        // itself stays, without that name.
        for (const auto& c : *report.local_certs) {
            if (c.sans.empty() || c.is_expired || db::certificates::is_archive_path(c.path))
                continue;
            bool invalid = false;
            // Only the flag matters here; the returned name is not used.
            subject_name(c.subject, &invalid);
            if (invalid) dropped.push_back(c.subject);
        }
    }

    std::lock_guard lock(episodes_mu);
    if (dropped.empty()) {
        // A report with nothing dropped ends the episode, so the next bad one warns again.
        in_episode.erase(agent_id.str());
        return 0;
    }
    // insert() reports true only when the agent was not yet in the set, which is the first bad
    // report of a run.
    if (in_episode.insert(agent_id.str()).second) {
        std::string names;
        for (std::size_t i = 0; i < dropped.size() && i < kNamesShown; ++i)
            names += (i ? ", " : "") + dropped[i];
        // With seven names dropped, five are listed, followed by "... (2 more)".
        if (dropped.size() > kNamesShown)
            names += ", ... (" + std::to_string(dropped.size() - kNamesShown) + " more)";
        logging::warn(kTarget,
                      "agent report names that are no host names - dropped, the rest of the "
                      "report kept",
                      {{"agent_id", agent_id.str()},
                       {"hostname", report.hostname},
                       {"dropped", dropped.size()},
                       {"names", names}});
    }
    return dropped.size();
}

}  // namespace agent::host_names
