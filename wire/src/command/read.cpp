/*
 * Turns a stored command, given as a verb and a JSON text, back into a typed payload. read_stored
 * first checks the outer shape of the text, then compares the verb and hands the matching record
 * description to a parse helper, which wraps the result as a CommandPayload. Each description
 * lists the member names of one struct and ends by denying unknown ones, so a new member has to be
 * added here before payloads that carry it can be read. The descriptions are the only shared state
 * and stay constant once built.
 */
#include "core/json/read.hpp"
#include "command/v1.hpp"
#include "core/error.hpp"

namespace wire::command::v1 {
namespace {

// Every member of a payload as its writer puts it; nothing else.
template <class T>
using R = json::Record<T>;

const R<AcmeHttp01>& acme_http01() {
    using T = AcmeHttp01;
    // Built on the first call and then shared: C++ initialises a local static once even when
    // threads race, and the returned reference stays valid between calls. The other descriptions
    // work the same way.
    static const auto d = R<T>("AcmeHttp01")
                              .field("domains", &T::domains)
                              .field("email", &T::email)
                              .field("install_path", &T::install_path)
                              .field("staging", &T::staging)
                              .optional("key_type", &T::key_type)
                              .optional("preferred_chain", &T::preferred_chain)
                              .optional("renewal_id", &T::renewal_id)
                              .optional("previous_ari_cert_id", &T::previous_ari_cert_id)
                              .optional("key_reuse", &T::key_reuse)
                              .optional("serve_port", &T::serve_port)
                              .deny_unknown();
    return d;
}

// Serves the direct, delegated and manual verbs alike, so a change here changes what all three
// accept. Unlike the HTTP lane it lists install_path as optional and has no email or staging
// member.
const R<AcmeDns01>& acme_dns01() {
    using T = AcmeDns01;
    static const auto d = R<T>("AcmeDns01")
                              .field("domains", &T::domains)
                              .field("key_algo", &T::key_algo)
                              .optional("install_path", &T::install_path)
                              .optional("renewal_id", &T::renewal_id)
                              .optional("profile_id", &T::profile_id)
                              .optional("key_reuse", &T::key_reuse)
                              .optional("serve_port", &T::serve_port)
                              .deny_unknown();
    return d;
}

// Close to the DNS lane's list, but break_glass is a plain field here, not an optional one, and
// binding_id exists only in this description.
const R<InternalCa>& internal_ca() {
    using T = InternalCa;
    static const auto d = R<T>("InternalCa")
                              .field("domains", &T::domains)
                              .field("key_algo", &T::key_algo)
                              .field("break_glass", &T::break_glass)
                              .optional("binding_id", &T::binding_id)
                              .optional("install_path", &T::install_path)
                              .optional("renewal_id", &T::renewal_id)
                              .optional("profile_id", &T::profile_id)
                              .optional("key_reuse", &T::key_reuse)
                              .optional("serve_port", &T::serve_port)
                              .deny_unknown();
    return d;
}

// The command carries no data, so its description names no member and the stored payload is just
// {}.
const R<ScanNow>& scan_now() {
    static const auto d = R<ScanNow>("ScanNow").deny_unknown();
    return d;
}

// Lists the same two members as serving(), but for a struct of its own, so a change to one does
// not reach the other.
const R<ScanTarget>& scan_target() {
    using T = ScanTarget;
    static const auto d =
        R<T>("ScanTarget").field("hostname", &T::hostname).field("port", &T::port).deny_unknown();
    return d;
}

const R<RenewalPreflight>& renewal_preflight() {
    using T = RenewalPreflight;
    static const auto d = R<T>("RenewalPreflight")
                              .field("primary_domain", &T::primary_domain)
                              .field("port", &T::port)
                              .optional("report_key_facts", &T::report_key_facts)
                              .deny_unknown();
    return d;
}

const R<AdoptKey>& adopt_key() {
    using T = AdoptKey;
    static const auto d = R<T>("AdoptKey")
                              .field("primary_domain", &T::primary_domain)
                              .field("port", &T::port)
                              .field("source_key_path", &T::source_key_path)
                              .deny_unknown();
    return d;
}

// cert_pem and cert_file_path are both optional, and nothing in this list ties them together: code
// that uses the command has to cope with either of them absent.
const R<RevokeCert>& revoke_cert() {
    using T = RevokeCert;
    static const auto d = R<T>("RevokeCert")
                              .field("cert_serial", &T::cert_serial)
                              .optional("cert_pem", &T::cert_pem)
                              .optional("cert_file_path", &T::cert_file_path)
                              .field("key_path", &T::key_path)
                              .field("issuer_type", &T::issuer_type)
                              .field("staging", &T::staging)
                              .field("destroy_key", &T::destroy_key)
                              .optional("revocation_reason", &T::revocation_reason)
                              .deny_unknown();
    return d;
}

const R<DeliverCert>& deliver_cert() {
    using T = DeliverCert;
    static const auto d = R<T>("DeliverCert")
                              .field("cert_pem", &T::cert_pem)
                              .field("ca_pem", &T::ca_pem)
                              .field("domains", &T::domains)
                              .optional("renewal_id", &T::renewal_id)
                              .optional("original_cert_dir", &T::original_cert_dir)
                              .optional("serve_port", &T::serve_port)
                              .deny_unknown();
    return d;
}

// renewal_id is a plain field here, while the issuing and delivery commands list it as optional.
const R<AbandonRenewal>& abandon_renewal() {
    using T = AbandonRenewal;
    static const auto d = R<T>("AbandonRenewal")
                              .field("renewal_id", &T::renewal_id)
                              .field("domains", &T::domains)
                              .deny_unknown();
    return d;
}

const R<SetScanInterval>& set_scan_interval() {
    using T = SetScanInterval;
    static const auto d = R<T>("SetScanInterval").field("seconds", &T::seconds).deny_unknown();
    return d;
}

// Shared by declare_serving and retract_serving, so both verbs name an endpoint by the same
// members.
const R<Serving>& serving() {
    using T = Serving;
    static const auto d =
        R<T>("Serving").field("hostname", &T::hostname).field("port", &T::port).deny_unknown();
    return d;
}

// For verbs whose struct is described directly; T is named by the caller and D is deduced from the
// description.
template <class T, class D>
CommandPayload as(std::string_view text, const D& d) {
    return CommandPayload(json::parse<T>(text, d));
}

// The lanes and servings share their base's members.
template <class Derived, class Base, class D>
CommandPayload as_derived(std::string_view text, const D& d) {
    // The description knows only the base, so the base is parsed and assigned into the base part
    // of a default-made Derived; members that Derived adds would keep their defaults. Returning
    // Derived and not Base keeps apart verbs with equal members, such as declare_serving and
    // retract_serving.
    Derived out;
    static_cast<Base&>(out) = json::parse<Base>(text, d);
    return CommandPayload(std::move(out));
}

}  // namespace

// Verbs are matched exactly, with case. The payload's shape is checked before the verb, so when
// both are wrong the error is about the payload.
CommandPayload read_stored(std::string_view verb, std::string_view payload) {
    // Stored as an object, never in the records' array form.
    const auto first = payload.find_first_not_of(" \t\r\n");
    // Text that is empty or all white space gives npos, which must be tested before it is used as
    // an index. `  {"seconds":60}` passes, while `[60]` is turned away here, before the record
    // parser could take it as the array form.
    if (first == std::string_view::npos || payload[first] != '{')
        throw core::Error("a stored command payload is an object");
    if (verb == "acme_http01") return as<AcmeHttp01>(payload, acme_http01());
    if (verb == "acme_dns01_direct")
        return as_derived<AcmeDns01Direct, AcmeDns01>(payload, acme_dns01());
    if (verb == "acme_dns01_delegated")
        return as_derived<AcmeDns01Delegated, AcmeDns01>(payload, acme_dns01());
    if (verb == "acme_dns01_manual")
        return as_derived<AcmeDns01Manual, AcmeDns01>(payload, acme_dns01());
    if (verb == "internal_ca") return as<InternalCa>(payload, internal_ca());
    if (verb == "scan_now") return as<ScanNow>(payload, scan_now());
    if (verb == "scan_target") return as<ScanTarget>(payload, scan_target());
    if (verb == "renewal_preflight") return as<RenewalPreflight>(payload, renewal_preflight());
    if (verb == "adopt_key") return as<AdoptKey>(payload, adopt_key());
    if (verb == "revoke_cert") return as<RevokeCert>(payload, revoke_cert());
    if (verb == "deliver_cert") return as<DeliverCert>(payload, deliver_cert());
    if (verb == "abandon_renewal") return as<AbandonRenewal>(payload, abandon_renewal());
    if (verb == "set_scan_interval") return as<SetScanInterval>(payload, set_scan_interval());
    if (verb == "declare_serving") return as_derived<DeclareServing, Serving>(payload, serving());
    if (verb == "retract_serving") return as_derived<RetractServing, Serving>(payload, serving());
    // Reached when no verb above matched; a new command needs its own line before this one, or its
    // stored payloads end here.
    throw core::Error("unknown command " + std::string(verb));
}

}  // namespace wire::command::v1
