#pragma once
// The Vesko installer download: a one-time enrollment token and the
// installer script the shipped generator (build.sh) writes around it.
#include <filesystem>

#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::installer {

// KORVANE_VESKO_INSTALLER_DIR, else "installer" when it holds build.sh,
// else "../installer".
std::filesystem::path installer_dir();

// POST /veskos/installer/download (a URL-encoded form with `name`). Errors
// are plain text: the route serves a browser download.
http::Response download_installer(AppState& state, http::Request& req);

}  // namespace api::ui::installer
