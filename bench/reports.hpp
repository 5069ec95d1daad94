/*
 * Builds the report's JSON by joining raw string pieces with nothing escaped, so inserted values
 * must hold no quotes, backslashes or control characters. report() joins ten local_cert() objects
 * and two scan() objects under one agent's id. Names, serials and fingerprints derive from the
 * agent number and an index, and the timestamp is fixed, so equal arguments give identical text,
 * which is how intake_run repeats a round.
 */
#pragma once
// The report the intake benchmarks publish: ten certificates on disk and two
// scans of agent `agent`'s own names, as a Vesko sends every six hours.
#include <string>

#include "core/encoding.hpp"

namespace bench {

// `variant` moves the days to expiry the certificates on disk report: a
// report of another variant differs from the agent's previous one.
inline std::string local_cert(int agent, int i, int variant = 0) {
    const std::string host =
        "svc" + std::to_string(i) + ".a" + std::to_string(agent) + ".bench.test";
    // For agent 3 and i = 4 the serial is 304 and the fingerprint is the hex of the text 3004, not
    // a digest. Serials stay distinct between agents only while i is below 100.
    return R"({"path":"/etc/ssl/bench/)" + std::to_string(i) + R"(.pem","subject":")" + host +
           R"(","issuer":"Bench CA","serial":")" + std::to_string(agent * 100 + i) +
           R"(","fingerprint_sha256":")" + core::hex_encode(std::to_string(agent * 1000 + i)) +
           R"(","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z","sans":[")" +
           host + R"("],"sig_alg":"ecdsa-with-SHA256","is_expired":false,"days_to_expiry":)" +
           std::to_string(200 + variant) +
           R"(,"key_type":"ECDSA","key_size":256,"chain_length":2,"files":[{"path":"/etc/ssl/bench/)" +
           std::to_string(i) + R"(.pem","shape":"leaf","cert_count":1}]})";
}

// insert_scan_history builds the same host names with port 443, so that its older rows belong to
// these targets; change both together.
inline std::string scan(int agent, int i) {
    const std::string host =
        "web" + std::to_string(i) + ".a" + std::to_string(agent) + ".bench.test";
    return R"({"target":")" + host +
           R"(","port":443,"protocols":[{"version":"TLS 1.3","supported":true}],)"
           R"("ciphers":[{"name":"TLS_AES_128_GCM_SHA256","bits":128,"protocol":"TLS 1.3"}],)"
           R"("findings":[],"certificate":{"subject":")" +
           host + R"(","issuer":"Bench CA","serial":"S)" + std::to_string(agent * 10 + i) +
           R"(","fingerprint_sha256":")" +
           core::hex_encode("scan" + std::to_string(agent * 10 + i)) +
           R"(","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z","sans":[")" +
           host +
           R"("],"key_type":"ECDSA","key_size":256,"sig_alg":"ecdsa-with-SHA256","days_to_expiry":200,)"
           R"("chain":[{"subject_dn":"CN=Bench CA","issuer_dn":"CN=Bench Root"}]}})";
}

inline std::string report(const std::string& agent_id, int agent, int variant = 0) {
    std::string certs, scans;
    for (int i = 0; i < 10; ++i) certs += (i ? "," : "") + local_cert(agent, i, variant);
    // intake_run waits for two scan rows per agent and round, so another count here needs its
    // factor of 2 changed too, or the wait ends early or never.
    for (int i = 0; i < 2; ++i) scans += (i ? "," : "") + scan(agent, i);
    return R"({"agent_id":")" + agent_id + R"(","hostname":"a)" + std::to_string(agent) +
           R"(.bench.test","timestamp":"2026-12-19T00:00:00Z","scan_results":[)" + scans +
           R"(],"local_certs":[)" + certs +
           R"(],"cert_dirs":["/etc/ssl/bench"],"scan_interval_seconds":21600})";
}

}  // namespace bench
