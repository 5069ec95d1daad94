/*
 * Checks logging from the filter text down to the bytes of a written line. Filter decides by level
 * and target, format_event builds the text after the level, and Subscriber joins both and writes
 * to an spdlog sink or a descriptor, at once or through HeldLines. Runtime holds a subscriber
 * together with its filter and changes the level while the program runs. The installed subscriber
 * and the environment are shared by the whole process, so tests that replace them put the old
 * value back, and init() runs only in child processes. Tests with writer threads join them before
 * they count lines.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/held_lines.hpp"
#include "core/logging.hpp"

using logging::Filter;
using logging::Level;

namespace {

// A subscriber that writes into memory. The sink keeps a reference to the stream, not a share of
// it, so out must live as long as anything is written through the subscriber. out is declared
// first because the subscriber's initializer already uses it.
struct Capture {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    std::shared_ptr<logging::Subscriber> subscriber;
    explicit Capture(std::string_view filter)
        : subscriber(std::make_shared<logging::Subscriber>(
              Filter::parse(filter), std::make_shared<spdlog::sinks::ostream_sink_mt>(*out))) {}
    // Copies the stream without taking the sink's lock, so call it only when no other thread is
    // writing.
    std::string text() const { return out->str(); }
};

// Returns the whole file from its start, also when lines were written through the descriptor and
// not through f. Reading to the end leaves the offset that f shares with its descriptor at the end
// of the file, so later descriptor writes append.
std::string file_text(std::FILE* f) {
    std::fflush(f);
    std::string text;
    char buf[4096];
    // rewind also clears the end-of-file mark. Without that, a repeated call could miss lines
    // added since the last one.
    std::rewind(f);
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

// Turns a thrown core::Error into its message, so that a test can compare it as text. Other
// exception types pass through and fail the test.
std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(LogFilter, ParsesDirectivesAndWritesThemBack) {
    // Spaces around directives and around the equals sign go, levels become lower case and empty
    // directives are skipped. A repeated target keeps its last directive at its last place:
    // a=trace,b=error,a=warn gives b=error,a=warn, not a=warn,b=error.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"info", "info"},
        {"INFO", "info"},
        {" warn , korvane_ostrel::http = debug ", "warn,korvane_ostrel::http=debug"},
        {"info,,hyper=off", "info,hyper=off"},
        {"", ""},
        {"debug,info", "info"},  // a later directive for the same target wins
        {"a=trace,b=error,a=warn", "b=error,a=warn"},
    };
    for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.in).to_string(), c.want) << c.in;
}

TEST(LogFilter, RefusesWhatItDoesNotUnderstand) {
    // A word without an equals sign is read as a level and not as a target, which is why `loud` is
    // refused instead of being taken for a target name. The message quotes the directive first and
    // then the part that failed.
    struct Case {
        const char* in;
        const char* message;
    } cases[] = {
        {"loud", "invalid log filter directive `loud`: `loud` is not a level"},
        {"warning", "invalid log filter directive `warning`: `warning` is not a level"},
        {"x=", "invalid log filter directive `x=`: `` is not a level"},
        {"=info", "invalid log filter directive `=info`: bad target"},
        {"a b=info", "invalid log filter directive `a b=info`: bad target"},
        {"a[span]=info", "invalid log filter directive `a[span]=info`: bad target"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { Filter::parse(c.in); }), c.message) << c.in;
    }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
    // A target matches a directive if it is equal to it or continues it after `::`. For
    // korvane_ostrel::http::log the longest match is korvane_ostrel::http=debug, so debug passes;
    // korvane_ostrel::db only reaches korvane_ostrel=info, so debug is dropped. off stops even
    // errors, for the target and for what lies below it.
    const auto f = Filter::parse("warn,korvane_ostrel=info,korvane_ostrel::http=debug,noisy=off");
    struct Case {
        Level level;
        const char* target;
        bool want;
    } cases[] = {
        {Level::info, "korvane_ostrel", true},
        {Level::debug, "korvane_ostrel", false},
        {Level::debug, "korvane_ostrel::http", true},
        {Level::debug, "korvane_ostrel::http::log", true},
        {Level::trace, "korvane_ostrel::http", false},
        {Level::debug, "korvane_ostrel::db", false},
        {Level::info, "korvane_ostrel_other", false},  // not below korvane_ostrel
        {Level::warn, "korvane_ostrel_other", true},   // the default applies
        {Level::error, "noisy", false},
        {Level::error, "noisy::inner", false},
        {Level::info, "elsewhere", false},
        {Level::warn, "elsewhere", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.enabled(c.level, c.target), c.want)
            << logging::level_name(c.level) << " " << c.target;
    }
    // Without a default level only errors pass for other targets.
    const auto only = Filter::parse("korvane_ostrel=trace");
    EXPECT_TRUE(only.enabled(Level::error, "other"));
    EXPECT_FALSE(only.enabled(Level::warn, "other"));
}

TEST(LogLine, FieldsAreKeyValueAndQuotedWhenNeeded) {
    // A value gets quotes when it is empty or holds a space, a quote, an equals sign, a backslash
    // or a control character; /api/ui needs none. The message is never quoted, only its line
    // breaks are escaped, so that an event stays on one line.
    struct Case {
        std::string got, want;
    } cases[] = {
        {logging::format_event(
             "korvane_ostrel::http", "http request",
             {{"method", "GET"}, {"path", "/api/ui"}, {"status", 200}, {"latency_ms", 12}}),
         "korvane_ostrel::http: http request method=GET path=/api/ui status=200 latency_ms=12"},
        {logging::format_event("t", "m", {{"reason", "disk full"}, {"empty", ""}}),
         "t: m reason=\"disk full\" empty=\"\""},
        {logging::format_event("t", "m", {{"q", "say \"hi\""}, {"b", "a\\b"}, {"eq", "a=b"}}),
         "t: m q=\"say \\\"hi\\\"\" b=\"a\\\\b\" eq=\"a=b\""},
        {logging::format_event("t", "two\nlines", {{"e", "x\ny\r\t\x01"}}),
         "t: two\\nlines e=\"x\\ny\\r\\t\\x01\""},
        {logging::format_event("t", "m", {{"ok", true}, {"n", -3}, {"r", 1.5}, {"u", 7u}}),
         "t: m ok=true n=-3 r=1.5 u=7"},
        {logging::format_event("t", "m", {{"host", std::string("a.example")}}),
         "t: m host=a.example"},
        // A borrowed text is written as a copied one.
        {logging::format_event("t", "m",
                               {{"path", logging::Value(logging::Value::Borrowed{}, "/a b")},
                                {"p", logging::Value(logging::Value::Borrowed{}, "/ok")}}),
         "t: m path=\"/a b\" p=/ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Long values are checked many bytes at a time: each byte, in every place
// of a long value and of the message, is escaped and quoted as the line says.
TEST(LogLine, EveryByteInEveryPlaceOfALongTextIsEscapedAndQuoted) {
    // A second, byte-by-byte statement of the escaping rule to hold format_event against. Quotes
    // and backslashes need an escape only inside a quoted value; in a message they stand as they
    // are.
    const auto escaped = [](unsigned char c, bool in_quotes) -> std::string {
        // The named escapes are tried first, because \n, \r and \t are also below 0x20 and would
        // otherwise be expected as \x0a, \x0d and \x09.
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            case '"':
                return in_quotes ? "\\\"" : "\"";
            case '\\':
                return in_quotes ? "\\\\" : "\\";
        }
        // A lone byte past ASCII is no UTF-8.
        if (c < 0x20 || c >= 0x7f) {
            // The high four bits give the first digit and the low four the second: 0x1f becomes
            // \x1f.
            static constexpr char hex[] = "0123456789abcdef";
            return std::string("\\x") + hex[c >> 4] + hex[c & 15];
        }
        return std::string(1, static_cast<char>(c));
    };
    // Takes an unsigned char on purpose: as a signed char a byte such as 0x80 would be negative
    // and pass for a control character. The test against a space covers the space itself and
    // everything below it.
    const auto quoted = [](unsigned char c) {
        return c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f;
    };
    // Under one step, one step, a step and a byte, five steps and a byte.
    for (const std::size_t kLength : {1u, 7u, 8u, 9u, 41u}) {
        // b is wider than a byte, since an unsigned char would wrap from 255 to 0 and the loop
        // would not end. Zero is included, so a NUL inside the text must come out as \x00 and not
        // end it.
        for (unsigned b = 0; b < 256; ++b) {
            const auto c = static_cast<unsigned char>(b);
            for (std::size_t at = 0; at < kLength; ++at) {
                std::string value(kLength, 'p');
                value[at] = static_cast<char>(c);
                // Filler, the expected form of the one special byte, filler. With length 9, place
                // 8 and a quote character this is eight p followed by \", and the quotes around
                // the value are added below.
                std::string inner = std::string(at, 'p') + escaped(c, quoted(c)) +
                                    std::string(kLength - at - 1, 'p');
                const std::string want_value = quoted(c) ? "\"" + inner + "\"" : inner;
                // ASSERT stops at the first mismatch; the loops make 256 * (1 + 7 + 8 + 9 + 41) =
                // 16896 combinations, and one fault could otherwise print thousands of failures.
                ASSERT_EQ(logging::format_event("t", "m", {{"v", value}}), "t: m v=" + want_value)
                    << "byte " << b << " at " << at << " of " << kLength;
                // The same text as a message: a space or an equals sign changes nothing here and
                // no quotes appear.
                ASSERT_EQ(logging::format_event("t", value, {}),
                          "t: " + std::string(at, 'p') + escaped(c, false) +
                              std::string(kLength - at - 1, 'p'))
                    << "byte " << b << " at " << at << " of " << kLength;
            }
        }
    }
}

// UTF-8 is written as it is; a byte that is not part of a well-formed
// sequence is written as an escape, and makes a value quoted.
TEST(LogLine, BytesThatAreNotUtf8AreEscaped) {
    // written holds the value as it stands in the line, with its quotes if it has any. One literal
    // is split before the b, because b is a hex digit and would be read as part of the \x80
    // escape.
    const struct {
        std::string value, written;
    } cases[] = {
        {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x94\x92",
         "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x94\x92"},
        {"/\xff\xfe", "\"/\\xff\\xfe\""},
        {"/long-enough-for-the-wide-test/\xc3", "\"/long-enough-for-the-wide-test/\\xc3\""},
        // Overlong, a surrogate, cut short, past U+10FFFF, a lone continuation.
        {"\xc0\xaf", "\"\\xc0\\xaf\""},
        {"a\xed\xa0\x80"
         "b",
         "\"a\\xed\\xa0\\x80b\""},
        {"\xe2\x82x", "\"\\xe2\\x82x\""},
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        {"\xc3\xa9\x80", "\"\xc3\xa9\\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::format_event("t", "m", {{"path", c.value}}), "t: m path=" + c.written)
            << c.written;
        // The borrowed form has to pass the same cases, so both ways of passing a text must give
        // identical lines.
        EXPECT_EQ(logging::format_event(
                      "t", "m", {{"path", logging::Value(logging::Value::Borrowed{}, c.value)}}),
                  "t: m path=" + c.written);
    }
    EXPECT_EQ(logging::format_event("t", "in \xff", {}), "t: in \\xff");
}

TEST(LogLine, PeerValuesAreCutWithAMarker) {
    // A 100 KB command id and error text: the id keeps 128 bytes, a text 4 KB.
    const std::string huge(100 * 1024, 'a');
    // command_id and error both exceed their limits, and n stands last to show that a cut value
    // does not swallow the fields after it.
    const auto line = logging::format_event(
        "t", "m", {{"command_id", huge}, {"error", "invalid command id: " + huge}, {"n", 5}});
    // The 200 spare bytes cover the names, quotes and the two markers.
    EXPECT_LT(line.size(), 4096u + 128u + 200u);
    // The marker counts the bytes left out: 102400 - 128 = 102272. It contains spaces, so a value
    // that needed no quotes before gets them once it is cut.
    EXPECT_NE(line.find("command_id=\"" + std::string(128, 'a') +
                        " [cut: " + std::to_string(huge.size() - 128) + " more bytes]"),
              std::string::npos);
    EXPECT_NE(line.find(" more bytes]\" n=5"), std::string::npos) << line.substr(line.size() - 80);
    // The 3 is the length of the prefix `t: `, and 5000 - 4096 leaves 904 bytes for the marker to
    // report. A cut message gets no quotes.
    EXPECT_EQ(logging::format_event("t", std::string(5000, 'm'), {}).size(),
              3 + 4096 + std::string(" [cut: 904 more bytes]").size());
    // Never inside a character: a cut falls before a multi-byte sequence.
    const std::string accents = std::string(127, 'x') + "\xc3\xa9" + "tail";
    // The text has 127 + 2 + 4 = 133 bytes, and a cut at 128 would split the two-byte character.
    // The cut moves back to 127, so the marker reports 6 bytes and not 5.
    EXPECT_NE(logging::format_event("t", "m", {{"agent_id", accents}})
                  .find(std::string(127, 'x') + " [cut: 6"),
              std::string::npos);
    // Short values and ids are untouched.
    EXPECT_EQ(logging::format_event("t", "m", {{"agent_id", "abc"}}), "t: m agent_id=abc");
}

TEST(LogLine, SubscriberWritesTimestampLevelTargetMessageAndFields) {
    Capture cap("info,korvane_ostrel::db=debug");
    // With this filter the default is info and only korvane_ostrel::db goes down to debug, so the
    // second of the five writes leaves no line.
    cap.subscriber->write(Level::info, "korvane_ostrel::http", "http request", {{"status", 200}});
    cap.subscriber->write(Level::debug, "korvane_ostrel::http", "hidden", {});
    cap.subscriber->write(Level::debug, "korvane_ostrel::db", "query", {{"rows", 3}});
    cap.subscriber->write(Level::error, "x", "boom", {});
    cap.subscriber->write(Level::warn, "x", "careful", {});
    // The level is padded on the left to five characters, hence the space before INFO and WARN.
    // The time has six fraction digits and a fixed +00:00 offset.
    const std::regex line(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\+00:00 ( INFO|DEBUG|ERROR| WARN) (.*)$)");
    std::istringstream in(cap.text());
    std::vector<std::string> bodies;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // Level and body are kept without the timestamp, the one part that differs from run to
        // run.
        bodies.push_back(m[1].str() + "|" + m[2].str());
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          " INFO|korvane_ostrel::http: http request status=200",
                          "DEBUG|korvane_ostrel::db: query rows=3",
                          "ERROR|x: boom",
                          " WARN|x: careful",
                      }));
}

TEST(LogLine, ColourOnlyWhenAskedAndOnlyOnTheLevel) {
    for (bool colour : {false, true}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // One thread writes here, so the sink can do without a real mutex. The colour mode is
        // forced both ways, because automatic detection would depend on where the output goes.
        auto sink =
            std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>>(
                f, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        logging::Subscriber sub(Filter::parse("info"), sink);
        sub.write(Level::warn, "t", "message", {{"k", "v"}});
        sink->flush();
        std::rewind(f);
        char buf[512] = {};
        const auto n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        // Only the width of the sample timestamp below counts: 33 characters with its space, so
        // the first escape must sit at index 33, directly before the padded level.
        const std::string text(buf, n);
        // The escapes open right after the timestamp and close before the target.
        EXPECT_EQ(text.find("\x1b["), colour
                                          ? std::string("2024-05-01T12:00:00.000000+00:00 ").size()
                                          : std::string::npos)
            << text;
        EXPECT_NE(text.find("t: message k=v\n"), std::string::npos) << text;
        if (colour) {
            // The reset comes before the space in front of the target, so neither target nor
            // message is coloured.
            EXPECT_NE(text.find("\x1b[m t: message"), std::string::npos) << text;
        }
    }
}

// The process's own output: one write per line, whole lines from many
// threads, the colour escapes around the level only.
TEST(LogLine, DescriptorLinesStayWholeAndColourOnlyTheLevel) {
    for (bool colour : {false, true}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // Writes go straight to the descriptor of f and bypass its buffer. f stays open until the
        // threads are joined and the text is read back.
        auto sub = logging::Subscriber::to_fd(Filter::parse("info"), fileno(f), colour);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&sub, t] {
                for (int i = 0; i < 100; ++i)
                    sub->write(Level::warn, "t", "message", {{"thread", t}, {"i", i}});
            });
        }
        for (auto& th : threads) th.join();
        // The descriptor and f share one file offset, which the writes left at the end; without
        // the rewind nothing would be read.
        std::rewind(f);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        // 33 is yellow and 1 is bold. The plain form has two spaces before WARN, one after the
        // timestamp and one from the padding. Thread numbers run from 0 to 7, so one digit is
        // enough.
        const std::regex line(
            colour ? R"(^\S+ \x1b\[33m\x1b\[1m WARN\x1b\[m t: message thread=\d i=\d+$)"
                   : R"(^\S+  WARN t: message thread=\d i=\d+$)");
        std::istringstream in(text);
        int n = 0;
        for (std::string l; std::getline(in, l); ++n)
            ASSERT_TRUE(std::regex_match(l, line)) << colour << " " << l;
        // 8 threads with 100 lines each. The pattern finds torn or mixed lines, the count finds
        // lost ones.
        EXPECT_EQ(n, 800);
    }
}

// On a pipe whose reader lags a write of more than a few kilobytes goes in
// parts: the held lines' batches and the lines other threads write at once
// still arrive each whole.
TEST(LogLine, LinesStayWholeOnAPipeWhoseReaderLags) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto sub = logging::Subscriber::to_fd(Filter::parse("info"), fds[1], false);
    std::string got;
    // Taking at most 512 bytes and then sleeping lets the pipe fill up, so that writers have to
    // wait. got belongs to this thread until it is joined.
    std::thread reader([&] {
        char buf[512];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // read returns 0 once the write end is closed and the pipe is empty; that is what ends
            // the thread.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // The padding brings a line to nearly 200 bytes, so a batch of a few dozen lines already
    // exceeds PIPE_BUF (4096 on Linux), up to which a pipe keeps one write in one piece.
    const std::string pad(120, 'x');
    constexpr int kHeld = 2000, kDirect = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const bool held = t % 2 == 0;
            // The optional lets the even threads hold their lines for the whole function while the
            // odd ones write directly, with the same loop for both. The object must be created
            // inside the thread, as holding applies to the thread that does it.
            std::optional<logging::HeldLines> hold;
            if (held) hold.emplace();
            for (int i = 0; i < (held ? kHeld : kDirect); ++i)
                sub->write(Level::info, "t", held ? "held" : "direct",
                           {{"thread", t}, {"i", i}, {"pad", pad}});
        });
    }
    for (auto& th : threads) th.join();
    // The order matters: writers end, held lines are flushed while the descriptor is still open,
    // the write end is closed, and only then can the reader see the end and be joined. Joining the
    // reader before the close would wait forever.
    logging::flush_held_lines();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    const std::regex line(R"(^\S+  INFO t: (held|direct) thread=\d i=\d+ pad=x{120}$)");
    std::istringstream in(got);
    // Broken lines are counted instead of stopping at the first, so a failure shows how many there
    // are, one example and the total.
    int n = 0, broken = 0;
    std::string first_broken;
    for (std::string l; std::getline(in, l); ++n) {
        if (std::regex_match(l, line)) continue;
        if (broken++ == 0) first_broken = l;
    }
    EXPECT_EQ(broken, 0) << "first: " << first_broken;
    // 4 * 2000 held lines plus 4 * 500 direct ones make 10000.
    EXPECT_EQ(n, 4 * kHeld + 4 * kDirect);
}

// Threads that hold their lines lose none: each line whole, each thread's in
// the order it wrote them, all there once the threads end.
TEST(LogLine, HeldLinesArriveWholeAndInEachThreadsOrder) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    auto sub = logging::Subscriber::to_fd(Filter::parse("info"), fileno(f), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&sub, t] {
            logging::HeldLines hold;
            logging::HeldLines inner;  // an inner scope changes nothing
            for (int i = 0; i < 500; ++i)
                sub->write(Level::info, "t", "held", {{"thread", t}, {"i", i}, {"pad", "x y"}});
        });
    }
    // No flush follows the join: the end of a thread's scope alone must have brought out what it
    // held.
    for (auto& th : threads) th.join();
    const std::string text = file_text(f);
    std::fclose(f);
    const std::regex line(R"(^\S+  INFO t: held thread=(\d) i=(\d+) pad="x y"$)");
    // The next i expected from each thread. A missing entry starts at 0, as the loops do, so a
    // lost, repeated or swapped line shows up as a wrong number. Lines of different threads may
    // mix freely.
    std::map<int, int> next;
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << l;
    }
    EXPECT_EQ(n, 8 * 500);
}

// A held line goes out while its thread goes on holding, without the thread
// doing anything more; flush_held_lines() writes what is held at once.
TEST(LogLine, HeldLinesGoOutWhileTheirThreadLives) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    auto sub = logging::Subscriber::to_fd(Filter::parse("info"), fileno(f), false);
    // The two promises fix the order: written says that the first line has been logged, done lets
    // the holder go on. In between the holder only waits, inside its hold.
    std::promise<void> written, done;
    std::thread holder([&] {
        logging::HeldLines hold;
        sub->write(Level::info, "t", "first", {});
        written.set_value();
        // While the thread is blocked here it cannot write its own line, so when the line reaches
        // the file something else has written it.
        done.get_future().wait();
        sub->write(Level::info, "t", "second", {});
        logging::flush_held_lines();
        // Checked before hold is destroyed, so it is the flush and not the end of the scope that
        // wrote the line. The main thread is done reading f by now and only waits in join.
        EXPECT_NE(file_text(f).find("t: second"), std::string::npos);
    });
    written.get_future().wait();
    // Waits as long as the machine needs; the line comes without any call.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks again every millisecond. The limit of 30 seconds turns a line that never comes into a
    // failure below instead of a hang.
    while (file_text(f).find("t: first") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(file_text(f).find("t: first"), std::string::npos);
    done.set_value();
    holder.join();
    std::fclose(f);
}

TEST(LogLine, EventsFromManyThreadsStayWholeWhileTheFilterIsSwapped) {
    Capture cap("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cap, t] {
            for (int i = 0; i < 200; ++i) {
                cap.subscriber->write(Level::info, "korvane_ostrel::t", "tick",
                                      {{"thread", t}, {"i", i}, {"note", "a b c"}});
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // Even rounds set debug and odd ones info. Both let the info events through, so no swap
        // may cost a line, and all 1600 are expected below.
        cap.subscriber->reload(Filter::parse(i % 2 ? "info" : "debug"));
    }
    for (auto& th : threads) th.join();
    const std::regex line(R"(^\S+  INFO korvane_ostrel::t: tick thread=\d i=\d+ note="a b c"$)");
    std::istringstream in(cap.text());
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(n, 8 * 200);
}

TEST(LogRuntime, EmptyCellRefusesLevelChanges) {
    logging::Runtime rt;
    // An unfilled Runtime can still be asked: the filter is empty and the level reads info. Only a
    // change fails, since there is no subscriber to apply it to.
    EXPECT_FALSE(rt.filled());
    EXPECT_EQ(rt.current_filter(), "");
    EXPECT_EQ(rt.current_level(), "info");
    EXPECT_EQ(error_of([&] { rt.set_level("debug"); }),
              "no subscriber is installed - runtime level control unavailable");
}

TEST(LogRuntime, OnlyTheFiveLevelsAreAccepted) {
    logging::Runtime rt;
    Capture cap("info");
    rt.fill(cap.subscriber, Filter::parse("info"));
    // set_level is stricter than Filter::parse, which takes INFO, off and surrounding spaces. Here
    // only the five exact names count.
    for (const char* bad : {"warning", "INFO", " info", "off", "", "critical"}) {
        EXPECT_EQ(
            error_of([&] { rt.set_level(bad); }),
            std::string(bad) + " is not a log level (one of: error, warn, info, debug, trace)");
    }
    // A refused level leaves the filter as it was.
    EXPECT_EQ(rt.current_filter(), "info");
    EXPECT_EQ(rt.current_level(), "info");
}

TEST(LogRuntime, SetLevelReplacesOnlyTheOwnTargetDirective) {
    // The old korvane_ostrel directive is taken out and the new one added at the end:
    // info,korvane_ostrel=trace,hyper=warn set to error gives
    // info,hyper=warn,korvane_ostrel=error. The default, other targets and the deeper
    // korvane_ostrel::http stay.
    struct Case {
        const char* startup;
        // Read from the directive for exactly korvane_ostrel. One for korvane_ostrel::http does
        // not count, and without an own directive the level reads info.
        const char* level_at_start;
        const char* level;
        const char* filter_after;
    } cases[] = {
        {"info", "info", "debug", "info,korvane_ostrel=debug"},
        {"info,korvane_ostrel=trace,hyper=warn", "trace", "error",
         "info,hyper=warn,korvane_ostrel=error"},
        {"korvane_ostrel=warn", "warn", "info", "korvane_ostrel=info"},
        {"", "info", "trace", "korvane_ostrel=trace"},
        {"korvane_ostrel::http=debug", "info", "warn",
         "korvane_ostrel::http=debug,korvane_ostrel=warn"},
    };
    for (const auto& c : cases) {
        logging::Runtime rt;
        Capture cap(c.startup);
        // The subscriber and the cell each get the same filter: the one decides about events, the
        // other is the base for later level changes.
        ASSERT_TRUE(rt.fill(cap.subscriber, Filter::parse(c.startup)));
        EXPECT_EQ(rt.current_filter(), Filter::parse(c.startup).to_string());
        EXPECT_EQ(rt.current_level(), c.level_at_start) << c.startup;
        rt.set_level(c.level);
        EXPECT_EQ(rt.current_filter(), c.filter_after) << c.startup;
        EXPECT_EQ(rt.current_level(), c.level);
    }
}

TEST(LogRuntime, NewLevelTakesEffectInTheRunningSubscriberAndTheCellFillsOnce) {
    logging::Runtime rt;
    Capture cap("warn");
    ASSERT_TRUE(rt.fill(cap.subscriber, Filter::parse("warn")));
    Capture other("trace");
    // A second fill returns false and changes nothing, so the level set below must reach cap and
    // not other.
    EXPECT_FALSE(rt.fill(other.subscriber, Filter::parse("trace")));
    EXPECT_FALSE(cap.subscriber->enabled(Level::debug, "korvane_ostrel::renewal"));
    rt.set_level("debug");
    EXPECT_TRUE(cap.subscriber->enabled(Level::debug, "korvane_ostrel::renewal"));
    // hyper still falls under the default warn, as the new level concerns korvane_ostrel only.
    EXPECT_FALSE(cap.subscriber->enabled(Level::info, "hyper"));
    // The refused second fill left the first handle in place.
    EXPECT_EQ(rt.current_filter(), "warn,korvane_ostrel=debug");
}

TEST(LogRuntime, GlobalEventsGoToTheInstalledSubscriber) {
    Capture cap("info");
    // install hands back the subscriber it replaces, and the test puts it back before cap and its
    // stream go away. The checks in between are EXPECT and not ASSERT, because an early return
    // would skip that.
    auto previous = logging::install(cap.subscriber);
    logging::info("korvane_ostrel::test", "hello", {{"n", 1}});
    logging::debug("korvane_ostrel::test", "not shown");
    EXPECT_TRUE(logging::enabled(Level::warn, "anything"));
    EXPECT_FALSE(logging::enabled(Level::debug, "anything"));
    // Events the filter drops are turned away before the subscriber; a
    // reload of the installed subscriber opens the way again at once.
    cap.subscriber->reload(Filter::parse("info,korvane_ostrel::test=trace"));
    EXPECT_TRUE(logging::enabled(Level::trace, "korvane_ostrel::test"));
    EXPECT_FALSE(logging::enabled(Level::debug, "anything"));
    logging::trace("korvane_ostrel::test", "now shown");
    logging::install(previous);
    // INFO is padded to five characters and so has a space before it in the search text; TRACE
    // already fills the width.
    EXPECT_NE(cap.text().find(" INFO korvane_ostrel::test: hello n=1\n"), std::string::npos);
    EXPECT_EQ(cap.text().find("not shown"), std::string::npos);
    EXPECT_NE(cap.text().find("TRACE korvane_ostrel::test: now shown\n"), std::string::npos);
}

// A thread keeps what it last read of the installed subscriber and its
// filter; any install or reload is seen by its very next event.
TEST(LogRuntime, EachChangeIsSeenByTheNextEventOfAThreadThatLoggedBefore) {
    Capture first("info");
    Capture second("info");
    auto previous = logging::install(first.subscriber);
    logging::info("korvane_ostrel::test", "one");
    // The thread has just logged under info, so a remembered filter would let the next info event
    // through. The reload must make it stale at once.
    first.subscriber->reload(Filter::parse("warn"));
    logging::info("korvane_ostrel::test", "dropped after the narrowing");
    logging::warn("korvane_ostrel::test", "two");
    logging::install(second.subscriber);
    logging::warn("korvane_ostrel::test", "three");
    // Going back to a subscriber used before must also be noticed, and with the filter it was
    // reloaded to: first now stands at warn.
    logging::install(first.subscriber);
    logging::warn("korvane_ostrel::test", "four");
    // From here on events go to the earlier subscriber, so the last one must appear in neither
    // capture.
    logging::install(previous);
    logging::warn("korvane_ostrel::test", "to neither");
    const auto a = first.text();
    const auto b = second.text();
    EXPECT_NE(a.find("test: one\n"), std::string::npos);
    EXPECT_EQ(a.find("dropped"), std::string::npos);
    EXPECT_NE(a.find("test: two\n"), std::string::npos);
    EXPECT_EQ(a.find("three"), std::string::npos);
    EXPECT_NE(a.find("test: four\n"), std::string::npos);
    EXPECT_NE(b.find("test: three\n"), std::string::npos);
    EXPECT_EQ(b.find("four"), std::string::npos);
    EXPECT_EQ(a.find("to neither"), std::string::npos);
    EXPECT_EQ(b.find("to neither"), std::string::npos);
}

TEST(LogEnvironment, SystemdUnitIsTheServiceSegmentOfTheCgroupPath) {
    // The name is the path segment that ends in .service, without that ending, and it need not be
    // the last one: a.service/sub gives a. A segment that is only .service has no name and gives
    // nothing, as do container paths and text that is no cgroup line.
    struct Case {
        const char* cgroup;
        std::optional<std::string> want;
    } cases[] = {
        {"0::/system.slice/korvane-ostrel.service\n", "korvane-ostrel"},
        {"12:pids:/system.slice/a.service\n0::/system.slice/a.service/sub\n", "a"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n", "user@1000"},
        {"0::/docker/0123abcd\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"0::/system.slice/.service\n", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::systemd_unit_from(c.cgroup), c.want) << c.cgroup;
    // Reading the real file never fails, whatever it holds.
    (void)logging::systemd_unit();
}

TEST(LogEnvironment, JournalAttachedFollowsJournalStream) {
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv. After this, saved
    // is only compared with null.
    const std::string keep = saved ? saved : "";
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(logging::journal_attached());
    ::setenv("JOURNAL_STREAM", "", 1);
    // The variable only has to exist: an empty value counts as attached.
    EXPECT_TRUE(logging::journal_attached());
    ::setenv("JOURNAL_STREAM", "8:12345", 1);
    EXPECT_TRUE(logging::journal_attached());
    // An unset variable is removed again and not set to empty, which would read as attached.
    if (saved) {
        ::setenv("JOURNAL_STREAM", keep.c_str(), 1);
    } else {
        ::unsetenv("JOURNAL_STREAM");
    }
}

// init() changes the whole process once, so each case runs in a child.
TEST(LogInitDeathTest, StartUpReadsTheFilterVariableAndFillsTheCell) {
    // In this style the child starts the test program anew and runs only this test, instead of
    // going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* env;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "filter=info level=info runtime=1"},
        {"info,korvane_ostrel=debug", "filter=info,korvane_ostrel=debug level=debug runtime=1"},
        {"warn,korvane_ostrel::http=trace",
         "filter=warn,korvane_ostrel::http=trace level=info runtime=1"},
        {"loud", "filter=info level=info runtime=1"},  // not understood: falls back to info
    };
    // The variable is set inside the child, so the parent's environment stays as it is. The
    // expected text runs from the first printed line straight into the second, so init() must
    // write nothing to stderr in between, not even for `loud`. init() is called twice to show that
    // a repeated call does no harm.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.env) {
                    ::setenv("KORVANE_LOG", c.env, 1);
                } else {
                    ::unsetenv("KORVANE_LOG");
                }
                std::fprintf(stderr, "before runtime=%d\n", logging::runtime_control() ? 1 : 0);
                logging::init();
                logging::init();
                std::fprintf(stderr, "filter=%s level=%s runtime=%d\n",
                             logging::current_filter().c_str(), logging::current_level().c_str(),
                             logging::runtime_control() ? 1 : 0);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("before runtime=0\n") + c.expected);
    }
}
