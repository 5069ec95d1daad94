// The ACME domain allowlist: which entries allow a name, and the refusal
// that names the first name no entry allows.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "acme/domain_allowlist.hpp"

namespace {

// Compares single allowlist entries with names through allowlist_entry_allows, then runs whole
// lists through check_acme_domain_allowlist, which refuses by throwing.
TEST(AcmeAllowlistCheck, Entries) {
    // Case is ignored. "*." stands for exactly one label, so "*.example" allows a.example but
    // neither b.a.example nor example itself. An empty label also counts, as ".example" shows.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"a.example", "a.example", true},    {"A.Example", "a.EXAMPLE", true},
        {"a.example", "b.a.example", false}, {"*.example", "a.example", true},
        {"*.example", "b.a.example", false}, {"*.example", "example", false},
        {"*.example", ".example", true},     {"*.", "a", false},
    };
    for (const auto& [entry, name, want] : cases)
        EXPECT_EQ(acme::allowlist_entry_allows(entry, name), want) << entry << " / " << name;

    // Gives the message of the refusal, or an empty string when every name is allowed.
    auto refusal = [](const std::vector<std::string>& names,
                      const std::vector<std::string>& entries) -> std::string {
        try {
            acme::check_acme_domain_allowlist(names, entries);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal({"a.example"}, {}),
              "ACME domain allowlist is empty - all ACME issuance is rejected (fail-closed). Adopt "
              "a certificate, or add domains under Settings.");
    // x.example matches, so the message names B.Other, the first name that fails, spelled as
    // given; c.other is not mentioned.
    EXPECT_EQ(refusal({"x.example", "B.Other", "c.other"}, {"*.example"}),
              "domain 'B.Other' is not authorized for ACME issuance - not on the ACME domain "
              "allowlist (Settings)");
    EXPECT_EQ(refusal({"x.example"}, {"*.example"}), "");
}

}  // namespace
