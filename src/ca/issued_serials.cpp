#include "ca/issued_serials.hpp"

#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "ca/log.hpp"

namespace ca {

namespace {

class SerialReceiver : public pqxx::notification_receiver {
  public:
    SerialReceiver(pqxx::connection& c, const CaLock& ca)
        : pqxx::notification_receiver(c, kIssuedSerialChannel), ca_(ca) {}
    void operator()(const std::string& payload, int) override {
        ca_.read([&](const BuiltinCA& ca) { ca.learn_issued_serial(payload); });
    }

  private:
    const CaLock& ca_;
};

}  // namespace

void follow_issued_serials(std::string database_url, CaLockPtr ca) {
    std::thread([url = std::move(database_url), ca = std::move(ca)] {
        for (;;) {
            try {
                pqxx::connection conn(url);
                SerialReceiver receiver(conn, *ca);
                // Listening first: what is inserted during the read arrives after it.
                std::vector<std::string> serials;
                {
                    pqxx::nontransaction tx(conn);
                    for (const auto& r : tx.exec("SELECT serial FROM ca_certs"))
                        serials.push_back(r[0].as<std::string>());
                }
                ca->read([&](const BuiltinCA& c) { c.load_issued_serials(serials); });
                for (;;) conn.await_notification();
            } catch (const std::exception& e) {
                log::log_event(log::Level::warn,
                               "issued-serial listener lost its connection; retrying",
                               {{"error", e.what()}});
            }
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }).detach();
}

}  // namespace ca
