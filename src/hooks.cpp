/*
 * Runs a command line as a child process and reduces what happened to a HookOutcome. run_hook
 * splits the line with split_words, runs the words under a time limit and cuts the captured
 * standard error down with utf8_prefix. log_outcome turns an outcome into a log record, and writes
 * nothing for success or an empty command. The functions share no mutable state.
 */
#include "hooks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/overload.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace hooks {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::hooks";

}  // namespace

// Splits on Unicode white space and nothing else. Quotes and backslashes are ordinary characters,
// so a "b c" gives three words, the quotes staying attached to the last two. Runs of white space
// yield no empty words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Bytes that are not UTF-8 belong to their word, never split it.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is collected.
            current.clear();
        } else {
            current.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Counts code points, not bytes. An ill-formed sequence becomes U+FFFD and counts as one: with
// max_chars 2, the bytes 61 FF 62 give "a" and U+FFFD. A character cut off at the end of the input
// is replaced the same way, so the result is valid UTF-8.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    std::size_t chars = 0;
    while (i < length && chars < max_chars) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(
                bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++chars;
    }
    return out;
}

HookOutcome run_hook(std::chrono::milliseconds timeout, std::string_view command_line,
                     const std::vector<std::pair<std::string, std::string>>& extra_env) {
    auto words = split_words(command_line);
    if (words.empty()) return NoCommand{};
    core::ProcessOptions options;
    options.env = extra_env;
    options.timeout = timeout;
    // Only the start of standard error is reported; keep a little more than
    // 512 characters of at most four bytes each.
    options.output_limit = kStderrChars * 4 + 4;
    core::ProcessResult result;
    try {
        result = core::run_process(words, options);
    } catch (const core::Error& e) {
        // Handlers are tried in order: a core::Error is reported by root(), other standard
        // exceptions by what().
        return SpawnFailed{e.root()};
    } catch (const std::exception& e) {
        return SpawnFailed{e.what()};
    }
    // The timeout is tested first so that a killed hook is not reported as a non-zero exit.
    if (result.timed_out) return TimedOut{};
    if (result.exit_code == 0) return Succeeded{};
    return ExitedNonZero{result.exit_code, utf8_prefix(result.err, kStderrChars)};
}

void log_outcome(std::string_view label, std::string_view program, const HookOutcome& outcome) {
    // There is no catch-all lambda, so a new alternative in HookOutcome stops this from compiling
    // until it is handled.
    std::visit(core::Overload{
                   [](const NoCommand&) {},
                   [](const Succeeded&) {},
                   [&](const ExitedNonZero& o) {
                       std::string code = o.code ? std::to_string(*o.code) : std::string("none");
                       logging::warn(kTarget, "hook exited non-zero",
                                     {{"hook", label},
                                      {"program", program},
                                      {"code", code},
                                      {"stderr", o.stderr_text}});
                   },
                   [&](const TimedOut&) {
                       logging::warn(kTarget, "hook timed out and was killed",
                                     {{"hook", label},
                                      {"program", program},
                                      {"timeout_secs", kHookTimeout.count()}});
                   },
                   [&](const SpawnFailed& o) {
                       logging::error(kTarget, "hook could not be executed",
                                      {{"hook", label}, {"program", program}, {"error", o.error}});
                   },
               },
               outcome);
}

bool is_url_like(std::string_view text) {
    return core::trim_view(text).find("://") != std::string_view::npos;
}

}  // namespace hooks
