// Backups on demand, restore, the backup configuration and scan retention.
#include "db/settings/backup.hpp"
#include "api/ui/settings/arms.hpp"
#include "auth/capabilities.hpp"
#include "core/json/write.hpp"
#include "core/logging.hpp"
#include "core/request_path.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/inventory/manage_estate.hpp"
#include "db/settings/retention.hpp"
#include "http/envelope.hpp"
#include "runtime/api_ui_log_target.hpp"

namespace api::ui::settings {
namespace {

// The row's outcome never changes the action's.
void audit(Caller c, const std::string& event_type, const std::optional<std::string>& target,
           const std::optional<std::string>& detail = std::nullopt) {
    try {
        db::audit::insert_audit(*c.state.pool, event_type, c.ctx.actor(), target, detail);
    } catch (const std::exception&) {
    }
}

std::string backup_passphrase(Caller c, const db::backup::BackupConfig& config) {
    auto passphrase = config.decrypt_passphrase(c.state.ca_passphrase);
    if (!passphrase) throw http::ApiError::conflict("No backup passphrase is configured");
    return std::move(*passphrase);
}

// Whether `role` grants every right there is (super_admin's).
bool grants_everything(const std::string& role) {
    for (const auto cap : auth::all_capabilities())
        if (!auth::capabilities::role_grants(role, cap)) return false;
    return true;
}

}  // namespace

void arm(Caller c, const sa::BackupNow&) {
    auto& pool = *c.state.pool;
    const auto config = db::backup::get_config(pool);
    const auto passphrase = backup_passphrase(c, config);
    db::backup::BackupFile file;
    try {
        // A backup takes as long as the data does: no request-path time-outs.
        const core::RequestPathScope unbounded(false);
        file = db::backup::execute_backup(c.state.database_url, config.backup_dir, passphrase,
                                          std::nullopt);
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "backup failed", {{"error", e.what()}});
        // The whole chain: "create backup directory" alone says not why.
        db::backup::record_backup(pool, "", 0, std::string(e.what()));
        refuse("Backup failed; see backup history for the reason");
    }
    db::backup::record_backup(pool, file.path, static_cast<std::int64_t>(file.size), std::nullopt);
    audit(c, "backup_created", file.path);
    try {
        db::backup::prune_backups(pool, config.backup_dir, config.retention_keep_count);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "backup prune failed", {{"error", e.what()}});
    }
}

http::Response restore_backup(Caller c, const sa::RestoreBackup& a) {
    if (a.confirmation != "RESTORE") refuse("Type RESTORE to confirm");
    const auto* user = c.ctx.as_user();
    // Only a role that holds every right may let a file say who holds them.
    if (a.accept_raised_operator && (!user || !grants_everything(user->role)))
        throw http::ApiError(403,
                             "Only a super_admin may take a backup's accounts "
                             "(accept_raised_operator); without it the current accounts stay")
            .with_state("super_admin_required");
    const auto config = db::backup::get_config(*c.state.pool);
    const auto passphrase = backup_passphrase(c, config);
    audit(c, "backup_restore_attempted", a.path);
    db::backup::RestoreChecks checks;
    checks.actor = c.ctx.actor();
    checks.accept_other_installation = a.accept_other_installation;
    checks.take_file_accounts = a.accept_raised_operator;
    db::backup::RestoreOutcome outcome;
    const std::string failed = "Restore failed; the Ostrel is unchanged";
    // A restore takes as long as the data does: no request-path time-outs.
    const core::RequestPathScope unbounded(false);
    try {
        outcome = db::backup::execute_restore(c.state.database_url, a.path, passphrase, checks);
    } catch (const db::backup::RestoreRefused& e) {
        // The reason, never the file's text (the log has that).
        logging::warn(kLogTarget, "restore refused", {{"error", e.what()}});
        refuse(failed + ": " + e.reason());
    } catch (const core::Error& e) {
        if (e.kind() == core::ErrorKind::conflict && e.state()) {
            logging::warn(kLogTarget, "restore refused", {{"error", e.what()}});
            throw http::ApiError::from_error(e);
        }
        logging::error(kLogTarget, "restore failed", {{"error", e.what()}});
        refuse(failed);
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "restore failed", {{"error", e.what()}});
        refuse(failed);
    }
    for (const auto& cmd : outcome.commands_closed)
        logging::warn(
            kLogTarget, "restore closed a command the backup held undelivered",
            {{"command_id", cmd.id}, {"agent_id", cmd.agent_id}, {"command", cmd.command}});
    for (const auto& acc : outcome.accounts_left_out)
        logging::info(kLogTarget, "restore kept the current account, not the backup's",
                      {{"username", acc.username}, {"change", acc.change}});
    // Pooled connections hold statements and cached plans of the tables the
    // restore truncated and refilled: they start afresh.
    db::drop_all_pooled_connections();
    // The audit row above was kept through the restore. Backup files the
    // restored history does not know are registered again, so that pruning
    // and the sweep keep managing them.
    try {
        db::backup::register_found_backups(*c.state.pool,
                                           db::backup::get_config(*c.state.pool).backup_dir);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "registering the backup folder's files after a restore failed",
                      {{"error", e.what()}});
    }
    // The rows went in with this schema's triggers held back: say that
    // everything changed, so kept read models are built again.
    try {
        db::manage_estate::announce_everything(*c.state.pool);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "restore: announcing the change failed", {{"error", e.what()}});
    }
    // What the restore left out or closed, when there is any.
    nlohmann::ordered_json body = {{"status", "ok"}};
    const auto accounts = [](const std::vector<db::backup::RestoreOutcome::Account>& list) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& acc : list)
            out.push_back({{"username", acc.username}, {"role", acc.role}, {"change", acc.change}});
        return out;
    };
    if (!outcome.accounts_taken.empty()) body["accounts_taken"] = accounts(outcome.accounts_taken);
    if (!outcome.accounts_left_out.empty())
        body["accounts_left_out"] = accounts(outcome.accounts_left_out);
    if (!outcome.commands_closed.empty()) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& cmd : outcome.commands_closed)
            out.push_back({{"id", cmd.id}, {"agent_id", cmd.agent_id}, {"command", cmd.command}});
        body["commands_closed"] = std::move(out);
    }
    return http::Response::text(200, json::dump(body), "application/json");
}

void arm(Caller c, const sa::SaveBackupConfig& a) {
    if (a.retention_keep_count < 1) refuse("Retention must keep at least one backup");
    if (a.schedule_interval_hours < 1) refuse("The backup interval must be at least one hour");
    std::optional<std::string> sealed;
    if (a.passphrase) {
        const auto trimmed = core::trim(*a.passphrase);
        if (!trimmed.empty())
            sealed = db::backup::encrypt_passphrase(trimmed, c.state.ca_passphrase);
    }
    const auto current = db::backup::get_config(*c.state.pool);
    db::backup::update_config(*c.state.pool, a.backup_dir, a.schedule_enabled,
                              a.schedule_interval_hours, a.retention_keep_count, sealed,
                              current.post_backup_hook);
    audit(c, "backup_config_changed", a.backup_dir);
}

void arm(Caller c, const sa::SaveRetentionConfig& a) {
    if (a.scans_keep_per_vantage < 1)
        refuse("Retention must keep at least one scan per hostname per vantage");
    if (a.scans_max_age_days < 1) refuse("The retention age cap must be at least one day");
    // The sweep computes its cut-off from it: past this it could not.
    if (a.scans_max_age_days > db::retention::kMaxAgeDaysMax)
        refuse("The retention age cap must be between 1 and " +
               std::to_string(db::retention::kMaxAgeDaysMax) + " days");
    db::retention::update_config(*c.state.pool, a.scans_keep_per_vantage, a.scans_max_age_days);
    audit(c, "settings_retention_saved", std::nullopt,
          "keep=" + std::to_string(a.scans_keep_per_vantage) +
              " max_age_days=" + std::to_string(a.scans_max_age_days));
}

}  // namespace api::ui::settings
