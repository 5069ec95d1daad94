/*
 * Maps each certificate usage to its extended key usages and to a text form, and reads that text
 * back.
 */
#include "auth/identity.hpp"

#include "core/error.hpp"

namespace auth::identity {

std::vector<std::string> eku(CertUsage usage) {
    switch (usage) {
        case CertUsage::ClientMtls:
            return {"clientAuth"};
        case CertUsage::ServerTls:
            return {"serverAuth"};
        case CertUsage::MtlsBoth:
            return {"clientAuth", "serverAuth"};
    }
    return {};
}

std::string_view to_str(CertUsage usage) {
    switch (usage) {
        case CertUsage::ClientMtls:
            return "client_mtls";
        case CertUsage::ServerTls:
            return "server_tls";
        case CertUsage::MtlsBoth:
            return "mtls_both";
    }
    return {};
}

CertUsage from_str(std::string_view text) {
    // The texts stand only in to_str and are searched through it here. A new enumerator must join
    // this list too, or its own text would throw.
    for (auto u : {CertUsage::ClientMtls, CertUsage::ServerTls, CertUsage::MtlsBoth})
        if (to_str(u) == text) return u;
    throw core::bad_request("unknown cert usage: " + std::string(text));
}

}  // namespace auth::identity
