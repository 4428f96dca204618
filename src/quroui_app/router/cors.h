// CORS of local mode: the usual methods, any header, no credentials, granted
// only to the pages the local Host/Origin rule lets in (the origin is
// reflected, never "*"). An OPTIONS request the rule allows is a preflight
// answered here; one it refuses, like any refused request, goes on to the
// local guard for its 403 and gets no grant. Every answer varies by origin.
#pragma once

#include <string>
#include <vector>

#include "base/http.h"

namespace quroui::app::router {

// The CORS layer for the given configured origins (see local_guard.h).
base::http::Middleware local_cors(std::vector<std::string> configured_origins = {});

}  // namespace quroui::app::router
