// Local mode serves any web page in the user's browser, so it checks what a
// browser cannot forge: the Host header must name this machine's loopback
// (against DNS rebinding), and a state-changing request from a web page must
// come from a loopback origin (or a configured one). Requests without an
// Origin, with "null" or with a desktop host's own scheme pass. The account
// endpoints under /api/auth/internal/, which hand out password hashes and the
// JWT secret, get the Origin check for reads too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace quroui::app::router {

// "localhost", "*.localhost", 127.0.0.0/8 and [::1], with or without a port;
// also true for a missing (empty) Host.
bool is_loopback_host(std::string_view host_header);

// Whether a request with this Origin header may change state: absent,
// "null", a non-http(s) scheme, a loopback http(s) origin, or one of
// `allowed` (exact match).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// The Host and Origin checks as middleware; a refusal is 403 "Forbidden.".
base::http::Middleware local_request_guard(std::vector<std::string> allowed_origins = {});

}  // namespace quroui::app::router
