#pragma once
// Audit rows written by the auth modules. Failures are the caller's to ignore:
// no login, logout or token action fails because its audit row did not land.
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace db::auth {

// Writes one audit_log row; returns false when the write failed.
bool write_audit(db::Pool& pool, const std::string& event_type,
                 const std::optional<std::string>& actor,
                 const std::optional<std::string>& target_id = std::nullopt,
                 const std::optional<std::string>& detail = std::nullopt) noexcept;

}  // namespace db::auth
