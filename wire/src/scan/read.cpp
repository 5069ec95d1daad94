/*
 * Holds the member tables that tell the JSON reader how to fill the scan records. A table reaches
 * nested records through the types of its fields: ScanResult leads to CertInfo,
 * ServedConfiguration and Finding, and CertInfo leads on to ChainCert, each found by its tag
 * overload. The same tables serve a scan read alone by read_scan_result() and the scans embedded
 * in an agent report. None of them ends in deny_unknown(), which is what keeps them lenient.
 */
#include "common/read.hpp"
#include "common/dropped.hpp"
#include "scan/json.hpp"

// Scan records are lenient: every member may be missing (it then takes its
// empty value) and members a record does not list are skipped.
namespace wire::scan::v1 {

using json::Record;
using wire::detail::NullAsEmptyVec;

// A member whose absence means something of its own: missing stays none,
// and null is refused as for any other value of its type.
template <class V>
struct PresentOnly {
    // emplace() first makes the optional hold an empty V, and the value is then read straight into
    // it as a plain V. For port this means that 0 is kept as a present 0, a missing member stays
    // none, and null is an error. If the read throws, the optional is already engaged, so the
    // record being filled must not be used.
    void operator()(const json::Input& in, std::optional<V>& v) const { in.read(v.emplace()); }
};

const Record<ChainCert>& json_description(json::tag<ChainCert>) {
    using T = ChainCert;
    // An expiry that was not sent stays none and does not turn into a default date, while missing
    // text becomes an empty string.
    static const auto d = Record<T>("ChainCert")
                              .defaulted("subject_dn", &T::subject_dn)
                              .defaulted("issuer_dn", &T::issuer_dn)
                              .optional("not_after", &T::not_after)
                              .array_default()
                              .defaulted("sig_alg", &T::sig_alg)
                              .defaulted("is_ca", &T::is_ca)
                              .optional("fingerprint_sha256", &T::fingerprint_sha256)
                              .array_default();
    return d;
}

const Record<CertInfo>& json_description(json::tag<CertInfo>) {
    using T = CertInfo;
    // The values are taken as sent and not derived from each other. With embedded_sct_count 2,
    // tls_sct_count 1 and no sct_count, the total reads as 0, not 3; likewise a missing is_expired
    // is false whatever not_after says. days_to_expiry uses PresentOnly to keep a sent 0 apart
    // from a missing value, a distinction key_size and the counts do not make. The lists sans,
    // ocsp_urls and chain accept null as empty.
    static const auto d =
        Record<T>("CertInfo")
            .defaulted("subject", &T::subject)
            .defaulted("issuer", &T::issuer)
            .optional("subject_dn", &T::subject_dn)
            .array_default()
            .optional("issuer_dn", &T::issuer_dn)
            .array_default()
            .defaulted("serial", &T::serial)
            .optional("authority_key_identifier_hex", &T::authority_key_identifier_hex)
            .array_default()
            .optional("serial_der_hex", &T::serial_der_hex)
            .array_default()
            .optional("ari_cert_id", &T::ari_cert_id)
            .array_default()
            .optional("not_before", &T::not_before)
            .array_default()
            .optional("not_after", &T::not_after)
            .array_default()
            .defaulted("sans", &T::sans, std::vector<std::string>{}, NullAsEmptyVec{})
            .defaulted("key_type", &T::key_type)
            .defaulted("key_size", &T::key_size)
            .defaulted("sig_alg", &T::sig_alg)
            .defaulted("ocsp_urls", &T::ocsp_urls, std::vector<std::string>{}, NullAsEmptyVec{})
            .defaulted("ocsp_stapled", &T::ocsp_stapled)
            .defaulted("ocsp_staple_revoked", &T::ocsp_staple_revoked)
            .defaulted("chain_trusted", &T::chain_trusted)
            .optional("chain_trust_error", &T::chain_trust_error)
            .array_default()
            .defaulted("is_expired", &T::is_expired)
            .defaulted("days_to_expiry", &T::days_to_expiry, std::optional<std::int64_t>{},
                       PresentOnly<std::int64_t>{})
            .optional("fingerprint_sha256", &T::fingerprint_sha256)
            .array_default()
            .optional("pubkey_sha256", &T::pubkey_sha256)
            .array_default()
            .defaulted("embedded_sct_count", &T::embedded_sct_count)
            .defaulted("tls_sct_count", &T::tls_sct_count)
            .defaulted("sct_count", &T::sct_count)
            .defaulted("chain", &T::chain, std::vector<ChainCert>{}, NullAsEmptyVec{});
    return d;
}

const Record<ServedConfiguration>& json_description(json::tag<ServedConfiguration>) {
    using T = ServedConfiguration;
    // The certificate member goes through the CertInfo table, so each configuration can carry a
    // full certificate with its own chain, separate from the one at the top of the scan.
    static const auto d = Record<T>("ServedConfiguration")
                              .defaulted("profile", &T::profile)
                              .optional("address", &T::address)
                              .array_default()
                              .defaulted("negotiated_version", &T::negotiated_version)
                              .defaulted("cipher", &T::cipher)
                              .defaulted("forward_secrecy", &T::forward_secrecy)
                              .defaulted("leaf_fingerprint_sha256", &T::leaf_fingerprint_sha256)
                              .optional("sni_name", &T::sni_name)
                              .array_default()
                              .optional("certificate", &T::certificate)
                              .array_default();
    return d;
}

const Record<Protocol>& json_description(json::tag<Protocol>) {
    using T = Protocol;
    // An entry that names a version but omits supported reads as not supported.
    static const auto d = Record<T>("Protocol")
                              .defaulted("version", &T::version)
                              .defaulted("supported", &T::supported);
    return d;
}

const Record<Cipher>& json_description(json::tag<Cipher>) {
    using T = Cipher;
    // protocol is plain text here; nothing in this table ties it to an entry of the scan's
    // protocols list.
    static const auto d = Record<T>("Cipher")
                              .defaulted("name", &T::name)
                              .defaulted("bits", &T::bits)
                              .defaulted("protocol", &T::protocol);
    return d;
}

const Record<HstsResult>& json_description(json::tag<HstsResult>) {
    using T = HstsResult;
    // present is read as its own member and not inferred from the others: a max_age of 300 without
    // present leaves present false.
    static const auto d = Record<T>("HstsResult")
                              .defaulted("present", &T::present)
                              .defaulted("max_age", &T::max_age)
                              .defaulted("include_sub_domains", &T::include_sub_domains)
                              .defaulted("preload", &T::preload)
                              .optional("error", &T::error)
                              .array_default();
    return d;
}

const Record<Finding>& json_description(json::tag<Finding>) {
    using T = Finding;
    // ScanResult reads findings through EachOrDrop, so a value that does not read costs this one
    // finding. A missing member does not, as it takes its empty value.
    static const auto d = Record<T>("Finding")
                              .defaulted("category", &T::category)
                              .defaulted("check", &T::check)
                              .defaulted("status", &T::status)
                              .defaulted("severity", &T::severity)
                              .defaulted("deduction", &T::deduction)
                              .defaulted("description", &T::description)
                              .optional("remediation", &T::remediation)
                              .array_default();
    return d;
}

const Record<ScanResult>& json_description(json::tag<ScanResult>) {
    using T = ScanResult;
    // Only findings is read element by element with dropping. A bad element in protocols, ciphers
    // or served_configurations fails the whole scan, and within an agent report that scan is then
    // dropped from scan_results in turn. target and port use PresentOnly so that the intake can
    // tell a missing one from an empty string or 0.
    static const auto d =
        Record<T>("ScanResult")
            .defaulted("target", &T::target, std::optional<std::string>{},
                       PresentOnly<std::string>{})
            .defaulted("port", &T::port, std::optional<std::int64_t>{}, PresentOnly<std::int64_t>{})
            .optional("timestamp", &T::timestamp)
            .array_default()
            .defaulted("protocols", &T::protocols, std::vector<Protocol>{}, NullAsEmptyVec{})
            .defaulted("ciphers", &T::ciphers, std::vector<Cipher>{}, NullAsEmptyVec{})
            .optional("certificate", &T::certificate)
            .array_default()
            .defaulted("served_configurations", &T::served_configurations,
                       std::vector<ServedConfiguration>{}, NullAsEmptyVec{})
            .optional("resolved_address", &T::resolved_address)
            .array_default()
            .optional("hsts", &T::hsts)
            .array_default()
            .defaulted("findings", &T::findings, std::vector<Finding>{},
                       wire::detail::EachOrDrop<Finding>{"findings", "check", true})
            .defaulted("score", &T::score)
            .defaulted("tier", &T::tier)
            .defaulted("scan_time_ms", &T::scan_time_ms)
            .optional("error", &T::error)
            .array_default();
    return d;
}

ScanResult read_scan_result(std::string_view bytes) {
    // An empty object is valid input and gives a scan with no target, no findings and score 0.
    // Unlike read_agent_report(), this sets up no DropLog, and ScanResult has no member that lists
    // dropped findings.
    return json::parse<ScanResult>(bytes);
}

}  // namespace wire::scan::v1
