/*
 * Keeps one optional timestamp for the whole process behind a mutex: the reload check sets or
 * clears it, and readers get a copy made under the lock, so no reference escapes.
 */
#include "runtime/nats_reload_status.hpp"

#include <mutex>

namespace nats_reload {
namespace {

std::mutex& mu() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& since() {
    static std::optional<std::string> s;
    return s;
}

}  // namespace

std::optional<std::string> missed_since() {
    std::lock_guard lock(mu());
    return since();
}

void note_missed(const std::string& at) {
    std::lock_guard lock(mu());
    since() = at;
}

void note_read() {
    std::lock_guard lock(mu());
    since().reset();
}

std::string missed_message(const std::string& at) {
    return "nats-server did not reload; agents enrolled since " + at + " are refused";
}

}  // namespace nats_reload
