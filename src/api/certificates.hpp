#pragma once
// The built-in CA's HTTP endpoints: CRL and OCSP on the Vesko REST listener
// (public, no caller check), issue and revoke on the operator API (mounted
// behind the administrator and capability gates by the operator router).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_state.hpp"
#include "db/auth/break_glass.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace ca {
class CaLock;
}

namespace api::certificates {

http::Response crl(AppState& state, const http::Request& req);
http::Response ocsp_post(AppState& state, const http::Request& req);
http::Response ocsp_get(AppState& state, const http::Request& req);
http::Response issue(AppState& state, const http::Request& req);
http::Response revoke(AppState& state, const http::Request& req);

// "/ca/crl.pem", "/ca/ocsp", "/ca/ocsp/*request": for nesting under "/api".
http::Router vesko_rest_routes(AppStatePtr state);

// The OCSP answers shared with the cold-boot listener.
http::Response ocsp_post_answer(const ca::CaLock& ca, const http::Request& req);
http::Response ocsp_get_answer(const ca::CaLock& ca, std::string_view encoded);

// The common name of a stored subject text ("CN=x, O=y" or "/CN=x/O=y").
using db::break_glass::subject_common_name;

// The names a certificate's holder may serve, in lookup order: the DNS names
// of the certificate, then its common name without the "service:" prefix the
// registration authority gives it. Duplicates and empty names are left out;
// a PEM that does not parse contributes no DNS names.
std::vector<std::string> holder_names(std::string_view subject, std::string_view cert_pem);
// The agent holding the certificate: the first name `find_agent_for_domain`
// knows; none while that hook is unset or no name has an agent.
std::optional<std::string> find_holder(const AppState& state, std::string_view subject,
                                       std::string_view cert_pem);

}  // namespace api::certificates
