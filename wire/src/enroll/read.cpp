/*
 * Parses the enrollment body through a description built once; validate() is not called here, so
 * the limits are the caller's to check.
 */
#include "core/json/read.hpp"
#include "enroll/v1.hpp"

namespace wire::enroll::v1 {

EnrollRequest read_enroll_request(std::string_view body) {
    using T = EnrollRequest;
    // The defaults come from the functions that also initialise the struct, so a body without
    // usage yields "client_mtls", like a new EnrollRequest.
    static const auto d = json::Record<T>("EnrollRequest")
                              .field("csr_pem", &T::csr_pem)
                              .field("enrollment_token", &T::enrollment_token)
                              .field("hostname", &T::hostname)
                              .defaulted("environment", &T::environment, default_environment())
                              .defaulted("usage", &T::usage, default_usage())
                              .optional("segment", &T::segment)
                              .optional("location", &T::location)
                              .optional("labels", &T::labels)
                              .deny_unknown();
    return json::parse<T>(body, d);
}

}  // namespace wire::enroll::v1
