#pragma once
// Shared helpers of the activity, webhook and health tests.
#include <spdlog/sinks/ostream_sink.h>
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/logging.hpp"
#include "db/base/pool.hpp"

namespace testactivity {

using testsupport::LogCapture;
using testsupport::ScopedEnv;

// A temporary directory removed at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, bool executable = false);

}  // namespace testactivity
