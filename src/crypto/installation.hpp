#pragma once
// The installation file: a TOML file shipped with the package that alone
// decides the crypto mode and the MCP posture.
//
//   [crypto]
//   mode = "standard"        # or "fips"
//
//   [mcp]
//   enabled = false
//   mutations = "none"       # "none", "safe" or "all"
//   enroll_veskos = false
//
// Every key is optional. Unknown sections and keys are refused, so that a
// misspelt key cannot silently leave the process in a weaker posture.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "crypto/posture.hpp"

namespace crypto::installation {

// The MCP tools an assistant may use to change things.
enum class McpMutations { none, safe, all };

std::string_view to_string(McpMutations mutations) noexcept;
std::optional<McpMutations> parse_mcp_mutations(std::string_view text) noexcept;

struct McpInstallation {
    bool enabled = false;
    McpMutations mutations = McpMutations::none;
    bool enroll_veskos = false;
};

struct CryptoInstallation {
    CryptoMode mode = CryptoMode::standard;
};

struct ResolvedInstallation {
    // The file it was read from; absent when no file was named and the
    // defaults apply.
    std::optional<std::filesystem::path> path;
    CryptoInstallation crypto;
    McpInstallation mcp;

    // Every setting, defaults included, as compact JSON with sorted keys.
    std::string canonical_text() const;
    // Lower-case hex SHA-256 of canonical_text().
    std::string fingerprint() const;
    // The file's path for messages, or "(built-in defaults)".
    std::string source() const;
};

// A refused installation file; what() names the file and the key.
class InstallationError : public core::Error {
  public:
    explicit InstallationError(std::string message) : core::Error(std::move(message)) {}
};

// Reads the named file, or gives the defaults when no path is given. A path
// that is given but cannot be read is an error, never the defaults.
ResolvedInstallation load_installation(const std::optional<std::filesystem::path>& path);

// Parses installation TOML read from `path` (named in messages).
ResolvedInstallation parse_installation(std::string_view toml_text,
                                        const std::filesystem::path& path);

}  // namespace crypto::installation
