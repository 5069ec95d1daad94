#pragma once
// Reading helpers shared by the message families.
#include <stdexcept>
#include <vector>

#include "common/datetime.hpp"
#include "core/json/read.hpp"

namespace wire {

// A date-time member: an RFC 3339 string, held as the instant it names.
inline void json_read(const json::Input& in, DateTime& out) {
    if (in.kind() != json::Kind::string) {
        in.invalid_type("an RFC 3339 formatted date and time string");
    }
    try {
        out = parse_rfc3339(in.string());
    } catch (const std::invalid_argument& e) {
        in.fail(e.what());
    }
}

}  // namespace wire

namespace wire::detail {

// The list reader that takes null as an empty list; any other value must be
// an array, whose elements never accept null.
struct NullAsEmptyVec {
    template <class T>
    void read(const json::Input& in, std::vector<T>& out) const {
        if (in.is_null()) {
            out.clear();
            return;
        }
        in.read(out);
    }
};

// An enumeration read straight from message bytes. The shared reader
// answers an object with no or several members, and a value that is
// neither string nor object, with a bare "expected value"; the messages
// name what was expected instead, as for enumerations inside a result.
template <class E>
struct EnumForm {
    const json::Enum<E>& values;
    void read(const json::Input& in, E& out) const {
        if (in.kind() == json::Kind::object) {
            if (in.node().members.size() != 1) in.invalid_value("map", "map with a single key");
        } else if (in.kind() != json::Kind::string) {
            in.invalid_type("string or map");
        }
        values.read(in, out);
    }
};

}  // namespace wire::detail
