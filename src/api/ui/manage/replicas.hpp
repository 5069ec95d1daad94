#pragma once
// Replica overrides of the Manage list: a group whose certificate copies on
// other Veskos lag or hold another key reads as action needed. A failed
// replica read never fails the page.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/ui/manage/rows.hpp"
#include "core/time.hpp"
#include "db/base/pool.hpp"
#include "manage_domain/replica.hpp"
#include "manage_domain/rows.hpp"

namespace api::ui::manage {

// The replicas of one certificate and their override sentence; empty on
// any failure (logged at WARN).
std::pair<std::vector<manage_domain::replica::ReplicaRef>, std::optional<std::string>>
certificate_replicas(db::Pool& pool, const std::optional<std::string>& fingerprint,
                     const std::optional<std::string>& vesko_id, core::TimePoint now,
                     db::certificates::LineagePass* pass = nullptr);

// Replica entries already worked out, by replica_key of the certificate's
// fingerprint and the header's Vesko name (what an entry is derived from).
using ReplicaEntry = ReplicaOverrides::mapped_type;
using ReplicaCache = std::unordered_map<std::string, ReplicaEntry>;
std::string replica_key(const std::string& fingerprint, const std::optional<std::string>& vesko);

// Looks only at groups one of whose names is a candidate; moves an
// overridden group's header to "action_needed". Every group gets an entry.
// An asked group whose entry `known` holds takes it without a read; the
// entries read are added to `read` when given. Calls over parts of one list
// share what they read through `pass` when given. With `unread`, nothing is
// read: the asked groups `known` lacks are named there (by position), their
// headers as they were and without an entry.
ReplicaOverrides apply_replica_overrides(db::Pool& pool,
                                         std::vector<manage_domain::rows::CertRowDisplay>& groups,
                                         const std::unordered_set<std::string>& candidates,
                                         core::TimePoint now, const ReplicaCache* known = nullptr,
                                         ReplicaCache* read = nullptr,
                                         db::certificates::LineagePass* pass = nullptr,
                                         std::vector<std::size_t>* unread = nullptr);

}  // namespace api::ui::manage
