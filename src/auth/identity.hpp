#pragma once
// What a workload certificate may be used for, as extended key usages.
#include <string>
#include <string_view>
#include <vector>

namespace auth::identity {

enum class CertUsage { ClientMtls, ServerTls, MtlsBoth };

// OpenSSL short names of the extended key usages, in the order to write them.
std::vector<std::string> eku(CertUsage usage);
std::string_view to_str(CertUsage usage);
// Exact text form ("client_mtls", "server_tls", "mtls_both"); anything else
// throws core::Error "unknown cert usage: <text>".
CertUsage from_str(std::string_view text);

}  // namespace auth::identity
