/*
 * Reads and updates the checklist row of an asset and records the latest result of each of its
 * gates. The two setters look the field name up in a map of ready-made UPDATE statements, since a
 * column name cannot be bound as a parameter. One map holds the boolean columns and the other the
 * text columns, so a field given to the wrong setter is refused before the database is reached.
 * Database work runs through the caller's Exec, under a context named after the function.
 */
#include "db/adoption.hpp"

#include <map>

#include "core/error.hpp"
#include "db/store_support.hpp"

namespace db::adoption {

namespace ss = db::store_support;

std::optional<ChecklistRow> get_checklist(Exec ex, const std::string& asset_id) {
    return core::with_context("get_checklist", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<ChecklistRow> {
            auto r = cached(
                tx,
                "SELECT id, asset_id, issuance_path, endpoint_type, delivery_mode, owner_ready,"
                " environment_ready, vesko_ready, deploy_ready, assessment_complete, risk_ready,"
                " break_glass_active, break_glass_reason FROM adoption_checklist WHERE asset_id = "
                "$1",
                asset_id);
            // An asset without a checklist is a normal answer here, not an error.
            if (r.empty()) return std::nullopt;
            const auto& row = r[0];
            ChecklistRow c;
            c.id = row["id"].as<std::string>();
            c.asset_id = row["asset_id"].as<std::string>();
            c.issuance_path = row["issuance_path"].as<std::string>();
            c.endpoint_type = row["endpoint_type"].as<std::string>();
            c.delivery_mode = row["delivery_mode"].as<std::string>();
            c.owner_ready = row["owner_ready"].as<bool>();
            c.environment_ready = row["environment_ready"].as<bool>();
            c.vesko_ready = row["vesko_ready"].as<bool>();
            c.deploy_ready = row["deploy_ready"].as<bool>();
            c.assessment_complete = row["assessment_complete"].as<bool>();
            c.risk_ready = row["risk_ready"].as<bool>();
            c.break_glass_active = row["break_glass_active"].as<bool>();
            // The one column read as nullable; a NULL in one of the others would make as<>()
            // throw.
            c.break_glass_reason = ss::nullable_text(row["break_glass_reason"]);
            return c;
        });
    });
}

// Writes one boolean column. The update's row count is not looked at, so an asset without a
// checklist row changes nothing and raises no error.
void set_checklist_bool(Exec ex, const std::string& asset_id, const std::string& field,
                        bool value) {
    // Built once, on the first call, and only read afterwards, so the iterator used below stays
    // valid. A new boolean column must be added to this list before it can be set.
    static const std::map<std::string, std::string> statements = [] {
        std::map<std::string, std::string> m;
        for (const char* f : {"owner_ready", "environment_ready", "vesko_ready", "deploy_ready",
                              "assessment_complete", "risk_ready", "break_glass_active"})
            m[f] = std::string("UPDATE adoption_checklist SET ") + f +
                   " = $1, updated_at = NOW() WHERE asset_id = $2";
        return m;
    }();
    auto it = statements.find(field);
    // Thrown outside with_context, so the message names the function itself.
    if (it == statements.end())
        throw core::Error("set_checklist_bool: invalid field '" + field + "'");
    core::with_context("set_checklist_bool", [&] {
        ex.run([&](pqxx::transaction_base& tx) { cached(tx, it->second, value, asset_id); });
    });
}

// Text counterpart of set_checklist_bool, with the same silent result for an asset without a row.
// The value is a plain string, so this call can store an empty break_glass_reason but cannot set
// it back to NULL. The reason and break_glass_active are written by separate statements.
void update_checklist_field(Exec ex, const std::string& asset_id, const std::string& field,
                            const std::string& value) {
    static const std::map<std::string, std::string> statements = [] {
        std::map<std::string, std::string> m;
        for (const char* f :
             {"issuance_path", "endpoint_type", "delivery_mode", "break_glass_reason"})
            m[f] = std::string("UPDATE adoption_checklist SET ") + f +
                   " = $1, updated_at = NOW() WHERE asset_id = $2";
        return m;
    }();
    auto it = statements.find(field);
    if (it == statements.end())
        throw core::Error("update_checklist_field: invalid field '" + field + "'");
    core::with_context("update_checklist_field", [&] {
        ex.run([&](pqxx::transaction_base& tx) { cached(tx, it->second, value, asset_id); });
    });
}

// Keeps one row per asset and gate: the first result inserts it, later ones overwrite it. ON
// CONFLICT needs a unique index on (asset_id, gate_key). The new UUID counts only for an insert;
// an existing row keeps its id. An absent error_reason or evidence replaces the earlier value with
// NULL, so a pass after a failure does not keep the old reason.
void upsert_gate_result(Exec ex, const std::string& asset_id, const std::string& gate_key,
                        const std::string& status, const std::optional<std::string>& error_reason,
                        const std::optional<nlohmann::json>& evidence) {
    std::optional<std::string> ev;
    // A JSON null given as evidence is dumped as the text null and stored as a jsonb null, which
    // differs from the SQL NULL stored for absent evidence.
    if (evidence) ev = evidence->dump();
    core::with_context("upsert_gate_result", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            cached(
                tx,
                "INSERT INTO adoption_gate_results (id, asset_id, gate_key, status, error_reason,"
                " evidence_json, checked_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, NOW())"
                " ON CONFLICT (asset_id, gate_key) DO UPDATE SET status = EXCLUDED.status,"
                " error_reason = EXCLUDED.error_reason, evidence_json = EXCLUDED.evidence_json,"
                " checked_at = EXCLUDED.checked_at",
                db::store_support::new_uuid(), asset_id, gate_key, status, error_reason, ev);
        });
    });
}

}  // namespace db::adoption
