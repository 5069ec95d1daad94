#pragma once
// The one shared application state, built once in main and handed to every
// handler and background task by shared pointer. Members are grouped by the
// area that owns them; an area adds its members to its own group.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/events.hpp"
#include "core/clock.hpp"
#include "crypto/installation.hpp"
#include "db/base/pool.hpp"
#include "runtime/undelivered_commands.hpp"

namespace crypto {
struct CryptoPosture;
}
namespace boost::asio {
class thread_pool;
}
namespace nats {
class Client;
}
namespace services::acceptance_policy {
class SigningKeyService;
}
namespace agent {
class ScanBudget;
class DecisionBudget;
}  // namespace agent
namespace activity {
class ActivityHub;
}
namespace health {
struct ProbeSweepStatus;
}
namespace ca {
class CaLock;
class CaClient;
class RegistrationAuthority;
}  // namespace ca
namespace dns_providers {
class DnsProviderSlot;
}
namespace acme {
struct SharedAcmeClient;
class AcmeClientRegistry;
struct OrderSettings;
}  // namespace acme
namespace api::ui::manage {
class EstateModel;
}
namespace auth {
class PasswordHasher;
class LoginRateLimiter;
class RateLimiter;
struct AuthSettings;
class LiveStreams;
}  // namespace auth

struct AppState {
    // Start-up and listeners
    std::shared_ptr<core::Clock> clock;
    std::string database_url;  // kept for backups; never logged unmasked
    std::string ca_dir;
    std::string ca_passphrase;
    std::optional<std::string> ca_url;
    // The enrollment listener's port, for the REST URL install commands carry.
    std::uint16_t enroll_port = 7443;
    std::vector<std::string> internal_domains;
    std::vector<std::string> break_glass_domains;
    bool break_glass_acme_fallback = false;
    std::optional<std::string> nats_server_conf_path;
    std::optional<std::string> nats_ca_path;  // KORVANE_VESKO_NATS_CA
    std::string scan_interval_text = "6h";
    std::optional<std::uint64_t> agent_staleness_hours;
    // The installation file's [mcp] section, read once at start.
    crypto::installation::McpInstallation mcp;

    // Crypto posture and database core
    db::PoolPtr pool;
    std::shared_ptr<const crypto::CryptoPosture> posture;

    // Authentication and access control
    std::shared_ptr<const auth::PasswordHasher> password_hasher;
    std::shared_ptr<const auth::AuthSettings> auth_settings;  // proxy trust, session lifetime
    std::shared_ptr<auth::LoginRateLimiter> login_limiter;
    std::shared_ptr<auth::RateLimiter> enrollment_limiter;
    std::shared_ptr<auth::RateLimiter> issuance_limiter;
    // The live event streams of each session, ended with it.
    std::shared_ptr<auth::LiveStreams> live_streams;

    // Activity feed, notifications and health
    // The dashboard channel's sender (capacity 256), made before the hub.
    std::optional<events::DashboardSender> dashboard;
    std::shared_ptr<activity::ActivityHub> activity;
    // How many scans a report and an agent may store; unbounded when unset.
    std::shared_ptr<agent::ScanBudget> scan_budget;
    // How many verification decisions an agent may have recorded; unbounded
    // when unset.
    std::shared_ptr<agent::DecisionBudget> decision_budget;
    // The external monitoring loop's readiness report; unset until that
    // loop exists, which /readyz reads as "no probe tick completed yet".
    std::function<health::ProbeSweepStatus()> probe_sweep_readiness;
    // The Manage estate kept in memory; absent, every page is read afresh.
    std::shared_ptr<api::ui::manage::EstateModel> manage_estate;

    // The work pool that operator request handlers run on.
    std::shared_ptr<boost::asio::thread_pool> work;
    // Threads of agent-facing work alone (the Vesko REST and enrollment
    // listeners, NATS message tasks), so operator requests waiting on the
    // database cannot take them all.
    std::shared_ptr<boost::asio::thread_pool> agent_work;

    // Vesko fleet control: the Ostrel's own NATS connection, absent without
    // KORVANE_VESKO_NATS_URL; the acceptance-policy signer, present once
    // server start-up has provisioned it.
    std::shared_ptr<nats::Client> nats;
    std::shared_ptr<const services::acceptance_policy::SigningKeyService> acceptance_policy_signer;
    // The agents whose pending commands are published again when they are
    // next heard from.
    std::shared_ptr<UndeliveredCommands> undelivered = std::make_shared<UndeliveredCommands>();

    // Built-in CA and registration authority
    std::shared_ptr<ca::CaLock> ca;  // OCSP handlers take its read side themselves
    std::shared_ptr<ca::CaClient> ca_client;
    std::shared_ptr<const ca::RegistrationAuthority> registration_authority;
    // Who serves a host name, and queuing a revoke_cert command for it
    // (agent id, serial, the key path to destroy or empty) returning the
    // command id; unset means no holder.
    std::function<std::optional<std::string>(const std::string& hostname)> find_agent_for_domain;
    std::function<std::string(const std::string& agent_id, const std::string& serial,
                              const std::string& key_path)>
        dispatch_revoke_cert;

    // ACME client: the default account (absent without ACME_EMAIL or when it
    // failed to open) and the cache of every other account.
    std::shared_ptr<acme::SharedAcmeClient> acme_default;
    std::shared_ptr<acme::AcmeClientRegistry> acme_registry;
    // How the CSR lanes' orders look up DNS and wait; unset: the host's
    // resolver, port 53 and the standard waits.
    std::shared_ptr<const acme::OrderSettings> acme_orders;
    // The Ostrel-wide DNS provider (settings may replace it).
    std::shared_ptr<dns_providers::DnsProviderSlot> dns_provider;
};

using AppStatePtr = std::shared_ptr<AppState>;
