/*
 * Holds the calling thread in a connect-and-retry loop while a temporary HTTP listener, on its own
 * io thread and a two-thread work pool, answers at the address given. Once a connection stands,
 * the client goes into state->nats and the listener is torn down, which leaves the address to the
 * real REST listener. The io context, pool and thread are locals of the one function here, so they
 * must be stopped and joined before it returns.
 */
#include "app/cold_boot.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/bootstrap_ca.hpp"
#include "core/logging.hpp"
#include "db/settings/settings.hpp"
#include "http/server.hpp"
#include "nats/client.hpp"
#include "runtime/config.hpp"

namespace cold_boot {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::cold_boot";

}  // namespace

void connect_vesko_nats(const std::string& listen, std::uint16_t vesko_rest_port,
                        std::shared_ptr<boost::asio::ssl::context> tls, const AppStatePtr& state,
                        const nats_transport::NatsSecurity& security) {
    auto url = db::settings::resolve_ostrel_nats_url();
    // Without a URL nothing is bound or started, and state->nats is left as it was.
    if (!url) {
        logging::info(
            kTarget,
            "Vesko NATS not configured (set KORVANE_VESKO_NATS_URL to the address this "
            "Ostrel dials its NATS server on; Settings \u2192 Vesko NATS URL is what Veskos "
            "dial)");
        return;
    }

    boost::asio::io_context io(1);
    boost::asio::thread_pool work(2);
    auto acceptor = http::bind_listener(io, listen, vesko_rest_port);
    std::string addr = listen + ":" + std::to_string(vesko_rest_port);
    logging::info(kTarget,
                  "Cold-boot: serving OCSP/CRL/health so NATS can staple before the Ostrel "
                  "requires it",
                  {{"addr", addr}});
    auto boot_state = std::make_shared<const bootstrap_ca::BootstrapCaState>(
        bootstrap_ca::BootstrapCaState{state->ca, state->ca_client});
    http::ListenerOptions opts;
    opts.name = "cold_boot";
    const auto caps = config::connection_caps(1);
    opts.max_connections = caps.per_listener;
    opts.max_connections_per_client = caps.per_client;
    auto listener = http::spawn_listener(
        io, std::move(acceptor), std::make_shared<http::Router>(bootstrap_ca::router(boot_state)),
        tls, work, opts);
    // The calling thread is about to block in connect and in the sleeps between attempts, so the
    // listener needs a thread of its own to answer meanwhile.
    std::thread io_thread([&io] { http::run_io(io); });

    // A NATS URL may carry a user and password; the log shows neither.
    const std::string shown_url = config::mask_url(*url);
    nats::ConnectOptions options;
    options.url = *url;
    // shown_url is captured by value because the client, and this callback with it, outlives the
    // function's locals.
    options.on_event = [shown_url](nats::Event e, const std::string& detail) {
        logging::Fields fields = {
            {"url", shown_url}, {"event", nats::to_string(e)}, {"detail", detail}};
        if (e == nats::Event::reconnected)
            logging::info(kTarget, "Vesko NATS reconnected", fields);
        else
            logging::warn(kTarget, "Vesko NATS connection event", fields);
    };
    options = nats_transport::apply_security(std::move(options), security);
    // The waits run 1, 2, 4, 8 and then 15 seconds, so the sixth attempt comes after 30 seconds of
    // waiting.
    std::chrono::nanoseconds delay = std::chrono::seconds(1);
    std::shared_ptr<nats::Client> client;
    for (;;) {
        std::string error;
        try {
            client = nats::Client::connect(options);
            break;
        } catch (const std::exception& e) {
            error = e.what();
        }
        logging::error(
            kTarget,
            "Vesko NATS connect failed - veskos will not receive commands; retrying "
            "(bootstrap OCSP endpoint stays up so NATS can staple)",
            {{"url", shown_url},
             {"error", error},
             {"retry_in_secs", std::chrono::duration_cast<std::chrono::seconds>(delay).count()}});
        std::this_thread::sleep_for(delay);
        delay = bootstrap_ca::next_vesko_nats_backoff(delay);
    }
    logging::info(kTarget, "Connected to NATS for Vesko\u2194Ostrel channel", {{"url", shown_url}});
    state->nats = std::move(client);

    // The order matters: the listener ends while the io thread still runs its handlers, then the
    // loop is stopped and its thread joined, since destroying a joinable std::thread ends the
    // process. The pool is joined last, when the io thread can post nothing more to it.
    listener.abort();
    (void)listener.wait();
    io.stop();
    io_thread.join();
    work.join();
    logging::info(kTarget,
                  "Cold-boot: bootstrap OCSP/CRL listener stopped; real vesko REST listener will "
                  "bind");
}

}  // namespace cold_boot
