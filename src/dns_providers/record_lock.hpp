#pragma once
// One writer at a time per record set inside the process. Route 53 and
// Cloud DNS change a record set by reading it and writing it back whole; two
// orders on one `_acme-challenge` name would otherwise overwrite each
// other's value. Keyed by the zone (not the client object: every renewal may
// build its own client) and the record name, case and trailing dots aside.
#include <memory>
#include <string>

namespace dns_providers {

class RecordSetLock {
  public:
    RecordSetLock(const std::string& zone, const std::string& name);
    ~RecordSetLock();
    RecordSetLock(const RecordSetLock&) = delete;
    RecordSetLock& operator=(const RecordSetLock&) = delete;

    struct Entry;

  private:
    std::string key_;
    std::shared_ptr<Entry> entry_;
};

}  // namespace dns_providers
