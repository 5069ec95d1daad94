/*
 * Finds a Vesko program file, builds the arguments of one scan, runs the program as a child
 * process and decodes what it prints. discover() yields the path, scan_command() checks the host
 * and yields the arguments, and exec() hands both to core::run_process. exec() and scan_command()
 * report failure as a VeskoError whose kind tells the stage that broke, while discover() reports a
 * failed search as an empty optional.
 */
#include "fleet/vesko.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"

namespace vesko {

namespace fs = std::filesystem;

// The factories leave code at 0 for each kind but Exit, so exit_code() has a meaning only there.
VeskoError::VeskoError(VeskoErrorKind kind, std::string text, int code)
    : core::Error(std::move(text)), kind_(kind), code_(code) {}

VeskoError VeskoError::not_found() {
    return {VeskoErrorKind::NotFound,
            "Vesko binary not found (set VESKO_PATH, install 'vesko' on PATH, or build "
            "repo-local vesko/vesko)"};
}
VeskoError VeskoError::timeout(std::chrono::milliseconds in_force) {
    return {VeskoErrorKind::Timeout, "Vesko timed out after " + render_timeout(in_force)};
}
VeskoError VeskoError::exit(int code, const std::string& stderr_text) {
    return {VeskoErrorKind::Exit,
            "Vesko exited with code " + std::to_string(code) + ": " + stderr_text, code};
}
VeskoError VeskoError::parse(const std::string& reader_error) {
    return {VeskoErrorKind::Parse, "Vesko output parse failed: " + reader_error};
}
VeskoError VeskoError::io(const std::string& os_error) {
    return {VeskoErrorKind::Io, "Vesko io error: " + os_error};
}

std::string render_timeout(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

namespace {

bool trusted_regular_file(const fs::path& p) {
    return core::trusted_regular_file(p.string());
}

std::optional<fs::path> on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        // An empty entry means the working directory: "/a::/b" is tried as /a, then ".", then /b.
        // The last entry has no colon, so substr takes all that is left and the loop ends after
        // it.
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / name;
        if (trusted_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> walk_up(fs::path dir) {
    static const char* const kTries[] = {"vesko/vesko", "vesko", "vesko/vesko-linux-amd64",
                                         "vesko-linux-amd64"};
    while (true) {
        for (const char* t : kTries) {
            auto candidate = dir / t;
            if (trusted_regular_file(candidate)) return candidate;
        }
        // The parent of the root is the root itself, which ends the climb; a relative path ends it
        // when its parent is empty.
        auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

}  // namespace

std::optional<OstrelVesko> OstrelVesko::discover() {
    const auto found = [](fs::path p) { return OstrelVesko{std::move(p)}; };
    // A set but unusable VESKO_PATH ends the search, so a mistyped path does not quietly select
    // another program. A value that is not valid UTF-8 counts as unset.
    if (const char* v = std::getenv("VESKO_PATH"); v && core::is_valid_utf8(v)) {
        fs::path p(v);
        if (!p.empty() && trusted_regular_file(p)) return found(p);
        return std::nullopt;
    }
    if (auto p = on_path("vesko")) return found(*p);
    if (auto p = on_path("vesko-linux-amd64")) return found(*p);
    std::vector<fs::path> starts;
    // One error code serves both lookups because each call clears it on success. A start that
    // cannot be resolved is left out.
    std::error_code ec;
    if (auto cwd = fs::current_path(ec); !ec) starts.push_back(cwd);
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path())
        starts.push_back(exe.parent_path());
    for (const auto& s : starts)
        if (auto p = walk_up(s)) return found(*p);
    return std::nullopt;
}

wire::scan::v1::ScanResult OstrelVesko::exec(
    const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> timeout_override) const {
    const auto in_force = timeout_override.value_or(timeout);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // A bare name would be looked up on the child's PATH instead.
    const std::string program = path.native();
    argv.push_back(program.find('/') == std::string::npos ? "./" + program : program);
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions options;
    options.timeout = in_force;
    core::ProcessResult r;
    try {
        r = core::run_process(argv, options);
    } catch (const std::exception& e) {
        throw VeskoError::io(e.what());
    }
    // Tested first, so a run flagged as timed out is reported as Timeout whatever signal or exit
    // code the result also carries. The exit code is optional: an absent one differs from 0 and is
    // reported as -1.
    if (r.timed_out) throw VeskoError::timeout(in_force);
    if (r.signal) throw VeskoError::exit(-1, core::to_valid_utf8(r.err));
    if (r.exit_code != 0)
        throw VeskoError::exit(r.exit_code.value_or(-1), core::to_valid_utf8(r.err));
    // Cut output is refused before decoding, so that the error names the size and not a syntax
    // fault at the cut.
    if (r.out_truncated)
        throw VeskoError::parse("output exceeds " + std::to_string(options.output_limit) +
                                " bytes");
    try {
        return wire::scan::v1::read_scan_result(r.out);
    } catch (const std::exception& e) {
        throw VeskoError::parse(e.what());
    }
}

namespace {

// White space (the Unicode White_Space property) or a control character.
bool blank_or_control(char32_t c) {
    return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes whole UTF-8 characters, because single bytes mislead: the second byte of C3 A0 (U+00E0)
// looks like a no-break space. The mask 0x7f >> len keeps the lead byte's payload, then each
// further byte adds six bits: E2 80 83 gives 2, 0x80, then 0x2003, an em space. A sequence cut
// short stops at the end of the text.
bool holds_blank_or_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        char32_t c = len == 1 ? b : b & (0x7f >> len);
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        if (blank_or_control(c)) return true;
        i += len;
    }
    return false;
}

}  // namespace

std::vector<std::string> scan_command(std::string_view host, std::int32_t port) {
    // The empty test must come first, since front() on an empty view is undefined.
    if (host.empty()) throw VeskoError::io("refused to scan an empty host name");
    if (host.front() == '-')
        throw VeskoError::io(
            "refused to scan a host name starting with \"-\": the scanner would read it as an "
            "option");
    if (holds_blank_or_control(host))
        throw VeskoError::io(
            "refused to scan a host name holding white space or control characters");
    return {"scan", std::string(host), "-p", std::to_string(port), "-f", "json"};
}

}  // namespace vesko
