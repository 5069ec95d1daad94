#include "api/admin/ca.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/capabilities.hpp"
#include "auth/extract.hpp"
#include "ca/blocks.hpp"
#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/audit.hpp"
#include "db/intermediates.hpp"
#include "http/envelope.hpp"
#include "http/query.hpp"
#include "services/approval_gates.hpp"

namespace api::admin {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::api::admin";
constexpr const char* kGateType = "ca.intermediate.rotate";
constexpr const char* kTargetKind = "intermediate_ca";

// One rotation at a time: two would read the same active version and write
// each other's files.
std::mutex rotation_mu;

http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

void log_failure(std::string_view message, const std::exception& e) {
    logging::error(kLog, message, {{"error", core::outermost_message(e)}});
}

// The new key and certificate go in under temporary names first and are
// renamed only once both are written, so a failed write leaves the old pair.
// Not the ".rotating" names start-up finishes a passphrase rotation from.
struct StagedPair {
    std::string dir;
    std::string key_tmp, cert_tmp;
    bool done = false;

    ~StagedPair() {
        if (done) return;
        std::error_code ec;
        std::filesystem::remove(key_tmp, ec);
        std::filesystem::remove(cert_tmp, ec);
    }
};

std::string in_dir(const std::string& dir, const char* name) {
    return (std::filesystem::path(dir) / name).string();
}

void install(const std::string& tmp, const std::string& path) {
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw core::Error(std::string("rename ") + path + ": " + std::strerror(errno));
}

// The CA client's error as the two thin endpoints answer it.
http::Response ca_client_error(const std::exception& e) {
    const auto* client = dynamic_cast<const ca::CaClientError*>(&e);
    const bool unavailable = client && client->client_kind() == ca::CaClientErrorKind::Unavailable;
    return http::Response::json(unavailable ? 501 : 500,
                                nlohmann::json{{"error", core::outermost_message(e)}});
}

}  // namespace

http::Response ca_info(AppState& state, const http::Request&) {
    try {
        return http::Response::json(200, wire::ca::v1::to_json(state.ca_client->info()));
    } catch (const std::exception& e) {
        logging::error(kLog, "ca_client.info() failed", {{"error", core::outermost_message(e)}});
        return ca_client_error(e);
    }
}

http::Response reload_intermediate(AppState& state, const http::Request&) {
    try {
        state.ca_client->reload_intermediate();
        return http::Response::json(200, nlohmann::json{{"status", "reloaded"}});
    } catch (const std::exception& e) {
        logging::warn(kLog, "ca_client.reload_intermediate() failed",
                      {{"error", core::outermost_message(e)}});
        return ca_client_error(e);
    }
}

http::Response rotate_intermediate(AppState& state, const http::Request& req) {
    // 1, 2: the caller and its capability (the route layers check them too).
    const auto ctx = ::auth::extract_auth_context(state, req);
    const auto actor = ctx.actor();
    if (!actor)
        return http::Response::json(401,
                                    nlohmann::json{{"error", "authenticated identity required"}});
    if (!ctx.has_capability(::auth::Capability::rotate_intermediate))
        return http::Response::json(
            403, nlohmann::json{{"error", "rotate_intermediate capability required"}});

    // 3: the approval id, trimmed.
    static const auto record = http::QueryRecord().param("approval_request_id").ignore_unknown();
    std::optional<std::string> given;
    try {
        given = record.read(req.query).get("approval_request_id");
    } catch (const http::ApiError& e) {
        return http::Response::text(e.status, e.message);
    }
    const std::string request_id = given ? core::trim(*given) : std::string();
    if (request_id.empty())
        return http::Response::json(428, nlohmann::json{{"error", "approval_request_id required"},
                                                        {"gate_type", kGateType},
                                                        {"target_kind", kTargetKind}});

    // 4: the approval gate; from here on the approval is spent.
    namespace gates = services::approval_gates;
    try {
        gates::consume_satisfied_approval(*state.pool, request_id,
                                          gates::ApprovalGateType::ca_intermediate_rotate,
                                          kTargetKind, ctx, "admin.ca.rotate");
    } catch (const std::exception& e) {
        const auto message = core::outermost_message(e);
        logging::warn(kLog, "intermediate CA rotation approval rejected",
                      {{"actor", *actor}, {"approval_request_id", request_id}, {"error", message}});
        return http::Response::json(403, nlohmann::json{{"error", "approval required"},
                                                        {"detail", message},
                                                        {"gate_type", kGateType},
                                                        {"target_kind", kTargetKind}});
    }

    const std::lock_guard one_at_a_time(rotation_mu);

    // 5: the version history.
    int previous = 0;
    try {
        if (const auto active = db::intermediates::get_active_intermediate(*state.pool))
            previous = active->version;
    } catch (const std::exception& e) {
        log_failure("failed to query active intermediate version", e);
        return internal_error();
    }
    const int version = previous + 1;

    // 6: the new key and certificate are made under the read side (OCSP keeps
    // being answered meanwhile); only the swap takes the write side.
    std::string cert_pem;
    ca::CertificateInfo info;
    crypto::PKey key;
    ca::KeyAlgorithm algo{};
    try {
        auto next =
            state.ca->read([](const ca::BuiltinCA& ca) { return ca.make_new_intermediate(); });
        // The files and the keystore get this key, whatever the CA holds later.
        EVP_PKEY_up_ref(next.key.get());
        key.reset(next.key.get());
        std::tie(cert_pem, info) = state.ca->write([&](ca::BuiltinCA& ca) {
            algo = ca.algo();
            return ca.install_new_intermediate(std::move(next));
        });
    } catch (const std::exception& e) {
        log_failure("intermediate CA rotation failed", e);
        return internal_error();
    }

    // 7: fingerprint.
    std::string fingerprint;
    try {
        fingerprint = ca::persistence::cert_fingerprint(cert_pem);
    } catch (const std::exception& e) {
        log_failure("intermediate CA fingerprint computation failed", e);
        return internal_error();
    }

    // 8, 9: key and certificate files, both staged before either replaces
    // the old one.
    StagedPair staged{state.ca_dir, in_dir(state.ca_dir, ".intermediate_key.pem.new"),
                      in_dir(state.ca_dir, ".intermediate_cert.pem.new")};
    try {
        ca::persistence::write_key_file(state.ca_dir, ".intermediate_key.pem.new", key.get(),
                                        state.ca_passphrase);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate key to filesystem", e);
        return internal_error();
    }
    try {
        ca::persistence::replace_file(staged.cert_tmp, cert_pem, 0644);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate cert to filesystem", e);
        return internal_error();
    }
    try {
        install(staged.key_tmp, in_dir(state.ca_dir, ca::persistence::kIntermediateKeyFile));
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate key to filesystem", e);
        return internal_error();
    }
    try {
        install(staged.cert_tmp, in_dir(state.ca_dir, ca::persistence::kIntermediateCertFile));
        staged.done = true;
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate cert to filesystem", e);
        return internal_error();
    }

    // 10: the keystore's copy of the key.
    std::string key_pem;
    try {
        key_pem = ca::persistence::encrypt_key_pem(key.get(), state.ca_passphrase);
    } catch (const std::exception& e) {
        log_failure("intermediate CA key encryption failed", e);
        return internal_error();
    }

    // 11: keystore row (non-fatal).
    try {
        ca::keystore::upsert_ca_key(*state.pool, "intermediate", key_pem, cert_pem,
                                    ca::algo_text(algo), fingerprint);
    } catch (const std::exception& e) {
        logging::warn(kLog, "Failed to update ca_keystore with rotated intermediate (non-fatal)",
                      {{"error", core::outermost_message(e)}});
    }
    crypto::wipe(key_pem);

    // 13 before 12: the history never lacks an active version.
    const auto not_before = core::format_iso(info.not_before);
    const auto not_after = core::format_iso(info.not_after);
    try {
        db::intermediates::insert_intermediate_version(*state.pool, core::new_uuid_v4(), version,
                                                       cert_pem, fingerprint, not_before, not_after,
                                                       core::now_iso());
    } catch (const std::exception& e) {
        log_failure("Failed to insert new intermediate version", e);
        return internal_error();
    }
    if (previous > 0) {
        try {
            db::intermediates::retire_intermediate(*state.pool, previous, core::now_iso());
        } catch (const std::exception& e) {
            logging::warn(kLog, "Failed to retire old intermediate version (non-fatal)",
                          {{"error", core::outermost_message(e)}});
        }
    }

    // 14: audit, fire and forget.
    try {
        db::audit::insert_audit(*state.pool, "intermediate_rotated", *actor, std::nullopt,
                                nlohmann::json{{"fingerprint", fingerprint},
                                               {"not_after", not_after},
                                               {"not_before", not_before},
                                               {"previous_version", previous},
                                               {"version", version}}
                                    .dump(),
                                "v2");
    } catch (const std::exception&) {
    }

    logging::warn(
        kLog, "Intermediate CA rotation completed",
        {{"actor", *actor}, {"version", std::to_string(version)}, {"fingerprint", fingerprint}});
    return http::Response::json(200, nlohmann::json{{"status", "rotated"},
                                                    {"version", version},
                                                    {"fingerprint", fingerprint},
                                                    {"not_before", not_before},
                                                    {"not_after", not_after},
                                                    {"subject", info.subject},
                                                    {"serial", info.serial}});
}

}  // namespace api::admin
