/*
 * Installs a debug-level subscriber that writes into a string stream, and puts the previous
 * subscriber back on destruction, so nested captures must end in reverse order.
 */
#pragma once
// Captures every log line written while it lives.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/logging.hpp"

namespace testsupport {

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
    // Must stay declared before previous_: members are initialised in this order, and the sink
    // built for previous_ takes *out_.
    std::shared_ptr<std::ostringstream> out_;
    std::shared_ptr<logging::Subscriber> previous_;
};

}  // namespace testsupport
