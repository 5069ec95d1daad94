#pragma once
// The signed acceptance-policy envelope: for one tenant and fleet scope,
// which peers each resource accepts. The server only writes it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/datetime.hpp"

namespace wire::acceptance_policy::v1 {

enum class RevocationCheck { required, none, soft_fail };

struct ResourcePolicy {
    std::string resource_id;
    std::string resource_spiffe_uri;
    std::uint64_t policy_version = 0;
    std::string engine_policy_version;
    std::vector<std::string> accept_matchers;
    RevocationCheck revocation_check = RevocationCheck::required;
    std::uint32_t clock_skew_allowance_seconds = 0;
    bool operator==(const ResourcePolicy&) const = default;
};

struct Signature {
    std::string alg;
    std::string kid;
    std::string value;  // Base64 of r||s; empty in the signed form
    bool operator==(const Signature&) const = default;
};

struct Envelope {
    std::string envelope_version;
    std::string trust_domain;
    std::string fleet_scope;
    std::uint64_t version = 0;
    DateTime generated_at;
    std::vector<ResourcePolicy> policies;
    Signature signature;
    bool operator==(const Envelope&) const = default;
};

// "required", "none" or "soft-fail".
const char* to_string(RevocationCheck c);

// Members in declared order: the published payload and the value inside the
// enrollment answer.
nlohmann::ordered_json to_ordered_json(const Envelope& e);
// Compact text of to_ordered_json.
std::string write(const Envelope& e);
// Appends write(e) to `out`.
void write_into(std::string& out, const Envelope& e);
// Appends write(e) of `frame` with `policies` in place of its own, each
// with the version at its place in `versions` (as long as `policies`).
void write_into(std::string& out, const Envelope& frame, std::span<const ResourcePolicy> policies,
                std::span<const std::uint64_t> versions);
// The stored document tree; members in name order.
nlohmann::json to_json(const Envelope& e);
// Compact text of to_json (the canonical form with the signature value).
// `utf8`, when given, is set to false if some text was not valid UTF-8 and
// had to be repaired.
std::string write_sorted(const Envelope& e, bool* utf8 = nullptr);
// The bytes that are signed: the envelope with an empty signature value
// (alg and kid kept), in RFC 8785 canonical form.
std::string signing_input(const Envelope& e);
// Appends one policy as signing_input writes it, with `policy_version` in
// place of its own; false if some text was not valid UTF-8 (repaired).
bool write_signed_policy(std::string& out, const ResourcePolicy& p, std::uint64_t policy_version);

}  // namespace wire::acceptance_policy::v1
