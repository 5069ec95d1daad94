#pragma once
// The held line's copy on disk: each item the intake holds while the
// database is away is written to a file of its own in the spool folder as
// it is held, and removed once it is written to the database or dropped. A
// process that is stopped or killed leaves the files; the next start reads
// them back in the order they were held.
//
// A file holds one item: a first line naming the format, one line of JSON
// (its kind, subject, reply subject, deadline and byte count) and the
// message's bytes as they came. Files are written under a temporary name
// and renamed once whole, so a kill mid-write leaves no half item behind;
// the folder is 0700 and each file 0600.
//
// Threading: none of its own; the held line calls it under its lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesko_nats {

struct SpoolEntry {
    bool record = false;  // a CSR road record (`data` is its JSON) or a message
    std::string subject;  // a record's name in logs
    std::optional<std::string> reply;
    std::string data;
    std::optional<std::chrono::system_clock::time_point> deadline;
};

class HeldSpool {
  public:
    // No folder: nothing is spooled.
    explicit HeldSpool(std::filesystem::path dir = {});

    bool enabled() const { return !dir_.empty(); }
    const std::filesystem::path& dir() const { return dir_; }

    // Writes the entry; its number, or 0 when it could not be written
    // (logged once until a write succeeds again).
    std::uint64_t write(const SpoolEntry& e);
    void remove(std::uint64_t number);

    struct Loaded {
        std::uint64_t number;
        SpoolEntry entry;
    };
    // What an earlier process left, in the order it was held. Files that
    // cannot be read are logged and left where they are; so is a folder
    // that cannot be listed.
    std::vector<Loaded> load();

    // Reading and writing one file's bytes (for tests).
    static std::string encode(const SpoolEntry& e);
    static SpoolEntry decode(const std::string& bytes);

  private:
    bool ensure_dir();
    std::filesystem::path file(std::uint64_t number) const;

    std::filesystem::path dir_;
    std::uint64_t next_ = 1;
    bool dir_ready_ = false;
    bool failing_ = false;
};

}  // namespace vesko_nats
