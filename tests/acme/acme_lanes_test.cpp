// The ACME DNS-01 lanes through the real CSR road: a simulated Vesko sends
// its CSR as a NATS request; the Ostrel orders from pebble, publishing
// through a fake Cloudflare into two mock DNS servers (its own view and the
// CA's), and answers on the reply subject.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "acme/fakes.hpp"
#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "crypto/keys.hpp"
#include "db/base/store_support.hpp"
#include "dns_providers/cloudflare.hpp"
#include "dns_providers/resolve.hpp"
#include "support/csr.hpp"
#include "support/csr_intake.hpp"
#include "support/feed_state.hpp"
#include "support/pebble.hpp"
#include "support/pebble_orders.hpp"
#include "support/scoped_env.hpp"
#include "support/store_test.hpp"

namespace {

constexpr const char* kPass = "acme lanes test passphrase";

// A provider whose health check waits until the test lets it go, then
// refuses: an order parked inside its account's lock.
class ParkedProvider : public dns_providers::DnsProvider {
  public:
    // Works for one order only: a second call would set `entered_` again, and a promise throws
    // when its value is set twice.
    void health_check() const override {
        entered_.set_value();
        released_.wait();
        throw std::runtime_error("released by the test");
    }
    void set_txt_records(const std::string&, const std::vector<std::string>&) const override {}
    void clear_txt_record(const std::string&, const std::string&) const override {}
    void wait_entered() const { entered_future_.wait(); }
    // Runs twice in a passing test, once by hand and once from the test's scope guard. `call_once`
    // makes the second call a no-op; without it `set_value` would throw inside a destructor and
    // end the process.
    void release() const {
        std::call_once(once_, [this] { release_.set_value(); });
    }

  private:
    // Members initialise in declaration order, so each promise has to stand before the future
    // taken from it. They are mutable because the provider interface is const.
    mutable std::promise<void> entered_;
    mutable std::shared_future<void> entered_future_ = entered_.get_future().share();
    mutable std::promise<void> release_;
    mutable std::shared_future<void> released_ = release_.get_future().share();
    mutable std::once_flag once_;
};

// A provider that parks every order publishing a name with "slow" in it
// until the test lets them go, and refuses the others at once.
class GatedProvider : public dns_providers::DnsProvider {
  public:
    void health_check() const override {}
    void set_txt_records(const std::string& name, const std::vector<std::string>&) const override {
        // Refusing before the counter is touched keeps `parked_` a count of "slow" orders only.
        if (name.find("slow") == std::string::npos) throw std::runtime_error("refused by the test");
        {
            // The count changes under the mutex that `wait_parked` holds while testing it, so the
            // wakeup that follows cannot fall between that test and the wait.
            std::lock_guard lock(mu_);
            ++parked_;
        }
        cv_.notify_all();
        std::unique_lock lock(mu_);
        // The predicate also covers an order that arrives after the release: it finds `released_`
        // true and goes straight on to the throw.
        cv_.wait(lock, [this] { return released_; });
        throw std::runtime_error("released by the test");
    }
    void clear_txt_record(const std::string&, const std::string&) const override {}
    // Returns false if fewer than `n` orders have arrived after 60 seconds, so a stuck run fails
    // instead of hanging.
    bool wait_parked(int n) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return parked_ >= n; });
    }
    // The count is not lowered when an order leaves, so it tells how many have ever entered the
    // gate, not how many are waiting now.
    int parked() const {
        std::lock_guard lock(mu_);
        return parked_;
    }
    // `released_` stays true once set, which makes a repeated call harmless and leaves the gate
    // open for later orders.
    void release() const {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int parked_ = 0;
    mutable bool released_ = false;
};

// Fixture for the lanes: SetUp starts the DNS servers, pebble and the fake Cloudflare, then the
// intake that takes CSRs over NATS. A test queues work with `order`, sends a CSR with `send_csr`,
// and compares the reply with the database rows and with the requests the fake recorded.
class AcmeLanes : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the pool is used.
        if (IsSkipped()) return;
        if (!testsupport::pebble_orders_available()) GTEST_SKIP() << "pebble is not installed";
        testsupport::start_pebble_orders(pool(), dns_, pebble_, trust_);
        cloudflare_ = std::make_unique<acmetest::FakeCloudflare>(dns_.get());

        state_ = std::make_shared<AppState>();
        testsupport::equip_for_orders(*state_, pool_, kPass, *dns_);
        // The provider sits in a slot so that a test can replace it after the intake has started
        // with this state.
        state_->dns_provider = std::make_shared<dns_providers::DnsProviderSlot>();
        state_->dns_provider->set(std::make_shared<dns_providers::CloudflareDns>(
            "cf-token", "zone-1", cloudflare_->api_base()));

        // The hosts' profile: the pebble account of ops@example.test.
        profile_ = db::store_support::new_uuid();
        exec("INSERT INTO renewal_profiles (id, name, email, provider_id, staging)"
             " VALUES ($1::uuid, 'pebble profile', 'ops@example.test', 'pebble', false)",
             profile_);

        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("korvane-acme-lanes-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        agent_ = add_agent("edge");
        // One request thread: a request parked on it would hold up every other one.
        intake_ = std::make_unique<testsupport::CsrIntake>(state_, dir_ / "nats", agent_, 1);
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test
        // runs against an intake that is not ready.
        ASSERT_TRUE(intake_->ready()) << intake_->server.log();
        key_ = crypto::generate_ec_key(crypto::EcCurve::P256);
    }
    void TearDown() override {
        // The intake goes first because its NATS directory lies inside `dir_`, which is deleted
        // next.
        intake_.reset();
        // TearDown also runs after a skipped SetUp, when `dir_` is still empty and there is
        // nothing to delete.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A managed host bound to the pebble profile, a command and its queued renewal.
    struct Order {
        std::string command, renewal;
    };
    // Queues one order and returns the ids of its command and renewal. `names` must not be empty,
    // since the renewal takes its first entry as hostname. An empty `profile` means the fixture's
    // pebble profile; another profile puts the order on another ACME account.
    Order order(const std::string& verb, const std::vector<std::string>& names,
                std::string profile = {}) {
        if (profile.empty()) profile = profile_;
        for (const auto& n : names) {
            // A wildcard gets no hostname record. For {"w.example.test", "*.w.example.test"} only
            // the first is added as a managed host, so a test has to put the wildcard on the
            // allowlist itself.
            if (n.rfind("*.", 0) == 0) continue;
            add_hostname_record(n, "fleet_managed");
            exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1", n,
                 profile);
        }
        Order o;
        o.command = add_command(agent_, verb, nlohmann::json{{"domains", names}}.dump());
        RenewalSpec r;
        // The renewal starts as queued and is tied to the command, which is how the tests can
        // follow one CSR through both rows.
        r.status = "queued";
        r.command_id = o.command;
        r.hostname = names.front();
        o.renewal = add_renewal(r);
        return o;
    }
    // Each CSR of a test is signed with the same `key_`, so requests differ by their names and not
    // by their key.
    std::string csr_for(const std::vector<std::string>& names) {
        return core::base64_encode(testsupport::make_csr_der(key_.get(), names));
    }
    nlohmann::json send_csr(const std::string& command, const std::string& csr) {
        return intake_->send(command, csr, std::chrono::seconds(60));
    }
    std::string renewal_value(const std::string& column, const std::string& renewal) {
        // The column name is joined into the SQL because a name cannot be a bound parameter, so
        // callers pass fixed column names. The cast to text lets JSON columns such as `metadata`
        // come back as a string to parse.
        return value("SELECT " + column + "::text FROM renewals WHERE id = $1::uuid", renewal);
    }

    // openssl verify with pebble's root and the chain of the reply.
    std::string verify(const nlohmann::json& reply) {
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // flushed before openssl opens them.
        std::ofstream(dir_ / "root.pem") << pebble_->management_get("/roots/0");
        std::ofstream(dir_ / "chain.pem") << reply["ca_pem"].get<std::string>();
        std::ofstream(dir_ / "leaf.pem") << reply["cert_pem"].get<std::string>();
        // Only pebble's root is given as trusted. The reply's chain goes in as untrusted, so
        // openssl must link the leaf through it to that root.
        auto out = core::run_process({"/usr/bin/openssl", "verify", "-CAfile",
                                      (dir_ / "root.pem").string(), "-untrusted",
                                      (dir_ / "chain.pem").string(), (dir_ / "leaf.pem").string()},
                                     {});
        // Both streams are joined so that a failed check prints openssl's reason along with its
        // result.
        return out.out + out.err;
    }

    // `cloudflare_` holds a plain pointer to this fixture. Members are destroyed in reverse order,
    // so `dns_` has to be declared before it to outlive it.
    std::unique_ptr<testsupport::DnsFixture> dns_;
    std::unique_ptr<testsupport::Pebble> pebble_;
    std::unique_ptr<testsupport::ScopedEnv> trust_;
    std::unique_ptr<acmetest::FakeCloudflare> cloudflare_;
    AppStatePtr state_;
    std::string profile_;
    std::filesystem::path dir_;
    std::string agent_;
    std::unique_ptr<testsupport::CsrIntake> intake_;
    crypto::PKey key_;
};

// Follows a successful order from the CSR to the certificate, then checks the provider calls, the
// renewal, the audit entry and the allowlist.
TEST_F(AcmeLanes, OnDemandCsrIsOrderedPublishedAndRecorded) {
    const auto o = order("acme_dns01_direct", {"web.example.test"});
    const auto reply = send_csr(o.command, csr_for({"web.example.test"}));
    // Fatal because `reply` is const, and reading a missing key from a const JSON object with `[]`
    // is undefined.
    ASSERT_TRUE(reply.contains("cert_pem")) << reply.dump();
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_NE(verify(reply).find("leaf.pem: OK"), std::string::npos) << verify(reply);

    const auto requests = cloudflare_->requests();
    // The exact count matters as much as the content: one health check, one create, one lookup and
    // one delete, in that order.
    ASSERT_EQ(requests.size(), 4u) << ::testing::PrintToString(requests);
    EXPECT_EQ(requests[0], "GET /client/v4/zones/zone-1");
    // The body's keys come in alphabetical order, so `content` is first and the TXT value starts
    // right after this prefix.
    const std::string post = R"(POST /client/v4/zones/zone-1/dns_records {"content":")";
    ASSERT_EQ(requests[1].rfind(post, 0), 0u) << requests[1];
    // A DNS-01 value is a SHA-256 digest in unpadded base64url: 32 bytes give 43 characters.
    const std::string txt = requests[1].substr(post.size(), 43);
    // Rebuilding the whole request also proves the length. With a longer or shorter value the text
    // after character 43 would not line up.
    EXPECT_EQ(requests[1],
              post + txt + R"(","name":"_acme-challenge.web.example.test","ttl":120,"type":"TXT"})");
    EXPECT_EQ(requests[2],
              "GET /client/v4/zones/zone-1/dns_records?type=TXT&name=_acme-challenge.web.example.test");
    EXPECT_EQ(requests[3], "DELETE /client/v4/zones/zone-1/dns_records/rec-1");

    const std::string serial = reply["serial"];
    EXPECT_EQ(renewal_value("status", o.renewal), "issued");
    EXPECT_EQ(renewal_value("last_transition_source", o.renewal), "csr_order_acme");
    // Parsed before comparing, so key order and spacing in the stored JSON do not matter.
    EXPECT_EQ(nlohmann::json::parse(renewal_value("metadata", o.renewal))["acme_account"],
              (nlohmann::json{{"email", "ops@example.test"}, {"provider_id", "pebble"}, {"staging", false}}));
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'csr_order_issued_acme'"),
              "serial=" + serial + ", domains=[\"web.example.test\"], source=acme");
    // The allowlist took the managed host name on its first order.
    EXPECT_EQ(value("SELECT count(*) FROM acme_domain_allowlist WHERE domain = 'web.example.test'"),
              "1");
}

// Runs three failures that stop at different stages and checks that the reply, the command, the
// renewal and the activity feed report the same error.
TEST_F(AcmeLanes, OrderFailuresFailTheCommandAndTheRenewal) {
    struct Case {
        std::string name;
        std::vector<std::string> names;
        bool publish;
        std::string error_start;  // after "ACME issuance failed: "
        // May be empty, in which case the search for it succeeds at position 0 and checks nothing.
        std::string error_part;
        bool cloudflare_called;
        // False keeps the record out of the CA's DNS view while the Ostrel's own view still has
        // it, so the local check passes and the CA is the one to refuse.
        bool publish_to_ca = true;
    };
    // The record sits on the parent name. CAA lookup climbs the tree, so it also governs
    // `web.caa.example.test`, which has no record of its own.
    dns_->add_caa("caa.example.test", {{"issue", "other-ca.test"}});
    const std::vector<Case> cases = {
        {"unpublished",
         {"web.example.test"},
         false,
         "DNS TXT record `_acme-challenge.web.example.test` holds no value yet - nothing is "
         "published at this name.\nExpected: ",
         "\nStill not there after 3s, asked the zone's own authoritative nameservers. The order "
         "was NOT burned",
         true},
        {"foreign CAA",
         {"web.caa.example.test"},
         true,
         "CAA preflight rejected 'web.caa.example.test': CAA records at 'caa.example.test' do not "
         "authorize 'pebble.test'",
         "",
         false},
        // The CA decided: the Vesko has its answer inside its wait.
        {"invalidated by the CA",
         {"invalid.example.test"},
         true,
         "urn:ietf:params:acme:error:unauthorized: ",
         "",
         true,
         false},
    };
    for (const auto& c : cases) {
        // Both switches are set for each case because the fake is shared and would otherwise keep
        // the previous case's values.
        cloudflare_->publish = c.publish;
        cloudflare_->publish_to_ca = c.publish_to_ca;
        // The queries below select events by severity alone, so an error left from the previous
        // case would be mixed in.
        exec("DELETE FROM activity_events");
        // The request log grows through the whole loop, so each case compares against its length
        // at the start.
        const auto before = cloudflare_->requests().size();
        const auto o = order("acme_dns01_delegated", c.names);
        const auto reply = send_csr(o.command, csr_for(c.names));
        const std::string error = reply.value("error", "");
        const std::string prefix = "ACME issuance failed: ";
        EXPECT_EQ(error.rfind(prefix + c.error_start, 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        EXPECT_FALSE(reply.contains("cert_pem")) << c.name;

        const auto requests = cloudflare_->requests();
        if (c.cloudflare_called) {
            // Fatal because `back()` on an empty list is undefined.
            ASSERT_GT(requests.size(), before) << c.name;
            EXPECT_EQ(requests.back().rfind("DELETE /client/v4/zones/zone-1/dns_records/", 0), 0u)
                << c.name << ": the record is removed after the failure";
        } else {
            EXPECT_EQ(requests.size(), before) << c.name << ": nothing is sent";
        }
        // The prefix is not stored everywhere. For "ACME issuance failed: X" the command's result
        // and the event metadata hold "X", while the reply and the renewal's `error_message` hold
        // the full text.
        const std::string e = error.substr(prefix.size());
        EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", o.command), "failed");
        EXPECT_EQ(value("SELECT result FROM commands WHERE id = $1::uuid", o.command), e);
        EXPECT_EQ(renewal_value("status", o.renewal), "failed") << c.name;
        EXPECT_EQ(renewal_value("error_message", o.renewal), error) << c.name;
        EXPECT_EQ(value("SELECT message FROM activity_events WHERE severity = 'error'"),
                  "ACME issuance failed for `" + c.names.front() + "`: " + e);
        EXPECT_EQ(nlohmann::json::parse(value("SELECT metadata FROM activity_events WHERE severity = 'error'")),
                  (nlohmann::json{{"domains", c.names}, {"error", e}}));
    }
}

// In the manual lane the reply is not a certificate but the records to publish. The order stays
// open, with its state kept in the renewal's metadata.
TEST_F(AcmeLanes, ManualCsrAnswersWithTheRecordsToPublish) {
    const auto o = order("acme_dns01_manual", {"web.example.test"});
    const auto csr = csr_for({"web.example.test"});
    const auto reply = send_csr(o.command, csr);
    ASSERT_EQ(reply.value("status", ""), "dns_challenge_pending") << reply.dump();
    ASSERT_EQ(reply["dns_challenges"].size(), 1u) << reply.dump();
    const auto& ch = reply["dns_challenges"][0];
    EXPECT_EQ(ch["domain"], "web.example.test");
    EXPECT_EQ(ch["txt_record"], "_acme-challenge.web.example.test");
    const std::string txt = ch["txt_value"];
    EXPECT_EQ(txt.size(), 43u);
    // Exactly `status` and `dns_challenges`: the pending reply carries neither an error nor a
    // certificate.
    EXPECT_EQ(reply.size(), 2u) << reply.dump();

    EXPECT_TRUE(cloudflare_->requests().empty()) << "the manual lane publishes nothing";
    // Waiting for the records is not a status of its own: the renewal stays queued and only
    // `status_detail` tells the difference.
    EXPECT_EQ(renewal_value("status", o.renewal), "queued");
    EXPECT_EQ(renewal_value("status_detail", o.renewal), "dns_challenge_pending");
    const auto meta = nlohmann::json::parse(renewal_value("metadata", o.renewal));
    EXPECT_EQ(meta["dns_challenges"], reply["dns_challenges"]);
    EXPECT_EQ(meta["csr_der_base64"], csr);
    EXPECT_EQ(meta["domains"], nlohmann::json::array({"web.example.test"}));
    // Cutting the directory URL at "/dir" leaves the server's base, and the order URL must begin
    // with it. The rest of the order URL is chosen by the CA.
    EXPECT_EQ(meta["order_url"].get<std::string>().rfind(
                  pebble_->directory_url().substr(0, pebble_->directory_url().find("/dir")), 0),
              0u)
        << meta.dump();
    EXPECT_EQ(value("SELECT message FROM activity_events WHERE severity = 'warning'"),
              "DNS challenge pending for `web.example.test` - add TXT record(s) and verify in "
              "Manage UI");
    const auto activity =
        nlohmann::json::parse(value("SELECT metadata FROM activity_events WHERE severity = 'warning'"));
    EXPECT_EQ(activity["renewal_id"], o.renewal);
    // The activity feed shows only the first 12 characters of the value; the full 43 are in the
    // reply and the renewal's metadata.
    EXPECT_EQ(activity["challenge_summary"],
              nlohmann::json::array({"_acme-challenge.web.example.test = " + txt.substr(0, 12)}));
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", o.command), "delivered");

    // A wildcard and its apex share one record name with two values.
    exec("INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ('*.w.example.test', "
         "canonical_now())");
    // The apex needs no allowlist row of its own because `order` makes it a managed host.
    const auto w = order("acme_dns01_manual", {"w.example.test", "*.w.example.test"});
    const auto both = send_csr(w.command, csr_for({"w.example.test", "*.w.example.test"}));
    ASSERT_EQ(both["dns_challenges"].size(), 2u) << both.dump();
    // Sets drop duplicates, so two challenges that give one record name and two values prove that
    // the name is shared and the values differ.
    std::set<std::string> domains, records, values;
    for (const auto& c : both["dns_challenges"]) {
        domains.insert(c["domain"]);
        records.insert(c["txt_record"]);
        values.insert(c["txt_value"]);
    }
    EXPECT_EQ(domains, (std::set<std::string>{"w.example.test", "*.w.example.test"}));
    EXPECT_EQ(records, (std::set<std::string>{"_acme-challenge.w.example.test"}));
    EXPECT_EQ(values.size(), 2u);
}

// A request waiting on an order never holds up the pool that takes the
// next requests.
TEST_F(AcmeLanes, AnOrderWaitsOffTheRequestPool) {
    auto parked = std::make_shared<ParkedProvider>();
    state_->dns_provider->set(parked);
    struct Release {
        std::shared_ptr<ParkedProvider> p;
        // Lets the parked order go if the test leaves early. After the normal release below it
        // does nothing.
        ~Release() { p->release(); }
    } release{parked};

    const auto o = order("acme_dns01_direct", {"web.example.test"});
    const auto csr = csr_for({"web.example.test"});
    auto first = std::async(std::launch::async, [&] { return send_csr(o.command, csr); });
    // The second request must not go out before the order is parked, or it could be answered first
    // and the test would prove nothing.
    parked->wait_entered();

    // The one request thread is free while the order is parked.
    const auto other = send_csr(db::store_support::new_uuid(), csr);
    EXPECT_EQ(other.value("error", ""), "command not found") << other.dump();

    parked->release();
    const auto reply = first.get();
    EXPECT_EQ(reply.value("error", ""),
              "ACME issuance failed: DNS provider health check failed: released by the test");
}

// Orders of one account take turns without holding threads: sixteen parked
// orders of one account leave the other accounts free to order.
TEST_F(AcmeLanes, ABusyAccountDoesNotStallTheOthers) {
    auto gated = std::make_shared<GatedProvider>();
    state_->dns_provider->set(gated);
    struct Release {
        std::shared_ptr<GatedProvider> p;
        ~Release() { p->release(); }
    } release{gated};
    // A different email makes this a separate ACME account with its own turn.
    const auto other = db::store_support::new_uuid();
    exec(
        "INSERT INTO renewal_profiles (id, name, email, provider_id, staging)"
        " VALUES ($1::uuid, 'other profile', 'other@example.test', 'pebble', false)",
        other);

    constexpr int kBusy = 16;
    std::vector<std::future<nlohmann::json>> busy;
    // Rows and CSRs are made on the test's thread; only the blocking send runs in parallel.
    for (int i = 0; i < kBusy; ++i) {
        const std::vector<std::string> names = {"slow" + std::to_string(i) + ".example.test"};
        const auto o = order("acme_dns01_direct", names);
        const auto csr = csr_for(names);
        // `o` and `csr` are captured by value because they end with each pass of the loop, while
        // the task runs on.
        busy.push_back(std::async(std::launch::async, [this, o, csr] {
            return intake_->send(o.command, csr, std::chrono::seconds(120));
        }));
    }
    // Waits for one order, not sixteen: the others queue for the account's turn and do not reach
    // the provider, so a wait for more would time out.
    ASSERT_TRUE(gated->wait_parked(1));

    const std::vector<std::string> names = {"free.example.test"};
    const auto o = order("acme_dns01_direct", names, other);
    const auto reply = intake_->send(o.command, csr_for(names), std::chrono::seconds(30));
    // This text comes from the provider itself, so the free order got as far as publishing while
    // the busy account was still parked.
    EXPECT_EQ(reply.value("error", ""), "ACME issuance failed: refused by the test")
        << reply.dump();
    EXPECT_EQ(gated->parked(), 1) << "the busy account's orders take turns";

    // The gate stays open from here, so the remaining fifteen orders pass it one after another,
    // each failing with the same text.
    gated->release();
    for (auto& f : busy)
        EXPECT_EQ(f.get().value("error", ""), "ACME issuance failed: released by the test");
}

}  // namespace
