/*
 * Sets up the Beast request parser, feeds it bytes and judges the result. Exceptions from the
 * parser become error codes, so a caller has one kind of failure to handle. The framing check and
 * the byte counts only look at a parsed message.
 */
#include "http/request_parse.hpp"

#include <stdexcept>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "core/text.hpp"

namespace http {
namespace bhttp = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

void configure_parser(RequestParser& parser, std::size_t body_limit, std::size_t header_limit) {
    parser.body_limit(body_limit);
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
}

std::size_t put_guarded(RequestParser& parser, boost::asio::const_buffer data,
                        boost::system::error_code& ec) {
    // std::length_error is itself a std::exception, so its handler must come first or an oversized
    // field would be reported as bad_value. After either one, 0 bytes count as taken.
    try {
        return parser.put(data, ec);
    } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
    }
    return 0;
}

bool is_size_refusal(const boost::system::error_code& ec) {
    return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
}

bool framing_is_unambiguous(const RequestParser::value_type& head) {
    bool has_te = false;
    std::size_t codings = 0;
    bool chunked_only = true;
    for (const auto& f : head) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        has_te = true;
        std::string_view list(f.value().data(), f.value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            const std::string_view item = trimmed(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            // Empty items are not counted: "chunked," is one coding, while "gzip, chunked" or two
            // fields of "chunked" are two and fail the last test.
            if (item.empty()) continue;
            ++codings;
            if (core::ascii_lower(item) != "chunked") chunked_only = false;
        }
    }
    if (!has_te) return true;
    if (head.count(bhttp::field::content_length) > 0) return false;
    return codings == 1 && chunked_only;
}

std::size_t field_bytes(const RequestParser::value_type& m, std::size_t from) {
    std::size_t i = 0, total = 0;
    for (const auto& f : m) {
        if (i++ < from) continue;
        // The 4 is ": " and the line end: "Host: a" counts 4 + 1 + 4 = 9.
        total += f.name_string().size() + f.value().size() + 4;
    }
    return total;
}

std::size_t head_bytes(const RequestParser::value_type& head) {
    // The 12 is two blanks, "HTTP/1.1" and the line end: "GET / HTTP/1.1" counts 3 + 1 + 12 = 16.
    return head.method_string().size() + head.target().size() + 12 + field_bytes(head, 0);
}

}  // namespace http
