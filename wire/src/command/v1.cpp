/*
 * Turns a command into JSON in two forms and derives the list of payload members from the same
 * code. The members() overloads are where payload keys are named; payload_object() picks one by
 * visiting the variant, and the object type passed as J decides the key order. payload_members()
 * runs the same overloads on default-built payloads with MemberList as J, so a key added there
 * reaches the published text, the stored text and the list together.
 */
#include "command/v1.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/write.hpp"

namespace wire::command {

// Both limits pass: 900 and 604800 are accepted, while 0, 899 and 604801 are not.
bool scan_interval_seconds_ok(std::uint64_t seconds) {
    return seconds >= 900 && seconds <= 604800;
}

}  // namespace wire::command

namespace wire::command::v1 {
namespace {

using detail::put_opt;
using detail::text_list;

// One overload per payload, members in declared order. J is an ordered
// object for the published message, a name-sorted one for the stored text.
template <class J>
void members(J& o, const AcmeHttp01& p) {
    o["domains"] = text_list<J>(p.domains);
    o["email"] = p.email;
    o["install_path"] = p.install_path;
    o["staging"] = p.staging;
    put_opt(o, "key_type", p.key_type);
    put_opt(o, "preferred_chain", p.preferred_chain);
    put_opt(o, "renewal_id", p.renewal_id);
    put_opt(o, "previous_ari_cert_id", p.previous_ari_cert_id);
    put_opt(o, "key_reuse", p.key_reuse);
    put_opt(o, "serve_port", p.serve_port);
}

// The three DNS-01 types bind to this overload through their base, so only the verb tells them
// apart in the output.
template <class J>
void members(J& o, const AcmeDns01& p) {
    o["domains"] = text_list<J>(p.domains);
    o["key_algo"] = p.key_algo;
    put_opt(o, "install_path", p.install_path);
    put_opt(o, "renewal_id", p.renewal_id);
    put_opt(o, "profile_id", p.profile_id);
    put_opt(o, "key_reuse", p.key_reuse);
    put_opt(o, "serve_port", p.serve_port);
}

template <class J>
void members(J& o, const InternalCa& p) {
    o["domains"] = text_list<J>(p.domains);
    o["key_algo"] = p.key_algo;
    o["break_glass"] = p.break_glass;
    put_opt(o, "binding_id", p.binding_id);
    put_opt(o, "install_path", p.install_path);
    put_opt(o, "renewal_id", p.renewal_id);
    put_opt(o, "profile_id", p.profile_id);
    put_opt(o, "key_reuse", p.key_reuse);
    put_opt(o, "serve_port", p.serve_port);
}

// Needed though it writes nothing, because members() is called for every alternative.
// payload_object() starts from an empty object, so the payload comes out as {} and not null.
template <class J>
void members(J&, const ScanNow&) {}

template <class J>
void members(J& o, const ScanTarget& p) {
    o["hostname"] = p.hostname;
    o["port"] = p.port;
}

template <class J>
void members(J& o, const RenewalPreflight& p) {
    o["primary_domain"] = p.primary_domain;
    o["port"] = p.port;
    put_opt(o, "report_key_facts", p.report_key_facts);
}

template <class J>
void members(J& o, const AdoptKey& p) {
    o["primary_domain"] = p.primary_domain;
    o["port"] = p.port;
    o["source_key_path"] = p.source_key_path;
}

template <class J>
void members(J& o, const RevokeCert& p) {
    o["cert_serial"] = p.cert_serial;
    put_opt(o, "cert_pem", p.cert_pem);
    put_opt(o, "cert_file_path", p.cert_file_path);
    o["key_path"] = p.key_path;
    o["issuer_type"] = p.issuer_type;
    o["staging"] = p.staging;
    o["destroy_key"] = p.destroy_key;
    put_opt(o, "revocation_reason", p.revocation_reason);
}

template <class J>
void members(J& o, const DeliverCert& p) {
    o["cert_pem"] = p.cert_pem;
    o["ca_pem"] = p.ca_pem;
    o["domains"] = text_list<J>(p.domains);
    put_opt(o, "renewal_id", p.renewal_id);
    put_opt(o, "original_cert_dir", p.original_cert_dir);
    put_opt(o, "serve_port", p.serve_port);
}

template <class J>
void members(J& o, const AbandonRenewal& p) {
    o["renewal_id"] = p.renewal_id;
    o["domains"] = text_list<J>(p.domains);
}

template <class J>
void members(J& o, const SetScanInterval& p) {
    o["seconds"] = p.seconds;
}

template <class J>
void members(J& o, const Serving& p) {
    o["hostname"] = p.hostname;
    o["port"] = p.port;
}

// Looked up by the variant's index, so the order must match CommandPayload::Variant: index 4 is
// InternalCa and "internal_ca". The assertion below checks the count, not the order.
constexpr std::string_view kVerbs[] = {
    "acme_http01",       "acme_dns01_direct", "acme_dns01_delegated", "acme_dns01_manual",
    "internal_ca",       "scan_now",          "scan_target",          "renewal_preflight",
    "adopt_key",         "revoke_cert",       "deliver_cert",         "abandon_renewal",
    "set_scan_interval", "declare_serving",   "retract_serving",
};
static_assert(std::size(kVerbs) == std::variant_size_v<CommandPayload::Variant>);

// A stand-in for the JSON object that records the members written into it
// and their types, the optional ones whether present or not.
class MemberList {
  public:
    // Lets o["port"] = p.port compile as on a JSON object. The value is discarded; its type goes
    // to the entry operator[] has just appended.
    struct Slot {
        MemberList* list;
        template <class V>
        Slot& operator=(const V&) {
            list->members_.back().type = type_name<V>();
            return *this;
        }
    };
    static MemberList array() { return {}; }
    static MemberList object() { return {}; }
    void push_back(const std::string&) {}
    Slot operator[](const char* name) {
        members_.push_back({name, "", false});
        return Slot{this};
    }
    // Overload resolution prefers this to detail::put_opt for a MemberList, as its first parameter
    // is more specialized. The general one would skip the empty optionals of a default-built
    // payload, and those members would be missing from the list.
    template <class T>
    friend void put_opt(MemberList& o, const char* name, const std::optional<T>&) {
        o.members_.push_back({name, type_name<T>(), true});
    }
    std::vector<PayloadMember> take() { return std::move(members_); }

  private:
    template <class V>
    static std::string type_name() {
        // A MemberList value is what text_list() returned. bool must be tested before the integral
        // case, since std::is_integral is true for it too.
        if constexpr (std::is_same_v<V, MemberList>)
            return "list of text";
        else if constexpr (std::is_same_v<V, bool>)
            return "boolean";
        else if constexpr (std::is_integral_v<V>)
            return "integer";
        else
            return "text";
    }
    std::vector<PayloadMember> members_;
};

// The comma fold runs left to right, so the result follows the variant's order. Each payload gets
// its own MemberList, because take() moves the entries out.
template <std::size_t... I>
std::vector<VerbPayload> verb_payloads(std::index_sequence<I...>) {
    std::vector<VerbPayload> out;
    (
        [&] {
            auto o = MemberList::object();
            members(o, std::variant_alternative_t<I, CommandPayload::Variant>{});
            out.push_back({std::string(kVerbs[I]), o.take()});
        }(),
        ...);
    return out;
}

template <class J>
J payload_object(const CommandPayload& p) {
    J o = J::object();
    std::visit([&](const auto& v) { members(o, v); }, p.value());
    return o;
}

}  // namespace

std::string_view CommandPayload::command_name() const {
    return kVerbs[v_.index()];
}

// nlohmann::json keeps its keys sorted by name. An exception from building or dumping the object
// ends as "{}", which is also the normal text for ScanNow.
std::string CommandPayload::to_payload_string() const {
    try {
        return detail::dump(payload_object<nlohmann::json>(*this));
    } catch (...) {
        return "{}";
    }
}

std::vector<VerbPayload> payload_members() {
    return verb_payloads(std::make_index_sequence<std::variant_size_v<CommandPayload::Variant>>{});
}

// ordered_json keeps insertion order, so these assignments fix the layout. Id "a" with 3600
// seconds gives {"id":"a","command":"set_scan_interval","payload":{"seconds":3600}}. Unlike
// to_payload_string(), this lets exceptions through.
std::string write(const Command& cmd) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = cmd.id;
    o["command"] = cmd.payload.command_name();
    o["payload"] = payload_object<nlohmann::ordered_json>(cmd.payload);
    return detail::dump(o);
}

}  // namespace wire::command::v1
