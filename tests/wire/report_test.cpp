#include "report/v1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_check.hpp"

namespace {

using namespace wire::report::v1;
using wire::DateTime;
using wiretest::check_read;

const DateTime kNoon = DateTime::from_civil(2025, 5, 1, 12, 0, 0);

AgentReport minimal() {
    AgentReport r;
    r.agent_id = "a1";
    r.hostname = "h";
    r.timestamp = kNoon;
    return r;
}

std::string report_with(const std::string& extra) {
    return R"({"agent_id":"a1","hostname":"h","timestamp":"2025-05-01T12:00:00Z")" + extra + "}";
}

const char* kCertRequired =
    R"("path":"/c.pem","subject":"s","issuer":"i","serial":"01","not_before":"2025-01-01T00:00:00Z","not_after":"2026-01-01T00:00:00Z","sig_alg":"sha256","is_expired":false,"days_to_expiry":200)";

std::string cert_with(const std::string& extra) {
    return report_with(std::string(R"(,"local_certs":[{)") + kCertRequired + extra + "}]");
}

LocalCert minimal_cert() {
    LocalCert c;
    c.path = "/c.pem";
    c.subject = "s";
    c.issuer = "i";
    c.serial = "01";
    c.not_before = DateTime::from_civil(2025, 1, 1);
    c.not_after = DateTime::from_civil(2026, 1, 1);
    c.sig_alg = "sha256";
    c.days_to_expiry = 200;
    return c;
}

AgentReport with_cert(LocalCert c) {
    AgentReport r = minimal();
    r.local_certs = std::vector<LocalCert>{std::move(c)};
    return r;
}

TEST(AgentReportRead, Table) {
    AgentReport empty_targets = minimal();
    empty_targets.declared_targets = std::vector<std::string>{};
    AgentReport interval = minimal();
    interval.scan_interval_seconds = 300;
    AgentReport scans = minimal();
    scans.scan_results = std::vector<wire::scan::v1::ScanResult>(1);
    scans.scan_results->front().target = "x";
    AgentReport hooks = minimal();
    hooks.hooks = {LocalHook{"deploy", "/h", "ab", "0755", false, false}};
    hooks.cert_dirs = {"/etc/tls"};
    LocalCert cert_neg = minimal_cert();
    cert_neg.days_to_expiry = -12;
    LocalCert cert_files = minimal_cert();
    cert_files.files = {LocalCertFile{"/c.pem", "leaf_only", 1}};
    cert_files.sans = {"a"};
    cert_files.issuer_dn = "CN=i";

    struct {
        std::string input;
        std::optional<AgentReport> expect;
        const char* error;
    } cases[] = {
        {report_with(""), minimal(), nullptr},
        {report_with(
             R"(,"scan_results":null,"local_certs":null,"scan_interval_seconds":null,"declared_targets":null)"),
         minimal(), nullptr},
        {report_with(R"(,"declared_targets":[])"), empty_targets, nullptr},
        {report_with(R"(,"scan_interval_seconds":300)"), interval, nullptr},
        {R"({"agent_id":"a1","hostname":"h","timestamp":"2025-05-01T14:00:00+02:00"})", minimal(),
         nullptr},
        {report_with(R"(,"scan_results":[{"target":"x","unknown":1}])"), scans, nullptr},
        {report_with(
             R"(,"hooks":[{"event":"deploy","path":"/h","sha256":"ab","mode":"0755"}],"cert_dirs":["/etc/tls"])"),
         hooks, nullptr},
        {R"(["a1","h","2025-05-01T12:00:00Z",null,null])", minimal(), nullptr},
        {cert_with(""), with_cert(minimal_cert()), nullptr},
        {cert_with(R"(,"sans":null)"), with_cert(minimal_cert()), nullptr},
        {cert_with(R"(,"days_to_expiry":-12)"), std::nullopt, "duplicate field `days_to_expiry`"},
        {cert_with(
             R"(,"files":[{"path":"/c.pem","shape":"leaf_only","cert_count":1}],"sans":["a"],"issuer_dn":"CN=i")"),
         with_cert(cert_files), nullptr},
        {report_with(
             R"(,"local_certs":[["/c.pem","s","i",null,"01",null,null,null,null,"2025-01-01T00:00:00Z","2026-01-01T00:00:00Z",null,"sha256",false,200]])"),
         with_cert(minimal_cert()), nullptr},
        {report_with(R"(,"hooks":[["deploy","/h","ab","0755"]],"cert_dirs":["/etc/tls"])"), hooks,
         nullptr},
        {report_with(R"(,"scan_results":[["x"]])"), scans, nullptr},
        // refusals
        {R"({"agent_id":"a1","hostname":"h"})", std::nullopt, "missing field `timestamp`"},
        {R"({"hostname":"h"})", std::nullopt, "missing field `agent_id`"},
        {R"({"agent_id":"a1","timestamp":"2025-05-01T12:00:00Z"})", std::nullopt,
         "missing field `hostname`"},
        {report_with(
             R"(,"local_certs":[{"path":"/c.pem","subject":"s","issuer":"i","not_before":"2025-01-01T00:00:00Z"}])"),
         std::nullopt, "missing field `serial`"},
        {cert_with(R"(,"files":[["/c.pem","leaf_only"]])"), std::nullopt,
         "invalid length 2, expected struct LocalCertFile with 3 elements"},
        {cert_with(R"(,"files":[["/c.pem","leaf_only",1,2]])"), std::nullopt,
         "trailing characters"},
        {cert_with(R"(,"files":[{"path":"/c.pem","shape":"leaf_only","cert_count":1,"mode":"x"}])"),
         std::nullopt, "unknown field `mode`, expected one of `path`, `shape`, `cert_count`"},
        {cert_with(R"(,"chain_length":2147483648)"), std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {cert_with(R"(,"sans":[null])"), std::nullopt, "invalid type: null, expected a string"},
        {report_with(
             R"(,"hooks":[{"event":"e","path":"/h","sha256":"x","mode":"m","owner":"root"}])"),
         std::nullopt,
         "unknown field `owner`, expected one of `event`, `path`, `sha256`, `mode`, `executable`, "
         "`unsafe`"},
        {report_with(R"(,"scan_results":[null])"), std::nullopt,
         "invalid type: null, expected struct ScanResult"},
        {report_with(R"(,"version":{"deep":[1]})"), std::nullopt,
         "unknown field `version`, expected one of `agent_id`, `hostname`, `timestamp`, "
         "`scan_results`, `local_certs`, `hooks`, `cert_dirs`, `scan_interval_seconds`, "
         "`declared_targets`"},
        {report_with(R"(,"hooks":null)"), std::nullopt, "invalid type: null, expected a sequence"},
        {report_with(R"(,"cert_dirs":null)"), std::nullopt,
         "invalid type: null, expected a sequence"},
        {report_with(R"(,"scan_interval_seconds":-1)"), std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {report_with(R"(,"scan_interval_seconds":300.0)"), std::nullopt,
         "invalid type: floating point `300.0`, expected u64"},
        {report_with(R"(,"declared_targets":[null])"), std::nullopt,
         "invalid type: null, expected a string"},
        {report_with(R"(,"scan_results":[{"port":"443"}])"), std::nullopt,
         "invalid type: string \"443\", expected i64"},
        {R"({"agent_id":"a1","hostname":"h","timestamp":null})", std::nullopt,
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {R"({"agent_id":"a1","hostname":"h","timestamp":"2025-05-01T12:00:00"})", std::nullopt,
         "*"},
        {R"(["a1","h","2025-05-01T12:00:00Z",null])", std::nullopt,
         "invalid length 4, expected struct AgentReport with 9 elements"},
        {R"(["a1","h","2025-05-01T12:00:00Z",null,null,[],[],null,null,1])", std::nullopt,
         "trailing characters"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct AgentReport"},
        {cert_with(R"(,"files":null)"), std::nullopt, "invalid type: null, expected a sequence"},
        {cert_with(R"(,"key_size":4294967296)"), std::nullopt,
         "invalid value: integer `4294967296`, expected i32"},
        {cert_with(R"(,"key_size":2048.0)"), std::nullopt,
         "invalid type: floating point `2048.0`, expected i32"},
        {cert_with(R"(,"files":[{"path":"/c.pem","shape":"leaf_only"}])"), std::nullopt,
         "missing field `cert_count`"},
        {cert_with(R"(,"extra":1)"), std::nullopt, "*"},
        {report_with(R"(,"local_certs":[{"path":"/c.pem"}])"), std::nullopt,
         "missing field `subject`"},
        {report_with(
             R"(,"hooks":[{"event":"e","path":"/h","sha256":"x","mode":"m","executable":null}])"),
         std::nullopt, "invalid type: null, expected a boolean"},
        {report_with(R"(,"hooks":[["e","/h","x"]])"), std::nullopt,
         "invalid length 3, expected struct LocalHook with 6 elements"},
        {report_with(
             R"(,"local_certs":[["/c.pem","s","i",null,"01",null,null,null,null,"2025-01-01T00:00:00Z","2026-01-01T00:00:00Z",[],"sha256",false]])"),
         std::nullopt, "invalid length 14, expected struct LocalCert with 19 elements"},
    };
    for (const auto& c : cases) {
        check_read<AgentReport>(read_agent_report, c.input, c.expect, c.error);
    }
    // A negative day count is accepted.
    std::string neg = cert_with("");
    neg.replace(neg.find("200"), 3, "-12");
    EXPECT_TRUE(read_agent_report(neg) == with_cert(cert_neg));
}

TEST(LocalHooks, WriteAndReadBack) {
    std::vector<LocalHook> hooks = {{"deploy", "/etc/hooks/reload", "abc", "0755", true, false},
                                    {"pre", "/tmp/x", "", "0777", false, true}};
    std::string text = write_hooks(hooks);
    EXPECT_EQ(
        text,
        R"([{"event":"deploy","path":"/etc/hooks/reload","sha256":"abc","mode":"0755","executable":true,"unsafe":false},{"event":"pre","path":"/tmp/x","sha256":"","mode":"0777","executable":false,"unsafe":true}])");
    EXPECT_TRUE(read_hooks(text) == hooks);
    EXPECT_EQ(write_hooks({}), "[]");
}

}  // namespace
