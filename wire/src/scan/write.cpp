/*
 * Turns scan records into JSON trees. The builders are templates on the tree type J, so one set of
 * assignments serves both public forms: nlohmann::json sorts members by name, while ordered_json
 * keeps the order of assignment. scan_result() calls the builders of the nested records, and the
 * public functions at the end only choose J. Absent optionals are left out, except dates, which
 * are written as null.
 */
#include "common/write.hpp"
#include "scan/v1.hpp"

namespace wire::scan::v1 {
namespace {

using detail::date_or_null;
using detail::put_opt;
using detail::text_list;

template <class J>
J chain_cert(const ChainCert& c) {
    // In every builder the statement order is the member order of the ordered form, so moving a
    // line changes that output but not the name-sorted one.
    J o = J::object();
    o["subject_dn"] = c.subject_dn;
    o["issuer_dn"] = c.issuer_dn;
    o["not_after"] = date_or_null<J>(c.not_after);
    o["sig_alg"] = c.sig_alg;
    o["is_ca"] = c.is_ca;
    put_opt(o, "fingerprint_sha256", c.fingerprint_sha256);
    return o;
}

template <class J>
J cert_info(const CertInfo& c) {
    J o = J::object();
    o["subject"] = c.subject;
    o["issuer"] = c.issuer;
    put_opt(o, "subject_dn", c.subject_dn);
    put_opt(o, "issuer_dn", c.issuer_dn);
    o["serial"] = c.serial;
    put_opt(o, "authority_key_identifier_hex", c.authority_key_identifier_hex);
    put_opt(o, "serial_der_hex", c.serial_der_hex);
    put_opt(o, "ari_cert_id", c.ari_cert_id);
    o["not_before"] = date_or_null<J>(c.not_before);
    o["not_after"] = date_or_null<J>(c.not_after);
    o["sans"] = text_list<J>(c.sans);
    o["key_type"] = c.key_type;
    o["key_size"] = c.key_size;
    o["sig_alg"] = c.sig_alg;
    // Left out when empty, whereas sans and chain stay as []. The reader gives an empty list in
    // either case.
    if (!c.ocsp_urls.empty()) o["ocsp_urls"] = text_list<J>(c.ocsp_urls);
    o["ocsp_stapled"] = c.ocsp_stapled;
    o["ocsp_staple_revoked"] = c.ocsp_staple_revoked;
    o["chain_trusted"] = c.chain_trusted;
    put_opt(o, "chain_trust_error", c.chain_trust_error);
    o["is_expired"] = c.is_expired;
    // None leaves the key out, and the reader turns a missing key back into none, so an unknown
    // value does not become 0 days.
    put_opt(o, "days_to_expiry", c.days_to_expiry);
    put_opt(o, "fingerprint_sha256", c.fingerprint_sha256);
    put_opt(o, "pubkey_sha256", c.pubkey_sha256);
    o["embedded_sct_count"] = c.embedded_sct_count;
    o["tls_sct_count"] = c.tls_sct_count;
    o["sct_count"] = c.sct_count;
    J chain = J::array();
    // The certificates keep the order they have in the vector.
    for (const auto& cc : c.chain) chain.push_back(chain_cert<J>(cc));
    o["chain"] = std::move(chain);
    return o;
}

template <class J>
J served(const ServedConfiguration& s) {
    J o = J::object();
    o["profile"] = s.profile;
    put_opt(o, "address", s.address);
    o["negotiated_version"] = s.negotiated_version;
    o["cipher"] = s.cipher;
    o["forward_secrecy"] = s.forward_secrecy;
    o["leaf_fingerprint_sha256"] = s.leaf_fingerprint_sha256;
    put_opt(o, "sni_name", s.sni_name);
    // An absent certificate must not be written as an empty object: the lenient reader would take
    // that for a certificate with blank members.
    if (s.certificate) o["certificate"] = cert_info<J>(*s.certificate);
    return o;
}

template <class J>
J protocol(const Protocol& p) {
    J o = J::object();
    o["version"] = p.version;
    o["supported"] = p.supported;
    return o;
}

template <class J>
J cipher(const Cipher& c) {
    J o = J::object();
    o["name"] = c.name;
    o["bits"] = c.bits;
    o["protocol"] = c.protocol;
    return o;
}

template <class J>
J hsts(const HstsResult& h) {
    // The flags and max_age are written even when present is false; only error can be missing.
    J o = J::object();
    o["present"] = h.present;
    o["max_age"] = h.max_age;
    o["include_sub_domains"] = h.include_sub_domains;
    o["preload"] = h.preload;
    put_opt(o, "error", h.error);
    return o;
}

template <class J>
J finding(const Finding& f) {
    J o = J::object();
    o["category"] = f.category;
    o["check"] = f.check;
    o["status"] = f.status;
    o["severity"] = f.severity;
    o["deduction"] = f.deduction;
    o["description"] = f.description;
    put_opt(o, "remediation", f.remediation);
    return o;
}

// J appears only in the return type and the body, so callers must name it, while T and F are
// deduced. The callable is one builder instance, such as protocol<J>.
template <class J, class T, class F>
J list(const std::vector<T>& v, F each) {
    // A default-made J is null, so without array() an empty vector would be written as null.
    J arr = J::array();
    for (const auto& x : v) arr.push_back(each(x));
    return arr;
}

template <class J>
J scan_result(const ScanResult& r) {
    J o = J::object();
    put_opt(o, "target", r.target);
    put_opt(o, "port", r.port);
    o["timestamp"] = date_or_null<J>(r.timestamp);  // written even when absent
    o["protocols"] = list<J>(r.protocols, protocol<J>);
    o["ciphers"] = list<J>(r.ciphers, cipher<J>);
    if (r.certificate) o["certificate"] = cert_info<J>(*r.certificate);
    // The other three lists of a scan are written even when empty, as [].
    if (!r.served_configurations.empty())
        o["served_configurations"] = list<J>(r.served_configurations, served<J>);
    put_opt(o, "resolved_address", r.resolved_address);
    if (r.hsts) o["hsts"] = hsts<J>(*r.hsts);
    o["findings"] = list<J>(r.findings, finding<J>);
    o["score"] = r.score;
    o["tier"] = r.tier;
    o["scan_time_ms"] = r.scan_time_ms;
    put_opt(o, "error", r.error);
    return o;
}

}  // namespace

// These overloads return the tree, unlike the library's two-argument to_json hook, so they have to
// be called by name.
nlohmann::json to_json(const ScanResult& r) {
    return scan_result<nlohmann::json>(r);
}
// A part converted on its own gives the same object it has inside a full scan, since both use the
// same builder and tree type.
nlohmann::json to_json(const CertInfo& c) {
    return cert_info<nlohmann::json>(c);
}
nlohmann::json to_json(const Protocol& p) {
    return protocol<nlohmann::json>(p);
}
nlohmann::json to_json(const Cipher& c) {
    return cipher<nlohmann::json>(c);
}
nlohmann::json to_json(const Finding& f) {
    return finding<nlohmann::json>(f);
}
nlohmann::json to_json(const ServedConfiguration& s) {
    return served<nlohmann::json>(s);
}
nlohmann::json to_json(const HstsResult& h) {
    return hsts<nlohmann::json>(h);
}
nlohmann::json to_json(const ChainCert& c) {
    return chain_cert<nlohmann::json>(c);
}
// Members and values match to_json() of the same scan and only the order differs: timestamp
// follows port here but comes last in name order.
nlohmann::ordered_json to_ordered_json(const ScanResult& r) {
    return scan_result<nlohmann::ordered_json>(r);
}

}  // namespace wire::scan::v1
