#include "core/logging.hpp"

#include <poll.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <stdio_ext.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/held_lines.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace logging {
namespace {

constexpr std::string_view kLevelNames[] = {"error", "warn", "info", "debug", "trace"};
constexpr std::string_view kLevelLabels[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error:
            return spdlog::level::err;
        case Level::warn:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

std::string_view label_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return kLevelLabels[0];
        case spdlog::level::warn:
            return kLevelLabels[1];
        case spdlog::level::debug:
            return kLevelLabels[3];
        case spdlog::level::trace:
            return kLevelLabels[4];
        default:
            return kLevelLabels[2];
    }
}

// A line's head, "2024-05-01T12:00:00.123456+00:00  INFO ", onto `dest`;
// `label_from` and `label_to` mark the level, which a terminal gets coloured.
template <class Buffer>
void append_head(Buffer& dest, spdlog::log_clock::time_point time, spdlog::level::level_enum level,
                 std::size_t& label_from, std::size_t& label_to) {
    // Shared by the threads that log.
    thread_local core::CanonicalWriter stamp;
    const std::string_view ts = stamp.write(time);
    dest.append(ts.data(), ts.data() + ts.size());
    dest.push_back(' ');
    const auto label = label_of(level);
    label_from = dest.size();
    dest.append(label.data(), label.data() + label.size());
    label_to = dest.size();
    dest.push_back(' ');
}

// The head, then the payload and the line's end.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append_head(dest, msg.time, msg.level, msg.color_range_start, msg.color_range_end);
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Every write of log text to a descriptor, a held batch or one line, is
// made whole under this lock: a pipe or socket takes a write of more than
// a few kilobytes in parts when its reader lags, and another writer's
// line must not land between them. Never destroyed: threads may still log
// while the process exits.
std::mutex& descriptor_lock() {
    static auto* mu = new std::mutex;
    return *mu;
}

// Under descriptor_lock().
void write_all_locked(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking: wait for room rather than cut the line.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return;  // nowhere left to say it
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_all(int fd, const char* data, std::size_t size) {
    std::lock_guard lock(descriptor_lock());
    write_all_locked(fd, data, size);
}

// The lines one thread holds (see HeldLines).
struct HeldBuffer {
    std::mutex mu;
    int fd = -1;
    std::string text;
};

thread_local HeldBuffer* held_here = nullptr;

// Writes the held lines of every thread: a few milliseconds after the first
// one, and again while lines keep coming; it sleeps while none do.
class LineWriter {
  public:
    // Never destroyed: threads may still log while the process exits.
    static LineWriter& get() {
        static LineWriter* writer = new LineWriter;
        return *writer;
    }

    std::shared_ptr<HeldBuffer> enlist() {
        std::call_once(started_, [this] {
            std::thread([this] { run(); }).detach();
            std::atexit([] { LineWriter::get().flush(); });
        });
        auto b = std::make_shared<HeldBuffer>();
        std::lock_guard lock(list_mu_);
        buffers_.push_back(b);
        return b;
    }

    void hold(HeldBuffer& b, int fd, const char* data, std::size_t size) {
        bool first = false;
        bool full = false;
        {
            std::lock_guard lock(b.mu);
            if (b.fd != fd && !b.text.empty()) {
                full = true;  // another descriptor: what it holds goes first
            } else {
                b.fd = fd;
                first = b.text.empty();
                b.text.append(data, size);
                full = b.text.size() >= kMaxHeld;
            }
        }
        if (full) {
            flush();
            if (b.fd != fd) {
                std::lock_guard lock(b.mu);
                b.fd = fd;
                first = b.text.empty();
                b.text.append(data, size);
            }
        }
        if (first && idle_.load()) {
            std::lock_guard lock(wake_mu_);
            pending_ = true;
            wake_.notify_one();
        }
    }

    // True when anything was written.
    bool flush() {
        std::lock_guard writing(write_mu_);
        std::vector<std::shared_ptr<HeldBuffer>> list;
        {
            std::lock_guard lock(list_mu_);
            // A buffer only this list holds belongs to a thread that ended.
            std::erase_if(buffers_, [](const std::shared_ptr<HeldBuffer>& b) {
                if (b.use_count() > 1) return false;
                std::lock_guard l(b->mu);
                return b->text.empty();
            });
            list = buffers_;
        }
        bool wrote = false;
        int fd = -1;
        out_.clear();
        for (const auto& b : list) {
            int from = -1;
            {
                // Only the texts change hands under the thread's lock (it
                // gets back the emptied one), so a thread logging now never
                // waits for a copy.
                std::lock_guard lock(b->mu);
                if (b->text.empty()) continue;
                taken_.swap(b->text);
                from = b->fd;
            }
            if (from != fd && !out_.empty()) {
                write_all(fd, out_.data(), out_.size());
                out_.clear();
            }
            fd = from;
            out_ += taken_;
            taken_.clear();
            wrote = true;
        }
        if (!out_.empty()) write_all(fd, out_.data(), out_.size());
        // A burst's buffers are not kept for ever.
        if (out_.capacity() > kMaxHeld) std::string().swap(out_);
        if (taken_.capacity() > kMaxHeld) std::string().swap(taken_);
        return wrote;
    }

  private:
    static constexpr std::size_t kMaxHeld = 256 * 1024;
    static constexpr auto kPeriod = std::chrono::milliseconds(2);

    void run() {
        for (;;) {
            {
                std::unique_lock lock(wake_mu_);
                wake_.wait(lock, [this] { return pending_; });
                pending_ = false;
            }
            idle_.store(false);
            for (;;) {
                std::this_thread::sleep_for(kPeriod);
                if (flush()) continue;
                idle_.store(true);
                // A line held before the writer was seen idle did not wake it.
                if (!flush()) break;
                idle_.store(false);
            }
        }
    }

    std::mutex list_mu_;
    std::vector<std::shared_ptr<HeldBuffer>> buffers_;
    std::mutex write_mu_;  // one flush at a time, so each thread's lines keep their order
    std::string out_;      // under write_mu_
    std::string taken_;    // under write_mu_: a thread's text, swapped out
    std::mutex wake_mu_;
    std::condition_variable wake_;
    bool pending_ = false;
    std::atomic<bool> idle_{true};
    std::once_flag started_;
};

// Lines to a file descriptor with no lock: each line is formatted on the
// caller's thread and written with one write(2), so lines from many threads
// neither interleave nor wait for each other (spdlog's console sinks format
// and flush under one mutex, a queue for every thread that logs).
class FdLineSink final : public spdlog::sinks::sink {
  public:
    FdLineSink(int fd, bool colour) : fd_(fd), colour_(colour) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Kept by the thread: a line longer than the buffer's own room costs
        // no allocation each time.
        thread_local spdlog::memory_buf_t kept;
        spdlog::memory_buf_t fresh;
        spdlog::memory_buf_t& line = kept.size() == 0 ? kept : fresh;
        struct Clear {
            spdlog::memory_buf_t& b;
            ~Clear() { b.clear(); }
        } clear{line};
        formatter_->format(msg, line);
        write_line({line.data(), line.size()}, msg.level, msg.color_range_start,
                   msg.color_range_end);
    }
    // A whole line, as LineFormatter lays it out (Subscriber::write builds
    // one without spdlog in between).
    void write_line(std::string_view line, spdlog::level::level_enum level, std::size_t label_from,
                    std::size_t label_to) const {
        // Text this thread printed through stdio before the event goes first.
        if (fd_ == STDOUT_FILENO && __fpending(stdout) > 0) {
            std::lock_guard lock(descriptor_lock());
            std::fflush(stdout);
        }
        if (colour_ && label_to > label_from) {
            spdlog::memory_buf_t painted;
            const auto code = colour_of(level);
            painted.append(line.data(), line.data() + label_from);
            painted.append(code.data(), code.data() + code.size());
            painted.append(line.data() + label_from, line.data() + label_to);
            constexpr std::string_view reset = "\x1b[m";
            painted.append(reset.data(), reset.data() + reset.size());
            painted.append(line.data() + label_to, line.data() + line.size());
            write_all(painted.data(), painted.size());
        } else {
            write_all(line.data(), line.size());
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    // Called once, while the logger is set up, before any line.
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { formatter_ = std::move(f); }

  private:
    static std::string_view colour_of(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "\x1b[37m";
            case spdlog::level::debug:
                return "\x1b[36m";
            case spdlog::level::info:
                return "\x1b[32m";
            case spdlog::level::warn:
                return "\x1b[33m\x1b[1m";
            default:
                return "\x1b[31m\x1b[1m";
        }
    }
    void write_all(const char* data, std::size_t size) const {
        if (held_here)
            LineWriter::get().hold(*held_here, fd_, data, size);
        else
            logging::write_all(fd_, data, size);
    }

    int fd_;
    bool colour_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>();
};

// A byte append_escaped() writes as something else.
constexpr bool escaped_byte(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
}
// A byte that makes a value quoted.
constexpr bool quoted_byte(unsigned char c) {
    return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
}

// Eight bytes at a time: nonzero when a byte of `x` is under `n` (n <= 128;
// exact as a yes or no, the borrow only spreads above a byte that is), or
// equal to `c`.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t bytes_under(std::uint64_t x, unsigned n) {
    return (x - kOnes * n) & ~x & kHighs;
}
constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
    return bytes_under(x ^ (kOnes * c), 1);
}
// escaped_byte() of each of the eight.
constexpr std::uint64_t escaped_bytes(std::uint64_t x) {
    return bytes_under(x, 0x20) | bytes_equal(x, 0x7f) | bytes_equal(x, '"') | bytes_equal(x, '\\');
}
// quoted_byte() of each of the eight.
constexpr std::uint64_t quoted_bytes(std::uint64_t x) {
    return bytes_under(x, 0x21) | bytes_equal(x, '"') | bytes_equal(x, '=') | bytes_equal(x, '\\') |
           bytes_equal(x, 0x7f);
}

// Each eight-byte test takes exactly the bytes its one-byte rule names, in
// every place of the eight.
constexpr bool agrees(std::uint64_t (*hits)(std::uint64_t), bool (*one)(unsigned char)) {
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned at = 0; at < 8; ++at) {
            const std::uint64_t x =
                ((kOnes * 'a') & ~(0xffULL << (8 * at))) | (std::uint64_t{b} << (8 * at));
            if ((hits(x) != 0) != one(static_cast<unsigned char>(b))) return false;
        }
    return true;
}
// A byte past ASCII: part of a UTF-8 sequence, or a byte that is not text.
constexpr bool high_byte(unsigned char c) {
    return c >= 0x80;
}
constexpr std::uint64_t high_bytes(std::uint64_t x) {
    return x & kHighs;
}
constexpr bool escaped_or_high_byte(unsigned char c) {
    return escaped_byte(c) || high_byte(c);
}
constexpr std::uint64_t escaped_or_high_bytes(std::uint64_t x) {
    return escaped_bytes(x) | high_bytes(x);
}
constexpr bool quoted_or_high_byte(unsigned char c) {
    return quoted_byte(c) || high_byte(c);
}
constexpr std::uint64_t quoted_or_high_bytes(std::uint64_t x) {
    return quoted_bytes(x) | high_bytes(x);
}

static_assert(agrees(escaped_bytes, escaped_byte));
static_assert(agrees(quoted_bytes, quoted_byte));
static_assert(agrees(high_bytes, high_byte));
static_assert(agrees(escaped_or_high_bytes, escaped_or_high_byte));
static_assert(agrees(quoted_or_high_bytes, quoted_or_high_byte));

// Whether `hits` finds any byte of `s`, eight bytes a step: a request
// line's path is a hundred bytes or more, and nearly every value holds no
// such byte. The last step reads the last eight bytes again (a byte seen
// twice changes nothing): a short copy into a word read back at once would
// wait for the copy to land, longer than the test itself. A text under
// eight bytes (keys, most values) is tested a byte at a time.
template <std::uint64_t (*hits)(std::uint64_t), bool (*one)(unsigned char)>
bool any_byte(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 8)
        return std::any_of(s.begin(), s.end(),
                           [](char c) { return one(static_cast<unsigned char>(c)); });
    std::uint64_t found = 0;
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, s.data() + i, 8);
        found |= hits(x);
    }
    if (n % 8 != 0) {
        std::memcpy(&x, s.data() + n - 8, 8);
        found |= hits(x);
    }
    return found != 0;
}

// Per byte: kEscaped when append_escaped() writes something else for it.
// One lookup a byte, where a text with escapes would cost four comparisons a byte.
constexpr unsigned char kEscaped = 1;
constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = escaped_byte(static_cast<unsigned char>(c)) ? kEscaped : 0;
    return t;
}();

unsigned char byte_class(char c) {
    return kByteClass[static_cast<unsigned char>(c)];
}

// A value with an escape in it is quoted, so the backslash reads as one.
bool needs_quotes(std::string_view s) {
    if (s.empty()) return true;
    if (!any_byte<quoted_or_high_bytes, quoted_or_high_byte>(s)) return false;
    return any_byte<quoted_bytes, quoted_byte>(s) || !core::is_valid_utf8(s);
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

// Control characters become escapes so that an event stays on one line, and
// bytes that are not UTF-8 (a path, a peer's text) so that it stays text.
void append_escaped(std::string& out, std::string_view s, bool quote_escape) {
    if (!any_byte<escaped_or_high_bytes, escaped_or_high_byte>(s)) {
        out += s;
        return;
    }
    // Runs of plain characters are copied whole.
    std::size_t plain_from = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (high_byte(c)) {
            auto next = static_cast<std::int32_t>(i);
            UChar32 cp = 0;
            U8_NEXT(bytes, next, length, cp);
            if (cp < 0) {
                out.append(s.data() + plain_from, i - plain_from);
                for (auto k = static_cast<std::int32_t>(i); k < next; ++k)
                    append_hex_escape(out, bytes[k]);
                plain_from = static_cast<std::size_t>(next);
            }
            i = static_cast<std::size_t>(next) - 1;
            continue;
        }
        if (!(byte_class(s[i]) & kEscaped)) continue;
        out.append(s.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += quote_escape ? "\\\"" : "\"";
                break;
            case '\\':
                out += quote_escape ? "\\\\" : "\\";
                break;
            default:
                if (c < 0x20 || c == 0x7f) append_hex_escape(out, c);
        }
    }
    out.append(s.data() + plain_from, s.size() - plain_from);
}

// Reads a level name or "off" (stored as no level); false when neither.
bool parse_level(std::string_view text, std::optional<Level>& out) {
    const std::string lower = core::to_lower(text);
    out.reset();
    if (lower == "off") return true;
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
        if (lower == kLevelNames[i]) {
            out = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The target itself or one below it ("a" covers "a" and "a::b", not "ab").
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
        return false;
    }
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// A shared_ptr behind a read-write lock: plain and clean under sanitizers,
// and cheap enough for a pointer copy per event.
template <class T>
class SharedCell {
  public:
    std::shared_ptr<T> load() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
        std::unique_lock lock(mu_);
        std::swap(value_, v);
        return v;
    }

  private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<T> value_;
};

SharedCell<Subscriber>& current() {
    static SharedCell<Subscriber> subscriber;
    return subscriber;
}

// Bumped after every install(), reload() and new subscriber: a thread keeps
// the subscriber and filter it last read until then, so an event costs a
// read of this counter instead of locks and reference counts that every
// I/O thread would bounce between cores.
std::atomic<std::uint64_t> config_generation{0};

void config_changed() {
    config_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool colour_wanted() {
    return std::getenv("NO_COLOR") == nullptr && ::isatty(STDOUT_FILENO) == 1;
}

std::shared_ptr<Subscriber> active() {
    auto s = current().load();
    if (s) return s;
    // Nothing installed yet: INFO and above to standard output.
    static const auto fallback = Subscriber::to_stdout(Filter::parse("info"), colour_wanted());
    return fallback;
}

// active(), as this thread last read it while nothing changed since.
const Subscriber& active_here() {
    thread_local std::uint64_t seen = ~std::uint64_t{0};
    thread_local std::shared_ptr<Subscriber> kept;
    const auto now = config_generation.load(std::memory_order_acquire);
    if (seen != now || !kept) {
        kept = active();
        seen = now;
    }
    return *kept;
}

// The most verbose level the active filter lets through for any target.
// Events above it are dropped with one atomic load, before any lock, copy
// or text (the request log asks for DEBUG on every health check).
std::atomic<int> verbosest_enabled{static_cast<int>(Level::info)};

int verbosest_of(const Filter& f) {
    int out = static_cast<int>(Level::error);  // what targets without a directive get
    for (const auto& d : f.directives()) {
        if (d.level) out = std::max(out, static_cast<int>(*d.level));
    }
    return out;
}

void refresh_gate() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    verbosest_enabled.store(verbosest_of(active()->filter()), std::memory_order_relaxed);
}

bool passes_gate(Level level) {
    return static_cast<int>(level) <= verbosest_enabled.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) {
    return kLevelNames[static_cast<int>(level)];
}

Value::Value(double v) {
    if (std::isfinite(v)) {
        text_ = fmt::format("{}", v);
    } else {
        text_ = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    }
}

namespace {

// Values from peers reach log lines (a Vesko's command id, its error text):
// an id longer than any real one, or a text beyond a few kilobytes, is cut
// at a character boundary and says how much was left out.
constexpr std::size_t kIdLimit = 128;
constexpr std::size_t kTextLimit = 4096;

bool is_id_key(std::string_view key) {
    return key == "id" || (key.size() > 3 && key.substr(key.size() - 3) == "_id");
}

std::string_view cut_to(std::string_view text, std::size_t limit, std::string& marker) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    marker = " [cut: " + std::to_string(text.size() - end) + " more bytes]";
    return text.substr(0, end);
}

}  // namespace

namespace {

// "target: message key=value ...", onto `out`.
void append_event(std::string& out, std::string_view target, std::string_view message,
                  Fields fields) {
    std::size_t size = target.size() + std::min(message.size(), kTextLimit) + 2;
    for (const auto& f : fields) size += f.key.size() + f.value.text().size() + 4;
    out.reserve(out.size() + size + 16);
    out += target;
    out += ": ";
    std::string marker;
    append_escaped(out, cut_to(message, kTextLimit, marker), false);
    out += marker;
    for (const auto& f : fields) {
        out += ' ';
        append_escaped(out, f.key, false);
        out += '=';
        if (!f.value.quotable()) {
            append_escaped(out, f.value.text(), false);
            continue;
        }
        marker.clear();
        const auto v = cut_to(f.value.text(), is_id_key(f.key) ? kIdLimit : kTextLimit, marker);
        // The marker holds blanks: a value that was cut is always quoted.
        if (!marker.empty() || needs_quotes(v)) {
            out += '"';
            append_escaped(out, v, true);
            append_escaped(out, marker, true);
            out += '"';
        } else {
            append_escaped(out, v, false);
        }
    }
}

}  // namespace

std::string format_event(std::string_view target, std::string_view message, Fields fields) {
    std::string out;
    append_event(out, target, message, fields);
    return out;
}

Filter Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string part = core::trim(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) continue;
        Directive d;
        const auto eq = part.find('=');
        std::string level_text = part;
        if (eq != std::string::npos) {
            d.target = core::trim(std::string_view(part).substr(0, eq));
            level_text = core::trim(std::string_view(part).substr(eq + 1));
            if (!valid_target(d.target)) {
                throw core::Error("invalid log filter directive `" + part + "`: bad target");
            }
        }
        if (!parse_level(level_text, d.level)) {
            throw core::Error("invalid log filter directive `" + part + "`: `" + level_text +
                              "` is not a level");
        }
        // A later directive for the same target replaces an earlier one.
        std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
        f.directives_.push_back(std::move(d));
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty() ? best == nullptr
                             : covers(d.target, target) &&
                                   (best == nullptr || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    // With no matching directive only errors are written.
    const std::optional<Level> max = best ? best->level : std::optional<Level>(Level::error);
    return max.has_value() && level <= *max;
}

std::string Filter::to_string() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out += ',';
        if (!d.target.empty()) out += d.target + "=";
        out += d.level ? std::string(level_name(*d.level)) : std::string("off");
    }
    return out;
}

struct Subscriber::Impl {
    SharedCell<const Filter> filter;
    std::shared_ptr<spdlog::logger> logger;
    // The logger's one sink when it is a descriptor's: lines go to it
    // straight, formatted once, without spdlog's message and formatter.
    const FdLineSink* direct = nullptr;

    // The filter as this thread last read it for this subscriber; read
    // afresh after any change (see config_generation).
    const Filter& filter_here() const {
        struct Seen {
            const Impl* owner = nullptr;
            std::uint64_t generation = 0;
            std::shared_ptr<const Filter> filter;
        };
        thread_local Seen seen;
        const auto now = config_generation.load(std::memory_order_acquire);
        if (seen.owner != this || seen.generation != now || !seen.filter) {
            seen.filter = filter.load();
            seen.owner = this;
            seen.generation = now;
        }
        return *seen.filter;
    }
};

Subscriber::Subscriber(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink)
    : impl_(std::make_unique<Impl>()) {
    impl_->filter.exchange(std::make_shared<const Filter>(std::move(filter)));
    impl_->direct = dynamic_cast<const FdLineSink*>(sink.get());
    impl_->logger = std::make_shared<spdlog::logger>("korvane", std::move(sink));
    impl_->logger->set_formatter(std::make_unique<LineFormatter>());
    impl_->logger->set_level(spdlog::level::trace);  // the filter decides
    impl_->logger->flush_on(spdlog::level::trace);
    // A new subscriber may sit where a destroyed one was.
    config_changed();
}

Subscriber::~Subscriber() = default;

std::shared_ptr<Subscriber> Subscriber::to_stdout(Filter filter, bool colour) {
    return to_fd(std::move(filter), STDOUT_FILENO, colour);
}

std::shared_ptr<Subscriber> Subscriber::to_fd(Filter filter, int fd, bool colour) {
    return std::make_shared<Subscriber>(std::move(filter),
                                        std::make_shared<FdLineSink>(fd, colour));
}

bool Subscriber::enabled(Level level, std::string_view target) const {
    return impl_->filter_here().enabled(level, target);
}

void Subscriber::write(Level level, std::string_view target, std::string_view message,
                       Fields fields) const {
    if (!enabled(level, target)) return;
    // Each thread formats into a text it keeps; an event a sink logs while
    // this one is written gets a text of its own.
    thread_local std::string kept;
    thread_local bool in_use = false;
    std::string own;
    std::string& line = in_use ? own : kept;
    const bool outer = !in_use;
    in_use = true;
    try {
        line.clear();
        if (const auto* sink = impl_->direct) {
            const auto lvl = to_spdlog(level);
            std::size_t label_from = 0, label_to = 0;
            append_head(line, spdlog::log_clock::now(), lvl, label_from, label_to);
            append_event(line, target, message, fields);
            line.push_back('\n');
            sink->write_line(line, lvl, label_from, label_to);
        } else {
            append_event(line, target, message, fields);
            impl_->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
        }
    } catch (...) {
        if (outer) in_use = false;
        throw;
    }
    if (outer) {
        in_use = false;
        // A very long event's text is not kept for the thread's life.
        if (kept.capacity() > 64 * 1024) std::string().swap(kept);
    }
}

void Subscriber::reload(Filter filter) {
    impl_->filter.exchange(std::make_shared<const Filter>(std::move(filter)));
    config_changed();
    refresh_gate();
}

Filter Subscriber::filter() const {
    return *impl_->filter.load();
}

std::shared_ptr<Subscriber> install(std::shared_ptr<Subscriber> subscriber) {
    auto previous = current().exchange(std::move(subscriber));
    config_changed();
    refresh_gate();
    return previous;
}

Runtime RUNTIME;

bool Runtime::fill(std::shared_ptr<Subscriber> handle, const Filter& startup) {
    std::unique_lock lock(mu_);
    if (handle_) return false;
    handle_ = std::move(handle);
    for (const auto& d : startup.directives()) {
        if (d.target == kOwnTarget) {
            level_ = d.level ? std::string(level_name(*d.level)) : std::string("off");
        } else {
            others_.push_back(d);
        }
    }
    return true;
}

bool Runtime::filled() const {
    std::shared_lock lock(mu_);
    return handle_ != nullptr;
}

std::string Runtime::current_filter() const {
    std::shared_lock lock(mu_);
    return handle_ ? handle_->filter().to_string() : std::string();
}

std::string Runtime::current_level() const {
    std::shared_lock lock(mu_);
    return level_.value_or("info");
}

void Runtime::set_level(std::string_view level) {
    bool known = false;
    std::string all;
    for (auto name : kLevelNames) {
        known = known || level == name;
        if (!all.empty()) all += ", ";
        all += name;
    }
    if (!known) {
        throw core::Error(std::string(level) + " is not a log level (one of: " + all + ")");
    }
    std::unique_lock lock(mu_);
    if (!handle_)
        throw core::Error("no subscriber is installed - runtime level control unavailable");
    std::string text;
    for (const auto& d : others_) {
        if (!d.target.empty()) text += d.target + "=";
        text += d.level ? std::string(level_name(*d.level)) : std::string("off");
        text += ",";
    }
    text += std::string(kOwnTarget) + "=" + std::string(level);
    handle_->reload(Filter::parse(text));
    level_ = std::string(level);
}

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* env = std::getenv(std::string(kFilterEnv).c_str());
        std::optional<std::string> bad;
        Filter filter;
        try {
            filter = Filter::parse(env ? env : "info");
        } catch (const core::Error& e) {
            bad = e.what();
            filter = Filter::parse("info");
        }
        auto subscriber = Subscriber::to_stdout(filter, colour_wanted());
        install(subscriber);
        RUNTIME.fill(subscriber, filter);
        if (bad) {
            warn("korvane_ostrel::logging", "log filter not understood, using \"info\"",
                 {{"variable", kFilterEnv}, {"error", *bad}});
        }
    });
}

bool journal_attached() {
    return std::getenv("JOURNAL_STREAM") != nullptr;
}

std::optional<std::string> systemd_unit_from(std::string_view text) {
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        // "hierarchy-id:controllers:path"; the path may itself hold ":".
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view path = line.substr(second + 1);
        std::size_t seg_start = 0;
        while (seg_start <= path.size()) {
            const std::size_t seg_end = std::min(path.find('/', seg_start), path.size());
            const std::string_view seg = path.substr(seg_start, seg_end - seg_start);
            seg_start = seg_end + 1;
            constexpr std::string_view suffix = ".service";
            if (seg.size() > suffix.size() && seg.ends_with(suffix)) {
                return std::string(seg.substr(0, seg.size() - suffix.size()));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> systemd_unit() {
    std::ifstream in("/proc/self/cgroup");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return systemd_unit_from(text);
}

HeldLines::HeldLines() {
    if (held_here) return;  // an outer scope holds them already
    thread_local std::shared_ptr<HeldBuffer> mine;
    if (!mine) mine = LineWriter::get().enlist();
    held_here = mine.get();
    outermost_ = true;
}

HeldLines::~HeldLines() {
    if (!outermost_) return;
    held_here = nullptr;
    LineWriter::get().flush();
}

void flush_held_lines() {
    LineWriter::get().flush();
}

bool enabled(Level level, std::string_view target) {
    return passes_gate(level) && active_here().enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (passes_gate(level)) active_here().write(level, target, message, fields);
}

}  // namespace logging
