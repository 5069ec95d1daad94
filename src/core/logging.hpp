#pragma once
// Structured logging: one text line per event on standard output,
//
//   2024-05-01T12:00:00.123456+00:00  INFO korvane_ostrel::http: http request method=GET status=200
//
// timestamp (UTC), level, target, message, then key=value fields. Values
// that hold blanks, quotes, "=" or control characters are quoted and
// escaped, so each event stays on one line and fields stay separable.
//
// Which events are written is decided by a filter of directives such as
// "info,korvane_ostrel::http=debug": a bare level is the default, and
// "target=level" applies to that target and the targets below it
// ("target::..."); the longest matching target wins. The filter comes from
// KORVANE_LOG at start-up and the level of the Ostrel's own target can be
// changed while running (set_level).
//
// Thread safety: every function here may be called from any thread.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace logging {

// The environment variable that holds the start-up filter directives.
inline constexpr std::string_view kFilterEnv = "KORVANE_LOG";
// The Ostrel's own log target; set_level changes its directive.
inline constexpr std::string_view kOwnTarget = "korvane_ostrel";

enum class Level { error, warn, info, debug, trace };  // least to most verbose

std::string_view level_name(Level level);  // "error" ... "trace"

// A field value, written as text when the event is formatted.
class Value {
  public:
    Value(std::string_view v) : text_(v), quotable_(true) {}
    Value(const std::string& v) : text_(v), quotable_(true) {}
    Value(const char* v) : text_(v ? v : ""), quotable_(true) {}
    // A typed id (core::Id) by its text.
    template <class T>
    requires requires(const T& t) {
        { t.str() } -> std::same_as<const std::string&>;
    }
    Value(const T& v) : text_(v.str()), quotable_(true) {}
    Value(bool v) : text_(v ? "true" : "false") {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v)
        : text_(std::to_string(v)) {}
    Value(double v);
    // A text that outlives the event's call (the request line's path), not copied.
    struct Borrowed {};
    Value(Borrowed, std::string_view v) : borrowed_(v), quotable_(true), is_borrowed_(true) {}

    std::string_view text() const { return is_borrowed_ ? borrowed_ : std::string_view(text_); }
    bool quotable() const { return quotable_; }

  private:
    std::string text_;
    std::string_view borrowed_;
    bool quotable_ = false;
    bool is_borrowed_ = false;
};

struct Field {
    std::string_view key;
    Value value;
};
using Fields = std::initializer_list<Field>;

// The line body after level: "target: message key=value ...".
std::string format_event(std::string_view target, std::string_view message, Fields fields);

class Filter {
  public:
    struct Directive {
        std::string target;          // empty for the default level
        std::optional<Level> level;  // none means "off"
    };

    // Throws core::Error naming the directive that is not understood.
    static Filter parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;
    // Directives joined by ",", each "level" or "target=level".
    std::string to_string() const;
    const std::vector<Directive>& directives() const { return directives_; }

  private:
    std::vector<Directive> directives_;
};

// Where events go: a filter and an output. The filter can be swapped while
// events are written.
class Subscriber {
  public:
    Subscriber(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Standard output; colours for the level only when `colour` is true.
    static std::shared_ptr<Subscriber> to_stdout(Filter filter, bool colour);
    // The same to a file descriptor: one write(2) per line, no lock.
    static std::shared_ptr<Subscriber> to_fd(Filter filter, int fd, bool colour);

    bool enabled(Level level, std::string_view target) const;
    void write(Level level, std::string_view target, std::string_view message, Fields fields) const;
    void reload(Filter filter);
    Filter filter() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes `subscriber` the process's destination and returns the one before.
// Until something is installed, events at INFO and above go to standard
// output.
std::shared_ptr<Subscriber> install(std::shared_ptr<Subscriber> subscriber);

// The process-wide cell that start-up fills once with the reloadable
// filter's handle and the start-up filter's directives for other targets;
// it is never emptied. Its presence means the level can change at run time.
class Runtime {
  public:
    // Fills the cell; returns false (and changes nothing) when already filled.
    bool fill(std::shared_ptr<Subscriber> handle, const Filter& startup);
    bool filled() const;
    // The directives in force, or empty text when the cell is empty.
    std::string current_filter() const;
    // The level recorded for kOwnTarget; "info" when nothing is recorded.
    std::string current_level() const;
    // Sets kOwnTarget's level; throws core::Error (nothing changed) for a
    // text that is not a level, an empty cell or a filter that fails.
    void set_level(std::string_view level);

  private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<Subscriber> handle_;
    std::vector<Filter::Directive> others_;
    std::optional<std::string> level_;
};

extern Runtime RUNTIME;

// Installs the logger of the process: the filter from KORVANE_LOG ("info"
// when unset; a filter that cannot be read falls back to "info" with a
// warning), standard output, colours only on a terminal and never with
// NO_COLOR set, and fills RUNTIME. Later calls do nothing.
void init();

inline std::string current_filter() {
    return RUNTIME.current_filter();
}
inline std::string current_level() {
    return RUNTIME.current_level();
}
inline void set_level(std::string_view level) {
    RUNTIME.set_level(level);
}
inline bool runtime_control() {
    return RUNTIME.filled();
}

// True when JOURNAL_STREAM is present in the environment (any value).
bool journal_attached();
// The systemd service unit this process runs in, from /proc/self/cgroup.
std::optional<std::string> systemd_unit();
// The same, from the text of a cgroup file.
std::optional<std::string> systemd_unit_from(std::string_view cgroup_text);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::trace, target, message, fields);
}

}  // namespace logging
