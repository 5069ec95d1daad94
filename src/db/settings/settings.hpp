#pragma once
#include <cstdint>
// The key/value settings store (`ostrel_settings`) and the resolvers that
// combine it with the environment: advertised host names, the NATS URL the
// Ostrel dials, the NATS and REST URLs Veskos are told to use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace db::settings {

// The stored value, or none when no row has the key.
// Fails with the database error under the context "get_setting".
std::optional<std::string> get_setting(Pool& pool, const std::string& key);

// Inserts the key or replaces its value; updated_at becomes now.
// Fails under the context "upsert_setting".
void upsert_setting(Pool& pool, const std::string& key, const std::string& value);

enum class AdvertisedHostsSource { environment, database, none };

struct AdvertisedHosts {
    std::vector<std::string> hosts;
    AdvertisedHostsSource source = AdvertisedHostsSource::none;
};

// KORVANE_NATS_ADVERTISED_HOST, else the `advertised_hosts` setting, each a
// comma-separated list. A failing settings read counts as no setting.
AdvertisedHosts resolve_advertised_hosts_with_source(Pool& pool);

// KORVANE_VESKO_NATS_URL trimmed; none when unset, blank or not UTF-8.
std::optional<std::string> resolve_ostrel_nats_url();

// The lower-cased host part of a NATS URL ("nats://u:p@[::1]:4222" -> "::1").
std::string nats_url_host(const std::string& url);

// True for localhost, 0.0.0.0, ::1, 127.* and *.localhost.
bool nats_url_is_loopback(const std::string& url);

// The URLs and hosts resolved here end up in an install command that
// operators paste into a root shell: only letters, digits and -._~:/@%,[]
// pass; a URL with any other character counts as unset.
bool url_chars_ok(std::string_view url);

// The NATS URL Veskos are told to dial, with where it came from.
struct VeskoNatsUrl {
    enum class Kind { explicit_setting, derived, not_configured };

    Kind kind = Kind::not_configured;
    // explicit and derived: the URL. not configured: the loopback setting
    // when one is stored (nothing could replace it), else none.
    std::optional<std::string> url;
    std::string host;      // derived: the advertised host it was built from
    std::string base_url;  // derived: the URL whose scheme and port it took

    static VeskoNatsUrl explicit_url(std::string url);
    static VeskoNatsUrl derived_url(std::string url, std::string host, std::string base);
    static VeskoNatsUrl not_configured(std::optional<std::string> loopback = std::nullopt);

    // For the settings page.
    std::string source_label() const;
    // An operator note for a derived URL; none otherwise.
    std::optional<std::string> note() const;
};

// Picks the Vesko-facing NATS URL from the `vesko_nats_url` setting, the
// advertised hosts and the Ostrel's own NATS URL. Cannot fail.
VeskoNatsUrl derive_vesko_nats_url(const std::optional<std::string>& setting,
                                   const std::vector<std::string>& advertised_hosts,
                                   const std::optional<std::string>& ostrel_nats_url);

// derive_vesko_nats_url over the stored setting, the advertised hosts and the
// environment; a failing settings read counts as not set. Cannot fail.
VeskoNatsUrl resolve_vesko_nats_url(Pool& pool);

// The host part of the REST URL when neither a URL nor an advertised host
// is configured: the operator replaces it.
inline constexpr const char* kVeskoRestUrlPlaceholderHost = "<ostrel-host>";

// The REST URL Veskos are told to use, as the Settings page shows it and the
// install commands carry it.
struct VeskoRestUrl {
    enum class Source { environment, setting, advertised_host, placeholder };
    std::string url;
    Source source = Source::placeholder;
    // A configured value that was passed over, and why; the page shows it.
    std::optional<std::string> refused_value;
    std::optional<std::string> refused_reason;
};

// KORVANE_VESKO_REST_URL, else the `vesko_rest_url` setting, else https on
// the first advertised host that is no loopback with the enrollment
// listener's port, else the placeholder host with that port. A value that
// fails url_chars_ok is passed over and reported. Never fails.
VeskoRestUrl resolve_vesko_rest_url(Pool& pool, std::uint16_t enroll_port);

}  // namespace db::settings
