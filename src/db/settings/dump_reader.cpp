/*
 * Splits a plain-text dump into lines, joins them into SQL statements and passes only row blocks
 * and sequence positions to a DumpSink. Text goes from feed() to line(), which hands it to the
 * sink while in_copy_ is set and otherwise to statement_line(), the lexer that finds where a
 * statement really ends. complete_statement() then skips, reports or refuses the statement, and a
 * COPY header it accepts switches line() to row mode until the \. line. All state sits in members
 * between calls, so feed() must get the bytes in file order and finish() must come last to catch a
 * file that stops early.
 */
#include "db/settings/dump_reader.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"

namespace db::backup {
namespace {

// A statement longer than this is a definition (a function body): only its
// first words are looked at.
constexpr std::size_t kStatementCap = 64 * 1024;

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole inside a name.
// The cast is needed because isalpha is undefined for a negative char.
bool is_ident_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
// A $ may continue a name but not start one, so a$b$ is one name and opens no dollar quote.
bool is_ident_char(char c) {
    return is_ident_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$';
}

void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// An identifier as PostgreSQL reads it: "quoted" (with "" for a quote) or
// bare, folded to lower case.
std::optional<std::string> read_ident(std::string_view s, std::size_t& i) {
    if (i < s.size() && s[i] == '"') {
        std::string out;
        for (++i; i < s.size(); ++i) {
            // Reads "a""b" as a"b: a quote followed by another adds one quote and skips both, a
            // lone one ends the name. An empty name or a missing end quote gives nothing.
            if (s[i] != '"') {
                out += s[i];
            } else if (i + 1 < s.size() && s[i + 1] == '"') {
                out += '"';
                ++i;
            } else {
                ++i;
                return out.empty() ? std::nullopt : std::optional(out);
            }
        }
        return std::nullopt;
    }
    if (i >= s.size() || !is_ident_start(s[i])) return std::nullopt;
    std::string out;
    while (i < s.size() && is_ident_char(s[i]))
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
    return out;
}

// Matches one keyword or punctuation mark after optional space. The text is upper-cased before
// comparing, so word must be given in upper case. On a mismatch i has passed the space but not the
// word, which lets a caller try another word from there.
bool read_word(std::string_view s, std::size_t& i, std::string_view word) {
    skip_space(s, i);
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    const std::size_t end = i + word.size();
    // A word ending in a letter or digit must also end in the text, so SET does not match
    // SETTINGS. Marks such as ; and ) need no such boundary.
    if (std::isalnum(static_cast<unsigned char>(word.back())) && end < s.size() &&
        is_ident_char(s[end]))
        return false;
    i = end;
    return true;
}

// "public.name": the name, or nothing for another schema or another shape.
std::optional<std::string> read_public_name(std::string_view s, std::size_t& i) {
    skip_space(s, i);
    const auto schema = read_ident(s, i);
    if (!schema || *schema != "public" || i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
    return read_ident(s, i);
}

// Makes a one-line excerpt for error texts. The cut at 80 counts bytes and can split a multi-byte
// character, so the result is made valid UTF-8 again before the ellipsis is added.
std::string first_words(std::string_view s) {
    auto t = core::trim_view(s);
    std::string out(t.substr(0, 80));
    for (auto& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return core::to_valid_utf8(out) + (t.size() > 80 ? "…" : "");
}

RestoreRefused refused(const std::string& why, const std::string& quoted = {}) {
    return RestoreRefused(why, quoted);
}

}  // namespace

// Calls line() once for each newline, without the newline itself. With the pieces "ab" and "c\nd",
// the first waits in pending_, the second completes "abc", and "d" waits for the next call or
// finish().
void DumpReader::feed(const char* data, std::size_t size) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(rest);
            return;
        }
        // A line that lies wholly inside this piece is passed on as a view, without a copy.
        if (pending_.empty()) {
            line(rest.substr(0, nl));
        } else {
            pending_.append(rest.substr(0, nl));
            std::string whole = std::move(pending_);
            // A moved-from string has no promised content, so it is cleared before the next line
            // can start in it.
            pending_.clear();
            line(whole);
        }
        rest.remove_prefix(nl + 1);
    }
}

void DumpReader::finish() {
    // The last line may lack a newline. It has to be handled before the checks below, since it can
    // be the very line that ends a row block or a statement.
    if (!pending_.empty()) {
        std::string last = std::move(pending_);
        pending_.clear();
        line(last);
    }
    if (in_copy_) throw refused("the backup ends inside the rows of table " + copy_table_);
    if (lex_ != Lex::normal || significant_)
        throw refused("the backup ends inside a statement", first_words(statement_));
}

void DumpReader::line(std::string_view text) {
    if (in_copy_) {
        std::string_view row = text;
        // The carriage return is dropped only to recognise the end marker in a file with CRLF line
        // ends; a row goes to the sink as it came.
        if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
        if (row == "\\.") {
            in_copy_ = false;
            sink_.copy_end();
            return;
        }
        sink_.copy_line(text);
        return;
    }
    statement_line(text);
}

void DumpReader::append(std::string_view text) {
    // Once a piece did not fit, later ones are dropped too. Otherwise a short piece could still
    // fit and join onto text with a gap before it.
    if (overflow_) return;
    if (statement_.size() + text.size() > kStatementCap) {
        overflow_ = true;
        return;
    }
    statement_.append(text);
}

void DumpReader::meta_command(std::string_view text) {
    // The dump's own pair (pg_dump's guard against the file's backslash
    // lines) is the only backslash command a dump holds.
    auto t = core::trim_view(text);
    std::string_view key;
    if (t.starts_with("\\restrict ") && restrict_key_.empty()) {
        key = core::trim_view(t.substr(10));
        if (!key.empty()) {
            restrict_key_ = std::string(key);
            return;
        }
    } else if (t.starts_with("\\unrestrict ") && !restrict_key_.empty() &&
               core::trim_view(t.substr(12)) == restrict_key_) {
        return;
    }
    throw refused("backslash commands are restricted: the backup holds one no database dump holds",
                  first_words(t));
}

// Runs one line through a lexer whose state carries over to the next line, so that a semicolon,
// backslash or comment mark inside quotes is not taken for syntax. Text is copied to statement_ in
// runs: run marks where the uncopied part starts, and flush() must be called before anything is
// left out.
void DumpReader::statement_line(std::string_view s) {
    std::size_t i = 0;
    std::size_t run = 0;  // start of the text not yet appended
    auto flush = [&](std::size_t to) {
        if (to > run) append(s.substr(run, to - run));
        run = to;
    };
    // Inside a quoted string or name: its quote ends it, doubled it stands
    // for itself.
    auto in_quotes = [&](char quote) {
        if (s[i] != quote) {
            ++i;
        } else if (i + 1 < s.size() && s[i + 1] == quote) {
            i += 2;
        } else {
            lex_ = Lex::normal;
            ++i;
        }
    };
    while (i < s.size()) {
        const char c = s[i];
        switch (lex_) {
            case Lex::normal: {
                if (c == '\\') {
                    flush(i);
                    if (significant_)
                        throw refused(
                            "backslash commands are restricted: the backup holds one inside a "
                            "statement",
                            first_words(statement_));
                    meta_command(s.substr(i));
                    return;
                }
                if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
                    flush(i);
                    append(" ");
                    run = s.size();
                    i = s.size();
                    continue;
                }
                if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                    flush(i);
                    append(" ");
                    lex_ = Lex::block_comment;
                    comment_depth_ = 1;
                    i += 2;
                    run = i;
                    continue;
                }
                if (c == ';') {
                    // The semicolon goes into the statement, because complete_statement() expects
                    // to find it at the end.
                    flush(i + 1);
                    ++i;
                    complete_statement();
                    if (after_copy_header_) {
                        after_copy_header_ = false;
                        // Rows start on the line after the header, so only space may follow the
                        // semicolon here. The mode changes after this check, and line() sends the
                        // next line to the sink.
                        if (!core::trim_view(s.substr(i)).empty())
                            throw refused("the backup holds text after a COPY header",
                                          first_words(s.substr(i)));
                        in_copy_ = true;
                        return;
                    }
                    run = i;
                    continue;
                }
                // Comments and semicolons do not get here, so finish() accepts a file that ends in
                // comments or blank lines but not one that ends in half a statement.
                if (!std::isspace(static_cast<unsigned char>(c))) significant_ = true;
                if (c == '\'') {
                    // Only E'...' gives the backslash a meaning. The E must stand alone: in
                    // nameE'x' it is the end of a longer word.
                    e_string_ = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                                (i < 2 || !is_ident_char(s[i - 2]));
                    lex_ = Lex::single_quote;
                } else if (c == '"') {
                    lex_ = Lex::double_quote;
                } else if (c == '$' && (i == 0 || !is_ident_char(s[i - 1]))) {
                    // Looks for a whole opening tag, $$ or $name$. In $1 the digit cannot start a
                    // tag and no second $ follows, so it stays ordinary text.
                    std::size_t j = i + 1;
                    if (j < s.size() && is_ident_start(s[j]))
                        while (j < s.size() && is_ident_char(s[j]) && s[j] != '$') ++j;
                    if (j < s.size() && s[j] == '$') {
                        dollar_tag_ = std::string(s.substr(i, j - i + 1));
                        lex_ = Lex::dollar;
                        i = j + 1;
                        continue;
                    }
                }
                ++i;
                continue;
            }
            case Lex::single_quote:
                // Skips the escaped character, so \' does not end the string. At the end of a line
                // i goes one past the size, which the loop and the final flush both allow.
                if (c == '\\' && e_string_)
                    i += 2;
                else
                    in_quotes('\'');
                continue;
            case Lex::double_quote:
                in_quotes('"');
                continue;
            case Lex::dollar: {
                // A tag holds no line break, so searching each line by itself cannot miss the
                // closing one.
                const auto end = s.find(dollar_tag_, i);
                if (end == std::string_view::npos) {
                    i = s.size();
                } else {
                    i = end + dollar_tag_.size();
                    lex_ = Lex::normal;
                }
                continue;
            }
            case Lex::block_comment:
                if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                    ++comment_depth_;
                    i += 2;
                } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
                    i += 2;
                    if (--comment_depth_ == 0) {
                        lex_ = Lex::normal;
                        run = i;
                    }
                } else {
                    ++i;
                }
                continue;
        }
    }
    if (lex_ == Lex::block_comment) {
        run = s.size();
    } else {
        flush(s.size());
    }
    append("\n");
}

// Decides what one finished statement means. The members are reset first, so each way out, a throw
// included, leaves them ready for the next statement.
void DumpReader::complete_statement() {
    const std::string text = std::move(statement_);
    const bool overflow = overflow_;
    statement_.clear();
    significant_ = false;
    overflow_ = false;
    const std::string_view s = core::trim_view(text);
    if (s == ";") return;
    std::size_t i = 0;
    // The definitions of a dump; this binary's migrations made its own.
    for (const char* word :
         {"SET", "RESET", "CREATE", "ALTER", "DROP", "COMMENT", "GRANT", "REVOKE", "SECURITY"}) {
        // Each try starts from its own zero, because read_word() moves the position even when it
        // fails.
        std::size_t k = 0;
        if (read_word(s, k, word)) return;
    }
    // Tested after the definitions, which may be of any length. The rest have to be parsed to the
    // end, and cut text cannot be.
    if (overflow)
        throw refused("the backup holds a statement a database dump does not", first_words(s));
    if (read_word(s, i, "COPY")) {
        const auto table = read_public_name(s, i);
        std::vector<std::string> columns;
        bool ok = table.has_value();
        skip_space(s, i);
        // The column list is optional; without one the sink gets an empty vector.
        if (ok && i < s.size() && s[i] == '(') {
            ++i;
            for (;;) {
                skip_space(s, i);
                const auto col = read_ident(s, i);
                if (!col) {
                    ok = false;
                    break;
                }
                columns.push_back(*col);
                skip_space(s, i);
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                ok = i < s.size() && s[i] == ')';
                ++i;
                break;
            }
        }
        // STDIN must follow FROM and the semicolon must follow STDIN, so a program, a file name or
        // an option fails here. COPY public.t (a, "B") FROM stdin; gives table t with columns a
        // and B.
        ok = ok && read_word(s, i, "FROM") && read_word(s, i, "STDIN") && read_word(s, i, ";");
        skip_space(s, i);
        if (!ok || i != s.size())
            throw refused("the backup holds a COPY other than a dump's rows", first_words(s));
        copy_table_ = *table;
        after_copy_header_ = true;
        sink_.copy_begin(*table, columns);
        return;
    }
    if (read_word(s, i, "SELECT")) {
        std::size_t k = i;
        skip_space(s, k);
        if (s.substr(k).starts_with("pg_catalog.set_config(")) return;  // the dump's search path
        if (s.substr(k).starts_with("pg_catalog.setval('")) {
            // Steps over the 19 characters of pg_catalog.setval(' to the first one of the name.
            // For 'public.t_id_seq', 42, true); the sink gets t_id_seq, 42 and true.
            k += 19;
            std::size_t end = s.find('\'', k);
            std::optional<std::string> name;
            if (end != std::string_view::npos) {
                const auto literal = s.substr(k, end - k);
                std::size_t j = 0;
                name = read_public_name(literal, j);
                // The name must fill the whole literal, so text after it is refused and not
                // dropped.
                if (j != literal.size()) name.reset();
            }
            std::int64_t value = 0;
            bool called = false;
            bool ok = name.has_value();
            if (ok) {
                k = end + 1;
                ok = read_word(s, k, ",");
                skip_space(s, k);
                std::size_t digits = k;
                if (digits < s.size() && s[digits] == '-') ++digits;
                while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits])))
                    ++digits;
                // from_chars fails on a missing number and on one beyond 64 bits, and either one
                // leads to the refusal at the end.
                ok =
                    ok && std::from_chars(s.data() + k, s.data() + digits, value).ec == std::errc();
                k = digits;
                ok = ok && read_word(s, k, ",");
                if (ok && read_word(s, k, "TRUE")) {
                    called = true;
                } else if (!(ok && read_word(s, k, "FALSE"))) {
                    ok = false;
                }
                ok = ok && read_word(s, k, ")") && read_word(s, k, ";");
                skip_space(s, k);
                ok = ok && k == s.size();
            }
            if (ok) {
                sink_.sequence_value(*name, value, called);
                return;
            }
        }
    }
    throw refused("the backup holds a statement a database dump does not", first_words(s));
}

}  // namespace db::backup
