/*
 * Decides what a certificate should contain and whether its name may be issued for. A request
 * arrives as identity type, identity id, usage and PolicyContext; resolve looks for a registry row
 * and otherwise hands over to resolve_default. Both run classify_request first, so a refused name
 * ends in a PolicyError before a profile exists, then base_profile fills the shared fields and the
 * caller adds validity and version. The rule and reason texts in the result are built from the
 * same inputs. Nothing here keeps state between calls, and CertProfile::validate is a separate
 * step left to the caller.
 */
#include "ca/policy.hpp"

#include <algorithm>

#include "ca/log.hpp"
#include "core/text.hpp"
#include "db/ca/profiles.hpp"
#include "validate/validate.hpp"

namespace policy {

namespace log = ca::log;

std::string usage_text(CertUsage u) {
    return std::string(auth::identity::to_str(u));
}

std::vector<std::string> usage_eku(CertUsage u) {
    return auth::identity::eku(u);
}

// These words are more than display text: resolve uses them in the registry lookup, base_profile
// puts them in the common name and the SPIFFE path, and rule_for builds rule names from them.
// Changing one changes all of those together.
std::string identity_text(IdentityType t) {
    switch (t) {
        case IdentityType::Agent:
            return "agent";
        case IdentityType::Service:
            return "service";
        case IdentityType::User:
            return "user";
        case IdentityType::App:
            return "app";
    }
    return "agent";
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Quotes and joins the allowed values for the refusal texts of validate, giving for instance
// ["clientAuth", "serverAuth"].
std::string debug_list(std::initializer_list<const char*> items) {
    std::string out = "[";
    bool first = true;
    for (const char* i : items) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += i;
        out += '"';
    }
    return out + "]";
}

bool internal_ipv4(const std::vector<unsigned char>& a) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 192 && a[1] == 0 && a[2] == 2) ||
           (a[0] == 198 && a[1] == 51 && a[2] == 100) || (a[0] == 203 && a[1] == 0 && a[2] == 113);
}

struct Validity {
    std::uint32_t days;
    // Stands in for the environment name in the rule and reason of resolve_default, so a
    // break-glass or unrecognised environment is visible there.
    std::string label;
};

// Environment names are matched exactly, including case. A service gets 47 days in production and
// 90 in staging, a user 90 and 180.
Validity default_validity(IdentityType type, const std::string& env, bool break_glass) {
    // Tested before the environment, so break-glass means one day everywhere, development
    // included.
    if (break_glass) return {1, "break_glass"};
    const bool user = type == IdentityType::User;
    if (env == "production") return {user ? 90u : 47u, "production"};
    if (env == "staging") return {user ? 180u : 90u, "staging"};
    if (env == "development") return {365, "development"};
    // An unknown environment gets the shortest regular lifetimes instead of an error, so a
    // misspelt name cannot lengthen a certificate. The label keeps such decisions distinguishable
    // from real production ones.
    log::log_event(log::Level::warn,
                   "unrecognised environment - applying production validity (fail-closed)",
                   {{"environment", env}});
    return {user ? 90u : 47u, "unknown_fail_closed"};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// What resolve_default and the registry path share: the host name rules and
// the parts of the profile that follow from identity and usage.
struct Classified {
    // Taken from the first "hostname" attribute; later ones with the same key are ignored. Empty
    // when the request has none.
    std::optional<std::string> hostname;
    std::string label;  // "internal", "public" or empty
};

// Gathers the host name for any usage but classifies it just for the two server usages, so a
// client request leaves the label empty. missing_text lets the two callers word the
// missing-attribute error differently.
Classified classify_request(CertUsage usage, const PolicyContext& ctx, const char* missing_text) {
    Classified c;
    for (const auto& [k, v] : ctx.attributes) {
        if (k == "hostname") {
            c.hostname = v;
            break;
        }
    }
    if (usage == CertUsage::ServerTls || usage == CertUsage::MtlsBoth) {
        if (!c.hostname)
            throw PolicyError(PolicyErrorKind::MissingAttribute,
                              std::string("missing required attribute: ") + missing_text);
        const auto cls = classify_domain(*c.hostname, ctx.internal_domains);
        c.label = cls == DomainClass::Internal ? "internal" : "public";
        // Break-glass lifts the refusal but not the classification: the label stays "public" for
        // such a name.
        if (cls == DomainClass::Public && !ctx.break_glass) {
            throw PolicyError(PolicyErrorKind::NotInternal,
                              not_internal_message(*c.hostname, ctx.internal_domains));
        }
    }
    return c;
}

// Leaves validity_days at 0 and profile_version empty. Callers must set both, since validate
// refuses a profile of 0 days.
CertProfile base_profile(IdentityType type, std::string_view identity_id, CertUsage usage,
                         const PolicyContext& ctx, const Classified& c) {
    CertProfile p;
    p.key_usage =
        usage == CertUsage::ClientMtls ? "digitalSignature" : "digitalSignature, keyEncipherment";
    p.eku = usage_eku(usage);
    p.subject_cn = identity_text(type) + ":" + std::string(identity_id);
    if (c.hostname) p.san_dns = {*c.hostname};
    // A user gets no SPIFFE URI even when a workload id is present; for the other types an empty
    // id counts as absent. A service with workload id "billing" gets a URI ending in
    // "/service/billing".
    if (type != IdentityType::User && ctx.workload_id && !ctx.workload_id->empty()) {
        p.san_uri = {"spiffe://korvane.local/" + identity_text(type) + "/" + *ctx.workload_id};
    }
    p.policy_version = "v2";
    return p;
}

// Builds the rule name that ends up in the decision, such as
// v2_service_production_server_tls_internal. Under break-glass the environment and the domain
// label are left out, giving v2_break_glass_service_server_tls.
std::string rule_for(const std::string& prefix, IdentityType type, CertUsage usage,
                     const std::string& env_label, const Classified& c, bool break_glass) {
    if (break_glass) return prefix + "break_glass_" + identity_text(type) + "_" + usage_text(usage);
    std::string r = prefix + identity_text(type) + "_" + env_label + "_" + usage_text(usage);
    if (!c.label.empty()) r += "_" + c.label;
    return r;
}

// First half of the reason text, such as "service + production + server_tls, host=db.internal".
// The callers append algorithm, lifetime and EKU after an arrow.
std::string reason_head(IdentityType type, CertUsage usage, const std::string& env_label,
                        const Classified& c) {
    std::string r = identity_text(type) + " + " + env_label + " + " + usage_text(usage);
    if (c.hostname) r += ", host=" + *c.hostname;
    return r;
}

}  // namespace

// Checks run in a fixed order and stop at the first failure, so a profile with several faults
// reports one of them. The limits hold for profiles from either source and for those built by hand
// elsewhere.
std::optional<std::string> CertProfile::validate() const {
    if (validity_days == 0) return "validity_days must be at least 1";
    if (validity_days > 1095) {
        return "validity_days " + std::to_string(validity_days) + " exceeds maximum 1095 (3 years)";
    }
    for (const auto& e : eku) {
        if (e != "clientAuth" && e != "serverAuth") {
            return "unknown EKU '" + e +
                   "' - allowed values: " + debug_list({"clientAuth", "serverAuth"});
        }
    }
    // Walks the comma-separated list by shrinking a view of it. At the last part find returns
    // npos, substr then takes the whole remainder, and the loop ends after checking it. Parts are
    // trimmed, so "digitalSignature, keyEncipherment" passes with its space, and empty parts are
    // skipped.
    std::string_view ku = key_usage;
    while (true) {
        const auto comma = ku.find(',');
        const std::string part = core::trim(ku.substr(0, comma));
        if (!part.empty() && part != "digitalSignature" && part != "keyEncipherment") {
            return "unknown key_usage '" + part +
                   "' - allowed values: " + debug_list({"digitalSignature", "keyEncipherment"});
        }
        if (comma == std::string_view::npos) break;
        ku.remove_prefix(comma + 1);
    }
    if (subject_cn.empty()) return "subject_cn must not be empty";
    if (subject_cn.find('\0') != std::string::npos) return "subject_cn must not contain null bytes";
    // 64 is the X.509 upper bound for a common name. The prefix from base_profile counts too:
    // "service:" takes 8 bytes, which leaves 56 for the identity id.
    if (subject_cn.size() > 64) {
        return "subject_cn length " + std::to_string(subject_cn.size()) + " exceeds maximum 64";
    }
    // The index goes into the message, so the second bad DNS entry reads "san_dns[1] must not be
    // empty".
    auto check_list = [](const std::vector<std::string>& list,
                         const char* name) -> std::optional<std::string> {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
            if (list[i].empty()) return at + " must not be empty";
            if (list[i].find('\0') != std::string::npos) return at + " must not contain null bytes";
        }
        return std::nullopt;
    };
    if (auto e = check_list(san_dns, "san_dns")) return e;
    return check_list(san_uri, "san_uri");
}

// from_json requires all of these members, and its accepted algorithm and reuse words must match
// what is written here. A change on one side needs the same change on the other, or stored
// profiles stop loading.
nlohmann::ordered_json CertProfile::to_json() const {
    nlohmann::ordered_json j;
    j["algorithm"] = ca::algo_variant_name(algorithm);
    j["validity_days"] = validity_days;
    j["key_usage"] = key_usage;
    j["eku"] = eku;
    j["subject_cn"] = subject_cn;
    j["san_dns"] = san_dns;
    j["san_uri"] = san_uri;
    j["policy_version"] = policy_version;
    j["profile_version"] = profile_version;
    j["key_reuse_policy"] =
        key_reuse_policy == KeyReusePolicy::ReuseExisting ? "reuse_existing" : "generate_new";
    return j;
}

// No member has a default: at() throws on a missing key and get() on a wrong type. The second
// handler turns those library exceptions into core::Error, while the first adds context to errors
// that already have that type. Values are not range-checked here; that is the work of validate.
CertProfile CertProfile::from_json(const nlohmann::json& j) {
    try {
        CertProfile p;
        const auto algo = j.at("algorithm").get<std::string>();
        if (algo == "EcdsaP256")
            p.algorithm = KeyAlgorithm::EcdsaP256;
        else if (algo == "EcdsaP384")
            p.algorithm = KeyAlgorithm::EcdsaP384;
        else if (algo == "Rsa4096")
            p.algorithm = KeyAlgorithm::Rsa4096;
        else
            throw core::Error("unknown algorithm " + algo);
        p.validity_days = j.at("validity_days").get<std::uint32_t>();
        p.key_usage = j.at("key_usage").get<std::string>();
        p.eku = j.at("eku").get<std::vector<std::string>>();
        p.subject_cn = j.at("subject_cn").get<std::string>();
        p.san_dns = j.at("san_dns").get<std::vector<std::string>>();
        p.san_uri = j.at("san_uri").get<std::vector<std::string>>();
        p.policy_version = j.at("policy_version").get<std::string>();
        p.profile_version = j.at("profile_version").get<std::string>();
        const auto reuse = j.at("key_reuse_policy").get<std::string>();
        if (reuse == "reuse_existing")
            p.key_reuse_policy = KeyReusePolicy::ReuseExisting;
        else if (reuse == "generate_new")
            p.key_reuse_policy = KeyReusePolicy::GenerateNew;
        else
            throw core::Error("unknown key_reuse_policy " + reuse);
        return p;
    } catch (const core::Error& e) {
        throw e.with_context("read cert_profile");
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context("read cert_profile");
    }
}

// The last entry adds nothing to classify_domain, where ".local" already covers it, but
// requested_name_fault needs it to refuse "*.svc.cluster.local". not_internal_message spells the
// list out by hand and has to be kept in step.
constexpr const char* kInternalSuffixes[] = {".internal", ".local", ".svc", ".svc.cluster.local"};

// Works from names to addresses: localhost, built-in suffixes, configured domains, then IP
// literals. Whatever matches none of them is Public, so an unknown or malformed name falls on the
// refusing side.
DomainClass classify_domain(std::string_view name,
                            const std::vector<std::string>& internal_domains) {
    const std::string n = core::to_lower(name);
    if (n == "localhost") return DomainClass::Internal;
    for (const char* s : kInternalSuffixes) {
        if (ends_with(n, s)) return DomainClass::Internal;
    }
    for (const auto& d : internal_domains) {
        const std::string dl = core::to_lower(d);
        // The added dot keeps the match on a label boundary: with "corp.example" configured,
        // "db.corp.example" and "corp.example" itself are internal, but "mycorp.example" is not.
        if (n == dl || ends_with(n, "." + dl)) return DomainClass::Internal;
    }
    std::vector<unsigned char> raw;
    if (ca::parse_ip_address(n, &raw)) {
        if (raw.size() == 4)
            return internal_ipv4(raw) ? DomainClass::Internal : DomainClass::Public;
        // Among the longer, IPv6 addresses, ::1 alone is internal. std::equal takes its length
        // from raw, so raw must not exceed the 16 bytes of this array.
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(raw.begin(), raw.end(), loopback) ? DomainClass::Internal
                                                            : DomainClass::Public;
    }
    return DomainClass::Public;
}

// Judges the form of a name, not whether it is internal; that stays with classify_domain. The text
// returned is a message fragment which the caller prefixes.
std::optional<std::string> requested_name_fault(std::string_view name,
                                                const std::vector<std::string>& internal_domains) {
    const std::string shown = "'" + std::string(name) + "'";
    if (name.size() > 253 || !wire::validate::is_valid_hostname(name))
        return shown + " is not a host name: labels of 1 to 63 letters, digits or hyphens, "
                       "253 characters in all, a wildcard only as the whole first label";
    if (!name.starts_with("*.")) return std::nullopt;
    // Dropping "*." and lowering the case lets "*.INTERNAL" be recognised like "*.internal".
    const std::string base = core::to_lower(name.substr(2));
    bool whole_suffix = false;
    // Built-in suffixes carry a leading dot, configured domains are compared as written, hence the
    // two forms. "*.internal" gives ".internal" and is refused, while "*.db.internal" gives
    // ".db.internal" and passes.
    for (const char* s : kInternalSuffixes) whole_suffix |= "." + base == s;
    for (const auto& d : internal_domains) whole_suffix |= base == core::to_lower(d);
    if (whole_suffix)
        return shown + " would cover the whole internal suffix " + base +
               ": a wildcard must stand under a name of its own";
    return std::nullopt;
}

std::string render_internal_domains(const std::vector<std::string>& internal_domains) {
    return internal_domains.empty() ? "unset" : join(internal_domains, ", ");
}

// Shared by the policy check on the first host name and the check on all requested names, so both
// refusals read alike. The 24 hours it offers is the one-day break-glass validity set in this
// code.
std::string not_internal_message(std::string_view name,
                                 const std::vector<std::string>& internal_domains) {
    return "Ostrel CA declined to issue for '" + std::string(name) +
           "': it is not classified as an internal name. Matched no built-in internal suffix "
           "(.internal, .local, .svc, .svc.cluster.local), no private/loopback IP range, and "
           "nothing in KORVANE_INTERNAL_DOMAINS (" +
           render_internal_domains(internal_domains) +
           "). To change this: bind an ACME issuance path (http01/direct_dns/delegated_dns/"
           "local_dns) if you want a publicly-trusted certificate; or add its suffix to "
           "KORVANE_INTERNAL_DOMAINS if internal PKI for this name is intended; or use "
           "break-glass for a single 24h certificate.";
}

// The algorithm and key reuse policy stay at the CertProfile defaults, and the reason text names
// ECDSA P-256 literally. A new default in the struct needs a new text here.
ProfileDecision resolve_default(IdentityType type, std::string_view identity_id, CertUsage usage,
                                const PolicyContext& ctx) {
    const auto c = classify_request(
        usage, ctx, "hostname (required for ServerTls/MtlsBoth - cannot classify domain)");
    const auto v = default_validity(type, ctx.environment, ctx.break_glass);
    ProfileDecision d;
    d.profile = base_profile(type, identity_id, usage, ctx, c);
    d.profile.validity_days = v.days;
    d.profile.profile_version = "builtin-v2";
    d.rule = rule_for("v2_", type, usage, v.label, c, ctx.break_glass);
    d.reason = reason_head(type, usage, v.label, c) + " -> ECDSA P-256, " + std::to_string(v.days) +
               "d, " + join(d.profile.eku, ", ");
    return d;
}

// Registry trouble does not stop issuance: a failed lookup, a missing row or an unusable lifetime
// leads to the built-in defaults. A PolicyError does stop it, whichever path raises it.
ProfileDecision resolve(db::Pool& pool, IdentityType type, std::string_view identity_id,
                        CertUsage usage, const PolicyContext& ctx) {
    // Copies the needed columns out of the lookup, so the try block covers the database call alone
    // and a PolicyError raised later is not mistaken for a registry failure.
    struct Row {
        std::string algorithm;
        long long validity_days;
        std::string key_reuse_policy;
        std::string updated_at;
    };
    std::optional<Row> row;
    const std::string id_text = identity_text(type);
    const std::string usage_t = usage_text(usage);
    try {
        if (auto p = db::profiles::get_profile_by_tuple(pool, id_text, ctx.environment, usage_t))
            row = Row{p->algorithm, p->validity_days, p->key_reuse_policy, p->updated_at};
    } catch (const std::exception& e) {
        log::log_event(log::Level::warn,
                       "profile registry DB lookup failed - falling back to hardcoded defaults",
                       {{"error", e.what()},
                        {"identity_type", id_text},
                        {"environment", ctx.environment},
                        {"usage", usage_t}});
        return resolve_default(type, identity_id, usage, ctx);
    }
    if (!row) return resolve_default(type, identity_id, usage, ctx);
    // Checked while the value is still a long long: after the cast to 32 bits below, a negative or
    // huge number could look like a valid lifetime. The bounds match those in validate.
    if (row->validity_days < 1 || row->validity_days > 1095) {
        log::log_event(log::Level::warn,
                       "profile registry validity_days out of range [1, 1095] - falling back to "
                       "hardcoded defaults",
                       {{"validity_days", std::to_string(row->validity_days)},
                        {"identity_type", id_text},
                        {"environment", ctx.environment}});
        return resolve_default(type, identity_id, usage, ctx);
    }
    const auto c = classify_request(usage, ctx, "hostname (required for ServerTls/MtlsBoth)");
    // The registry lookup above used the real environment; this label changes just the texts.
    const std::string env_label = ctx.break_glass ? "break_glass" : ctx.environment;
    ProfileDecision d;
    d.profile = base_profile(type, identity_id, usage, ctx, c);
    d.profile.algorithm =
        row->algorithm == "EcdsaP384" ? KeyAlgorithm::EcdsaP384 : KeyAlgorithm::EcdsaP256;
    d.profile.key_reuse_policy = row->key_reuse_policy == "reuse_existing"
                                     ? KeyReusePolicy::ReuseExisting
                                     : KeyReusePolicy::GenerateNew;
    // Break-glass overrides the lifetime of the row, but the algorithm and key reuse policy of the
    // row still apply.
    d.profile.validity_days = ctx.break_glass ? 1u : static_cast<std::uint32_t>(row->validity_days);
    // Carries the row's update time, so a certificate can be traced to the registry state that
    // shaped it.
    d.profile.profile_version = "registry-" + row->updated_at;
    d.rule = rule_for("registry_", type, usage, env_label, c, ctx.break_glass);
    d.reason = reason_head(type, usage, env_label, c) + " -> " + row->algorithm + ", " +
               std::to_string(d.profile.validity_days) + "d, " + join(d.profile.eku, ", ") +
               " [registry]";
    return d;
}

}  // namespace policy
