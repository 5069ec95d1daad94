/*
 * Takes a settings action from request body to answer, and holds the text checks that the arms
 * share. settings_action parses the body into a variant, checks the caller's capability and visits
 * the variant with the matching arm; the generic audit row follows once the arm has returned.
 * Kinds that wait on something slow run the same closure on the long-operations pool. Refusals
 * travel as exceptions, and the handler's catch turns those that reach it into a response.
 */
#include "api/ui/settings/frame.hpp"

#include <type_traits>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/settings/arms.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "http/body.hpp"
#include "http/deferred.hpp"
#include "http/envelope.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "services/long_ops.hpp"

namespace api::ui::settings {
namespace {

using ::auth::Capability;

// Kinds whose arm writes its own audit row in place of the generic one.
bool writes_own_row(const dto::SettingsAction& action) {
    // A kind added here must write a row in its arm, or the action goes unaudited.
    return std::holds_alternative<sa::SetLogLevel>(action) ||
           std::holds_alternative<sa::DeleteAcmeAccount>(action) ||
           std::holds_alternative<sa::BackupNow>(action) ||
           std::holds_alternative<sa::RestoreBackup>(action) ||
           std::holds_alternative<sa::SaveBackupConfig>(action);
}

// Kinds that wait on a peer or a child process for seconds: DNS health
// checks, the EAB API, the CA, pg_dump and psql.
bool waits(const dto::SettingsAction& action) {
    // A kind left out runs inside settings_action itself and holds the calling thread until its
    // arm returns.
    return std::holds_alternative<sa::SaveCloudflareDns>(action) ||
           std::holds_alternative<sa::SaveRoute53Dns>(action) ||
           std::holds_alternative<sa::SaveGoogleCloudDns>(action) ||
           std::holds_alternative<sa::TestDns>(action) ||
           std::holds_alternative<sa::SaveDnsProvider>(action) ||
           std::holds_alternative<sa::TestDnsProvider>(action) ||
           std::holds_alternative<sa::ReregisterAcmeAccount>(action) ||
           std::holds_alternative<sa::FetchProviderEab>(action) ||
           std::holds_alternative<sa::BackupNow>(action) ||
           std::holds_alternative<sa::RestoreBackup>(action);
}

}  // namespace

void require_fields(const std::vector<std::string_view>& texts, const std::string& message) {
    for (const auto t : texts)
        if (core::trim_view(t).empty()) refuse(message);
}

// Trimming and lower-casing come before the check: " My-DNS " becomes "my-dns" and passes, while
// "my dns" is refused for its inner space. Callers should store and look up the returned form, not
// their input.
std::string normalized_slug(std::string_view value, std::string_view label) {
    auto slug = core::ascii_lower(core::trim(value));
    // size() counts bytes, which equals characters for a slug that passes, since the loop below
    // refuses non-ASCII bytes.
    bool ok = !slug.empty() && slug.size() <= 64;
    for (const char ch : slug)
        ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_');
    if (!ok) refuse(std::string(label) + " must be 1-64 characters of letters, digits, '-' or '_'");
    return slug;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    // Skips continuation bytes (10xxxxxx): "né" is 6E C3 A9, and A9 & C0 is 80, so the count is 2.
    // Malformed text is counted, not reported.
    for (const unsigned char ch : text)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

void refuse(std::string message) {
    throw http::ApiError::bad_request(std::move(message));
}

void refuse_with_service_text(const std::exception& e) {
    refuse(core::outermost_message(e));
}

void record_settings_audit(AppState& state, const ::auth::AuthContext& ctx,
                           std::string_view event_type) {
    // The action's changes are already made here, so a throw would report a failure for something
    // that took effect.
    try {
        db::audit::insert_audit(*state.pool, std::string(event_type), ctx.actor(), std::nullopt,
                                std::nullopt);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "settings audit write failed", {{"error", e.what()}});
    }
}

http::Response settings_action(AppState& state, http::Request& req) {
    try {
        // The body is read first, so an unreadable one answers 400 before the gate.
        auto action = http::read_json<dto::SettingsAction>(req);
        const auto ctx = ::auth::extract_auth_context(state, req);
        // Deleting an ACME account asks for its own capability in place of manage_settings, not on
        // top of it.
        authorization::require_capability(ctx, std::holds_alternative<sa::DeleteAcmeAccount>(action)
                                                   ? Capability::delete_acme_accounts
                                                   : Capability::manage_settings);
        // Has to be asked before the closure below moves `action` away.
        const bool slow = waits(action);
        // A deferred run can outlast this call, so the closure owns `ctx` and `action`; `state` is
        // held by reference and must outlive it.
        auto run = [&state, ctx, action = std::move(action)] {
            const auto event_type = dto::audit_kind(action);
            const Caller caller{state, ctx};
            return std::visit(
                [&](const auto& a) -> http::Response {
                    using A = std::decay_t<decltype(a)>;
                    if constexpr (std::is_same_v<A, sa::CreateRenewalProfile>) {
                        return create_renewal_profile(caller, a, event_type);
                    } else if constexpr (std::is_same_v<A, sa::RestoreBackup>) {
                        return restore_backup(caller, a);
                    } else {
                        arm(caller, a);
                        // Reached only when the arm did not throw, so a refused action leaves no
                        // generic row.
                        if (!writes_own_row(action)) record_settings_audit(state, ctx, event_type);
                        return ok();
                    }
                },
                action);
        };
        if (slow) return http::defer(services::long_ops::pool(), req, std::move(run));
        return run();
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

}  // namespace api::ui::settings
