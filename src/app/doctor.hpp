#pragma once
// The `doctor` subcommand: a fixed series of installation checks, one table
// line each (PASS, WARN or FAIL), then a summary. It changes nothing except
// the schema with --apply-migrations and a short-lived probe file in the CA
// directory.
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/cli.hpp"
#include "core/process.hpp"

namespace doctor {

enum class Status { Pass, Warn, Fail };

struct DoctorCheck {
    std::string name;
    Status status = Status::Pass;
    std::string detail;
};

struct NoDocker {};
struct DaemonUnreachable {
    std::string error;
};
struct NoPostgresContainer {};
struct ExecWorks {
    std::string container;
};
struct ExecFailed {
    std::string container;
    std::string error;
};
using ContainerExecFinding =
    std::variant<NoDocker, DaemonUnreachable, NoPostgresContainer, ExecWorks, ExecFailed>;

std::string detail(const ContainerExecFinding& finding);
Status grade(const ContainerExecFinding& finding);

inline constexpr std::chrono::seconds kDockerTimeout{10};

// `docker` with exactly these arguments, at most 10 seconds. The error text
// is "timed out after 10s" or the failure to start the program.
struct DockerRun {
    std::optional<core::ProcessResult> result;
    std::string error;
};
DockerRun run_docker(const std::vector<std::string>& args);

// The first line of standard error, trimmed; "exit status N" when empty.
std::string stderr_line(const core::ProcessResult& result);

ContainerExecFinding probe_containers();

// Runs every check and prints the table to `out`. Throws core::Error
// "doctor failed with N failing checks", or with --strict and warnings
// "doctor strict mode failed with N warnings".
void run_doctor(const cli::Args& args, bool strict, bool apply_migrations, std::ostream& out);

// The table as printed, header and summary included.
std::string format_report(const std::vector<DoctorCheck>& checks, bool strict);

}  // namespace doctor
