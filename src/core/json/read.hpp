#pragma once
// The strict reader for every body and message that comes from outside.
//
// A record is described once, next to its type, and read with parse():
//
//   struct Hook { std::string path; std::optional<std::uint16_t> port; bool unsafe = false; };
//   inline const json::Record<Hook>& json_description(json::tag<Hook>) {
//       static const auto d = json::Record<Hook>("Hook")
//                                 .field("path", &Hook::path)
//                                 .optional("port", &Hook::port)
//                                 .defaulted("unsafe", &Hook::unsafe)
//                                 .deny_unknown();
//       return d;
//   }
//   Hook h = json::parse<Hook>(text);
//
// json_description is found by argument-dependent lookup, so members of
// described types (vectors, optionals, maps of them) need no further
// wiring. A type with its own text form provides
// `void json_read(const json::Input&, T&)` instead.
//
// Failures throw json::ReadError with the JSON library's standard texts
// ("missing field `x` at line 1 column 9"). Nothing partial is returned.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/node.hpp"

namespace json {

// A reading failure. what() is the message followed by " at line L column
// C" when a position is known; message() is the bare text.
class ReadError : public core::Error {
  public:
    ReadError(std::string message, std::size_t line, std::size_t column);
    const std::string& message() const noexcept { return message_; }
    // 1-based; both 0 when the failure has no position (values read from
    // an nlohmann::json tree, members of a tagged union at the top level).
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    // True when the text is not one well-formed JSON value at all, as
    // opposed to a value of the wrong shape.
    bool syntax() const noexcept { return syntax_; }
    void mark_syntax() noexcept { syntax_ = true; }
    // True when the value nests deeper than the reader goes.
    bool too_deep() const noexcept { return too_deep_; }
    void mark_too_deep() noexcept { too_deep_ = true; }

  private:
    std::string message_;
    std::size_t line_, column_;
    bool syntax_ = false;
    bool too_deep_ = false;
};

template <class T>
struct tag {
    using type = T;
};

class Input;

// Reading of one C++ type. Specialised below for the built-in types; the
// primary template uses json_read / json_description found by ADL.
template <class T, class Enable = void>
struct Reader;

namespace detail {

struct FieldCore {
    enum class Presence : std::uint8_t { required, optional, defaulted };
    std::string name;
    Presence presence = Presence::required;
    bool null_as_default = false;  // null reads as if the member were missing
    bool array_default = false;    // may be left off at the end of the array form
    std::function<void(const Input&, void*)> read;
    std::function<void(void*)> set_default;  // for optional and defaulted
};

struct RecordCore {
    std::string expecting;  // "struct X" or "struct variant U::V"
    std::vector<FieldCore> fields;
    bool deny_unknown = false;
};

struct TaggedCore {
    std::string name, tag, expecting;
    struct Alternative {
        std::string value;
        std::function<void(const Input&, void*)> read;
        // The variant's members, for documentation generated from the reader.
        std::vector<std::pair<std::string, FieldCore::Presence>> members;
    };
    std::vector<Alternative> alternatives;
};

struct EnumCore {
    std::string name;
    std::vector<std::string> names;
};

void read_record(const Input& in, const RecordCore& record, void* out);
void read_tagged(const Input& in, const TaggedCore& tagged, void* out);
std::size_t read_enum(const Input& in, const EnumCore& e);
std::uint64_t read_unsigned(const Input& in, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const Input& in, std::int64_t min, std::int64_t max,
                         std::string_view name);
double read_float(const Input& in, std::string_view name);

using Thunk = void (*)(const Input&, void*);
void run_text(std::string_view text, Thunk fn, void* out);
void run_value(const nlohmann::json& value, Thunk fn, void* out);
void run_value(const nlohmann::ordered_json& value, Thunk fn, void* out);

template <class T, class = void>
struct has_json_read : std::false_type {};
template <class T>
struct has_json_read<
    T, std::void_t<decltype(json_read(std::declval<const Input&>(), std::declval<T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct has_description : std::false_type {};
template <class T>
struct has_description<T, std::void_t<decltype(json_description(tag<T>{}))>> : std::true_type {};

template <class D, class M, class = void>
struct is_description : std::false_type {};
template <class D, class M>
struct is_description<D, M,
                      std::void_t<decltype(std::declval<const D&>().read(
                          std::declval<const Input&>(), std::declval<M&>()))>> : std::true_type {};

// Wraps a description (anything with read(Input, M&)) or a callable
// void(const Input&, M&) into one reading function.
template <class M, class F>
std::function<void(const Input&, M&)> as_reader(F f) {
    if constexpr (is_description<F, M>::value)
        return [d = std::make_shared<F>(std::move(f))](const Input& in, M& m) { d->read(in, m); };
    else
        return std::function<void(const Input&, M&)>(std::move(f));
}

}  // namespace detail

// One value being read. Custom readers (json_read) use it to look at the
// value and to fail in the library's own words.
class Input {
  public:
    Input(const detail::Node& node, const detail::Context& ctx, detail::Mode mode)
        : node_(&node), ctx_(&ctx), mode_(mode) {}

    Kind kind() const { return node_->kind; }
    bool is_null() const { return node_->kind == Kind::null; }
    // The text of a string, else "invalid type: ..., expected <expecting>".
    std::string_view string(std::string_view expecting = "a string") const;
    bool boolean(std::string_view expecting = "a boolean") const;
    // The value as an nlohmann::json tree (later duplicates win).
    nlohmann::json raw() const;

    // Failures positioned the way the library positions them.
    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void invalid_type(std::string_view expecting) const;
    [[noreturn]] void invalid_value(std::string_view unexpected, std::string_view expecting) const;
    // How the JSON library names this value in "invalid type" errors
    // (`string "x"`, `integer `5``, `map`...).
    std::string unexpected() const;

    template <class T>
    void read(T& out) const {
        Reader<T>::read(*this, out);
    }
    template <class T>
    T read() const {
        T out{};
        read(out);
        return out;
    }

    // For the reader itself.
    const detail::Node& node() const { return *node_; }
    const detail::Context& context() const { return *ctx_; }
    detail::Mode mode() const { return mode_; }
    Input at(const detail::Node& child) const { return Input(child, *ctx_, mode_); }
    Input as(detail::Mode mode) const { return Input(*node_, *ctx_, mode); }
    // A view of a tagged union's members without its tag: members other
    // than `skip_member`, or array elements from `first_item` on.
    Input without(std::size_t skip_member, std::size_t first_item) const {
        Input v = *this;
        v.skip_member_ = skip_member;
        v.first_item_ = first_item;
        return v;
    }
    std::size_t skip_member() const { return skip_member_; }
    std::size_t first_item() const { return first_item_; }

  private:
    const detail::Node* node_;
    const detail::Context* ctx_;
    detail::Mode mode_;
    std::size_t skip_member_ = static_cast<std::size_t>(-1);
    std::size_t first_item_ = 0;
};

// A record: a JSON object with named members (in any order), or a JSON
// array of the members' values in declared order.
template <class T>
class Record {
  public:
    // Errors name it "struct <name>".
    explicit Record(std::string name) { core_.expecting = "struct " + std::move(name); }
    // A variant of a tagged union: "struct variant <union>::<variant>".
    static Record variant(std::string union_name, std::string variant_name) {
        Record r("");
        r.core_.expecting = "struct variant " + union_name + "::" + variant_name;
        return r;
    }

    // Required: missing or null fails.
    template <class M>
    Record& field(std::string name, M T::*member) {
        return field(std::move(name), member, [](const Input& in, M& m) { in.read(m); });
    }
    template <class M, class F>
    Record& field(std::string name, M T::*member, F reader) {
        auto r = detail::as_reader<M>(std::move(reader));
        add(
            std::move(name), detail::FieldCore::Presence::required,
            [member, r](const Input& in, void* o) { r(in, static_cast<T*>(o)->*member); }, nullptr);
        return *this;
    }

    // Optional: missing or null reads as none.
    template <class M>
    Record& optional(std::string name, std::optional<M> T::*member) {
        return optional(std::move(name), member, [](const Input& in, M& m) { in.read(m); });
    }
    template <class M, class F>
    Record& optional(std::string name, std::optional<M> T::*member, F reader) {
        auto r = detail::as_reader<M>(std::move(reader));
        add(
            std::move(name), detail::FieldCore::Presence::optional,
            [member, r](const Input& in, void* o) {
                r(in, (static_cast<T*>(o)->*member).emplace());
            },
            [member](void* o) { (static_cast<T*>(o)->*member).reset(); });
        return *this;
    }

    // Defaulted: missing takes the member's initial value (or `value`);
    // null fails unless null_as_default() follows. Also the default when
    // the array form ends before it.
    template <class M>
    Record& defaulted(std::string name, M T::*member) {
        add(
            std::move(name), detail::FieldCore::Presence::defaulted,
            [member](const Input& in, void* o) { in.read(static_cast<T*>(o)->*member); },
            [member](void* o) { static_cast<T*>(o)->*member = T{}.*member; });
        core_.fields.back().array_default = true;
        return *this;
    }
    template <class M, class V>
    Record& defaulted(std::string name, M T::*member, V value) {
        add(
            std::move(name), detail::FieldCore::Presence::defaulted,
            [member](const Input& in, void* o) { in.read(static_cast<T*>(o)->*member); },
            [member, value](void* o) { static_cast<T*>(o)->*member = value; });
        core_.fields.back().array_default = true;
        return *this;
    }
    template <class M, class V, class F>
    Record& defaulted(std::string name, M T::*member, V value, F reader) {
        auto r = detail::as_reader<M>(std::move(reader));
        add(
            std::move(name), detail::FieldCore::Presence::defaulted,
            [member, r](const Input& in, void* o) { r(in, static_cast<T*>(o)->*member); },
            [member, value](void* o) { static_cast<T*>(o)->*member = value; });
        core_.fields.back().array_default = true;
        return *this;
    }

    // Modifiers of the member declared last.
    Record& null_as_default() {
        core_.fields.back().null_as_default = true;
        return *this;
    }
    // An optional member that may be left off at the end of the array form.
    Record& array_default() {
        core_.fields.back().array_default = true;
        return *this;
    }

    // Refuse members the record does not list (default: skip them).
    Record& deny_unknown() {
        core_.deny_unknown = true;
        return *this;
    }

    void read(const Input& in, T& out) const { detail::read_record(in, core_, &out); }
    const detail::RecordCore& core() const { return core_; }

  private:
    void add(std::string name, detail::FieldCore::Presence p,
             std::function<void(const Input&, void*)> read,
             std::function<void(void*)> set_default) {
        detail::FieldCore f;
        f.name = std::move(name);
        f.presence = p;
        f.read = std::move(read);
        f.set_default = std::move(set_default);
        core_.fields.push_back(std::move(f));
    }
    detail::RecordCore core_;
};

// An internally tagged union over std::variant (or any type assignable
// from each alternative): the member `tag` names the variant, the other
// members are read as that variant's record. Also accepted as an array:
// the tag first, then the variant's members in declared order.
template <class V>
class Tagged {
  public:
    Tagged(std::string union_name, std::string tag) {
        core_.expecting = "internally tagged enum " + union_name;
        core_.name = std::move(union_name);
        core_.tag = std::move(tag);
    }
    // The alternative's description is found by ADL.
    template <class A>
    Tagged& variant(std::string value) {
        const auto& d = json_description(tag<A>{});
        return variant<A>(std::move(value), d);
    }
    template <class A>
    Tagged& variant(std::string value, const Record<A>& desc) {
        auto d = std::make_shared<Record<A>>(desc);
        std::vector<std::pair<std::string, detail::FieldCore::Presence>> members;
        for (const auto& f : desc.core().fields) members.emplace_back(f.name, f.presence);
        core_.alternatives.push_back({std::move(value),
                                      [d](const Input& in, void* o) {
                                          A a{};
                                          d->read(in, a);
                                          *static_cast<V*>(o) = std::move(a);
                                      },
                                      std::move(members)});
        return *this;
    }

    void read(const Input& in, V& out) const { detail::read_tagged(in, core_, &out); }
    const detail::TaggedCore& core() const { return core_; }

  private:
    detail::TaggedCore core_;
};

// An enumeration of plain values, read from the value's string (or an
// object with the value as its only member, holding null).
template <class E>
class Enum {
  public:
    explicit Enum(std::string name) { core_.name = std::move(name); }
    Enum& value(std::string text, E v) {
        core_.names.push_back(std::move(text));
        values_.push_back(v);
        return *this;
    }
    void read(const Input& in, E& out) const { out = values_[detail::read_enum(in, core_)]; }
    // The text written for `v`.
    std::string_view text(E v) const {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (values_[i] == v) return core_.names[i];
        return {};
    }
    std::optional<E> from_text(std::string_view t) const {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (core_.names[i] == t) return values_[i];
        return std::nullopt;
    }

  private:
    detail::EnumCore core_;
    std::vector<E> values_;
};

// ---- built-in readers ----

template <class T, class Enable>
struct Reader {
    static void read(const Input& in, T& out) {
        if constexpr (detail::has_json_read<T>::value) {
            json_read(in, out);
        } else {
            static_assert(detail::has_description<T>::value,
                          "no json_description(json::tag<T>) or json_read(const json::Input&, T&) "
                          "for this type");
            json_description(tag<T>{}).read(in, out);
        }
    }
};

template <>
struct Reader<bool> {
    static void read(const Input& in, bool& out) { out = in.boolean(); }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view name() {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1:
                return s ? "i8" : "u8";
            case 2:
                return s ? "i16" : "u16";
            case 4:
                return s ? "i32" : "u32";
            default:
                return s ? "i64" : "u64";
        }
    }
    static void read(const Input& in, T& out) {
        if constexpr (std::is_signed_v<T>)
            out = static_cast<T>(detail::read_signed(in, std::numeric_limits<T>::min(),
                                                     std::numeric_limits<T>::max(), name()));
        else
            out = static_cast<T>(detail::read_unsigned(in, std::numeric_limits<T>::max(), name()));
    }
};

template <>
struct Reader<double> {
    static void read(const Input& in, double& out) { out = detail::read_float(in, "f64"); }
};
template <>
struct Reader<float> {
    static void read(const Input& in, float& out) {
        out = static_cast<float>(detail::read_float(in, "f32"));
    }
};

template <>
struct Reader<std::string> {
    static void read(const Input& in, std::string& out) { out = std::string(in.string()); }
};

template <class T>
struct Reader<std::optional<T>> {
    static void read(const Input& in, std::optional<T>& out) {
        if (in.is_null())
            out.reset();
        else
            in.read(out.emplace());
    }
};

namespace detail {
// Reads each element of an array; errors inside are positioned like the
// JSON library's sequence reader.
void read_sequence(const Input& in, const std::function<void(const Input&)>& each);
void read_string_map(const Input& in,
                     const std::function<void(std::string_view, const Input&)>& each);
}  // namespace detail

namespace detail {
void read_sequence_or_skip(
    const Input& in, const std::function<void(std::size_t, const Input&)>& each,
    const std::function<void(std::size_t, const Input&, const std::string&)>& skipped);
}  // namespace detail

// Reads a list element by element: an element that does not read is left
// out and handed to `skipped` (its index, its value and the error as the
// reader words it, positioned), and the rest is read on. A value that is no
// list at all still fails.
template <class T>
void read_each_or_skip(
    const Input& in, std::vector<T>& out,
    const std::function<void(std::size_t, const Input&, const std::string&)>& skipped,
    const std::function<void(std::size_t, const Input&, T&)>& read_one = nullptr) {
    out.clear();
    detail::read_sequence_or_skip(
        in,
        [&](std::size_t i, const Input& item) {
            T t{};
            if (read_one)
                read_one(i, item, t);
            else
                item.read(t);
            out.push_back(std::move(t));
        },
        skipped);
}

template <class T>
struct Reader<std::vector<T>> {
    static void read(const Input& in, std::vector<T>& out) {
        out.clear();
        detail::read_sequence(in, [&](const Input& item) { item.read(out.emplace_back()); });
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static void read(const Input& in, std::map<std::string, T>& out) {
        out.clear();
        detail::read_string_map(in, [&](std::string_view k, const Input& v) {
            T t{};
            v.read(t);
            out.insert_or_assign(std::string(k), std::move(t));
        });
    }
};

template <class T>
struct Reader<std::unordered_map<std::string, T>> {
    static void read(const Input& in, std::unordered_map<std::string, T>& out) {
        out.clear();
        detail::read_string_map(in, [&](std::string_view k, const Input& v) {
            T t{};
            v.read(t);
            out.insert_or_assign(std::string(k), std::move(t));
        });
    }
};

// Raw passthrough: any well-formed JSON value.
template <>
struct Reader<nlohmann::json> {
    static void read(const Input& in, nlohmann::json& out) { out = in.raw(); }
};
template <>
struct Reader<nlohmann::ordered_json> {
    static void read(const Input& in, nlohmann::ordered_json& out) {
        out = nlohmann::ordered_json(in.raw());
    }
};

// ---- entry points ----

// Reads `text` as exactly one JSON value (only whitespace may follow).
template <class T, class D>
T parse(std::string_view text, const D& desc) {
    struct Job {
        const D* desc;
        T out{};
    } job{&desc};
    detail::run_text(
        text,
        [](const Input& in, void* j) {
            static_cast<Job*>(j)->desc->read(in, static_cast<Job*>(j)->out);
        },
        &job);
    return std::move(job.out);
}
template <class T>
T parse(std::string_view text) {
    T out{};
    detail::run_text(
        text, [](const Input& in, void* o) { in.read(*static_cast<T*>(o)); }, &out);
    return out;
}

// Any one well-formed JSON value as a tree, read by the strict reader (so
// nested no deeper than its limit, and safe to copy); a discarded value
// otherwise, like nlohmann's parse without exceptions. For answers of peers
// that are looked at member by member.
nlohmann::json parse_tree(std::string_view text);

// Reads an already-parsed tree with the same checks (unknown, missing and
// wrongly typed members). Errors carry no position.
template <class T, class J, class D>
T from_value(const J& value, const D& desc) {
    struct Job {
        const D* desc;
        T out{};
    } job{&desc};
    detail::run_value(
        value,
        [](const Input& in, void* j) {
            static_cast<Job*>(j)->desc->read(in, static_cast<Job*>(j)->out);
        },
        &job);
    return std::move(job.out);
}
template <class T, class J>
T from_value(const J& value) {
    T out{};
    detail::run_value(
        value, [](const Input& in, void* o) { in.read(*static_cast<T*>(o)); }, &out);
    return out;
}

}  // namespace json
