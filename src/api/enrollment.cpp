#include "api/enrollment.hpp"

#include "ca/client.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/enrollment.hpp"

namespace enrollment {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::api::enrollment";

http::Response internal_error() {
    return http::Response::json(500, nlohmann::json{{"error", "internal server error"}});
}

http::Response pem(AppState& state, std::string (ca::CaClient::*read)(), const char* failure) {
    try {
        if (!state.ca_client) throw core::Error("built-in CA is not available");
        auto r = http::Response::text(200, ((*state.ca_client).*read)(), "application/x-pem-file");
        return r;
    } catch (const std::exception& e) {
        logging::error(kTarget, failure, {{"error", e.what()}});
        return internal_error();
    }
}

}  // namespace

http::Response root_cert(AppState& state) {
    return pem(state, &ca::CaClient::root_cert_pem, "root cert export failed");
}

http::Response chain_cert(AppState& state) {
    return pem(state, &ca::CaClient::chain_pem, "chain cert export failed");
}

http::Response create_token(AppState& state) {
    try {
        const std::string raw = core::new_uuid_v4();
        const std::string expires =
            core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(3600));
        const std::string id = db::enrollment::insert_enrollment_token_v2(
            *state.pool, hash_token(raw), "standard", expires, std::nullopt);
        return http::Response::json(200, nlohmann::ordered_json{{"token", raw}, {"id", id}});
    } catch (const core::Error& e) {
        logging::error(kTarget, "create enrollment token failed", {{"error", e.chain().front()}});
        return internal_error();
    } catch (const std::exception& e) {
        logging::error(kTarget, "create enrollment token failed", {{"error", e.what()}});
        return internal_error();
    }
}

}  // namespace enrollment
