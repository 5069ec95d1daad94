/*
 * Builds the CA information answer as an nlohmann tree, which sorts its members, so the
 * assignments may stand in any order; only the intermediate's expiry is converted, to RFC 3339
 * text, the rest is copied as held.
 */
#include "ca/v1.hpp"

namespace wire::ca::v1 {

nlohmann::json to_json(const CaInfoResponse& r) {
    nlohmann::json o = nlohmann::json::object();
    o["posture"] = r.posture;
    o["algo"] = r.algo;
    o["intermediate_fingerprint"] = r.intermediate_fingerprint;
    o["intermediate_serial"] = r.intermediate_serial;
    o["intermediate_subject"] = r.intermediate_subject;
    o["intermediate_not_after"] = format_rfc3339(r.intermediate_not_after);
    o["root_fingerprint"] = r.root_fingerprint;
    o["root_serial"] = r.root_serial;
    o["root_subject"] = r.root_subject;
    o["revocation_count"] = r.revocation_count;
    o["intermediate_versions"] = r.intermediate_versions;
    return o;
}

}  // namespace wire::ca::v1
