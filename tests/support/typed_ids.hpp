#pragma once
// A test's ids as the layers below the edges take them, parsed as an edge
// would.
#include <string>

#include "core/id.hpp"

namespace testsupport {

inline core::AgentId typed_agent(const std::string& text) {
    return core::AgentId::parse_or_throw(text);
}
inline core::CommandId typed_command(const std::string& text) {
    return core::CommandId::parse_or_throw(text);
}
inline core::RenewalId typed_renewal(const std::string& text) {
    return core::RenewalId::parse_or_throw(text);
}
inline core::CertificateId typed_certificate(const std::string& text) {
    return core::CertificateId::parse_or_throw(text);
}

}  // namespace testsupport
