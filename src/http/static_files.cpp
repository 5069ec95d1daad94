/*
 * Answers GET and HEAD requests with files read from one directory. The handler first rejects bad
 * methods and paths, then canonicalises the directory and has resolve find a file under it, and
 * file_answer reads that file whole and sets the headers. When resolve finds nothing, the handler
 * chooses between 404 and the root index.html. The captured directory name is the only state, so a
 * file changed on disk shows on the next request.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/text.hpp"

namespace http {
namespace fs = std::filesystem;
namespace {

// Extensions here must be lower case and keep their dot, because content_type_for compares them
// with a lower-cased suffix that includes it.
struct Type {
    std::string_view ext, type;
};
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
};

// The trailing slash matters: "/assets-old/a.js" is not taken for an asset.
constexpr std::string_view kAssets = "/assets/";

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    // Inserting an empty file's buffer sets the fail bit on s, not on f, so an empty file gives an
    // empty string rather than nullopt.
    if (f.bad()) return std::nullopt;
    return std::move(s).str();
}

// Compares text, so both paths must already be canonical and root not empty. The separator check
// stops sibling names: with root "/srv/web", "/srv/web/a.js" passes and "/srv/web2/a.js" does not.
// A root of "/" already ends in the separator, hence the r.back() case.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.native();
    auto s = p.native();
    return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 &&
                      (r.back() == '/' || s[r.size()] == '/'));
}

Response file_answer(const fs::path& file, bool cacheable) {
    auto body = read_file(file);
    // The file can vanish or be unreadable even after resolve found it.
    if (!body) return Response::empty(404);
    auto res = Response::text(200, std::move(*body),
                              std::string(content_type_for(file.filename().string())));
    res.headers.set("Cache-Control",
                    cacheable ? "public, max-age=31536000, immutable" : "no-cache");
    res.headers.set("X-Content-Type-Options", "nosniff");
    return res;
}

// The regular file that `rel` names inside `root`, when there is one.
std::optional<fs::path> resolve(const fs::path& root, const std::string& rel) {
    std::error_code ec;
    // weakly_canonical accepts a tail that does not exist, so a missing file is turned away by the
    // regular-file test below, not here. An absolute rel replaces root in the join ("//etc/x"
    // arrives as "/etc/x"), and the inside check then rejects it.
    fs::path candidate = fs::weakly_canonical(root / rel, ec);
    if (ec || !inside(root, candidate)) return std::nullopt;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    // Resolve again: index.html inside a directory may itself be a link.
    candidate = fs::canonical(candidate, ec);
    if (ec || !inside(root, candidate)) return std::nullopt;
    return candidate;
}

}  // namespace

// Only the last dot counts: "app.min.JS" gives ".js". The returned view points at string literals,
// so it outlives the argument.
std::string_view content_type_for(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = core::ascii_lower(name.substr(dot));
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.type;
    return "application/octet-stream";
}

Handler static_files(std::string dir) {
    return [dir = std::move(dir)](Request& req) -> Response {
        if (req.method != "GET" && req.method != "HEAD") {
            auto res = Response::empty(405);
            res.headers.set("Allow", "GET, HEAD");
            return res;
        }
        // The query is cut before decoding, so an encoded question mark stays part of the name:
        // "/a%3Fb?x=1" leaves "/a%3Fb".
        std::string raw =
            req.target.empty() ? req.path : req.target.substr(0, req.target.find('?'));
        auto decoded = percent_decode(raw, false);
        // The segment loop and substr(1) below both rely on the leading slash.
        if (!decoded || decoded->empty() || decoded->front() != '/')
            return Response::text(400, "Bad Request");
        const std::string& path = *decoded;
        if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
            return Response::text(400, "Bad Request");
        // Each pass starts on a slash, drops it and tests the segment up to the next one.
        // "/a/../b" is refused at its second segment, while "/a..b" passes because only a whole
        // ".." matches.
        std::string_view rest(path);
        while (!rest.empty()) {
            rest.remove_prefix(1);
            auto slash = rest.find('/');
            if (rest.substr(0, slash) == "..") return Response::text(400, "Bad Request");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash);
        }

        std::error_code ec;
        fs::path root = fs::canonical(dir, ec);
        if (ec) return Response::empty(404);
        const bool asset = path.starts_with(kAssets);
        if (auto file = resolve(root, path.substr(1))) return file_answer(*file, asset);

        // With no such files, "/devices/42" gets index.html but "/app.js" gets 404, so a missing
        // script is not answered with HTML.
        auto last = path.substr(path.rfind('/') + 1);
        if (asset || last.find('.') != std::string::npos) return Response::empty(404);
        auto index = root / "index.html";
        if (!fs::is_regular_file(index, ec)) return Response::empty(404);
        return file_answer(index, false);
    };
}

}  // namespace http
