#pragma once
// The adoption checklist of an inventory asset and its gate results.
// Field names map to fixed statements; caller text never becomes SQL.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace db::adoption {

struct ChecklistRow {
    std::string id;
    std::string asset_id;
    std::string issuance_path;
    std::string endpoint_type;
    std::string delivery_mode;
    bool owner_ready = false;
    bool environment_ready = false;
    bool vesko_ready = false;
    bool deploy_ready = false;
    bool assessment_complete = false;
    bool risk_ready = false;
    bool break_glass_active = false;
    std::optional<std::string> break_glass_reason;
};

std::optional<ChecklistRow> get_checklist(Exec ex, const std::string& asset_id);
void set_checklist_bool(Exec ex, const std::string& asset_id, const std::string& field,
                        bool value);
void update_checklist_field(Exec ex, const std::string& asset_id, const std::string& field,
                            const std::string& value);
void upsert_gate_result(Exec ex, const std::string& asset_id, const std::string& gate_key,
                        const std::string& status, const std::optional<std::string>& error_reason,
                        const std::optional<nlohmann::json>& evidence);

}  // namespace db::adoption
