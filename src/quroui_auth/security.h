// Headers stamped on every response: framing (X-Frame-Options, and
// frame-ancestors for the office preview proxies), X-Content-Type-Options,
// X-XSS-Protection and Referrer-Policy.
#pragma once

#include <string_view>

#include "base/http.h"

namespace quroui::auth {

base::http::Middleware security_headers_middleware();

// Paths that may be framed by any page: extension assets,
// /api/extensions/<any>/assets/…
bool allows_embedding(std::string_view path);
// Paths that may be framed by our own pages: the office preview proxies
// under /api/ppt-proxy/ and /api/office-watch-proxy/.
bool allows_same_origin_embedding(std::string_view path);

}  // namespace quroui::auth
