#include "api/ui/installer.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/fleet/agents.hpp"
#include "db/settings/backup.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/settings/settings.hpp"
#include "http/deferred.hpp"
#include "http/envelope.hpp"
#include "http/form.hpp"
#include "services/long_ops.hpp"
#include "services/pins.hpp"

namespace api::ui::installer {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "korvane_ostrel::api::ui::installer";
// The generator packages a binary; give it room, but not forever.
constexpr std::chrono::minutes kGeneratorDeadline{10};

http::Response plain(unsigned status, std::string body) {
    return http::Response::text(status, std::move(body));
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

}  // namespace

std::optional<Generator> find_generator() {
    std::vector<fs::path> dirs;
    if (const char* dir = std::getenv("KORVANE_VESKO_INSTALLER_DIR"))
        dirs.emplace_back(dir);
    else
        dirs = {"installer", "../installer"};
    std::error_code ec;
    for (const auto& dir : dirs) {
        auto script = fs::absolute(dir / "build.sh", ec);
        if (ec || !fs::is_regular_file(script, ec)) continue;
        script = script.lexically_normal();
        // The owner and mode rule of every program named by configuration,
        // for the script and for the folder that holds it and what it packages.
        const bool trusted = core::trusted_regular_file(script.string()) &&
                             core::trusted_directory(script.parent_path().string());
        return Generator{std::move(script), trusted};
    }
    return std::nullopt;
}

namespace {

http::Response generate(AppState& state, const http::Request& req) {
    std::map<std::string, std::string> form;
    try {
        form = http::read_form(req);
    } catch (const http::ApiError& e) {
        return plain(e.status, e.message);
    }
    const auto name = core::trim(form.count("name") ? form.at("name") : "");
    if (!db::agents::valid_vesko_name(name)) return plain(400, db::agents::kInvalidNameMessage);

    const auto generator = find_generator();
    if (!generator)
        return plain(503,
                     "Installer generator not found - this Ostrel deployment is missing its "
                     "installer/ directory (build.sh + vesko binary); set "
                     "KORVANE_VESKO_INSTALLER_DIR if it lives elsewhere");
    if (!generator->trusted) {
        logging::warn(kTarget,
                      "installer download: generator refused - it or its folder is not owned by "
                      "root or the Ostrel's user, or is writable by group or others",
                      {{"path", generator->path.string()}});
        return plain(503,
                     "Installer generator refused - build.sh and its folder must be owned by root "
                     "or the Ostrel's user and writable by neither group nor others (see Ostrel "
                     "logs)");
    }
    const auto& build_sh = generator->path;
    const auto rest_url = db::settings::resolve_vesko_rest_url(*state.pool, state.enroll_port).url;
    const auto nats = db::settings::resolve_vesko_nats_url(*state.pool);
    if (nats.kind == db::settings::VeskoNatsUrl::Kind::not_configured || !nats.url)
        return plain(503,
                     "Vesko NATS URL not configured - set Settings → Vesko NATS URL to the "
                     "address Veskos dial (or advertise a NATS host); the Vesko refuses to start "
                     "without one");
    const auto ca_pin = services::pins::active_ca_pin(state);
    if (!ca_pin)
        return plain(503, "Ostrel CA not initialized - no fingerprint to pin into the installer");
    const auto signer_pin = services::pins::active_policy_signer_pin(state);
    if (!signer_pin)
        return plain(503,
                     "Ostrel acceptance-policy signer not initialized - no fingerprint to pin "
                     "into the installer");

    const auto token = core::new_uuid_v4();
    try {
        db::enrollment::insert_enrollment_token_v2(
            *state.pool, ::enrollment::hash_token(token), "standard",
            core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(3600)),
            std::nullopt);
    } catch (const std::exception& e) {
        logging::error(kTarget, "installer download: token insert failed", {{"error", e.what()}});
        return plain(500, "Failed to create enrollment token");
    }

    try {
        // The output holds a raw token: a private directory, removed on
        // every path.
        const db::backup::StagingDir work;
        const auto output =
            fs::path(work.path()) / ("install-" + name + "-" + core::new_uuid_v4() + ".sh");
        core::ProcessOptions options;
        // PATH and the locale only: the Ostrel's own environment carries the
        // CA passphrase, the database URL and the application secret.
        options.timeout = kGeneratorDeadline;
        core::ProcessResult result;
        try {
            result = core::run_process(
                {"bash", build_sh.string(), "--ostrel", rest_url, "--ostrel-nats", *nats.url,
                 "--name", name, "--token", token, "--ca-fingerprint", "sha256:" + *ca_pin,
                 "--policy-signer-fp", "sha256:" + *signer_pin, "--output", output.string()},
                options);
        } catch (const std::exception& e) {
            logging::error(kTarget, "installer download: could not spawn build.sh",
                           {{"error", e.what()}});
            return plain(500, "Installer generation failed - see Ostrel logs");
        }
        if (!result.succeeded()) {
            logging::error(kTarget, "installer download: build.sh failed",
                           {{"status", result.exit_code ? std::to_string(*result.exit_code)
                                       : result.timed_out
                                           ? std::string("timed out")
                                           : "signal " + std::to_string(result.signal.value_or(0))},
                            {"stderr", core::to_valid_utf8(result.err)}});
            return plain(500, "Installer generation failed - see Ostrel logs");
        }
        auto script = read_file(output);
        if (!script) {
            logging::error(kTarget, "installer download: emitted file unreadable",
                           {{"error", "cannot read " + output.filename().string()}});
            return plain(500, "Installer generation produced no readable output");
        }
        auto r = http::Response::text(200, std::move(*script), "application/x-sh");
        r.headers.set("Content-Disposition", "attachment; filename=\"install-" + name + ".sh\"");
        return r;
    } catch (const std::exception& e) {
        logging::error(kTarget, "installer download: could not spawn build.sh",
                       {{"error", e.what()}});
        return plain(500, "Installer generation failed - see Ostrel logs");
    }
}

}  // namespace

http::Response download_installer(AppState& state, http::Request& req) {
    // build.sh packages a binary: seconds at least, so off the work pool.
    return http::defer(services::long_ops::pool(), req,
                       [&state, copy = req] { return generate(state, copy); });
}

}  // namespace api::ui::installer
