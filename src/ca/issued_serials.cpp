/*
 * Runs a detached background thread that feeds newly stored certificates to the shared CA. The
 * thread connects, subscribes, loads the full set with load_issued, then blocks for notifications
 * and passes the rows they name to learn_issued. SerialReceiver just queues serials, and the loop
 * drains that queue between waits. A standard exception drops the connection, and the cycle
 * restarts from the full load.
 */
#include "ca/issued_serials.hpp"

#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "ca/keystore.hpp"
#include "ca/log.hpp"

namespace ca {

namespace {

// Collects the notified serials; their certificates are read once the wait
// returns, as the connection serves no query inside it.
class SerialReceiver : public pqxx::notification_receiver {
  public:
    explicit SerialReceiver(pqxx::connection& c)
        : pqxx::notification_receiver(c, kIssuedSerialChannel) {}
    void operator()(const std::string& payload, int) override { serials.push_back(payload); }
    std::vector<std::string> serials;
};

}  // namespace

void follow_issued_serials(std::string database_url, CaLockPtr ca) {
    std::thread([url = std::move(database_url), ca = std::move(ca)] {
        for (;;) {
            try {
                pqxx::connection conn(url);
                // Declared after conn, so it is destroyed, and unregistered, while the connection
                // still exists.
                SerialReceiver receiver(conn);
                // Listening first: what is inserted during the read arrives after it.
                std::vector<keystore::CaCertPemRow> rows;
                {
                    // Scoped so that it ends before the wait: a connection holds one transaction
                    // at a time, and notifications are not delivered while one is open.
                    pqxx::nontransaction tx(conn);
                    rows = keystore::list_ca_cert_pems(tx);
                }
                ca->read([&](const BuiltinCA& c) { c.load_issued(rows); });
                for (;;) {
                    conn.await_notification();
                    auto serials = std::move(receiver.serials);
                    receiver.serials.clear();
                    for (const auto& serial : serials) {
                        pqxx::nontransaction tx(conn);
                        const auto found = tx.exec_params(
                            "SELECT serial, cert_pem FROM ca_certs WHERE canonical_serial(serial) "
                            "= canonical_serial($1)",
                            serial);
                        // No match teaches nothing; several spellings of one number are each
                        // passed on.
                        for (const auto& r : found) {
                            const keystore::CaCertPemRow row{
                                r[0].as<std::string>(),
                                r[1].is_null() ? "" : r[1].as<std::string>()};
                            ca->read([&](const BuiltinCA& c) { c.learn_issued(row); });
                        }
                    }
                }
            } catch (const std::exception& e) {
                log::log_event(log::Level::warn,
                               "issued-serial listener lost its connection; retrying",
                               {{"error", e.what()}});
            }
            // Reached only after an exception, since the inner loop has no other exit.
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }).detach();
}

}  // namespace ca
