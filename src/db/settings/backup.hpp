#pragma once
// Encrypted database backups: the settings row, the sealed backup
// passphrase, taking a backup (pg_dump | gzip sealed into the backup
// envelope), recording and pruning it, restoring one through psql, and the
// offline conversions between gzip files and envelopes.
//
// Every operation here blocks (child processes, file I/O, the pool); run
// it on a long-operations thread, never on an I/O thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/pool.hpp"
#include "db/settings/dump_reader.hpp"

namespace db::backup {

// The statements that stamp a time let the database clock decide.
inline constexpr std::string_view kDatabaseNow =
    "(to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00')";
inline constexpr std::string_view kPassphraseLabel = "korvane-backup-passphrase-v1";
inline constexpr std::string_view kSuffix = ".sql.enc";
inline constexpr std::string_view kPartialSuffix = ".partial";
// A partial file this old is what a killed run left (no run takes this long).
inline constexpr std::chrono::hours kStalePartialAge{24};

// A name the backup run gives its files: "korvane_backup_" or a label and
// "-", then YYYYMMDD_HHMMSS and ".sql.enc".
bool is_backup_file_name(std::string_view name);
// Whether `path` names such a file directly inside `backup_dir`: the only
// files retention ever removes.
bool is_in_backup_dir(const std::string& path, const std::string& backup_dir);

struct BackupConfig {
    std::string backup_dir;
    bool schedule_enabled = false;
    std::int32_t schedule_interval_hours = 24;
    std::optional<std::string> passphrase_enc;
    std::optional<std::string> last_backup_at;
    std::optional<std::string> last_backup_path;
    std::optional<std::string> last_backup_error;
    std::optional<std::string> post_backup_hook;
    std::int32_t retention_keep_count = 7;

    // The backup passphrase, or absent for every reason it cannot be had
    // (none stored, not hex, does not open under this CA passphrase, not UTF-8).
    std::optional<std::string> decrypt_passphrase(std::string_view ca_passphrase) const;
};

// Context "get_backup_config".
BackupConfig get_config(Pool& pool);

// Rewrites the settings; an absent sealed passphrase leaves the stored one.
// Context "update_backup_config".
void update_config(Pool& pool, const std::string& backup_dir, bool schedule_enabled,
                   std::int32_t interval_hours, std::int32_t keep_count,
                   const std::optional<std::string>& sealed_passphrase,
                   const std::optional<std::string>& post_backup_hook);

// The stored form of a backup passphrase: sealed under the CA passphrase,
// lower-case hex.
std::string encrypt_passphrase(std::string_view passphrase, std::string_view ca_passphrase);

// Where the PostgreSQL client tools are looked for: absolute directories in
// order. By default the server's PATH (its absolute entries only) and then
// the usual install locations. Only an executable regular file counts; no
// candidate is run to probe it, and the working directory is never searched.
struct ToolSearch {
    std::vector<std::string> dirs;
    static ToolSearch defaults();
};

std::optional<std::string> resolve_tool(std::string_view name,
                                        const ToolSearch& search = ToolSearch::defaults());
// "pg_dump" and "psql", in that order, when resolve_tool finds them nowhere.
std::vector<std::string> missing_backup_tools(const ToolSearch& search = ToolSearch::defaults());

// The file name stem of a backup started at `utc_stamp` (YYYYMMDD_HHMMSS).
// A label must be non-empty [A-Za-z0-9_-].
std::string backup_name(const std::optional<std::string>& label, const std::string& utc_stamp);

struct BackupFile {
    std::string path;
    std::uint64_t size = 0;
};

// Dumps the database into BACKUP_DIR/NAME.sql.enc. The file is written as
// NAME.sql.enc.partial (created exclusively) and renamed once complete,
// never over an existing file, so no truncated backup ever carries a final
// name; a run whose final name is taken (same second) fails naming it.
BackupFile execute_backup(const std::string& database_url, const std::string& backup_dir,
                          std::string_view passphrase, const std::optional<std::string>& label,
                          const ToolSearch& search = ToolSearch::defaults());

// One history row ("completed", or "failed" with the error) and the
// last-result columns. Context "record_backup" for the insert.
void record_backup(Pool& pool, const std::string& path, std::int64_t size,
                   const std::optional<std::string>& error);

// Deletes the completed backups beyond the newest `keep_count` (at least 1):
// each file first (only one in `backup_dir` bearing a backup name), then its
// row; then the failed attempts older than the oldest backup kept. Gives the
// pruned paths, newest first.
std::vector<std::string> prune_backups(Pool& pool, const std::string& backup_dir,
                                       std::int64_t keep_count);

// Removes the backup-named files in `backup_dir` that no history row names
// and that are older than `max_age_days`, always sparing the newest of them,
// and partial files of runs killed more than kStalePartialAge ago; other
// ".sql.enc" files are left alone, other regular files too but reported at
// WARN. Gives the removed backup paths.
std::vector<std::string> sweep_unregistered_backups(Pool& pool, const std::string& backup_dir,
                                                    std::int32_t max_age_days);

// Records the "korvane_backup_" files of `backup_dir` that no history row
// names, as completed backups taken at the time their name carries (what a
// restore onto another history, or a lost one, leaves unknown). Gives the
// paths added.
std::vector<std::string> register_found_backups(Pool& pool, const std::string& backup_dir);

// A private scratch directory under TMPDIR (else /tmp), mode 0700, removed
// with everything in it when the value goes away. It is held locked while
// it exists, so that remove_stale_staging_dirs can tell a live one from what
// a killed process left.
class StagingDir {
  public:
    StagingDir();
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int lock_fd_ = -1;
};

// Removes the staging folders of this user under TMPDIR that no live
// process holds (a restore or an installer build killed half-way, or an
// earlier version's restore, which decrypted the whole database there).
// Gives the folders removed.
std::vector<std::string> remove_stale_staging_dirs();

// What the operator who asks for a restore is and has confirmed. A backup
// of another installation (another CA root) is refused with a conflict
// ("other_installation") unless confirmed.
struct RestoreChecks {
    // Who restores, as the audit log names them.
    std::optional<std::string> actor;
    bool accept_other_installation = false;
    // A super_admin has confirmed that the file's accounts, MCP tokens and
    // approvals come in. Without it they stay the current database's.
    bool take_file_accounts = false;
};

// What a restore did beyond loading rows.
struct RestoreOutcome {
    // An account of the file that is new or differs from the current one
    // in its user name, role or password hash; `change` says how (never
    // the hash).
    struct Account {
        std::string username, role, change;
    };
    // Taken from the file (a super_admin confirmed), or left out.
    std::vector<Account> accounts_taken, accounts_left_out;
    // The file's commands never delivered, closed (expired) by the restore.
    struct Command {
        std::string id, agent_id, command;
    };
    std::vector<Command> commands_closed;
};

// Replaces the database's rows with a backup's, as one transaction on the
// server's own connection: a failure leaves the database as it was. The
// file is read as data only (its rows and sequence positions); the schema,
// functions and triggers are this binary's, and a statement a dump does not
// hold refuses the file. Nothing decrypted is written to disk. Kept from
// the current database: the audit log, the activity feed, the CA's keys,
// certificates and revocations (and their marks on the observed
// certificates), the backup configuration and the history of backup files
// that exist, the notification hook, the sessions, and (unless
// `take_file_accounts`) the accounts, MCP tokens and approvals: a revoked
// token, an ended session and a spent approval stay so. The file's pending
// commands are closed. A file refused for what it holds throws
// RestoreRefused. Pools opened before must drop their connections
// afterwards (drop_all_pooled_connections).
RestoreOutcome execute_restore(const std::string& database_url, const std::string& backup_path,
                               std::string_view passphrase, const RestoreChecks& checks = {});

// Offline conversions. The output must not exist (created exclusively, no
// symlink followed); a failure leaves no output. The decrypted output, a
// plaintext dump, is created with mode 0600.
void encrypt_gzip_file_to_envelope(const std::string& input, const std::string& output,
                                   std::string_view passphrase);
void decrypt_envelope_to_gzip_file(const std::string& input, const std::string& output,
                                   std::string_view passphrase);

// The environment a PostgreSQL client tool gets besides PATH and the locale:
// HOME, the server's PG* variables and PGPASSWORD from the URL's password;
// and the URL without its password, for the command line.
struct ClientInvocation {
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
};
ClientInvocation client_invocation(const std::string& database_url);

}  // namespace db::backup
