#pragma once
// Router assembly for the three listeners.
#include <memory>

#include "app_state.hpp"
#include "http/router.hpp"

// The liveness answer: 200 "ok" as plain text, touching nothing.
http::Response liveness_answer();

// UI listener: the operator API under /api, the MCP endpoint, the web application.
http::Router build_ui_router(const AppStatePtr& state);
// Vesko REST listener: /health, /readyz and the Vesko API under /api.
http::Router build_vesko_rest_router(const AppStatePtr& state);
// Enrollment listener: /health and POST /enroll.
http::Router build_enroll_router(const AppStatePtr& state);
