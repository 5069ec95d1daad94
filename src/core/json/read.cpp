// Binding parsed JSON to described records, with the JSON library's error
// texts and positions.
//
// Positions follow the library's rules: a wrongly typed scalar is reported
// at its last byte, a wrongly typed array or object just before it, a
// member-level failure (unknown, duplicate) just after the member's name,
// and a record-level one (missing member, short array) at the closing
// bracket. Members of a tagged union are collected before they are bound,
// so their failures carry the position of the union's closing bracket -
// or none at all when the union is the whole document.
#include <charconv>
#include <cstdio>

#include "core/json/quote.hpp"
#include "core/json/read.hpp"
#include "core/json/text.hpp"
#include "core/json/write.hpp"

namespace json {

ReadError::ReadError(std::string message, std::size_t line, std::size_t column)
    : core::Error(line == 0 ? message
                            : message + " at line " + std::to_string(line) + " column " +
                                  std::to_string(column),
                  core::ErrorKind::bad_request),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace detail {
namespace {

// Serves both as "name not found" for the lookups and as "no position" for failures.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Only in this mode are positions given to failures. In value mode the nodes were not made from
// text, and in content mode the position is left to an enclosing reader that is in stream mode.
bool stream(const Input& in) {
    return in.mode() == Mode::stream;
}

// Where an invalid-type error about `n` is reported.
std::size_t type_error_at(const Input& in, const Node& n) {
    if (!stream(in)) return npos;
    // position_of names the byte before the index. For the text "12" end is 2, the column of the
    // last digit; for "[1]" begin is 0, which gives column 0, just before the bracket.
    return (n.kind == Kind::array || n.kind == Kind::object) ? n.begin : n.end;
}

[[noreturn]] void fail_at(std::string message, std::size_t at) {
    throw Fail{std::move(message), at};
}

// A failure that surfaced inside an object member (or right after its
// name) and has no position yet takes the one the object reader reaches
// when it gives up: past whitespace and, if next, the closing brace.
void place_in_object(const Input& in, Fail& f, std::size_t after) {
    // The innermost reader in stream mode sets the index and the outer ones then leave it alone.
    // Without this test each enclosing object would move the error further out.
    if (f.positioned() || !stream(in)) return;
    const auto& t = in.context().text;
    std::size_t k = skip_whitespace(t, after);
    // In {"a":1 } a failure in the value starts at index 6, skips the space to the brace at 7 and
    // ends at 8. If a comma follows instead, the index stays on the comma.
    if (k < t.size() && t[k] == '}') ++k;
    f.at = k;
}

void place_in_array(const Input& in, Fail& f, std::size_t after) {
    if (f.positioned() || !stream(in)) return;
    const auto& t = in.context().text;
    std::size_t k = skip_whitespace(t, after);
    if (k < t.size() && t[k] == ']') {
        ++k;
    } else if (k < t.size() && t[k] == ',') {
        // Unlike in an object, a following comma is passed too, up to the next element. In "[1,
        // 2]" a failure in the first element starts at index 2 and ends at 4.
        k = skip_whitespace(t, k + 1);
    }
    f.at = k;
}

[[noreturn]] void fail_in_object(const Input& in, std::string message, std::size_t after) {
    // Built without a position, so that place_in_object can work one out; with after set to the
    // closing brace's index, the result is one past the brace.
    Fail f{std::move(message)};
    place_in_object(in, f, after);
    throw f;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string s;
    // One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. The callers
    // deal with an empty list before they get here.
    if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
    if (names.size() > 2) s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "`" + names[i] + "`";
    }
    return s;
}

std::string unknown_field(std::string_view name, const RecordCore& r) {
    std::string m = "unknown field `" + std::string(name) + "`, ";
    if (r.fields.empty()) return m + "there are no fields";
    std::vector<std::string> names;
    for (const auto& f : r.fields) names.push_back(f.name);
    return m + "expected " + quoted_list(names);
}

std::string unknown_variant(std::string_view name, const std::vector<std::string>& names) {
    std::string m = "unknown variant `" + std::string(name) + "`, ";
    if (names.empty()) return m + "there are no variants";
    return m + "expected " + quoted_list(names);
}

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}
std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string unexpected_of(const Node& n) {
    switch (n.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return n.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::number:
            switch (n.num) {
                case NumKind::u64:
                    return "integer `" + std::to_string(n.u) + "`";
                case NumKind::i64:
                    return "integer `" + std::to_string(n.i) + "`";
                case NumKind::f64:
                    return "floating point `" + format_double(n.f) + "`";
            }
            break;
        case Kind::string:
            return "string " + debug_string(n.str);
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

// Does not return, and the readers depend on that: after calling it on a wrong kind they use the
// node's fields without another test.
[[noreturn]] void invalid_type_of(const Input& in, const Node& n, std::string_view expecting) {
    fail_at("invalid type: " + unexpected_of(n) + ", expected " + std::string(expecting),
            type_error_at(in, n));
}

std::size_t find_name(const std::vector<std::string>& names, std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    return npos;
}

// A variant identifier: the name of an enumeration value or union tag.
std::size_t identify(const Input& in, const Node& n, const std::vector<std::string>& names) {
    if (n.kind != Kind::string) invalid_type_of(in, n, "variant identifier");
    // The match is exact, and the result is an index into names. read_tagged uses it directly on
    // its alternatives, so both lists have to be in the same order.
    const std::size_t i = find_name(names, n.str);
    if (i == npos) fail_at(unknown_variant(n.str, names), stream(in) ? n.end : npos);
    return i;
}

void read_member(const Input& in, const FieldCore& f, const Node& v, void* out) {
    // An explicit null counts as an absent value for these fields. For the others the null is
    // passed to the field's own reader, which decides whether to accept it.
    if (v.kind == Kind::null &&
        (f.presence == FieldCore::Presence::optional || f.null_as_default)) {
        f.set_default(out);
        return;
    }
    f.read(in.at(v), out);
}

nlohmann::json to_nlohmann(const Node& n) {
    switch (n.kind) {
        case Kind::null:
            return nullptr;
        case Kind::boolean:
            return n.boolean;
        case Kind::number:
            if (n.num == NumKind::u64) return n.u;
            if (n.num == NumKind::i64) return n.i;
            return n.f;
        case Kind::string:
            return n.str;
        case Kind::array: {
            auto a = nlohmann::json::array();
            for (const auto& i : n.items) a.push_back(to_nlohmann(i));
            return a;
        }
        case Kind::object: {
            auto o = nlohmann::json::object();
            // Assigning by key means that the last of several equal keys wins.
            for (const auto& m : n.members) o[m.key] = to_nlohmann(m.value);
            return o;
        }
    }
    return nullptr;
}

// Builds the same tree the text parser would, from either nlohmann type, so that the binding code
// has one input form. Depth counts scalars as well as containers: the root gets 128, and a value
// inside 128 containers gets 0 and fails.
template <class J>
Node from_nlohmann(const J& j, int depth) {
    if (depth == 0)
        throw Fail{std::string(msg::recursion_limit), static_cast<std::size_t>(-1), true};
    Node n;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        // Null and discarded values both leave the node as it was constructed.
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            n.kind = Kind::boolean;
            n.boolean = j.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Kind::number;
            n.u = j.template get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            n.kind = Kind::number;
            const auto v = j.template get<std::int64_t>();
            // A signed integer that is not negative is stored as unsigned, as the parser does, so
            // that i64 still means a value below zero. Otherwise read_unsigned would refuse a
            // signed 5.
            if (v >= 0) {
                n.u = static_cast<std::uint64_t>(v);
            } else {
                n.num = NumKind::i64;
                n.i = v;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            n.kind = Kind::number;
            n.num = NumKind::f64;
            n.f = j.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            n.kind = Kind::string;
            n.str = j.template get_ref<const std::string&>();
            // The text parser refuses NUL in strings and keys, so a value from memory is held to
            // the same rule.
            if (n.str.find('\0') != std::string::npos)
                throw Fail{std::string(msg::nul_character), static_cast<std::size_t>(-1)};
            break;
        case nlohmann::json::value_t::binary:
            // Binary data has no node kind of its own and becomes an array with one number per
            // byte.
            n.kind = Kind::array;
            for (auto b : j.get_binary()) {
                Node e;
                e.kind = Kind::number;
                e.u = b;
                n.items.push_back(e);
            }
            break;
        case nlohmann::json::value_t::array:
            n.kind = Kind::array;
            for (const auto& e : j) n.items.push_back(from_nlohmann(e, depth - 1));
            break;
        case nlohmann::json::value_t::object:
            n.kind = Kind::object;
            // Follows the container's own order: sorted by key for nlohmann::json, insertion order
            // for ordered_json. With several bad members this decides which one is reported.
            for (auto it = j.begin(); it != j.end(); ++it) {
                Member m;
                m.key = it.key();
                if (m.key.find('\0') != std::string::npos)
                    throw Fail{std::string(msg::nul_character), static_cast<std::size_t>(-1)};
                m.value = from_nlohmann(it.value(), depth - 1);
                n.members.push_back(std::move(m));
            }
            break;
    }
    return n;
}

ReadError to_read_error(std::string_view text, Fail&& f) {
    const bool deep = f.too_deep;
    const Position p = f.positioned() ? position_of(text, f.at) : Position{0, 0};
    ReadError e(std::move(f.message), p.line, p.column);
    if (deep) e.mark_too_deep();
    return e;
}

template <class J>
void run_tree(const J& value, Thunk fn, void* out) {
    const Context ctx{};
    try {
        // The node and the context are locals that the Input refers to during the call, so fn must
        // not keep the Input or views taken from it.
        const Node n = from_nlohmann(value, 128);
        fn(Input(n, ctx, Mode::value), out);
    } catch (Fail& f) {
        throw to_read_error({}, std::move(f));
    }
}

}  // namespace

// The string the library prints for an unexpected text: quoted, with
// quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                // continue goes on to the next byte of the loop; leaving the switch with break
                // would add the character a second time below.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Accepts a record as an object, matched by name, or as an array, matched by field order. Members
// are written to out as they are read, so a failure can leave out partly filled.
void read_record(const Input& in, const RecordCore& r, void* out) {
    const Node& n = in.node();
    const std::size_t nf = r.fields.size();
    if (n.kind == Kind::object) {
        std::vector<bool> seen(nf, false);
        for (std::size_t j = 0; j < n.members.size(); ++j) {
            // The skipped member is the tag of a tagged union, which read_tagged has already used.
            // Without the skip a record that denies unknown fields would refuse it.
            if (j == in.skip_member()) continue;
            const Member& m = n.members[j];
            std::size_t idx = npos;
            for (std::size_t k = 0; k < nf; ++k)
                if (r.fields[k].name == m.key) {
                    idx = k;
                    break;
                }
            if (idx == npos) {
                // Unknown members are ignored unless the record denies them; an ignored one is not
                // checked in any way, not even for being repeated.
                if (r.deny_unknown) fail_in_object(in, unknown_field(m.key, r), m.key_end);
                continue;
            }
            // Tested before the value is read, so a repeated member is reported as such even if
            // its second value is also of the wrong type. An explicit null counts as the first
            // occurrence too.
            if (seen[idx]) fail_in_object(in, duplicate_field(m.key), m.key_end);
            seen[idx] = true;
            try {
                read_member(in, r.fields[idx], m.value, out);
            } catch (Fail& f) {
                place_in_object(in, f, m.value.end);
                // Rethrows the same exception object, which was caught by reference, so the index
                // just filled in travels on with it.
                throw;
            }
        }
        // All required fields are checked before a default is written in the next loop. The first
        // missing one in field order is the one reported.
        for (std::size_t k = 0; k < nf; ++k) {
            if (seen[k]) continue;
            const FieldCore& f = r.fields[k];
            if (f.presence == FieldCore::Presence::required)
                fail_in_object(in, missing_field(f.name), n.close);
        }
        for (std::size_t k = 0; k < nf; ++k)
            if (!seen[k]) r.fields[k].set_default(out);
        return;
    }
    if (n.kind == Kind::array) {
        // first_item is 1 when the array began with a union tag. Three elements then leave a count
        // of 2, and the lengths in the messages below leave the tag out.
        const std::size_t first = std::min(in.first_item(), n.items.size());
        const std::size_t count = n.items.size() - first;
        for (std::size_t k = 0; k < nf; ++k) {
            const FieldCore& f = r.fields[k];
            if (k < count) {
                const Node& item = n.items[first + k];
                try {
                    read_member(in, f, item, out);
                } catch (Fail& e) {
                    place_in_array(in, e, item.end);
                    throw;
                }
            } else if (f.array_default) {
                f.set_default(out);
            } else {
                // k is the first field that has neither an element nor an array default. For three
                // such fields and one element the text says length 1 and "with 3 elements".
                Fail e{"invalid length " + std::to_string(k) + ", expected " + r.expecting +
                       " with " + elements(nf)};
                place_in_array(in, e, n.close);
                throw e;
            }
        }
        // Surplus elements are looked at only after the fields have been read, so a bad value
        // among them is reported first. Each case below throws, so none runs into the next.
        if (count > nf) {
            switch (in.mode()) {
                case Mode::stream:
                    fail_at(std::string(msg::trailing_characters), n.items[first + nf].begin + 1);
                case Mode::content:
                    fail_at("invalid length " + std::to_string(count) + ", expected " +
                                elements(nf) + " in sequence",
                            npos);
                case Mode::value:
                    fail_at("invalid length " + std::to_string(count) +
                                ", expected fewer elements in array",
                            npos);
            }
        }
        return;
    }
    invalid_type_of(in, n, r.expecting);
}

// Reads the tag to choose an alternative, then gives that alternative the same node with the tag
// hidden. In an object the tag may stand anywhere; in an array it has to be the first element.
void read_tagged(const Input& in, const TaggedCore& t, void* out) {
    const Node& n = in.node();
    std::vector<std::string> names;
    names.reserve(t.alternatives.size());
    for (const auto& a : t.alternatives) names.push_back(a.value);
    // The members are collected first; only the tag is read on the way.
    const Mode members = in.mode() == Mode::value ? Mode::value : Mode::content;
    if (n.kind == Kind::object) {
        std::size_t tag_at = npos, alt = npos;
        for (std::size_t j = 0; j < n.members.size(); ++j) {
            const Member& m = n.members[j];
            if (m.key != t.tag) continue;
            // The loop does not stop at the first tag, because a second one has to be refused.
            if (tag_at != npos) fail_in_object(in, duplicate_field(t.tag), m.key_end);
            tag_at = j;
            try {
                alt = identify(in, m.value, names);
            } catch (Fail& f) {
                place_in_object(in, f, m.value.end);
                throw;
            }
        }
        if (tag_at == npos) fail_in_object(in, missing_field(t.tag), n.close);
        // The alternative is read outside stream mode, so its failures leave here without a
        // position and an enclosing stream reader supplies one, if there is one.
        t.alternatives[alt].read(in.as(members).without(tag_at, 0), out);
        return;
    }
    if (n.kind == Kind::array) {
        if (n.items.empty()) {
            Fail f{missing_field(t.tag)};
            place_in_array(in, f, n.close);
            throw f;
        }
        std::size_t alt;
        try {
            alt = identify(in, n.items[0], names);
        } catch (Fail& f) {
            place_in_array(in, f, n.items[0].end);
            throw;
        }
        t.alternatives[alt].read(in.as(members).without(npos, 1), out);
        return;
    }
    invalid_type_of(in, n, t.expecting);
}

// Accepts a plain string, or an object with the name as its single key and null as its value. The
// result is the index of the name in e.names.
std::size_t read_enum(const Input& in, const EnumCore& e) {
    const Node& n = in.node();
    if (stream(in)) {
        if (n.kind == Kind::string) return identify(in, n, e.names);
        if (n.kind != Kind::object) fail_at(std::string(msg::expected_value), n.begin + 1);
        if (n.members.empty()) fail_at(std::string(msg::expected_value), n.close + 1);
        const Member& m = n.members[0];
        const std::size_t i = find_name(e.names, m.key);
        if (i == npos) fail_at(unknown_variant(m.key, e.names), m.key_end);
        if (m.value.kind != Kind::null) invalid_type_of(in, m.value, "unit");
        // In stream mode the name and value of the first member are checked before a second member
        // is refused, so an unknown name is reported first. In the other modes the member count is
        // checked first.
        if (n.members.size() > 1)
            fail_at(std::string(msg::expected_value),
                    skip_whitespace(in.context().text, m.value.end));
        return i;
    }
    if (n.kind == Kind::string) return identify(in, n, e.names);
    if (n.kind != Kind::object) invalid_type_of(in, n, "string or map");
    if (n.members.size() != 1) fail_at("invalid value: map, expected map with a single key", npos);
    const Member& m = n.members[0];
    const std::size_t i = find_name(e.names, m.key);
    if (i == npos) fail_at(unknown_variant(m.key, e.names), npos);
    // Content mode also takes an empty object as the unit value, so {"a":{}} passes there but
    // fails in the other two modes.
    const bool unit =
        m.value.kind == Kind::null ||
        (in.mode() == Mode::content && m.value.kind == Kind::object && m.value.members.empty());
    if (!unit) invalid_type_of(in, m.value, "unit");
    return i;
}

std::uint64_t read_unsigned(const Input& in, std::uint64_t max, std::string_view name) {
    const Node& n = in.node();
    if (n.kind != Kind::number || n.num == NumKind::f64) invalid_type_of(in, n, name);
    // An i64 node is below zero by construction, so it is out of range whatever max is. Floats
    // were refused above as a wrong type, including "1.0" and "-0", which the parser stores as a
    // float.
    if (n.num == NumKind::i64 || n.u > max) in.invalid_value(unexpected_of(n), name);
    return n.u;
}

std::int64_t read_signed(const Input& in, std::int64_t min, std::int64_t max,
                         std::string_view name) {
    const Node& n = in.node();
    if (n.kind != Kind::number || n.num == NumKind::f64) invalid_type_of(in, n, name);
    if (n.num == NumKind::u64) {
        // Compares as unsigned, so max must not be negative. With a max of 127 the value 200 stops
        // here, and the cast below cannot overflow.
        if (n.u > static_cast<std::uint64_t>(max)) in.invalid_value(unexpected_of(n), name);
        return static_cast<std::int64_t>(n.u);
    }
    // Only the lower bound matters here, as the value is negative and max is not.
    if (n.i < min) in.invalid_value(unexpected_of(n), name);
    return n.i;
}

double read_float(const Input& in, std::string_view name) {
    const Node& n = in.node();
    if (n.kind != Kind::number) invalid_type_of(in, n, name);
    switch (n.num) {
        case NumKind::u64:
            // Integers are accepted for a float; beyond 2^53 the conversion may round.
            return static_cast<double>(n.u);
        case NumKind::i64:
            return static_cast<double>(n.i);
        case NumKind::f64:
            break;
    }
    return n.f;
}

// Calls each for the elements in order and stops at the first failure; what the callback stored
// for earlier elements is not undone.
void read_sequence(const Input& in, const std::function<void(const Input&)>& each) {
    const Node& n = in.node();
    if (n.kind != Kind::array) invalid_type_of(in, n, "a sequence");
    for (const Node& item : n.items) {
        try {
            each(in.at(item));
        } catch (Fail& f) {
            place_in_array(in, f, item.end);
            throw;
        }
    }
}

// Like read_sequence, but a failing element is handed to skipped with its error text and the loop
// goes on. A node that is not an array still fails as a whole, and a Fail thrown by skipped itself
// ends the loop.
void read_sequence_or_skip(
    const Input& in, const std::function<void(std::size_t, const Input&)>& each,
    const std::function<void(std::size_t, const Input&, const std::string&)>& skipped) {
    const Node& n = in.node();
    if (n.kind != Kind::array) invalid_type_of(in, n, "a sequence");
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        const Node& item = n.items[i];
        try {
            each(i, in.at(item));
        } catch (Fail& f) {
            place_in_array(in, f, item.end);
            // The position is filled in first so that the text includes line and column. The text
            // is copied because the ReadError is a temporary.
            const std::string error = to_read_error(in.context().text, std::move(f)).what();
            skipped(i, in.at(item), error);
        }
    }
}

void read_string_map(const Input& in,
                     const std::function<void(std::string_view, const Input&)>& each) {
    const Node& n = in.node();
    if (n.kind != Kind::object) invalid_type_of(in, n, "a map");
    // Repeated keys reach the callback once per occurrence, in member order; refusing or merging
    // them is up to the callback. The key is a view into the node.
    for (const Member& m : n.members) {
        try {
            each(m.key, in.at(m.value));
        } catch (Fail& f) {
            place_in_object(in, f, m.value.end);
            throw;
        }
    }
}

// Parses the whole text before binding anything, so a syntax error near the end is reported ahead
// of a wrong type near the start. Only failures of the first block are marked as syntax errors.
void run_text(std::string_view text, Thunk fn, void* out) {
    const Context ctx{text};
    Node n;
    try {
        std::size_t pos = 0;
        n = parse_node(text, pos);
        pos = skip_whitespace(text, pos);
        // Only whitespace may follow the value; the index plus one puts the error on the first
        // extra byte.
        if (pos < text.size()) fail_at(std::string(msg::trailing_characters), pos + 1);
    } catch (Fail& f) {
        auto e = to_read_error(text, std::move(f));
        e.mark_syntax();
        throw e;
    }
    try {
        fn(Input(n, ctx, Mode::stream), out);
    } catch (Fail& f) {
        throw to_read_error(text, std::move(f));
    }
}

void run_value(const nlohmann::json& value, Thunk fn, void* out) {
    run_tree(value, fn, out);
}
void run_value(const nlohmann::ordered_json& value, Thunk fn, void* out) {
    run_tree(value, fn, out);
}

}  // namespace detail

// Reports bad text through a discarded value instead of an exception, so callers have to test
// is_discarded(). Exceptions other than ReadError still pass through.
nlohmann::json parse_tree(std::string_view text) {
    try {
        return parse<nlohmann::json>(text);
    } catch (const ReadError&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

std::string_view Input::string(std::string_view expecting) const {
    if (node_->kind != Kind::string) detail::invalid_type_of(*this, *node_, expecting);
    // A view into the node, valid only as long as the parsed tree; keep a copy of text that must
    // outlive the read.
    return node_->str;
}

bool Input::boolean(std::string_view expecting) const {
    if (node_->kind != Kind::boolean) detail::invalid_type_of(*this, *node_, expecting);
    return node_->boolean;
}

nlohmann::json Input::raw() const {
    // Converts the whole node as a copy. Inside a tagged union this includes the tag, since the
    // member or item to skip is not considered here.
    return detail::to_nlohmann(*node_);
}

void Input::fail(std::string message) const {
    // Reported at the end of the value even for arrays and objects, unlike invalid_type, which
    // puts those at their opening bracket.
    detail::fail_at(std::move(message), mode_ == detail::Mode::stream ? node_->end : detail::npos);
}

void Input::invalid_type(std::string_view expecting) const {
    detail::invalid_type_of(*this, *node_, expecting);
}

void Input::invalid_value(std::string_view unexpected, std::string_view expecting) const {
    detail::fail_at(
        "invalid value: " + std::string(unexpected) + ", expected " + std::string(expecting),
        mode_ == detail::Mode::stream ? node_->end : detail::npos);
}

std::string Input::unexpected() const {
    return detail::unexpected_of(*node_);
}

std::string debug_quoted(std::string_view s) {
    return detail::debug_string(s);
}

}  // namespace json
