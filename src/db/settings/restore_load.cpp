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
#include "db/base/store_support.hpp"
#include "db/certificates/certificates.hpp"

namespace db::backup {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::backup";
constexpr std::string_view kLedger = "schema_migrations";

// Tables whose current rows stay, the file's rows added where they are new
// (what was written since the dump, and the CA's own material).
const std::set<std::string>& kept_tables() {
    static const std::set<std::string> kept = {
        "audit_log",         "activity_events", "backup_history", "backup_config",
        "ca_certs",          "ca_revocations",  "ca_keystore",    "ca_intermediate_versions",
        std::string(kLedger)};
    return kept;
}
// Settings that name a program to run: never taken from a file.
const std::vector<std::string> kProgramSettings = {"notification_hook"};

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
    const auto e = pem.find(kEnd, b);
    if (e == std::string::npos) return std::nullopt;
    std::string body;
    for (char c : std::string_view(pem).substr(b + kBegin.size(), e - b - kBegin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    const auto der = core::base64_decode(body);
    if (!der) return std::nullopt;
    const auto digest = crypto::sha256(crypto::ByteView(der->data(), der->size()));
    return core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace

RestoreLoad::RestoreLoad(pqxx::work& tx, const RestoreChecks& checks) : tx_(tx), checks_(checks) {}

RestoreLoad::~RestoreLoad() = default;

std::string RestoreLoad::staged(const std::string& table) const {
    return "pg_temp." + tx_.quote_name("restore_" + table);
}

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
            auto& t = tables_[name];
            if (!row[2].is_null()) t.columns.push_back(row[2].as<std::string>());
        }
    }
    if (!tables_.count(std::string(kLedger)))
        throw core::Error("the database has no schema_migrations ledger");
    std::string all;
    for (const auto& [name, t] : tables_) all += (all.empty() ? "" : ", ") + tx_.quote_name(name);
    tx_.exec("LOCK TABLE " + all + " IN ACCESS EXCLUSIVE MODE");

    const auto root = tx_.exec("SELECT fingerprint FROM public.ca_keystore WHERE id = 'root'");
    if (!root.empty() && !root[0][0].is_null()) root_fingerprint_ = root[0][0].as<std::string>();

    // Set aside what the replaced tables must give back.
    tx_.exec(
        "CREATE TEMP TABLE keep_settings ON COMMIT DROP AS SELECT * FROM public.ostrel_settings"
        " WHERE key = ANY(" +
        tx_.quote(store_support::text_array(kProgramSettings)) + "::text[])");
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
    for (const auto& t : enabled_triggers_)
        tx_.exec("ALTER TABLE " + t.table + " DISABLE TRIGGER " + tx_.quote_name(t.name));

    std::string replaced;
    for (const auto& [name, t] : tables_) {
        if (kept_tables().count(name)) {
            tx_.exec("CREATE TEMP TABLE " + tx_.quote_name("restore_" + name) + " (LIKE public." +
                     tx_.quote_name(name) + ") ON COMMIT DROP");
        } else {
            replaced += (replaced.empty() ? "" : ", ") + ("public." + tx_.quote_name(name));
        }
    }
    if (!replaced.empty()) tx_.exec("TRUNCATE TABLE " + replaced);
}

void RestoreLoad::copy_begin(const std::string& file_table,
                             const std::vector<std::string>& columns) {
    // A backup of an earlier build holds the stored envelopes under the
    // name their view has now; the table under it has the same columns.
    const std::string table = file_table == "acceptance_policies" && !tables_.count(file_table)
                                  ? std::string("acceptance_policy_envelopes")
                                  : file_table;
    const auto it = tables_.find(table);
    if (it == tables_.end())
        throw core::Error("the backup holds rows of table " + table +
                          ", which this Ostrel's schema lacks (a backup of a newer version?)");
    if (!loaded_.insert(table).second)
        throw core::Error("the backup holds the rows of table " + table + " twice");
    std::vector<std::string> quoted;
    for (const auto& c : columns) {
        if (std::find(it->second.columns.begin(), it->second.columns.end(), c) ==
            it->second.columns.end())
            throw core::Error("the backup holds column " + c + " of table " + table +
                              ", which this Ostrel's schema lacks (a backup of a newer version?)");
        quoted.push_back(tx_.quote_name(c));
    }
    const std::string target =
        kept_tables().count(table) ? staged(table) : "public." + tx_.quote_name(table);
    writer_ = std::make_unique<pqxx::tablewriter>(tx_, target, quoted.begin(), quoted.end());
}

void RestoreLoad::copy_line(std::string_view line) {
    writer_->write_raw_line(std::string(line));
}

void RestoreLoad::copy_end() {
    writer_->complete();
    writer_.reset();
}

void RestoreLoad::sequence_value(const std::string& sequence, std::int64_t value, bool is_called) {
    if (!sequences_.count(sequence)) {
        logging::warn(kTarget, "restore: a sequence this schema lacks was left out",
                      {{"sequence", sequence}});
        return;
    }
    tx_.exec_params("SELECT pg_catalog.setval($1::regclass, $2, $3)",
                    "public." + tx_.quote_name(sequence), value, is_called);
}

void RestoreLoad::check_ledger() {
    if (!loaded_.count(std::string(kLedger)))
        throw core::Error(
            "the backup holds no schema_migrations rows: it is not a backup of an Ostrel "
            "database");
    const auto newer = tx_.exec("SELECT name FROM " + staged(std::string(kLedger)) +
                                " WHERE name NOT IN (SELECT name FROM public.schema_migrations)"
                                " ORDER BY name LIMIT 1");
    if (!newer.empty())
        throw core::Error("the backup was taken by a newer Ostrel: its migration " +
                          newer[0][0].as<std::string>() + " is unknown here");
}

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

void RestoreLoad::check_operator() {
    if (!checks_.operator_id || checks_.accept_raised_operator) return;
    // The operator's own account as the file has it: by id, or by the name
    // they would sign in with.
    const auto r = tx_.exec_params(
        "SELECT username, role FROM public.users WHERE (id = $1 OR username = $2)"
        " AND NOT (role = ANY($3::text[])) ORDER BY username LIMIT 1",
        *checks_.operator_id, checks_.operator_username.value_or(""),
        store_support::text_array(checks_.roles_within));
    if (r.empty()) return;
    throw refused("raises_operator",
                  "This backup gives your account " + r[0][0].as<std::string>() + " the role " +
                      r[0][1].as<std::string>() +
                      ", beyond your current one. Confirm with accept_raised_operator to restore "
                      "it anyway");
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
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
        tx_.exec_params("DELETE FROM " + staged("backup_history") + " WHERE id = $1",
                        row[0].as<std::string>());
    }
}

void RestoreLoad::merge_kept() {
    if (loaded_.count("backup_history")) keep_history_of_existing_files();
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
        if (!loaded_.count(table) || !tables_.count(table)) continue;
        // Another installation's CA material is no key of this one's.
        if (!same_installation && (table == "ca_keystore" || table == "ca_intermediate_versions"))
            continue;
        std::string cols;
        for (const auto& c : tables_.at(table).columns)
            cols += (cols.empty() ? "" : ", ") + tx_.quote_name(c);
        tx_.exec("INSERT INTO public." + tx_.quote_name(table) + " (" + cols + ") SELECT " + cols +
                 " FROM " + staged(table) + " ON CONFLICT DO NOTHING");
    }
    tx_.exec("DELETE FROM public.ostrel_settings WHERE key = ANY(" +
             tx_.quote(store_support::text_array(kProgramSettings)) + "::text[])");
    tx_.exec("INSERT INTO public.ostrel_settings SELECT * FROM pg_temp.keep_settings");
}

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
    for (const auto& row : revoked) {
        const auto fp = pem_sha256(row[0].as<std::string>());
        if (!fp) continue;
        db::certificates::mark_fingerprint_revoked(tx_, "sha256:" + *fp, row[1].as<std::string>(),
                                                   row[2].as<std::string>());
    }
}

void RestoreLoad::finish() {
    check_ledger();
    check_installation();
    check_operator();
    merge_kept();
    mark_revocations();
    for (const auto& fk : foreign_keys_)
        tx_.exec("ALTER TABLE " + fk.table + " ADD CONSTRAINT " + tx_.quote_name(fk.name) + " " +
                 fk.definition);
    for (const auto& t : enabled_triggers_)
        tx_.exec("ALTER TABLE " + t.table + " ENABLE TRIGGER " + tx_.quote_name(t.name));
}

}  // namespace db::backup

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
