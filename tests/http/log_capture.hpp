/*
 * Installs a subscriber that writes to a string stream and puts the previous one back on
 * destruction, so overlapping captures must end in reverse order.
 */
#pragma once
// Captures every event (debug and up) while alive.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/logging.hpp"

namespace httptest {

class LogCapture {
  public:
    LogCapture()
        : mine_(std::make_shared<logging::Subscriber>(
              logging::Filter::parse("debug"),
              std::make_shared<spdlog::sinks::ostream_sink_mt>(out_))),
          previous_(logging::install(mine_)) {}
    ~LogCapture() { logging::install(previous_); }
    std::string text() const { return out_.str(); }

  private:
    // Declared first because the sink inside mine_ refers to it and members are built in this
    // order.
    std::ostringstream out_;
    std::shared_ptr<logging::Subscriber> mine_;
    std::shared_ptr<logging::Subscriber> previous_;
};

}  // namespace httptest
