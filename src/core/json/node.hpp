#pragma once
// The parsed form the strict reader binds records from.
//
// Unlike nlohmann::json it keeps every member of an object in the order
// given (duplicates included) and the byte offsets the error positions are
// computed from. Nodes built from an nlohmann::json value carry no offsets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {

enum class NumKind : std::uint8_t { u64, i64, f64 };

struct Member;

struct Node {
    Kind kind = Kind::null;
    NumKind num = NumKind::u64;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string str;
    std::vector<Node> items;
    std::vector<Member> members;
    // Offsets into the text: first byte, one past the last byte, and for
    // arrays and objects the offset of the closing bracket.
    std::uint32_t begin = 0, end = 0, close = 0;
};

struct Member {
    std::string key;
    std::uint32_t key_end = 0;  // one past the key's closing quote
    Node value;
};

// Where a node came from decides how errors are positioned.
enum class Mode : std::uint8_t {
    stream,   // read from text: errors carry line and column
    content,  // the members of a tagged union, collected before binding
    value,    // an already-parsed nlohmann::json value
};

struct Context {
    std::string_view text;  // empty unless mode == stream
};

// Parses one JSON value from the start of `text` (after leading
// whitespace); `pos` receives the offset just after it. Throws Fail.
Node parse_node(std::string_view text, std::size_t& pos);

// A failure before it is turned into a ReadError. `at` is the number of
// bytes consumed when it was detected, or npos while no position is known.
struct Fail {
    std::string message;
    std::size_t at = static_cast<std::size_t>(-1);
    bool too_deep = false;  // nesting past the reader's limit
    bool positioned() const { return at != static_cast<std::size_t>(-1); }
};

}  // namespace detail
}  // namespace json
