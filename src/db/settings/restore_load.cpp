/*
 * Loads the rows of a dump into this binary's own schema, with its SQL going through the one
 * transaction the caller passes in. begin() records the schema, locks the tables, takes foreign
 * keys and triggers out of the way and empties the tables to be replaced. The copy calls then
 * write each block either to its public table or, for a kept table, to a temporary staging table.
 * finish() checks where the file comes from, merges the staged rows, repairs what the old data
 * would undo and puts the constraints and triggers back. The calls must come in that order.
 */
#include "db/settings/restore_load.hpp"

#include <sys/stat.h>

#include <algorithm>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <pqxx/tablewriter>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/audit.hpp"
#include "db/base/store_support.hpp"
#include "db/certificates/certificates.hpp"

namespace db::backup {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::backup";
constexpr std::string_view kLedger = "schema_migrations";

// Tables whose current rows stay, the file's rows added where they are new
// (what was written since the dump, and the CA's own material), or not at
// all (who may sign in and act: the sessions never, the accounts, MCP
// tokens and approvals only when a super_admin takes them).
const std::set<std::string>& kept_tables() {
    // Decides the fate of each table: one named here is staged, one not named is emptied by
    // begin() and filled from the file. A new table is therefore replaced unless it is added here.
    // Staging alone copies nothing back: backup_config, sessions and the ledger are staged, but no
    // merge step reads them into public.
    static const std::set<std::string> kept = {"audit_log",
                                               "activity_events",
                                               "backup_history",
                                               "backup_config",
                                               "ca_certs",
                                               "ca_revocations",
                                               "ca_keystore",
                                               "ca_intermediate_versions",
                                               "users",
                                               "sessions",
                                               "mcp_tokens",
                                               "approval_requests",
                                               std::string(kLedger)};
    return kept;
}

// A file's account that is new or differs where a sign-in or a right
// depends on it.
constexpr std::string_view kAccountDiffers =
    "c.id IS NULL OR c.username IS DISTINCT FROM f.username OR c.role IS DISTINCT FROM f.role"
    " OR c.password_hash IS DISTINCT FROM f.password_hash";
// Settings that name a program to run: never taken from a file.
const std::vector<std::string> kProgramSettings = {"notification_hook"};

// Builds a conflict with a state code, for a refusal the caller can answer by confirming. It
// returns the error, so the throw stays visible where it is used.
core::Error refused(const std::string& state, const std::string& message) {
    core::Error e(core::ErrorKind::conflict, message);
    e.with_state(state);
    return e;
}

// The SHA-256 of a PEM certificate's DER, lower-case hex; none for a text
// that holds no readable certificate.
std::optional<std::string> pem_sha256(const std::string& pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const auto b = pem.find(kBegin);
    if (b == std::string::npos) return std::nullopt;
    // The search starts at the opening marker, so an end marker before it is not paired with it.
    // Only the first certificate of the text is read.
    const auto e = pem.find(kEnd, b);
    if (e == std::string::npos) return std::nullopt;
    std::string body;
    for (char c : std::string_view(pem).substr(b + kBegin.size(), e - b - kBegin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    // The hash is taken over the decoded bytes, so line lengths and line ends in the PEM text do
    // not change the result.
    const auto der = core::base64_decode(body);
    if (!der) return std::nullopt;
    const auto digest = crypto::sha256(crypto::ByteView(der->data(), der->size()));
    return core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace

RestoreLoad::RestoreLoad(pqxx::work& tx, const RestoreChecks& checks) : tx_(tx), checks_(checks) {}

RestoreLoad::~RestoreLoad() = default;

// For users this gives pg_temp."restore_users". The schema prefix keeps it apart from the public
// table, and the name must match the one begin() creates.
std::string RestoreLoad::staged(const std::string& table) const {
    return "pg_temp." + tx_.quote_name("restore_" + table);
}

// Prepares the database for rows in any order. The order of steps matters: the schema is read
// before the lock list is built, settings and revocation marks are saved before their tables are
// emptied, and foreign keys are dropped before TRUNCATE, which refuses a table that another one
// still references.
void RestoreLoad::begin() {
    // The schema as this binary's migrations made it.
    for (const auto& row : tx_.exec(
             "SELECT c.relname, c.relkind, a.attname FROM pg_catalog.pg_class c"
             " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace AND n.nspname = 'public'"
             " LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0"
             " AND NOT a.attisdropped AND a.attgenerated = '' AND c.relkind = 'r'"
             " WHERE c.relkind IN ('r', 'S') ORDER BY c.relname, a.attnum")) {
        const auto name = row[0].as<std::string>();
        if (row[1].as<std::string>() == "S") {
            sequences_.insert(name);
        } else {
            // The query gives one row per column, so the entry is made on the first and extended
            // by the others. A table without listed columns comes once with a NULL name and still
            // gets its entry. Generated columns are not listed, since they cannot be written.
            auto& t = tables_[name];
            if (!row[2].is_null()) t.columns.push_back(row[2].as<std::string>());
        }
    }
    // Also makes sure that the lock list below has at least one name.
    if (!tables_.count(std::string(kLedger)))
        throw core::Error("the database has no schema_migrations ledger");
    std::string all;
    for (const auto& [name, t] : tables_) all += (all.empty() ? "" : ", ") + tx_.quote_name(name);
    // The strongest lock keeps other sessions from reading or writing these tables until the
    // transaction ends, so nobody sees them empty or half filled.
    tx_.exec("LOCK TABLE " + all + " IN ACCESS EXCLUSIVE MODE");

    const auto root = tx_.exec("SELECT fingerprint FROM public.ca_keystore WHERE id = 'root'");
    // Stays unset when there is no root yet; check_installation() then has nothing to compare and
    // lets the file pass.
    if (!root.empty() && !root[0][0].is_null()) root_fingerprint_ = root[0][0].as<std::string>();

    // Set aside what the replaced tables must give back.
    tx_.exec(
        "CREATE TEMP TABLE keep_settings ON COMMIT DROP AS SELECT * FROM public.ostrel_settings"
        " WHERE key = ANY(" +
        tx_.quote(store_support::text_array(kProgramSettings)) + "::text[])");
    // DISTINCT ON with this order keeps one mark per key, the one with the lowest revoked_at. A
    // key revoked in two observations keeps the earlier time and its reason. mark_revocations()
    // puts these marks back.
    tx_.exec(
        "CREATE TEMP TABLE keep_marks ON COMMIT DROP AS SELECT DISTINCT ON (identity_key)"
        " identity_key, revoked_at, revoke_reason FROM public.certificate_observations"
        " WHERE revoked AND identity_key IS NOT NULL ORDER BY identity_key, revoked_at");

    // Rows arrive in the dump's order, not the references': the foreign
    // keys are checked once all are in, as the dump itself would.
    for (const auto& row :
         tx_.exec("SELECT conrelid::regclass::text, conname, pg_catalog.pg_get_constraintdef(oid)"
                  " FROM pg_catalog.pg_constraint WHERE contype = 'f'"
                  " AND connamespace = 'public'::regnamespace ORDER BY conrelid::regclass::text, "
                  "conname"))
        foreign_keys_.push_back(
            {row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
    // The definitions were read in full before this, as finish() has only that list to rebuild
    // from. The table name comes from regclass text, which is already quoted where needed, so
    // quoting it again would break it.
    for (const auto& fk : foreign_keys_)
        tx_.exec("ALTER TABLE " + fk.table + " DROP CONSTRAINT " + tx_.quote_name(fk.name));
    // This schema's own triggers wait too (the read models are told once,
    // after the restore); the file brings none.
    for (const auto& row :
         tx_.exec("SELECT t.tgrelid::regclass::text, t.tgname FROM pg_catalog.pg_trigger t"
                  " JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
                  " WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r'"
                  " AND NOT t.tgisinternal"
                  " AND t.tgenabled <> 'D' ORDER BY 1, 2"))
        enabled_triggers_.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
    // The list holds only triggers that were enabled, so finish() does not switch on one that was
    // disabled before the restore.
    for (const auto& t : enabled_triggers_)
        tx_.exec("ALTER TABLE " + t.table + " DISABLE TRIGGER " + tx_.quote_name(t.name));

    std::string replaced;
    for (const auto& [name, t] : tables_) {
        if (kept_tables().count(name)) {
            // LIKE without options copies the columns but no keys or indexes, so rows that clash
            // with each other or with current ones can be staged and are settled at the merge.
            tx_.exec("CREATE TEMP TABLE " + tx_.quote_name("restore_" + name) + " (LIKE public." +
                     tx_.quote_name(name) + ") ON COMMIT DROP");
        } else {
            replaced += (replaced.empty() ? "" : ", ") + ("public." + tx_.quote_name(name));
        }
    }
    if (!replaced.empty()) tx_.exec("TRUNCATE TABLE " + replaced);
}

// Opens the writer for one block after checking its table and columns against the schema begin()
// read. The file's names reach SQL only after they are found there, and then quoted.
void RestoreLoad::copy_begin(const std::string& file_table,
                             const std::vector<std::string>& columns) {
    // A backup of an earlier build holds the stored envelopes under the
    // name their view has now; the table under it has the same columns.
    const std::string table = file_table == "acceptance_policies" && !tables_.count(file_table)
                                  ? std::string("acceptance_policy_envelopes")
                                  : file_table;
    // The map holds ordinary tables only, so a view's name is not found here. That is why the
    // older name has to be translated first.
    const auto it = tables_.find(table);
    if (it == tables_.end())
        throw RestoreRefused(
            "the backup holds rows of a table this Ostrel's schema lacks (a backup of a newer "
            "version?)",
            table);
    // Later steps ask loaded_ whether the file brought a table at all, even one with no rows. The
    // translated name is stored, so blocks under the old and the new name count as the same table.
    if (!loaded_.insert(table).second)
        throw RestoreRefused("the backup holds the rows of table " + table + " twice");
    std::vector<std::string> quoted;
    for (const auto& c : columns) {
        if (std::find(it->second.columns.begin(), it->second.columns.end(), c) ==
            it->second.columns.end())
            throw RestoreRefused("the backup holds a column of table " + table +
                                     " that this Ostrel's schema lacks (a backup of a newer "
                                     "version?)",
                                 c);
        quoted.push_back(tx_.quote_name(c));
    }
    // The choice here must agree with begin(): a staging table exists only for a kept table, and
    // only the others have been emptied.
    const std::string target =
        kept_tables().count(table) ? staged(table) : "public." + tx_.quote_name(table);
    // The connection is in COPY mode while this writer lives, so no other statement may run on the
    // transaction until copy_end() has closed it.
    writer_ = std::make_unique<pqxx::tablewriter>(tx_, target, quoted.begin(), quoted.end());
    copying_ = table;
}

// The database's own words may quote the row: the log has them, the
// operator the table.
void RestoreLoad::copy_line(std::string_view line) {
    try {
        // The line is already in COPY text format, so it is sent raw; escaping it again would
        // change its backslashes.
        writer_->write_raw_line(std::string(line));
    } catch (const pqxx::sql_error& e) {
        throw RestoreRefused("the database refused the backup's rows of table " + copying_,
                             e.what());
    }
}

void RestoreLoad::copy_end() {
    try {
        // The server may report a bad row only when the COPY is closed, so an error from any
        // earlier line can surface here and needs the same handling.
        writer_->complete();
    } catch (const pqxx::sql_error& e) {
        throw RestoreRefused("the database refused the backup's rows of table " + copying_,
                             e.what());
    }
    writer_.reset();
}

void RestoreLoad::sequence_value(const std::string& sequence, std::int64_t value, bool is_called) {
    // An unknown sequence is left out with a warning, while an unknown table stops the restore:
    // here no rows are lost.
    if (!sequences_.count(sequence)) {
        logging::warn(kTarget, "restore: a sequence this schema lacks was left out",
                      {{"sequence", sequence}});
        return;
    }
    try {
        // With the value 42 and a step of 1, the next number is 43 when is_called is true and 42
        // when it is false.
        tx_.exec_params("SELECT pg_catalog.setval($1::regclass, $2, $3)",
                        "public." + tx_.quote_name(sequence), value, is_called);
    } catch (const pqxx::sql_error& e) {
        throw RestoreRefused("the database refused the backup's position of sequence " + sequence,
                             e.what());
    }
}

// Compares the file's migrations with this schema's. An older backup passes: with 1, 2 and 3 here,
// a file with 1 and 2 is fine, but one with 1, 2 and 4 is refused and 4 is named. The public
// ledger still holds this database's own rows because the file's were staged.
void RestoreLoad::check_ledger() {
    if (!loaded_.count(std::string(kLedger)))
        throw RestoreRefused(
            "the backup holds no schema_migrations rows: it is not a backup of an Ostrel "
            "database");
    const auto newer = tx_.exec("SELECT name FROM " + staged(std::string(kLedger)) +
                                " WHERE name NOT IN (SELECT name FROM public.schema_migrations)"
                                " ORDER BY name LIMIT 1");
    if (!newer.empty())
        throw RestoreRefused(
            "the backup was taken by a newer Ostrel: one of its migrations is unknown here",
            newer[0][0].as<std::string>());
}

// Compares the CA root of the file with the one begin() read, before any staged row is merged. A
// file without a root counts as different and is reported as missing.
void RestoreLoad::check_installation() {
    if (!root_fingerprint_ || checks_.accept_other_installation) return;
    std::optional<std::string> theirs;
    if (loaded_.count("ca_keystore")) {
        const auto r =
            tx_.exec("SELECT fingerprint FROM " + staged("ca_keystore") + " WHERE id = 'root'");
        if (!r.empty() && !r[0][0].is_null()) theirs = r[0][0].as<std::string>();
    }
    if (theirs == root_fingerprint_) return;
    throw refused("other_installation",
                  "This backup was taken by another installation: its CA root is " +
                      theirs.value_or("missing") + ", this Ostrel's is " + *root_fingerprint_ +
                      ". Confirm with accept_other_installation to restore it anyway");
}

void RestoreLoad::keep_history_of_existing_files() {
    // A row the file brings for a file gone since (pruned after the dump)
    // would list a backup nobody can restore.
    const auto rows =
        tx_.exec("SELECT r.id, r.file_path FROM " + staged("backup_history") +
                 " r WHERE r.status = 'completed' AND r.file_path <> '' AND NOT EXISTS"
                 " (SELECT 1 FROM public.backup_history h WHERE h.id = r.id)");
    for (const auto& row : rows) {
        struct stat st {};
        const auto path = row[1].as<std::string>();
        // Only a regular file that can be found keeps its row. A folder, or a path this process
        // cannot reach, counts as gone.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
        // Deletes from the staging table only; rows of the current history are not touched.
        tx_.exec_params("DELETE FROM " + staged("backup_history") + " WHERE id = $1",
                        row[0].as<std::string>());
    }
}

void RestoreLoad::merge_kept() {
    if (loaded_.count("backup_history")) keep_history_of_existing_files();
    // Also true when the file has no CA keystore rows or this database has no root yet, in which
    // case the file's CA material is taken. It is false only when check_installation() was told to
    // accept another installation.
    const bool same_installation = [&] {
        if (!loaded_.count("ca_keystore")) return true;
        const auto r =
            tx_.exec("SELECT fingerprint FROM " + staged("ca_keystore") + " WHERE id = 'root'");
        std::optional<std::string> theirs;
        if (!r.empty() && !r[0][0].is_null()) theirs = r[0][0].as<std::string>();
        return !root_fingerprint_ || theirs == root_fingerprint_;
    }();
    // Certificates before their revocations (the foreign key). The current
    // configuration row wins whole: it names this machine's folder, hook and
    // passphrase.
    for (const char* t : {"audit_log", "activity_events", "backup_history", "ca_certs",
                          "ca_revocations", "ca_keystore", "ca_intermediate_versions"}) {
        const std::string table = t;
        // A table the file did not bring has an empty staging table, so there is nothing to merge.
        if (!loaded_.count(table) || !tables_.count(table)) continue;
        // Another installation's CA material is no key of this one's.
        if (!same_installation && (table == "ca_keystore" || table == "ca_intermediate_versions"))
            continue;
        // Both sides name their columns, so the copy does not depend on column order and leaves
        // out generated columns, which cannot be inserted.
        std::string cols;
        for (const auto& c : tables_.at(table).columns)
            cols += (cols.empty() ? "" : ", ") + tx_.quote_name(c);
        // On any key clash the current row wins: if both sides hold id 7 and only the file holds
        // id 9, the current 7 stays and 9 is added.
        tx_.exec("INSERT INTO public." + tx_.quote_name(table) + " (" + cols + ") SELECT " + cols +
                 " FROM " + staged(table) + " ON CONFLICT DO NOTHING");
    }
    // Removes what the file brought first, then puts back the rows begin() saved. A setting that
    // was not there before the restore is not there after it either.
    tx_.exec("DELETE FROM public.ostrel_settings WHERE key = ANY(" +
             tx_.quote(store_support::text_array(kProgramSettings)) + "::text[])");
    // SELECT * fits because keep_settings was made from this same table, with the same columns in
    // the same order.
    tx_.exec("INSERT INTO public.ostrel_settings SELECT * FROM pg_temp.keep_settings");
}

// Compares the file's accounts with the current ones and either reports the differences or applies
// them, as take_file_accounts says. Tokens and approvals follow the same switch. Accounts that
// exist only in the current database stay, unless the file claims their user name.
void RestoreLoad::merge_access() {
    if (loaded_.count("users")) {
        const std::string differs(kAccountDiffers);
        const auto rows = tx_.exec(
            "SELECT f.id, f.username, f.role, c.id IS NULL, c.username, c.role,"
            " c.id IS NOT NULL AND c.password_hash IS DISTINCT FROM f.password_hash"
            " FROM " +
            staged("users") + " f LEFT JOIN public.users c ON c.id = f.id WHERE " + differs +
            " ORDER BY f.username, f.id");
        std::vector<RestoreOutcome::Account> accounts;
        for (const auto& row : rows) {
            RestoreOutcome::Account a;
            a.username = row[1].as<std::string>();
            a.role = row[2].as<std::string>();
            // True when no current account has this id. The current name and role are NULL then,
            // so they may be read only in the other branch.
            if (row[3].as<bool>()) {
                a.change = "added with the role " + a.role;
            } else {
                std::vector<std::string> parts;
                const auto was_name = row[4].as<std::string>();
                const auto was_role = row[5].as<std::string>();
                if (was_name != a.username)
                    parts.push_back("user name " + was_name + " -> " + a.username);
                if (was_role != a.role) parts.push_back("role " + was_role + " -> " + a.role);
                if (row[6].as<bool>()) parts.push_back("password changed");
                // Joins the changes into one text, for example "role viewer -> admin, password
                // changed".
                for (const auto& p : parts) a.change += (a.change.empty() ? "" : ", ") + p;
            }
            accounts.push_back(std::move(a));
        }
        if (!checks_.take_file_accounts) {
            // Nothing is written in this case; the list only tells the operator which accounts
            // differ.
            outcome_.accounts_left_out = std::move(accounts);
        } else if (!accounts.empty()) {
            // The file's account replaces the current one of its id or its
            // user name; the replaced account's sessions end with it.
            tx_.exec(
                "CREATE TEMP TABLE restore_account_changes ON COMMIT DROP AS SELECT f.id,"
                " f.username FROM " +
                staged("users") + " f LEFT JOIN public.users c ON c.id = f.id WHERE " + differs);
            // Matches by id or by name because both could clash. If the file has id 5 as ana while
            // the database has id 5 as bob and id 8 as ana, both current rows are removed and one
            // is added.
            const std::string replaced =
                "(SELECT u.id FROM public.users u JOIN pg_temp.restore_account_changes r"
                " ON r.id = u.id OR r.username = u.username)";
            // The foreign keys are dropped at this point, so deleting a user cascades to nothing
            // and its sessions must be removed by hand. It has to come first, since the subquery
            // finds the ids in the users table.
            tx_.exec("DELETE FROM public.sessions WHERE user_id IN " + replaced);
            tx_.exec("DELETE FROM public.users WHERE id IN " + replaced);
            std::string cols;
            for (const auto& c : tables_.at("users").columns)
                cols += (cols.empty() ? "" : ", ") + tx_.quote_name(c);
            // Takes the ids from the saved list, as running the comparison again after the delete
            // would give another answer.
            tx_.exec("INSERT INTO public.users (" + cols + ") SELECT " + cols + " FROM " +
                     staged("users") +
                     " WHERE id IN (SELECT id FROM pg_temp.restore_account_changes)");
            // The audit action is chosen by the first word of the change text, so that word and
            // this test must be altered together. The list is moved into the outcome only after
            // this loop.
            for (const auto& a : accounts)
                db::audit::insert_audit(tx_,
                                        a.change.starts_with("added") ? "restore_account_added"
                                                                      : "restore_account_changed",
                                        checks_.actor, a.username, a.change);
            outcome_.accounts_taken = std::move(accounts);
        }
    }
    // Tokens and approvals the current database holds win whole: a
    // revocation or a consumption since the dump stays.
    if (!checks_.take_file_accounts) return;
    for (const char* t : {"mcp_tokens", "approval_requests"}) {
        const std::string table = t;
        if (!loaded_.count(table) || !tables_.count(table)) continue;
        std::string cols;
        for (const auto& c : tables_.at(table).columns)
            cols += (cols.empty() ? "" : ", ") + tx_.quote_name(c);
        tx_.exec("INSERT INTO public." + tx_.quote_name(table) + " (" + cols + ") SELECT " + cols +
                 " FROM " + staged(table) + " ON CONFLICT DO NOTHING");
    }
}

// The commands table is replaced by the file, so each pending row found here came from it. Running
// this before the rows were loaded would close nothing.
void RestoreLoad::close_file_commands() {
    // Nothing the file holds is sent to a Vesko: what it had not delivered
    // is closed, for the operator to send again if still wanted.
    const auto rows = tx_.exec(
        "UPDATE public.commands SET status = 'expired', completed_at = canonical_now(),"
        " result = 'closed by a restore: the backup held it undelivered'"
        " WHERE status = 'pending' RETURNING id::text, agent_id::text, command");
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        outcome_.commands_closed.push_back(
            {row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>()});
        ids.push_back(row[0].as<std::string>());
    }
    // UPDATE returns its rows in no promised order, so they are sorted to give the outcome and the
    // audit text a fixed one.
    std::sort(outcome_.commands_closed.begin(), outcome_.commands_closed.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    if (ids.empty()) return;
    // The last 36 characters of the status are compared with the command ids, 36 being the length
    // of a UUID as text. A status ending in _queued: and such an id becomes _expired: with the
    // same id. The escaped underscore keeps LIKE from taking it as a wildcard.
    tx_.exec_params(
        "UPDATE public.servings SET last_command_status = regexp_replace(last_command_status,"
        " '_queued:', '_expired:'), updated_at = canonical_now()"
        " WHERE last_command_status LIKE '%\\_queued:%' AND right(last_command_status, 36) ="
        " ANY($1::text[])",
        store_support::text_array(ids));
    std::string detail;
    for (const auto& c : outcome_.commands_closed)
        detail += (detail.empty() ? "" : "; ") + c.command + " " + c.id + " to agent " + c.agent_id;
    // The detail is cut because a backup can hold any number of pending commands; the outcome
    // still lists them all.
    db::audit::insert_audit(tx_, "restore_commands_closed", checks_.actor, std::nullopt,
                            detail.substr(0, 60000));
}

// Reapplies revocations to the observations the file has just replaced. It must run after
// merge_kept(), so that certificates and revocations the file added are counted along with the
// current ones.
void RestoreLoad::mark_revocations() {
    // What was revoked stays revoked on every certificate it names: the
    // marks the observations carried, and every revocation the CA keeps.
    tx_.exec(
        "UPDATE public.certificate_observations o SET revoked = true, revoked_at = k.revoked_at,"
        " revoke_reason = k.revoke_reason FROM pg_temp.keep_marks k"
        " WHERE o.identity_key = k.identity_key AND NOT o.revoked");
    const auto revoked = tx_.exec(
        "SELECT cert_pem, COALESCE(revoked_at, ''), COALESCE(revoke_reason, 'unspecified')"
        " FROM public.ca_certs WHERE revoked <> 0 OR serial IN"
        " (SELECT cert_serial FROM public.ca_revocations)");
    // Observations are found by fingerprint, so the hash is computed from the stored PEM. A row
    // whose text holds no readable certificate is passed over and does not stop the restore.
    for (const auto& row : revoked) {
        const auto fp = pem_sha256(row[0].as<std::string>());
        if (!fp) continue;
        db::certificates::mark_fingerprint_revoked(tx_, "sha256:" + *fp, row[1].as<std::string>(),
                                                   row[2].as<std::string>());
    }
}

// The two checks come first, so a wrong file is refused before anything is merged. Revocations
// follow the merges whose rows they read. Whether fingerprints need folding is asked of the file's
// ledger, because the public one describes this schema and not the age of the loaded rows.
void RestoreLoad::finish() {
    check_ledger();
    check_installation();
    merge_kept();
    merge_access();
    close_file_commands();
    mark_revocations();
    // A backup taken before fingerprints had one form brings its spellings back.
    if (tx_.exec("SELECT 1 FROM " + staged(std::string(kLedger)) +
                 " WHERE name = '231_fingerprints_one_form.sql'")
            .empty())
        tx_.exec("SELECT public.fold_certificate_fingerprints()");
    for (const auto& fk : foreign_keys_) {
        try {
            // Adding the constraint makes the database check every row now in the table, merged
            // and loaded alike. This is where a row that points to nothing is found, and why all
            // merges have to be done by now.
            tx_.exec("ALTER TABLE " + fk.table + " ADD CONSTRAINT " + tx_.quote_name(fk.name) +
                     " " + fk.definition);
        } catch (const pqxx::sql_error& e) {
            throw RestoreRefused(
                "the backup's rows of table " + fk.table + " break its foreign key " + fk.name,
                e.what());
        }
    }
    // Comes last, so that neither the load nor the merges and repairs above fire these triggers.
    for (const auto& t : enabled_triggers_)
        tx_.exec("ALTER TABLE " + t.table + " ENABLE TRIGGER " + tx_.quote_name(t.name));
}

}  // namespace db::backup

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
