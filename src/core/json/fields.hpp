#pragma once
// Records written from one declaration of their members.
//
// A written type lists its members once, in the order they are written:
//
//   struct Hook {
//       std::string path;
//       std::optional<std::uint16_t> port;
//       std::optional<std::string> note;
//       static constexpr auto json_fields =
//           std::tuple{json::field("path", &Hook::path),
//                      json::field("port", &Hook::port),  // absent: null
//                      json::field("note", &Hook::note, json::Absent::omit)};
//   };
//   json::Writer w;
//   json::write(w, hook);  // {"path":"/x","port":null}
//
// Values: strings, booleans, integers, enumerations (as the to_string
// found next to them), optionals (null when empty), vectors (arrays),
// variants (the alternative held, itself a record, usually with a
// json::constant tag first), nlohmann values (their dump() text) and
// records (objects). Member names are the caller's literals and are
// written as they stand.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/json/writer.hpp"

namespace json {

// How a member whose optional value is empty is written.
enum class Absent : std::uint8_t { null, omit };

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Absent absent = Absent::null;
};
// An optional member written as `fallback` when empty.
template <class T, class M, class D>
struct FieldOr {
    std::string_view name;
    M T::*member;
    D fallback;
};
// A member of fixed value: the tag of a tagged alternative.
struct Constant {
    std::string_view name;
    std::string_view value;
};
// A record member whose own members are written in place, without braces.
template <class T, class M>
struct Inline {
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Absent absent = Absent::null) {
    return {name, member, absent};
}
template <class T, class M, class D>
constexpr FieldOr<T, M, D> field_or(std::string_view name, M T::*member, D fallback) {
    return {name, member, fallback};
}
constexpr Constant constant(std::string_view name, std::string_view value) {
    return {name, value};
}
template <class T, class M>
constexpr Inline<T, M> inlined(M T::*member) {
    return {member};
}

template <class T>
concept Written = requires {
    T::json_fields;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
}  // namespace detail

template <class T>
void write(Writer& out, const T& v);

// The members of a record, without the braces around them.
template <Written T>
void write_members(Writer& out, const T& v);

namespace detail {
// `v` is the record or one derived from it.
template <class V, class T, class M>
void write_member(Writer& out, const V& v, const Field<T, M>& f) {
    const auto& m = v.*f.member;
    if constexpr (is_optional<M>::value)
        if (!m && f.absent == Absent::omit) return;
    out.key(f.name);
    write(out, m);
}
template <class V, class T, class M, class D>
void write_member(Writer& out, const V& v, const FieldOr<T, M, D>& f) {
    const auto& m = v.*f.member;
    out.key(f.name);
    if (m)
        write(out, *m);
    else
        write(out, f.fallback);
}
template <class V>
void write_member(Writer& out, const V&, const Constant& c) {
    out.key(c.name).value(c.value);
}
template <class V, class T, class M>
void write_member(Writer& out, const V& v, const Inline<T, M>& f) {
    write_members(out, v.*f.member);
}
}  // namespace detail

template <Written T>
void write_members(Writer& out, const T& v) {
    std::apply([&](const auto&... f) { (detail::write_member(out, v, f), ...); }, T::json_fields);
}

template <class T>
void write(Writer& out, const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                  std::is_convertible_v<const T&, std::string_view>) {
        out.value(v);
    } else if constexpr (std::is_enum_v<T>) {
        out.value(to_string(v));
    } else if constexpr (detail::is_optional<T>::value) {
        if (v)
            write(out, *v);
        else
            out.null();
    } else if constexpr (detail::is_vector<T>::value) {
        out.begin_array();
        for (const auto& e : v) write(out, e);
        out.end_array();
    } else if constexpr (detail::is_variant<T>::value) {
        std::visit([&](const auto& a) { write(out, a); }, v);
    } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                         std::is_same_v<T, nlohmann::ordered_json>) {
        out.raw(dump(v));
    } else {
        static_assert(Written<T>, "a written type declares its json_fields");
        out.begin_object();
        write_members(out, v);
        out.end_object();
    }
}

// The compact text of a value.
template <class T>
std::string to_text(const T& v) {
    Writer w;
    write(w, v);
    return w.take();
}

// The members of a tagged record after its tag, for a record derived from
// it that writes them under a tag of its own.
template <Written T>
constexpr auto untagged_fields() {
    return std::apply([](const Constant&, const auto&... rest) { return std::tuple{rest...}; },
                      T::json_fields);
}

// The tag a tagged alternative writes first.
template <Written T>
constexpr std::string_view tag_of() {
    return std::get<0>(T::json_fields).value;
}

}  // namespace json
