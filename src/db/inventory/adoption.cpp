/*
 * Stores the adoption checklist of an asset and the results of its gates. A checklist row is first
 * created by the upsert, then changed one field at a time and read back as a whole. The field
 * setters pick a prepared text from one of two fixed maps, one for flags and one for texts, before
 * they touch the database. Gate results live in a table of their own, with one row per asset and
 * gate key, and do not alter the checklist. Statements run on the Exec the caller passes in.
 */
#include "db/inventory/adoption.hpp"

#include <map>

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::adoption {

namespace ss = db::store_support;

namespace {

// A column name cannot be a bind parameter, so it is joined into the statement here. That is why
// the names must come from literals in this file and not from a caller.
std::map<std::string, std::string> update_statements(std::initializer_list<const char*> fields) {
    std::map<std::string, std::string> m;
    for (const char* f : fields)
        m[f] = std::string("UPDATE adoption_checklist SET ") + f +
               " = $1, updated_at = NOW() WHERE asset_id = $2";
    return m;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& m,
                                  const std::string& field) {
    const auto it = m.find(field);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// A timestamptz as PostgreSQL writes it ("2026-01-02 03:04:05.123456+00",
// DateStyle ISO) read as an instant.
core::TimePoint db_time(const pqxx::field& f) {
    // Example: "2026-01-02 03:04:05.123456+00" first gets a 'T' at index 10. Its last sign is at
    // index 26 of 29 characters, so the offset is three characters long and ":00" is added, as RFC
    // 3339 wants minutes too. An offset such as "+05:30" is six long and stays as it is.
    std::string t = f.as<std::string>();
    if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
    const auto sign = t.find_last_of("+-");
    // The test against 10 keeps the hyphens of the date from being taken for the sign of an
    // offset.
    if (sign != std::string::npos && sign > 10 && t.size() - sign == 3) t += ":00";
    const auto parsed = core::parse_rfc3339(t);
    if (!parsed) throw core::Error("column " + std::string(f.name()) + ": not a timestamp");
    return *parsed;
}

std::optional<core::TimePoint> opt_db_time(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return db_time(f);
}

// Columns are found by name, which lets the caller use SELECT *. A NULL in a column that is not
// read as optional throws instead of turning into a default.
ChecklistRow checklist_row(const pqxx::row& row) {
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
    c.break_glass_reason = ss::nullable_text(row["break_glass_reason"]);
    c.break_glass_expires_at = opt_db_time(row["break_glass_expires_at"]);
    c.last_evaluated_at = opt_db_time(row["last_evaluated_at"]);
    c.created_at = db_time(row["created_at"]);
    c.updated_at = db_time(row["updated_at"]);
    return c;
}

}  // namespace

std::string new_id() {
    return ss::new_uuid();
}

// The map is built on the first call and only read afterwards; C++ makes the initialization of a
// local static thread-safe. A new flag column has to be added to this list before
// set_checklist_bool accepts it.
std::optional<std::string> checklist_bool_update_sql(const std::string& field) {
    static const auto statements =
        update_statements({"owner_ready", "environment_ready", "vesko_ready", "deploy_ready",
                           "assessment_complete", "risk_ready", "break_glass_active"});
    return lookup(statements, field);
}

std::optional<std::string> checklist_text_update_sql(const std::string& field) {
    static const auto statements = update_statements(
        {"break_glass_reason", "delivery_mode", "endpoint_type", "issuance_path"});
    return lookup(statements, field);
}

std::string upsert_checklist(Exec ex, const std::string& asset_id) {
    return core::with_context("upsert_checklist: upsert", [&] {
        return ex.run([&](pqxx::transaction_base& tx) {
            // The self-assignment only makes the statement return the existing id.
            auto r = cached(tx,
                            "INSERT INTO adoption_checklist (id, asset_id) VALUES ($1, $2)"
                            " ON CONFLICT (asset_id) DO UPDATE SET id = adoption_checklist.id"
                            " RETURNING id",
                            new_id(), asset_id);
            // Insert and conflict both return a row, so the first row can be read without a check
            // for an empty result.
            return r[0][0].as<std::string>();
        });
    });
}

std::optional<AdoptionChecklist> get_checklist(Exec ex, const std::string& asset_id) {
    return core::with_context("get_checklist", [&] {
        return ex.run([&](pqxx::transaction_base& tx) -> std::optional<AdoptionChecklist> {
            auto r = cached(tx, "SELECT * FROM adoption_checklist WHERE asset_id = $1", asset_id);
            if (r.empty()) return std::nullopt;
            return AdoptionChecklist::from(checklist_row(r[0]));
        });
    });
}

// An unknown field throws before any statement runs. The update does not create a row: for an
// asset without a checklist it matches nothing and the call still returns normally, so
// upsert_checklist has to come first.
void set_checklist_bool(Exec ex, const std::string& asset_id, const std::string& field,
                        bool value) {
    const auto sql = checklist_bool_update_sql(field);
    if (!sql) throw core::Error("set_checklist_bool: invalid field '" + field + "'");
    core::with_context("set_checklist_bool", [&] {
        ex.run([&](pqxx::transaction_base& tx) { cached(tx, *sql, value, asset_id); });
    });
}

// Text values go to the column unchecked by this code; only the field name is tested here.
void update_checklist_field(Exec ex, const std::string& asset_id, const std::string& field,
                            const std::string& value) {
    const auto sql = checklist_text_update_sql(field);
    if (!sql) throw core::Error("update_checklist_field: invalid field '" + field + "'");
    core::with_context("update_checklist_field", [&] {
        ex.run([&](pqxx::transaction_base& tx) { cached(tx, *sql, value, asset_id); });
    });
}

void upsert_gate_result(Exec ex, const std::string& asset_id, const std::string& gate_key,
                        const std::string& status, const std::optional<std::string>& error_reason,
                        const std::optional<nlohmann::json>& evidence) {
    std::optional<std::string> ev;
    // No evidence is stored as SQL NULL, whereas a JSON null is dumped as "null" and stored as a
    // jsonb null.
    if (evidence) ev = evidence->dump();
    core::with_context("upsert_gate_result", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            // A repeated result for the same asset and gate replaces the status, reason, evidence
            // and time together, so an empty error_reason clears an old one. The row keeps its
            // first id, and the new one is dropped.
            cached(
                tx,
                "INSERT INTO adoption_gate_results (id, asset_id, gate_key, status, error_reason,"
                " evidence_json, checked_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, NOW())"
                " ON CONFLICT (asset_id, gate_key) DO UPDATE SET status = EXCLUDED.status,"
                " error_reason = EXCLUDED.error_reason, evidence_json = EXCLUDED.evidence_json,"
                " checked_at = EXCLUDED.checked_at",
                new_id(), asset_id, gate_key, status, error_reason, ev);
        });
    });
}

}  // namespace db::adoption
