#pragma once
// Shared pieces of the backup tests: scratch folders, stand-in tools and
// an empty database of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "support/files.hpp"

namespace backup_test {

namespace fs = std::filesystem;

// A new folder under the test work folder.
inline std::string scratch_dir(const std::string& stem = "backup") {
    const char* work = std::getenv("KORVANE_TEST_WORK_DIR");
    std::string tmpl = std::string(work && *work ? work : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// An executable shell script at dir/name.
inline std::string write_script(const std::string& dir, const std::string& name,
                                const std::string& body) {
    const auto path = dir + "/" + name;
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// An empty database (no schema), dropped with the value.
class EmptyDatabase {
  public:
    EmptyDatabase() : name_("korvane_restore_" + core::new_uuid_v4().substr(0, 8)) {
        pqxx::connection admin(admin_url());
        pqxx::nontransaction(admin).exec("CREATE DATABASE " + name_);
        auto base = admin_url();
        url_ = base.substr(0, base.rfind('/') + 1) + name_;
    }
    ~EmptyDatabase() {
        try {
            pqxx::connection admin(admin_url());
            pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }
    const std::string& url() const { return url_; }

  private:
    static std::string admin_url() { return std::getenv("KORVANE_TEST_PG_ADMIN_URL"); }
    std::string name_;
    std::string url_;
};

}  // namespace backup_test
