#include "api/ui/manage_actions/arms.hpp"

// Arms this Ostrel does not carry out yet answer 500 with this text.
namespace api::ui::manage_actions {
namespace {
[[noreturn]] void unbuilt(const dto::ManageAction& a) {
    throw core::Error(std::string(dto::tag(a)) + " is not available on this Ostrel");
}
}  // namespace

ActionResult run_arm(const ActionContext&, const ma::AdoptKey& a) {
    unbuilt(a);
}
ActionResult run_arm(const ActionContext&, const ma::Adopt& a) {
    unbuilt(a);
}
ActionResult run_arm(const ActionContext&, const ma::Policy& a) {
    unbuilt(a);
}
ActionResult run_arm(const ActionContext&, const ma::DeliverReplica& a) {
    unbuilt(a);
}

}  // namespace api::ui::manage_actions
