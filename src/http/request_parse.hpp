#pragma once
// The request parser as the listeners configure it, apart from any socket:
// the listener feeds it what it reads, the fuzz target what it is given.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser with the listener's body and head limits.
void configure_parser(RequestParser& parser, std::size_t body_limit, std::size_t header_limit);

// The buffer a connection reads into: bounded, since it only ever holds what
// the parser could not take yet (the head, a chunk line or the trailers).
inline std::size_t read_buffer_limit(std::size_t header_limit) { return header_limit + 4096; }

// parser.put(), with what Beast throws (an oversized field is a
// std::length_error) turned into an error: header_limit or bad_value.
std::size_t put_guarded(RequestParser& parser, boost::asio::const_buffer data,
                        boost::system::error_code& ec);

// A refusal for size: head, trailers or a chunk line past the limit (431).
bool is_size_refusal(const boost::system::error_code& ec);

// Only a body framed one way is read: a Transfer-Encoding that is exactly
// "chunked" and no Content-Length beside it. Anything else could be framed
// differently by a proxy in front, and what follows would run as a second request.
bool framing_is_unambiguous(const RequestParser::value_type& head);

// The size on the wire of the fields from index `from` on.
std::size_t field_bytes(const RequestParser::value_type& m, std::size_t from);

// The size on the wire of the head: request line and fields.
std::size_t head_bytes(const RequestParser::value_type& head);

}  // namespace http
