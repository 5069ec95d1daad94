/*
 * Exercises a JSON reader that fills plain structs from descriptions: a record lists its members,
 * an enumeration its names, a tagged union its alternatives. The fixture types each declare one
 * through a json_description overload or bring their own json_read, and the tests parse text into
 * them. A large table fixes the exact message and position of refused inputs; the later tests
 * cover accepted forms, defaults and values read from an already parsed tree. Union members are
 * collected before they are read, which is why their errors carry no position of their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "core/json/json.hpp"

namespace fixture {

enum class Sev { low, high, critical };
// Found by argument-dependent lookup through the tag's template argument, so it has to stand in
// the namespace of the type. The description is built on the first call and shared afterwards.
inline const json::Enum<Sev>& json_description(json::tag<Sev>) {
    static const auto d = json::Enum<Sev>("Sev")
                              .value("low", Sev::low)
                              .value("high", Sev::high)
                              .value("critical", Sev::critical);
    return d;
}

struct Hook {
    std::string event, path;
    std::optional<std::uint32_t> timeout;
    bool unsafe = false;
    std::vector<std::string> tags;
};
// The order given here matters twice: it is the order of the array form and of the names listed in
// the unknown-field message. A modifier such as array_default or null_as_default applies to the
// member declared just before it, so tags may be null but unsafe may not. event and path are
// required; the others may be left out in both the object and the array form.
inline const json::Record<Hook>& json_description(json::tag<Hook>) {
    static const auto d = json::Record<Hook>("Hook")
                              .field("event", &Hook::event)
                              .field("path", &Hook::path)
                              .optional("timeout", &Hook::timeout)
                              .array_default()
                              .defaulted("unsafe", &Hook::unsafe)
                              .defaulted("tags", &Hook::tags)
                              .null_as_default()
                              .deny_unknown();
    return d;
}

struct Port {
    std::string host;
    std::uint16_t port = 0;
};
// No member has a default, so the array form needs exactly two elements: ["h"] is too short and
// ["h",1,2] has trailing characters.
inline const json::Record<Port>& json_description(json::tag<Port>) {
    static const auto d =
        json::Record<Port>("Port").field("host", &Port::host).field("port", &Port::port);
    return d;
}

// Skips members it does not know.
struct Scan {
    std::string target;
    Sev severity = Sev::low;
    std::vector<Port> ports;
    nlohmann::json extra;
    std::map<std::string, int> counts;
};
// Without deny_unknown a member of another name is read past, whatever its value. target and
// severity stay required, and the three defaulted members may also be missing from the end of the
// array form.
inline const json::Record<Scan>& json_description(json::tag<Scan>) {
    static const auto d = json::Record<Scan>("Scan")
                              .field("target", &Scan::target)
                              .field("severity", &Scan::severity)
                              .defaulted("ports", &Scan::ports)
                              .defaulted("extra", &Scan::extra)
                              .defaulted("counts", &Scan::counts);
    return d;
}

struct Ping {};
// The initial value of retries doubles as its default, since the description below names no other.
struct RunScript {
    std::string script;
    std::uint8_t retries = 1;
    std::optional<Sev> level;
};
using Command = std::variant<Ping, RunScript>;
// The member "command" selects the alternative, and the names given here are the ones accepted for
// it. Unknown members are refused for run but skipped for ping, because each alternative's record
// decides for itself.
inline const json::Tagged<Command>& json_description(json::tag<Command>) {
    static const auto d =
        json::Tagged<Command>("Command", "command")
            .variant<Ping>("ping", json::Record<Ping>::variant("Command", "Ping"))
            .variant<RunScript>("run", json::Record<RunScript>::variant("Command", "Run")
                                           .field("script", &RunScript::script)
                                           .defaulted("retries", &RunScript::retries)
                                           .optional("level", &RunScript::level)
                                           .deny_unknown());
    return d;
}

// Holds the union both as a member and in a list, so that errors from inside it can be seen taking
// the position of the surrounding record.
struct Envelope {
    std::string id;
    Command cmd;
    std::vector<Command> more;
};
inline const json::Record<Envelope>& json_description(json::tag<Envelope>) {
    static const auto d = json::Record<Envelope>("Envelope")
                              .field("id", &Envelope::id)
                              .field("cmd", &Envelope::cmd)
                              .defaulted("more", &Envelope::more);
    return d;
}

// One member per number type, each with a default, so a case can give just the member it is about.
// A whole number outside the member's range is an invalid value, as 256 is for a; one too large
// even for 64 bits is read as floating point and becomes an invalid type instead.
struct Ints {
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint64_t d = 0;
    std::int32_t e = 0;
    std::int64_t f = 0;
    double g = 0;
};
inline const json::Record<Ints>& json_description(json::tag<Ints>) {
    static const auto d = json::Record<Ints>("Ints")
                              .defaulted("a", &Ints::a)
                              .defaulted("b", &Ints::b)
                              .defaulted("c", &Ints::c)
                              .defaulted("d", &Ints::d)
                              .defaulted("e", &Ints::e)
                              .defaulted("f", &Ints::f)
                              .defaulted("g", &Ints::g);
    return d;
}

// A member with its own text form, failing in its own words.
struct Stamp {
    std::string text;
};
// Used in place of a description. The phrase passed to string() ends up behind "expected" when the
// value is not a string, and the text given to fail() becomes the message, with the position added
// by the reader.
inline void json_read(const json::Input& in, Stamp& s) {
    const auto t = in.string("an RFC 3339 formatted date and time string");
    // Only a capital T is looked for, so "yesterday" is refused although it contains a small one.
    if (t.find('T') == std::string_view::npos) in.fail("input contains invalid characters");
    s.text = std::string(t);
}
struct Event {
    Stamp at;
};
inline const json::Record<Event>& json_description(json::tag<Event>) {
    static const auto d = json::Record<Event>("Event").field("at", &Event::at).deny_unknown();
    return d;
}

}  // namespace fixture

namespace {

using namespace fixture;

// Hides the type behind one function signature, so that cases for different types can share a
// table. The parsed value is dropped; only the exception counts.
template <class T>
std::function<void(std::string_view)> reads() {
    return [](std::string_view text) { (void)json::parse<T>(text); };
}

struct BadCase {
    const char* what;
    std::function<void(std::string_view)> read;
    std::string text;
    std::string error;
};

// For example deep(3) gives [[[]]].
std::string deep(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The texts are compared whole, position included, so a change of wording or of the moment an
// error is noticed shows up here. The column is counted from 1 and names the last character read:
// in {"event":"x"} the missing path is noticed at the closing brace, column 13, while a repeated
// key is refused right after the key, before its value is read.
TEST(JsonReader, RefusesBadInputWithTheLibraryTexts) {
    // The nesting case ties down the depth limit: 39 characters stand before the first bracket,
    // and column 166 is the 127th bracket. With the record around them that is level 128, so 127
    // levels are the most that is accepted.
    const std::vector<BadCase> cases = {
        // members
        {"missing", reads<Hook>(), R"({"event":"x"})", "missing field `path` at line 1 column 13"},
        {"missing, several lines", reads<Hook>(), "{\n  \"event\": \"x\"\n}",
         "missing field `path` at line 3 column 1"},
        {"unknown", reads<Hook>(), R"({"event":"x","path":"p","bogus":1})",
         "unknown field `bogus`, expected one of `event`, `path`, `timeout`, `unsafe`, `tags` at "
         "line 1 column 31"},
        {"duplicate", reads<Hook>(), R"({"event":"x","event":"y","path":"p"})",
         "duplicate field `event` at line 1 column 20"},
        {"duplicate after null", reads<Hook>(),
         R"({"event":"x","path":"p","timeout":null,"timeout":null})",
         "duplicate field `timeout` at line 1 column 48"},
        {"wrong type", reads<Hook>(), R"({"event":"x","path":5})",
         "invalid type: integer `5`, expected a string at line 1 column 21"},
        {"wrong type, several lines", reads<Hook>(), "{\n  \"event\": \"x\",\n  \"path\": 7\n}",
         "invalid type: integer `7`, expected a string at line 3 column 11"},
        {"null for defaulted", reads<Hook>(), R"({"event":"x","path":"p","unsafe":null})",
         "invalid type: null, expected a boolean at line 1 column 37"},
        {"null for required", reads<Hook>(), R"({"event":null,"path":"p"})",
         "invalid type: null, expected a string at line 1 column 13"},
        {"map for sequence", reads<Hook>(), R"({"event":"x","path":"p","tags":{}})",
         "invalid type: map, expected a sequence at line 1 column 31"},
        {"sequence element", reads<Hook>(), R"({"event":"x","path":"p","tags":["a",true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 40"},
        {"record as string", reads<Hook>(), R"("hook")",
         "invalid type: string \"hook\", expected struct Hook at line 1 column 6"},
        {"record as integer", reads<Hook>(), "5",
         "invalid type: integer `5`, expected struct Hook at line 1 column 1"},
        {"escaped text in message", reads<Ints>(), R"({"b":"q\"\\\n"})",
         R"(invalid type: string "q\"\\\n", expected u16 at line 1 column 14)"},
        // array form
        {"array too short", reads<Hook>(), R"(["x"])",
         "invalid length 1, expected struct Hook with 5 elements at line 1 column 5"},
        {"array too long", reads<Hook>(), R"(["x","p",null,true,[],1])",
         "trailing characters at line 1 column 23"},
        {"nested array too short", reads<Scan>(),
         R"({"target":"a","severity":"low","ports":[["h"]]})",
         "invalid length 1, expected struct Port with 2 elements at line 1 column 45"},
        {"nested array too long", reads<Scan>(),
         R"({"target":"a","severity":"low","ports":[["h",1,2]]})",
         "trailing characters at line 1 column 48"},
        // plain enumerations
        {"unknown variant", reads<Scan>(), R"({"target":"a","severity":"medium"})",
         "unknown variant `medium`, expected one of `low`, `high`, `critical` at line 1 column 33"},
        {"variant map with value", reads<Scan>(), R"({"target":"a","severity":{"high":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 34"},
        {"variant map unknown", reads<Scan>(), R"({"target":"a","severity":{"mid":null}})",
         "unknown variant `mid`, expected one of `low`, `high`, `critical` at line 1 column 31"},
        {"variant as integer", reads<Scan>(), R"({"target":"a","severity":5})",
         "expected value at line 1 column 26"},
        {"nested out of range", reads<Scan>(),
         R"({"target":"a","severity":"low","ports":[{"host":"h","port":70000}]})",
         "invalid value: integer `70000`, expected u16 at line 1 column 64"},
        // tagged unions
        {"tag missing", reads<Command>(), R"({"script":"s"})",
         "missing field `command` at line 1 column 14"},
        {"tag unknown", reads<Command>(), R"({"command":"jump"})",
         "unknown variant `jump`, expected `ping` or `run` at line 1 column 17"},
        {"tag not a string", reads<Command>(), R"({"command":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
        {"tag twice", reads<Command>(), R"({"command":"run","command":"run","script":"s"})",
         "duplicate field `command` at line 1 column 26"},
        {"union as string", reads<Command>(), R"("run")",
         "invalid type: string \"run\", expected internally tagged enum Command at line 1 column "
         "5"},
        {"union as empty array", reads<Command>(), "[]",
         "missing field `command` at line 1 column 2"},
        // members of a union are collected first: no position at the top
        {"variant member missing", reads<Command>(), R"({"command":"run"})",
         "missing field `script`"},
        {"variant member unknown", reads<Command>(), R"({"command":"run","script":"s","x":1})",
         "unknown field `x`, expected one of `script`, `retries`, `level`"},
        {"variant member range", reads<Command>(),
         R"({"command":"run","script":"s","retries":300})",
         "invalid value: integer `300`, expected u8"},
        {"variant array short", reads<Command>(), R"(["run"])",
         "invalid length 0, expected struct variant Command::Run with 3 elements"},
        {"variant array long", reads<Command>(), R"(["run","s",3,null,4])",
         "invalid length 4, expected 3 elements in sequence"},
        {"variant enum as integer", reads<Command>(), R"({"command":"run","script":"s","level":5})",
         "invalid type: integer `5`, expected string or map"},
        {"variant enum map of two", reads<Command>(),
         R"({"command":"run","script":"s","level":{"high":null,"low":null}})",
         "invalid value: map, expected map with a single key"},
        // ... and the position of the enclosing record when nested
        {"nested union member", reads<Envelope>(), R"({"id":"1","cmd":{"command":"run"}})",
         "missing field `script` at line 1 column 34"},
        {"union in sequence", reads<Envelope>(),
         R"({"id":"1","cmd":{"command":"ping"},"more":[{"command":"run"}, {"command":"ping"}]})",
         "missing field `script` at line 1 column 62"},
        // integers
        {"u8 above", reads<Ints>(), R"({"a":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 8"},
        {"u16 above", reads<Ints>(), R"({"b":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 10"},
        {"u16 from string", reads<Ints>(), R"({"b":"x"})",
         "invalid type: string \"x\", expected u16 at line 1 column 8"},
        {"u32 above", reads<Ints>(), R"({"c":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"u32 negative", reads<Ints>(), R"({"c":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {"u32 fraction", reads<Ints>(), R"({"c":1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
        {"u64 above", reads<Ints>(), R"({"d":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
        {"i32 below", reads<Ints>(), R"({"e":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
        {"i32 above", reads<Ints>(), R"({"e":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
        {"i64 below", reads<Ints>(), R"({"f":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
        {"integer written 1.0", reads<Ints>(), R"({"a":1.0})",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
        {"integer written 1e2", reads<Ints>(), R"({"a":1e2})",
         "invalid type: floating point `100.0`, expected u8 at line 1 column 8"},
        {"minus zero", reads<Ints>(), R"({"a":-0})",
         "invalid type: floating point `-0.0`, expected u8 at line 1 column 7"},
        {"integer from bool", reads<Ints>(), R"({"a":true})",
         "invalid type: boolean `true`, expected u8 at line 1 column 9"},
        {"integer from null", reads<Ints>(), R"({"a":null})",
         "invalid type: null, expected u8 at line 1 column 9"},
        {"float from string", reads<Ints>(), R"({"g":"5"})",
         "invalid type: string \"5\", expected f64 at line 1 column 8"},
        // custom readers
        {"custom type", reads<Event>(), R"({"at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
         "column 7"},
        {"custom failure", reads<Event>(), R"({"at":"yesterday"})",
         "input contains invalid characters at line 1 column 17"},
        // syntax
        {"empty", reads<Ints>(), "", "EOF while parsing a value at line 1 column 0"},
        {"trailing", reads<Ints>(), R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"trailing second value", reads<Ints>(), "{}\n{}",
         "trailing characters at line 2 column 1"},
        {"eof after comma", reads<Ints>(), R"({"a":1,)",
         "EOF while parsing a value at line 1 column 7"},
        {"eof in object", reads<Ints>(), R"({"a":1)",
         "EOF while parsing an object at line 1 column 6"},
        {"eof in list", reads<Hook>(), R"(["x")", "EOF while parsing a list at line 1 column 4"},
        {"eof in string", reads<Ints>(), R"({"a":"x)",
         "EOF while parsing a string at line 1 column 7"},
        {"eof in literal", reads<Ints>(), R"({"a":tru)",
         "EOF while parsing a value at line 1 column 8"},
        {"bad literal", reads<Ints>(), R"({"a":nul})", "expected ident at line 1 column 9"},
        {"no value", reads<Ints>(), R"({"a":})", "expected value at line 1 column 6"},
        {"no colon", reads<Ints>(), R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"no comma in object", reads<Ints>(), R"({"a":1 "b":2})",
         "expected `,` or `}` at line 1 column 8"},
        {"no comma in list", reads<Hook>(), R"(["x" "p"])",
         "expected `,` or `]` at line 1 column 6"},
        {"trailing comma", reads<Ints>(), R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"bare key", reads<Ints>(), "{a:1}", "key must be a string at line 1 column 2"},
        {"bad escape", reads<Hook>(), R"({"event":"a\qb"})", "invalid escape at line 1 column 13"},
        {"lone low surrogate", reads<Hook>(), R"({"event":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 16"},
        {"high surrogate alone", reads<Hook>(), R"({"event":"\ud800"})",
         "unexpected end of hex escape at line 1 column 17"},
        {"control character", reads<Hook>(), std::string("{\"event\":\"a\x01\"}"),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        // A NUL is refused wherever it stands: it would cut a name or an id
        // short where it reaches the database.
        {"escaped NUL", reads<Hook>(), R"({"event":"root\u0000x"})",
         "NUL character (\\u0000) found while parsing a string at line 1 column 20"},
        {"escaped NUL at the end", reads<Hook>(), R"({"event":"x\u0000"})",
         "NUL character (\\u0000) found while parsing a string at line 1 column 17"},
        {"escaped NUL in a key", reads<Ints>(), R"({"a\u0000":1})",
         "NUL character (\\u0000) found while parsing a string at line 1 column 9"},
        {"escaped NUL in a list", reads<Hook>(), R"({"event":"x","tags":["a\u0000"]})",
         "NUL character (\\u0000) found while parsing a string at line 1 column 29"},
        {"escaped NUL in a free tree", reads<nlohmann::json>(), R"({"a":{"b":"\u0000"}})",
         "NUL character (\\u0000) found while parsing a string at line 1 column 17"},
        {"bad utf-8", reads<Hook>(), std::string("{\"event\":\"a\xff\"}"),
         "invalid unicode code point at line 1 column 13"},
        {"leading zero", reads<Ints>(), R"({"a":01})", "invalid number at line 1 column 7"},
        {"bad exponent", reads<Ints>(), R"({"a":1e})", "invalid number at line 1 column 8"},
        {"bare minus", reads<Ints>(), R"({"a":-})", "invalid number at line 1 column 7"},
        {"bad fraction", reads<Ints>(), R"({"a":1.})", "invalid number at line 1 column 8"},
        {"too large", reads<Ints>(), R"({"g":1e400})", "number out of range at line 1 column 10"},
        {"nesting", reads<Scan>(), R"({"target":"a","severity":"low","extra":)" + deep(200) + "}",
         "recursion limit exceeded at line 1 column 166"},
    };
    // A failing case is recorded and the loop goes on, so one run shows all cases that differ. An
    // exception of another type is not caught here and would end the test.
    for (const auto& c : cases) {
        // Adds the case's name to a failure, as the line reported is the same for the whole table.
        SCOPED_TRACE(c.what);
        try {
            c.read(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(e.what(), c.error);
            // Whatever was wrong with the text, it counts as a bad request and not as an internal
            // error.
            EXPECT_EQ(e.kind(), core::ErrorKind::bad_request);
        }
    }
}

TEST(JsonReader, ErrorExposesBareMessageAndPosition) {
    try {
        (void)json::parse<Hook>("{\n\"event\":\"x\",\n\"path\":\"p\",\"zz\":0}");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(
            e.message(),
            "unknown field `zz`, expected one of `event`, `path`, `timeout`, `unsafe`, `tags`");
        // Lines are counted from 1 and the column starts anew on each: on the third line
        // "path":"p", takes 11 characters and the key "zz" ends at 15.
        EXPECT_EQ(e.line(), 3u);
        EXPECT_EQ(e.column(), 15u);
    }
    try {
        (void)json::parse<Command>(R"({"command":"run"})");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.line(), 0u);
        EXPECT_EQ(e.message(), "missing field `script`");
    }
}

TEST(JsonReader, DefaultsOptionalsAndNulls) {
    // Members may come in any order; the three left out get no value, false and an empty list.
    auto h = json::parse<Hook>(R"({"path":"/p","event":"e"})");
    EXPECT_EQ(h.event, "e");
    EXPECT_EQ(h.path, "/p");
    EXPECT_FALSE(h.timeout);
    EXPECT_FALSE(h.unsafe);
    EXPECT_TRUE(h.tags.empty());

    // Blanks around the value are allowed. null is accepted for timeout because it is optional and
    // for tags because of null_as_default.
    h = json::parse<Hook>(R"( {"event":"e","path":"","timeout":null,"tags":null,"unsafe":true} )");
    EXPECT_FALSE(h.timeout);
    EXPECT_TRUE(h.unsafe);
    EXPECT_EQ(h.path, "");

    // The timeout is the largest value that 32 bits hold.
    h = json::parse<Hook>(R"({"event":"e","path":"p","timeout":4294967295,"tags":["a","b"]})");
    EXPECT_EQ(h.timeout, 4294967295u);
    EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b"}));

    // An explicit default value, not the member's own.
    struct R {
        int n = 0;
    };
    // R is local to this test, so its description is passed to parse directly. The default 42 wins
    // over the member's own 0, but only while n is absent.
    const auto d = json::Record<R>("R").defaulted("n", &R::n, 42);
    EXPECT_EQ(json::parse<R>("{}", d).n, 42);
    EXPECT_EQ(json::parse<R>(R"({"n":-3})", d).n, -3);
}

// Elements are matched to members by their place in the description, and the tail may be left out
// as far as its members have defaults: two elements are enough for Hook.
TEST(JsonReader, ArrayForm) {
    auto h = json::parse<Hook>(R"(["e","p"])");
    EXPECT_EQ(h.event, "e");
    EXPECT_FALSE(h.timeout);
    h = json::parse<Hook>(R"(["e","p",7,true,["t"]])");
    EXPECT_EQ(h.timeout, 7u);
    EXPECT_TRUE(h.unsafe);
    EXPECT_EQ(h.tags, std::vector<std::string>{"t"});
    // Records inside an array may take the array form as well. The list stops after ports, so
    // extra and counts keep their defaults.
    const auto s = json::parse<Scan>(R"(["a","high",[["h",443]]])");
    ASSERT_EQ(s.ports.size(), 1u);
    EXPECT_EQ(s.ports[0].port, 443);
    EXPECT_EQ(s.severity, Sev::high);
}

TEST(JsonReader, UnknownMembersSkippedWhereAllowed) {
    // An unknown name may even appear twice, unlike a known one, and its value may be nested to
    // any shape the reader accepts. severity is written here as an object whose one key names the
    // value and holds null, the other form of a plain enumeration.
    const auto s = json::parse<Scan>(
        R"({"zzz":{"a":[1,{"b":null}]},"target":"t","zzz":2,"severity":{"critical":null},"counts":{"x":1,"x":2}})");
    EXPECT_EQ(s.target, "t");
    EXPECT_EQ(s.severity, Sev::critical);
    // A string map keeps the last of two equal keys.
    EXPECT_EQ(s.counts.at("x"), 2);
}

TEST(JsonReader, RawMembersKeepTheirValue) {
    const auto s = json::parse<Scan>(
        R"({"target":"a","severity":"low","extra":{"b":[1,-2,2.5,"x\u00e9"],"a":null}})");
    EXPECT_EQ(s.extra, nlohmann::json::parse(R"({"a":null,"b":[1,-2,2.5,"xé"]})"));
    // The deepest accepted input: the record is one level and the 126 arrays bring it to 127.
    const auto deepest =
        json::parse<Scan>(R"({"target":"a","severity":"low","extra":)" + deep(126) + "}");
    EXPECT_TRUE(deepest.extra.is_array());
}

TEST(JsonReader, TaggedVariants) {
    // The tag may stand after other members. Since script comes before it, the reader has to keep
    // the members until it knows which alternative they belong to.
    auto c = json::parse<Command>(R"({"script":"s","command":"run","level":"high"})");
    ASSERT_TRUE(std::holds_alternative<RunScript>(c));
    EXPECT_EQ(std::get<RunScript>(c).script, "s");
    // Not given in the text, so this is the initial value from the struct.
    EXPECT_EQ(std::get<RunScript>(c).retries, 1);
    EXPECT_EQ(std::get<RunScript>(c).level, Sev::high);

    // Ping has no members and does not deny unknown ones, so the extra member is skipped.
    c = json::parse<Command>(R"({"command":"ping","anything":[1]})");
    EXPECT_TRUE(std::holds_alternative<Ping>(c));

    // Inside a union an enumeration value may also be an object holding {}.
    c = json::parse<Command>(R"({"command":"run","script":"s","level":{"critical":{}}})");
    EXPECT_EQ(std::get<RunScript>(c).level, Sev::critical);

    // In the array form of a union the tag comes first and the members follow in their order:
    // script, retries, level. Error messages do not count the tag, which is why ["run"] alone is
    // reported as length 0.
    c = json::parse<Command>(R"(["run","x",3,null])");
    EXPECT_EQ(std::get<RunScript>(c).retries, 3);

    // The same array form works for a union inside a list inside a record.
    const auto e = json::parse<Envelope>(
        R"({"id":"1","cmd":{"command":"ping"},"more":[["run","y",1,"low"]]})");
    ASSERT_EQ(e.more.size(), 1u);
    EXPECT_EQ(std::get<RunScript>(e.more[0]).script, "y");
}

// The counterpart of the range errors in the table: the outermost values must still fit, such as
// 255 for a, where 256 is refused.
TEST(JsonReader, IntegerBoundsAccepted) {
    const auto i = json::parse<Ints>(
        R"({"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-2147483648,"f":-9223372036854775808,"g":-5})");
    EXPECT_EQ(i.a, 255);
    EXPECT_EQ(i.b, 65535);
    EXPECT_EQ(i.c, 4294967295u);
    EXPECT_EQ(i.d, 18446744073709551615u);
    EXPECT_EQ(i.e, -2147483648);
    // Taken from numeric_limits because 9223372036854775808 does not fit a signed 64-bit literal,
    // so its negative cannot be written directly.
    EXPECT_EQ(i.f, std::numeric_limits<std::int64_t>::min());
    // A whole number is accepted for a floating point member, though the reverse is refused.
    EXPECT_EQ(i.g, -5.0);
}

TEST(JsonReader, StringsDecoded) {
    const auto h =
        json::parse<Hook>(R"({"event":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","path":"é"})");
    EXPECT_EQ(h.event, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(h.path, "\xC3\xA9");
}

// Reading from a parsed tree applies the same rules as reading text, but there is no text to point
// into, so messages end without a position and line() is 0. Some wording differs: an array that is
// too long is reported by its length, 6 here, instead of as trailing characters.
TEST(JsonReader, FromParsedValue) {
    struct Case {
        const char* text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"event":"x","path":"p","bogus":1})",
         "unknown field `bogus`, expected one of `event`, `path`, `timeout`, `unsafe`, `tags`"},
        {R"({"event":"x"})", "missing field `path`"},
        {R"({"event":"x","path":5})", "invalid type: integer `5`, expected a string"},
        {R"(["x","p",null,false,[],9])", "invalid length 6, expected fewer elements in array"},
        {R"({"event":"x\u0000y","path":"p"})",
         "NUL character (\\u0000) found while parsing a string"},
        {R"({"event":"x","path":"p","\u0000":1})",
         "NUL character (\\u0000) found while parsing a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)json::from_value<Hook>(nlohmann::json::parse(c.text));
            ADD_FAILURE();
        } catch (const json::ReadError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.line(), 0u);
        }
    }
    // The library's tree type that keeps insertion order is accepted as well.
    const auto h = json::from_value<Hook>(
        nlohmann::ordered_json::parse(R"({"event":"x","path":"p","timeout":3})"));
    EXPECT_EQ(h.timeout, 3u);
    // The double braces around "low" make an object with one member; single ones would make a list
    // of a string and a null.
    const auto c = json::from_value<Command>(
        nlohmann::json{{"command", "run"}, {"script", "s"}, {"level", {{"low", nullptr}}}});
    EXPECT_EQ(std::get<RunScript>(c).level, Sev::low);
    // Stricter than the text reader: an empty object as the enumeration's content is accepted when
    // a union is parsed from text, but here only null is.
    try {
        (void)json::from_value<Command>(nlohmann::json{
            {"command", "run"}, {"script", "s"}, {"level", {{"low", nlohmann::json::object()}}}});
        ADD_FAILURE();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: map, expected unit");
    }
}

}  // namespace

namespace {

// Descriptions passed in place of the ones found by lookup, for members
// and for the whole value.
TEST(JsonReader, ExplicitDescriptions) {
    // Both structs are local, so no json_description could be declared for them at namespace
    // scope; the descriptions are handed over as arguments.
    struct Inner {
        int v = 0;
    };
    struct Outer {
        Inner one;
        std::optional<Inner> two;
    };
    const auto inner = json::Record<Inner>("Inner").field("v", &Inner::v).deny_unknown();
    // The same inner description serves a required and an optional member, and its deny_unknown
    // holds in both places.
    const auto outer = json::Record<Outer>("Outer")
                           .field("one", &Outer::one, inner)
                           .optional("two", &Outer::two, inner);
    // The two members use different forms: one is an object, two an array with v as its only
    // element.
    const auto o = json::parse<Outer>(R"({"one":{"v":1},"two":[2]})", outer);
    EXPECT_EQ(o.one.v, 1);
    EXPECT_EQ(o.two->v, 2);
    try {
        (void)json::parse<Outer>(R"({"one":{"w":1}})", outer);
        FAIL();
    } catch (const json::ReadError& e) {
        // With one known name the message says "expected `v`", without the "one of" used for
        // longer lists. Column 11 is the closing quote of the key "w".
        EXPECT_STREQ(e.what(), "unknown field `w`, expected `v` at line 1 column 11");
    }
}

}  // namespace
