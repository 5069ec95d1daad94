#pragma once
// Whether nats-server has read the NATS authorization file since the Ostrel
// last rewrote it. Until it does, the agents the file newly admits (those
// enrolled since) are refused by it. Written by the reload check
// (fleet/nats_reload), read by readiness and the health report.
//
// Threading: every function may be called from any thread.
#include <optional>
#include <string>

namespace nats_reload {

// The time (canonical text) of the first rewrite nats-server has not read,
// once a check found that it did not; none otherwise.
std::optional<std::string> missed_since();
void note_missed(const std::string& since);
void note_read();

// "nats-server did not reload; agents enrolled since SINCE are refused"
std::string missed_message(const std::string& since);

}  // namespace nats_reload
