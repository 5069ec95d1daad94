#pragma once
// Webhook sending apart from the lifecycle sweep. Each pass hands every
// receiver (URL) that has due rows, is not backed off and has no worker of
// its own running to a new worker thread, in turn (the one attempted longest
// ago first), which sends that receiver's rows one at a time, in order, and
// ends at the receiver's first failed attempt (the receiver then waits as a
// whole before a later pass takes it again). A pass never waits for a
// receiver, so a receiver that never answers holds only its own rows, and
// its worker for one time-out.
//
// Threads: run_pass is called from one loop thread; workers run on threads
// of their own; the sender's destructor waits for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "notifications/webhook_delivery.hpp"

namespace notifications {

// How often the process's sender looks for due rows.
inline constexpr std::chrono::seconds kWebhookPassPeriod{5};

class WebhookSender {
  public:
    WebhookSender(db::Pool& pool, std::string ca_passphrase, DeliveryOptions options = {});
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    // Starts a worker for each idle receiver with due rows (at most
    // kWebhookReceiversAtOnce running); returns how many it started. Logs
    // every failure; never throws.
    std::size_t run_pass();
    // Waits until no worker runs.
    void wait_idle();

  private:
    struct Shared {
        std::mutex mu;
        std::condition_variable idle;
        std::set<std::string> busy;  // receivers with a worker running
    };
    db::Pool& pool_;
    std::string ca_passphrase_;
    DeliveryOptions options_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace notifications
