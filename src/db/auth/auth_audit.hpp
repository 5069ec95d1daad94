#pragma once
// Audit rows of the auth modules, whose failure is ignored: no login, logout
// or token action fails because its audit row did not land.
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::auth {

// db::audit::insert_audit with the other fields empty; false when it failed.
bool write_audit(db::Pool& pool, const std::string& event_type,
                 const std::optional<std::string>& actor,
                 const std::optional<std::string>& target_id = std::nullopt,
                 const std::optional<std::string>& detail = std::nullopt) noexcept;

}  // namespace db::auth
