#pragma once
// Shared helpers of the activity, webhook and health tests.
#include <spdlog/sinks/ostream_sink.h>
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/logging.hpp"
#include "db/pool.hpp"

namespace testactivity {

// Captures every log line written while it lives.
class LogCapture {
  public:
    LogCapture()
        : out_(std::make_shared<std::ostringstream>()),
          previous_(logging::install(std::make_shared<logging::Subscriber>(
              logging::Filter::parse("debug"),
              std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_)))) {}
    ~LogCapture() { logging::install(previous_); }
    std::string text() const { return out_->str(); }

  private:
    std::shared_ptr<std::ostringstream> out_;
    std::shared_ptr<logging::Subscriber> previous_;
};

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
