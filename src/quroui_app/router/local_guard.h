// Local mode serves any web page in the user's browser and has no login, so
// it checks what a browser cannot forge, with the one Host/Origin rule of
// quroui_common/origin.h: the Host must name this machine's loopback
// (against DNS rebinding), and a web page must be a loopback page or a
// configured one, for every route and method, reads included: otherwise any
// page could read every answer. Requests without an Origin, with "null" or
// with a desktop host's own scheme pass.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace quroui::app::router {

// Why local mode refuses this request (a Host that is not loopback, or an
// Origin the rule does not allow), or nullopt when it may be served.
std::optional<std::string_view> local_refusal(const base::http::Request& req,
                                              std::span<const std::string> configured_origins);

// The Host and Origin checks as middleware; a refusal is 403 "Forbidden.".
base::http::Middleware local_request_guard(std::vector<std::string> configured_origins = {});

}  // namespace quroui::app::router
