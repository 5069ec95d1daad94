#pragma once
// The adoption checklist of an inventory asset and its gate results.
// Field names map to fixed statements; caller text never becomes SQL.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/base/pool.hpp"

namespace db::adoption {

// One adoption_checklist row, mapped by column name.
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
    std::optional<core::TimePoint> break_glass_expires_at;
    std::optional<core::TimePoint> last_evaluated_at;
    core::TimePoint created_at;
    core::TimePoint updated_at;
};

// The checklist as callers get it: the same seventeen fields.
struct AdoptionChecklist : ChecklistRow {
    static AdoptionChecklist from(const ChecklistRow& row) { return {row}; }
};

// A random UUID v4, lower-case hyphenated; other stores borrow it for ids.
std::string new_id();

// The fixed statement of a flag or text field ($1 value, $2 asset id); none
// for any other name, a name of the other list included.
std::optional<std::string> checklist_bool_update_sql(const std::string& field);
std::optional<std::string> checklist_text_update_sql(const std::string& field);

// The asset's one checklist row, created with every default when missing;
// returns its id (an existing row keeps its id and its values).
std::string upsert_checklist(Exec ex, const std::string& asset_id);

// None when the asset has no checklist; a row that cannot be mapped fails.
std::optional<AdoptionChecklist> get_checklist(Exec ex, const std::string& asset_id);
void set_checklist_bool(Exec ex, const std::string& asset_id, const std::string& field, bool value);
void update_checklist_field(Exec ex, const std::string& asset_id, const std::string& field,
                            const std::string& value);
void upsert_gate_result(Exec ex, const std::string& asset_id, const std::string& gate_key,
                        const std::string& status, const std::optional<std::string>& error_reason,
                        const std::optional<nlohmann::json>& evidence);

}  // namespace db::adoption
