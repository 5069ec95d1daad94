// Strict reader against nlohmann::json::parse on a report of 500 records.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/write.hpp"

namespace bench {

// Compares two ways of reading one generated JSON report: the strict reader, which fills typed
// structs, and nlohmann's parser, which builds a generic tree. The structs nest as Report, Cert,
// File, and each has a json_description that ties its JSON keys to members. report_text writes
// matching keys, so a field added or renamed in a struct has to be changed in its description and
// in the generator too.
struct File {
    std::string path, shape;
    std::uint32_t cert_count = 0;
};
// The tag argument carries only a type, which selects the overload. As File is a template argument
// of the tag, an unqualified call also finds this function in File's namespace. The static is
// built on the first call and then shared by reference.
inline const json::Record<File>& json_description(json::tag<File>) {
    static const auto d = json::Record<File>("File")
                              .field("path", &File::path)
                              .field("shape", &File::shape)
                              .field("cert_count", &File::cert_count)
                              .deny_unknown();
    return d;
}

struct Cert {
    std::string path, subject, issuer, serial, not_after;
    bool is_expired = false;
    std::int64_t days_to_expiry = 0;
    std::optional<std::uint32_t> key_size;
    std::vector<File> files;
};
// key_size and files are registered differently from the other members, yet report_text writes
// both in each record, so the benchmark measures records with all their keys present.
inline const json::Record<Cert>& json_description(json::tag<Cert>) {
    static const auto d = json::Record<Cert>("Cert")
                              .field("path", &Cert::path)
                              .field("subject", &Cert::subject)
                              .field("issuer", &Cert::issuer)
                              .field("serial", &Cert::serial)
                              .field("not_after", &Cert::not_after)
                              .field("is_expired", &Cert::is_expired)
                              .field("days_to_expiry", &Cert::days_to_expiry)
                              .optional("key_size", &Cert::key_size)
                              .defaulted("files", &Cert::files)
                              .deny_unknown();
    return d;
}

struct Report {
    std::string agent_id, hostname;
    std::vector<Cert> certs;
};
inline const json::Record<Report>& json_description(json::tag<Report>) {
    static const auto d = json::Record<Report>("Report")
                              .field("agent_id", &Report::agent_id)
                              .field("hostname", &Report::hostname)
                              .field("certs", &Report::certs)
                              .deny_unknown();
    return d;
}

// Depends on n alone, so both benchmarks parse identical text and runs can be compared.
std::string report_text(int n) {
    nlohmann::ordered_json certs = nlohmann::ordered_json::array();
    for (int i = 0; i < n; ++i) {
        nlohmann::ordered_json c;
        c["path"] = "/etc/ssl/certs/host-" + std::to_string(i) + ".pem";
        c["subject"] = "CN=host-" + std::to_string(i) + ".example.internal,O=Example";
        c["issuer"] = "CN=Example Issuing CA 2,O=Example";
        // The suffix keeps serials distinct: i = 2 appends 15838.
        c["serial"] = "0a1b2c3d4e5f" + std::to_string(i * 7919);
        c["not_after"] = "2026-03-01T12:00:00Z";
        c["is_expired"] = false;
        // Falls through zero to negative values: record 100 gets 0 and record 499 gets -399, which
        // needs the signed member in Cert.
        c["days_to_expiry"] = 100 - i;
        c["key_size"] = 2048;
        // The explicit array() makes a list holding one object; its inner pairs become that
        // object's keys.
        c["files"] = nlohmann::ordered_json::array(
            {{{"path", c["path"]}, {"shape", "pem_chain"}, {"cert_count", 2}}});
        certs.push_back(c);
    }
    nlohmann::ordered_json r;
    r["agent_id"] = "5f0c9a52-3c1e-4d8e-9a51-0c2b8f6d7e11";
    r["hostname"] = "web-01.example.internal";
    r["certs"] = certs;
    return json::dump(r);
}

void strict_reader(benchmark::State& state) {
    const std::string text = report_text(500);
    for (auto _ : state) {
        auto r = json::parse<Report>(text);
        benchmark::DoNotOptimize(r);
    }
    // Total bytes are the passes times the text size, from which the library derives throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state) {
    const std::string text = report_text(500);
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(strict_reader);
BENCHMARK(nlohmann_parse);

}  // namespace bench

BENCHMARK_MAIN();
