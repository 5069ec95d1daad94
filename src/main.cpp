// korvane-ostrel: start-up in a fixed order, then either one subcommand or
// the long-running server.
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/default_account.hpp"
#include "acme/registry.hpp"
#include "activity/activity.hpp"
#include "activity/events.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/settings/urls.hpp"
#include "api/vesko_nats.hpp"
#include "app/cold_boot.hpp"
#include "app/doctor.hpp"
#include "app/routers.hpp"
#include "auth/commands.hpp"
#include "auth/identity.hpp"
#include "auth/live_streams.hpp"
#include "auth/settings.hpp"
#include "auth/spiffe.hpp"
#include "backup/backup_scheduler.hpp"
#include "backup/retention_scheduler.hpp"
#include "ca/client.hpp"
#include "ca/issued_serials.hpp"
#include "ca/policy.hpp"
#include "ca/ra.hpp"
#include "ca/rotate.hpp"
#include "ca/startup.hpp"
#include "core/error.hpp"
#include "core/held_lines.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "crypto/bootstrap.hpp"
#include "crypto/installation.hpp"
#include "db/auth/audit.hpp"
#include "db/auth/break_glass.hpp"
#include "db/base/migrate.hpp"
#include "db/base/pool.hpp"
#include "db/base/url.hpp"
#include "db/base/wait_db.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/settings/backup.hpp"
#include "db/settings/settings.hpp"
#include "dns_providers/resolve.hpp"
#include "fleet/nats_acl.hpp"
#include "fleet/nats_bootstrap.hpp"
#include "fleet/nats_ca_bundle.hpp"
#include "fleet/nats_reload.hpp"
#include "fleet/vesko_connz.hpp"
#include "http/body.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "lifecycle/monitor_probe.hpp"
#include "lifecycle/start.hpp"
#include "lifecycle/sweep.hpp"
#include "mcp/token_command.hpp"
#include "nats/transport.hpp"
#include "runtime/app_state.hpp"
#include "runtime/cli.hpp"
#include "runtime/config.hpp"
#include "scoring/verification.hpp"
#include "services/acceptance_policy/publisher.hpp"
#include "services/commands.hpp"
#include "services/intake/decision_budget.hpp"
#include "services/intake/scan_budget.hpp"
#include "services/replica.hpp"
#include "services/rescore.hpp"

namespace {

constexpr std::string_view kTarget = "korvane_ostrel";
// An enrollment's members: a CSR of up to 64 KiB and a few short texts.
constexpr std::size_t kEnrollBodyLimit = 128 * 1024;

// A start-up refusal that has already been logged: exit 1 without "Error: ".
struct Refusal {
    int code = 1;
};

[[noreturn]] void refuse(std::string_view message, logging::Fields fields = {}) {
    logging::error(kTarget, message, fields);
    throw Refusal{};
}

// The folder "held" beside the CA folder (the state folder of a local
// default): what the intake holds through an outage outlives the process.
std::filesystem::path held_spool_dir(const std::string& ca_dir) {
    auto dir = std::filesystem::absolute(ca_dir).lexically_normal();
    if (dir.filename().empty()) dir = dir.parent_path();
    return dir.parent_path() / "held";
}

std::string require_database_url(const cli::Args& args) {
    if (!args.database_url)
        throw core::Error(
            "DATABASE_URL is not set: pass --database-url or set DATABASE_URL to the PostgreSQL "
            "connection URL");
    return *args.database_url;
}

// The outcome of opening the default ACME account: nothing when no account
// was asked for (ACME_EMAIL unset, or a one-shot subcommand), else the
// error text when the opening failed, or an empty text on success.
using AcmeOutcome = std::optional<std::string>;

// What start-up knows about each crypto component besides the primitives.
crypto::CryptoPosture complete_posture(const crypto::bootstrap::CryptoRuntime& runtime,
                                       const std::string& database_url,
                                       const AcmeOutcome& acme_outcome) {
    using crypto::ComponentState;
    using crypto::CryptoComponent;
    auto b = runtime.posture_builder();
    bool ui_tls =
        config::env_nonempty("KORVANE_TLS_CERT") && config::env_nonempty("KORVANE_TLS_KEY");
    b.set(CryptoComponent::direct_tls,
          ui_tls ? ComponentState::ready : ComponentState::not_configured,
          ui_tls ? "UI listener serves TLS from KORVANE_TLS_CERT / KORVANE_TLS_KEY"
                 : "UI listener serves plain HTTP (TLS left to a proxy)");
    b.set(CryptoComponent::enrollment_tls, ComponentState::ready,
          "enrollment listener serves TLS through OpenSSL with a certificate from the built-in CA");
    bool nats = db::settings::resolve_ostrel_nats_url().has_value();
    b.set(CryptoComponent::nats, nats ? ComponentState::ready : ComponentState::not_configured,
          nats ? "Vesko NATS connection through OpenSSL" : "KORVANE_VESKO_NATS_URL is not set");
    if (!acme_outcome)
        b.set(CryptoComponent::acme, ComponentState::not_configured, "ACME_EMAIL is not set");
    else if (acme_outcome->empty())
        b.set(CryptoComponent::acme, ComponentState::ready,
              "OpenSSL ES256 JWS over the OpenSSL HTTPS client");
    else
        b.set(CryptoComponent::acme, ComponentState::failed,
              "ACME client initialisation failed: " + *acme_outcome);
    bool db_tls = database_url.find("sslmode=require") != std::string::npos ||
                  database_url.find("sslmode=verify") != std::string::npos;
    b.set(CryptoComponent::database_tls,
          db_tls ? ComponentState::ready : ComponentState::not_configured,
          db_tls ? "PostgreSQL connection requires TLS"
                 : "PostgreSQL connection does not require TLS");
    b.set(CryptoComponent::vesko_legacy_probe, ComponentState::out_of_scope,
          "legacy probes run inside the Vesko");
    return std::move(b).build();
}

// Opens the default ACME account from ACME_EMAIL; start-up goes on without
// one whatever happens.
acme::SharedAcmeClientPtr open_default_acme(const config::Config& cfg, const db::PoolPtr& pool,
                                            const std::string& ca_passphrase,
                                            AcmeOutcome& outcome) {
    if (!cfg.acme_email) {
        logging::info(kTarget, "ACME not configured (set ACME_EMAIL to enable)");
        return nullptr;
    }
    logging::info(kTarget, "Initializing ACME client",
                  {{"email", *cfg.acme_email}, {"staging", cfg.acme_staging}});
    try {
        auto client =
            acme::open_default_account(*cfg.acme_email, cfg.acme_staging, pool, ca_passphrase);
        outcome = std::string();
        return std::make_shared<acme::SharedAcmeClient>(std::move(client));
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to initialize ACME client", {{"error", e.what()}});
        outcome = std::string(e.what());
        return nullptr;
    }
}

std::shared_ptr<boost::asio::ssl::context> ui_tls_context(http::TlsClientAuthMode mode,
                                                          const std::optional<std::string>& ca) {
    auto cert = config::env_nonempty("KORVANE_TLS_CERT");
    auto key = config::env_nonempty("KORVANE_TLS_KEY");
    if (!cert || !key) return nullptr;
    config::check_file_readable(*cert);
    config::check_file_readable(*key);
    return http::make_server_tls_context({*cert, *key, ca}, mode);
}

// The enrollment listener always serves TLS, with a certificate minted from
// the built-in CA for the advertised host names ("localhost" when none are).
std::shared_ptr<boost::asio::ssl::context> enrollment_tls_context(const AppState& state) {
    auto hosts = db::settings::resolve_advertised_hosts_with_source(*state.pool).hosts;
    auto profile = nats_bootstrap::enroll_server_profile(hosts);
    auto issued = core::with_context("mint the enrollment listener certificate", [&] {
        return state.ca->read([&](const auto& ca) { return ca.issue_from_profile(profile); });
    });
    try {
        ca::record_issued_certificate(*state.pool, issued);
    } catch (const std::exception& e) {
        logging::error(kTarget, "issued certificate not recorded in ca_certs",
                       {{"serial", issued.info.serial}, {"error", e.what()}});
    }
    std::string joined;
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    logging::info(kTarget, "Enrollment listener certificate minted from the built-in CA",
                  {{"hosts", joined}, {"serial", issued.info.serial}});
    return http::make_server_tls_context_from_memory(issued.cert_pem + issued.chain_pem,
                                                     issued.key_pem);
}

// Republishes the signed acceptance policy after binding changes and
// periodically, when both a NATS client and a signer exist.
void start_acceptance_policy_publisher(const AppStatePtr& state) {
    namespace ap = services::acceptance_policy;
    if (!state->nats) {
        logging::info(kTarget,
                      "Acceptance-policy NATS publisher disabled because Vesko NATS is not "
                      "configured");
        return;
    }
    if (!state->acceptance_policy_signer) {
        logging::info(kTarget,
                      "Acceptance-policy NATS publisher disabled because no signing key is "
                      "configured");
        return;
    }
    auto publisher = std::make_shared<ap::AcceptancePolicyPublisher>(
        state->pool, auth::spiffe::trust_domain(), state->acceptance_policy_signer,
        std::make_shared<ap::NatsAcceptancePolicyTransport>(state->nats));
    auto receiver = std::make_shared<core::Receiver<ap::BindingChangeEvent>>(
        ap::default_notifier().subscribe());
    std::thread([publisher, receiver] { publisher->run(std::move(*receiver)); }).detach();
    std::thread([publisher] { publisher->run_periodic(); }).detach();
    logging::info(kTarget,
                  "Acceptance-policy publisher enabled (binding-change + periodic republish)");
}

// The first enrollment builds on the policy the database stores instead of
// the whole fleet's again. Kept on its own thread once the Manage estate is
// built, so that the two do not hold their reads in memory at once; an
// enrollment or a build that comes first makes it moot.
void keep_stored_acceptance_policy(const AppStatePtr& state) {
    if (!state->acceptance_policy_signer) return;
    std::thread([state] {
        for (int i = 0; i < 600 && state->manage_estate && !state->manage_estate->ready(); ++i)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        try {
            services::acceptance_policy::keep_stored_build(*state->pool,
                                                           auth::spiffe::trust_domain(), "default");
        } catch (const std::exception& e) {
            logging::warn(kTarget, "acceptance policy: the stored build was not kept",
                          {{"error", core::outermost_message(e)}});
        }
    }).detach();
}

// What server mode needs settled before anything else is opened; refusals
// end the process with their ERROR line.
struct ListenerSettings {
    http::TlsClientAuthMode mode = http::TlsClientAuthMode::None;
    std::optional<std::string> client_ca;
    nats_transport::NatsSecurity nats_security;
};

// A credential path variable: absent when unset or not valid text.
std::optional<std::string> nats_path_env(const char* name) {
    auto v = config::env(name);
    if (v && !core::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// How the Vesko NATS connection is secured; a refusal ends start-up.
nats_transport::NatsSecurity resolve_nats_security(bool strict) {
    auto url = db::settings::resolve_ostrel_nats_url();
    if (!url) return nats_transport::NotConfigured{};
    auto ca = nats_path_env("KORVANE_VESKO_NATS_CA");
    auto cert = nats_path_env("KORVANE_VESKO_NATS_CLIENT_CERT");
    auto key = nats_path_env("KORVANE_VESKO_NATS_CLIENT_KEY");
    nats_transport::NatsSecurity sec;
    try {
        sec = nats_transport::resolve_security(url, ca, cert, key, strict);
    } catch (const nats_transport::NatsTransportError& e) {
        refuse("Vesko NATS security configuration is invalid", {{"error", e.what()}});
    }
    const auto shown = config::mask_url(*url);
    if (std::holds_alternative<nats_transport::MutualTls>(sec))
        logging::info(kTarget, "Vesko NATS: connecting with mTLS",
                      {{"url", shown}, {"client_cert", *cert}, {"ca", *ca}});
    else
        logging::warn(kTarget,
                      "Vesko NATS: connecting WITHOUT mTLS - set KORVANE_VESKO_NATS_CLIENT_CERT, "
                      "KORVANE_VESKO_NATS_CLIENT_KEY, KORVANE_VESKO_NATS_CA to enable client cert "
                      "auth (C3/C4 hardening)",
                      {{"url", shown}});
    return sec;
}

// A staleness threshold of 0 would disable every active Vesko, and one
// whose cut-off has no date would compare against nothing sensible.
void refuse_bad_staleness(const config::Config& cfg) {
    if (!cfg.agent_staleness_hours) return;
    if (*cfg.agent_staleness_hours == 0 ||
        !lifecycle::hours_before(std::chrono::system_clock::now(), *cfg.agent_staleness_hours))
        refuse("Invalid AGENT_STALENESS_HOURS value - must be a whole number of hours above 0",
               {{"value", std::to_string(*cfg.agent_staleness_hours)}});
}

ListenerSettings read_listener_settings(const cli::Args& args, bool strict) {
    ListenerSettings ls;

    // Client certificates on the UI and Vesko REST listeners.
    if (auto raw = config::env("KORVANE_TLS_CLIENT_AUTH")) {
        auto m = http::from_env_str(*raw);
        if (!m)
            refuse(
                "Invalid KORVANE_TLS_CLIENT_AUTH value - must be 'none', 'optional', or 'required'",
                {{"value", *raw}});
        ls.mode = *m;
    }
    ls.client_ca = config::env_nonempty("KORVANE_TLS_CA_CERT");
    if (ls.mode != http::TlsClientAuthMode::None && !ls.client_ca)
        refuse(
            "KORVANE_TLS_CA_CERT is required when KORVANE_TLS_CLIENT_AUTH is 'optional' or "
            "'required'");

    // The CA URL goes into every issued certificate as its CRL and OCSP pointers.
    if (!args.ca_url || args.ca_url->empty())
        refuse(
            "KORVANE_CA_URL (or --ca-url) is required: certificates issued by the built-in CA "
            "embed it as their CRL distribution point and OCSP responder (CDP/AIA)");
    if (args.ca_url->rfind("http://", 0) != 0 && args.ca_url->rfind("https://", 0) != 0)
        refuse("--ca-url must start with http:// or https:// (got " + *args.ca_url + ")");
    logging::info(kTarget, "CA URL configured: " + *args.ca_url +
                               " - certificates will include CDP/AIA extensions");
    if (!args.ca_passphrase)
        logging::warn(kTarget,
                      "Using default CA passphrase - set KORVANE_CA_KEY_PASSPHRASE for production");

    ls.nats_security = resolve_nats_security(strict);
    return ls;
}

// Runs the three listeners until one of them ends; that ends the process.
int serve(const cli::Parsed& parsed, const ListenerSettings& ls, AppStatePtr state) {
    const auto& args = parsed.args;
    const auto mode = ls.mode;
    const auto& client_ca = ls.client_ca;

    // The built-in CA: opened (first boot creates it), revocations loaded,
    // the first intermediate version recorded.
    auto ca = ca::open_builtin_ca(state->ca_dir, state->ca_passphrase, *state->pool, args.ca_url);
    ca::seed_intermediate_version(*state->pool, *ca);
    state->ca = ca;
    state->ca_client =
        std::make_shared<ca::EmbeddedCaClient>(state->ca_dir, state->ca_passphrase, ca);
    state->registration_authority = std::make_shared<const ca::RegistrationAuthority>(
        state->pool, ca->read([](const auto& c) { return c.order_key(); }));
    // A rotation cut short after its switch left the bundle behind.
    nats_ca_bundle::follow_ca(*state);
    // An enrollment answered just before the last stop may not have reached
    // the authorization file, whose rewrite follows the answer.
    // Each rewrite from here on is checked to reach nats-server.
    const auto reload_check =
        state->nats_server_conf_path ? nats_reload::watch(state->pool) : nullptr;
    if (state->nats_server_conf_path) {
        try {
            nats_acl::regenerate(*state->pool, *state->nats_server_conf_path);
        } catch (const std::exception& e) {
            logging::warn(
                kTarget, "NATS authorization file not rewritten at start",
                {{"path", *state->nats_server_conf_path}, {"error", core::outermost_message(e)}});
        }
    }

    try {
        state->acceptance_policy_signer =
            services::acceptance_policy::load_or_generate_acceptance_signer(*state->pool,
                                                                            state->ca_passphrase);
    } catch (const std::exception& e) {
        refuse("FATAL: acceptance-policy signer could not be provisioned", {{"error", e.what()}});
    }

    state->activity = activity::ActivityHub::create(state->pool, *state->dashboard);
    state->scan_budget = std::make_shared<agent::ScanBudget>();
    state->decision_budget = std::make_shared<agent::DecisionBudget>();
    // Who holds a host name. A failed look-up is a failure, not "no agent":
    // each caller has its own answer to it.
    state->find_agent_for_domain = db::break_glass::agent_lookup(state->pool);
    // The holder of a revoked certificate destroys its key.
    std::weak_ptr<AppState> weak_state = state;
    state->dispatch_revoke_cert = [weak_state](const std::string& agent_id,
                                               const std::string& serial,
                                               const std::string& key_path) {
        auto st = weak_state.lock();
        if (!st) throw core::Error("application state is gone");
        return services::commands::dispatch(
            *st, core::AgentId::stored(agent_id),
            services::commands::key_destruction_command(serial, key_path));
    };

    auto tls = ui_tls_context(mode, client_ca);
    state->auth_settings = std::make_shared<const auth::AuthSettings>(
        auth::AuthSettings::from_env(mode, tls != nullptr, client_ca.value_or("")));
    auto limiters = auth::limiters_from_env();
    state->login_limiter = limiters.login;
    state->live_streams = std::make_shared<auth::LiveStreams>();
    state->enrollment_limiter = limiters.enrollment;
    state->issuance_limiter = limiters.issuance;

    // Certificates recorded by other processes (nats-bootstrap) are known to
    // OCSP at once; started once nothing can refuse the start any more.
    ca::follow_issued_serials(state->pool->url(), ca);
    // While NATS is not reachable, serve OCSP, the CRL and health on the
    // Vesko REST address so the NATS server can staple OCSP.
    cold_boot::connect_vesko_nats(args.listen, args.vesko_rest_port, tls, state, ls.nats_security);
    start_acceptance_policy_publisher(state);
    // The backup loop opens the backup passphrase with the CA passphrase this
    // server was given, by option or environment alike.
    backup_scheduler::start(state, state->database_url, args.ca_passphrase);
    retention_scheduler::start(state);
    // The Manage estate is built on its own thread; pages are read afresh until it is.
    state->manage_estate =
        std::make_shared<api::ui::manage::EstateModel>(state->pool, state->clock);
    state->manage_estate->start();
    keep_stored_acceptance_policy(state);

    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    boost::asio::io_context io(static_cast<int>(cores));
    state->work = std::make_shared<boost::asio::thread_pool>(std::max<std::size_t>(8, 2 * cores));
    state->agent_work = std::make_shared<boost::asio::thread_pool>(std::max<std::size_t>(4, cores));
    auto& work = *state->work;
    // Connections run on one single-threaded context per core.
    http::IoThreads connections(cores);
    // Stored scans scored by older rules are re-scored in the background;
    // the listeners do not wait for it.
    std::thread([pool = state->pool] {
        try {
            if (const auto n = services::rescore::rescore_stored_scans(*pool))
                logging::info(kTarget, "re-scored stored scans", {{"scans", n}});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "re-scoring stored scans failed", {{"error", e.what()}});
        }
    }).detach();
    // Held until the process ends; without it the subscriptions would close.
    // Reports get threads and database connections of their own, so that a
    // burst of them never holds up the other messages or the HTTP routes.
    vesko_nats::IntakeOptions intake_options;
    intake_options.report_threads = std::clamp<std::size_t>(cores / 2, 2, 8);
    if (state->nats)
        intake_options.report_pool =
            db::Pool::connect(state->database_url, intake_options.report_threads);
    // What the intake held while the database was away is spooled beside
    // the CA folder, so that a stop loses none of it.
    intake_options.spool_dir = held_spool_dir(state->ca_dir);
    intake_options.csr_wait =
        config::test_shortened_period("KORVANE_TEST_CSR_WAIT_SECS", intake_options.csr_wait);
    const auto intake = vesko_nats::prepare(state, std::move(intake_options));
    // First what an earlier run held and spooled, written in the order it
    // came: its acknowledgements settle their commands before any pending
    // command is published again.
    if (intake) intake->replay_spool();
    // Commands still pending from before this start are published again
    // when their agents are next heard from.
    services::commands::note_undelivered(*state);
    if (intake) intake->subscribe();
    lifecycle::install_probe_readiness(state);
    vesko_connz::spawn(state);
    // AppState is complete: the lifecycle manager starts its loops, the
    // monitoring and verification ones among them.
    lifecycle::LoopIntervals intervals;
    intervals.convergence = services::replica::convergence_period();
    intervals.sweep =
        config::test_shortened_period("KORVANE_TEST_SWEEP_PERIOD_SECS", std::chrono::seconds(300));
    std::thread([state, intervals] { lifecycle::start(state, intervals); }).detach();

    std::mutex mu;
    std::condition_variable cv;
    std::optional<http::ListenerExit> ended;
    auto on_exit = [&](const http::ListenerExit& e) {
        std::lock_guard lock(mu);
        if (!ended) ended = e;
        cv.notify_all();
    };

    struct Spec {
        const char* name;
        std::uint16_t port;
        http::Router router;
        std::shared_ptr<boost::asio::ssl::context> tls;
        boost::asio::thread_pool* pool;
    };
    std::vector<Spec> specs;
    specs.push_back({"ui", args.ui_port, build_ui_router(state), tls, &work});
    specs.push_back({"vesko_rest", args.vesko_rest_port, build_vesko_rest_router(state), tls,
                     state->agent_work.get()});
    // Veskos enroll before they hold a certificate: never ask for one there.
    auto enroll_tls = enrollment_tls_context(*state);
    specs.push_back({"enroll", args.enroll_port, build_enroll_router(state), enroll_tls,
                     state->agent_work.get()});

    std::vector<http::ListenerHandle> handles;
    const auto caps = config::connection_caps(specs.size());
    logging::info(kTarget, "connection caps",
                  {{"per_listener", caps.per_listener},
                   {"per_client", caps.per_client},
                   {"body_budget_mib", caps.body_budget / (1024 * 1024)}});
    for (auto& s : specs) {
        auto acceptor =
            core::with_context(std::string("bind ") + s.name + " listener on " + args.listen + ":" +
                                   std::to_string(s.port),
                               [&] { return http::bind_listener(io, args.listen, s.port); });
        http::ListenerOptions opts;
        opts.name = s.name;
        opts.on_exit = on_exit;
        opts.connections = &connections;
        opts.max_connections = caps.per_listener;
        opts.max_connections_per_client = caps.per_client;
        opts.body_budget = caps.body_budget;
        opts.body_budget_per_client = caps.body_budget_per_client;
        // Sign-in and enrollment are read before anyone is known: they get
        // no more than their members need.
        opts.route_body_limits = {{"/api/auth/login", http::kSmallBodyLimit},
                                  {"/enroll", kEnrollBodyLimit}};
        logging::info(kTarget, "listening",
                      {{"listener", s.name},
                       {"addr", args.listen + ":" + std::to_string(s.port)},
                       {"tls", s.tls != nullptr}});
        handles.push_back(http::spawn_listener(io, std::move(acceptor),
                                               std::make_shared<http::Router>(std::move(s.router)),
                                               s.tls, *s.pool, opts));
    }

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&io] { http::run_io(io); });

    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended.has_value(); });
    auto e = *ended;
    lock.unlock();
    logging::error(kTarget, "listener task ended", {{"listener", e.name}, {"error", e.error}});
    logging::flush_held_lines();
    std::fflush(stdout);
    // No graceful shutdown: open transactions roll back when the process
    // ends; what the intake holds is already in its spool.
    std::cerr << "Error: " << e.name
              << " listener ended: " << (e.error.empty() ? "stopped" : e.error) << std::endl;
    std::_Exit(1);
}

std::string read_new_passphrase_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw core::Error("read new passphrase file " + path + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run(const cli::Parsed& parsed) {
    const auto& args = parsed.args;

    // The doctor reports a broken crypto set-up or database as check lines,
    // so it runs before start-up's own bring-up can refuse.
    if (parsed.command == cli::Command::doctor) {
        doctor::run_doctor(args, parsed.doctor.strict, parsed.doctor.apply_migrations, std::cout);
        return 0;
    }

    // Crypto posture first: the strict mode must hold before anything else runs.
    auto installation = crypto::installation::load_installation(
        args.installation ? std::optional<std::filesystem::path>(*args.installation)
                          : std::nullopt);
    auto runtime = crypto::bootstrap::bootstrap_crypto(installation);

    auto cfg = config::Config::from_env();
    if (auto removed = config::reject_removed_env()) throw core::Error(*removed);
    if (parsed.command == cli::Command::serve) {
        // Hooks and other programs of this user could read the secrets from
        // /proc/<pid>/environ or the process memory: they leave the
        // environment once read, and the process is not dumpable.
        enrollment::keep_app_secret();
        scoring::keep_verification_key();
        config::scrub_secret_env();
        // The connection caps are sized from the descriptors this process may hold.
        config::raise_descriptor_limit();
        if (::prctl(PR_SET_DUMPABLE, 0) != 0)
            logging::warn(kTarget, "could not make the process non-dumpable",
                          {{"error", std::strerror(errno)}});
        // A hook's descendants that left its session stay ours to kill and reap.
        if (!core::adopt_orphans())
            logging::warn(kTarget, "could not become the reaper of hooks' orphans",
                          {{"error", std::strerror(errno)}});
        // An earlier process killed mid-restore may have left a decrypted
        // database behind.
        db::backup::remove_stale_staging_dirs();
    }

    // The disaster-recovery path: only the file and the passphrase, no database.
    if (parsed.command == cli::Command::backup_encrypt_file ||
        parsed.command == cli::Command::backup_decrypt_file) {
        const char* pass = std::getenv("KORVANE_BACKUP_PASS");
        if (!pass || !*pass || !core::is_valid_utf8(pass))
            throw core::Error("KORVANE_BACKUP_PASS is required");
        const auto& f = parsed.backup_file;
        if (parsed.command == cli::Command::backup_encrypt_file)
            db::backup::encrypt_gzip_file_to_envelope(f.input, f.output, pass);
        else
            db::backup::decrypt_envelope_to_gzip_file(f.input, f.output, pass);
        std::cout << f.output << std::endl;
        return 0;
    }

    if (parsed.command == cli::Command::wait_db) {
        auto url = require_database_url(args);
        db::WaitDbOptions o;
        o.timeout = std::chrono::seconds(parsed.wait_db.timeout_secs);
        o.on_retry = [](int attempt, const std::string& error) {
            logging::info(kTarget, "database not ready yet",
                          {{"attempt", attempt}, {"error", error}});
        };
        int attempts = db::wait_db(url, o);
        logging::info(kTarget, "database is ready", {{"attempts", attempts}});
        return 0;
    }

    ListenerSettings listener_settings;
    if (parsed.command == cli::Command::serve) {
        listener_settings =
            read_listener_settings(args, runtime.mode() == crypto::CryptoMode::fips);
        refuse_bad_staleness(cfg);
    }

    auto database_url = require_database_url(args);
    logging::info(kTarget, "connecting to PostgreSQL", {{"url", config::mask_url(database_url)}});
    auto pool = db::connect(database_url);
    core::with_context("apply schema migrations", [&] { db::migrate(*pool); });

    // The default ACME account is opened before the posture is recorded, so
    // the posture tells whether it opened.
    acme::SharedAcmeClientPtr acme_default;
    AcmeOutcome acme_outcome;
    if (parsed.command == cli::Command::serve)
        acme_default = open_default_acme(cfg, pool, args.effective_ca_passphrase(), acme_outcome);
    auto posture = std::make_shared<const crypto::CryptoPosture>(
        complete_posture(runtime, database_url, acme_outcome));
    db::audit::insert_audit(*pool, "crypto_posture_started", std::string("system:korvane-ostrel"),
                            std::nullopt, posture->to_json().dump());
    logging::info(kTarget, "crypto posture",
                  {{"mode", crypto::to_string(posture->mode)},
                   {"openssl", posture->openssl_runtime_version}});

    auto hasher = auth::make_password_hasher(posture->strict());
    switch (parsed.command) {
        case cli::Command::serve:
            break;
        case cli::Command::create_admin:
            return auth::run_create_admin(*pool, *hasher, parsed.create_admin);
        case cli::Command::prepare_fips_password:
            return auth::run_prepare_fips_password(*pool, parsed.prepare_fips_password);
        case cli::Command::rotate_ca_passphrase: {
            auto next = read_new_passphrase_file(parsed.rotate_ca_passphrase.new_passphrase_file);
            ca::rotate::rotate_passphrase(*pool, args.ca_dir, args.effective_ca_passphrase(), next,
                                          parsed.rotate_ca_passphrase.allow_stranded,
                                          cli::development_ca_passphrase());
            std::cout << ca::rotate::kRotatedMessage << std::flush;
            return 0;
        }
        case cli::Command::nats_bootstrap: {
            const auto& nb = parsed.nats_bootstrap;
            try {
                nats_bootstrap::run(
                    *pool,
                    [&] {
                        return ca::open_builtin_ca(args.ca_dir, args.effective_ca_passphrase(),
                                                   *pool, args.ca_url);
                    },
                    args.effective_ca_passphrase(), cli::development_ca_passphrase(), args.ca_url,
                    {nb.tls_dir, nb.conf, nb.advertised_hosts});
            } catch (const std::exception& e) {
                std::cerr << "nats-bootstrap failed: " << e.what() << std::endl;
                throw Refusal{};
            }
            return 0;
        }
        case cli::Command::set_advertised_hosts: {
            // Refused like the Settings page refuses; nothing is stored then.
            const auto value =
                api::ui::settings::advertised_hosts_value(parsed.set_advertised_hosts.hosts);
            db::settings::upsert_setting(*pool, "advertised_hosts", value);
            std::cout << "advertised_hosts = " << value << std::endl;
            return 0;
        }
        case cli::Command::backup: {
            const auto config = db::backup::get_config(*pool);
            const auto passphrase = config.decrypt_passphrase(args.effective_ca_passphrase());
            if (!passphrase)
                throw core::Error("no backup passphrase configured - set one in Settings → Backup");
            const auto file = db::backup::execute_backup(database_url, config.backup_dir,
                                                         *passphrase, parsed.backup.label);
            std::cout << file.path << std::endl;
            return 0;
        }
        case cli::Command::mcp_token:
            return mcp::run_mcp_token(*pool, parsed.mcp_token, std::cout, std::cerr);
        default:
            throw core::Error("this subcommand is not available in this build yet");
    }
    if (posture->strict()) auth::refuse_strict_start_with_argon2_hashes(*pool);

    auto state = std::make_shared<AppState>();
    // The dashboard channel exists before anything that announces on it.
    state->dashboard = events::make_dashboard_channel();
    state->clock = core::system_clock();
    state->database_url = database_url;
    state->ca_dir = args.ca_dir;
    state->ca_passphrase = args.effective_ca_passphrase();
    state->ca_url = args.ca_url;
    state->enroll_port = args.enroll_port;
    state->internal_domains = cfg.internal_domains;
    state->break_glass_domains = cfg.break_glass_domains;
    state->break_glass_acme_fallback = cfg.break_glass_acme_fallback;
    state->nats_server_conf_path = cfg.nats_server_conf_path;
    state->nats_ca_path = nats_path_env("KORVANE_VESKO_NATS_CA");
    state->scan_interval_text = cfg.scan_interval;
    state->agent_staleness_hours = cfg.agent_staleness_hours;
    state->mcp = installation.mcp;
    state->pool = pool;
    state->posture = posture;
    state->password_hasher = hasher;
    state->acme_default = acme_default;
    state->acme_registry =
        std::make_shared<acme::AcmeClientRegistry>(pool, args.effective_ca_passphrase());
    acme::boot_warm_scan(*pool, args.effective_ca_passphrase());
    state->dns_provider = std::make_shared<dns_providers::DnsProviderSlot>();
    state->dns_provider->set(
        dns_providers::load_server_wide_provider(*pool, args.effective_ca_passphrase(), cfg));
    if (!cfg.nats_server_conf_path)
        logging::info(
            kTarget,
            "NATS ACL auto-provisioning disabled (set KORVANE_NATS_SERVER_CONF_PATH to enable "
            "automatic nats-server.conf regeneration on vesko enroll/decommission)");
    return serve(parsed, listener_settings, state);
}

}  // namespace

int main(int argc, char** argv) {
    // By default every thread that allocates gets an arena of its own, up to
    // eight a core, and what the Manage estate's build and page workers free
    // stays spread over theirs: at 50,000 endpoints a quarter of the resident
    // memory. Eight keep it together; set before any thread starts.
    // The allocator's own settings, when given, stand.
    if (!std::getenv("MALLOC_ARENA_MAX") && !std::getenv("GLIBC_TUNABLES")) mallopt(M_ARENA_MAX, 8);
    config::load_dotenv(".env");
    int exit_code = 0;
    auto parsed = cli::parse(argc, argv, exit_code);
    if (!parsed) return exit_code;
    logging::init();
    try {
        return run(*parsed);
    } catch (const Refusal& r) {
        std::fflush(stdout);
        return r.code;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
