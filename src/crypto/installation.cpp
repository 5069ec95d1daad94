/*
 * Turns the installation TOML into a ResolvedInstallation and gives that result a stable
 * fingerprint. load_installation reads the bytes and passes them to parse_installation, which
 * refuses unknown keys at each level before it reads values there, then overwrites defaults with
 * the settings that are present. Wrong types and unknown words end in refuse, so a caller gets a
 * complete result or an InstallationError. canonical_text and fingerprint work on the resolved
 * values, not on the file's text.
 */
#include "crypto/installation.hpp"

#include <toml++/toml.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"

namespace crypto::installation {

namespace {

[[noreturn]] void refuse(const std::string& source, const std::string& what) {
    throw InstallationError("installation file " + source + ": " + what);
}

std::string join_keys(std::initializer_list<std::string_view> keys) {
    std::string out;
    for (auto k : keys) {
        if (!out.empty()) out += ", ";
        out += "`";
        out += k;
        out += "`";
    }
    return out;
}

// Refuses any key of `table` outside `allowed`.
void only_keys(const toml::table& table, const std::string& source, std::string_view section,
               std::initializer_list<std::string_view> allowed) {
    // Stops at the first unknown key. With `mod = "fips"` under [crypto] the message ends: unknown
    // key `mod` in [crypto], expected one of `mode`.
    for (auto&& [key, value] : table) {
        (void)value;
        bool known = false;
        for (auto a : allowed) known = known || key.str() == a;
        if (!known) {
            const std::string where =
                section.empty() ? "at the top level" : "in [" + std::string(section) + "]";
            refuse(source, "unknown key `" + std::string(key.str()) + "` " + where +
                               ", expected one of " + join_keys(allowed));
        }
    }
}

// Null means the table is absent and its defaults stand; a key of that name holding something
// else, such as `crypto = "fips"`, is refused. The pointer refers into root, which must outlive
// its use.
const toml::table* section(const toml::table& root, std::string_view name,
                           const std::string& source) {
    const toml::node* node = root.get(name);
    if (node == nullptr) return nullptr;
    if (!node->is_table())
        refuse(source, "`" + std::string(name) + "` must be a [" + std::string(name) + "] table");
    return node->as_table();
}

// The fallback covers only an absent key: `enabled = "true"` is a string and is refused, not
// converted.
bool boolean(const toml::table& table, std::string_view section, std::string_view key,
             bool fallback, const std::string& source) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return fallback;
    if (!node->is_boolean()) {
        refuse(source,
               "`" + std::string(section) + "." + std::string(key) + "` must be true or false");
    }
    return node->as_boolean()->get();
}

// An absent key gives nullopt, so the caller can keep its default; the returned string is a copy
// and does not depend on the table.
std::optional<std::string> text(const toml::table& table, std::string_view section,
                                std::string_view key, const std::string& source) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) {
        refuse(source, "`" + std::string(section) + "." + std::string(key) + "` must be a string");
    }
    return node->as_string()->get();
}

}  // namespace

std::string_view to_string(McpMutations mutations) noexcept {
    switch (mutations) {
        case McpMutations::none:
            return "none";
        case McpMutations::safe:
            return "safe";
        case McpMutations::all:
            return "all";
    }
    // Reached only by a value outside the enumerators, which then reads as the narrowest setting.
    return "none";
}

// Exact, case-sensitive inverse of to_string: "None" gives nullopt. A new enumerator must be added
// in both.
std::optional<McpMutations> parse_mcp_mutations(std::string_view text) noexcept {
    if (text == "none") return McpMutations::none;
    if (text == "safe") return McpMutations::safe;
    if (text == "all") return McpMutations::all;
    return std::nullopt;
}

// The defaults give
// {"crypto":{"mode":"standard"},"mcp":{"enabled":false,"enroll_veskos":false,"mutations":"none"}}.
// The path is left out, so two files that resolve alike share a fingerprint.
std::string ResolvedInstallation::canonical_text() const {
    // nlohmann::json keeps object keys sorted; with only ASCII texts and
    // booleans its compact dump is already the canonical form.
    nlohmann::json doc;
    doc["crypto"]["mode"] = std::string(crypto::to_string(crypto.mode));
    doc["mcp"]["enabled"] = mcp.enabled;
    doc["mcp"]["mutations"] = std::string(to_string(mcp.mutations));
    doc["mcp"]["enroll_veskos"] = mcp.enroll_veskos;
    return doc.dump();
}

std::string ResolvedInstallation::fingerprint() const {
    const std::string canonical = canonical_text();
    return core::hex_encode(sha256(view(canonical)));
}

std::string ResolvedInstallation::source() const {
    return path ? path->string() : std::string("(built-in defaults)");
}

ResolvedInstallation parse_installation(std::string_view toml_text,
                                        const std::filesystem::path& path) {
    const std::string source = path.string();
    toml::table root;
    try {
        root = toml::parse(toml_text, source);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw InstallationError(
            "installation file " + source + " is not valid TOML: " + std::string(e.description()) +
            " at line " + std::to_string(at.line) + " column " + std::to_string(at.column));
    }
    only_keys(root, source, "", {"crypto", "mcp"});

    ResolvedInstallation out;
    out.path = path;
    if (const toml::table* c = section(root, "crypto", source)) {
        only_keys(*c, source, "crypto", {"mode"});
        if (auto mode = text(*c, "crypto", "mode", source)) {
            auto parsed = parse_crypto_mode(*mode);
            if (!parsed) {
                refuse(source,
                       "`crypto.mode` must be \"standard\" or \"fips\", found \"" + *mode + "\"");
            }
            out.crypto.mode = *parsed;
        }
    }
    if (const toml::table* m = section(root, "mcp", source)) {
        only_keys(*m, source, "mcp", {"enabled", "mutations", "enroll_veskos"});
        // The false fallback repeats the McpInstallation default; the two must change together, or
        // an empty [mcp] table would differ from a missing one.
        out.mcp.enabled = boolean(*m, "mcp", "enabled", false, source);
        out.mcp.enroll_veskos = boolean(*m, "mcp", "enroll_veskos", false, source);
        if (auto mutations = text(*m, "mcp", "mutations", source)) {
            auto parsed = parse_mcp_mutations(*mutations);
            if (!parsed) {
                refuse(source, "`mcp.mutations` must be \"none\", \"safe\" or \"all\", found \"" +
                                   *mutations + "\"");
            }
            out.mcp.mutations = *parsed;
        }
    }
    return out;
}

ResolvedInstallation load_installation(const std::optional<std::filesystem::path>& path) {
    // Leaves path unset, which is what makes source() answer "(built-in defaults)".
    if (!path) return ResolvedInstallation{};
    const std::string source = path->string();
    std::error_code ec;
    // Opening a directory as a stream can succeed on some platforms and fail only on reading, so
    // it is caught first. With ec, a failed lookup gives false instead of throwing, and the open
    // below reports a missing file.
    if (std::filesystem::is_directory(*path, ec)) {
        throw InstallationError("cannot read installation file " + source + ": Is a directory");
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        throw InstallationError("cannot read installation file " + source + ": " +
                                std::strerror(errno));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw InstallationError("cannot read installation file " + source + ": " +
                                std::strerror(errno));
    }
    // An empty file is valid TOML: the result holds the defaults but keeps the path, so source()
    // still names the file.
    return parse_installation(buf.str(), *path);
}

}  // namespace crypto::installation
