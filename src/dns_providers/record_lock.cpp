/*
 * Serialises writers of one record set through a process-wide table of counted mutexes, where a
 * lock registers under the table mutex and then waits on its entry's own.
 */
#include "dns_providers/record_lock.hpp"

#include <mutex>
#include <unordered_map>

#include "core/text.hpp"
#include "dns/provider.hpp"

namespace dns_providers {

struct RecordSetLock::Entry {
    std::mutex mutex;
    int holders = 0;  // waiting or holding; the entry goes with the last
};

namespace {
std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, std::shared_ptr<RecordSetLock::Entry>>& table() {
    static std::unordered_map<std::string, std::shared_ptr<RecordSetLock::Entry>> t;
    return t;
}
}  // namespace

RecordSetLock::RecordSetLock(const std::string& zone, const std::string& name)
    : key_(zone + "\n" + core::ascii_lower(fully_qualified(name))) {
    {
        std::lock_guard lock(table_mutex());
        auto& slot = table()[key_];
        if (!slot) slot = std::make_shared<Entry>();
        ++slot->holders;
        entry_ = slot;
    }
    // Waits outside the table mutex, so a busy name does not stall the others; the count raised
    // above keeps the entry in the table meanwhile.
    entry_->mutex.lock();
}

RecordSetLock::~RecordSetLock() {
    entry_->mutex.unlock();
    std::lock_guard lock(table_mutex());
    if (--entry_->holders == 0) table().erase(key_);
}

}  // namespace dns_providers
