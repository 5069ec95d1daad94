#pragma once
// Compact JSON written straight to text, for large payloads whose members
// have a declared order (the Manage list): the same bytes dump() writes for
// the equivalent ordered_json tree, without building the tree.
//
//   json::Writer w;
//   w.begin_object().key("id").value(id).key("port").value(443).end_object();
//   std::string body = w.take();
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/write.hpp"

namespace json {

class Writer {
  public:
    Writer& begin_object() {
        separate();
        out_ += '{';
        first_.push_back(1);
        return *this;
    }
    Writer& end_object() {
        out_ += '}';
        first_.pop_back();
        return *this;
    }
    Writer& begin_array() {
        separate();
        out_ += '[';
        first_.push_back(1);
        return *this;
    }
    Writer& end_array() {
        out_ += ']';
        first_.pop_back();
        return *this;
    }
    // The member name, one of the caller's own literals (written as it is,
    // so it must need no escaping); its value comes next.
    Writer& key(std::string_view k) {
        separate();
        out_ += '"';
        out_.append(k);
        out_.append("\":", 2);
        after_key_ = true;
        return *this;
    }

    Writer& null() {
        separate();
        out_ += "null";
        return *this;
    }
    Writer& value(std::string_view s) {
        separate();
        write_text(out_, s);
        return *this;
    }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(bool b) {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Writer& value(I i) {
        separate();
        out_ += std::to_string(i);
        return *this;
    }
    // Absent is null.
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    // Inserts text that is already one compact JSON value.
    Writer& raw(std::string_view json) {
        separate();
        out_ += json;
        return *this;
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

  private:
    // A comma before every element of a container but the first; none
    // right after a key.
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (first_.empty()) return;
        if (first_.back())
            first_.back() = 0;
        else
            out_ += ',';
    }

    std::string out_;
    std::vector<std::uint8_t> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace json
