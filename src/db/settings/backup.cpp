#include "db/settings/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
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
#include "db/base/row.hpp"
#include "db/base/url.hpp"

extern char** environ;

namespace db::backup {
namespace {

namespace envelope = crypto::backup_envelope;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "korvane_ostrel::backup";
// A dump or a restore of a large database takes long, but never forever.
constexpr std::chrono::hours kToolTimeout{6};

// What a restore must not take back: the backup history and the last
// result (they describe files that exist now), every audit row and every
// revocation (with the certificate it revokes). Copied aside before the
// dump's script runs and merged back after it, in its transaction; a table
// missing on either side is skipped.
constexpr std::string_view kKeepBeforeRestore = R"SQL(
DO $keep$
DECLARE
  t text;
  cols text;
BEGIN
  FOREACH t IN ARRAY ARRAY['audit_log', 'backup_history', 'backup_config', 'ca_certs',
                           'ca_revocations'] LOOP
    CONTINUE WHEN to_regclass('public.' || t) IS NULL;
    -- Domain columns held as their base type: the script drops the domains.
    SELECT string_agg(format('%I::%s AS %I', a.attname,
                             format_type(CASE WHEN ty.typtype = 'd' THEN ty.typbasetype
                                              ELSE a.atttypid END, NULL),
                             a.attname), ', ' ORDER BY a.attnum) INTO cols
      FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type ty ON ty.oid = a.atttypid
     WHERE a.attrelid = to_regclass('public.' || t) AND a.attnum > 0 AND NOT a.attisdropped;
    EXECUTE format('CREATE TEMP TABLE %I ON COMMIT DROP AS SELECT %s FROM public.%I %s',
                   'keep_' || t, cols, t,
                   CASE t
                     WHEN 'backup_config' THEN 'WHERE id = 1'
                     WHEN 'ca_certs' THEN 'WHERE revoked <> 0' ||
                       CASE WHEN to_regclass('public.ca_revocations') IS NOT NULL
                            THEN ' OR serial IN (SELECT cert_serial FROM public.ca_revocations)'
                            ELSE '' END
                     ELSE '' END);
  END LOOP;
END
$keep$;
)SQL";

constexpr std::string_view kKeepAfterRestore = R"SQL(
DO $keep$
DECLARE
  t text;
  cols text;
BEGIN
  -- Certificates before their revocations (the foreign key).
  FOREACH t IN ARRAY ARRAY['audit_log', 'backup_history', 'ca_certs', 'ca_revocations'] LOOP
    CONTINUE WHEN to_regclass('pg_temp.keep_' || t) IS NULL
               OR to_regclass('public.' || t) IS NULL;
    SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) INTO cols
      FROM pg_catalog.pg_attribute a
      JOIN pg_catalog.pg_attribute k
        ON k.attrelid = to_regclass('pg_temp.keep_' || t) AND k.attname = a.attname
       AND k.attnum > 0 AND NOT k.attisdropped
     WHERE a.attrelid = to_regclass('public.' || t) AND a.attnum > 0 AND NOT a.attisdropped;
    EXECUTE format('INSERT INTO public.%I (%s) SELECT %s FROM pg_temp.%I ON CONFLICT DO NOTHING',
                   t, cols, cols, 'keep_' || t);
  END LOOP;
  IF to_regclass('pg_temp.keep_ca_certs') IS NOT NULL
     AND to_regclass('public.ca_certs') IS NOT NULL THEN
    UPDATE public.ca_certs c
       SET revoked = k.revoked, revoked_at = k.revoked_at, revoke_reason = k.revoke_reason
      FROM pg_temp.keep_ca_certs k
     WHERE c.serial = k.serial AND k.revoked <> 0 AND c.revoked = 0;
  END IF;
  IF to_regclass('pg_temp.keep_backup_config') IS NOT NULL
     AND to_regclass('public.backup_config') IS NOT NULL THEN
    UPDATE public.backup_config c
       SET last_backup_at = k.last_backup_at, last_backup_path = k.last_backup_path,
           last_backup_error = k.last_backup_error
      FROM pg_temp.keep_backup_config k
     WHERE c.id = 1;
  END IF;
END
$keep$;
)SQL";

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw errno_error(errno).with_context("open backup file");
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw errno_error(errno).with_context("open backup file");
    if (!S_ISREG(st.st_mode))
        throw core::bad_request("the backup path is not a regular file: " + path);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw errno_error(errno).with_context("open backup file");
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
    return ec == std::errc() && *end == '\0' && n > 0 ? n : kDefault;
}

// Counts what a restore stages and refuses to go beyond the limit.
class StagedBudget {
  public:
    explicit StagedBudget(std::uint64_t limit) : limit_(limit) {}
    void take(std::size_t n) {
        used_ += n;
        if (used_ > limit_)
            throw core::Error("the backup expands beyond the restore staging limit of " +
                              std::to_string(limit_) +
                              " bytes (KORVANE_RESTORE_MAX_STAGED_BYTES)");
    }

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

class BudgetedWriter final : public envelope::Writer {
  public:
    BudgetedWriter(envelope::Writer& inner, StagedBudget& budget) : inner_(inner), budget_(budget) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        budget_.take(size);
        inner_.write(data, size);
    }
    void flush() override { inner_.flush(); }

  private:
    envelope::Writer& inner_;
    StagedBudget& budget_;
};

// Creates `path` exclusively (no symlink followed, nothing replaced).
Fd create_new(const std::string& path, mode_t mode, std::string_view context) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw errno_error(errno).with_context(std::string(context));
    return Fd(fd);
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string utc_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// "exit status: N" or "signal: N".
std::string describe_exit(const core::ProcessResult& r) {
    if (r.timed_out) return "a time-out (killed)";
    if (r.exit_code) return "exit status: " + std::to_string(*r.exit_code);
    if (r.signal) return "signal: " + std::to_string(*r.signal);
    return "an unknown status";
}

std::string stderr_text(const core::ProcessResult& r) {
    return core::to_valid_utf8(r.err);
}

bool starts_with_gzip_magic(int fd) {
    std::array<std::uint8_t, 2> magic{};
    std::size_t got = 0;
    while (got < magic.size()) {
        const ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw errno_error(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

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
        refuse_existing_output(output);
        throw;
    }
}

std::vector<std::string> split_path_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(':', start), text.size());
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void fsync_quietly(int fd) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
}

// Runs `fn` and turns an envelope failure into "<prefix>: <text>".
template <class F>
void envelope_step(std::string_view prefix, F&& fn) {
    try {
        fn();
    } catch (const core::Error& e) {
        throw core::Error(e.root()).with_context(std::string(prefix));
    }
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The YYYYMMDD_HHMMSS stamp of a backup file name (without the ".sql.enc"
// and the prefix's separator), or nothing when `stem` has no such ending.
std::optional<std::string_view> stamp_of(std::string_view stem) {
    constexpr std::size_t kStamp = 15;  // YYYYMMDD_HHMMSS
    if (stem.size() < kStamp + 2) return std::nullopt;
    const auto stamp = stem.substr(stem.size() - kStamp);
    if (!all_digits(stamp.substr(0, 8)) || stamp[8] != '_' || !all_digits(stamp.substr(9)))
        return std::nullopt;
    return stamp;
}

// What a run writes before its file is complete.
bool is_partial_backup_name(std::string_view name) {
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
        for (const auto& part : path) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw errno_error(errno);
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw errno_error(errno);
    if (!S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
    if ((st.st_mode & 077) == 0) return;
    // A backup folder of ours left open by an earlier version is closed. A
    // folder that holds anything else (a shared one such as /tmp, a home)
    // keeps its mode: the files in it are private all the same.
    bool only_backups = st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX);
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

// Copies a dump to `out`, leaving out the dump's own \restrict line and the
// \unrestrict lines of its key: the restore runs the script under a key of
// its own, which any backslash command of the file then meets.
class RestrictPairFilter {
  public:
    explicit RestrictPairFilter(int out) : out_(out) {}

    void feed(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            if (!holding_ && at_line_start_ && data[i] != '\\') {
                at_line_start_ = false;
            } else if (at_line_start_ && data[i] == '\\') {
                holding_ = true;
                at_line_start_ = false;
            }
            if (holding_) {
                const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
                const std::size_t end = nl ? std::size_t(nl - data) + 1 : n;
                line_.append(data + i, end - i);
                i = end;
                if (nl) {
                    finish_line();
                } else if (line_.size() > kMaxHeld) {
                    write(line_);  // far too long for either line: pass it on
                    line_.clear();
                    holding_ = false;
                }
                continue;
            }
            const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
            const std::size_t end = nl ? std::size_t(nl - data) + 1 : n;
            write(std::string_view(data + i, end - i));
            if (nl) at_line_start_ = true;
            i = end;
        }
    }

    void finish() {
        if (holding_) finish_line();
    }

  private:
    static constexpr std::size_t kMaxHeld = 4096;

    void finish_line() {
        holding_ = false;
        at_line_start_ = true;
        std::string_view text(line_);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        bool drop = false;
        if (!key_ && text.starts_with("\\restrict ")) {
            key_ = std::string(text.substr(10));
            drop = true;
        } else if (key_ && text == "\\unrestrict " + *key_) {
            drop = true;
        }
        if (!drop) write(line_);
        line_.clear();
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(out_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw errno_error(errno).with_context("write decompressed payload");
            bytes.remove_prefix(std::size_t(n));
        }
    }

    int out_;
    bool at_line_start_ = true;
    bool holding_ = false;
    std::string line_;
    std::optional<std::string> key_;
};

}  // namespace

bool is_backup_file_name(std::string_view name) {
    if (!ends_with(name, kSuffix)) return false;
    const auto stem = name.substr(0, name.size() - kSuffix.size());
    if (!stamp_of(stem)) return false;
    const auto prefix = stem.substr(0, stem.size() - 16);
    const char sep = stem[stem.size() - 16];
    return (sep == '-' || sep == '_') && !prefix.empty() &&
           std::all_of(prefix.begin(), prefix.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

bool is_in_backup_dir(const std::string& path, const std::string& backup_dir) {
    const fs::path p(path);
    if (!is_backup_file_name(p.filename().string())) return false;
    if (path == backup_dir + "/" + p.filename().string()) return true;
    std::error_code a, b;
    const auto parent = fs::weakly_canonical(p.parent_path().empty() ? "." : p.parent_path(), a);
    const auto dir = fs::weakly_canonical(backup_dir, b);
    return !a && !b && parent == dir;
}

std::optional<std::string> BackupConfig::decrypt_passphrase(std::string_view ca_passphrase) const {
    if (!passphrase_enc) return std::nullopt;
    auto blob = core::hex_decode(*passphrase_enc);
    if (!blob) return std::nullopt;
    try {
        auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                               crypto::view(kPassphraseLabel), *blob);
        std::string text(plain.begin(), plain.end());
        crypto::wipe(plain);
        if (!core::is_valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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
            try {
                c.retention_keep_count = row["retention_keep_count"].as<std::int32_t>();
            } catch (const std::exception&) {
                c.retention_keep_count = 7;
            }
            return c;
        });
    });
}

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

std::string encrypt_passphrase(std::string_view passphrase, std::string_view ca_passphrase) {
    try {
        return core::hex_encode(crypto::encrypt_aes256gcm(
            crypto::view(ca_passphrase), crypto::view(kPassphraseLabel), crypto::view(passphrase)));
    } catch (const std::exception& e) {
        throw core::Error(std::string("AES-256-GCM encryption should not fail: ") + e.what());
    }
}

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
        std::erase_if(inv.env, [](const auto& v) { return v.first == "PGPASSWORD"; });
        inv.env.emplace_back("PGPASSWORD", *split.password);
    }
    return inv;
}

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

BackupFile execute_backup(const std::string& database_url, const std::string& backup_dir,
                          std::string_view passphrase, const std::optional<std::string>& label,
                          const ToolSearch& search) {
    core::with_context("create backup directory", [&] { make_private_dir(backup_dir); });
    const std::string name = backup_name(label, utc_stamp());
    const std::string path = backup_dir + "/" + name + std::string(kSuffix);
    const std::string partial = path + std::string(kPartialSuffix);
    const std::string pg_dump = resolve_tool("pg_dump", search).value_or("pg_dump");
    const auto client = client_invocation(database_url);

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
                    seal_error = e.root();
                }
            });
        if (seal_error) throw core::Error(*seal_error).with_context("encryption failed");
        if (!results[0].succeeded())
            throw core::Error("pg_dump failed: " +
                              redact_url_secrets(stderr_text(results[0]), database_url));
        if (!results[1].succeeded()) throw core::Error("gzip failed: " + stderr_text(results[1]));
        fsync_quietly(out.get());
        // The final name appears only for a complete file, and never replaces one.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            if (e == EEXIST) throw core::Error("backup file " + path + " already exists");
            throw errno_error(e).with_context("rename backup file into place");
        }
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
    const auto size =
        core::with_context("read backup file size", [&] { return fs::file_size(path); });
    return {path, size};
}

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
        core::with_context("delete pruned backup row", [&] {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params("DELETE FROM backup_history WHERE id = $1", id);
            });
        });
        pruned.push_back(path);
    }
    // Failed attempts age out with the backups: none older than the oldest kept.
    core::with_context("delete aged failed backup rows", [&] {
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

std::vector<std::string> sweep_unregistered_backups(Pool& pool, const std::string& backup_dir,
                                                    std::int32_t max_age_days) {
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
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw core::Error(ec.message()).with_context("read backup directory");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
        const std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name)) continue;
        const std::string path = backup_dir + "/" + name;
        if (registered.count(path)) continue;
        struct stat st {};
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
    if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
    if (!stale_partials.empty())
        logging::info(
            kTarget, "removed stale partial backup files of interrupted runs",
            {{"removed", static_cast<std::uint64_t>(stale_partials.size())},
             {"older_than_hours",
              static_cast<std::int64_t>(
                  std::chrono::duration_cast<std::chrono::hours>(kStalePartialAge).count())},
             {"dir", backup_dir}});

    auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [&](const Candidate& a, const Candidate& b) { return later(a.mtime, b.mtime); });
    const auto cutoff_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    std::vector<std::string> removed;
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
        const std::string t(
            *stamp_of(std::string_view(name).substr(0, name.size() - kSuffix.size())));
        const std::string at = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" +
                               t.substr(9, 2) + ":" + t.substr(11, 2) + ":" + t.substr(13, 2) +
                               ".000000+00:00";
        if (!core::parse_rfc3339(at)) continue;
        const std::string path = backup_dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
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
    if (ec) throw core::Error(ec.message()).with_context("scan backup directory");
    if (!added.empty())
        logging::info(kTarget, "registered backup files found in the backup folder",
                      {{"count", static_cast<std::uint64_t>(added.size())}, {"dir", backup_dir}});
    return added;
}

StagingDir::StagingDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    path_ = (fs::path(base) / ("korvane-restore-" + core::new_uuid_v4())).string();
    if (::mkdir(path_.c_str(), 0700) != 0)
        throw errno_error(errno).with_context("create restore staging directory");
    if (::chmod(path_.c_str(), 0700) != 0) {
        const int e = errno;
        ::rmdir(path_.c_str());
        throw errno_error(e).with_context("restrict restore staging directory");
    }
}

StagingDir::~StagingDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void execute_restore(const std::string& database_url, const std::string& backup_path,
                     std::string_view passphrase, const ToolSearch& search) {
    Fd backup = open_backup(backup_path);
    StagingDir staging;
    const std::string gz = staging.path() + "/restore.sql.gz";
    const std::string sql = staging.path() + "/restore.sql";
    StagedBudget budget(staged_limit());
    {
        Fd out = create_new(gz, 0600, "create staging file");
        envelope_step("decryption failed", [&] {
            envelope::FdReader reader(backup.get());
            envelope::FdWriter file(out.get());
            BudgetedWriter writer(file, budget);
            envelope::decrypt_stream(passphrase, reader, writer);
        });
    }
    {
        Fd in = open_read(gz, "open decrypted payload");
        bool gzip = false;
        try {
            gzip = starts_with_gzip_magic(in.get());
        } catch (const std::exception&) {
        }
        if (!gzip) throw core::Error("decrypted payload is not gzip; the backup is corrupt");
    }
    {
        Fd out = create_new(sql, 0600, "create decompressed payload");
        core::PipelineOptions options;
        options.timeout = kToolTimeout;
        std::optional<core::Error> filter_error;
        const auto results = core::with_context("gzip decompression failed", [&] {
            return core::run_pipeline(
                {{{"gzip", "-d", "-c", gz}, {}, "start gzip"}}, options, [&](int gzip_out) {
                    RestrictPairFilter filter(out.get());
                    std::array<char, 65536> buf{};
                    try {
                        for (;;) {
                            const ssize_t n = ::read(gzip_out, buf.data(), buf.size());
                            if (n < 0 && errno == EINTR) continue;
                            if (n < 0) throw errno_error(errno).with_context("read gzip output");
                            if (n == 0) break;
                            // Within the staging limit, or refused.
                            budget.take(std::size_t(n));
                            filter.feed(buf.data(), std::size_t(n));
                        }
                        filter.finish();
                    } catch (const core::Error& e) {
                        filter_error = e;
                    }
                });
        });
        if (filter_error) throw *filter_error;
        if (!results[0].succeeded())
            throw core::Error("decompression failed: gzip exited with " +
                              describe_exit(results[0]));
    }
    {
        Fd in = open_read(sql, "open payload for validation");
        std::array<char, 8192> head{};
        ssize_t n = 0;
        do {
            n = ::read(in.get(), head.data(), head.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw errno_error(errno).with_context("read payload head");
        const std::string text = core::to_valid_utf8(std::string_view(head.data(), std::size_t(n)));
        bool looks_like_sql = false;
        for (const char* marker :
             {"CREATE TABLE", "INSERT INTO", "DROP TABLE", "PostgreSQL database dump"}) {
            looks_like_sql = looks_like_sql || text.find(marker) != std::string::npos;
        }
        if (!looks_like_sql) {
            remove_quietly(sql);
            throw core::Error("decrypted file does not look like a valid SQL backup");
        }
    }
    const std::string psql = resolve_tool("psql", search).value_or("psql");
    const auto client = client_invocation(database_url);
    core::ProcessOptions options;
    options.env = client.env;
    options.timeout = kToolTimeout;
    // The file may hold SQL and nothing else: no .psqlrc, and the session is
    // restricted under a key the file cannot know before its first line, so
    // any backslash command in it (\! and the like) fails the restore.
    const std::string key = core::hex_encode(crypto::random_bytes(24));
    // One transaction: a failing statement must not leave the database half
    // restored (the dump's DROP statements run first), and what is kept from
    // the current database is put back in the same transaction.
    const auto r = core::with_context("psql restore failed - is postgresql-client installed?", [&] {
        return core::run_process(
            {psql, "--no-psqlrc", client.url, "--set", "ON_ERROR_STOP=1", "--single-transaction",
             "-c", "\\restrict " + key, "-c", std::string(kKeepBeforeRestore), "-f", sql, "-c",
             std::string(kKeepAfterRestore)},
            options);
    });
    if (!r.succeeded()) {
        throw core::Error("restore failed: psql exited with " + describe_exit(r) + ": " +
                          redact_url_secrets(stderr_text(r), database_url));
    }
}

void encrypt_gzip_file_to_envelope(const std::string& input, const std::string& output,
                                   std::string_view passphrase) {
    refuse_existing_output(output);
    {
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
