/*
 * Checks how JSON text becomes an AgentReport, what is refused, and how hooks are written back.
 * Small builders supply the same minimal report and certificate twice, once as JSON text and once
 * as structs, so a change to one form needs the matching change in the other. The first test
 * compares whole reports or error texts through check_read. The second damages one list element at
 * a time and looks at the entry left in dropped, and at what survives around it. The last test
 * covers write_hooks and read_hooks, which work on a bare array of hooks.
 */
#include "report/v1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_check.hpp"

namespace {

using namespace wire::report::v1;
using wire::DateTime;
using wiretest::check_read;

// Must stay the same instant as the timestamp literal in report_with. The row with 14:00:00+02:00
// also expects this value, since 14:00 minus the two-hour offset is 12:00 UTC.
const DateTime kNoon = DateTime::from_civil(2025, 5, 1, 12, 0, 0);

// Struct counterpart of report_with(""). It sets just the three members that text holds, so the
// optional lists stay absent rather than empty, and tests add the one member they are about.
AgentReport minimal() {
    AgentReport r;
    r.agent_id = "a1";
    r.hostname = "h";
    r.timestamp = kNoon;
    return r;
}

// The extra text is pasted as it stands before the closing brace, so it has to start with a comma
// unless it is empty. An empty string gives the shortest object the reader accepts.
std::string report_with(const std::string& extra) {
    return R"({"agent_id":"a1","hostname":"h","timestamp":"2025-05-01T12:00:00Z")" + extra + "}";
}

// Members without their enclosing braces, so that a test can append more before closing the
// object. The values must match minimal_cert, and "200" must not occur earlier in the text,
// because the end of the Table test searches for it.
const char* kCertRequired =
    R"("path":"/c.pem","subject":"s","issuer":"i","serial":"01","not_before":"2025-01-01T00:00:00Z","not_after":"2026-01-01T00:00:00Z","sig_alg":"sha256","is_expired":false,"days_to_expiry":200)";

// Here the extra text lands inside the single certificate object, not in the report around it. It
// too needs its own leading comma.
std::string cert_with(const std::string& extra) {
    return report_with(std::string(R"(,"local_certs":[{)") + kCertRequired + extra + "}]");
}

// Struct counterpart of kCertRequired. The text's "is_expired":false is not set here and relies on
// the member's default, and the three-argument from_civil stands for midnight, as in the text.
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

// Takes the certificate by value and moves it into a one-element list, so a caller's named
// certificate is copied and stays usable.
AgentReport with_cert(LocalCert c) {
    AgentReport r = minimal();
    r.local_certs = std::vector<LocalCert>{std::move(c)};
    return r;
}

// Each row either expects a report and has no error text, or expects nothing and has one. Most
// values built first differ from minimal() in one member or one group of members, which ties a
// mismatch to that member.
TEST(AgentReportRead, Table) {
    AgentReport empty_targets = minimal();
    // An engaged but empty list. The rows keep it apart from an absent one: [] must give this
    // value, while null or no member at all must give minimal().
    empty_targets.declared_targets = std::vector<std::string>{};
    AgentReport interval = minimal();
    interval.scan_interval_seconds = 300;
    AgentReport scans = minimal();
    // Makes one default ScanResult, so that front() on the next line has an element to refer to.
    scans.scan_results = std::vector<wire::scan::v1::ScanResult>(1);
    scans.scan_results->front().target = "x";
    AgentReport hooks = minimal();
    // Both flags are false because the JSON rows leave out executable and unsafe, which shows that
    // a missing flag reads as false.
    hooks.hooks = {LocalHook{"deploy", "/h", "ab", "0755", false, false}};
    hooks.cert_dirs = {"/etc/tls"};
    LocalCert cert_neg = minimal_cert();
    // Used after the loop rather than in a row, because its text is made by editing a finished
    // document.
    cert_neg.days_to_expiry = -12;
    LocalCert cert_files = minimal_cert();
    cert_files.files = {LocalCertFile{"/c.pem", "leaf_only", 1}};
    cert_files.sans = {"a"};
    cert_files.issuer_dn = "CN=i";

    // Null is accepted for scan_results, local_certs, scan_interval_seconds and declared_targets,
    // but refused for hooks and cert_dirs. Records may also come as arrays in declared order, and
    // such an array may stop early: five elements make a report, four do not, and a tenth is
    // trailing text. A hook array needs four of its six elements. An unknown member is refused in
    // a report or a hook but skipped inside a scan result. When several members are missing, the
    // error names the first in declared order, so {"hostname":"h"} is refused for agent_id, not
    // timestamp.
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
             R"(,"hooks":[{"event":"e","path":"/h","sha256":"x","mode":"m","owner":"root"}])"),
         std::nullopt,
         "unknown field `owner`, expected one of `event`, `path`, `sha256`, `mode`, `executable`, "
         "`unsafe`"},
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
        {R"({"agent_id":"a1","hostname":"h","timestamp":null})", std::nullopt,
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {R"({"agent_id":"a1","hostname":"h","timestamp":"2025-05-01T12:00:00"})", std::nullopt,
         "*"},
        {R"(["a1","h","2025-05-01T12:00:00Z",null])", std::nullopt,
         "invalid length 4, expected struct AgentReport with 9 elements"},
        {R"(["a1","h","2025-05-01T12:00:00Z",null,null,[],[],null,null,1])", std::nullopt,
         "trailing characters"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct AgentReport"},
        {report_with(
             R"(,"hooks":[{"event":"e","path":"/h","sha256":"x","mode":"m","executable":null}])"),
         std::nullopt, "invalid type: null, expected a boolean"},
        {report_with(R"(,"hooks":[["e","/h","x"]])"), std::nullopt,
         "invalid length 3, expected struct LocalHook with 6 elements"},
    };
    for (const auto& c : cases) {
        check_read<AgentReport>(read_agent_report, c.input, c.expect, c.error);
    }
    // A negative day count is accepted.
    std::string neg = cert_with("");
    // The first "200" in this text is the value of days_to_expiry, as the dates before it hold
    // 2025 and 2026. The length 3 covers exactly those digits, turning 200 into -12.
    neg.replace(neg.find("200"), 3, "-12");
    EXPECT_TRUE(read_agent_report(neg) == with_cert(cert_neg));
}

// An element of scan_results or local_certs, or a finding of a scan, that
// does not read is left out and named; the rest of the report stands.
TEST(AgentReportRead, ElementThatDoesNotReadCostsOnlyItself) {
    // A complete object that reads as minimal_cert(), which is what must remain once its bad
    // neighbour is dropped.
    const std::string good_cert = std::string("{") + kCertRequired + "}";
    // Placed after the damaged list, so these members are only read if the reader finds its way
    // past the bad element and carries on.
    const std::string rest =
        R"(,"hooks":[{"event":"deploy","path":"/h","sha256":"ab","mode":"0755"}],"scan_interval_seconds":300,"declared_targets":["a.test"])";
    // Left without a closing brace: each row appends its fault and then closes the object itself.
    const std::string cert_prefix = std::string("{") + kCertRequired;
    // The element text is a path with zero-based indexes, such as scan_results[0].findings[0]. The
    // name is the path of a certificate, the target of a scan or the check of a finding, and is
    // empty where the bad element is null or in array form. The name does not depend on the rest
    // being complete: {"path":"/x.pem"} is still reported as /x.pem. In the out-of-range row,
    // 4294967296 is 2^32, beyond the i32 maximum of 2147483647.
    struct {
        const char* what;
        std::string list;  // the bad element, then a good one
        const char* element;
        const char* name;
        const char* error;  // the error's first words
    } cases[] = {
        {"duplicate member",
         R"("local_certs":[)" + cert_prefix + R"(,"days_to_expiry":-12},)" + good_cert + "]",
         "local_certs[0]", "/c.pem", "duplicate field `days_to_expiry`"},
        {"missing member", R"("local_certs":[{"path":"/x.pem"},)" + good_cert + "]",
         "local_certs[0]", "/x.pem", "missing field `subject`"},
        {"short file record",
         R"("local_certs":[)" + cert_prefix + R"(,"files":[["/c.pem","leaf_only"]]},)" + good_cert +
             "]",
         "local_certs[0]", "/c.pem",
         "invalid length 2, expected struct LocalCertFile with 3 elements"},
        {"unknown file member",
         R"("local_certs":[)" + cert_prefix +
             R"(,"files":[{"path":"/c.pem","shape":"s","cert_count":1,"mode":"x"}]},)" + good_cert +
             "]",
         "local_certs[0]", "/c.pem",
         "unknown field `mode`, expected one of `path`, `shape`, `cert_count`"},
        {"out of range",
         R"("local_certs":[)" + cert_prefix + R"(,"key_size":4294967296},)" + good_cert + "]",
         "local_certs[0]", "/c.pem", "invalid value: integer `4294967296`, expected i32"},
        {"null files", R"("local_certs":[)" + cert_prefix + R"(,"files":null},)" + good_cert + "]",
         "local_certs[0]", "/c.pem", "invalid type: null, expected a sequence"},
        {"short array form",
         R"("local_certs":[["/c.pem","s","i",null,"01",null,null,null,null,"2025-01-01T00:00:00Z","2026-01-01T00:00:00Z",[],"sha256",false],)" +
             good_cert + "]",
         "local_certs[0]", "", "invalid length 14, expected struct LocalCert with 19 elements"},
        {"null certificate", R"("local_certs":[null,)" + good_cert + "]", "local_certs[0]", "",
         "invalid type: null, expected struct LocalCert"},
        {"null scan", R"("scan_results":[null,{"target":"x"}])", "scan_results[0]", "",
         "invalid type: null, expected struct ScanResult"},
        {"mistyped port", R"("scan_results":[{"target":"y","port":"443"},{"target":"x"}])",
         "scan_results[0]", "y", "invalid type: string \"443\", expected i64"},
        {"NaN deduction",
         R"("scan_results":[{"target":"x","findings":[{"check":"weak","deduction":"NaN"},{"check":"ok","deduction":5}]}])",
         "scan_results[0].findings[0]", "weak", "invalid type: string \"NaN\", expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentReport r;
        // A refusal of the whole report is the very thing that must not happen here. Catching it
        // records a failure for this row and lets the remaining rows run.
        try {
            r = read_agent_report(report_with("," + c.list + rest));
        } catch (const json::ReadError& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
        }
        // An assertion that ends the test, because the checks below index dropped[0].
        ASSERT_EQ(r.dropped.size(), 1u);
        EXPECT_EQ(r.dropped[0].element, c.element);
        EXPECT_EQ(r.dropped[0].name, c.name);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The rest of the message is the position, whose column is left open.
        EXPECT_EQ(r.dropped[0].error.rfind(c.error, 0), 0u) << r.dropped[0].error;
        EXPECT_NE(r.dropped[0].error.find(" at line 1 column "), std::string::npos)
            << r.dropped[0].error;
        // Each row supplies just one of the two lists, so the presence of local_certs tells which
        // kind of row this is.
        if (r.local_certs) {
            EXPECT_EQ(*r.local_certs, std::vector<LocalCert>{minimal_cert()});
        } else {
            ASSERT_TRUE(r.scan_results);
            // One scan remains in every scan row, for two reasons: either the bad scan was dropped
            // and the second kept, or only a finding was dropped and its scan kept.
            ASSERT_EQ(r.scan_results->size(), 1u);
            EXPECT_EQ(r.scan_results->front().target, "x");
            // In this row the loss must stay at the innermost level: the scan keeps its target and
            // its second finding, and loses only the first.
            if (std::string(c.element).find("findings") != std::string::npos) {
                ASSERT_EQ(r.scan_results->front().findings.size(), 1u);
                EXPECT_EQ(r.scan_results->front().findings[0].check, "ok");
            }
        }
        EXPECT_EQ(r.hooks.size(), 1u);
        EXPECT_EQ(r.scan_interval_seconds, 300u);
        EXPECT_EQ(r.declared_targets, std::vector<std::string>{"a.test"});
    }
    // A scan read on its own (the scanner's output) stays strict.
    EXPECT_THROW(wire::scan::v1::read_scan_result(
                     R"({"target":"x","findings":[{"check":"weak","deduction":"NaN"}]})"),
                 json::ReadError);
}

TEST(LocalHooks, WriteAndReadBack) {
    // The two hooks carry opposite flags, so swapping executable and unsafe would show up in the
    // text.
    std::vector<LocalHook> hooks = {{"deploy", "/etc/hooks/reload", "abc", "0755", true, false},
                                    {"pre", "/tmp/x", "", "0777", false, true}};
    // The exact text fixes the member order and shows that false flags and an empty sha256 are
    // written out, not left out.
    std::string text = write_hooks(hooks);
    EXPECT_EQ(
        text,
        R"([{"event":"deploy","path":"/etc/hooks/reload","sha256":"abc","mode":"0755","executable":true,"unsafe":false},{"event":"pre","path":"/tmp/x","sha256":"","mode":"0777","executable":false,"unsafe":true}])");
    EXPECT_TRUE(read_hooks(text) == hooks);
    // No hooks gives an empty array rather than null.
    EXPECT_EQ(write_hooks({}), "[]");
}

}  // namespace
