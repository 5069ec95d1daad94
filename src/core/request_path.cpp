/*
 * Keeps a per-thread flag that a scope object sets and its destructor puts back, so scopes nest.
 */
#include "core/request_path.hpp"

namespace core {
namespace {
thread_local bool t_on_request_path = false;
}  // namespace

bool on_request_path() {
    return t_on_request_path;
}

RequestPathScope::RequestPathScope(bool on) : was_(t_on_request_path) {
    t_on_request_path = on;
}

RequestPathScope::~RequestPathScope() {
    t_on_request_path = was_;
}

}  // namespace core
