/*
 * Finds the folder of the built web application, checks that it looks complete and hands it to the
 * static file handler.
 */
#include "api/spa.hpp"

#include <cstdlib>
#include <filesystem>

#include "http/static_files.hpp"

namespace spa {
namespace fs = std::filesystem;

std::string dist_dir() {
    const char* v = std::getenv("KORVANE_FRONTEND_DIST");
    if (v && *v) return v;
    return "frontend/dist";
}

std::optional<std::string> dist_problem(const std::string& dir) {
    // Passing an error code keeps the file system calls from throwing; a listing that fails ends
    // in the "no JavaScript" text below.
    std::error_code ec;
    fs::path root(dir);
    fs::path index = root / "index.html";
    if (!fs::is_regular_file(index, ec)) return index.string() + " does not exist";
    fs::path assets = root / "assets";
    if (!fs::is_directory(assets, ec)) return assets.string() + " does not exist";
    // Searches subfolders too and stops at the first match: "assets/js/app.mjs" is enough, a
    // script beside index.html is not.
    for (auto it = fs::recursive_directory_iterator(assets, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto ext = it->path().extension();
        if ((ext == ".js" || ext == ".mjs") && it->is_regular_file(ec)) return std::nullopt;
    }
    return "no JavaScript under " + assets.string();
}

http::Handler files(const std::string& dir) {
    return http::static_files(dir);
}

}  // namespace spa
