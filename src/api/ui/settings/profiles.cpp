#include "api/ui/settings/profiles.hpp"

#include <algorithm>
#include <array>

#include "acme/providers.hpp"
#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/settings/arms.hpp"
#include "api/ui/settings/frame.hpp"
#include "auth/extract.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "dns_providers/store.hpp"
#include "http/envelope.hpp"

namespace api::ui::settings {
namespace {

namespace rp = db::renewal_profiles;

template <std::size_t N>
void require_one_of(const std::string& value, const std::array<std::string_view, N>& allowed,
                    std::string_view label) {
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
        refuse("Invalid " + std::string(label));
}

constexpr std::array<std::string_view, 5> kLanes = {"http01", "local_dns", "direct_dns",
                                                    "delegated_dns", "builtin_ca"};
constexpr std::array<std::string_view, 4> kDeliveryModes = {"manual", "vesko_local", "break_glass",
                                                            "agentless_push"};
constexpr std::array<std::string_view, 4> kKeyTypes = {"rsa_2048", "rsa_4096", "ecdsa_p256",
                                                       "ecdsa_p384"};
constexpr std::array<std::string_view, 2> kSanPolicies = {"strict", "preserve"};
constexpr std::array<std::string_view, 3> kChains = {"default", "ISRG Root X1", "ISRG Root X2"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Two bytes read as an unsigned decimal number ("+5" reads as 5).
std::optional<int> two_digits(std::string_view t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(t[0]) && digit(t[1])) return (t[0] - '0') * 10 + (t[1] - '0');
    if (t[0] == '+' && digit(t[1])) return t[1] - '0';
    return std::nullopt;
}

bool hh_mm(const std::string& t) {
    if (t.size() != 5 || t[2] != ':') return false;
    const auto h = two_digits(std::string_view(t).substr(0, 2));
    const auto m = two_digits(std::string_view(t).substr(3, 2));
    return h && m && *h < 24 && *m < 60;
}

// The one reading of a profile id the Settings routes are sent.
core::ProfileId profile_id_of(const std::string& text) {
    auto id = core::ProfileId::parse(text);
    if (!id) refuse("Invalid renewal profile id");
    return std::move(*id);
}

rp::RenewalProfileRow require_profile(db::Pool& pool, const core::ProfileId& id) {
    auto row = rp::get(pool, id);
    if (!row) throw http::ApiError::not_found("Renewal profile not found");
    return std::move(*row);
}

}  // namespace

rp::RenewalProfileFields validated_profile_input(const dto::RenewalProfileInput& in) {
    rp::RenewalProfileFields p;
    p.name = core::trim(in.name);
    if (const auto n = scalar_count(p.name); n < 1 || n > 128)
        refuse("Profile name must be 1-128 characters");
    p.email = core::trim(in.email);
    if (p.email.empty() || p.email.find('@') == std::string::npos || p.email.size() >= 255)
        refuse("A valid contact email is required");
    require_one_of(in.issuance_path, kLanes, "Issuance path");
    require_one_of(in.delivery_mode, kDeliveryModes, "Delivery mode");
    require_one_of(in.key_type, kKeyTypes, "Key type");
    require_one_of(in.san_policy, kSanPolicies, "SAN policy");
    if (in.renewal_window_pct < 10 || in.renewal_window_pct > 90)
        refuse("Renewal window percentage must be between 10 and 90");
    if (in.max_retries < 0 || in.max_retries > 20) refuse("Max retries must be between 0 and 20");
    if (const auto& w = in.deploy_window) {
        if (w->days.empty()) refuse("Deploy window must include at least one weekday");
        for (const auto& d : w->days) require_one_of(d, kDays, "Deploy window weekday");
        if (!hh_mm(w->start) || !hh_mm(w->end))
            refuse("Deploy window start and end must be HH:MM UTC");
        p.deploy_window = nlohmann::json{{"days", w->days}, {"start", w->start}, {"end", w->end}};
    }
    p.issuance_path = in.issuance_path;
    p.delivery_mode = in.delivery_mode;
    p.key_type = in.key_type;
    p.preferred_chain = in.preferred_chain;
    p.san_policy = in.san_policy;
    p.renewal_window_pct = in.renewal_window_pct;
    p.max_retries = in.max_retries;
    p.keep_private_key = in.keep_private_key;
    p.respect_deploy_window = in.respect_deploy_window;
    if (in.issuance_path == "builtin_ca") {
        p.staging = false;
        p.ari_enabled = false;
        p.provider_id = "letsencrypt";
        p.dns_provider_id.reset();
    } else {
        p.staging = in.staging;
        p.ari_enabled = in.ari_enabled;
        p.provider_id = in.provider_id;
        if (in.dns_provider_id) {
            auto id = core::ascii_lower(core::trim(*in.dns_provider_id));
            if (!id.empty()) p.dns_provider_id = std::move(id);
        }
    }
    return p;
}

void require_provider_rules(db::Pool& pool, const rp::RenewalProfileFields& p) {
    require_one_of(p.preferred_chain, kChains, "Preferred chain");
    if (p.dns_provider_id) {
        const auto found = core::with_context("get dns provider", [&] {
            return dns_providers::store::get(pool, *p.dns_provider_id);
        });
        if (!found) refuse("Unknown DNS provider '" + *p.dns_provider_id + "'");
    }
    if (p.issuance_path == "builtin_ca") return;
    const auto provider = acme::providers::get(pool, p.provider_id);
    if (!provider) refuse("Unknown certificate provider");
    if (p.staging && !provider->staging_directory_url)
        refuse(provider->display_name +
               " has no staging environment - use Let's Encrypt for staging validation");
    if (p.issuance_path == "http01" && p.provider_id != "letsencrypt")
        refuse(
            "HTTP-01 currently supports Let's Encrypt only (Vesko-side issuance is phase 2) - "
            "choose a DNS-01 validation method for this provider");
    if (p.provider_id != "letsencrypt" && p.preferred_chain != "default")
        refuse("Invalid Preferred chain");
    if (const auto& family = provider->required_key_family) {
        const bool fits = (*family == "ecdsa" && p.key_type.starts_with("ecdsa_")) ||
                          (*family == "rsa" && p.key_type.starts_with("rsa_")) ||
                          (*family != "ecdsa" && *family != "rsa");
        if (!fits)
            refuse(provider->display_name + " issues " + *family +
                   " keys only - change the key type or pick its sibling provider");
    }
}

dto::RenewalProfile profile_from_row(const rp::RenewalProfileRow& row,
                                     std::vector<std::string> endpoints) {
    dto::RenewalProfile out;
    out.id = row.id;
    auto& f = out.fields;
    if (row.deploy_window) {
        const auto& w = *row.deploy_window;
        const auto is_text_list = [](const nlohmann::json& v) {
            return v.is_array() &&
                   std::all_of(v.begin(), v.end(), [](const auto& d) { return d.is_string(); });
        };
        if (!w.is_object() || w.size() != 3 || !w.contains("days") || !is_text_list(w["days"]) ||
            !w.contains("start") || !w["start"].is_string() || !w.contains("end") ||
            !w["end"].is_string())
            refuse("Stored deploy window is invalid");
        f.deploy_window =
            dto::RenewalDeployWindow{w["days"].get<std::vector<std::string>>(),
                                     w["start"].get<std::string>(), w["end"].get<std::string>()};
    }
    f.name = row.name;
    f.email = row.email;
    f.staging = row.staging;
    f.issuance_path = row.issuance_path;
    f.delivery_mode = row.delivery_mode;
    f.keep_private_key = row.keep_private_key;
    f.ari_enabled = row.ari_enabled;
    f.renewal_window_pct = row.renewal_window_pct;
    f.respect_deploy_window = row.respect_deploy_window;
    f.max_retries = row.max_retries;
    f.key_type = row.key_type;
    f.preferred_chain = row.preferred_chain;
    f.san_policy = row.san_policy;
    f.provider_id = row.provider_id;
    f.dns_provider_id = row.dns_provider_id;
    out.endpoints = std::move(endpoints);
    return out;
}

http::Response create_renewal_profile(Caller c, const sa::CreateRenewalProfile& a,
                                      std::string_view event_type) {
    const auto fields = validated_profile_input(a.profile);
    require_provider_rules(*c.state.pool, fields);
    const auto id = rp::create(*c.state.pool, fields);
    record_settings_audit(c.state, c.ctx, event_type);
    nlohmann::json out;
    out["id"] = id;
    out["status"] = "ok";
    return http::Response::text(200, out.dump(), "application/json");
}

void arm(Caller c, const sa::UpdateRenewalProfile& a) {
    const auto id = profile_id_of(a.id);
    require_profile(*c.state.pool, id);
    const auto fields = validated_profile_input(a.profile);
    require_provider_rules(*c.state.pool, fields);
    rp::update(*c.state.pool, id, fields);
}

void arm(Caller c, const sa::DeleteRenewalProfile& a) {
    const auto id = profile_id_of(a.id);
    require_profile(*c.state.pool, id);
    rp::remove(*c.state.pool, id);
}

http::Response renewal_profile_detail(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        authorization::require_capability(ctx, ::auth::Capability::access_dashboard);
        const auto id = profile_id_of(req.param("id"));
        const auto row = require_profile(*state.pool, id);
        auto hosts = rp::endpoint_hostnames_by_profile(*state.pool);
        auto it = hosts.find(row.id);
        return answer(profile_from_row(
            row, it == hosts.end() ? std::vector<std::string>{} : std::move(it->second)));
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

}  // namespace api::ui::settings
