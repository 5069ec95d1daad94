// The Settings and Veskos routes of the real binary: gates, the action frame
// and its audit rows, the pages, enrollment tokens, the installer download
// (a stand-in build.sh) and the run-time log level.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the response body, so key order and wording are both pinned.
// "refused" is false here even though the status is 403.
constexpr const char* kDenied =
    R"({"error":"You are not authorized to perform this action","state":null,"refused":false})";

// A stand-in generator: writes its arguments and environment where it is told.
constexpr const char* kStandIn = R"(#!/bin/bash
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--output" ]; then out="$a"; fi
  prev="$a"
done
if [ -e "$(dirname "$0")/fail" ]; then echo "broken generator" >&2; exit 1; fi
{ echo "#!/bin/sh"; echo "# args: $*"; env | sed 's/^/# env: /'; } > "$out"
)";

// Gives each test its own server, scratch folder and two cookies. Several tests expect absolute
// row counts such as 0 or 1 in the token and allowlist tables, so they rely on the server starting
// with those tables empty.
class SettingsApi : public ::testing::Test {
  protected:
    // The folders and the generator are made before the server starts because its environment
    // points at them. A skip returns early with server_ null and work_ empty; the test body is
    // then not run, but TearDown still is.
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no database";
        // The process id and the test name together keep parallel or successive tests out of each
        // other's folders.
        work_ = fs::temp_directory_path() /
                ("settings-e2e-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work_ / "installer");
        // The server gets a TMPDIR of its own, so the installer test can check for leftovers with
        // a plain is_empty.
        fs::create_directories(work_ / "tmp");
        // The stream is a temporary and closes at the end of the statement, so the script is
        // complete before the server starts. When run, the script finds its target in the argument
        // after --output and writes its arguments and environment there as comment lines. A file
        // named fail beside it makes it exit with 1 instead.
        std::ofstream(work_ / "installer" / "build.sh") << kStandIn;
        server_ = std::make_unique<admin_e2e::AdminServer>(std::map<std::string, std::string>{
            {"APP_SECRET", "settings e2e secret"},
            {"KORVANE_VESKO_INSTALLER_DIR", (work_ / "installer").string()},
            {"TMPDIR", (work_ / "tmp").string()}});
        root_ = server_->user_cookie("root", "super_admin");
        audit_ = server_->user_cookie("audit", "auditor");
    }
    // The server goes first because it still uses the folder. The error_code overload keeps a
    // failed removal from throwing out of TearDown, and after a skip both steps have nothing to
    // do.
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }
    testsupport::HttpResult action(const json& body, const std::string& cookie) {
        return server_->send("POST", "/api/ui/settings/action", body.dump(), cookie);
    }
    // The second argument fills a $1 in the query, as the token hash check does; queries without a
    // placeholder leave it empty.
    std::int64_t count(const std::string& sql, const std::string& p = {}) {
        return server_->count(sql, p);
    }
    // Built by hand rather than through send because this route takes a URL-encoded form, so the
    // content type and the cookie have to be set here. The port comes from the environment the
    // server was started with.
    testsupport::HttpResult download(const std::string& form, const std::string& cookie) {
        testsupport::HttpOptions o;
        o.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        o.headers.push_back("Cookie: " + cookie);
        return testsupport::http_request(
            "POST",
            "http://127.0.0.1:" + server_->env().at("KORVANE_UI_PORT") +
                "/veskos/installer/download",
            form, o);
    }

    fs::path work_;
    std::unique_ptr<admin_e2e::AdminServer> server_;
    std::string root_, audit_;
};

TEST_F(SettingsApi, AnAuditorIsRefusedEveryKindAndNothingIsWritten) {
    // Taken as a baseline, so the check does not depend on how many audit rows already exist when
    // the test begins.
    const auto rows = count("SELECT count(*) FROM audit_log");
    const json profile = {{"name", "P"},
                          {"email", "a@b.c"},
                          {"staging", false},
                          {"issuance_path", "delegated_dns"},
                          {"delivery_mode", "vesko_local"},
                          {"keep_private_key", false},
                          {"ari_enabled", true},
                          {"renewal_window_pct", 33},
                          {"respect_deploy_window", false},
                          {"max_retries", 3},
                          {"key_type", "ecdsa_p256"},
                          {"preferred_chain", "default"},
                          {"san_policy", "preserve"}};
    // The bodies carry their kind's fields, and several name ids that were never created, such as
    // "nope" and "abc". The role check has to answer before any lookup or validation does,
    // otherwise the status or the body would differ from the plain refusal. A new action kind that
    // changes something belongs in this list.
    const std::vector<json> kinds = {
        {{"action", "save_cloudflare_dns"}, {"api_token", "t"}, {"zone_id", "z"}},
        {{"action", "save_route53_dns"},
         {"access_key_id", "a"},
         {"secret_access_key", "s"},
         {"hosted_zone_id", "h"},
         {"region", "r"}},
        {{"action", "save_google_cloud_dns"},
         {"project_id", "p"},
         {"managed_zone", "m"},
         {"service_account_json", "{}"}},
        {{"action", "test_dns"}},
        {{"action", "remove_dns"}},
        {{"action", "set_log_level"}, {"level", "debug"}},
        {{"action", "save_dns_provider"},
         {"id", "p"},
         {"name", "P"},
         {"credentials", {{"provider", "cloudflare"}, {"api_token", "t"}, {"zone_id", "z"}}}},
        {{"action", "test_dns_provider"}, {"id", "p"}},
        {{"action", "remove_dns_provider"}, {"id", "p"}},
        {{"action", "reregister_acme_account"}, {"id", "nope"}},
        {{"action", "delete_acme_account"}, {"id", "nope"}, {"confirm_email", "a@b"}},
        {{"action", "add_acme_domain"}, {"domain", "example.com"}},
        {{"action", "remove_acme_domain"}, {"domain", "example.com"}},
        {{"action", "create_renewal_profile"}, {"profile", profile}},
        {{"action", "update_renewal_profile"}, {"id", "abc"}, {"profile", profile}},
        {{"action", "delete_renewal_profile"}, {"id", "abc"}},
        {{"action", "save_vesko_rest_url"}, {"url", "https://r.example.com"}},
        {{"action", "save_vesko_nats_url"}, {"url", "nats://n.example.com:4222"}},
        {{"action", "save_vesko_nats_monitor_url"}, {"url", "http://m.example.com:8222"}},
        {{"action", "save_advertised_hosts"}, {"hosts", {"a.example.com"}}},
        {{"action", "save_notification_hook"}, {"url", "/bin/true"}},
        {{"action", "backup_now"}},
        {{"action", "restore_backup"}, {"path", "/x"}, {"confirmation", "RESTORE"}},
        {{"action", "save_backup_config"},
         {"backup_dir", "/tmp"},
         {"schedule_enabled", false},
         {"schedule_interval_hours", 24},
         {"retention_keep_count", 7}},
        {{"action", "save_retention_config"},
         {"scans_keep_per_vantage", 5},
         {"scans_max_age_days", 5}},
        {{"action", "set_provider_eab"},
         {"provider_id", "zerossl"},
         {"eab_kid", "k"},
         {"eab_hmac", "h"}},
        {{"action", "clear_provider_eab"}, {"provider_id", "zerossl"}},
        {{"action", "fetch_provider_eab"}, {"provider_id", "zerossl"}, {"email", "a@b.c"}},
        {{"action", "add_custom_acme_provider"},
         {"id", "c"},
         {"display_name", "C"},
         {"directory_url", "https://c"},
         {"caa_issuer_domain", "c"},
         {"requires_eab", false}},
        {{"action", "delete_acme_provider"}, {"id", "c"}},
    };
    // The loop uses EXPECT and prints the body, so one run names each kind that got through
    // instead of stopping at the first.
    for (const auto& k : kinds) {
        const auto r = action(k, audit_);
        EXPECT_EQ(r.status, 403) << k.dump();
        EXPECT_EQ(r.body, kDenied) << k.dump();
    }
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), rows);
    // The list includes add_acme_domain with a valid name, so a row here would mean the change was
    // made in spite of the 403.
    EXPECT_EQ(count("SELECT count(*) FROM acme_domain_allowlist"), 0);
    // The auditor still reads the pages.
    EXPECT_EQ(server_->get("/api/ui/settings", audit_).status, 200);
    EXPECT_EQ(server_->get("/api/ui/veskos", audit_).status, 200);
    EXPECT_EQ(server_->get("/api/ui/settings/logging", audit_).status, 200);
}

TEST_F(SettingsApi, TheFrameAuditsWhoChangedWhatKind) {
    const auto rows = count("SELECT count(*) FROM audit_log");
    // The name is cleaned before it is stored: " Example.COM.. " loses its outer spaces and
    // trailing dots and is lowercased, which gives example.com.
    auto r = action({{"action", "add_acme_domain"}, {"domain", " Example.COM.. "}}, root_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(count("SELECT count(*) FROM acme_domain_allowlist WHERE domain = 'example.com'"), 1);
    // The row says who acted and which kind of change it was. target_id and detail stay NULL, so
    // the domain itself is not recorded in them.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'settings_acme_domain_added'"
                    " AND actor = 'user:root' AND target_id IS NULL AND detail IS NULL"),
              1);
    // A wildcard directly under a top-level domain is refused, while the message offers
    // *.example.com as a valid form.
    r = action({{"action", "add_acme_domain"}, {"domain", "*.com"}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"],
              "Invalid ACME domain - expected a fully-qualified name such as example.com or "
              "*.example.com");
    // One row for the accepted domain and none for the refused one: a refusal must not leave an
    // audit entry. The same total is checked again after the next three refusals.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), rows + 1);

    // Kinds that wait on a peer answer through a deferred answer, refusals included.
    r = action({{"action", "test_dns"}}, root_);
    // 409 marks a well-formed request that the present configuration cannot serve; bad input gets
    // 400.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body)["error"], "No DNS provider is configured");
    // The confirmation is case-sensitive, so "restore" does not count as RESTORE. The answer is
    // about the confirmation and not about the path /x, so that check comes first.
    r = action({{"action", "restore_backup"}, {"path", "/x"}, {"confirmation", "restore"}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "Type RESTORE to confirm");
    r = action({{"action", "backup_now"}}, root_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body)["error"], "No backup passphrase is configured");
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), rows + 1);

    // A profile: its own answer; a bad window; an update of a malformed id.
    json profile = {{"name", "Web"},
                    {"email", "ops@example.com"},
                    {"staging", false},
                    {"issuance_path", "delegated_dns"},
                    {"delivery_mode", "vesko_local"},
                    {"keep_private_key", false},
                    {"ari_enabled", true},
                    {"renewal_window_pct", 9},
                    {"respect_deploy_window", false},
                    {"max_retries", 3},
                    {"key_type", "ecdsa_p256"},
                    {"preferred_chain", "default"},
                    {"san_policy", "preserve"},
                    {"provider_id", "letsencrypt"}};
    // 9 is one below the lower bound of 10. The same object is sent again with only this field
    // changed to 33, so the window alone explains the refusal.
    r = action({{"action", "create_renewal_profile"}, {"profile", profile}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "Renewal window percentage must be between 10 and 90");
    profile["renewal_window_pct"] = 33;
    r = action({{"action", "create_renewal_profile"}, {"profile", profile}}, root_);
    // An ASSERT, because the id read from this body is needed for the page request below.
    ASSERT_EQ(r.status, 200) << r.body;
    const auto created = json::parse(r.body);
    EXPECT_EQ(created["status"], "ok");
    const auto id = created["id"].get<std::string>();
    // The profile is the one just accepted, so the malformed id is the only thing left to refuse.
    r = action({{"action", "update_renewal_profile"}, {"id", "abc"}, {"profile", profile}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "Invalid renewal profile id");
    // Read with the auditor's cookie: the role that cannot create a profile can still view it.
    r = server_->get("/api/ui/settings/renewal-profiles/" + id, audit_);
    EXPECT_EQ(r.status, 200) << r.body;
    // A profile that no endpoint uses gives an empty array rather than null or a missing key.
    EXPECT_EQ(json::parse(r.body)["endpoints"], json::array());
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type ="
                    " 'settings_renewal_profile_created'"),
              1);
}

TEST_F(SettingsApi, UrlsAndThePageShowNoSecret) {
    // A loopback address would lead each Vesko back to its own machine, so it is refused although
    // it is a well-formed URL. Only the start of the message is pinned.
    auto r = action({{"action", "save_vesko_nats_url"}, {"url", "nats://127.0.0.1:4222"}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(json::parse(r.body)["error"].get<std::string>(),
                StartsWith("Vesko NATS URL must be an address Veskos can reach: 127.0.0.1 is a "
                           "loopback"));
    // The first has no scheme. The second has a scheme and a host but carries ";reboot", and it is
    // turned away with the same message.
    for (const char* url : {"no-scheme.example.com", "https://x.example.com/;reboot"}) {
        r = action({{"action", "save_vesko_rest_url"}, {"url", url}}, root_);
        EXPECT_EQ(r.status, 400) << url;
        EXPECT_EQ(json::parse(r.body)["error"], "Vesko REST URL must be an absolute URL") << url;
    }
    // The spaces around the URL are accepted here and are gone when the page shows it below.
    EXPECT_EQ(action({{"action", "save_vesko_nats_url"}, {"url", " nats://nats.example.com:4222 "}},
                     root_)
                  .status,
              200);
    // "Warning " is stored trimmed and lowercased, as the page shows below. The flag in the
    // command stands for a secret passed as an argument.
    EXPECT_EQ(action({{"action", "save_notification_hook"},
                      {"url", "notify --secret-flag"},
                      {"min_severity", "Warning "}},
                     root_)
                  .status,
              200);
    r = server_->get("/api/ui/settings", root_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto page = json::parse(r.body);
    EXPECT_EQ(page["vesko_nats_url"], "nats://nats.example.com:4222");
    EXPECT_EQ(page["vesko_nats_url_effective_source"], "Settings → Vesko NATS URL");
    // The page says only that a hook is set, not what it runs, because a command line can hold
    // credentials.
    EXPECT_EQ(page["notification_hook_configured"], true);
    EXPECT_EQ(page["notification_min_severity"], "warning");
    EXPECT_EQ(page["can_delete_acme_accounts"], true);
    // Searches the raw body instead of one field, so a leak under any key would be found.
    EXPECT_THAT(r.body, Not(HasSubstr("secret-flag")));
    EXPECT_THAT(r.body, Not(HasSubstr("integration-test-passphrase")));
    // The same page differs by role: the flag that is true for root is false for the auditor.
    EXPECT_EQ(
        json::parse(server_->get("/api/ui/settings", audit_).body)["can_delete_acme_accounts"],
        false);
}

TEST_F(SettingsApi, TheSubcommandSetsAdvertisedHostsByTheSameRules) {
    using namespace std::chrono_literals;
    // A lambda, so each call queries the table afresh after a run of the subcommand.
    const auto setting = [&] {
        return count("SELECT count(*) FROM ostrel_settings WHERE key = 'advertised_hosts'");
    };
    // The subcommand gets the server's environment and so works on the same database. One bad
    // entry rejects the whole list: ok.example.com is valid, yet nothing is stored.
    auto run = testsupport::run_ostrel({"set-advertised-hosts", "ok.example.com, bad;host"},
                                       server_->env(), 60s);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\"bad;host\" is not a valid hostname"));
    EXPECT_EQ(setting(), 0);
    // Splitting " , " leaves two blank entries and no host. That is an error, not a way to clear
    // the setting.
    run = testsupport::run_ostrel({"set-advertised-hosts", " , "}, server_->env(), 60s);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("advertised hosts parses to no usable hostnames"));
    // Outer spaces are dropped, the order is kept, and an IP address counts as a host.
    run = testsupport::run_ostrel({"set-advertised-hosts", " nats.example.com,10.0.0.7 "},
                                  server_->env(), 60s);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(count("SELECT count(*) FROM ostrel_settings WHERE key = 'advertised_hosts' AND"
                    " value = 'nats.example.com,10.0.0.7'"),
              1);
    // The page shows them, read from the database.
    const auto page = json::parse(server_->get("/api/ui/settings", root_).body);
    // The stored comma-separated text comes back as an array. The server has not been restarted
    // since the subcommand wrote it.
    EXPECT_EQ(page["advertised_hosts"], json({"nats.example.com", "10.0.0.7"}));
    EXPECT_EQ(page["advertised_hosts_source"], "database (Settings)");
}

TEST_F(SettingsApi, EnrollmentTokensNeedANatsUrl) {
    // Without a NATS URL the install command could not tell a Vesko where to connect, so the
    // request is refused.
    auto r = server_->send("POST", "/api/ui/veskos/enroll", R"({"name":"  edge-01 "})", root_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(
        r.body,
        R"({"error":"Vesko NATS URL is not configured in Settings","state":"unconfigured","refused":false})");
    // No row means the URL is checked before a token is created; a refused request leaves no
    // unused token behind.
    EXPECT_EQ(count("SELECT count(*) FROM enrollment_tokens_v2"), 0);
    // The URL is still missing at this point, so 403 instead of 409 shows that the role is checked
    // before the configuration.
    EXPECT_EQ(server_->send("POST", "/api/ui/veskos/enroll", R"({"name":"x"})", audit_).status,
              403);

    ASSERT_EQ(
        action({{"action", "save_vesko_nats_url"}, {"url", "nats://nats.example.com:4222"}}, root_)
            .status,
        200);
    // The same body as the refused request; only the URL setting has changed in between.
    r = server_->send("POST", "/api/ui/veskos/enroll", R"({"name":"  edge-01 "})", root_);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto e = json::parse(r.body);
    EXPECT_EQ(e["name"], "edge-01");
    const auto token = e["token"].get<std::string>();
    // 64 hex digits encode 32 bytes. The next check allows only digits and lowercase a to f, since
    // npos means no other character was found.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(e["expires_in_seconds"], 3600);
    // The name sent was "  edge-01 ". It must be trimmed here too, because it ends up as an
    // argument on a shell command line.
    EXPECT_THAT(e["install_command"].get<std::string>(), EndsWith(" --name edge-01"));
    EXPECT_THAT(e["install_command"].get<std::string>(),
                HasSubstr(" --ca-fingerprint sha256:" + e["ca_fingerprint"].get<std::string>()));
    // The token is bound as $1 and must differ from the stored token_hash, so the table does not
    // hold it in the clear. agent_id stays NULL because no agent has enrolled with it yet.
    EXPECT_EQ(count("SELECT count(*) FROM enrollment_tokens_v2 WHERE purpose = 'standard' AND"
                    " agent_id IS NULL AND token_hash <> $1",
                    token),
              1);
    // The space is inside the name, so trimming cannot remove it and the name is refused.
    r = server_->send("POST", "/api/ui/veskos/enroll", R"({"name":"a b"})", root_);
    EXPECT_EQ(r.status, 400);
}

TEST_F(SettingsApi, TheInstallerIsGeneratedWithoutTheOstrelsSecrets) {
    ASSERT_EQ(
        action({{"action", "save_vesko_nats_url"}, {"url", "nats://nats.example.com:4222"}}, root_)
            .status,
        200);
    EXPECT_EQ(download("name=", root_).status, 400);
    EXPECT_EQ(download("name=edge-01", audit_).status, 403);
    // In a form body "+" means a space, so the name decodes to " edge-01 " and is trimmed to
    // edge-01. The extra field is ignored.
    auto r = download("name=+edge-01+&other=x", root_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/x-sh");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"install-edge-01.sh\"");
    EXPECT_THAT(r.body, HasSubstr("--name edge-01 --token "));
    EXPECT_THAT(r.body, HasSubstr("--ostrel-nats nats://nats.example.com:4222"));
    // The body also holds the environment the generator saw. APP_SECRET was given to the server in
    // SetUp, so its absence here shows that the environment is filtered before the generator runs.
    // These checks look for variable names, not values.
    EXPECT_THAT(r.body, Not(HasSubstr("KORVANE_CA_KEY_PASSPHRASE")));
    EXPECT_THAT(r.body, Not(HasSubstr("DATABASE_URL")));
    EXPECT_THAT(r.body, Not(HasSubstr("APP_SECRET")));
    // The generated script contains a live token, so no copy may stay in the temporary folder once
    // it has been sent.
    EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
    // One token for one download: the empty name and the auditor's attempt created none.
    EXPECT_EQ(count("SELECT count(*) FROM enrollment_tokens_v2"), 1);

    std::ofstream(work_ / "installer" / "fail") << "";
    r = download("name=edge-02", root_);
    EXPECT_EQ(r.status, 500);
    // The generator's own "broken generator" message is not passed on; the user is sent to the
    // logs.
    EXPECT_EQ(r.body, "Installer generation failed - see Ostrel logs");
    EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
    // The token is created before the generator runs, so a failed run still adds a row: one from
    // the first download and one from this.
    EXPECT_EQ(count("SELECT count(*) FROM enrollment_tokens_v2"), 2);
}

// The generator obeys the owner and mode rule of every program the Ostrel
// runs: one anybody else could change is never run.
TEST_F(SettingsApi, AnInstallerGeneratorOthersCouldChangeIsNeverRun) {
    ASSERT_EQ(
        action({{"action", "save_vesko_nats_url"}, {"url", "nats://nats.example.com:4222"}}, root_)
            .status,
        200);
    const auto script = work_ / "installer" / "build.sh";
    const auto folder = work_ / "installer";
    // Both modes are kept so that each round can start from them with exactly one extra write bit.
    const auto script_mode = fs::status(script).permissions();
    const auto folder_mode = fs::status(folder).permissions();
    struct Case {
        fs::path path;
        fs::perms add;
    };
    // The folder matters as much as the script: whoever can write to the folder can replace
    // build.sh without touching the file's own mode.
    for (const auto& c :
         {Case{script, fs::perms::group_write}, Case{script, fs::perms::others_write},
          Case{folder, fs::perms::others_write}}) {
        fs::permissions(c.path, c.add, fs::perm_options::add);
        const auto r = download("name=edge-01", root_);
        EXPECT_EQ(r.status, 503) << c.path;
        EXPECT_EQ(r.body,
                  "Installer generator refused - build.sh and its folder must be owned by root or "
                  "the Ostrel's user and writable by neither group nor others (see Ostrel logs)");
        // Both modes are put back after each round. Otherwise a later case could be refused
        // because of an earlier one, and the last download would fail.
        fs::permissions(script, script_mode);
        fs::permissions(folder, folder_mode);
    }
    // Nothing was minted for a refused generator.
    EXPECT_EQ(count("SELECT count(*) FROM enrollment_tokens_v2"), 0);
    EXPECT_THAT(server_->output(), HasSubstr("installer download: generator refused"));
    // With the modes restored the same request succeeds without a restart, so the check is made
    // per download and the added bits alone caused the refusals.
    EXPECT_EQ(download("name=edge-01", root_).status, 200);
}

TEST_F(SettingsApi, VeskosPageRoutes) {
    // The agent is inserted directly, without going through enrollment. autocommit makes the row
    // visible to the server at once, and the returned uuid is used to build the URLs below.
    const auto agent = server_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
                " (gen_random_uuid(), 'edge', canonical_now(), canonical_now(), 'active',"
                " 'edge.example.com') RETURNING id::text")[0][0]
            .as<std::string>();
    });
    auto r = server_->get("/api/ui/veskos", audit_);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["total"], 1);
    // A malformed id is refused by its form with 400, not treated as an agent that was not found.
    r = server_->get("/api/ui/veskos/abc", audit_);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(json::parse(r.body)["error"].get<std::string>(),
                StartsWith("invalid agent id (not a uuid): abc"));
    EXPECT_EQ(server_->get("/api/ui/veskos/" + agent, audit_).status, 200);
    // The route's layer refuses the auditor before the body is read.
    r = server_->send("POST", "/api/ui/veskos/" + agent + "/action", R"({"action":"fly"})", audit_);
    EXPECT_EQ(r.status, 403);
    // The same unknown action gives root a 400 and gave the auditor a 403; only a permitted role
    // gets as far as having the body judged.
    r = server_->send("POST", "/api/ui/veskos/" + agent + "/action", R"({"action":"fly"})", root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(server_
                  ->send("POST", "/api/ui/veskos/" + agent + "/action", R"({"action":"scan_now"})",
                         audit_)
                  .status,
              403);
    // 14m is just under the lower bound of 15m; the upper bound of 168h is 7 times 24 hours.
    r = server_->send("POST", "/api/ui/veskos/" + agent + "/action",
                      R"({"action":"set_scan_interval","interval":"14m"})", root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "Scan interval must be between 15m and 168h (7 days)");
    r = server_->send("POST", "/api/ui/veskos/" + agent + "/action",
                      R"({"action":"declare_serving","hostname":" Example.COM ","port":443})",
                      root_);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    // The action answers ok once a command row is stored. The payload is cast to jsonb to read the
    // hostname, which went in as " Example.COM " and is stored trimmed and lowercased.
    EXPECT_EQ(count("SELECT count(*) FROM commands WHERE command = 'declare_serving' AND"
                    " payload::jsonb->>'hostname' = 'example.com'"),
              1);
}

TEST_F(SettingsApi, TheLogLevelChangesWhileRunning) {
    const auto rows = count("SELECT count(*) FROM audit_log");
    // Log levels have no aliases: "warn" is valid and "warning" is not, unlike the notification
    // severity, which does use "warning".
    auto r = action({{"action", "set_log_level"}, {"level", "warning"}}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"],
              "warning is not a log level - one of error, warn, info, debug, trace");
    r = action({{"action", "set_log_level"}, {"level", " DEBUG "}}, root_);
    ASSERT_EQ(r.status, 200) << r.body;
    r = server_->get("/api/ui/settings/logging", root_);
    ASSERT_EQ(r.status, 200);
    const auto page = json::parse(r.body);
    EXPECT_EQ(page["ostrel"]["level"], "debug");
    EXPECT_THAT(page["ostrel"]["filter"].get<std::string>(), HasSubstr("korvane_ostrel=debug"));
    EXPECT_EQ(page["levels"], json({"error", "warn", "info", "debug", "trace"}));
    // Two requests but one new row, since the refused level is not audited.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), rows + 1);
    // This must stop the test when the list is empty, because indexing element 0 of an empty const
    // json array is undefined behaviour.
    ASSERT_FALSE(page["recent_actions"].empty());
    // The newest action comes first. Unlike the added domain, this event fills in detail, with the
    // old and the new level; the old one is info, the level the server was running at.
    EXPECT_EQ(page["recent_actions"][0]["detail"],
              "korvane_ostrel level info -> debug (runtime only; KORVANE_LOG unchanged)");
    EXPECT_EQ(page["recent_actions"][0]["actor"], "user:root");
}

}  // namespace

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error. parent_of
// depends on this when a process has already gone.
std::string slurp_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls for up to 10 seconds, 200 rounds of 50 ms. The final exists call gives the result, so a
// file that appears during the last sleep still counts.
bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

}  // namespace

// The hook the Settings page sets names a program in the hooks folder, and
// what that program can read of the server holds none of its secrets.
TEST(NotificationHook, RunsOnlyFromTheHooksFolderAndFindsNoSecrets) {
    if (!testsupport::database_available()) GTEST_SKIP() << "no database";
    const auto work = fs::temp_directory_path() / ("hook-e2e-" + std::to_string(::getpid()));
    const auto hooks = work / "hooks";
    const auto out = work / "out";
    fs::create_directories(hooks);
    fs::create_directories(out);
    // Set explicitly because create_directories follows the umask, and the folder must not be
    // writable by others.
    fs::permissions(hooks, fs::perms(0755));
    // Run by root, the hook runs as the hook user: it writes where anyone may.
    fs::permissions(out, fs::perms(0777));
    const auto program = hooks / "leak";
    // The hook probes its parent through /proc/$PPID and records its own uid, whether the parent's
    // memory map is readable, and the parent's environment with NULs turned into newlines. The
    // event is written last, so once that file exists the others are finished. The environ output
    // is redirected before the input, so the file is created, empty, even when the input cannot be
    // opened.
    std::ofstream(program) << "#!/bin/sh\n"
                              "id -u > " + (out / "uid").string() +
                                  "\ncat /proc/$PPID/maps > /dev/null 2>&1; echo $? > " +
                                  (out / "maps").string() +
                                  "\ntr '\\0' '\\n' > " + (out / "environ").string() +
                                  " 2>/dev/null < /proc/$PPID/environ\n"
                                  "printf '%s' \"$KORVANE_EVENT\" > " +
                                  (out / "event").string() + "\n";
    fs::permissions(program, fs::perms(0755));
    // Each secret has its own text, so a failed check below tells which one leaked.
    const std::string app_secret = "hook e2e application secret";
    const std::string badge_secret = "hook e2e badge secret";
    const std::string badge_fallback = "hook e2e badge fallback";
    admin_e2e::AdminServer server({{"APP_SECRET", app_secret},
                                   {"BADGE_HMAC_SECRET", badge_secret},
                                   {"KORVANE_BADGE_HMAC_FALLBACK", badge_fallback},
                                   {"KORVANE_HOOKS_DIR", hooks.string()}});
    const auto root = server.user_cookie("root", "super_admin");
    const auto save = [&](const std::string& hook) {
        return server.send("POST", "/api/ui/settings/action",
                           json{{"action", "save_notification_hook"},
                                {"url", hook},
                                {"min_severity", "info"}}
                               .dump(),
                           root);
    };
    // An absolute path, a climb out of the folder, a path starting with a dot, and the parent
    // folder itself. Even "../hooks/leak", which leads back to the real program, is refused,
    // because only a bare name is accepted.
    for (const char* refused : {"/bin/sh -c id", "../hooks/leak", "./leak", ".."}) {
        const auto r = save(refused);
        EXPECT_EQ(r.status, 400) << refused;
        EXPECT_EQ(json::parse(r.body).value("error", ""),
                  "The notification hook names a program in the hooks folder (" + hooks.string() +
                      "), not a path")
            << refused;
    }
    ASSERT_EQ(save(" leak ").status, 200);
    server.restart();  // the feed reads the hook at start, then once a minute

    // The application secret still hashes enrollment tokens.
    EXPECT_EQ(server.send("POST", "/api/ca/token", "", root).status, 200);
    // Inserts a throwaway account and deletes it through the settings route, which is what raises
    // the event the hook reports. confirm_email has to match the inserted row, and each call needs
    // an id of its own.
    const auto delete_account = [&](const std::string& id) {
        server.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, "
                "updated_at, environment) VALUES ($1, '\\x00', 'ops@example.com', 't', "
                "canonical_now(), canonical_now(), 'staging')",
                id);
        });
        return server.send("POST", "/api/ui/settings/action",
                           json{{"action", "delete_acme_account"},
                                {"id", id},
                                {"confirm_email", "ops@example.com"}}
                               .dump(),
                           root);
    };
    ASSERT_EQ(delete_account("acct-1").status, 200);
    ASSERT_TRUE(wait_for_file(out / "event")) << server.output();
    EXPECT_THAT(slurp_file(out / "event"), HasSubstr("ACME account for `ops@example.com`"));
    ASSERT_TRUE(wait_for_file(out / "environ"));
    const auto environ = slurp_file(out / "environ");
    // When the test runs as root, the hook is switched to uid 65534 and can open neither the maps
    // nor the environment of the server. Otherwise the hook shares the server's user and can read
    // its environment.
    if (::geteuid() == 0) {
        // Not root: the server's memory, maps and environment are shut.
        EXPECT_EQ(slurp_file(out / "uid"), "65534\n");
        EXPECT_NE(slurp_file(out / "maps"), "0\n");
        EXPECT_EQ(environ, "");
    } else {
        // Proves that the dump really worked, so the missing secrets below are not just the result
        // of an empty file.
        EXPECT_THAT(environ, HasSubstr("KORVANE_HOOKS_DIR=" + hooks.string()));
    }
    // Searches by value, so a secret kept under another variable name would be found too. The
    // server was started with these values, yet its readable environment must no longer hold them.
    for (const auto& secret : {server.env().at("KORVANE_CA_KEY_PASSPHRASE"),
                               server.env().at("DATABASE_URL"), app_secret, badge_secret,
                               badge_fallback})
        EXPECT_THAT(environ, Not(HasSubstr(secret)));

    // A program others may change is not run.
    fs::remove(out / "event");
    // 0775 adds only the group write bit to the mode that worked a moment ago. The old event file
    // was removed first, so its return would mean the hook ran.
    fs::permissions(program, fs::perms(0775));
    ASSERT_EQ(delete_account("acct-2").status, 200);
    // A file that must not appear cannot be waited for, so the loop waits up to 5 seconds for the
    // refusal in the log and only then checks that the file is absent.
    for (int i = 0; i < 100 && server.output().find("writable by group or others") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(server.output(), HasSubstr("hook could not be executed"));
    EXPECT_THAT(server.output(), HasSubstr("writable by group or others"));
    EXPECT_FALSE(fs::exists(out / "event"));

    // A link in the folder to a program outside it is refused.
    fs::permissions(program, fs::perms(0755));
    // The link has a bare name, so saving it succeeds; the refusal comes when the hook is about to
    // run. Had touch been run, it would have created the file linked.
    fs::create_symlink("/usr/bin/touch", hooks / "touch");
    ASSERT_EQ(save("touch " + (out / "linked").string()).status, 200);
    // Needed again because the hook setting has changed and the feed reads it at start.
    server.restart();
    ASSERT_EQ(delete_account("acct-3").status, 200);
    for (int i = 0; i < 100 && server.output().find("links out of the hooks folder") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(server.output(), HasSubstr("links out of the hooks folder"));
    EXPECT_FALSE(fs::exists(out / "linked"));
    std::error_code ec;
    fs::remove_all(work, ec);
}

namespace {

// The parent of a live process; -1 once it is gone.
pid_t parent_of(pid_t pid) {
    // The text looks like "42 (sh) S 7 ...", with the parent after the state letter. The program
    // name may itself contain spaces or brackets, so the search is for the last ")". In the
    // example that is position 6, and the parent's id starts 4 further on, at 10. A process that
    // is gone gives empty text and so -1.
    const auto stat = slurp_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return -1;
    return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
}

// Waits for a readable number, not just for the file, because the shell creates the file before
// echo fills it. The file is opened anew each round, and -1 is returned after about 10 seconds.
pid_t read_pid(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        pid_t pid = 0;
        if (std::ifstream in(p); in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Gone from the process table: ended and reaped.
bool vanishes(pid_t pid, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    // A killed process keeps its /proc entry as a zombie until its parent collects it, so this
    // loop ends only when it has been reaped as well.
    while (fs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

// What a hook starts in a session of its own is the server's to reap once
// the hook is gone, and dies with the hook at its deadline.
TEST(NotificationHook, EveryDescendantEndsAtTheDeadline) {
    if (!testsupport::database_available()) GTEST_SKIP() << "no database";
    const auto work = fs::temp_directory_path() / ("hook-tree-e2e-" + std::to_string(::getpid()));
    const auto hooks = work / "hooks";
    const auto out = work / "out";
    fs::create_directories(hooks);
    fs::create_directories(out);
    fs::permissions(hooks, fs::perms(0755));
    fs::permissions(out, fs::perms(0777));  // the hook may run as the hook user
    const auto program = hooks / "linger";
    // Only the first run of a phase acts: the server may raise other events.
    const auto write_hook = [&](const std::string& phase, bool wait) {
        // mkdir succeeds only for the first run in a phase; later runs exit at once. "setsid -f"
        // returns immediately and leaves its shell without its first parent, while plain setsid
        // keeps the hook waiting. exec lets sleep take over the pid just written, so that pid
        // stays valid to check and to kill.
        const auto dir = (out / phase).string();
        std::ofstream(program)
            << "#!/bin/sh\nmkdir " + dir + " 2>/dev/null || exit 0\n" +
                   "setsid -f sh -c 'echo $$ > " + dir + "/orphan; exec sleep 300'\n" +
                   (wait ? "setsid sh -c 'echo $$ > " + dir + "/session; exec sleep 300'\n" : "");
        fs::permissions(program, fs::perms(0755));
    };
    write_hook("left", false);
    admin_e2e::AdminServer server({{"KORVANE_HOOKS_DIR", hooks.string()}});
    const auto root = server.user_cookie("root", "super_admin");
    ASSERT_EQ(server
                  .send("POST", "/api/ui/settings/action",
                        json{{"action", "save_notification_hook"},
                             {"url", "linger"},
                             {"min_severity", "info"}}
                            .dump(),
                        root)
                  .status,
              200);
    server.restart();  // the feed reads the hook at start
    int accounts = 0;
    const auto raise_event = [&] {
        // A counter gives each inserted account a new id.
        const auto id = "acct-" + std::to_string(++accounts);
        server.db().pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, "
                "updated_at, environment) VALUES ($1, '\\x00', 'ops@example.com', 't', "
                "canonical_now(), canonical_now(), 'staging')",
                id);
        });
        return server
            .send("POST", "/api/ui/settings/action",
                  json{{"action", "delete_acme_account"},
                       {"id", id},
                       {"confirm_email", "ops@example.com"}}
                      .dump(),
                  root)
            .status;
    };
    // Whatever outlived a failed check is ended by its pid.
    struct Leftovers {
        std::vector<pid_t> pids;
        fs::path work;
        // Runs even when an ASSERT leaves the test early, and before the server is destroyed,
        // since it is declared after it. The pid > 0 test is essential: read_pid returns -1 on
        // failure, and kill with -1 would signal every process the user may signal.
        ~Leftovers() {
            for (const pid_t pid : pids) {
                if (pid > 0 && parent_of(pid) != -1) ::kill(pid, SIGKILL);
            }
            std::error_code ec;
            fs::remove_all(work, ec);
        }
    } leftovers{{}, work};
    // A reference, so the pids added below are the ones the destructor sees.
    auto& started = leftovers.pids;

    // A hook that ends at once leaves its orphan to the server, which reaps it.
    ASSERT_EQ(raise_event(), 200);
    const pid_t left = read_pid(out / "left" / "orphan");
    // Recorded before the check, so the process is still ended if that check fails; a -1 is
    // skipped by the destructor.
    started.push_back(left);
    ASSERT_GT(left, 0) << server.output();
    // Linux hands an orphan to its nearest ancestor marked as a subreaper, or else to init. With
    // the hook gone, that has to be the server.
    EXPECT_EQ(parent_of(left), server.pid());
    ::kill(left, SIGKILL);
    EXPECT_TRUE(vanishes(left, std::chrono::seconds(5))) << "not reaped";

    // A hook still running at its deadline takes both sessions it started with it.
    write_hook("held", true);
    // The rewritten program keeps its name, so no restart is needed, and the new phase has its own
    // folder, so the mkdir guard lets it act again.
    ASSERT_EQ(raise_event(), 200);
    const pid_t orphan = read_pid(out / "held" / "orphan");
    const pid_t session = read_pid(out / "held" / "session");
    started.push_back(orphan);
    started.push_back(session);
    ASSERT_GT(orphan, 0) << server.output();
    ASSERT_GT(session, 0) << server.output();
    EXPECT_EQ(parent_of(orphan), parent_of(session));  // the hook itself
    // Allows up to 45 seconds for the deadline, 450 rounds of 100 ms. That is well short of the
    // 300 seconds both sleeps last, so their end below cannot be a natural one.
    for (int i = 0;
         i < 450 && server.output().find("hook timed out and was killed") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(server.output(), HasSubstr("hook timed out and was killed"));
    // Both processes run in sessions of their own, so a signal to the hook's process group would
    // not reach them; they have to be found and ended separately.
    EXPECT_TRUE(vanishes(orphan, std::chrono::seconds(5))) << "the orphan outlived the hook";
    EXPECT_TRUE(vanishes(session, std::chrono::seconds(5))) << "the session outlived the hook";
}
