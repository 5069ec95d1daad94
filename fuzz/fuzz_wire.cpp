// The wire readers on arbitrary bytes: each reads its message or refuses it
// with json::ReadError (the date parser with std::invalid_argument).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "common/datetime.hpp"
#include "csr/v1.hpp"
#include "enroll/v1.hpp"
#include "policy_status/v1.hpp"
#include "report/v1.hpp"
#include "scan/v1.hpp"
#include "validate/validate.hpp"
#include "verification_decision/v1.hpp"
#include "vesko/v1.hpp"

namespace {

// Swallows json::ReadError and nothing else, since that is the one refusal a JSON reader may give.
// Any other exception leaves the fuzz entry point and ends the run as a finding.
template <class F>
void refused_or_read(F&& read) {
    try {
        read();
    } catch (const json::ReadError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input has no selector byte, and size - 1 below would wrap round to a huge length.
    if (size == 0) return 0;
    // The first byte picks the reader, so the corpus can aim at each one.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    using namespace wire;
    // The remainder runs from 0 to 10: a first byte of 12 gives 1 and picks the enrolment reader,
    // while 21 gives 10 and falls to the default. Changing the modulus or renumbering the cases
    // re-aims inputs already in a corpus.
    switch (data[0] % 11) {
        case 0: refused_or_read([&] { (void)csr::v1::read_csr_submit(text); }); break;
        case 1:
            refused_or_read([&] {
                // Validation runs inside the same wrapper, so it too may throw only
                // json::ReadError.
                auto r = enroll::v1::read_enroll_request(text);
                (void)r.validate();
            });
            break;
        case 2: refused_or_read([&] { (void)policy_status::v1::read_policy_status(text); }); break;
        case 3: refused_or_read([&] { (void)report::v1::read_agent_report(text); }); break;
        case 4: refused_or_read([&] { (void)report::v1::read_hooks(text); }); break;
        case 5: refused_or_read([&] { (void)scan::v1::read_scan_result(text); }); break;
        case 6:
            refused_or_read([&] { (void)verification_decision::v1::read_verification_decision(text); });
            break;
        case 7: refused_or_read([&] { (void)vesko::v1::read_command_ack(text); }); break;
        case 8: refused_or_read([&] { (void)vesko::v1::read_command_result(text); }); break;
        case 9:
            // Bad dates are refused with std::invalid_argument, which refused_or_read does not
            // catch, so this case needs its own handler.
            try {
                (void)parse_rfc3339(text);
            } catch (const std::invalid_argument&) {
            }
            break;
        // The hostname check has no handler around it, so any exception from it counts as a fault.
        default: (void)validate::is_valid_hostname(text); break;
    }
    return 0;
}
