#pragma once
// What lets a report that repeats its agent's previous one skip re-asserting
// rows: the write that stored the report remembers the snapshot it began
// with and the rows it only stamped; a repeat stamps those rows again, and
// only while no transaction that snapshot could not see changed anything a
// report's write reads or re-asserts (see migration 200).
#include <optional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"

namespace db::report_repeat {

// The snapshot a write begins with, and its database.
struct Start {
    std::string snapshot;
    std::string database;
};
Start begin(Exec ex);

// The rows one report's write only stamped, as its transaction reads them
// at its end.
struct Stamped {
    std::vector<std::string> observations;  // last observed
    std::vector<std::string> identities;    // updated
    std::vector<std::string> records;       // served proof's time (host names)
    std::vector<std::string> servings;      // last seen
};

// What the report of this agent stamped in this transaction, with its
// certificate identity keys and canonical host names; none when the
// transaction changed anything besides stamps under the keys of what the
// report's writes read (see Repeat).
std::optional<Stamped> stamped_alone(Exec ex, const std::string& agent_id,
                                     const std::vector<std::string>& identity_keys,
                                     const std::vector<std::string>& hosts,
                                     const std::vector<std::string>& keys);

// A repeat of a write: its start, what it stamped, and the keys of what
// its writes read (see migration 201: "agent:", "host:", "identity:",
// "fingerprint:", "serial:", "asset:", "target:" and "global").
struct Repeat {
    const Start* start;
    const Stamped* stamped;
    const std::vector<std::string>* keys;
};

// Stamps each repeat's rows again when nothing under its keys changed since
// its write began (in this database); true for those, nothing written for
// the rest.
std::vector<bool> stamp_again(Exec ex, const std::vector<Repeat>& repeats,
                              const std::string& observed_at, const std::string& seen_at);

// Forgets changes too old for any repeat still taken.
void forget_old_changes(Exec ex);

}  // namespace db::report_repeat
