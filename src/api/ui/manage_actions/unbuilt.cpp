#include "api/ui/manage_actions/arms.hpp"

// Arms this Ostrel does not carry out yet answer 500 with this text.
namespace api::ui::manage_actions {

ActionResult run_arm(const ActionContext&, const ma::DeliverReplica& a) {
    throw core::Error(std::string(dto::tag(dto::ManageAction(a))) +
                      " is not available on this Ostrel");
}

}  // namespace api::ui::manage_actions
