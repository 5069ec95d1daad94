#pragma once
// The CA's log lines: message then key=value fields. One place to switch
// over once the shared logging module lands.
#include "http/log.hpp"

namespace ca::log {

using http::detail::Field;
using http::detail::Level;
using http::detail::log_event;

}  // namespace ca::log
