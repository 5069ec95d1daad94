#pragma once
// Reports that could not be written because the database was away, held in
// memory and written once it is back.
//
// A Vesko sends each report once and hears nothing back, so a report lost
// to an outage is lost for good. While the database is unavailable (a
// report failed and the database does not answer), reports are held in
// arrival order, later ones behind earlier ones, and one thread writes them
// in that order once the database answers again. The hold is bounded by
// count and bytes: beyond either, the oldest report goes (one WARN per
// outage).
//
// Threading: run() is called from the report executor's threads; the
// writer thread is the object's own and is joined by the destructor.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "db/base/pool.hpp"
#include "nats/client.hpp"

namespace vesko_nats {

struct HeldReportLimits {
    std::size_t count = 1000;
    std::size_t bytes = 64 * 1024 * 1024;
    // How often the database is asked again while reports are held.
    std::chrono::milliseconds retry{1000};
};

class HeldReports {
  public:
    using Write = std::function<void(const nats::Message&)>;
    HeldReports(db::PoolPtr pool, HeldReportLimits limits, Write write);
    ~HeldReports();
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;

    // Writes the report, or holds it while earlier reports are held or when
    // it fails with the database away. Any other failure passes on.
    void run(nats::Message msg);

    std::size_t held() const;

  private:
    bool database_answers();
    // False when the report met the database away (it is to be held).
    bool write_or_hold(const nats::Message& msg);
    void hold(std::unique_lock<std::mutex>& lock, nats::Message msg);
    void write_held();

    db::PoolPtr pool_;
    HeldReportLimits limits_;
    Write write_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<nats::Message> queue_;
    std::size_t bytes_ = 0;
    bool writing_ = false;  // the writer has taken a held report
    bool warned_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace vesko_nats
