// The pure planning rules of a renewal, its lane vocabulary and the
// issuance command built for a lane.
#include <algorithm>
#include <cstdlib>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/certificates/certificates.hpp"
#include "services/renewal.hpp"

namespace services::renewal {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::services::renewal";
namespace cmd = wire::command::v1;

bool is_wildcard(std::string_view name) { return name.size() > 1 && name.substr(0, 2) == "*."; }

}  // namespace

NoActiveVesko::NoActiveVesko(std::string target)
    : core::Error(core::ErrorKind::not_found, "No active Vesko agent found for " + target),
      target_(std::move(target)) {}

std::string NoActiveVesko::debug() const { return "NoActiveVesko(\"" + target_ + "\")"; }

NoHolder::NoHolder(std::string hostname)
    : core::Error(core::ErrorKind::conflict,
                  "No Vesko holds " + hostname + ": an operator chooses its holder first"),
      hostname_(std::move(hostname)) {}

std::optional<NarrowingCheck> narrowing_check(bool skip, const std::vector<std::string>& planned,
                                              const std::optional<CertificateRow>& cert) {
    if (skip || !cert) return std::nullopt;
    return NarrowingCheck{planned,
                          db::certificates::certificate_coverage_names(cert->subject, cert->sans)};
}

std::vector<std::string> lead_with_certificate_subject(std::vector<std::string> names,
                                                       const std::optional<CertificateRow>& cert) {
    if (!cert) return names;
    const std::string subject = core::to_lower(core::trim(cert->subject));
    auto it = std::find(names.begin(), names.end(), subject);
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
    return names;
}

bool is_public_acme_lane(std::string_view lane) {
    return lane == "http01" || lane == "local_dns" || lane == "direct_dns" ||
           lane == "delegated_dns";
}

bool renewal_status_is_terminal(std::string_view s) {
    return s == "failed" || s == "closed" || s == "timed_out" || s == "completed" ||
           s == "cancelled";
}

int declared_rank(const db::servings::Serving& serving, const Declarations& declarations) {
    int best = 3;
    for (const auto& [agent, port] : declarations) {
        const bool same_agent = agent == serving.agent_id;
        const bool same_port = port == serving.port;
        if (same_agent && same_port) return 0;
        if (same_agent) best = std::min(best, 1);
        else if (same_port) best = std::min(best, 2);
    }
    return best;
}

bool sans_hold_wildcard(const std::optional<std::string>& sans) {
    if (!sans) return false;
    auto parsed = nlohmann::json::parse(*sans, nullptr, false);
    if (!parsed.is_array()) return false;
    bool wildcard = false;
    for (const auto& e : parsed) {
        if (!e.is_string()) return false;
        wildcard = wildcard || is_wildcard(e.get<std::string>());
    }
    return wildcard;
}

std::optional<CertificateRow> pick_predecessor(std::vector<CertificateRow> rows,
                                               std::string_view hostname) {
    const std::string host = core::to_lower(hostname);
    if (host.starts_with("*.")) {
        std::erase_if(rows, [&](const CertificateRow& r) {
            auto set = db::certificates::certificate_name_set(r.subject, r.sans);
            return std::find(set.begin(), set.end(), host) == set.end();
        });
    }
    if (rows.empty()) return std::nullopt;
    // The built-in CA names its certificates "service:<host>".
    for (auto& r : rows)
        if (core::to_lower(core::subject_host(r.subject)) == host) return std::move(r);
    for (auto& r : rows)
        if (!sans_hold_wildcard(r.sans)) return std::move(r);
    return std::move(rows.front());
}

std::vector<std::string> strip_wildcard_redundant_names(std::vector<std::string> names) {
    std::vector<std::string> wildcards;
    for (const auto& n : names)
        if (n.starts_with("*.")) wildcards.push_back(n);
    if (wildcards.empty()) return names;
    std::erase_if(names, [&](const std::string& n) {
        return !n.starts_with("*.") && db::certificates::names_cover_hostname(wildcards, n);
    });
    return names;
}

std::string map_issuance_path(std::string_view raw, bool dns_provider_configured) {
    if (raw.empty() || raw == "dns01") return dns_provider_configured ? "direct_dns" : "local_dns";
    if (raw == "http01") return "http01";
    if (raw == "builtin" || raw == "builtin_ca") return "builtin_ca";
    if (raw == "local_dns" || raw == "direct_dns" || raw == "delegated_dns") return std::string(raw);
    logging::warn(kTarget, "renewal: unrecognized issuance_path, defaulting to local_dns",
                  {{"issuance_path", raw}});
    return "local_dns";
}

std::string_view to_string(RenewalUrgency u) {
    switch (u) {
        case RenewalUrgency::NotYet: return "NotYet";
        case RenewalUrgency::Open: return "Open";
        case RenewalUrgency::Ideal: return "Ideal";
        case RenewalUrgency::Urgent: return "Urgent";
    }
    return "NotYet";
}

std::vector<std::string> dns01_txt_record_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names)
        out.push_back("_acme-challenge." + (is_wildcard(n) ? n.substr(2) : n));
    return out;
}

bool key_reuse_requested(db::Pool& pool, const std::optional<std::string>& binding_id,
                         std::string_view lane, bool keep_private_key) {
    if (keep_private_key) return true;
    if (lane != "builtin_ca" || !binding_id) return false;
    try {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT p.key_reuse_policy FROM bindings b "
                "JOIN cert_profiles p ON p.id = b.cert_profile WHERE b.id = $1 LIMIT 1",
                *binding_id);
            return !r.empty() && !r[0][0].is_null() && r[0][0].as<std::string>() == "reuse_existing";
        });
    } catch (const std::exception&) {
        return false;  // steers a decision only; the default is no reuse
    }
}

ResolvedProfileConfig default_profile_config() {
    ResolvedProfileConfig c;
    const char* email = std::getenv("ACME_EMAIL");
    c.email = email && core::is_valid_utf8(email) ? email : "acme@korvane.invalid";
    c.key_type = "ecdsa_p384";
    c.preferred_chain = "default";
    c.provider_id = "letsencrypt";
    c.staging = false;
    c.keep_private_key = false;
    return c;
}

cmd::CommandPayload payload_for_lane(const PayloadInputs& in, bool reuse_key) {
    std::optional<std::string> install;
    if (!in.install_path.empty()) install = in.install_path;

    auto internal_ca = [&](bool break_glass, std::optional<std::string> install_path,
                           std::optional<std::string> key_reuse,
                           std::optional<std::uint16_t> serve_port) {
        cmd::InternalCa p;
        p.domains = in.domains;
        p.key_algo = in.config.key_type;
        p.break_glass = break_glass;
        p.binding_id = in.binding_id;
        p.install_path = std::move(install_path);
        p.renewal_id = in.renewal_id;
        p.profile_id = in.profile_id;
        p.key_reuse = std::move(key_reuse);
        p.serve_port = serve_port;
        return p;
    };
    if (in.break_glass) return internal_ca(true, install, std::nullopt, std::nullopt);

    std::optional<std::string> key_reuse;
    std::optional<std::uint16_t> serve_port;
    if (reuse_key) {
        key_reuse = "reuse_existing";
        serve_port = in.serve_port;
        install.reset();  // the held key's own directory is used
    }

    if (in.lane == "http01") {
        cmd::AcmeHttp01 p;
        p.domains = in.domains;
        p.email = in.config.email;
        p.install_path = in.install_path;
        p.staging = in.config.staging;
        if (in.config.key_type != "ecdsa_p384") p.key_type = in.config.key_type;
        if (in.config.preferred_chain != "default") p.preferred_chain = in.config.preferred_chain;
        p.renewal_id = in.renewal_id;
        p.previous_ari_cert_id = in.previous_ari_cert_id;
        p.key_reuse = key_reuse;
        p.serve_port = serve_port;
        return p;
    }
    auto dns = [&](auto p) -> cmd::CommandPayload {
        p.domains = in.domains;
        p.key_algo = in.config.key_type;
        p.install_path = install;
        p.renewal_id = in.renewal_id;
        p.profile_id = in.profile_id;
        p.key_reuse = key_reuse;
        p.serve_port = serve_port;
        return p;
    };
    if (in.lane == "builtin_ca") return internal_ca(false, install, key_reuse, serve_port);
    if (in.lane == "direct_dns") return dns(cmd::AcmeDns01Direct{});
    if (in.lane == "delegated_dns") return dns(cmd::AcmeDns01Delegated{});
    if (in.lane != "local_dns")
        logging::error(kTarget, "build_command_payload: resolver returned unrecognized path; using local_dns",
                       {{"issuance_path", in.lane}});
    return dns(cmd::AcmeDns01Manual{});
}

cmd::CommandPayload build_command_payload(db::Pool& pool, const PayloadInputs& in) {
    bool reuse = false;
    if (!in.break_glass && !in.skip_key_reuse)
        reuse = key_reuse_requested(pool, in.binding_id, in.lane, in.config.keep_private_key);
    return payload_for_lane(in, reuse);
}

std::optional<std::uint16_t> command_port(std::int64_t port) {
    if (port < 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::string> directory_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(path.substr(0, slash));
}

}  // namespace services::renewal
