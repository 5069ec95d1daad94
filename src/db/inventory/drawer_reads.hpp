#pragma once
// Reads that only the Manage endpoint drawer makes: small questions about
// one endpoint's certificate, serving, deployments and pre-flights. Each
// carries the name of its query as error context; none writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/certificates/certificates.hpp"
#include "db/base/pool.hpp"

namespace db::inventory {

// The expiry of the inventory asset's certificate: its scanned targets'
// certificates first, then discovered ones naming the host; live ones first.
std::optional<std::string> get_inventory_asset_cert_not_after(Pool& pool,
                                                              const std::string& asset_id);

// A serving of the host and port belongs to an existing agent.
bool is_vesko_enrolled_for_host_port(Pool& pool, std::string_view hostname, std::int32_t port);

}  // namespace db::inventory

namespace db::certificates {

// The newest expiry among the certificates of the host and port's scan targets.
std::optional<std::string> scanned_cert_not_after(Pool& pool, std::string_view hostname,
                                                  std::int32_t port);

// The expiry of a discovered or delivered certificate naming the host by
// subject, SAN or a wildcard subject one label above it.
std::optional<std::string> identity_cert_not_after(Pool& pool, std::string_view hostname);

// The live, unretired file path where `agent_id` keeps the certificate.
std::optional<std::string> held_path_for_fingerprint_agent(Pool& pool,
                                                           const std::string& fingerprint,
                                                           const std::string& agent_id);

// The files the Vesko reported for the certificate (serial and issuer);
// empty when none or the stored list does not read.
std::vector<CertFile> files_for_certificate(Pool& pool, const std::string& serial,
                                            const std::string& issuer, const std::string& vesko_id);

}  // namespace db::certificates

namespace db::renewals {

// A renewal of the host and port's scan targets was installed in the last 7 days.
bool has_recent_install_for_target_host_port(Pool& pool, std::string_view hostname,
                                             std::int32_t port);

}  // namespace db::renewals

namespace db::servings {

// The delivery mode of the managed wildcard serving one label above the host.
std::optional<std::string> wildcard_parent_delivery_mode(Pool& pool, std::string_view hostname);

}  // namespace db::servings

namespace db::cert_deployments {

// A deployment to the host still waits for its verification.
bool verification_pending_for_hostname(Pool& pool, std::string_view hostname);

}  // namespace db::cert_deployments

namespace db::commands {

// The key path the newest completed pre-flight for the host reported; none
// when it reported none (or an empty one).
std::optional<std::string> latest_adoptable_key_path(Pool& pool, std::string_view hostname);

}  // namespace db::commands

namespace db::hostname_records {

struct WatchedHost {
    std::string id;
    std::string hostname;
    std::int32_t port = 443;
    std::optional<std::int32_t> score;
};
// Watched hosts at any depth below `zone` (never a wildcard name), by name.
std::vector<WatchedHost> watched_hosts_below(Pool& pool, std::string_view zone);

}  // namespace db::hostname_records
