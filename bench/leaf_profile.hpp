#pragma once
// The server-certificate profile the CA benchmarks sign leaves under.
#include "ca/policy.hpp"

namespace bench {

inline policy::CertProfile leaf_profile() {
    policy::CertProfile p;
    p.validity_days = 47;
    p.key_usage = "digitalSignature, keyEncipherment";
    p.eku = {"serverAuth"};
    p.subject_cn = "service:bench.internal";
    p.san_dns = {"bench.internal"};
    p.policy_version = "v2";
    p.profile_version = "builtin-v2";
    return p;
}

}  // namespace bench
