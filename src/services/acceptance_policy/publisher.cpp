/*
 * Turns binding changes and a timer into signed envelopes handed to a transport. A change goes
 * through the notifier's channel to `run`, which collects a batch and calls `publish_once` for
 * each distinct tenant and scope in it, while `run_periodic_every` calls the same method on a
 * timer. In `publish_once` a throw at one step skips the steps after it, and both loops log the
 * exception and carry on. The last audited orphan set outlives a single publication and is guarded
 * by a mutex, since both loops may reach it.
 */
#include "services/acceptance_policy/publisher.hpp"

#include <thread>

#include <openssl/rand.h>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/auth/audit.hpp"
#include "nats/client.hpp"

namespace services::acceptance_policy {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::acceptance_policy_publisher";
constexpr const char* kActor = "system:acceptance_policy_publisher";

// Doubles from 1 until `n` is reached: 200 gives 256, an exact power such as 256 stays as it is,
// and 0 gives 1.
std::size_t round_up_pow2(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

BindingChangeNotifier::BindingChangeNotifier(std::size_t capacity)
    : channel_(round_up_pow2(capacity)) {}

core::Receiver<BindingChangeEvent> BindingChangeNotifier::subscribe() {
    return channel_.subscribe();
}

std::optional<std::size_t> BindingChangeNotifier::notify(const std::string& tenant_id,
                                                         const std::string& fleet_scope) {
    auto n = channel_.send({tenant_id, fleet_scope});
    // Zero receivers becomes an empty optional, so a caller that gets a number knows it is at
    // least 1.
    if (n == 0) return std::nullopt;
    return n;
}

BindingChangeNotifier& default_notifier() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static BindingChangeNotifier notifier(256);
    return notifier;
}

std::string acceptance_policy_subject(const std::string& tenant_id,
                                      const std::string& fleet_scope) {
    return "ca.acceptance-policy.fleet." + tenant_id + "." + fleet_scope + ".updated";
}

std::chrono::milliseconds republish_jitter(std::chrono::milliseconds period) {
    // Integer division: a period of 600000 ms gives a maximum of 120000 ms, and one under 5 ms
    // gives 0 and so no jitter.
    const auto max = static_cast<std::uint64_t>(period.count()) / 5;
    if (max == 0) return std::chrono::milliseconds(0);
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        throw core::Error("OpenSSL rand_bytes should not fail");
    // The `+ 1` makes the maximum itself reachable: with 120000 the remainder is taken by 120001
    // and runs from 0 to 120000.
    return std::chrono::milliseconds(static_cast<std::int64_t>(r % (max + 1)));
}

void NatsAcceptancePolicyTransport::publish_acceptance_policy(const std::string& subject,
                                                              std::string_view payload) {
    core::with_context("publish acceptance policy on " + subject,
                       [&] { client_->publish(subject, payload); });
}

AcceptancePolicyPublisher::AcceptancePolicyPublisher(
    db::PoolPtr pool, std::string trust_domain, std::shared_ptr<const SigningKeyService> signer,
    std::shared_ptr<AcceptancePolicyTransport> transport, std::chrono::milliseconds debounce)
    : pool_(std::move(pool)),
      trust_domain_(std::move(trust_domain)),
      signer_(std::move(signer)),
      transport_(std::move(transport)),
      debounce_(debounce) {}

// Compares binding ids only, as a set, so order and duplicates don't count as a change. A
// non-empty changed set is audited in full, not just its new members. An empty one gets a
// "cleared" row only if the last recorded set had members, so a first call without orphans writes
// nothing but still records the empty set.
void AcceptancePolicyPublisher::audit_orphan_set_if_changed(
    const std::vector<OrphanBinding>& orphans) {
    std::set<std::string> current;
    for (const auto& o : orphans) current.insert(o.binding_id);
    bool stored_nonempty = false;
    {
        // The lock covers just the comparison and is released before the database writes, so a
        // slow insert doesn't block other callers.
        std::lock_guard lock(orphan_audit_state_->mu);
        const auto& stored = orphan_audit_state_->audited;
        if (stored && *stored == current) return;
        stored_nonempty = stored && !stored->empty();
    }
    if (!orphans.empty())
        emit_orphan_audits(*pool_, orphans);
    else if (stored_nonempty)
        db::audit::insert_audit(*pool_, "acceptance_policy_orphans_cleared", std::string(kActor),
                                std::nullopt,
                                std::string("acceptance-policy orphan-binding set is now empty; "
                                            "all previously orphaned bindings were resolved or "
                                            "removed"));
    // Recorded only after the audit calls have returned. If one throws, the old set stays and the
    // next call with the same orphans audits them again.
    std::lock_guard lock(orphan_audit_state_->mu);
    orphan_audit_state_->audited = std::move(current);
}

wire_ap::Envelope AcceptancePolicyPublisher::publish_once(const std::string& tenant_id,
                                                          const std::string& fleet_scope) {
    // Counts every active binding in the table, with no filter on tenant or scope, and before the
    // build. The number goes only into the audit detail.
    const auto binding_count =
        core::with_context("COUNT active bindings for acceptance_policy_published audit", [&] {
            return pool_->autocommit([](pqxx::nontransaction& tx) {
                return tx.exec("SELECT COUNT(*) AS count FROM public.bindings WHERE status = "
                               "'active'")[0][0]
                    .as<std::int64_t>();
            });
        });
    auto [envelope, orphans] =
        build_and_persist_current_envelope_with_orphans(*pool_, *signer_, trust_domain_, fleet_scope);
    audit_orphan_set_if_changed(orphans);
    const auto payload =
        core::with_context("serialize Envelope for NATS", [&] { return wire_ap::write(envelope); });
    // The envelope has already been persisted here. If the transport throws, no
    // `acceptance_policy_published` row is written, so that row always follows a send that
    // returned normally.
    transport_->publish_acceptance_policy(acceptance_policy_subject(tenant_id, fleet_scope), payload);
    nlohmann::ordered_json detail;
    detail["affected_resource_count"] = envelope.policies.size();
    detail["binding_count"] = binding_count;
    detail["generated_at"] = wire::format_rfc3339(envelope.generated_at);
    detail["signing_key_id"] = envelope.signature.kid;
    detail["version"] = envelope.version;
    db::audit::insert_audit(*pool_, "acceptance_policy_published", std::string(kActor),
                            envelope.fleet_scope, detail.dump());
    return envelope;
}

void AcceptancePolicyPublisher::run(core::Receiver<BindingChangeEvent> rx) {
    // Published when the receiver lagged: the skipped events can't be read any more, so their own
    // tenants and scopes are unknown.
    const BindingChangeEvent fallback{"default", "default"};
    for (;;) {
        // Being a set, it merges repeats: ten changes to one scope within the window lead to one
        // publication.
        std::set<BindingChangeEvent> pending;
        auto first = rx.recv();
        if (first.status == core::RecvStatus::closed) return;
        if (first.status == core::RecvStatus::lagged) {
            logging::warn(kTarget, "acceptance_policy_publisher: binding-change receiver lagged",
                          {{"skipped", first.missed}});
            pending.insert(fallback);
        } else if (first.value) {
            pending.insert(*first.value);
        }
        // A fixed window from the first event; later events do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + debounce_;
        bool closed = false;
        while (!closed) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // Waits only for what is left of the window: with a 5 s debounce and an event handled
            // at 3 s, the next wait is at most 2 s.
            auto r = rx.recv(deadline - now);
            switch (r.status) {
                case core::RecvStatus::value:
                    pending.insert(*r.value);
                    break;
                case core::RecvStatus::lagged:
                    logging::warn(
                        kTarget,
                        "acceptance_policy_publisher: binding-change receiver lagged during "
                        "debounce",
                        {{"skipped", r.missed}});
                    pending.insert(fallback);
                    break;
                case core::RecvStatus::closed:
                    // Ends the window early but not the method: what is already pending is still
                    // published below before the loop returns.
                    closed = true;
                    break;
                case core::RecvStatus::empty:
                    // Nothing arrived in time; the deadline check at the top of the loop decides
                    // whether the window is over.
                    break;
            }
        }
        for (const auto& ev : pending) {
            // Caught per event, so one failing scope doesn't keep the others from being published.
            // The failed event isn't put back; its scope waits for a later change or a periodic
            // run.
            try {
                publish_once(ev.tenant_id, ev.fleet_scope);
            } catch (const std::exception& e) {
                logging::error(kTarget, "acceptance_policy_publisher: publish failed",
                               {{"tenant_id", ev.tenant_id},
                                {"fleet_scope", ev.fleet_scope},
                                {"error", core::outermost_message(e)}});
            }
        }
        if (closed) return;
    }
}

void AcceptancePolicyPublisher::run_periodic_every(const std::string& tenant_id,
                                                   const std::string& fleet_scope,
                                                   std::chrono::milliseconds period) {
    for (;;) {
        // Sleeps before the first publication too, and draws new jitter each round: a 600 s period
        // gives waits of 600 to 720 s, so that several processes drift apart instead of publishing
        // together.
        std::this_thread::sleep_for(period + republish_jitter(period));
        try {
            publish_once(tenant_id, fleet_scope);
        } catch (const std::exception& e) {
            logging::error(kTarget,
                           "acceptance_policy_publisher: periodic republish failed (will retry "
                           "next tick)",
                           {{"tenant_id", tenant_id},
                            {"fleet_scope", fleet_scope},
                            {"error", core::outermost_message(e)}});
        }
    }
}

void AcceptancePolicyPublisher::run_periodic() {
    run_periodic_every("default", "default", kRepublishPeriod);
}

}  // namespace services::acceptance_policy
