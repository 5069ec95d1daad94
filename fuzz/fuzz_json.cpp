// The strict JSON reader on arbitrary text: it either reads the value or
// throws json::ReadError; anything else (another exception, a crash, a
// sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/read.hpp"

namespace {

struct Inner {
    std::string host;
    std::optional<std::uint16_t> port;
};
const json::Record<Inner>& json_description(json::tag<Inner>) {
    static const auto d = json::Record<Inner>("Inner")
                              .field("host", &Inner::host)
                              .optional("port", &Inner::port)
                              .deny_unknown();
    return d;
}

struct Outer {
    std::string action;
    std::int64_t count = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<Inner> targets;
    std::map<std::string, std::string> labels;
    std::optional<std::vector<std::uint32_t>> ids;
};
const json::Record<Outer>& json_description(json::tag<Outer>) {
    static const auto d = json::Record<Outer>("Outer")
                              .field("action", &Outer::action)
                              .defaulted("count", &Outer::count)
                              .defaulted("ratio", &Outer::ratio)
                              .defaulted("flag", &Outer::flag)
                              .defaulted("targets", &Outer::targets)
                              .defaulted("labels", &Outer::labels)
                              .optional("ids", &Outer::ids);
    return d;
}

template <class T>
void read(std::string_view text) {
    try {
        (void)json::parse<T>(text);
    } catch (const json::ReadError&) {
    }
}

// No text the reader lets through holds a NUL: it would be cut short where
// it reaches the database or a C string.
bool holds_nul(const nlohmann::json& j) {
    if (j.is_string()) return j.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (j.is_array())
        for (const auto& e : j)
            if (holds_nul(e)) return true;
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.key().find('\0') != std::string::npos || holds_nul(it.value())) return true;
    return false;
}

void read_tree(std::string_view text) {
    try {
        if (holds_nul(json::parse<nlohmann::json>(text))) __builtin_trap();
    } catch (const json::ReadError&) {
    }
    // A tree another parser made (which takes "\u0000") is refused the same way.
    const auto other = nlohmann::json::parse(text, nullptr, false);
    if (other.is_discarded()) return;
    try {
        if (holds_nul(json::from_value<nlohmann::json>(other))) __builtin_trap();
    } catch (const json::ReadError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_tree(text);
    read<Outer>(text);
    read<std::vector<Inner>>(text);
    return 0;
}
