#pragma once
// The web application's files on disk.
#include <optional>
#include <string>

#include "http/router.hpp"

namespace spa {

// KORVANE_FRONTEND_DIST when set and not empty, else "frontend/dist".
std::string dist_dir();

// Nothing when `dir` holds "index.html" and JavaScript under "assets";
// otherwise a text naming the missing part.
std::optional<std::string> dist_problem(const std::string& dir);

// Serves the files of `dir` (for the UI router's fallback).
http::Handler files(const std::string& dir);

}  // namespace spa
