#pragma once
// Small helpers for asserting on failures and file modes.
#include <sys/stat.h>

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

// The text of what `fn` throws, "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The permission bits of a file.
inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace testsupport
