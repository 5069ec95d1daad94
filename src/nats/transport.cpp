/*
 * Decides how the NATS connection is secured and turns that decision into client options.
 * resolve_security sorts the three credential settings into set and missing, then returns one of
 * the NatsSecurity alternatives or throws a NatsTransportError built by the factories here.
 * apply_security takes that result and changes the connect options only for mutual TLS.
 */
#include "nats/transport.hpp"

#include "core/text.hpp"

namespace nats_transport {
namespace {

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

bool is_set(const std::optional<std::string>& v) {
    // A value holding only whitespace counts as missing, so a blank setting cannot make up a full
    // set.
    return v && !core::trim(*v).empty();
}

}  // namespace

NatsTransportError NatsTransportError::incomplete(std::vector<std::string> set,
                                                  std::vector<std::string> missing) {
    return NatsTransportError(
        Kind::Incomplete,
        "incomplete NATS TLS configuration: " + join(set) + " set but " + join(missing) +
            " missing. Set all three or none; a partial credential is refused rather than "
            "silently downgraded to plaintext");
}

NatsTransportError NatsTransportError::tls_without_credentials(const std::string& url) {
    return NatsTransportError(
        Kind::TlsWithoutCredentials,
        url + " requests TLS but no NATS client certificate, key or CA was configured");
}

NatsTransportError NatsTransportError::strict_requires_mtls() {
    return NatsTransportError(
        Kind::StrictRequiresMtls,
        "strict crypto mode requires NATS mTLS; configure the client certificate, key and CA");
}

NatsSecurity resolve_security(const std::optional<std::string>& url,
                              const std::optional<std::string>& ca,
                              const std::optional<std::string>& cert,
                              const std::optional<std::string>& key, bool strict) {
    // Without a URL the credentials and the strict flag are not looked at, so leftover settings
    // raise no error.
    if (!url || core::trim(*url).empty()) return NotConfigured{};
    std::vector<std::string> set, missing;
    const std::pair<const char*, const std::optional<std::string>*> creds[] = {
        {"ca", &ca}, {"cert", &cert}, {"key", &key}};
    // The fixed order of creds also orders the error text: with ca and key given and cert blank,
    // it reads "ca, key set but cert missing".
    for (const auto& [name, value] : creds) (is_set(*value) ? set : missing).push_back(name);
    if (set.size() == 3) return MutualTls{*ca, *cert, *key};
    if (!set.empty()) throw NatsTransportError::incomplete(set, missing);
    if (url->size() >= 6 && url->rfind("tls://", 0) == 0)
        throw NatsTransportError::tls_without_credentials(*url);
    if (strict) throw NatsTransportError::strict_requires_mtls();
    return Plaintext{};
}

nats::ConnectOptions apply_security(nats::ConnectOptions options, const NatsSecurity& security) {
    if (const auto* m = std::get_if<MutualTls>(&security))
        options.tls = nats::TlsFiles{m->ca, m->cert, m->key};
    return options;
}

}  // namespace nats_transport
