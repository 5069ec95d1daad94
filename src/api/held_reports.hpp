#pragma once
// What a Vesko sent that could not be written because the database was
// away, held and written once it is back: reports, acknowledgements,
// verification decisions, policy status, CSR requests and the records the
// CSR road keeps after it answered.
//
// A Vesko sends each message once and hears nothing back, so one lost to
// an outage is lost for good. While the database is unavailable (a write
// failed and the database does not answer), messages are held in arrival
// order, later ones behind earlier ones whatever their kind, and one thread
// writes them in that order once the database answers again: an install's
// acknowledgement is written before the report that shows its certificate
// served.
//
// Two bounds, by count and bytes: one for reports, one for everything else.
// A report repeats every cycle, the rest is sent once, so reports never
// take the others' room: past the report bound an agent's older report goes
// first where a newer one of the same agent is held, else the oldest
// report. Past the other bound the oldest of the agent that holds the most
// of them goes, each named in a WARN (agent, command).
//
// With a spool folder each held item is also written there as it is held
// and removed once written or dropped, so a stopped or killed process
// leaves them for the next start, which replays them in order before
// anything else is taken.
//
// A CSR request waits only as long as its agent does: past its deadline it
// is answered by `expire` instead of being run.
//
// Threading: run(), request() and keep() are called from the intake's
// threads (the report executor, the work pool); the writer thread is the
// object's own and is joined by the destructor, which leaves what is still
// held in the spool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/held_spool.hpp"
#include "db/base/pool.hpp"
#include "nats/client.hpp"

namespace vesko_nats {

struct HeldReportLimits {
    // Reports.
    std::size_t count = 1000;
    std::size_t bytes = 64 * 1024 * 1024;
    // Acknowledgements, CSR requests and records, verification decisions
    // and policy status.
    std::size_t kept_count = 20000;
    std::size_t kept_bytes = 32 * 1024 * 1024;
    // How often the database is asked again while messages are held.
    std::chrono::milliseconds retry{1000};
};

class HeldReports {
  public:
    struct Handlers {
        // Writes one message.
        std::function<void(const nats::Message&)> write;
        // Writes one of the CSR road's records (`what` names it in logs).
        std::function<void(const std::string& what, const std::string& data)> record;
        // Answers a request whose wait ran out.
        std::function<void(const nats::Message&)> expire;
    };
    // Whether the database answers now, and how many connections to it
    // could not be opened so far.
    struct Probe {
        std::function<bool()> answers;
        std::function<std::uint64_t()> connect_failures;
    };
    // `pools` are those the writes use (the first is asked whether the
    // database answers).
    HeldReports(std::vector<db::PoolPtr> pools, HeldReportLimits limits, Handlers handlers,
                std::filesystem::path spool = {});
    HeldReports(Probe probe, HeldReportLimits limits, Handlers handlers,
                std::filesystem::path spool = {});
    ~HeldReports();
    HeldReports(const HeldReports&) = delete;
    HeldReports& operator=(const HeldReports&) = delete;

    // Writes the message, or holds it while earlier ones are held or when
    // it fails with the database away. Any other failure passes on.
    void run(nats::Message msg);
    // The same for a request the work answers: held only when the work
    // throws with the database away, and answered by `expire` instead once
    // `deadline` has passed.
    void request(nats::Message msg, std::chrono::system_clock::time_point deadline);
    // The same for a record that goes with a message already answered.
    void keep(std::string what, std::string data);

    // Reads back what an earlier process spooled and writes it, in order,
    // on the calling thread; what meets the database away stays held.
    // Nothing else is taken meanwhile.
    struct Replayed {
        std::size_t read = 0;
        std::size_t written = 0;
        std::size_t held = 0;
    };
    Replayed replay_spool();

    std::size_t held() const;

  private:
    struct Held {
        nats::Message msg;  // a record's subject names it in logs
        bool record = false;
        bool exact = false;  // held only when the work throws
        bool report = false;
        std::optional<std::chrono::system_clock::time_point> deadline;
        std::uint64_t spooled = 0;
        std::size_t size() const { return msg.subject.size() + msg.data.size(); }
    };
    static Held make(nats::Message msg);
    bool database_answers();
    std::uint64_t connect_failures();
    void submit(Held item);
    // False when the work met the database away (it is to be held).
    bool write_or_hold(const Held& item);
    void hold(std::unique_lock<std::mutex>& lock, Held item);
    void push(Held item);
    void count(const Held& item, bool add);
    void drop_report();
    static std::string agent_of(const Held& item);
    void drop_kept();
    // Takes out the requests whose wait ran out and answers them.
    void expire_due(std::unique_lock<std::mutex>& lock);
    // Writes held items in order while the database answers; false when it
    // went away again.
    bool drain(std::unique_lock<std::mutex>& lock);
    void done(std::unique_lock<std::mutex>& lock);
    void write_held();

    Probe probe_;
    HeldReportLimits limits_;
    Handlers handlers_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    HeldSpool spool_;
    std::deque<Held> queue_;
    std::size_t report_count_ = 0, report_bytes_ = 0;
    std::size_t kept_count_ = 0, kept_bytes_ = 0;
    std::unordered_map<std::string, std::size_t> reports_of_;  // held reports per agent
    std::set<std::string> warned_agents_;                      // this outage
    std::size_t written_ = 0, dropped_ = 0;                    // this outage
    bool writing_ = false;                                     // the writer has taken a held item
    bool replaying_ = false;                                   // replay_spool() runs
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace vesko_nats
