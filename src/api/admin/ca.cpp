#include "api/admin/ca.hpp"

#include <csignal>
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
#include "db/auth/audit.hpp"
#include "db/ca/intermediates.hpp"
#include "fleet/nats_ca_bundle.hpp"
#include "http/envelope.hpp"
#include "http/query.hpp"
#include "runtime/config.hpp"
#include "services/approval_gates.hpp"

namespace api::admin {
namespace {

constexpr std::string_view kLog = "korvane_ostrel::api::admin";
constexpr const char* kGateType = "ca.intermediate.rotate";
constexpr const char* kTargetKind = "intermediate_ca";
// Approvals are decided outside the Ostrel; the refusal says where one goes.
constexpr const char* kApprovalHowTo =
    "a rotation needs an approval: insert an approval_requests row with gate_type "
    "'ca.intermediate.rotate', target_kind 'intermediate_ca' and status 'approved' (decided "
    "outside the Ostrel), then call again with ?approval_request_id=<its id>";

// One rotation at a time: two would read the same active version and write
// each other's files.
std::mutex rotation_mu;

http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

void log_failure(std::string_view message, const std::exception& e) {
    logging::error(kLog, message, {{"error", core::outermost_message(e)}});
}

std::string in_dir(const std::string& dir, const char* name) {
    return (std::filesystem::path(dir) / name).string();
}

// Test-only: the process kills itself at the named step, as a crash there would.
void crash_point(std::string_view step) {
    static const auto at = config::env("KORVANE_TEST_ROTATION_CRASH_AT");
    if (at && *at == step) ::raise(SIGKILL);
}

// The pair the CA holds before the switch, to undo a half-made install.
struct Previous {
    std::string key_pem;  // encrypted under the CA passphrase
    std::string cert_pem;
    std::string fingerprint;
    ca::KeyAlgorithm algo{};
    ~Previous() { crypto::wipe(key_pem); }
};

// What the approval gate passed, spent in the transaction that records the
// rotation it allows.
struct Approval {
    const std::string& request_id;
    const db::approvals::ApprovalRequestRow& checked;
    const std::string& actor;
};

// The approval spent, the new pair, its keystore row, its version, the
// retired copy of the previous pair and the "intermediate_rotated" audit row,
// in one transaction: the history never lacks an active version, the
// keystore never names a pair the files will not hold, an approval is spent
// only on a recorded rotation, and every recorded rotation has its audit row
// (also when the process dies before the switch and start-up completes it).
void record_rotation(db::Pool& pool, const Approval& approval, const Previous& old,
                     const std::string& key_pem, const std::string& cert_pem,
                     const std::string& fingerprint, ca::KeyAlgorithm algo,
                     const std::string& version_id, int version, int previous,
                     const std::string& not_before, const std::string& not_after) {
    namespace gates = services::approval_gates;
    pool.transaction([&](pqxx::work& tx) {
        gates::consume_approval_in(tx, approval.request_id,
                                   gates::ApprovalGateType::ca_intermediate_rotate, kTargetKind,
                                   approval.checked, approval.actor, "admin.ca.rotate");
        ca::keystore::upsert_ca_key(tx, ca::BuiltinCA::retired_intermediate_id(old.fingerprint),
                                    old.key_pem, old.cert_pem, ca::algo_text(old.algo),
                                    old.fingerprint);
        ca::keystore::upsert_ca_key(tx, "intermediate", key_pem, cert_pem, ca::algo_text(algo),
                                    fingerprint);
        db::intermediates::insert_intermediate_version(
            tx, version_id, version, cert_pem, fingerprint, not_before, not_after, core::now_iso());
        if (previous > 0) db::intermediates::retire_intermediate(tx, previous, core::now_iso());
        db::audit::insert_audit(tx, "intermediate_rotated", approval.actor, std::nullopt,
                                nlohmann::json{{"fingerprint", fingerprint},
                                               {"not_after", not_after},
                                               {"not_before", not_before},
                                               {"previous_version", previous},
                                               {"version", version}}
                                    .dump(),
                                "v2");
    });
}

// Puts the previous pair back in the database and the files after the new
// one could not be moved into place; the CA never switched. Each part is
// put back as far as it goes.
void undo_rotation(AppState& state, const Previous& old, const std::string& version_id, int version,
                   int previous, const std::string& actor) {
    try {
        state.pool->transaction([&](pqxx::work& tx) {
            // The audit log keeps the "intermediate_rotated" row: this one
            // says the rotation it records never took effect.
            db::audit::insert_audit(
                tx, "intermediate_rotation_undone", actor, std::nullopt,
                nlohmann::json{{"previous_version", previous}, {"version", version}}.dump(), "v2");
            ca::keystore::upsert_ca_key(tx, "intermediate", old.key_pem, old.cert_pem,
                                        ca::algo_text(old.algo), old.fingerprint);
            tx.exec_params("DELETE FROM ca_intermediate_versions WHERE id = $1", version_id);
            if (previous > 0)
                tx.exec_params(
                    "UPDATE ca_intermediate_versions SET status = 'active', retired_at = NULL "
                    "WHERE version = $1",
                    previous);
        });
    } catch (const std::exception& e) {
        log_failure("Failed to put the previous intermediate CA back in the database", e);
    }
    ca::persistence::discard_staged_intermediate(state.ca_dir);
    const std::pair<const char*, const std::string*> files[] = {
        {ca::persistence::kIntermediateKeyFile, &old.key_pem},
        {ca::persistence::kIntermediateCertFile, &old.cert_pem}};
    for (const auto& [name, content] : files) {
        try {
            ca::persistence::replace_file(in_dir(state.ca_dir, name), *content,
                                          name == files[0].first ? 0600 : 0644);
        } catch (const std::exception& e) {
            log_failure("Failed to put the previous intermediate CA back in its files", e);
        }
    }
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
        auto info = state.ca_client->info();
        // The CA holds only the intermediates still valid; the history counts them all.
        try {
            const auto versions = db::intermediates::count_versions(*state.pool);
            if (versions > 0) info.intermediate_versions = static_cast<std::uint64_t>(versions);
        } catch (const std::exception& e) {
            logging::warn(kLog, "intermediate version count unreadable",
                          {{"error", core::outermost_message(e)}});
        }
        auto body = wire::ca::v1::to_json(info);
        // One instant reads as one text in every answer, the rotation's too.
        body["intermediate_not_after"] =
            core::format_iso(ca::instant_of(info.intermediate_not_after));
        return http::Response::json(200, body);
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
                                                        {"detail", kApprovalHowTo},
                                                        {"gate_type", kGateType},
                                                        {"target_kind", kTargetKind}});

    const std::lock_guard one_at_a_time(rotation_mu);

    // 6 (first half): the new key and certificate, made under the read side
    // (OCSP keeps being answered meanwhile), before the approval is spent: a
    // CA that cannot rotate (ceremony mode) leaves the approval usable.
    ca::BuiltinCA::NewIntermediate next;
    ca::KeyAlgorithm algo{};
    Previous old;
    std::string cert_pem;
    ca::CertificateInfo info;
    try {
        state.ca->read([&](const ca::BuiltinCA& ca) {
            next = ca.make_new_intermediate();
            algo = ca.algo();
            old.key_pem =
                ca::persistence::encrypt_key_pem(ca.intermediate_key(), state.ca_passphrase);
            old.cert_pem = ca.intermediate_cert_pem();
            old.fingerprint = ca::persistence::cert_fingerprint(ca.intermediate_cert());
            old.algo = ca.algo();
        });
        cert_pem = crypto::x509_to_pem(next.cert.get());
        info = ca::extract_cert_info(next.cert.get());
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

    // 8, 9: both files staged beside their targets; a CA folder that cannot
    // take them fails here, with nothing spent or switched.
    struct Staged {
        const std::string& dir;
        bool keep = false;
        ~Staged() {
            if (!keep) ca::persistence::discard_staged_intermediate(dir);
        }
    } staged{state.ca_dir};
    try {
        ca::persistence::stage_intermediate_key(state.ca_dir, next.key.get(), state.ca_passphrase);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate key to filesystem", e);
        return internal_error();
    }
    try {
        ca::persistence::stage_intermediate_cert(state.ca_dir, cert_pem);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate cert to filesystem", e);
        return internal_error();
    }
    crash_point("staged");

    // 4: the approval gate. The approval is spent with the rotation's
    // records (record_rotation), so a rotation that never gets recorded
    // leaves it usable.
    namespace gates = services::approval_gates;
    const auto refused = [&](const std::exception& e) {
        const auto message = core::outermost_message(e);
        logging::warn(kLog, "intermediate CA rotation approval rejected",
                      {{"actor", *actor}, {"approval_request_id", request_id}, {"error", message}});
        return http::Response::json(403, nlohmann::json{{"error", "approval required"},
                                                        {"detail", message},
                                                        {"gate_type", kGateType},
                                                        {"target_kind", kTargetKind}});
    };
    std::optional<db::approvals::ApprovalRequestRow> approved;
    try {
        approved = gates::require_satisfied_approval(
            *state.pool, request_id, gates::ApprovalGateType::ca_intermediate_rotate, kTargetKind);
    } catch (const std::exception& e) {
        return refused(e);
    }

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

    // 10: the keystore's copy of the key.
    std::string key_pem;
    try {
        key_pem = ca::persistence::encrypt_key_pem(next.key.get(), state.ca_passphrase);
    } catch (const std::exception& e) {
        log_failure("intermediate CA key encryption failed", e);
        return internal_error();
    }

    // 11, 12, 13: the database before the files and the CA, all or nothing.
    const auto not_before = core::format_iso(info.not_before);
    const auto not_after = core::format_iso(info.not_after);
    const auto version_id = core::new_uuid_v4();
    try {
        record_rotation(*state.pool, Approval{request_id, *approved, *actor}, old, key_pem,
                        cert_pem, fingerprint, algo, version_id, version, previous, not_before,
                        not_after);
    } catch (const gates::ApprovalNotConsumed& e) {
        crypto::wipe(key_pem);
        return refused(e);
    } catch (const std::exception& e) {
        crypto::wipe(key_pem);
        log_failure("Failed to insert new intermediate version", e);
        return internal_error();
    }
    crypto::wipe(key_pem);
    crash_point("recorded");

    // The staged pair moves into place, key first: start-up completes a
    // pair cut short here from what the database now names.
    staged.keep = true;
    namespace ps = ca::persistence;
    try {
        ps::move_into_place(state.ca_dir, ps::kStagedIntermediateKeyFile, ps::kIntermediateKeyFile);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate key to filesystem", e);
        undo_rotation(state, old, version_id, version, previous, *actor);
        return internal_error();
    }
    crash_point("key_installed");
    try {
        ps::move_into_place(state.ca_dir, ps::kStagedIntermediateCertFile,
                            ps::kIntermediateCertFile);
    } catch (const std::exception& e) {
        log_failure("Failed to persist rotated intermediate cert to filesystem", e);
        undo_rotation(state, old, version_id, version, previous, *actor);
        return internal_error();
    }
    crash_point("installed");

    // 6 (second half): only now does the CA sign with the new intermediate;
    // the previous one keeps answering for what it signed.
    state.ca->write([&](ca::BuiltinCA& ca) { ca.install_new_intermediate(std::move(next)); });
    crash_point("switched");
    // New Veskos' certificates reach NATS: the bundle gains the intermediate.
    nats_ca_bundle::follow_ca(state);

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
