#pragma once
// Break-glass certificates of the built-in CA and the look-ups that name the
// Vesko acting for a host name or a CA certificate. Agent ids are
// lower-case hyphenated UUID text; an agent that is not active is never
// named.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace db::break_glass {

struct BreakGlassCertRow {
    std::string id;
    std::string serial;
    std::string subject;
    std::string not_before;
    std::string not_after;
    std::string cert_pem;
};

// Unrevoked break-glass rows, in no particular order.
std::vector<BreakGlassCertRow> list_active_break_glass_certs(Pool& pool);

// The agent of the host name's first live serving whose agent holds it by a
// grant (servings::list_live_holders_for_hostname), else an active holder
// without a serving of it (name_grants::active_holders); none when no active
// agent holds the name, whoever scans or reports it. Failures pass on.
std::optional<std::string> find_agent_for_domain(Pool& pool, const std::string& hostname);

// find_agent_for_domain on a shared pool, as the server's state holds it:
// a database failure passes on to the caller (whose ERROR branch it is),
// never read as "no agent".
std::function<std::optional<std::string>(const std::string&)> agent_lookup(PoolPtr pool);

// The agent for the common name of the certificate's subject ("CN=x/..."
// or "CN=x, ..."; the whole subject without "CN=").
std::optional<std::string> find_agent_for_cert(Pool& pool, const std::string& serial);

// The agent a certificate was issued or delivered to, by the Ostrel's own
// records: the command that ordered it, its fulfilled issuance order (an
// agent's identity), its deployment. None when no record names an agent;
// only then may who serves its names stand in.
std::optional<std::string> find_recorded_holder(Pool& pool, const std::string& serial);

// The same holder and whether it is active: a suspended (or removed) holder
// cannot be told, and no other agent stands in for it.
struct RecordedHolder {
    std::string agent_id;
    bool active = false;
};
std::optional<RecordedHolder> recorded_holder(Pool& pool, const std::string& serial);

// The common name of a stored subject text, trimmed.
std::string subject_common_name(std::string_view subject);

}  // namespace db::break_glass
