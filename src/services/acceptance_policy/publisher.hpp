#pragma once
// Publishing the signed acceptance policy: the process-wide binding-change
// notifier, the subject, the periodic jitter, the NATS transport, and the
// publisher with its two loops (after binding changes, debounced by a fixed
// window from the first event; and periodically).
//
// Threading: the loops block their own threads (start them detached); the
// publisher and the notifier may be used from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/broadcast.hpp"
#include "db/base/pool.hpp"
#include "services/acceptance_policy/generator.hpp"

namespace nats {
class Client;
}

namespace services::acceptance_policy {

struct BindingChangeEvent {
    std::string tenant_id;
    std::string fleet_scope;
    auto operator<=>(const BindingChangeEvent&) const = default;
};

class BindingChangeNotifier {
  public:
    // Capacity rounded up to a power of two.
    explicit BindingChangeNotifier(std::size_t capacity);
    core::Receiver<BindingChangeEvent> subscribe();
    // The number of receivers that will see it; none when nobody listens
    // (the event is dropped).
    std::optional<std::size_t> notify(const std::string& tenant_id, const std::string& fleet_scope);

  private:
    core::Broadcast<BindingChangeEvent> channel_;
};

// The process-wide notifier (capacity 256), made on first use.
BindingChangeNotifier& default_notifier();

// "ca.acceptance-policy.fleet.{tenant}.{scope}.updated".
std::string acceptance_policy_subject(const std::string& tenant_id, const std::string& fleet_scope);
// 0 to period/5 whole milliseconds, both ends included.
std::chrono::milliseconds republish_jitter(std::chrono::milliseconds period);

class AcceptancePolicyTransport {
  public:
    virtual ~AcceptancePolicyTransport() = default;
    virtual void publish_acceptance_policy(const std::string& subject, std::string_view payload) = 0;
};

class NatsAcceptancePolicyTransport final : public AcceptancePolicyTransport {
  public:
    explicit NatsAcceptancePolicyTransport(std::shared_ptr<nats::Client> client)
        : client_(std::move(client)) {}
    void publish_acceptance_policy(const std::string& subject, std::string_view payload) override;

  private:
    std::shared_ptr<nats::Client> client_;
};

class AcceptancePolicyPublisher {
  public:
    static constexpr std::chrono::seconds kDebounceWindow{5};
    static constexpr std::chrono::seconds kRepublishPeriod{600};

    AcceptancePolicyPublisher(db::PoolPtr pool, std::string trust_domain,
                              std::shared_ptr<const SigningKeyService> signer,
                              std::shared_ptr<AcceptancePolicyTransport> transport,
                              std::chrono::milliseconds debounce_window = kDebounceWindow);

    // Counts the active bindings, builds and stores an envelope, audits the
    // orphan set when it changed, publishes, audits the publication.
    wire_ap::Envelope publish_once(const std::string& tenant_id, const std::string& fleet_scope);
    // Until the notifier's channel closes.
    void run(core::Receiver<BindingChangeEvent> receiver);
    // Forever: sleep period + jitter, then publish_once.
    void run_periodic_every(const std::string& tenant_id, const std::string& fleet_scope,
                            std::chrono::milliseconds period);
    void run_periodic();
    void audit_orphan_set_if_changed(const std::vector<OrphanBinding>& orphans);

  private:
    db::PoolPtr pool_;
    std::string trust_domain_;
    std::shared_ptr<const SigningKeyService> signer_;
    std::shared_ptr<AcceptancePolicyTransport> transport_;
    std::chrono::milliseconds debounce_;
    struct OrphanState {
        std::mutex mu;
        std::optional<std::set<std::string>> audited;
    };
    std::shared_ptr<OrphanState> orphan_audit_state_ = std::make_shared<OrphanState>();
};

}  // namespace services::acceptance_policy
