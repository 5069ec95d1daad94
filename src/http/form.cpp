#include "http/form.hpp"

#include "core/text.hpp"
#include "http/envelope.hpp"

namespace http {

std::map<std::string, std::string> read_form(const Request& req) {
    const auto ct = req.header("content-type");
    if (!ct || core::ascii_lower(core::trim(std::string_view(*ct).substr(0, ct->find(';')))) !=
                   "application/x-www-form-urlencoded")
        throw ApiError(415,
                       "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    std::map<std::string, std::string> out;
    std::string_view rest = req.body;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : percent_decode(pair.substr(eq + 1), true);
        if (!key || !value) throw ApiError::bad_request("Failed to deserialize form body");
        out[std::move(*key)] = std::move(*value);
    }
    return out;
}

}  // namespace http
