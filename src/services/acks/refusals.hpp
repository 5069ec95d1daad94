#pragma once
// Refused acknowledgements (an unknown command, another agent's, an id
// that is not one) logged once an episode per agent rather than once each:
// an agent sending thousands of them would otherwise fill the log. An
// episode ends after `quiet` without a refusal of that agent; its count is
// logged when the agent's next refusal opens a new one.
//
// Threading: note() may be called from any thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace acks {

class AckRefusals {
  public:
    explicit AckRefusals(std::chrono::steady_clock::duration quiet = std::chrono::minutes(1))
        : quiet_(quiet) {}

    // Logs this refusal at WARN when it opens an episode (and, first, the
    // count of the agent's episode that ended); else only counts it.
    // `command_id` is as the agent sent it (none when it sent none).
    void note(const std::string& agent_id, std::string_view message,
              const std::optional<std::string>& command_id,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    struct Episode {
        std::chrono::steady_clock::time_point last;
        std::size_t refused = 0;
    };
    std::chrono::steady_clock::duration quiet_;
    std::mutex mu_;
    std::unordered_map<std::string, Episode> episodes_;
};

// The process's own.
AckRefusals& ack_refusals();

}  // namespace acks
