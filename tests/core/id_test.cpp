/*
 * Checks ids that are distinct types over uuid text. Compile-time assertions keep text and ids of
 * other kinds from turning into an id, and the tests show that parsing brings several spellings to
 * one canonical text or refuses with a reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/id.hpp"

namespace {

// Text never becomes an id by itself: only parse (or a stored column) makes one.
static_assert(!std::is_constructible_v<core::AgentId, std::string>);
static_assert(!std::is_convertible_v<std::string, core::AgentId>);
static_assert(!std::is_convertible_v<const char*, core::CommandId>);
// Ids of different kinds do not mix.
static_assert(!std::is_convertible_v<core::AgentId, core::CommandId>);
static_assert(!std::is_convertible_v<core::RenewalId, core::CertificateId>);
// Without a default constructor there is no such thing as an id not yet set.
static_assert(!std::is_default_constructible_v<core::AgentId>);

}  // namespace

TEST(TypedId, ParsesEveryUuidFormToItsCanonicalText) {
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* text :
         {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
          "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        const auto id = core::AgentId::parse(text);
        // Stops here on failure, since the lines below dereference the id.
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->str(), canonical) << text;
        EXPECT_EQ(core::AgentId::parse_or_throw(text), *id) << text;
    }
}

// The reason depends on which check fails first: both 37-character texts are refused, but the one
// opening with a brace is told about braces and the one with a trailing blank about its length.
TEST(TypedId, RefusesMalformedTextWithOneMessagePerKind) {
    struct Case {
        std::string text, reason;
    } cases[] = {
        {"", "invalid uuid length 0 (expected 32 or 36 characters)"},
        {"abc", "invalid uuid length 3 (expected 32 or 36 characters)"},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid character in uuid"},
        {"0f8fad5b_d9cb-469f-a165-70867728950e", "invalid group separator in uuid"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", "unbalanced braces"},
        {"0f8fad5b-d9cb-469f-a165-70867728950e ",
         "invalid uuid length 37 (expected 32 or 36 characters)"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(core::AgentId::parse(c.text, &why)) << c.text;
        EXPECT_EQ(why, c.reason) << c.text;
        // The id type appears in no parameter and cannot be deduced, hence the explicit operator()
        // calls below.
        const auto refused = [&]<class Id>(const std::string& kind) {
            try {
                (void)Id::parse_or_throw(c.text);
                ADD_FAILURE() << kind << " " << c.text;
            } catch (const core::Error& e) {
                EXPECT_EQ(e.kind(), core::ErrorKind::bad_request);
                // The front of the chain names the kind and quotes the text; what() adds the
                // parser's reason after it.
                EXPECT_EQ(e.chain().front(), "invalid " + kind + " id (not a uuid): " + c.text);
                EXPECT_EQ(std::string(e.what()),
                          "invalid " + kind + " id (not a uuid): " + c.text + ": " + c.reason);
            }
        };
        refused.operator()<core::AgentId>("agent");
        refused.operator()<core::CommandId>("command");
        refused.operator()<core::RenewalId>("renewal");
        refused.operator()<core::CertificateId>("certificate");
    }
}

TEST(TypedId, ComparesAsItsText) {
    const auto a = core::AgentId::parse_or_throw("0F8FAD5BD9CB469FA16570867728950E");
    const auto b = core::AgentId::stored("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a == std::string("0f8fad5b-d9cb-469f-a165-70867728950e"));
    // Comparison with a string is by characters, so an upper-case spelling of the same uuid is not
    // equal.
    EXPECT_FALSE(a == std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    const std::string& text = a;
    EXPECT_EQ(text, b.str());
}
