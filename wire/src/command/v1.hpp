#pragma once
// Commands the server sends to one agent.
//
// Published as {"id":..,"command":<verb>,"payload":{..}} with the payload's
// members in declared order; stored (and hashed for de-duplication) as the
// payload object alone with its members sorted by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace wire::command {

// 15 minutes to 7 days, both ends included.
bool scan_interval_seconds_ok(std::uint64_t seconds);

}  // namespace wire::command

namespace wire::command::v1 {

struct AcmeHttp01 {
    std::vector<std::string> domains;
    std::string email;
    std::string install_path;
    bool staging = false;
    std::optional<std::string> key_type;
    std::optional<std::string> preferred_chain;
    std::optional<std::string> renewal_id;
    std::optional<std::string> previous_ari_cert_id;
    std::optional<std::string> key_reuse;
    std::optional<std::uint16_t> serve_port;
    bool operator==(const AcmeHttp01&) const = default;
};

// The three DNS-01 lanes carry the same members.
struct AcmeDns01 {
    std::vector<std::string> domains;
    std::string key_algo;
    std::optional<std::string> install_path;
    std::optional<std::string> renewal_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> key_reuse;
    std::optional<std::uint16_t> serve_port;
    bool operator==(const AcmeDns01&) const = default;
};
struct AcmeDns01Direct : AcmeDns01 {};
// Older name of the direct lane, handled the same way.
struct AcmeDns01Delegated : AcmeDns01 {};
struct AcmeDns01Manual : AcmeDns01 {};

struct InternalCa {
    std::vector<std::string> domains;
    std::string key_algo;
    bool break_glass = false;
    std::optional<std::string> binding_id;
    std::optional<std::string> install_path;
    std::optional<std::string> renewal_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> key_reuse;
    std::optional<std::uint16_t> serve_port;
    bool operator==(const InternalCa&) const = default;
};

struct ScanNow {
    bool operator==(const ScanNow&) const = default;
};

struct ScanTarget {
    std::string hostname;
    std::int32_t port = 0;
    bool operator==(const ScanTarget&) const = default;
};

struct RenewalPreflight {
    std::string primary_domain;
    std::uint16_t port = 0;
    std::optional<bool> report_key_facts;
    bool operator==(const RenewalPreflight&) const = default;
};

struct AdoptKey {
    std::string primary_domain;
    std::uint16_t port = 0;
    std::string source_key_path;
    bool operator==(const AdoptKey&) const = default;
};

struct RevokeCert {
    std::string cert_serial;
    std::optional<std::string> cert_pem;
    std::optional<std::string> cert_file_path;
    std::string key_path;
    std::string issuer_type;
    bool staging = false;
    bool destroy_key = false;
    std::optional<std::string> revocation_reason;
    bool operator==(const RevokeCert&) const = default;
};

struct DeliverCert {
    std::string cert_pem;
    std::string ca_pem;
    std::vector<std::string> domains;
    std::optional<std::string> renewal_id;
    std::optional<std::string> original_cert_dir;
    std::optional<std::uint16_t> serve_port;
    bool operator==(const DeliverCert&) const = default;
};

struct AbandonRenewal {
    std::string renewal_id;
    std::vector<std::string> domains;
    bool operator==(const AbandonRenewal&) const = default;
};

struct SetScanInterval {
    std::uint64_t seconds = 0;
    bool operator==(const SetScanInterval&) const = default;
};

struct Serving {
    std::string hostname;
    std::uint16_t port = 0;
    bool operator==(const Serving&) const = default;
};
struct DeclareServing : Serving {};
struct RetractServing : Serving {};

class CommandPayload {
  public:
    // Declaration order fixes the verbs' order.
    using Variant =
        std::variant<AcmeHttp01, AcmeDns01Direct, AcmeDns01Delegated, AcmeDns01Manual, InternalCa,
                     ScanNow, ScanTarget, RenewalPreflight, AdoptKey, RevokeCert, DeliverCert,
                     AbandonRenewal, SetScanInterval, DeclareServing, RetractServing>;

    template <class T>
    requires std::is_constructible_v<Variant, T> CommandPayload(T v) : v_(std::move(v)) {}

    const Variant& value() const { return v_; }

    // The verb, e.g. "acme_http01".
    std::string_view command_name() const;
    // The payload object alone, members sorted by name, compact. Never fails;
    // its worst result is "{}".
    std::string to_payload_string() const;

    bool operator==(const CommandPayload&) const = default;

  private:
    Variant v_;
};

struct Command {
    std::string id;
    CommandPayload payload;
    bool operator==(const Command&) const = default;
};

// The published message: compact, members in declared order, absent
// optional members left out.
std::string write(const Command& cmd);

// What write() puts in each verb's payload, in the verbs' order, for
// documentation generated from the writer itself.
struct PayloadMember {
    std::string name;
    std::string type;  // "text", "integer", "boolean" or "list of text"
    bool optional = false;
};
struct VerbPayload {
    std::string verb;
    std::vector<PayloadMember> members;
};
std::vector<VerbPayload> payload_members();

// A stored command read back from its verb and its stored payload text:
// exactly the members its writer puts, of the writer's types. Throws on an
// unknown verb and on anything else (json::ReadError).
CommandPayload read_stored(std::string_view verb, std::string_view payload);

}  // namespace wire::command::v1
