#pragma once
// Reads a plain-format database dump as data only: the rows of its COPY
// blocks and its sequence positions. Its definitions (tables, functions,
// triggers, grants) are skipped, never run; a statement a dump does not
// hold (INSERT, UPDATE, DO, a COPY to a program, a backslash command other
// than the dump's own \restrict pair) refuses the whole file.
//
// Fed in pieces of any size; not thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace db::backup {

// A restore refused for what its file holds or lacks. reason() says why
// without quoting the file, for the operator's answer; what() adds the
// quoted text, for the log.
class RestoreRefused : public core::Error {
  public:
    explicit RestoreRefused(std::string reason, const std::string& quoted = {})
        : core::Error(quoted.empty() ? reason : reason + ": " + quoted,
                      core::ErrorKind::bad_request),
          reason_(std::move(reason)) {}
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string reason_;
};

class DumpSink {
  public:
    virtual ~DumpSink() = default;
    // A block of rows for public.`table`, in the dump's column order.
    virtual void copy_begin(const std::string& table, const std::vector<std::string>& columns) = 0;
    // One row in COPY text format, without its line end.
    virtual void copy_line(std::string_view line) = 0;
    virtual void copy_end() = 0;
    virtual void sequence_value(const std::string& sequence, std::int64_t value,
                                bool is_called) = 0;
};

class DumpReader {
  public:
    explicit DumpReader(DumpSink& sink) : sink_(sink) {}
    void feed(const char* data, std::size_t size);
    // The end of the file: it must not end inside a statement or a block.
    void finish();

  private:
    enum class Lex { normal, single_quote, double_quote, dollar, block_comment };
    void line(std::string_view text);
    void statement_line(std::string_view text);
    void meta_command(std::string_view text);
    void complete_statement();
    void append(std::string_view text);

    DumpSink& sink_;
    std::string pending_;  // the current line, until its end arrives
    bool in_copy_ = false;
    std::string copy_table_;
    Lex lex_ = Lex::normal;
    bool e_string_ = false;
    std::string dollar_tag_;
    int comment_depth_ = 0;
    std::string statement_;  // its significant text, capped
    bool significant_ = false;
    bool overflow_ = false;
    std::string restrict_key_;
    bool after_copy_header_ = false;
};

}  // namespace db::backup
