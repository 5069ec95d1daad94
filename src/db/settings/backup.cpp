/*
 * Makes, restores, prunes and registers encrypted database backups, and keeps their settings in
 * row 1 of backup_config. A backup streams pg_dump through gzip into the envelope cipher and gets
 * its final name once complete; a restore runs the other way, from envelope through zlib into a
 * DumpReader that feeds a RestoreLoad inside one transaction. File names link the parts:
 * backup_name builds them, and pruning, sweeping and registering go by the same pattern.
 * execute_backup writes no history row; record_backup does, and register_found_backups adds rows
 * for unlabelled files that have none.
 */
#include "db/settings/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/backup_envelope.hpp"
#include "crypto/primitives.hpp"
#include "db/base/migrate.hpp"
#include "db/base/row.hpp"
#include "db/base/url.hpp"
#include "db/settings/dump_reader.hpp"
#include "db/settings/restore_load.hpp"

extern char** environ;

namespace db::backup {
namespace {

namespace envelope = crypto::backup_envelope;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "korvane_ostrel::backup";
// A dump or a restore of a large database takes long, but never forever.
constexpr std::chrono::hours kToolTimeout{6};

// Owns one file descriptor and closes it once. A move leaves -1 behind, so the moved-from object
// closes nothing; copying is deleted because two owners would close the same number, which by then
// may belong to another file.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Takes errno as an argument, because a later library call may overwrite the global value.
core::Error errno_error(int e) {
    return core::Error(std::strerror(e));
}

Fd open_read(const std::string& path, std::string_view context) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errno_error(errno).with_context(std::string(context));
    return Fd(fd);
}

// Opens a backup to read: a regular file only. Opened without blocking, so
// a FIFO (which would wait for a writer) is refused, not waited on.
Fd open_backup(const std::string& path) {
    const auto failed = [](int e) {
        return RestoreRefused(std::string("open backup file: ") + errno_error(e).what());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw failed(errno);
    Fd file(fd);
    // Checked on the open descriptor, not on the path, so the file examined is the file that gets
    // read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failed(errno);
    if (!S_ISREG(st.st_mode))
        throw RestoreRefused("the backup path is not a regular file: " + path);
    // O_NONBLOCK was needed for the open alone; it is cleared, with the other flags kept, so later
    // reads block normally.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw failed(errno);
    return file;
}

// How much a restore may stage (decrypted and decompressed payload
// together): KORVANE_RESTORE_MAX_STAGED_BYTES, 8 GiB when unset or unreadable.
std::uint64_t staged_limit() {
    constexpr std::uint64_t kDefault = 8ULL << 30;
    const char* v = std::getenv("KORVANE_RESTORE_MAX_STAGED_BYTES");
    if (!v || !*v) return kDefault;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
    // The whole text must be a positive decimal number: 1000 is taken, while 0, 10GB, -5 and a
    // value past 64 bits fall back to the default.
    return ec == std::errc() && *end == '\0' && n > 0 ? n : kDefault;
}

// Counts what a restore stages and refuses to go beyond the limit.
class StagedBudget {
  public:
    explicit StagedBudget(std::uint64_t limit) : limit_(limit) {}
    // Tested after adding, so reaching the limit exactly is allowed. With a limit of 100, takes of
    // 60 and 40 pass and a further 1 is refused.
    void take(std::size_t n) {
        used_ += n;
        if (used_ > limit_)
            throw RestoreRefused("the backup expands beyond the restore staging limit of " +
                                 std::to_string(limit_) +
                                 " bytes (KORVANE_RESTORE_MAX_STAGED_BYTES)");
    }

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// Creates `path` exclusively (no symlink followed, nothing replaced).
Fd create_new(const std::string& path, mode_t mode, std::string_view context) {
    // O_EXCL makes the existence test and the creation one step: a taken name, even a dangling
    // symlink, fails with EEXIST.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw errno_error(errno).with_context(std::string(context));
    return Fd(fd);
}

// Serves cleanup paths, where a failed removal must not replace the error already being reported.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Fifteen characters in UTC, such as 20250102_030405; stamp_of and register_found_backups rely on
// these positions. The stamp resolves to seconds, so two runs with the same label within one
// second want the same name, and the exclusive create or the final rename fails one of them.
std::string utc_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// stat follows symlinks, so a link to an executable counts. A directory does not, though it may
// carry the execute bit too.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string stderr_text(const core::ProcessResult& r) {
    return core::to_valid_utf8(r.err);
}

// lstat looks at the name itself, so a dangling symlink also counts as an existing output. This
// early check gives a clear message before work starts; the exclusive open in create_output is the
// binding one.
void refuse_existing_output(const std::string& output) {
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0)
        throw core::Error("output " + output + " already exists");
}

// The exclusive create closes the gap between the check and the open.
Fd create_output(const std::string& output, mode_t mode) {
    try {
        return create_new(output, mode, "create output");
    } catch (const core::Error&) {
        // The create has failed: if the name is taken, this throws the clearer message, otherwise
        // the original error goes on.
        refuse_existing_output(output);
        throw;
    }
}

std::vector<std::string> split_path_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes text.size(), so empty entries survive: /a::/b gives /a, an empty entry
    // and /b, and a trailing colon gives a last empty entry. ToolSearch::defaults drops the empty
    // ones.
    while (start <= text.size()) {
        const auto end = std::min(text.find(':', start), text.size());
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void fsync_quietly(int fd) {
    // A signal may interrupt the sync, in which case it is repeated.
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
}

// Runs `fn` and turns an envelope failure into "<prefix>: <text>".
template <class F>
void envelope_step(std::string_view prefix, F&& fn) {
    try {
        fn();
    } catch (const core::Error& e) {
        // Built anew from the root text, so contexts added deeper down are dropped and the message
        // carries the one prefix.
        throw core::Error(e.root()).with_context(std::string(prefix));
    }
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty text passes, so the length has to be checked first, as stamp_of does.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The YYYYMMDD_HHMMSS stamp of a backup file name (without the ".sql.enc"
// and the prefix's separator), or nothing when `stem` has no such ending.
std::optional<std::string_view> stamp_of(std::string_view stem) {
    constexpr std::size_t kStamp = 15;  // YYYYMMDD_HHMMSS
    // Stamp, separator and at least one prefix character: the shortest stem has 17 characters, as
    // in a-20250102_030405.
    if (stem.size() < kStamp + 2) return std::nullopt;
    const auto stamp = stem.substr(stem.size() - kStamp);
    // Digits are checked, not the calendar: 20259999_000000 passes here, and
    // register_found_backups parses the time itself.
    if (!all_digits(stamp.substr(0, 8)) || stamp[8] != '_' || !all_digits(stamp.substr(9)))
        return std::nullopt;
    return stamp;
}

// What a run writes before its file is complete.
bool is_partial_backup_name(std::string_view name) {
    // What precedes the partial suffix must itself be a full backup name, so other files with that
    // suffix are not taken for ours.
    return ends_with(name, kPartialSuffix) &&
           is_backup_file_name(name.substr(0, name.size() - kPartialSuffix.size()));
}

// A backup directory we make is private: only the server's user may list it.
void make_private_dir(const std::string& dir) {
    std::error_code ec;
    const fs::path path(dir);
    if (!fs::exists(path, ec)) {
        // Each missing level is made 0700 (the umask may only narrow it).
        fs::path partial;
        // mkdir reports EEXIST for levels that are already there, including the root of an
        // absolute path, and the walk goes on.
        for (const auto& part : path) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw errno_error(errno);
        }
    }
    // Runs for new and old folders alike and follows symlinks; a path that exists but is no
    // directory is refused with ENOTDIR.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw errno_error(errno);
    if (!S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
    // 077 covers the group and other bits: mode 0700 returns here, 0750 goes on.
    if ((st.st_mode & 077) == 0) return;
    // A backup folder of ours left open by an earlier version is closed. A
    // folder that holds anything else (a shared one such as /tmp, a home)
    // keeps its mode: the files in it are private all the same.
    bool only_backups = st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX);
    // One foreign name stops the loop and clears the flag. An empty folder of ours keeps the flag
    // and is set to 0700; a listing error sets ec, which leaves the mode alone.
    for (fs::directory_iterator it(path, ec); only_backups && !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        only_backups = is_backup_file_name(name) || is_partial_backup_name(name);
    }
    if (only_backups && !ec) {
        if (::chmod(dir.c_str(), 0700) != 0) throw errno_error(errno);
        return;
    }
    logging::warn(kTarget, "backup folder is open to other users; its backup files are not",
                  {{"dir", dir}});
}

}  // namespace

// Accepts prefix, separator, stamp and suffix as backup_name composes them, for example
// nightly-20250102_030405.sql.enc. Pruning and sweeping delete by this test, so loosening it
// widens what they may remove, and a label character allowed in backup_name must be allowed here
// as well.
bool is_backup_file_name(std::string_view name) {
    if (!ends_with(name, kSuffix)) return false;
    const auto stem = name.substr(0, name.size() - kSuffix.size());
    if (!stamp_of(stem)) return false;
    // stamp_of has ensured at least 17 characters, so these positions exist: the last 15 are the
    // stamp, the one before them is the separator and the rest is the prefix.
    const auto prefix = stem.substr(0, stem.size() - 16);
    const char sep = stem[stem.size() - 16];
    return (sep == '-' || sep == '_') && !prefix.empty() &&
           std::all_of(prefix.begin(), prefix.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

// Tests the name, then the folder. The text comparison settles the usual spelling without touching
// the disk; otherwise both folders are resolved, so a symlinked or dotted spelling of the same
// folder matches. The file's own name is not resolved, and a failure to resolve counts as outside.
bool is_in_backup_dir(const std::string& path, const std::string& backup_dir) {
    const fs::path p(path);
    if (!is_backup_file_name(p.filename().string())) return false;
    if (path == backup_dir + "/" + p.filename().string()) return true;
    std::error_code a, b;
    const auto parent = fs::weakly_canonical(p.parent_path().empty() ? "." : p.parent_path(), a);
    const auto dir = fs::weakly_canonical(backup_dir, b);
    return !a && !b && parent == dir;
}

// Undoes the hex, then the AES-256-GCM sealing under the CA passphrase. Nothing is returned when
// no passphrase is stored, the hex is malformed, the decryption fails (another CA passphrase,
// altered bytes) or the result is not UTF-8, so a caller cannot tell these cases apart.
std::optional<std::string> BackupConfig::decrypt_passphrase(std::string_view ca_passphrase) const {
    if (!passphrase_enc) return std::nullopt;
    auto blob = core::hex_decode(*passphrase_enc);
    if (!blob) return std::nullopt;
    try {
        auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                               crypto::view(kPassphraseLabel), *blob);
        std::string text(plain.begin(), plain.end());
        // The text is a copy, so the plaintext buffer can be wiped before returning.
        crypto::wipe(plain);
        if (!core::is_valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the single settings row. A missing row is an error, not a set of defaults: update_config
// only updates, so it could not store anything either.
BackupConfig get_config(Pool& pool) {
    return core::with_context("get_backup_config", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            const auto r = tx.exec("SELECT * FROM backup_config WHERE id = 1");
            if (r.empty()) throw core::Error("backup_config row 1 is missing");
            const auto row = r[0];
            BackupConfig c;
            c.backup_dir = row["backup_dir"].as<std::string>();
            c.schedule_enabled = row["schedule_enabled"].as<bool>();
            c.schedule_interval_hours = row["schedule_interval_hours"].as<std::int32_t>();
            c.passphrase_enc = opt_text(row["passphrase_enc"]);
            c.last_backup_at = opt_text(row["last_backup_at"]);
            c.last_backup_path = opt_text(row["last_backup_path"]);
            c.last_backup_error = opt_text(row["last_backup_error"]);
            c.post_backup_hook = opt_text(row["post_backup_hook"]);
            // A keep count that is missing, NULL or not a number gives 7, while the same problem
            // in backup_dir or the schedule fields fails the whole read.
            try {
                c.retention_keep_count = row["retention_keep_count"].as<std::int32_t>();
            } catch (const std::exception&) {
                c.retention_keep_count = 7;
            }
            return c;
        });
    });
}

// Without a sealed passphrase the stored one stays as it is, which takes a statement without that
// column; the hook then moves from $6 to $5. An absent hook is written as NULL and so clears the
// stored one. The passphrase must already have gone through encrypt_passphrase.
void update_config(Pool& pool, const std::string& backup_dir, bool schedule_enabled,
                   std::int32_t interval_hours, std::int32_t keep_count,
                   const std::optional<std::string>& sealed_passphrase,
                   const std::optional<std::string>& post_backup_hook) {
    core::with_context("update_backup_config", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            if (sealed_passphrase) {
                tx.exec_params(
                    "UPDATE backup_config SET backup_dir = $1, schedule_enabled = $2, "
                    "schedule_interval_hours = $3, retention_keep_count = $4, "
                    "passphrase_enc = $5, post_backup_hook = $6, updated_at = " +
                        std::string(kDatabaseNow) + " WHERE id = 1",
                    backup_dir, schedule_enabled, interval_hours, keep_count, *sealed_passphrase,
                    post_backup_hook);
            } else {
                tx.exec_params(
                    "UPDATE backup_config SET backup_dir = $1, schedule_enabled = $2, "
                    "schedule_interval_hours = $3, retention_keep_count = $4, "
                    "post_backup_hook = $5, updated_at = " +
                        std::string(kDatabaseNow) + " WHERE id = 1",
                    backup_dir, schedule_enabled, interval_hours, keep_count, post_backup_hook);
            }
        });
    });
}

// Counterpart of BackupConfig::decrypt_passphrase: both use the same label and CA passphrase, and
// that method decodes the hex made here.
std::string encrypt_passphrase(std::string_view passphrase, std::string_view ca_passphrase) {
    try {
        return core::hex_encode(crypto::encrypt_aes256gcm(
            crypto::view(ca_passphrase), crypto::view(kPassphraseLabel), crypto::view(passphrase)));
    } catch (const std::exception& e) {
        throw core::Error(std::string("AES-256-GCM encryption should not fail: ") + e.what());
    }
}

// The PATH entries come first and in their own order, so a tool found through PATH wins over one
// in the fixed folders appended after them.
ToolSearch ToolSearch::defaults() {
    ToolSearch s;
    if (const char* path = std::getenv("PATH")) {
        for (const auto& dir : split_path_list(path)) {
            // A relative entry would search the working directory.
            if (!dir.empty() && dir.front() == '/') s.dirs.push_back(dir);
        }
    }
    for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/Cellar/libpq/18.1/bin",
                            "/usr/local/bin", "/usr/bin"}) {
        s.dirs.emplace_back(dir);
    }
    return s;
}

// Returns the first match in search order. A name with a slash is refused, since joined to a
// folder it could lead out of it, as ../x would.
std::optional<std::string> resolve_tool(std::string_view name, const ToolSearch& search) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& dir : search.dirs) {
        const std::string candidate = dir + "/" + std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> missing_backup_tools(const ToolSearch& search) {
    std::vector<std::string> missing;
    for (const char* tool : {"pg_dump", "psql"}) {
        if (!resolve_tool(tool, search)) missing.emplace_back(tool);
    }
    return missing;
}

// Splits the password off the URL, because command line arguments can show up in the process list,
// and hands it over as PGPASSWORD. Of the server's own environment, HOME and the variables
// starting with PG are passed on: libpq reads settings such as PGSSLMODE from them and looks for
// its default files under HOME.
ClientInvocation client_invocation(const std::string& database_url) {
    auto split = split_url_password(database_url);
    ClientInvocation inv{std::move(split.url), {}};
    for (char** e = environ; e && *e; ++e) {
        std::string_view var(*e);
        const auto eq = var.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = var.substr(0, eq);
        if (name == "HOME" || name.rfind("PG", 0) == 0)
            inv.env.emplace_back(std::string(name), std::string(var.substr(eq + 1)));
    }
    if (split.password) {
        // The URL's password replaces an inherited PGPASSWORD; without this the list would hold
        // two entries of that name. A URL without a password keeps the inherited one.
        std::erase_if(inv.env, [](const auto& v) { return v.first == "PGPASSWORD"; });
        inv.env.emplace_back("PGPASSWORD", *split.password);
    }
    return inv;
}

// No label gives korvane_backup_20250102_030405, the form register_found_backups looks for; the
// label nightly gives nightly-20250102_030405. The allowed characters contain no slash or dot, so
// a label cannot change the folder or the suffix.
std::string backup_name(const std::optional<std::string>& label, const std::string& stamp) {
    if (!label) return "korvane_backup_" + stamp;
    const bool ok = !label->empty() && std::all_of(label->begin(), label->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (!ok)
        throw core::Error(core::ErrorKind::bad_request,
                          "backup label must be non-empty [A-Za-z0-9_-]");
    return *label + "-" + stamp;
}

// Runs pg_dump and gzip as a pipeline and seals gzip's output into a file under the partial name,
// which is renamed once the sealing and both tools have succeeded. A failure removes the partial
// file; a killed process leaves it for sweep_unregistered_backups. The unsealed dump passes
// through pipes and is not written to disk here.
BackupFile execute_backup(const std::string& database_url, const std::string& backup_dir,
                          std::string_view passphrase, const std::optional<std::string>& label,
                          const ToolSearch& search) {
    core::with_context("create backup directory", [&] { make_private_dir(backup_dir); });
    const std::string name = backup_name(label, utc_stamp());
    const std::string path = backup_dir + "/" + name + std::string(kSuffix);
    const std::string partial = path + std::string(kPartialSuffix);
    // When the search finds nothing the bare name is used, and a failure to start it then carries
    // the install hint given below.
    const std::string pg_dump = resolve_tool("pg_dump", search).value_or("pg_dump");
    const auto client = client_invocation(database_url);

    // Stands before the try block: if the partial name already exists this throws, and the cleanup
    // does not delete a file that another run may be writing.
    Fd out = create_new(partial, 0600, "create backup file");
    try {
        core::PipelineOptions options;
        options.timeout = kToolTimeout;
        std::optional<std::string> seal_error;
        const auto results = core::run_pipeline(
            {
                {{pg_dump, client.url, "--no-owner", "--no-privileges", "--clean", "--if-exists",
                  "-n", "public"},
                 client.env,
                 "pg_dump spawn failed - is postgresql-client installed?"},
                {{"gzip", "-c"}, {}, "gzip spawn failed"},
            },
            options, [&](int gzip_out) {
                envelope::FdReader reader(gzip_out);
                envelope::FdWriter writer(out.get());
                try {
                    envelope::encrypt_stream_with_chunk_size(passphrase, reader, writer,
                                                             envelope::kChunkSize);
                } catch (const core::Error& e) {
                    // Kept aside instead of thrown through the pipeline runner, so that it can be
                    // reported ahead of the tools' results.
                    seal_error = e.root();
                }
            });
        // Checked first because it may be the cause of the others: once sealing stops reading,
        // gzip and pg_dump can fail in turn on a closed pipe.
        if (seal_error) throw core::Error(*seal_error).with_context("encryption failed");
        // pg_dump was given the URL and may quote it, so secrets are redacted from its message;
        // gzip was not given it.
        if (!results[0].succeeded())
            throw core::Error("pg_dump failed: " +
                              redact_url_secrets(stderr_text(results[0]), database_url));
        if (!results[1].succeeded()) throw core::Error("gzip failed: " + stderr_text(results[1]));
        // Synced before the rename, so the final name does not come to stand for data still
        // waiting in memory.
        fsync_quietly(out.get());
        // The final name appears only for a complete file, and never replaces one.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            // Saved at once, because building the messages may change errno.
            const int e = errno;
            if (e == EEXIST) throw core::Error("backup file " + path + " already exists");
            throw errno_error(e).with_context("rename backup file into place");
        }
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
    // By now the file is complete under its final name, so a failure to read its size throws but
    // leaves the backup in place.
    const auto size =
        core::with_context("read backup file size", [&] { return fs::file_size(path); });
    return {path, size};
}

// Adds a history row, then updates the settings row in a separate autocommit statement; if the
// second fails, the history row stays. An error sets last_backup_error and keeps the time and path
// of the last good backup, while a success replaces both and clears the error.
void record_backup(Pool& pool, const std::string& path, std::int64_t size,
                   const std::optional<std::string>& error) {
    const std::string id = core::new_uuid_v4();
    core::with_context("record_backup", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO backup_history (id, file_path, file_size_bytes, status, "
                "error_message, created_at) VALUES ($1, $2, $3, $4, $5, " +
                    std::string(kDatabaseNow) + ")",
                id, path, size, error ? "failed" : "completed", error);
        });
    });
    pool.autocommit([&](pqxx::nontransaction& tx) {
        if (error) {
            tx.exec_params("UPDATE backup_config SET last_backup_error = $1, updated_at = " +
                               std::string(kDatabaseNow) + " WHERE id = 1",
                           *error);
        } else {
            tx.exec_params(
                "UPDATE backup_config SET last_backup_at = " + std::string(kDatabaseNow) +
                    ", last_backup_path = $1, last_backup_error = NULL WHERE id = 1",
                path);
        }
    });
}

// Deletes completed backups beyond the newest keep_count, file first and then row. With 5
// completed rows and a count of 3, OFFSET 3 returns the two oldest. A count of 0 or below is
// raised to 1, so the newest backup survives. Rows with an empty path are neither counted nor
// removed.
std::vector<std::string> prune_backups(Pool& pool, const std::string& backup_dir,
                                       std::int64_t keep_count) {
    keep_count = std::max<std::int64_t>(keep_count, 1);
    const auto rows = core::with_context("select prunable backups", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT id, file_path FROM backup_history WHERE status = "
                "'completed' AND file_path <> '' ORDER BY created_at DESC "
                "OFFSET $1",
                keep_count);
        });
    });
    std::vector<std::string> pruned;
    for (const auto& row : rows) {
        const std::string id = row[0].as<std::string>();
        const std::string path = row[1].as<std::string>();
        // A row may name any path (a restored history, a folder moved since):
        // only a backup file of the backup folder is ever removed.
        if (!is_in_backup_dir(path, backup_dir)) {
            logging::warn(kTarget, "backup prune left a file outside the backup folder",
                          {{"path", path}, {"dir", backup_dir}});
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            logging::warn(kTarget, "backup prune could not remove file",
                          {{"path", path}, {"error", std::string(std::strerror(errno))}});
        }
        // The row goes whether or not the file did, and its path is returned either way. A file of
        // the folder that could not be removed is unregistered from here on, so
        // sweep_unregistered_backups may take it once it is old enough.
        core::with_context("delete pruned backup row", [&] {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params("DELETE FROM backup_history WHERE id = $1", id);
            });
        });
        pruned.push_back(path);
    }
    // Failed attempts age out with the backups: none older than the oldest kept.
    core::with_context("delete aged failed backup rows", [&] {
        // The subquery spans the same newest keep_count backups as the selection above. With no
        // completed backup min() is NULL, the comparison is not true and the failed rows stay.
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "DELETE FROM backup_history WHERE status = 'failed' AND created_at < "
                "(SELECT min(created_at) FROM (SELECT created_at FROM backup_history WHERE "
                "status = 'completed' AND file_path <> '' ORDER BY created_at DESC LIMIT $1) k)",
                keep_count);
        });
    });
    return pruned;
}

// Removes backup files that no history row names and that were last modified more than
// max_age_days ago, plus stale partial files. The newest unregistered backup is kept whatever its
// age. The result lists the removed backups; partial and foreign files show up in the log alone.
std::vector<std::string> sweep_unregistered_backups(Pool& pool, const std::string& backup_dir,
                                                    std::int32_t max_age_days) {
    // At least one day, so a setting of 0 does not make fresh files old enough. The widening comes
    // before the multiplication: 30000 days times 86400 does not fit a signed 32-bit number.
    const auto cutoff = std::chrono::system_clock::now() -
                        std::chrono::seconds(std::int64_t{std::max(max_age_days, 1)} * 86400);
    std::set<std::string> registered;
    core::with_context("select registered backup paths", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            for (const auto& row :
                 tx.exec("SELECT file_path FROM backup_history WHERE file_path <> ''"))
                registered.insert(row[0].as<std::string>());
        });
    });

    struct Candidate {
        struct timespec mtime;
        std::string path;
    };
    std::vector<Candidate> candidates;
    std::vector<std::string> foreign, stale_partials;
    std::error_code ec;
    fs::directory_iterator it(backup_dir, ec);
    // A folder that does not exist yet has nothing to sweep; other errors are reported.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw core::Error(ec.message()).with_context("read backup directory");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name)) continue;
        const std::string path = backup_dir + "/" + name;
        // Paths are compared as text, in the form execute_backup returns: folder, slash, name.
        if (registered.count(path)) continue;
        struct stat st {};
        // lstat keeps symlinks out: neither the link nor what it points at becomes a candidate.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (is_backup_file_name(name)) {
            candidates.push_back({st.st_mtim, path});
        } else if (is_partial_backup_name(name)) {
            // What a killed run left; a younger one may still be written.
            if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) <
                    std::chrono::system_clock::now() - kStalePartialAge &&
                ::unlink(path.c_str()) == 0)
                stale_partials.push_back(path);
        } else if (!ends_with(name, kSuffix)) {
            // An envelope named otherwise was sealed by hand: never removed.
            foreign.push_back(path);
        }
    }
    // On an error increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this check a half-read folder would pass for a complete one, and the wrong file
    // could be kept as the newest.
    if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
    if (!stale_partials.empty())
        logging::info(
            kTarget, "removed stale partial backup files of interrupted runs",
            {{"removed", static_cast<std::uint64_t>(stale_partials.size())},
             {"older_than_hours",
              static_cast<std::int64_t>(
                  std::chrono::duration_cast<std::chrono::hours>(kStalePartialAge).count())},
             {"dir", backup_dir}});

    // Orders newest first, with nanoseconds deciding between files of the same second.
    auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [&](const Candidate& a, const Candidate& b) { return later(a.mtime, b.mtime); });
    const auto cutoff_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    std::vector<std::string> removed;
    // Starts at 1 because index 0 is the newest unregistered file. With a cap of 30 days, ages of
    // 40, 50 and 60 days lose the last two, and ages of 1, 20 and 50 lose just the 50.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const auto mtime_ns = std::int64_t{c.mtime.tv_sec} * 1'000'000'000 + c.mtime.tv_nsec;
        if (mtime_ns >= cutoff_ns) continue;
        if (::unlink(c.path.c_str()) == 0) {
            removed.push_back(c.path);
        } else if (errno != ENOENT) {
            logging::warn(kTarget, "backup sweep could not remove file",
                          {{"path", c.path}, {"error", std::string(std::strerror(errno))}});
        }
    }
    if (!removed.empty())
        logging::info(
            kTarget, "swept unregistered backup files past the age cap",
            {{"removed", static_cast<std::uint64_t>(removed.size())}, {"dir", backup_dir}});
    if (!foreign.empty()) {
        std::string files;
        for (const auto& f : foreign) files += (files.empty() ? "" : ", ") + f;
        logging::warn(kTarget,
                      "backup directory holds files that are not the maintained encrypted format; "
                      "not touched - encrypt or remove them",
                      {{"count", static_cast<std::uint64_t>(foreign.size())},
                       {"files", files},
                       {"dir", backup_dir}});
    }
    return removed;
}

// Gives a history row to unlabelled backup files of the folder that have none. The creation time
// comes from the name: korvane_backup_20250102_030405.sql.enc is recorded as
// 2025-01-02T03:04:05.000000+00:00, since utc_stamp writes UTC. A second run adds nothing for
// paths already recorded.
std::vector<std::string> register_found_backups(Pool& pool, const std::string& backup_dir) {
    constexpr std::string_view kPrefix = "korvane_backup_";
    std::vector<std::string> added;
    std::error_code ec;
    fs::directory_iterator it(backup_dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return added;
    if (ec) throw core::Error(ec.message()).with_context("read backup directory");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
        const std::string name = it->path().filename().string();
        // Labelled files are one-offs that stay unrecorded on purpose.
        if (!name.starts_with(kPrefix) || !is_backup_file_name(name) ||
            name.size() != kPrefix.size() + 15 + kSuffix.size())
            continue;
        // The length test leaves no room between prefix and stamp, so
        // korvane_backup_x-20250102_030405.sql.enc was skipped as labelled. is_backup_file_name
        // has already found a stamp, so the optional holds a value.
        const std::string t(
            *stamp_of(std::string_view(name).substr(0, name.size() - kSuffix.size())));
        const std::string at = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" +
                               t.substr(9, 2) + ":" + t.substr(11, 2) + ":" + t.substr(13, 2) +
                               ".000000+00:00";
        // Skips digits that form no real time, such as month 13.
        if (!core::parse_rfc3339(at)) continue;
        const std::string path = backup_dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Test and insert are one statement, and affected_rows tells the outcomes apart: 1 for a
        // new row, 0 when the path was already known.
        const bool inserted = core::with_context("register backup file", [&] {
            return pool.autocommit([&](pqxx::nontransaction& tx) {
                return tx.exec_params(
                             "INSERT INTO backup_history (id, file_path, file_size_bytes, "
                             "status, created_at) SELECT $1, $2, $3, 'completed', $4 WHERE NOT "
                             "EXISTS (SELECT 1 FROM backup_history WHERE file_path = $2)",
                             core::new_uuid_v4(), path, std::int64_t{st.st_size}, at)
                           .affected_rows() == 1;
            });
        });
        if (inserted) added.push_back(path);
    }
    // As in the sweep, a listing error ends the loop and surfaces here; rows inserted before it
    // stay.
    if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
    if (!added.empty())
        logging::info(kTarget, "registered backup files found in the backup folder",
                      {{"count", static_cast<std::uint64_t>(added.size())}, {"dir", backup_dir}});
    return added;
}

namespace {

constexpr std::string_view kStagingPrefix = "korvane-restore-";

// StagingDir and remove_stale_staging_dirs both take the folder from here and share the prefix; if
// they differed, leftovers would not be found.
std::string staging_base() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Decrypted bytes pass through here on their way to the database: gunzipped
// in memory, the head checked for a dump's markers, the rest read as a dump.
class RestoreStream final : public envelope::Writer {
  public:
    // The reader comes as a function so that it is made on first use, which check_head delays
    // until the payload has passed its test. The budget is held by reference and must outlive the
    // stream.
    RestoreStream(StagedBudget& budget, std::function<DumpReader&()> reader)
        : budget_(budget), reader_(std::move(reader)) {}
    ~RestoreStream() override {
        // inflateEnd is valid only after a successful inflateInit2, which inflating_ records.
        if (inflating_) ::inflateEnd(&z_);
    }

    // Accepts pieces of whatever size the decryption delivers; take, inflate, sql and check_head
    // hand them on in that order.
    void write(const std::uint8_t* data, std::size_t size) override {
        try {
            take(data, size);
        } catch (...) {
            // The envelope words its writer's failures as its own: the
            // caller takes this one back instead.
            failure_ = std::current_exception();
            throw;
        }
    }
    void flush() override {}

    // The end of the payload; throws what went wrong.
    void finish() {
        // Has to run after the last write, as it catches what no single piece can show: a payload
        // shorter than two bytes, or a gzip member without its end.
        if (magic_.size() < 2)
            throw RestoreRefused("decrypted payload is not gzip; the backup is corrupt");
        if (!member_done_ || z_.avail_in != 0)
            throw RestoreRefused("decompression failed: the gzip data ends early");
        // A dump shorter than 8 KiB has been neither examined nor forwarded yet; this does both
        // before the reader is told of the end.
        check_head(true);
        reader_().finish();
    }
    std::exception_ptr failure() const { return failure_; }

  private:
    void take(const std::uint8_t* data, std::size_t size) {
        if (magic_.size() < 2) {
            // The two magic bytes may arrive in separate writes. A first write of the single byte
            // 1f is kept and returns; when 8b follows, both go to zlib first and then the rest of
            // that write.
            while (size > 0 && magic_.size() < 2) {
                magic_.push_back(*data);
                ++data;
                --size;
            }
            if (magic_.size() < 2) return;
            if (magic_[0] != 0x1f || magic_[1] != 0x8b)
                throw RestoreRefused("decrypted payload is not gzip; the backup is corrupt");
            // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, so it also verifies the
            // checksum and length of each member.
            if (::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
                throw core::Error("decompression failed: zlib could not start");
            inflating_ = true;
            inflate(magic_.data(), magic_.size());
        }
        inflate(data, size);
    }

    void inflate(const std::uint8_t* data, std::size_t size) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(size);
        std::array<char, 65536> out{};
        while (z_.avail_in > 0) {
            // Input after a finished member has to start another one; bytes that are no gzip
            // header make the next inflate call fail as corrupt.
            if (member_done_) {
                // gzip -d reads concatenated members as one stream.
                if (::inflateReset(&z_) != Z_OK)
                    throw core::Error("decompression failed: zlib could not restart");
                member_done_ = false;
            }
            // The output window is reused each round: at most 64 KiB are produced and handed on at
            // a time, however strongly the payload was compressed.
            z_.next_out = reinterpret_cast<Bytef*>(out.data());
            z_.avail_out = out.size();
            const int rc = ::inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw RestoreRefused(std::string("decompression failed: ") +
                                     (z_.msg ? z_.msg : "corrupt gzip data"));
            const std::size_t n = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END) member_done_ = true;
            if (n > 0) sql(out.data(), n);
            // No output and no progress means zlib can do nothing more with this input; leaving
            // the loop avoids spinning on it.
            if (rc == Z_BUF_ERROR && n == 0) break;
        }
    }

    void sql(const char* data, std::size_t n) {
        // Within the staging limit, or refused.
        budget_.take(n);
        // Until the head has passed its test the text gathers in head_; afterwards it goes
        // straight to the reader.
        if (head_checked_) {
            reader_().feed(data, n);
            return;
        }
        head_.append(data, n);
        check_head(false);
    }

    // The first 8 KiB must look like a dump before any of it is read as one.
    void check_head(bool at_end) {
        constexpr std::size_t kHead = 8192;
        // The test passes once. In mid-stream it waits for 8192 bytes; at the end it takes what
        // there is, even nothing, which is then refused for lack of a marker.
        if (head_checked_ || (!at_end && head_.size() < kHead)) return;
        // Just the first 8192 bytes are searched, even when the first chunk brought 65536. The cut
        // may split a character, hence the UTF-8 repair on this copy; the reader gets the original
        // bytes.
        const std::string text =
            core::to_valid_utf8(std::string_view(head_).substr(0, std::min(head_.size(), kHead)));
        bool looks_like_sql = false;
        for (const char* marker :
             {"CREATE TABLE", "INSERT INTO", "DROP TABLE", "PostgreSQL database dump"}) {
            looks_like_sql = looks_like_sql || text.find(marker) != std::string::npos;
        }
        if (!looks_like_sql)
            throw RestoreRefused("decrypted file does not look like a valid SQL backup");
        head_checked_ = true;
        // Everything gathered is forwarded, not just the part searched; otherwise the start of the
        // dump would be lost.
        std::string head = std::move(head_);
        head_.clear();
        reader_().feed(head.data(), head.size());
    }

    StagedBudget& budget_;
    std::function<DumpReader&()> reader_;
    std::vector<std::uint8_t> magic_;
    z_stream z_{};
    bool inflating_ = false;
    bool member_done_ = false;
    bool head_checked_ = false;
    std::string head_;
    // The exception that left write, kept with its type so that execute_restore can rethrow it.
    std::exception_ptr failure_;
};

}  // namespace

StagingDir::StagingDir() {
    path_ =
        (fs::path(staging_base()) / (std::string(kStagingPrefix) + core::new_uuid_v4())).string();
    // mkdir fails on an existing name, so the folder is new and empty when this succeeds.
    if (::mkdir(path_.c_str(), 0700) != 0)
        throw errno_error(errno).with_context("create restore staging directory");
    // The umask may have narrowed the mode given to mkdir; chmod sets exactly 0700 whatever the
    // umask is.
    if (::chmod(path_.c_str(), 0700) != 0) {
        const int e = errno;
        ::rmdir(path_.c_str());
        throw errno_error(e).with_context("restrict restore staging directory");
    }
    // Held while the folder lives: a folder nobody holds is a dead one's.
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The kernel drops a flock when the process ends, even by a crash, which is how
    // remove_stale_staging_dirs tells a leftover from a folder in use.
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX | LOCK_NB);
}

StagingDir::~StagingDir() {
    std::error_code ec;
    // Removed before the descriptor is closed, so the lock still keeps remove_stale_staging_dirs
    // in another process off the same tree.
    fs::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Works on a best-effort basis: an unreadable base folder or a leftover that cannot be removed
// gives a shorter list, not an error.
std::vector<std::string> remove_stale_staging_dirs() {
    std::vector<std::string> removed;
    std::error_code ec;
    const std::string base = staging_base();
    fs::directory_iterator it(base, ec);
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kStagingPrefix)) continue;
        const std::string path = base + "/" + name;
        // A candidate must be a real directory owned by this user; a symlink with a matching name
        // is passed over.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // Getting the lock shows that nobody holds the folder, and dir keeps it until the end of
        // this round, so the removal runs under the lock.
        Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // alive
        std::error_code rm;
        fs::remove_all(path, rm);
        if (!rm) removed.push_back(path);
    }
    if (!removed.empty())
        logging::warn(kTarget,
                      "removed staging folders an interrupted restore or installer build left",
                      {{"count", static_cast<std::uint64_t>(removed.size())}, {"dir", base}});
    return removed;
}

// Decrypts, gunzips and loads a backup in one streaming pass. The rows go into a transaction that
// commits after the envelope, the gzip data and the dump have been accepted to the end; an
// exception before that rolls it back. The migrations run earlier and outside that transaction, so
// they stay even when the backup is refused.
RestoreOutcome execute_restore(const std::string& database_url, const std::string& backup_path,
                               std::string_view passphrase, const RestoreChecks& checks) {
    // Opened before connecting, so an unusable path fails without touching the database.
    Fd backup = open_backup(backup_path);
    StagedBudget budget(staged_limit());
    // The rows go in through the server's own connection, into the schema
    // this binary's migrations made (an empty database gets it first).
    auto pool = core::with_context("connect for the restore",
                                   [&] { return Pool::connect(database_url, 1); });
    core::with_context("apply this Ostrel's migrations", [&] { migrate(*pool); });
    RestoreOutcome outcome;
    pool->with_conn([&](pqxx::connection& conn) {
        pqxx::work tx(conn);
        RestoreLoad load(tx, checks);
        std::optional<DumpReader> reader;
        // The database is first touched once the payload looked like a dump.
        RestoreStream stream(budget, [&]() -> DumpReader& {
            // The first call begins the load and creates the reader; later calls return the same
            // one.
            if (!reader) {
                load.begin();
                reader.emplace(load);
            }
            return *reader;
        });
        try {
            envelope::FdReader in(backup.get());
            envelope::decrypt_stream(passphrase, in, stream);
        } catch (const core::Error& e) {
            // When the stream itself threw, its own exception goes on with type and text intact;
            // otherwise the failure lay in the envelope and becomes a refusal.
            if (stream.failure()) std::rethrow_exception(stream.failure());
            throw RestoreRefused("decryption failed: " + e.root());
        } catch (...) {
            if (stream.failure()) std::rethrow_exception(stream.failure());
            throw;
        }
        // The order matters: the stream forwards a short head and ends the reader, which completes
        // what load receives; then load finishes, and the commit comes last.
        stream.finish();
        load.finish();
        tx.commit();
        outcome = load.outcome();
    });
    return outcome;
}

void encrypt_gzip_file_to_envelope(const std::string& input, const std::string& output,
                                   std::string_view passphrase) {
    refuse_existing_output(output);
    {
        // This descriptor serves the magic check alone and closes with the block; the file is
        // opened again below so that the sealing starts at the first byte.
        Fd in = open_read(input, "open input");
        const bool gzip = core::with_context("read input magic", [&] {
            std::array<std::uint8_t, 2> magic{};
            const ssize_t n = ::read(in.get(), magic.data(), magic.size());
            if (n < 0) throw errno_error(errno);
            if (n < 2) throw core::Error("failed to fill whole buffer");
            return magic[0] == 0x1f && magic[1] == 0x8b;
        });
        if (!gzip) throw core::Error("input is not gzip; refusing to envelope it");
    }
    Fd in = open_read(input, "open input");
    Fd out = create_output(output, 0600);
    // create_output stands outside the try block, so the removal below can only hit a file this
    // call created.
    try {
        envelope_step("encryption failed", [&] {
            envelope::FdReader reader(in.get());
            envelope::FdWriter writer(out.get());
            envelope::encrypt_stream_with_chunk_size(passphrase, reader, writer,
                                                     envelope::kChunkSize);
        });
    } catch (...) {
        remove_quietly(output);
        throw;
    }
}

// Reverses encrypt_gzip_file_to_envelope. Bytes are written while decrypting, so an envelope that
// proves bad near its end has already left output; removing it keeps a partial file from passing
// for a whole one. The result is not tested for being gzip.
void decrypt_envelope_to_gzip_file(const std::string& input, const std::string& output,
                                   std::string_view passphrase) {
    refuse_existing_output(output);
    Fd in = open_read(input, "open input");
    Fd out = create_output(output, 0600);
    try {
        envelope_step("decryption failed", [&] {
            envelope::FdReader reader(in.get());
            envelope::FdWriter writer(out.get());
            envelope::decrypt_stream(passphrase, reader, writer);
        });
    } catch (...) {
        remove_quietly(output);
        throw;
    }
}

}  // namespace db::backup
