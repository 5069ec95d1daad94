// Where Veskos reach the Ostrel, its advertised host names and the
// notification hook: plain keys of the settings store.
#include "api/ui/settings/urls.hpp"

#include "core/text.hpp"
#include "db/settings.hpp"
#include "hooks.hpp"

namespace api::ui::settings {

std::string require_url(std::string_view value, std::string_view label) {
    auto url = core::trim(value);
    if (url.empty() || url.find("://") == std::string::npos)
        refuse(std::string(label) + " must be an absolute URL");
    return url;
}

void arm(Caller c, const sa::SaveVeskoRestUrl& a) {
    db::settings::upsert_setting(*c.state.pool, "vesko_rest_url",
                                 require_url(a.url, "Vesko REST URL"));
}

void arm(Caller c, const sa::SaveVeskoNatsUrl& a) {
    const auto url = require_url(a.url, "Vesko NATS URL");
    if (db::settings::nats_url_is_loopback(url))
        refuse("Vesko NATS URL must be an address Veskos can reach: " +
               db::settings::nats_url_host(url) +
               " is a loopback, which only the Ostrel box itself resolves. Set the name or "
               "address other machines dial the Ostrel's NATS server on (the Ostrel's own dial "
               "address stays in KORVANE_VESKO_NATS_URL).");
    db::settings::upsert_setting(*c.state.pool, "vesko_nats_url", url);
}

void arm(Caller c, const sa::SaveVeskoNatsMonitorUrl& a) {
    db::settings::upsert_setting(*c.state.pool, "vesko_nats_monitor_url",
                                 require_url(a.url, "Vesko NATS monitor URL"));
}

void arm(Caller c, const sa::SaveAdvertisedHosts& a) {
    std::string joined;
    bool any = false;
    for (const auto& h : a.hosts) {
        const auto host = core::trim(h);
        if (host.empty()) continue;
        if (any) joined += ",";
        joined += host;
        any = true;
    }
    if (!a.hosts.empty() && !any) refuse("advertised hosts parses to no usable hostnames");
    db::settings::upsert_setting(*c.state.pool, "advertised_hosts", joined);
}

void arm(Caller c, const sa::SaveNotificationHook& a) {
    const auto hook = core::trim(a.url.value_or(""));
    if (hooks::is_url_like(hook)) refuse("The notification hook is a local command, not a URL");
    if (a.min_severity) {
        const auto severity = core::ascii_lower(core::trim(*a.min_severity));
        if (severity != "info" && severity != "success" && severity != "warning" &&
            severity != "error")
            refuse("Notification severity must be one of: info, success, warning, error");
        db::settings::upsert_setting(*c.state.pool, "notification_min_severity", severity);
    }
    db::settings::upsert_setting(*c.state.pool, "notification_hook", hook);
}

}  // namespace api::ui::settings
