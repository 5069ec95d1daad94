#pragma once
// Autopilot on and off for a fleet asset and the other host names of its
// renewal group. The refusal texts are an interface: the fleet action
// dispatcher derives its state codes from their phrases.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace onboarding {

class TransitionError : public std::exception {
  public:
    enum class Kind { not_found, refused, internal };

    // `what_missing` names the missing thing ("fleet asset").
    static TransitionError not_found(std::string what_missing);
    static TransitionError refused(std::string refusal);
    // Carries the cause chain as its message.
    static TransitionError internal(std::string cause);

    Kind kind() const noexcept { return kind_; }
    // The missing thing's name, the refusal text or the cause chain.
    const std::string& text() const noexcept { return text_; }
    // "fleet asset not found", the refusal text, or the cause chain.
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    TransitionError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string what_;
};

// Throws core::Error whose message is the refusal text.
void validate_autopilot_enable(std::string_view fleet_state, std::string_view agent_status);

class TransitionService {
  public:
    explicit TransitionService(db::Pool& pool) : pool_(pool) {}

    // The host names whose autopilot flag was written, the asset's own first.
    // Throws TransitionError.
    std::vector<std::string> enable_fleet_autopilot(const std::string& fleet_asset_id);
    std::vector<std::string> disable_fleet_autopilot(const std::string& fleet_asset_id);

  private:
    db::Pool& pool_;
};

}  // namespace onboarding
