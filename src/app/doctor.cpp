/*
 * Runs the start-up diagnostics one after another and prints them as a table with a summary.
 * run_doctor collects a row per finding in a local list, and a failed check mostly becomes a row
 * rather than an exception, so later checks still run. A few results are carried forward: the
 * crypto outcome to the posture check, the pool to the migration checks and the direct mTLS flag
 * to the last check. The verdict comes after the table is written, as a thrown core::Error. The
 * container probe is a small pipeline of its own, from docker calls to a finding, which is then
 * graded and worded.
 */
#include "app/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "ca/persistence.hpp"
#include "runtime/config.hpp"
#include "core/error.hpp"
#include "core/overload.hpp"
#include "core/text.hpp"
#include "crypto/bootstrap.hpp"
#include "crypto/installation.hpp"
#include "db/settings/backup.hpp"
#include "db/base/migrate.hpp"
#include "db/base/pool.hpp"
#include "activity/hooks.hpp"
#include "api/spa.hpp"

namespace doctor {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Status is added. The return after it covers a value outside the enumeration and reads as a
// failure.
std::string_view status_text(Status s) {
    switch (s) {
        case Status::Pass:
            return "PASS";
        case Status::Warn:
            return "WARN";
        case Status::Fail:
            return "FAIL";
    }
    return "FAIL";
}

// Widths are minimums counted in bytes: "PASS" at width 6 gains two blanks, while a longer text is
// kept whole and pushes the rest of its row to the right.
std::string pad(std::string_view text, std::size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string lower(std::string s) {
    return core::to_lower(s);
}

}  // namespace

std::string detail(const ContainerExecFinding& finding) {
    // std::visit needs the same return type from each lambda, which is why the plain literals are
    // wrapped in std::string. A finding type added to the variant does not compile until it has a
    // lambda here.
    return std::visit(
        core::Overload{
            [](const NoDocker&) {
                return std::string(
                    "no docker CLI on PATH; container exec is not applicable on this host");
            },
            [](const DaemonUnreachable& f) {
                return "docker CLI present but the daemon did not answer (" + f.error +
                       "); container-exec availability was not assessed. The Ostrel reaches "
                       "PostgreSQL over TCP and does not depend on it";
            },
            [](const NoPostgresContainer&) {
                return std::string(
                    "no running postgres container found; container exec is not applicable");
            },
            [](const ExecWorks& f) { return "docker exec into " + f.container + " works"; },
            [](const ExecFailed& f) {
                return "docker exec into " + f.container + " failed (" + f.error +
                       "). Operator tooling that execs into containers (the DR drill, runbook "
                       "psql access) will fail on this host. This is a Docker daemon fault, not a "
                       "Ostrel fault: the Ostrel reaches PostgreSQL over TCP and is unaffected. "
                       "Fallback: docker run --rm --network host postgres:<major> psql "
                       "<database-url>";
            },
        },
        finding);
}

// A broken exec is a warning because the Ostrel itself does not use it, and the other findings
// pass, an unreachable daemon included. This check can therefore make the doctor fail in strict
// mode only.
Status grade(const ContainerExecFinding& finding) {
    return std::holds_alternative<ExecFailed>(finding) ? Status::Warn : Status::Pass;
}

// Gives either a result or an error text. A docker command that ran and exited non-zero still
// counts as a result, so callers test succeeded() as well. A core::Error, such as one for a
// process that could not be started, becomes the error text; other exceptions pass through.
DockerRun run_docker(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions options;
    options.timeout = kDockerTimeout;
    DockerRun run;
    try {
        auto result = core::run_process(argv, options);
        // On a timeout the result is left unset, so that callers take the error path and do not
        // read partial output as an answer.
        if (result.timed_out) {
            run.error = "timed out after " + std::to_string(kDockerTimeout.count()) + "s";
            return run;
        }
        run.result = std::move(result);
    } catch (const core::Error& e) {
        run.error = e.root();
    }
    return run;
}

// Gives a one-line reason for a failed command. Only the first line of stderr is considered:
// "denied\r\nmore" gives "denied". When that line is blank the exit code is used, then the signal
// number, then a fixed text, so the reason is never empty.
std::string stderr_line(const core::ProcessResult& result) {
    auto text = hooks::utf8_prefix(result.err, result.err.size());
    auto first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    first = core::trim(first);
    if (!first.empty()) return first;
    if (result.exit_code) return "exit status " + std::to_string(*result.exit_code);
    if (result.signal) return "exit status signal " + std::to_string(*result.signal);
    return "exit status unknown";
}

ContainerExecFinding probe_containers() {
    auto ps = run_docker({"ps", "--format", "{{.Names}}"});
    if (!ps.result) {
        // A missing docker binary shows up as a failure to start the process, and its error text
        // is all that tells it from other failures. If the wording of those errors changes, a host
        // without docker is reported as having an unreachable daemon.
        if (ps.error.find("No such file") != std::string::npos ||
            ps.error.find("not found") != std::string::npos)
            return NoDocker{};
        return DaemonUnreachable{ps.error};
    }
    if (!ps.result->succeeded()) return DaemonUnreachable{stderr_line(*ps.result)};
    // The first container whose name contains "postgres" is taken; the image is not looked at, so
    // one named "db" is passed over.
    std::optional<std::string> container;
    const auto out = hooks::utf8_prefix(ps.result->out, ps.result->out.size());
    std::size_t pos = 0;
    // For "web\npostgres-db\n" the first pass reads "web" and moves to offset 4, and the second
    // finds "postgres-db" and ends the loop. At the last line without a newline, end is the size,
    // so pos goes past it and the loop stops.
    while (pos <= out.size() && !container) {
        auto end = std::min(out.find('\n', pos), out.size());
        auto line = core::trim(out.substr(pos, end - pos));
        if (line.find("postgres") != std::string::npos) container = line;
        pos = end + 1;
    }
    if (!container) return NoPostgresContainer{};
    // The command "true" does nothing in the container, so the outcome speaks for exec itself and
    // not for the database.
    auto exec = run_docker({"exec", *container, "true"});
    if (!exec.result) return ExecFailed{*container, exec.error};
    if (exec.result->succeeded()) return ExecWorks{*container};
    return ExecFailed{*container, stderr_line(*exec.result)};
}

// A multi-line detail (database errors carry hints on further lines) folded
// onto its table line: each line trimmed, blank ones dropped, joined by a blank.
static std::string one_line(std::string_view detail) {
    std::string out;
    std::size_t pos = 0;
    // The <= lets an empty detail take one harmless pass. As an example, "failed\n\n  HINT: retry"
    // becomes "failed HINT: retry", which keeps one check on one table line.
    while (pos <= detail.size()) {
        auto end = detail.find('\n', pos);
        if (end == std::string_view::npos) end = detail.size();
        const auto part = core::trim_view(detail.substr(pos, end - pos));
        if (!part.empty()) {
            if (!out.empty()) out += ' ';
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

// The strict flag is only printed here. It changes neither a row's status nor the counts; its
// effect is in run_doctor.
std::string format_report(const std::vector<DoctorCheck>& checks, bool strict) {
    std::string s = "korvane-ostrel doctor\n";
    s += pad("STATUS", 6) + " " + pad("CHECK", 24) + " DETAIL\n";
    int pass = 0, warn = 0, fail = 0;
    for (const auto& c : checks) {
        // The conditional after this row yields one of the three counters itself, not a copy, so
        // the increment lands on the counter for this status.
        s +=
            pad(status_text(c.status), 6) + " " + pad(c.name, 24) + " " + one_line(c.detail) + "\n";
        (c.status == Status::Pass ? pass : c.status == Status::Warn ? warn : fail)++;
    }
    s += "Summary: " + std::to_string(pass) + " pass, " + std::to_string(warn) + " warn, " +
         std::to_string(fail) + " fail (strict=" + (strict ? "true" : "false") + ")\n";
    return s;
}

// Returns normally when nothing failed and, in strict mode, nothing warned; otherwise throws after
// the report has been written. It is not free of side effects: it may create the CA directory,
// writes and removes a probe file there, and migrates the database when apply_migrations is set.
void run_doctor(const cli::Args& args, bool strict, bool apply_migrations, std::ostream& out) {
    std::vector<DoctorCheck> checks;
    auto add = [&](std::string name, Status status, std::string d) {
        checks.push_back({std::move(name), status, std::move(d)});
    };

    // Preparation: environment configuration and the crypto runtime.
    const auto cfg = config::Config::from_env();
    // A crypto failure is kept here and reported at check 9, so that it does not stop the checks
    // before it.
    std::optional<crypto::bootstrap::CryptoRuntime> runtime;
    std::optional<std::string> crypto_error;
    try {
        auto installation = crypto::installation::load_installation(
            args.installation ? std::optional<std::filesystem::path>(*args.installation)
                              : std::nullopt);
        runtime = crypto::bootstrap::bootstrap_crypto(installation);
    } catch (const std::exception& e) {
        crypto_error = e.what();
    }

    // 1. CA passphrase.
    if (!args.ca_passphrase || core::trim_view(*args.ca_passphrase).empty() ||
        *args.ca_passphrase == cli::development_ca_passphrase())
        add("ca_passphrase", Status::Warn,
            "CA passphrase missing or default; set KORVANE_CA_KEY_PASSPHRASE for production");
    else
        add("ca_passphrase", Status::Pass, "KORVANE_CA_KEY_PASSPHRASE provided.");

    // 2. CA directory writable.
    {
        // Takes the error of removing the probe file, which is then ignored: a leftover probe does
        // not turn a writable directory into a failure.
        std::error_code ec;
        std::optional<std::string> create_error;
        try {
            ca::persistence::create_ca_dir(args.ca_dir);
        } catch (const std::exception& e) {
            create_error = e.what();
        }
        if (create_error) {
            add("ca_dir", Status::Fail,
                "failed to create CA directory (" + args.ca_dir + "): " + *create_error);
        } else {
            // The process id keeps two doctors running at once from using the same probe file:
            // process 4242 writes ".doctor-write-probe-4242".
            const auto probe = (std::filesystem::path(args.ca_dir) /
                                (".doctor-write-probe-" + std::to_string(::getpid())))
                                   .string();
            std::FILE* f = std::fopen(probe.c_str(), "wb");
            bool ok = f && std::fwrite("ok", 1, 2, f) == 2;
            const int err = errno;
            // The two bytes may sit in the stdio buffer until fclose, so a full disk can first
            // show there. fclose stands left of the && so that the file is closed even after a
            // failed write.
            if (f) ok = (std::fclose(f) == 0) && ok;
            if (!ok) {
                add("ca_dir", Status::Fail,
                    "CA directory is not writable (" + args.ca_dir + "): " + std::strerror(err));
            } else {
                std::filesystem::remove(probe, ec);
                add("ca_dir", Status::Pass, "CA directory is writable (" + args.ca_dir + ")");
            }
        }
    }

    // 3-6. Database.
    add("database_backend", Status::Pass, "PostgreSQL backend selected");
    // Stays null when the connection fails. The migration checks are then left out of the table,
    // and the connectivity failure stands for them.
    db::PoolPtr pool;
    try {
        // Thrown inside the try so that a missing URL is reported in the same row as a failed
        // connection.
        if (!args.database_url) throw core::Error("DATABASE_URL is not set");
        pool = db::connect(*args.database_url);
        add("database_connectivity", Status::Pass,
            "Connected to " + config::mask_url(*args.database_url));
    } catch (const std::exception& e) {
        add("database_connectivity", Status::Fail, std::string("Failed to connect: ") + e.what());
    }
    if (pool) {
        // Migrating comes before the ledger is read, so the ledger row shows the state afterwards.
        // A failed migration adds its own row and the ledger is still read.
        if (apply_migrations) {
            try {
                db::migrate(*pool);
                add("database_migrations", Status::Pass, "Migrations applied successfully");
            } catch (const std::exception& e) {
                add("database_migrations", Status::Fail,
                    std::string("Migration failed: ") + e.what());
            }
        }
        try {
            auto ledger = db::migration_ledger_status(*pool);
            const auto summary = ledger.summary();
            // One row is added, for the gravest finding: with one mismatched and two pending
            // entries it is the mismatch failure. Pending migrations alone only warn, since the
            // next start applies them.
            if (!ledger.mismatched.empty())
                add("migration_ledger", Status::Fail,
                    summary +
                        "; the Ostrel refuses to start on a checksum mismatch - reconcile the "
                        "ledger row against the shipped file before deploying");
            else if (!ledger.orphaned.empty())
                add("migration_ledger", Status::Fail,
                    summary +
                        "; this binary is older than the database schema - deploy the binary "
                        "that matches it, or restore the matching database backup");
            else if (!ledger.pending.empty())
                add("migration_ledger", Status::Warn,
                    summary +
                        "; applied automatically at Ostrel startup (or run doctor "
                        "--apply-migrations)");
            else
                add("migration_ledger", Status::Pass, summary);
        } catch (const std::exception& e) {
            add("migration_ledger", Status::Fail,
                std::string("failed to read the migration ledger: ") + e.what());
        }
    }

    // 7. TLS client-certificate mode.
    bool direct_mtls = false;
    {
        const auto raw = config::env("KORVANE_TLS_CLIENT_AUTH");
        // An unset variable counts as "none". The comparison ignores case, so "Required" is
        // accepted, while the messages show the value as it was written.
        const auto value = raw.value_or("none");
        const auto mode = lower(value);
        if (mode != "none" && mode != "optional" && mode != "required") {
            add("tls_mode", Status::Fail, "Invalid KORVANE_TLS_CLIENT_AUTH value: " + value);
        } else if (mode == "none") {
            add("tls_mode", Status::Pass, "Proxy TLS mode (Ostrel not terminating TLS directly)");
        } else {
            // Set before the files are looked at, so check 13 sees direct mTLS as enabled even
            // when a certificate file is missing.
            direct_mtls = true;
            std::string problems;
            // The loop goes through all three variables and gathers what is wrong, so one run
            // shows everything to be repaired. With two unset the row reads "KORVANE_TLS_CERT: not
            // set; KORVANE_TLS_KEY: not set".
            for (const char* name :
                 {"KORVANE_TLS_CA_CERT", "KORVANE_TLS_CERT", "KORVANE_TLS_KEY"}) {
                std::string problem;
                if (auto path = config::env(name)) {
                    try {
                        config::check_file_readable(*path);
                    } catch (const std::exception& e) {
                        problem = std::string(name) + ": " + e.what();
                    }
                } else {
                    problem = std::string(name) + ": not set";
                }
                if (!problem.empty()) problems += (problems.empty() ? "" : "; ") + problem;
            }
            if (!problems.empty())
                add("direct_mtls_files", Status::Fail, problems);
            else
                add("direct_mtls_files", Status::Pass,
                    "Direct mTLS enabled (" + value + ") with readable cert files");
        }
    }

    // 8. ACME.
    if (!cfg.acme_email) {
        // Without an e-mail address this is the only ACME row; the provider and domain scope are
        // not examined.
        add("acme_config", Status::Warn, "ACME is not configured (ACME_EMAIL missing)");
    } else {
        if (!cfg.dns_provider_configured())
            add("acme_dns_provider", Status::Fail,
                "ACME is enabled but no DNS provider is configured");
        else
            add("acme_dns_provider", Status::Pass, "ACME is configured with a DNS challenge path");
        // This row appears only when there is something to refuse; the good case adds none.
        if (auto removed = config::reject_removed_env())
            add("acme_domain_scope", Status::Fail, *removed);
    }

    // 9. Crypto posture.
    if (runtime)
        add("crypto_posture", Status::Pass,
            std::string(crypto::to_string(runtime->mode())) + " mode on OpenSSL " +
                runtime->openssl_runtime_version());
    else if (crypto_error)
        add("crypto_posture", Status::Fail, "crypto bootstrap failed: " + *crypto_error);
    else
        add("crypto_posture", Status::Fail, "crypto posture unavailable");

    // 10. Backup tools.
    if (auto missing = db::backup::missing_backup_tools(); !missing.empty()) {
        // Several missing tools are joined into the start of the sentence, as in "pg_dump and psql
        // not found". It is a warning because the tools are needed when a backup is run, not to
        // serve.
        std::string tools;
        for (const auto& t : missing) tools += (tools.empty() ? "" : " and ") + t;
        add("backup_tooling", Status::Warn,
            tools +
                " not found; Settings → Backup will fail at use time. Install the PostgreSQL "
                "client (postgresql-client-16 or later, matching the server major)");
    } else {
        add("backup_tooling", Status::Pass, "pg_dump and psql are available");
    }

    // 11. Container exec.
    {
        auto finding = probe_containers();
        add("container_exec", grade(finding), detail(finding));
    }

    // 12. Dashboard assets.
    {
        const auto dir = spa::dist_dir();
        if (auto problem = spa::dist_problem(dir))
            add("operator_dashboard", Status::Warn,
                *problem +
                    "; the Ostrel will serve no operator dashboard. Set KORVANE_FRONTEND_DIST to "
                    "the packaged assets (/opt/korvane/frontend/dist in a package install)");
        else
            add("operator_dashboard", Status::Pass, "dashboard assets present at " + dir);
    }

    // 13. Authentication source priority.
    if (config::env_flag("TRUST_PROXY_CERT_HEADER") && direct_mtls)
        add("auth_source_priority", Status::Warn,
            "Both direct mTLS and TRUST_PROXY_CERT_HEADER are enabled; direct certificate takes "
            "precedence");

    // Written and flushed before the verdict below can throw, so the table is seen in full on a
    // failed run too.
    out << format_report(checks, strict) << std::flush;
    int warn = 0, fail = 0;
    for (const auto& c : checks) {
        if (c.status == Status::Warn) ++warn;
        if (c.status == Status::Fail) ++fail;
    }
    // Failures are tested first and decide in either mode. Two warnings without a failure return
    // normally, but throw "doctor strict mode failed with 2 warnings" when strict is set.
    if (fail > 0)
        throw core::Error("doctor failed with " + std::to_string(fail) + " failing checks");
    if (strict && warn > 0)
        throw core::Error("doctor strict mode failed with " + std::to_string(warn) + " warnings");
}

}  // namespace doctor
