#pragma once
// The local Vesko program as the Ostrel's own TLS scanner: finding the
// program file and running one scan under a time-out.
//
// Nothing is cached: discover() runs for every probe, so installing or
// removing the program takes effect at the next probe. A run blocks its
// thread for up to the time-out (30 s): call it from the long-wait pool,
// never from the work pool or an I/O thread. No shared state; any number of
// runs may go on at once, each with its own child process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "scan/v1.hpp"

namespace vesko {

enum class VeskoErrorKind { NotFound, Timeout, Exit, Parse, Io };

// The failure of one run. what() is the display text callers store and
// show.
class VeskoError : public core::Error {
  public:
    static VeskoError not_found();
    static VeskoError timeout(std::chrono::milliseconds in_force);
    static VeskoError exit(int code, const std::string& stderr_text);
    static VeskoError parse(const std::string& reader_error);
    static VeskoError io(const std::string& os_error);

    VeskoErrorKind vesko_kind() const noexcept { return kind_; }
    // The exit code of Exit (-1 for a signal).
    int exit_code() const noexcept { return code_; }

  private:
    VeskoError(VeskoErrorKind kind, std::string text, int code = 0);
    VeskoErrorKind kind_;
    int code_;
};

// "30s", "1500ms": a number and its unit, no space.
std::string render_timeout(std::chrono::milliseconds d);

struct OstrelVesko {
    std::filesystem::path path;
    std::chrono::milliseconds timeout{std::chrono::seconds{30}};

    // VESKO_PATH alone when set; else "vesko", then "vesko-linux-amd64" on
    // PATH; else vesko/vesko, vesko, vesko/vesko-linux-amd64 and
    // vesko-linux-amd64 in the working directory and each ancestor, then
    // the same from the executable's directory. A candidate not owned by
    // root or this process's user, or writable by group or others, is
    // passed over: the server would run whatever such a file holds.
    static std::optional<OstrelVesko> discover();

    // Runs the program with `args` and decodes its output as one scan
    // result; throws VeskoError. The child gets the minimal environment of
    // core::run_process, never this process's secrets.
    wire::scan::v1::ScanResult exec(
        const std::vector<std::string>& args,
        std::optional<std::chrono::milliseconds> timeout_override = std::nullopt) const;
};

// The six arguments of one scan: "scan", host, "-p", port, "-f", "json".
// Throws VeskoError (Io) for a host the scanner would misread: empty,
// starting with "-" (an option), or holding white space or control
// characters.
std::vector<std::string> scan_command(std::string_view host, std::int32_t port);

}  // namespace vesko
