/*
 * Keeps a per-thread chain of open DropLogs, where each one restores its predecessor on closing,
 * so they must close in reverse order.
 */
#include "common/dropped.hpp"

namespace wire::detail {
namespace {
thread_local DropLog* t_current = nullptr;
}

DropLog::DropLog(std::vector<DroppedElement>& out) : out_(out), outer_(t_current) {
    t_current = this;
}

DropLog::~DropLog() {
    t_current = outer_;
}

DropLog* DropLog::current() {
    return t_current;
}

DropLog::Scope::Scope(DropLog& log, std::string element) : log_(log), size_(log.path_.size()) {
    // The new path must begin with the old one, because the destructor restores it just by cutting
    // back to the old length.
    log_.path_ = std::move(element);
}

DropLog::Scope::~Scope() {
    log_.path_.resize(size_);
}

std::string element_name(const json::Input& item, const char* key) {
    if (!key || item.kind() != json::Kind::object) return {};
    for (const auto& m : item.node().members)
        if (m.key == key && m.value.kind == json::Kind::string) return m.value.str;
    return {};
}

}  // namespace wire::detail
