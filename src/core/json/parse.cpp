// The JSON text parser under the strict reader. Its error texts and
// positions are those of the JSON library the Vesko and other peers use,
// so a message refused here reads the same on both sides.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/node.hpp"
#include "core/json/text.hpp"

namespace json::detail {
namespace {

// Turns JSON text into a tree of nodes by recursive descent over a byte index. parse_node starts a
// Parser at the caller's index; value() picks a reader from the first byte, and array() and
// object() call value() again for their contents. The readers share pos_, which marks how far the
// text is consumed, and depth_, which bounds the nesting. A failure is thrown as a Fail with a
// message and a byte index, which position_of can turn into a line and column. Nodes keep their
// own offsets, so later stages can report positions without parsing again.
constexpr int max_depth = 128;

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes without checking the code point, so the caller has to keep surrogates and values above
// 0x10FFFF out, as unicode_escape does. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Parser {
  public:
    Parser(std::string_view text, std::size_t pos) : t_(text), pos_(pos) {}

    Node value() {
        skip_ws();
        if (eof()) throw peek_error(msg::eof_value);
        Node n;
        // Taken after the whitespace is skipped, so begin is the index of the value's first byte,
        // while end is one past its last.
        n.begin = static_cast<std::uint32_t>(pos_);
        switch (t_[pos_]) {
            case 'n':
                ++pos_;
                ident("ull");
                n.kind = Kind::null;
                break;
            case 't':
                ++pos_;
                ident("rue");
                n.kind = Kind::boolean;
                n.boolean = true;
                break;
            case 'f':
                ++pos_;
                ident("alse");
                n.kind = Kind::boolean;
                break;
            case '-':
                ++pos_;
                number(n, false);
                break;
            case '"':
                ++pos_;
                n.kind = Kind::string;
                string(n.str);
                break;
            case '[':
                // The bracket is left unconsumed here because enter() reports the depth limit at
                // the byte under pos_.
                array(n);
                break;
            case '{':
                object(n);
                break;
            default:
                if (is_digit(t_[pos_])) {
                    number(n, true);
                    break;
                }
                throw peek_error(msg::expected_value);
        }
        n.end = static_cast<std::uint32_t>(pos_);
        return n;
    }

    std::size_t pos() const { return pos_; }

  private:
    bool eof() const { return pos_ >= t_.size(); }
    void skip_ws() {
        while (!eof() && is_ws(t_[pos_])) ++pos_;
    }
    // Used once the offending byte has been consumed: pos_ is then one past it, and position_of
    // maps that index to the byte's own column.
    Fail error(std::string_view m) const { return Fail{std::string(m), pos_}; }
    // Used while the offending byte is still unread, so it adds the step that consuming it would
    // have added. In "x" the failure at pos_ 0 becomes index 1, which is column 1. At the end of
    // the text the index stays at the size.
    Fail peek_error(std::string_view m) const {
        return Fail{std::string(m), std::min(t_.size(), pos_ + 1)};
    }

    void ident(std::string_view rest) {
        for (char c : rest) {
            if (eof()) throw error(msg::eof_value);
            // The index moves before the comparison, so the error lands on the byte that differs:
            // "nulx" fails at index 4, on the x.
            if (t_[pos_++] != c) throw error(msg::expected_ident);
        }
    }

    void number(Node& n, bool positive) {
        n.kind = Kind::number;
        // For a negative number value() has already consumed the minus sign; stepping back one
        // byte puts it into the lexeme given to strtod.
        const std::size_t start = positive ? pos_ : pos_ - 1;
        if (eof()) throw error(msg::eof_value);
        const char first = t_[pos_++];
        std::uint64_t sig = 0;
        bool overflow = false;
        if (first == '0') {
            // A zero may not be followed by another digit, so "01" is refused while "0", "0.5" and
            // "0e1" go on.
            if (!eof() && is_digit(t_[pos_])) throw peek_error(msg::invalid_number);
        } else if (first >= '1' && first <= '9') {
            sig = static_cast<std::uint64_t>(first - '0');
            while (!eof() && is_digit(t_[pos_])) {
                const auto d = static_cast<std::uint64_t>(t_[pos_] - '0');
                // Tests for overflow before multiplying, since unsigned arithmetic would wrap
                // silently. With sig at 1844674407370955161 a next digit of 5 still fits and gives
                // the 64-bit maximum, but 6 lowers the bound to ...160 and sets the flag. The
                // remaining digits are still consumed, and the number then becomes a float.
                if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                if (!overflow) sig = sig * 10 + d;
                ++pos_;
            }
        } else {
            throw error(msg::invalid_number);
        }
        bool is_float = overflow;
        if (!eof() && t_[pos_] == '.') {
            is_float = true;
            ++pos_;
            bool digit = false;
            while (!eof() && is_digit(t_[pos_])) {
                ++pos_;
                digit = true;
            }
            if (!digit) throw peek_error(eof() ? msg::eof_value : msg::invalid_number);
        }
        if (!eof() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (!eof() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
            if (eof()) throw error(msg::eof_value);
            if (!is_digit(t_[pos_++])) throw error(msg::invalid_number);
            while (!eof() && is_digit(t_[pos_])) ++pos_;
        }
        if (!is_float) {
            if (positive) {
                n.num = NumKind::u64;
                // An integer without a minus sign is stored as u64, so i64 is left for values
                // below zero. read_unsigned and read_signed rely on this split.
                n.u = sig;
            } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
                // No negative integer holds it ("-0" included): a float.
                n.num = NumKind::f64;
                n.f = -static_cast<double>(sig);
            } else {
                n.num = NumKind::i64;
                // Negates in unsigned arithmetic, because 2^63 has no positive signed counterpart.
                // For sig 5, ~5 + 1 is 2^64 - 5, which converts to -5; for 2^63 the result is the
                // smallest 64-bit integer.
                n.i = static_cast<std::int64_t>(~sig + 1);
            }
            return;
        }
        // strtod needs a terminated string, which a view into the larger text does not provide, so
        // the lexeme is copied.
        const std::string lexeme(t_.substr(start, pos_ - start));
        errno = 0;
        const double v = std::strtod(lexeme.c_str(), nullptr);
        // Only overflow is refused: "1e999" gives infinity and fails, while a number too small for
        // a double is accepted as whatever strtod returns.
        if (std::isinf(v)) throw error(msg::number_out_of_range);
        n.num = NumKind::f64;
        n.f = v;
    }

    std::uint16_t hex4() {
        if (t_.size() - pos_ < 4) {
            // With fewer than four bytes left the error belongs at the end of the text, so the
            // index is moved there first.
            pos_ = t_.size();
            throw error(msg::eof_string);
        }
        int v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(t_[pos_ + static_cast<std::size_t>(k)]);
            if (d < 0) ok = false;
            v = v * 16 + (d < 0 ? 0 : d);
        }
        // All four bytes are consumed before a bad digit is reported, so the error index is past
        // the whole group, whichever digit was wrong.
        pos_ += 4;
        if (!ok) throw error(msg::invalid_escape);
        return static_cast<std::uint16_t>(v);
    }

    char peek_or_eof() {
        if (eof()) throw error(msg::eof_string);
        return t_[pos_];
    }

    // After the opening quote; leaves pos_ after the closing quote.
    void string(std::string& out) {
        for (;;) {
            std::size_t run = pos_;
            while (run < t_.size()) {
                // Plain bytes are gathered into a run and appended in one go. The comparison needs
                // unsigned values: with a signed char, bytes from 0x80 up would be negative and
                // count as control characters.
                const auto c = static_cast<unsigned char>(t_[run]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++run;
            }
            out.append(t_.data() + pos_, run - pos_);
            pos_ = run;
            if (eof()) throw error(msg::eof_string);
            const char c = t_[pos_];
            if (c == '"') {
                ++pos_;
                // The check covers everything in out, so the string has to start empty. Escapes
                // append complete sequences and cannot complete a broken one left by raw bytes.
                if (!valid_utf8(out)) throw error(msg::invalid_code_point);
                return;
            }
            if (c != '\\') {
                ++pos_;
                throw error(msg::control_character);
            }
            ++pos_;
            if (eof()) throw error(msg::eof_string);
            switch (t_[pos_++]) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    unicode_escape(out);
                    break;
                default:
                    throw error(msg::invalid_escape);
            }
        }
    }

    void unicode_escape(std::string& out) {
        const std::uint16_t n1 = hex4();
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(msg::lone_surrogate);
        // A raw zero byte is already refused as a control character, so with this check no decoded
        // string or key contains a NUL.
        if (n1 == 0) throw error(msg::nul_character);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            return;
        }
        if (peek_or_eof() != '\\') {
            ++pos_;
            throw error(msg::end_of_hex_escape);
        }
        ++pos_;
        if (peek_or_eof() != 'u') {
            ++pos_;
            throw error(msg::end_of_hex_escape);
        }
        ++pos_;
        const std::uint16_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(msg::lone_surrogate);
        // Each half supplies ten bits. For D83D followed by DE00, 0x3D << 10 is 0xF400, the low
        // half adds 0x200, and the offset 0x10000 makes it 0x1F600.
        append_utf8(out,
                    ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // Counts open containers, not values: depth_ starts at 128 and the container that brings it to
    // 0 fails, so 127 nested levels pass and the next one is refused. array() and object() give
    // the level back at their end, so siblings do not add up.
    void enter() {
        if (--depth_ == 0) {
            auto f = peek_error(msg::recursion_limit);
            f.too_deep = true;
            throw f;
        }
    }

    void array(Node& n) {
        enter();
        ++pos_;
        n.kind = Kind::array;
        for (bool first = true;; first = false) {
            skip_ws();
            if (eof()) throw peek_error(msg::eof_list);
            const char c = t_[pos_];
            if (c == ']') break;
            if (!first) {
                if (c != ',') throw peek_error(msg::expected_list_comma);
                ++pos_;
                skip_ws();
                if (eof()) throw peek_error(msg::eof_value);
                // A bracket straight after a comma gets its own message. In "[1,]" the index is 3
                // here, so the error is at column 4.
                if (t_[pos_] == ']') throw peek_error(msg::trailing_comma);
            }
            n.items.push_back(value());
        }
        // close is the index of the bracket itself; value() sets end one past it. The record
        // readers use close to report missing elements.
        n.close = static_cast<std::uint32_t>(pos_);
        ++pos_;
        ++depth_;
    }

    void object(Node& n) {
        enter();
        ++pos_;
        n.kind = Kind::object;
        for (bool first = true;; first = false) {
            skip_ws();
            if (eof()) throw peek_error(msg::eof_object);
            char c = t_[pos_];
            if (c == '}') break;
            if (!first) {
                if (c != ',') throw peek_error(msg::expected_object_comma);
                ++pos_;
                skip_ws();
                if (eof()) throw peek_error(msg::eof_value);
                c = t_[pos_];
                if (c == '}') throw peek_error(msg::trailing_comma);
            }
            if (c != '"') throw peek_error(msg::key_must_be_string);
            ++pos_;
            Member m;
            string(m.key);
            m.key_end = static_cast<std::uint32_t>(pos_);
            skip_ws();
            if (eof()) throw peek_error(msg::eof_object);
            if (t_[pos_] != ':') throw peek_error(msg::expected_colon);
            ++pos_;
            m.value = value();
            // Repeated keys are kept in text order; whether they are an error is left to the code
            // that binds the object.
            n.members.push_back(std::move(m));
        }
        n.close = static_cast<std::uint32_t>(pos_);
        ++pos_;
        ++depth_;
    }

    std::string_view t_;
    std::size_t pos_;
    int depth_ = max_depth;
};

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong two-byte
        // forms. Longer forms are checked after decoding.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the last code point. E0 80 80 decodes
        // to 0, below 0x800, and ED A0 80 decodes to 0xD800, so both fail.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

Node parse_node(std::string_view text, std::size_t& pos) {
    Parser p(text, pos);
    Node n = p.value();
    // Reached only on success; when value() throws, the caller's index keeps its old value.
    pos = p.pos();
    return n;
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_ws(text[pos])) ++pos;
    return pos;
}

Position position_of(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

}  // namespace json::detail
