#pragma once
// What a Vesko sent that could not be written because the database was
// away, held in memory and written once it is back: reports,
// acknowledgements, and the records the CSR road keeps after it answered.
//
// A Vesko sends each report and acknowledgement once and hears nothing
// back, so one lost to an outage is lost for good. While the database is
// unavailable (a write failed and the database does not answer), they are
// held in arrival order, later ones behind earlier ones whatever their
// kind, and one thread writes them in that order once the database answers
// again: an install's acknowledgement is written before the report that
// shows its certificate served. The hold is bounded by count and bytes:
// beyond either, the oldest goes (one WARN per outage).
//
// Threading: run() and keep() are called from the intake's threads (the
// report executor, the work pool); the writer thread is the object's own
// and is joined by the destructor.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/base/pool.hpp"
#include "nats/client.hpp"

namespace vesko_nats {

struct HeldReportLimits {
    std::size_t count = 1000;
    std::size_t bytes = 64 * 1024 * 1024;
    // How often the database is asked again while messages are held.
    std::chrono::milliseconds retry{1000};
};

class HeldReports {
  public:
    using Write = std::function<void(const nats::Message&)>;
    // `pools` are those the writes use (the first is asked whether the
    // database answers); `write` writes one message.
    HeldReports(std::vector<db::PoolPtr> pools, HeldReportLimits limits, Write write);
    HeldReports(db::PoolPtr pool, HeldReportLimits limits, Write write);
    ~HeldReports();
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;

    // Writes the message, or holds it while earlier ones are held or when
    // it fails with the database away. Any other failure passes on.
    void run(nats::Message msg);
    // The same for records that go with a message already answered;
    // `what` names them in logs.
    void keep(std::string what, std::function<void()> work);

    std::size_t held() const;

  private:
    struct Held {
        nats::Message msg;  // its subject names the work in logs
        std::function<void()> work;
        std::size_t size() const { return msg.subject.size() + msg.data.size(); }
    };
    bool database_answers();
    std::uint64_t connect_failures() const;
    void submit(Held item);
    // False when the work met the database away (it is to be held).
    bool write_or_hold(const Held& item);
    void hold(std::unique_lock<std::mutex>& lock, Held item);
    void write_held();

    std::vector<db::PoolPtr> pools_;
    HeldReportLimits limits_;
    Write write_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Held> queue_;
    std::size_t bytes_ = 0;
    bool writing_ = false;  // the writer has taken a held item
    bool warned_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace vesko_nats
