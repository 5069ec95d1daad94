#include "support/agent_simulator.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nats/nats.h>

#include "core/encoding.hpp"
#include "core/json/write.hpp"
#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_captured(argv);
    if (r.code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.out);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::string subject = natsMsg_GetSubject(msg);
    natsMsg_Destroy(msg);
    static_cast<AgentSimulator*>(closure)->deliver(subject, std::move(data));
}

void on_err(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    static_cast<AgentSimulator*>(closure)->record_error(
        std::string(natsStatus_GetText(err)) + (text ? std::string(": ") + text : ""));
}

void on_disc(natsConnection*, void* closure) {
    static_cast<AgentSimulator*>(closure)->record_disconnect();
}

void on_closed(natsConnection*, void* closure) {
    static_cast<AgentSimulator*>(closure)->record_closed();
}

std::string last_error(natsStatus s) {
    std::string t = natsStatus_GetText(s);
    if (const char* l = nats_GetLastError(nullptr); l && *l) t = l;
    return t;
}

}  // namespace

AgentCert issue_agent_cert(const fs::path& ca_dir, const std::string& passphrase,
                           const std::string& cn, const fs::path& out_dir) {
    fs::create_directories(out_dir);
    AgentCert c;
    c.key_file = out_dir / (cn + ".key");
    c.cert_file = out_dir / (cn + ".crt");
    c.ca_file = out_dir / "ca-bundle.crt";
    const auto csr = out_dir / (cn + ".csr");
    const auto ext = out_dir / (cn + ".ext");
    std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=clientAuth\n";
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", c.key_file.string(), "-subj", "/O=Korvane Ostrel/CN=" + cn, "-out",
             csr.string()});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", (ca_dir / "intermediate_cert.pem").string(),
             "-CAkey", (ca_dir / "intermediate_key.pem").string(), "-passin", "pass:" + passphrase,
             "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext.string(), "-out",
             c.cert_file.string()});
    // The leaf and its issuer, so the server can build the chain.
    std::ofstream(c.cert_file, std::ios::app) << slurp(ca_dir / "intermediate_cert.pem");
    std::ofstream(c.ca_file) << slurp(ca_dir / "root_cert.pem")
                             << slurp(ca_dir / "intermediate_cert.pem");
    return c;
}

AgentSimulator::AgentSimulator(Options options) : options_(std::move(options)) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, options_.url.c_str());
    natsOptions_SetMaxReconnect(opts, 0);
    natsOptions_SetErrorHandler(opts, on_err, this);
    natsOptions_SetDisconnectedCB(opts, on_disc, this);
    natsOptions_SetClosedCB(opts, on_closed, this);
    if (options_.cert) {
        natsOptions_SetSecure(opts, true);
        natsOptions_LoadCATrustedCertificates(opts, options_.cert->ca_file.c_str());
        natsOptions_LoadCertificatesChain(opts, options_.cert->cert_file.c_str(),
                                          options_.cert->key_file.c_str());
    }
    natsStatus s = natsConnection_Connect(&conn_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        conn_ = nullptr;
        throw std::runtime_error("simulator connect: " + last_error(s));
    }
    if (options_.subscribe) {
        for (const auto& subject :
             {"korvane.ostrel." + options_.agent_id + ".>", options_.policy_subject}) {
            natsSubscription* sub = nullptr;
            s = natsConnection_Subscribe(&sub, conn_, subject.c_str(), on_msg, this);
            if (s != NATS_OK) throw std::runtime_error("simulator subscribe: " + last_error(s));
            subs_.push_back(sub);
        }
        natsConnection_FlushTimeout(conn_, 5000);
    }
}

AgentSimulator::~AgentSimulator() {
    for (auto* s : subs_) {
        natsSubscription_Unsubscribe(s);
        natsSubscription_Destroy(s);
    }
    if (conn_) {
        natsConnection_Close(conn_);
        // The closed hook is the library's last call into this object.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return closed_; });
        lock.unlock();
        natsConnection_Destroy(conn_);
    }
}

void AgentSimulator::deliver(const std::string& subject, std::string data) {
    const std::string cmd_prefix = "korvane.ostrel." + options_.agent_id + ".";
    Script script;
    {
        std::lock_guard lock(mu_);
        if (subject.rfind(cmd_prefix, 0) == 0) {
            commands_.push_back({subject, data});
            script = script_;
        } else if (subject == options_.policy_subject) {
            policies_.push_back({subject, data});
        } else {
            other_.push_back({subject, data});
        }
    }
    if (script) {
        auto cmd = nlohmann::json::parse(data, nullptr, false);
        if (cmd.is_discarded()) return;
        if (auto reply = script(cmd)) publish("ack", *reply);
    }
}

void AgentSimulator::record_error(const std::string& text) {
    std::lock_guard lock(mu_);
    errors_.push_back(text);
}

void AgentSimulator::record_disconnect() {
    std::lock_guard lock(mu_);
    disconnected_ = true;
}

void AgentSimulator::record_closed() {
    std::lock_guard lock(mu_);
    disconnected_ = true;
    closed_ = true;
    cv_.notify_all();
}

std::vector<Received> AgentSimulator::commands_raw() {
    std::lock_guard lock(mu_);
    return commands_;
}

std::vector<nlohmann::json> AgentSimulator::wait_commands(std::size_t n,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (commands_.size() >= n || std::chrono::steady_clock::now() >= deadline) {
                std::vector<nlohmann::json> out;
                for (const auto& r : commands_)
                    out.push_back(nlohmann::json::parse(r.data, nullptr, false));
                return out;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<Received> AgentSimulator::wait_policies(std::size_t n,
                                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (policies_.size() >= n || std::chrono::steady_clock::now() >= deadline)
                return policies_;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string AgentSimulator::publish(const std::string& suffix, const std::string& body) {
    return publish_raw("korvane.vesko." + options_.agent_id + "." + suffix, body);
}

std::string AgentSimulator::publish_raw(const std::string& subject, const std::string& body) {
    natsStatus s = natsConnection_Publish(conn_, subject.c_str(), body.data(),
                                          static_cast<int>(body.size()));
    return s == NATS_OK ? std::string() : last_error(s);
}

std::optional<std::string> AgentSimulator::request(const std::string& suffix,
                                                   const std::string& body,
                                                   std::chrono::milliseconds timeout) {
    natsMsg* reply = nullptr;
    const auto subject = "korvane.vesko." + options_.agent_id + "." + suffix;
    natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), body.data(),
                                          static_cast<int>(body.size()), timeout.count());
    if (s != NATS_OK) return std::nullopt;
    std::string out(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
}

std::string AgentSimulator::subscribe_raw(const std::string& subject) {
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_Subscribe(&sub, conn_, subject.c_str(), on_msg, this);
    if (s != NATS_OK) return last_error(s);
    subs_.push_back(sub);
    natsConnection_FlushTimeout(conn_, 5000);
    return {};
}

std::vector<Received> AgentSimulator::received(const std::string& subject) {
    std::lock_guard lock(mu_);
    std::vector<Received> out;
    for (const auto& r : other_)
        if (r.subject == subject) out.push_back(r);
    return out;
}

bool AgentSimulator::flush(std::chrono::milliseconds timeout) {
    return natsConnection_FlushTimeout(conn_, timeout.count()) == NATS_OK;
}

bool AgentSimulator::connected() const {
    return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

std::vector<std::string> AgentSimulator::permission_errors() {
    std::lock_guard lock(mu_);
    return errors_;
}

bool AgentSimulator::wait_disconnected(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mu_);
            if (disconnected_) return true;
        }
        if (!connected()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void AgentSimulator::on_command(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
}

std::string AgentSimulator::ack(const std::string& command_id, const std::string& status,
                                const std::optional<nlohmann::json>& result,
                                const std::optional<std::string>& error) {
    nlohmann::ordered_json a;
    a["command_id"] = command_id;
    a["status"] = status;
    if (result) a["result"] = *result;
    if (error) a["error"] = *error;
    return a.dump();
}

std::string verify_envelope(const std::string& envelope_json, const std::string& public_key_pem) {
    auto env = nlohmann::json::parse(envelope_json, nullptr, false);
    if (env.is_discarded()) return "not JSON";
    if (!env.contains("signature") || !env["signature"].is_object()) return "no signature";
    const auto value = env["signature"].value("value", std::string());
    auto sig = core::base64_decode(value);
    if (!sig) return "signature value is not Base64";
    env["signature"]["value"] = "";
    const auto payload = json::canonical(env);
    auto key = crypto::public_key_from_pem(public_key_pem);
    if (!crypto::verify_es256(key.get(), crypto::view(payload), *sig))
        return "ES256 signature does not verify";
    return {};
}

}  // namespace testsupport
