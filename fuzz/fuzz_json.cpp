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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read<nlohmann::json>(text);
    read<Outer>(text);
    read<std::vector<Inner>>(text);
    return 0;
}
