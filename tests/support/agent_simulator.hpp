#pragma once
// A simulated Vesko for tests: a real NATS client (libnats) that connects as
// one agent, records what the Ostrel sends it, publishes on its own subjects
// and answers commands with scripted acknowledgements.
//
// Typical use:
//   auto cert = testsupport::issue_agent_cert(ca_dir, passphrase, "web-1.example.test", dir);
//   testsupport::AgentSimulator vesko({nats.url("tls"), agent_id, cert});
//   auto cmds = vesko.wait_commands(2);              // parsed {"id","command","payload"}
//   vesko.publish("heartbeat", R"({...})");           // korvane.vesko.{agent_id}.heartbeat
//   vesko.on_command([](const nlohmann::json& cmd) -> std::optional<std::string> {
//       return testsupport::AgentSimulator::ack(cmd["id"], "completed");   // ack body
//   });
//
// Subscriptions made at start: "korvane.ostrel.{agent_id}.>" (commands) and
// the fleet's acceptance-policy subject. Everything received is kept in
// arrival order; the wait_* calls poll with a deadline and return what
// arrived by then (possibly fewer than asked for).
//
// Permission refusals of the server arrive asynchronously; `flush()` then
// `permission_errors()` shows them ("Permissions Violation for Publish ...").
//
// Threading: the recorded lists are guarded; the command script runs on the
// library's delivery thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct __natsConnection;
struct __natsSubscription;

namespace testsupport {

// Certificate and key files of one agent (or the Ostrel) and the CA bundle
// that verifies the NATS server.
struct AgentCert {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::filesystem::path ca_file;  // root, then intermediate
};

// A client certificate "CN={cn},O=Korvane Ostrel" (clientAuth, P-256)
// signed by the built-in CA's intermediate in `ca_dir` (its key opened with
// `passphrase`), written under `out_dir`. Throws std::runtime_error.
AgentCert issue_agent_cert(const std::filesystem::path& ca_dir, const std::string& passphrase,
                           const std::string& cn, const std::filesystem::path& out_dir);

struct Received {
    std::string subject;
    std::string data;
};

class AgentSimulator {
  public:
    struct Options {
        std::string url;       // "tls://localhost:PORT" or "nats://..."
        std::string agent_id;  // the subject token
        std::optional<AgentCert> cert;  // mutual TLS when set
        std::string policy_subject = "ca.acceptance-policy.fleet.default.default.updated";
        bool subscribe = true;  // subscribe to commands and policy at start
    };
    // Connects once; throws std::runtime_error with the library's text.
    explicit AgentSimulator(Options options);
    ~AgentSimulator();
    AgentSimulator(const AgentSimulator&) = delete;
    AgentSimulator& operator=(const AgentSimulator&) = delete;

    const std::string& agent_id() const { return options_.agent_id; }

    // Messages on the command subjects, as received and parsed.
    std::vector<Received> commands_raw();
    std::vector<nlohmann::json> wait_commands(std::size_t n,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Envelopes on the acceptance-policy subject (raw bytes).
    std::vector<Received> wait_policies(std::size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Publishes on "korvane.vesko.{agent_id}.{suffix}". Returns the
    // library's error text, empty on success (a server-side refusal shows
    // later in permission_errors()).
    std::string publish(const std::string& suffix, const std::string& body);
    // Publishes on any subject, e.g. another agent's.
    std::string publish_raw(const std::string& subject, const std::string& body);
    // A request on "korvane.vesko.{agent_id}.{suffix}"; the reply body, or
    // none on timeout or refusal.
    std::optional<std::string> request(const std::string& suffix, const std::string& body,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Subscribes to any subject; messages land in `received(subject)`.
    std::string subscribe_raw(const std::string& subject);
    std::vector<Received> received(const std::string& subject);

    // Round trip to the server, so earlier publishes were seen; false when
    // the connection is gone.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool connected() const;
    // Asynchronous errors the server reported (permission violations).
    std::vector<std::string> permission_errors();
    // Waits until the connection is closed or reconnecting (after a reload
    // that removed this agent, the server drops it).
    bool wait_disconnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Scripted answers: for each command received, the script may return an
    // ack body, which is published on "korvane.vesko.{agent_id}.ack".
    using Script = std::function<std::optional<std::string>(const nlohmann::json& command)>;
    void on_command(Script script);
    // {"command_id":id,"status":status} plus "result"/"error" when given.
    static std::string ack(const std::string& command_id, const std::string& status,
                           const std::optional<nlohmann::json>& result = std::nullopt,
                           const std::optional<std::string>& error = std::nullopt);

    // Internal: called by the library callbacks.
    void deliver(const std::string& subject, std::string data);
    void record_error(const std::string& text);
    void record_disconnect();
    void record_closed();

  private:
    Options options_;
    __natsConnection* conn_ = nullptr;
    std::vector<__natsSubscription*> subs_;
    std::mutex mu_;
    std::vector<Received> commands_;
    std::vector<Received> policies_;
    std::vector<Received> other_;
    std::vector<std::string> errors_;
    std::condition_variable cv_;
    bool disconnected_ = false;
    bool closed_ = false;
    Script script_;
};

// Checks a published envelope as a Vesko does: the signature's value is
// blanked, the rest canonicalised (RFC 8785) and the ES256 signature
// verified under `public_key_pem`. Empty when it verifies, else the reason.
std::string verify_envelope(const std::string& envelope_json, const std::string& public_key_pem);

}  // namespace testsupport
