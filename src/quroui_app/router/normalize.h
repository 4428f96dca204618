// The boundary error normaliser: error answers that never went through a
// handler's error path (unknown route, wrong method, plain-text rejections)
// become the JSON error envelope, keyed by their status.
#pragma once

#include "base/http.h"

namespace quroui::app::router {

// Middleware: answers with status 2xx, answers whose content type begins with
// "application/json" (byte for byte) and statuses outside the known table
// pass untouched; the others get {"success":false,"error":…,"code":…} with
// their status and headers (every value of a repeated header kept).
base::Task<base::HttpResponse> normalize_boundary_error_response(base::http::Request& req,
                                                                 const base::http::Next& next);

// The rewrite itself, for an answer already produced.
base::HttpResponse normalize_response(base::HttpResponse response);

}  // namespace quroui::app::router
