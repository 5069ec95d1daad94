#pragma once
// Static files of the web application.
//
// The path is decoded once and must stay inside the folder: ".." segments,
// backslashes and NUL bytes are refused, and the resolved file (symbolic
// links followed) must lie under the folder's own resolved path. Files under
// /assets/ carry content hashes in their names and are cacheable for a year;
// anything else, index.html included, must be revalidated. A path that names
// no file and does not look like one (no dot in its last segment, not under
// /assets/) is a deep link of the application and gets index.html.
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace http {

// A handler (for a router's fallback) serving GET and HEAD from `dir`.
Handler static_files(std::string dir);

// The content type for a file name, by extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace http
