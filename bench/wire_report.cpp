// Reading a large agent report and writing what the intake stores from it
// (each scan's protocols, ciphers and certificate texts, and the hooks).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/json/write.hpp"
#include "report/v1.hpp"
#include "scan/v1.hpp"

namespace {

using namespace wire;

// Only the names, serials and ari_cert_id depend on i; dates, key data and digests are the same
// for every certificate.
scan::v1::CertInfo cert(int i) {
    scan::v1::CertInfo c;
    c.subject = "host" + std::to_string(i) + ".example.com";
    c.issuer = "Example Issuing CA";
    c.subject_dn = "CN=" + c.subject + ",O=Example";
    c.issuer_dn = "CN=Example Issuing CA,O=Example";
    // Counting from 100000 keeps the number six digits long at the sizes run here: i = 7 gives
    // 04:a3:100007.
    c.serial = "04:a3:" + std::to_string(100000 + i);
    c.serial_der_hex = "04a3" + std::to_string(100000 + i);
    c.authority_key_identifier_hex = std::string(40, 'a');
    c.ari_cert_id = "qqqq.BKM" + std::to_string(i);
    c.not_before = DateTime::from_civil(2025, 1, 1);
    // Unlike not_before, this time has an hour and a fraction of a second, so both forms of
    // timestamp get written and read.
    c.not_after = DateTime::from_civil(2025, 4, 1, 12, 0, 0, 250000000);
    c.sans = {c.subject, "www." + c.subject, "api." + c.subject};
    c.key_type = "ECDSA";
    c.key_size = 256;
    c.sig_alg = "ecdsa-with-SHA256";
    c.ocsp_urls = {"http://ocsp.example.com"};
    c.chain_trusted = true;
    c.days_to_expiry = 60;
    c.fingerprint_sha256 = std::string(64, 'f');
    c.pubkey_sha256 = std::string(64, 'e');
    c.embedded_sct_count = 2;
    c.sct_count = 2;
    // The entries are filled by position, so their order must follow the struct's fields. The
    // first entry's issuer is the second's subject, and the second names itself as issuer, which
    // ends the chain.
    c.chain = {{"CN=Example Issuing CA", "CN=Example Root", DateTime::from_civil(2030, 1, 1),
                "sha384WithRSAEncryption", true, std::string(64, 'c')},
               {"CN=Example Root", "CN=Example Root", DateTime::from_civil(2035, 1, 1),
                "sha384WithRSAEncryption", true, std::string(64, 'd')}};
    return c;
}

// The text a Vesko would send: built here, since the server has no writer
// for reports.
std::string report_text(int certs) {
    // ordered_json keeps keys in the order they are assigned, so the order of the statements below
    // is the order of the text.
    nlohmann::ordered_json r;
    r["agent_id"] = "6f1c1f3e-2b7a-4c55-9a53-1d1f0c5b9e21";
    r["hostname"] = "web-01.example.com";
    r["timestamp"] = "2025-05-01T12:00:00.123456Z";
    nlohmann::ordered_json scans = nlohmann::ordered_json::array();
    nlohmann::ordered_json locals = nlohmann::ordered_json::array();
    // Each pass adds one scan and one certificate on disk, so an argument of 100 gives 100 of
    // each.
    for (int i = 0; i < certs; ++i) {
        scan::v1::ScanResult s;
        const std::string target = "host" + std::to_string(i) + ".example.com";
        s.target = target;
        s.port = 443;
        s.timestamp = DateTime::from_civil(2025, 5, 1, 11, 59, 0);
        s.protocols = {{"TLSv1.3", true}, {"TLSv1.2", true}, {"TLSv1.1", false}};
        s.ciphers = {{"TLS_AES_128_GCM_SHA256", 128, "TLSv1.3"},
                     {"TLS_AES_256_GCM_SHA384", 256, "TLSv1.3"},
                     {"ECDHE-ECDSA-AES128-GCM-SHA256", 128, "TLSv1.2"}};
        s.certificate = cert(i);
        // One finding leaves its last field empty and the other fills it, so both cases are
        // covered.
        s.findings = {{"protocol", "tls13", "pass", "info", 0, "TLS 1.3 offered", std::nullopt},
                      {"certificate", "expiry", "warn", "medium", 5, "expires soon", "renew"}};
        s.score = 92;
        s.tier = "A";
        s.scan_time_ms = 420;
        // Scans go through the scan module's own writer, while the certificates on disk are
        // spelled out key by key below and must be kept in step with the reader by hand.
        scans.push_back(scan::v1::to_ordered_json(s));

        nlohmann::ordered_json l;
        l["path"] = "/etc/ssl/host" + std::to_string(i) + "/fullchain.pem";
        l["subject"] = target;
        l["issuer"] = "Example Issuing CA";
        l["serial"] = "04a3" + std::to_string(i);
        l["fingerprint_sha256"] = std::string(64, 'f');
        l["not_before"] = "2025-01-01T00:00:00Z";
        // The offset makes the reader handle more than a trailing Z: this instant is
        // 2025-03-31T22:00:00Z.
        l["not_after"] = "2025-04-01T00:00:00+02:00";
        l["sans"] = {target, "www." + target};
        l["sig_alg"] = "ecdsa-with-SHA256";
        l["is_expired"] = false;
        l["days_to_expiry"] = 60;
        l["key_type"] = "ECDSA";
        l["key_size"] = 256;
        l["chain_length"] = 2;
        // array() fixes the outer level as a list; the inner pairs, each starting with a string,
        // then become one object. The hooks below rely on the same rule.
        l["files"] = nlohmann::ordered_json::array(
            {{{"path", l["path"]}, {"shape", "fullchain"}, {"cert_count", 2}}});
        locals.push_back(l);
    }
    r["scan_results"] = scans;
    r["local_certs"] = locals;
    r["hooks"] = nlohmann::ordered_json::array({{{"event", "deploy"},
                                                 {"path", "/etc/korvane/hooks/reload-nginx"},
                                                 {"sha256", std::string(64, 'b')},
                                                 {"mode", "0755"},
                                                 {"executable", true},
                                                 {"unsafe", false}}});
    r["cert_dirs"] = {"/etc/ssl", "/etc/nginx/tls"};
    r["scan_interval_seconds"] = 3600;
    // Braces around a single string still make an array, here of one element.
    r["declared_targets"] = {"web-01.example.com:443"};
    return json::dump(r);
}

void BM_ReadReport(benchmark::State& state) {
    // The text is built before the loop, so only the parsing is timed.
    const std::string text = report_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = report::v1::read_agent_report(text);
        benchmark::DoNotOptimize(r);
    }
    // Bytes are summed over all iterations to give a throughput, while the counter below holds the
    // size of one report.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadReport)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_WriteStoredTexts(benchmark::State& state) {
    // The report is built and parsed once, outside the timing. Dereferencing scan_results below
    // relies on report_text always writing that key, even for zero certificates.
    const auto report =
        report::v1::read_agent_report(report_text(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& s : *report.scan_results) {
            // The whole scan becomes a tree before three parts of it are dumped, so the time
            // includes converting fields that are not written, such as the findings.
            nlohmann::json tree = scan::v1::to_json(s);
            total += json::dump(tree["protocols"]).size();
            total += json::dump(tree["ciphers"]).size();
            total += json::dump(tree["certificate"]).size();
        }
        // Hooks are written once per report, not per scan: with 100 scans an iteration makes 300
        // dumps and one hooks text. Summing the sizes gives DoNotOptimize a value that depends on
        // every write.
        total += report::v1::write_hooks(report.hooks).size();
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_WriteStoredTexts)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
