// Where Veskos reach the Ostrel, its advertised host names and the
// notification hook: plain keys of the settings store.
#include "api/ui/settings/urls.hpp"

#include <arpa/inet.h>

#include "api/ui/manage_actions/hostname.hpp"
#include "core/text.hpp"
#include "db/settings/settings.hpp"
#include "activity/hooks.hpp"
#include "http/client.hpp"
#include "validate/validate.hpp"

namespace api::ui::settings {

std::string require_url(std::string_view value, std::string_view label) {
    auto url = core::trim(value);
    // Also nothing the resolvers would drop: these URLs reach the install
    // commands operators paste into a root shell.
    if (url.empty() || url.find("://") == std::string::npos || !db::settings::url_chars_ok(url))
        refuse(std::string(label) + " must be an absolute URL");
    return url;
}

bool advertised_host_ok(const std::string& host) {
    unsigned char addr[16];
    if (::inet_pton(AF_INET, host.c_str(), addr) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), addr) == 1)
        return true;
    return !host.starts_with("*.") && wire::validate::is_valid_hostname(host);
}

std::string advertised_hosts_value(const std::vector<std::string>& hosts) {
    std::string joined;
    bool any = false;
    for (const auto& h : hosts) {
        const auto host = core::trim(h);
        if (host.empty()) continue;
        if (!advertised_host_ok(host)) refuse(manage_actions::invalid_hostname_message(host));
        if (any) joined += ",";
        joined += host;
        any = true;
    }
    if (!hosts.empty() && !any) refuse("advertised hosts parses to no usable hostnames");
    return joined;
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
    const auto url = require_url(a.url, "Vesko NATS monitor URL");
    if (const auto why = http_client::refused_url(url)) refuse("Vesko NATS monitor URL " + *why);
    db::settings::upsert_setting(*c.state.pool, "vesko_nats_monitor_url", url);
}

std::string advertised_hosts_value(std::string_view comma_separated) {
    std::vector<std::string> entries;
    while (true) {
        const auto comma = comma_separated.find(',');
        entries.emplace_back(comma_separated.substr(0, comma));
        if (comma == std::string_view::npos) break;
        comma_separated.remove_prefix(comma + 1);
    }
    return advertised_hosts_value(entries);
}

void arm(Caller c, const sa::SaveAdvertisedHosts& a) {
    db::settings::upsert_setting(*c.state.pool, "advertised_hosts",
                                 advertised_hosts_value(a.hosts));
}

void arm(Caller c, const sa::SaveNotificationHook& a) {
    const auto hook = core::trim(a.url.value_or(""));
    if (hooks::is_url_like(hook)) refuse("The notification hook is a local command, not a URL");
    std::optional<std::string> severity;
    if (a.min_severity) {
        severity = core::ascii_lower(core::trim(*a.min_severity));
        if (severity != "info" && severity != "success" && severity != "warning" &&
            severity != "error")
            refuse("Notification severity must be one of: info, success, warning, error");
    }
    // The page picks a program the operator installed, never any program.
    if (!hooks::names_folder_program(hook))
        refuse("The notification hook names a program in the hooks folder (" +
               hooks::hooks_dir_from_env() + "), not a path");
    if (severity) db::settings::upsert_setting(*c.state.pool, "notification_min_severity", *severity);
    db::settings::upsert_setting(*c.state.pool, "notification_hook", hook);
}

}  // namespace api::ui::settings
