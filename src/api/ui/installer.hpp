#pragma once
// The Vesko installer download: a one-time enrollment token and the
// installer script the shipped generator (build.sh) writes around it.
#include <filesystem>
#include <optional>

#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::installer {

// The generator to run: build.sh in KORVANE_VESKO_INSTALLER_DIR, else in
// "installer" or "../installer" under the working directory (the first that
// holds one), as an absolute path.
struct Generator {
    std::filesystem::path path;
    // Anyone but root or this process's user could change it or its folder:
    // it is never run.
    bool trusted = false;
};
std::optional<Generator> find_generator();

// POST /veskos/installer/download (a URL-encoded form with `name`). Errors
// are plain text: the route serves a browser download.
http::Response download_installer(AppState& state, http::Request& req);

}  // namespace api::ui::installer
