/*
 * Parses a CSR request through a description of two fields that is built on the first call and
 * reused by later ones.
 */
#include "core/json/read.hpp"
#include "csr/v1.hpp"

namespace wire::csr::v1 {

CsrSubmit read_csr_submit(std::string_view bytes) {
    using T = CsrSubmit;
    static const auto d = json::Record<T>("CsrSubmit")
                              .field("command_id", &T::command_id)
                              .field("csr_der_base64", &T::csr_der_base64)
                              .deny_unknown();
    return json::parse<T>(bytes, d);
}

}  // namespace wire::csr::v1
