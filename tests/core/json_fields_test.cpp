// Records written from their declared members: each way an absent member
// is written, members written in place, tags and nesting.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/fields.hpp"

namespace fieldstest {

// Enumeration values are written as the text to_string gives, so dark_blue appears as a JSON
// string and not as 1.
enum class Colour : std::uint8_t { red, dark_blue };
std::string_view to_string(Colour c) {
    return c == Colour::red ? "red" : "dark_blue";
}

struct Inner {
    std::string path;
    std::optional<std::int32_t> port;
    static constexpr auto json_fields =
        std::tuple{json::field("path", &Inner::path), json::field("port", &Inner::port)};
};
// Has no data at all; the constant alone is written and serves as the tag that tag_of returns.
struct Plain {
    static constexpr auto json_fields = std::tuple{json::constant("kind", "plain")};
};
// Members are written in the order of the tuple, not by name. The inlined one gets no key of its
// own: path and port stand directly among the outer members.
struct Outer {
    std::optional<std::string> as_null;
    std::optional<std::string> omitted;
    std::optional<std::int32_t> defaulted;
    Inner inner;
    std::vector<Colour> colours;
    std::variant<Plain, Inner> choice;
    std::optional<std::vector<Inner>> nested;
    static constexpr auto json_fields =
        std::tuple{json::field("as_null", &Outer::as_null),
                   json::field("omitted", &Outer::omitted, json::Absent::omit),
                   json::field_or("defaulted", &Outer::defaulted, 7),
                   json::inlined(&Outer::inner),
                   json::field("colours", &Outer::colours),
                   json::field("choice", &Outer::choice),
                   json::field("nested", &Outer::nested)};
};

TEST(JsonFields, AbsentMembersAreNullOmittedOrDefaulted) {
    // Filled member by member: GCC 12 at -O3 takes a braced temporary of
    // this aggregate for one read before it was written (maybe-uninitialized).
    Outer full;
    full.as_null = "a";
    full.omitted = "b";
    // A present zero must be written as 0; the default 7 is only for an absent value.
    full.defaulted = 0;
    full.inner = Inner{"/x", 443};
    full.colours = {Colour::dark_blue, Colour::red};
    full.choice = Inner{"q\"", {}};
    // One default-made element, so nested shows an absent port written as null inside a list.
    full.nested = std::vector<Inner>(1);
    std::vector<std::pair<Outer, std::string>> cases;
    // The empty record covers the three ways of absence at once: as_null is null, omitted leaves
    // no key, defaulted gives 7. The variant holds its first alternative, Plain.
    cases.emplace_back(Outer{},
                       R"({"as_null":null,"defaulted":7,"path":"","port":null,"colours":[],)"
                       R"("choice":{"kind":"plain"},"nested":null})");
    cases.emplace_back(full, R"({"as_null":"a","omitted":"b","defaulted":0,"path":"/x","port":443,)"
                             R"("colours":["dark_blue","red"],"choice":{"path":"q\"","port":null},)"
                             R"("nested":[{"path":"","port":null}]})");
    for (const auto& [value, text] : cases) EXPECT_EQ(json::to_text(value), text);
    EXPECT_EQ(json::tag_of<Plain>(), "plain");
}

}  // namespace fieldstest
