// Backup envelope throughput against OpenSSL's own AES-256-GCM figure, the
// per-file key derivation, peak memory of a backup of a few hundred MB, and
// the scan retention delete over a million rows. Run by hand in a Release
// build; the last two need KORVANE_TEST_PG_ADMIN_URL.
//
//   bench_backup --benchmark_filter='Seal|Open|DeriveKey'
//   bench_backup --benchmark_filter=BackupPeakRss   (alone: peak RSS is per process)
//   bench_backup --benchmark_filter=PruneScans
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/process.hpp"
#include "crypto/backup_envelope.hpp"
#include "db/settings/backup.hpp"
#include "db/settings/retention.hpp"
#include "support/database.hpp"

namespace {

namespace env = crypto::backup_envelope;
// 256 MiB, or 268,435,456 bytes, per iteration.
constexpr std::size_t kPayload = 256u << 20;

// A payload of kPayload bytes without holding it.
class PatternReader final : public env::Reader {
  public:
    explicit PatternReader(std::size_t size) : left_(size) {}
    // Gives out at most what is left: a request larger than the remainder gets a short count, and
    // every later call returns 0.
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        const std::size_t n = std::min(size, left_);
        std::memset(data, 0x5a, n);
        left_ -= n;
        return n;
    }

  private:
    std::size_t left_;
};

// Keeps a reference, not a copy, so the bytes must outlive the reader and stay unchanged while it
// reads. The position only moves forward; a second pass over the same data needs a new reader.
class MemReader final : public env::Reader {
  public:
    explicit MemReader(const crypto::Bytes& b) : b_(b) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        const std::size_t n = std::min(size, b_.size() - pos_);
        std::memcpy(data, b_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const crypto::Bytes& b_;
    std::size_t pos_ = 0;
};

// Discards the data and only counts it, so the cost of storing output stays out of the
// measurement.
class NullWriter final : public env::Writer {
  public:
    void write(const std::uint8_t*, std::size_t size) override { written += size; }
    void flush() override {}
    std::size_t written = 0;
};

// Collects the output in memory; BM_Open uses it to hold one sealed envelope for all its
// iterations.
class MemWriter final : public env::Writer {
  public:
    void write(const std::uint8_t* data, std::size_t size) override {
        out.insert(out.end(), data, data + size);
    }
    void flush() override {}
    crypto::Bytes out;
};

// OpenSSL's single-core AES-256-GCM figure for 16 KiB blocks, in bytes/s.
double openssl_gcm_bytes_per_second() {
    core::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    const auto r = core::run_process(
        {"openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "3", "-bytes", "16384"}, o);
    std::istringstream in(r.out);
    std::string line;
    double best = 0;
    while (std::getline(in, line)) {
        // Keeps only lines that begin with the cipher's name, in either spelling; rfind with
        // position 0 is a starts-with test. Progress and version lines fall through.
        if (line.rfind("AES-256-GCM", 0) != 0 && line.rfind("aes-256-gcm", 0) != 0) continue;
        std::istringstream words(line);
        std::string w, last;
        while (words >> w) last = w;
        // openssl speed prints thousands of bytes per second with a trailing k, and with a single
        // block size the last word is the figure. "5000000.00k" becomes 5000000 * 1000, or 5e9
        // bytes/s; stod stops at the k. Without a matching line the result stays 0.
        if (!last.empty() && last.back() == 'k') best = std::stod(last) * 1000;
    }
    return best;
}

void report_ratio(benchmark::State& st, double bytes_per_second) {
    // Measured once per process, on the first call. The callers get here after their loops, so the
    // seconds spent in openssl are not in their timings.
    static const double reference = openssl_gcm_bytes_per_second();
    st.counters["openssl_MBps"] = reference / 1e6;
    // A reference of 0 means openssl gave no usable figure; the ratio is then left out rather than
    // divided by zero. Sealing at 4e9 against a reference of 5e9 reports 0.8.
    if (reference > 0) st.counters["ratio_to_openssl"] = bytes_per_second / reference;
}

void BM_Seal(benchmark::State& st) {
    double seconds = 0;
    for (auto _ : st) {
        PatternReader r(kPayload);
        NullWriter w;
        // A clock of its own around the call, because report_ratio needs a rate inside the
        // function, before the library has worked out its own.
        const auto t0 = std::chrono::steady_clock::now();
        env::encrypt_stream_with_chunk_size("bench passphrase", r, w, env::kChunkSize);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(w.written);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPayload));
    report_ratio(st, double(st.iterations() * kPayload) / seconds);
}

void BM_Open(benchmark::State& st) {
    // Sealed once, ahead of the loop and with the passphrase the loop opens it with. The whole
    // envelope stays in memory, which raises the process's peak RSS for good.
    MemWriter sealed;
    {
        PatternReader r(kPayload);
        env::encrypt_stream_with_chunk_size("bench passphrase", r, sealed, env::kChunkSize);
    }
    double seconds = 0;
    for (auto _ : st) {
        MemReader r(sealed.out);
        NullWriter w;
        const auto t0 = std::chrono::steady_clock::now();
        env::decrypt_stream("bench passphrase", r, w);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(w.written);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPayload));
    report_ratio(st, double(st.iterations() * kPayload) / seconds);
}

void BM_DeriveKey(benchmark::State& st) {
    const crypto::Bytes salt(16, 7);
    for (auto _ : st) benchmark::DoNotOptimize(env::derive_key("bench passphrase", salt));
}

// The high-water mark of this process, which never falls again. RUSAGE_SELF leaves child processes
// out, so the dump tool's memory is not counted. Linux reports it in KiB.
long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A stand-in pg_dump writing 300 MB of incompressible bytes, so the envelope
// carries all of it; the server's own peak memory is what counts.
void BM_BackupPeakRss(benchmark::State& st) {
    const auto dir = std::filesystem::temp_directory_path() / "korvane-bench-backup";
    std::filesystem::create_directories(dir / "tools");
    const auto tool = dir / "tools" / "pg_dump";
    { std::ofstream(tool) << "#!/bin/sh\nhead -c 300000000 /dev/urandom\n"; }
    // The stream above is closed by its own braces first: Linux refuses to execute a file that is
    // still open for writing.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // Taken before the first backup. If an earlier benchmark in the same process has already
    // pushed the peak higher, the difference below shrinks or becomes 0.
    const long idle = max_rss_kib();
    for (auto _ : st) {
        const auto file = db::backup::execute_backup("postgresql://bench@127.0.0.1:1/none",
                                                     (dir / "out").string(), "bench passphrase",
                                                     std::nullopt, {{(dir / "tools").string()}});
        st.counters["file_MB"] = double(file.size) / 1e6;
        // Each backup is deleted once its size is noted, so repeated iterations do not fill the
        // temporary directory.
        std::filesystem::remove(file.path);
    }
    st.counters["idle_rss_MiB"] = double(idle) / 1024;
    // KiB to MiB: a peak 65,536 KiB above idle is reported as 64.
    st.counters["peak_over_idle_MiB"] = double(max_rss_kib() - idle) / 1024;
    std::filesystem::remove_all(dir);
}

void BM_PruneScans(benchmark::State& st) {
    if (!testsupport::database_available()) {
        st.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return;
    }
    testsupport::TestDatabase db;
    auto& pool = *db.pool();
    for (auto _ : st) {
        // Rebuilding a million rows takes far longer to set up than is of interest here, so it
        // happens with the timer stopped.
        st.PauseTiming();
        pool.autocommit([](pqxx::nontransaction& tx) {
            // Every iteration inserts the same ids, so rows that the last prune kept have to go
            // first.
            tx.exec("TRUNCATE scans CASCADE");
            // 1000 hosts x 1000 scans, all past the age cap; every tenth carries cert_info.
            tx.exec(
                "INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, "
                "vantage) SELECT 's' || h || '-' || i, 't' || h, 'tls', CASE WHEN i % 10 = 0 "
                "THEN '{}' END, to_char(now() - make_interval(days => 40, mins => i), "
                "'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', 'h' || h || '.example', 'internal' "
                "FROM generate_series(1, 1000) h, generate_series(1, 1000) i");
            // Gives the planner statistics for the new rows; without them it could choose the
            // delete's plan from those of an empty table.
            tx.exec("ANALYZE scans");
        });
        st.ResumeTiming();
        st.counters["deleted"] = double(db::retention::prune_scans(pool, 20, 30));
    }
}

// The iteration count is fixed because each pass moves 256 MiB and the library would otherwise
// look for a count itself.
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The delete runs in the database server, so only wall-clock time shows its cost; this process's
// CPU time would be close to nothing.
BENCHMARK(BM_PruneScans)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
