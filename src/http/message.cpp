#include "http/message.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const auto& kv) { return iequals(kv.first, name); }),
                 items_.end());
    items_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
    // Most paths hold no escape: one scan and one copy.
    // (find_first_of would search its set once per character of `in`.)
    const bool plain = plus_is_space ? std::none_of(in.begin(), in.end(),
                                                    [](char c) { return c == '%' || c == '+'; })
                                     : in.find('%') == std::string_view::npos;
    if (plain) return std::string(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        if (auto value = percent_decode(pair.substr(eq + 1), true)) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

bool Request::first_note(std::string_view what) const {
    if (std::find(notes_.begin(), notes_.end(), what) != notes_.end()) return false;
    notes_.emplace_back(what);
    return true;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& line : headers.get_all("cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            if (trim(pair.substr(0, eq)) != name) continue;
            std::string_view value = trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> not_text(std::string_view decoded) {
    if (!core::is_valid_utf8(decoded)) return "Invalid UTF-8";
    if (decoded.find('\0') != std::string_view::npos) return "NUL character";
    return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
    static const std::string none;
    auto it = params.find(name);
    if (it == params.end()) return none;
    if (const auto why = not_text(it->second))
        throw PathRejection("Invalid URL: " + *why + " in `" + name + "`");
    return it->second;
}

namespace {
template <class Json>
Response json_response(unsigned status, const Json& body) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", "application/json");
    // Invalid UTF-8 in a text is replaced rather than failing the answer.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}
}  // namespace

Response Response::json(unsigned status, const nlohmann::json& body) {
    return json_response(status, body);
}

Response Response::json(unsigned status, const nlohmann::ordered_json& body) {
    return json_response(status, body);
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

std::size_t BodyParts::size() const {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

std::string BodyParts::joined() const {
    std::string out;
    out.reserve(size());
    for (const auto& p : parts) out += p;
    return out;
}

Response Response::of_parts(unsigned status, BodyParts body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", std::move(content_type));
    r.parts = std::make_shared<const BodyParts>(std::move(body));
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace http
