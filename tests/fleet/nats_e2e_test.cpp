// The fleet over a real nats-server with mutual TLS: nats-bootstrap's
// material and file, the Ostrel connecting with its client certificate,
// Veskos limited to their own subjects, and a disabled Vesko shut out.
//
// The generated file names /etc/nats/tls/... as fixed paths; the test's
// nats-server sees the bootstrap output there through an overlay on /etc in
// its own mount namespace (root only; skipped otherwise).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "ca/keystore.hpp"
#include "ca/startup.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/fleet/commands.hpp"
#include "fleet/nats_acl.hpp"
#include "lifecycle/agent_lifecycle.hpp"
#include "nats/client.hpp"
#include "services/commands.hpp"
#include "support/agent_simulator.hpp"
#include "support/database.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"
#include "support/typed_ids.hpp"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. The
// result can then be compared with 0600u directly, and a stray special bit would fail that
// comparison too.
unsigned mode_of(const fs::path& p) {
    // Zeroed first, because the result of stat is not looked at: a missing file then reads as mode
    // 0, which equals neither 0600 nor 0644.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Reads byte for byte, so certificates can be compared exactly; a file that does not open gives an
// empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The certificate's subject, alternative names and key usages as openssl prints them. The tests
// match on this text, so the spacing in "CN = ostrel" and the order of the names count.
std::string x509(const fs::path& cert) {
    return testsupport::run_captured({"openssl", "x509", "-in", cert.string(), "-noout", "-subject",
                                      "-ext", "subjectAltName,extendedKeyUsage"})
        .out;
}

// `nats-server -t -c conf` with `etc` laid over /etc.
testsupport::Captured nats_config_check(const fs::path& etc, const fs::path& conf,
                                        const fs::path& work) {
    // Overlayfs wants an existing work directory on the same filesystem as the upper one. Both lie
    // under work_, and each mount gets a work directory of its own.
    fs::create_directories(work);
    // The mount is made in a private namespace, so the host's /etc does not change and the overlay
    // goes when the process ends. With `&&` a failed mount counts as a failed check, and with
    // `exec` the exit code is that of nats-server itself.
    return testsupport::run_captured(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc.string() +
             ",workdir=" + work.string() + " /etc && exec nats-server -t -c " + conf.string()});
}

// Gives each test its own database, environment and directory tree. tls_ lies at nats/tls below
// etc_, so that once etc_ is laid over /etc the bootstrap's files appear at the paths the
// generated file names.
class NatsFleet : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from here with work_ still empty, which TearDown has to allow for.
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        db_ = std::make_unique<testsupport::TestDatabase>();
        env_ = testsupport::base_env(db_->url());
        // Process id and database name together keep runs at the same time out of each other's
        // files.
        work_ = fs::temp_directory_path() /
                ("nats-fleet-" + std::to_string(::getpid()) + "-" + db_->name());
        etc_ = work_ / "etc";
        tls_ = etc_ / "nats" / "tls";
        conf_ = work_ / "nats-server.conf";
        // Server certificates carry the OCSP address the cold-boot listener serves.
        env_["KORVANE_CA_URL"] = "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT");
    }
    void TearDown() override {
        std::error_code ec;
        // Takes an error code, so a file that cannot be removed does not throw out of the
        // teardown.
        if (!work_.empty()) fs::remove_all(work_, ec);
    }
    // Runs the real command to its end, for 60 s at most. The environment comes by value, so a
    // case can hand in an altered copy and leave env_ as it is.
    testsupport::RunResult bootstrap(const std::string& hosts,
                                     std::map<std::string, std::string> env) {
        return testsupport::run_ostrel({"nats-bootstrap", "--tls-dir", tls_.string(), "--conf",
                                        conf_.string(), "--advertised-hosts", hosts},
                                       std::move(env), 60s);
    }
    // First column of the first row as text, so the query must return a row. NULL becomes "<null>"
    // to tell it from an empty string.
    std::string scalar(const std::string& sql) {
        return db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec(sql);
            return r[0][0].is_null() ? std::string("<null>") : r[0][0].as<std::string>();
        });
    }
    // Adds an active agent with `cn` as both its name and its certificate name. The returned id,
    // not the name, is what the NATS subjects carry.
    std::string add_agent(const std::string& cn) {
        auto id = core::new_uuid_v4();
        db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) "
                "VALUES ($1::uuid, $2, canonical_now(), canonical_now(), 'active', $2)",
                id, cn);
        });
        return id;
    }

    std::unique_ptr<testsupport::TestDatabase> db_;
    // Settings for the processes a test starts. Tests add the NATS entries once the bootstrap has
    // written the files, and before they start the Ostrel with them.
    std::map<std::string, std::string> env_;
    fs::path work_, etc_, tls_, conf_;
};

}  // namespace

TEST_F(NatsFleet, BootstrapRefusalsWriteNothing) {
    // Each case spoils one thing in an otherwise working setup, so the message shows which check
    // refused.
    auto no_url = env_;
    no_url.erase("KORVANE_CA_URL");
    auto dev = env_;
    dev.erase("KORVANE_CA_KEY_PASSPHRASE");
    struct Case {
        std::map<std::string, std::string> env;
        std::string hosts, text;
    };
    // The last case is not an empty string: ", ," splits into blank entries only, and that has to
    // count as no host at all.
    const std::vector<Case> cases = {
        {no_url, "nats.example.test", "refusing to bootstrap NATS without KORVANE_CA_URL"},
        {dev, "nats.example.test",
         "refusing to bootstrap NATS with the insecure default CA passphrase"},
        {env_, ", ,", "--advertised-hosts is empty (BR-2)"},
    };
    for (const auto& c : cases) {
        auto r = bootstrap(c.hosts, c.env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr("nats-bootstrap failed: " + c.text)) << r.out;
        // The fixture does not create tls_, so a key here could only come from the refused run.
        // The cases share the directory, so a file left by one would fail the later ones too.
        EXPECT_FALSE(fs::exists(tls_ / "server.key"));
    }
}

// Takes one fleet through its life, each stage resting on the one before: bootstrap, Ostrel,
// nats-server, two enrolled Veskos, commands, disabling one of them, and the revocation seen over
// OCSP after a restart.
TEST_F(NatsFleet, BootstrapTheServerAndRunTheFleetOverMutualTls) {
    if (!testsupport::can_overlay_etc()) GTEST_SKIP() << "needs root for unshare --mount";
    // Old files with loose modes are replaced and narrowed.
    fs::create_directories(tls_);
    std::ofstream(tls_ / "server.key") << "old";
    // Writing into an existing file keeps its mode, so the 0600 check below passes only if the
    // bootstrap replaces this file or sets its mode.
    fs::permissions(tls_ / "server.key", fs::perms::all);

    // The blank after the comma is deliberate: the message below lists the names without it, which
    // shows that entries are trimmed.
    auto r = bootstrap("nats.example.test, ops.example.test", env_);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("nats-bootstrap: wrote NATS TLS material to " + tls_.string() +
                                 " and initial conf to " + conf_.string() +
                                 " (SANs: nats.example.test,ops.example.test); the Ostrel "
                                 "self-mints its enrollment listener cert at startup"));
    // Private keys are for the owner alone; the certificates below are public and may be read by
    // others.
    for (const char* f : {"server.key", "ostrel-client.key"})
        EXPECT_EQ(mode_of(tls_ / f), 0600u) << f;
    for (const char* f : {"server.crt", "ca.crt", "ostrel-client.crt"})
        EXPECT_EQ(mode_of(tls_ / f), 0644u) << f;
    const auto client = x509(tls_ / "ostrel-client.crt");
    EXPECT_THAT(client, HasSubstr("CN = ostrel"));
    EXPECT_THAT(client, HasSubstr("O = Korvane Ostrel"));
    EXPECT_THAT(client, HasSubstr("TLS Web Client Authentication"));
    // The client certificate is known by its subject and carries no host name.
    EXPECT_THAT(client, Not(HasSubstr("DNS:")));
    const auto server = x509(tls_ / "server.crt");
    EXPECT_THAT(server, HasSubstr("DNS:nats, DNS:localhost, DNS:nats.example.test, "
                                  "DNS:ops.example.test, URI:spiffe://korvane.local/ostrel/nats"));
    // ca.crt: the root first, the intermediate last.
    const auto ca_dir = fs::path(env_.at("KORVANE_CA_DIR"));
    // Compared as whole text, so a swapped order or an additional certificate fails as well.
    EXPECT_EQ(slurp(tls_ / "ca.crt"),
              slurp(ca_dir / "root_cert.pem") + slurp(ca_dir / "intermediate_cert.pem"));
    auto check = nats_config_check(etc_, conf_, work_ / "check-work");
    EXPECT_EQ(check.code, 0) << check.out << slurp(conf_);

    // The Ostrel first: its cold-boot listener answers the server's OCSP requests.
    env_["KORVANE_VESKO_NATS_URL"] = "tls://localhost:" + std::to_string(testsupport::free_port());
    const auto nats_port = env_.at("KORVANE_VESKO_NATS_URL").substr(16);
    env_["KORVANE_VESKO_NATS_CA"] = (tls_ / "ca.crt").string();
    env_["KORVANE_VESKO_NATS_CLIENT_CERT"] = (tls_ / "ostrel-client.crt").string();
    env_["KORVANE_VESKO_NATS_CLIENT_KEY"] = (tls_ / "ostrel-client.key").string();
    env_["KORVANE_NATS_SERVER_CONF_PATH"] = conf_.string();
    // Held by pointer, because the test stops this process later and starts another.
    auto ostrel = std::make_unique<testsupport::OstrelProcess>(std::vector<std::string>{}, env_);
    const auto ui = "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + "/health";
    // Waits up to 300 × 50 ms = 15 s for the line and does not fail by itself; the assertions on
    // nats-server and /health below do that.
    for (int i = 0; i < 300 && ostrel->output().find("Cold-boot: serving") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);

    testsupport::NatsServer::Options no;
    // The same port that already stands in the Ostrel's URL, chosen before either process ran.
    no.port = static_cast<std::uint16_t>(std::stoi(nats_port));
    no.conf = conf_;
    no.etc_overlay = etc_;
    testsupport::NatsServer nats(work_ / "nats", no);
    ASSERT_TRUE(nats.ready()) << nats.log();
    ASSERT_TRUE(ostrel->wait_http(ui, 60s)) << ostrel->output();
    // Copied only after /health has answered, so the lines from connecting to NATS are in it.
    const auto out = ostrel->output();
    EXPECT_THAT(out, HasSubstr("Vesko NATS: connecting with mTLS"));
    EXPECT_THAT(out, HasSubstr("Connected to NATS for Vesko\u2194Ostrel channel"));
    EXPECT_THAT(out, HasSubstr("Acceptance-policy publisher enabled (binding-change + periodic "
                               "republish)"));

    // Two Veskos in the file, each certificate on record as enrollment
    // leaves it (only those are pinned).
    const auto a = add_agent("web-a.example.test");
    const auto b = add_agent("web-b.example.test");
    const auto passphrase = env_.at("KORVANE_CA_KEY_PASSPHRASE");
    auto cert_a =
        testsupport::issue_agent_cert(ca_dir, passphrase, "web-a.example.test", work_ / "a");
    auto cert_b =
        testsupport::issue_agent_cert(ca_dir, passphrase, "web-b.example.test", work_ / "b");
    // Does in the database what enrollment would: stores the certificate and an active binding
    // that points to it by serial. Returns the serial, which the audit and result checks for A
    // need later.
    const auto record = [&](const std::string& agent, const testsupport::AgentCert& cert) {
        const auto out = testsupport::run_captured({"openssl", "x509", "-in",
                                                    cert.cert_file.string(), "-noout", "-serial"})
                             .out;
        // openssl prints "serial=" and the number, then a newline; this keeps what follows the
        // equals sign and trims the newline.
        const auto serial = core::trim(out.substr(out.find('=') + 1));
        // One transaction, so a binding cannot be stored without the certificate its serial refers
        // to.
        db_->pool()->transaction([&](pqxx::work& tx) {
            ca::keystore::insert_ca_cert_with_command(
                tx, serial, "CN=" + agent, slurp(cert.cert_file), core::now_iso(),
                core::format_iso(std::chrono::system_clock::now() + std::chrono::hours(24)),
                std::nullopt);
            tx.exec_params(
                "INSERT INTO bindings (id, identity_id, resource_id, status, "
                "cert_serial, created_at, updated_at) VALUES ('binding-' || $1, "
                "$1::uuid, 'r', 'active', $2, canonical_now(), canonical_now())",
                agent, serial);
        });
        return serial;
    };
    const auto serial = record(a, cert_a);
    record(b, cert_b);
    // The order matters: the file is made from the database, so both records must be there first,
    // and nats-server takes the new file only on the reload. Waiting for its log line keeps the
    // Veskos from connecting while the old users still apply.
    nats_acl::regenerate(*db_->pool(), conf_);
    ASSERT_TRUE(nats.reload());
    ASSERT_TRUE(nats.wait_log("Reloaded server configuration")) << nats.log();
    const auto url = "tls://localhost:" + nats_port;
    // Held by pointer so it can be dropped after the disable; vesko_b stays to the end as the one
    // that must not be affected.
    auto vesko_a = std::make_unique<testsupport::AgentSimulator>(
        testsupport::AgentSimulator::Options{url, a, cert_a});
    testsupport::AgentSimulator vesko_b({url, b, cert_b});

    // A Vesko may not publish on another's subjects.
    EXPECT_EQ(vesko_a->publish_raw("korvane.vesko." + b + ".heartbeat", "{}"), "");
    vesko_a->flush();
    for (int i = 0; i < 100 && vesko_a->permission_errors().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    auto refused = vesko_a->permission_errors();
    ASSERT_FALSE(refused.empty());
    // The id in the text ties the refusal to B's subject, not to some other publish of A.
    EXPECT_THAT(refused[0], HasSubstr("Permissions Violation for Publish to \"korvane.vesko." + b));

    // Commands through the test's own Ostrel-identity client.
    AppState st;
    st.pool = db_->pool();
    nats::ConnectOptions co;
    co.url = url;
    co.tls = nats::TlsFiles{(tls_ / "ca.crt").string(), (tls_ / "ostrel-client.crt").string(),
                            (tls_ / "ostrel-client.key").string()};
    // A second connection with the same client certificate as the running Ostrel, so the commands
    // go out under the permissions the Ostrel has.
    st.nats = nats::Client::connect(co);
    auto id1 =
        services::commands::dispatch(st, testsupport::typed_agent(a), wire::command::v1::ScanNow{});
    auto id2 =
        services::commands::dispatch(st, testsupport::typed_agent(a), wire::command::v1::ScanNow{});
    // While the first ScanNow is pending, a second one gets its id instead of a new row. The
    // message is still sent both times: A receives two with the same id, and the table holds one
    // pending command.
    EXPECT_EQ(id1, id2);
    auto got = vesko_a->wait_commands(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["id"], id1);
    // Looked at after A has both messages, so they had been delivered by then.
    EXPECT_TRUE(vesko_b.commands_raw().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE status = 'pending'"), "1");

    // Disable A: its certificate is revoked, its user leaves the file.
    auto ca_here =
        ca::open_builtin_ca(ca_dir.string(), passphrase, *db_->pool(), env_.at("KORVANE_CA_URL"));
    // Given conf_, the call rewrites the authorization file itself, so no regenerate is needed
    // here, only the reload.
    auto disabled =
        api::agent_lifecycle::disable_agent(*db_->pool(), *ca_here, testsupport::typed_agent(a),
                                            "fleet_vesko_disable", std::nullopt, conf_);
    // Matches the whole JSON text, so the order of its members and the serial's spelling are fixed
    // as well.
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'agent_disabled'"),
              "{\"reason\":\"fleet_vesko_disable\",\"revoked_certs\":[\"" + serial + "\"]}");
    EXPECT_THAT(slurp(conf_), Not(HasSubstr("web-a.example.test")));
    ASSERT_TRUE(nats.reload());
    // The reload must also end a connection that is already open, not only refuse new ones.
    EXPECT_TRUE(vesko_a->wait_disconnected(10s));
    // The old client goes first, so the next line tests a fresh connection alone. That one must
    // fail in the constructor, with the same certificate that worked before.
    vesko_a.reset();
    EXPECT_ANY_THROW(testsupport::AgentSimulator({url, a, cert_a}));
    // B stays connected through the same reload, so only A's user was dropped.
    EXPECT_TRUE(vesko_b.connected());
    // Disabling is not repeatable: a second call must throw. ADD_FAILURE does not throw, so the
    // catch sees only what disable_agent raised.
    try {
        api::agent_lifecycle::disable_agent(*db_->pool(), *ca_here, testsupport::typed_agent(a),
                                            "again", std::nullopt, conf_);
        ADD_FAILURE() << "second disable succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "agent is already suspended");
    }
    EXPECT_EQ(disabled.revoked_serials, std::vector<std::string>{serial});

    // The Ostrel reloads its revocations at start; OCSP then says revoked.
    ostrel.reset();
    ASSERT_TRUE(testsupport::start_ostrel(ostrel, env_, [&](testsupport::OstrelProcess& p) {
        // Builds the address from env_ on each call instead of using `ui`, so it follows the port
        // env_ holds at that moment.
        return p.wait_http("http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + "/health", 60s);
    })) << ostrel->output();
    // The intermediate is named as issuer of the Vesko's certificate and the root as the anchor to
    // verify the answer against. Without a nonce in the request, an answer that carries none draws
    // no complaint.
    auto ocsp = testsupport::run_captured(
        {"openssl", "ocsp", "-issuer", (ca_dir / "intermediate_cert.pem").string(), "-cert",
         cert_a.cert_file.string(), "-url",
         "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT") + "/api/ca/ocsp", "-CAfile",
         (ca_dir / "root_cert.pem").string(), "-no_nonce"});
    EXPECT_THAT(ocsp.out, HasSubstr(cert_a.cert_file.string() + ": revoked")) << ocsp.out;
}

// nats.c checks the server certificate against the host in the URL: an
// address is matched against IP names only, so an advertised address goes
// into the server certificate as one.
TEST_F(NatsFleet, AnAdvertisedAddressIsAnIpNameTheOstrelDials) {
    if (!testsupport::can_overlay_etc()) GTEST_SKIP() << "needs root for unshare --mount";
    // Bootstrapped without the address on purpose, to see the refusal first.
    auto r = bootstrap("nats.example.test", env_);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Both server runs use this one port, so the Ostrel's retries reach the second server without
    // a new setting.
    const auto nats_port = std::to_string(testsupport::free_port());
    env_["KORVANE_VESKO_NATS_URL"] = "tls://127.0.0.1:" + nats_port;
    env_["KORVANE_VESKO_NATS_CA"] = (tls_ / "ca.crt").string();
    env_["KORVANE_VESKO_NATS_CLIENT_CERT"] = (tls_ / "ostrel-client.crt").string();
    env_["KORVANE_VESKO_NATS_CLIENT_KEY"] = (tls_ / "ostrel-client.key").string();
    env_["KORVANE_NATS_SERVER_CONF_PATH"] = conf_.string();
    // Started once and left running: the connection at the end has to come from its own retry.
    testsupport::OstrelProcess ostrel({}, env_);
    for (int i = 0; i < 300 && ostrel.output().find("Cold-boot: serving") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    testsupport::NatsServer::Options no;
    no.port = static_cast<std::uint16_t>(std::stoi(nats_port));
    no.conf = conf_;
    no.etc_overlay = etc_;
    auto nats = std::make_unique<testsupport::NatsServer>(work_ / "nats", no);
    ASSERT_TRUE(nats->ready()) << nats->log();

    // Without the address among its names the handshake fails, and the
    // ERROR carries the library's reason.
    const std::string refused = "SSL handshake error: 64:IP address mismatch";
    for (int i = 0; i < 300 && ostrel.output().find(refused) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_THAT(ostrel.output(), HasSubstr("Vesko NATS connect failed"));
    EXPECT_THAT(ostrel.output(), HasSubstr(refused));

    // Minted again with the address: an IP name, and the next retry connects.
    // A reload keeps the certificate whose OCSP answer the server staples,
    // so the server starts again.
    nats.reset();
    // Both address forms must become IP names instead of DNS names. openssl writes ::1 out in
    // full, hence 0:0:0:0:0:0:0:1 below.
    r = bootstrap("nats.example.test, 127.0.0.1, ::1", env_);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(x509(tls_ / "server.crt"),
                HasSubstr("DNS:nats, DNS:localhost, DNS:nats.example.test, IP Address:127.0.0.1, "
                          "IP Address:0:0:0:0:0:0:0:1, URI:spiffe://korvane.local/ostrel/nats"));
    nats = std::make_unique<testsupport::NatsServer>(work_ / "nats", no);
    ASSERT_TRUE(nats->ready()) << nats->log();
    const auto ui = "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + "/health";
    // /health answers once the retry has got through, so the log line checked next is already
    // there.
    ASSERT_TRUE(ostrel.wait_http(ui, 60s)) << ostrel.output();
    EXPECT_THAT(ostrel.output(), HasSubstr("Connected to NATS for Vesko\u2194Ostrel channel"));
}
