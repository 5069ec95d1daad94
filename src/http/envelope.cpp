#include "http/envelope.hpp"

#include <nlohmann/json.hpp>

#include "http/log.hpp"

namespace http {

std::uint16_t status_for(core::ErrorKind kind) {
    switch (kind) {
        case core::ErrorKind::internal:
            return 500;
        case core::ErrorKind::bad_request:
            return 400;
        case core::ErrorKind::unauthorized:
            return 401;
        case core::ErrorKind::forbidden:
            return 403;
        case core::ErrorKind::not_found:
            return 404;
        case core::ErrorKind::conflict:
            return 409;
        case core::ErrorKind::too_large:
            return 413;
        case core::ErrorKind::rate_limited:
            return 429;
        case core::ErrorKind::unavailable:
            return 503;
    }
    return 500;
}

ApiError ApiError::from_error(const core::Error& e) {
    if (e.kind() == core::ErrorKind::internal) {
        // The answer names only the step that failed; the log keeps the
        // whole chain, or the cause of a 500 is found nowhere.
        const std::string& outer = e.chain().front();
        logging::error(kLogTarget, "api/ui request failed", {{"error", e.what()}});
        return ApiError(500, outer);
    }
    ApiError out(status_for(e.kind()), e.what());
    out.state = e.state();
    out.refused = e.refused();
    return out;
}

Response answer_for_exception(std::exception_ptr e, const Request& req) {
    try {
        std::rethrow_exception(e);
    } catch (const ApiError& err) {
        return err.to_response();
    } catch (const PathRejection& err) {
        return Response::text(400, err.what());
    } catch (const core::Error& err) {
        return ApiError::from_error(err).to_response();
    } catch (const std::exception& err) {
        logging::error(kLogTarget, "request handler failed",
                       {{"listener", req.listener},
                        {"method", req.method},
                        {"path", req.path},
                        {"error", err.what()}});
    } catch (...) {
        logging::error(kLogTarget, "request handler failed",
                       {{"listener", req.listener},
                        {"method", req.method},
                        {"path", req.path},
                        {"error", "unknown exception"}});
    }
    return ApiError(500, "internal error").to_response();
}

std::string ApiError::body() const {
    nlohmann::ordered_json j;
    j["error"] = message;
    j["state"] = state ? nlohmann::ordered_json(*state) : nlohmann::ordered_json(nullptr);
    j["refused"] = refused;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response ApiError::to_response() const {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", "application/json");
    r.body = body();
    return r;
}

}  // namespace http
