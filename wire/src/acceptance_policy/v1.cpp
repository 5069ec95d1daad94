#include "acceptance_policy/v1.hpp"

#include "common/write.hpp"

namespace wire::acceptance_policy::v1 {
namespace {

template <class J>
J policy_json(const ResourcePolicy& p) {
    J o = J::object();
    o["resource_id"] = p.resource_id;
    o["resource_spiffe_uri"] = p.resource_spiffe_uri;
    o["policy_version"] = p.policy_version;
    o["engine_policy_version"] = p.engine_policy_version;
    o["accept_matchers"] = detail::text_list<J>(p.accept_matchers);
    o["revocation_check"] = to_string(p.revocation_check);
    o["clock_skew_allowance_seconds"] = p.clock_skew_allowance_seconds;
    return o;
}

template <class J>
J envelope_json(const Envelope& e) {
    J o = J::object();
    o["envelope_version"] = e.envelope_version;
    o["trust_domain"] = e.trust_domain;
    o["fleet_scope"] = e.fleet_scope;
    o["version"] = e.version;
    o["generated_at"] = format_rfc3339(e.generated_at);
    J policies = J::array();
    for (const auto& p : e.policies) policies.push_back(policy_json<J>(p));
    o["policies"] = std::move(policies);
    J sig = J::object();
    sig["alg"] = e.signature.alg;
    sig["kid"] = e.signature.kid;
    sig["value"] = e.signature.value;
    o["signature"] = std::move(sig);
    return o;
}

}  // namespace

const char* to_string(RevocationCheck c) {
    switch (c) {
        case RevocationCheck::required:
            return "required";
        case RevocationCheck::none:
            return "none";
        case RevocationCheck::soft_fail:
            return "soft-fail";
    }
    return "required";
}

nlohmann::ordered_json to_ordered_json(const Envelope& e) {
    return envelope_json<nlohmann::ordered_json>(e);
}

std::string write(const Envelope& e) {
    return detail::dump(to_ordered_json(e));
}

nlohmann::json to_json(const Envelope& e) {
    return envelope_json<nlohmann::json>(e);
}

std::string signing_input(const Envelope& e) {
    Envelope unsigned_copy = e;
    unsigned_copy.signature.value.clear();
    return json::canonical(to_json(unsigned_copy));
}

}  // namespace wire::acceptance_policy::v1
