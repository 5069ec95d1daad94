// The request parser as the listeners configure it: the bytes arrive in
// pieces (their sizes taken from the input), through a buffer bounded like
// the connection's, and the checks the listener makes after the head and
// after the body run on what was parsed. A fault is a crash, a sanitizer
// report or an exception out of put_guarded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/message.hpp"
#include "http/request_parse.hpp"

namespace {

constexpr std::size_t kBodyLimit = 1024 * 1024;  // the listener's defaults
constexpr std::size_t kHeaderLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets the size of each read, as a slow or fast client would.
    const std::size_t piece = 1 + data[0] * 37u;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    boost::beast::flat_buffer buf(http::read_buffer_limit(kHeaderLimit));
    for (int requests = 0; requests < 4; ++requests) {
        http::RequestParser parser;
        http::configure_parser(parser, kBodyLimit, kHeaderLimit);
        std::size_t head_fields = 0, head_size = 0;
        bool head_seen = false;
        boost::system::error_code ec;
        for (;;) {
            if (buf.size() > 0) {
                const std::size_t used = http::put_guarded(parser, buf.data(), ec);
                buf.consume(used);
                if (ec == boost::beast::http::error::need_more) {
                    ec = {};
                } else if (ec) {
                    break;
                }
                if (!head_seen && parser.is_header_done()) {
                    head_seen = true;
                    const auto& head = parser.get();
                    head_fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
                    head_size = http::head_bytes(head);
                    if (!http::framing_is_unambiguous(head)) return 0;
                    (void)http::percent_decode(
                        std::string_view(head.target().data(), head.target().size()), false);
                    parser.eager(true);
                }
                if (parser.is_done()) break;
                if (used > 0) continue;
            }
            if (buf.size() >= buf.max_size() || rest.empty()) return 0;
            const std::size_t n =
                std::min({piece, rest.size(), buf.max_size() - buf.size(), std::size_t{65536}});
            auto room = buf.prepare(n);
            std::copy_n(rest.data(), n, static_cast<char*>(room.data()));
            buf.commit(n);
            rest.remove_prefix(n);
        }
        if (ec || !parser.is_done()) return 0;
        // What the listener answers 431 for: head and trailers together past the limit.
        if (head_size + http::field_bytes(parser.get(), head_fields) > kHeaderLimit) return 0;
        const auto msg = parser.release();
        if (msg.body().size() > kBodyLimit) __builtin_trap();  // the limit must hold
        if (!msg.keep_alive()) return 0;
    }
    return 0;
}
