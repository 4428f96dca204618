// CORS of local mode: any origin, the usual methods, any header, no
// credentials; every OPTIONS request is a preflight answered here.
#pragma once

#include "base/http.h"

namespace quroui::app::router {

base::Task<base::HttpResponse> local_cors(base::http::Request& req, const base::http::Next& next);

}  // namespace quroui::app::router
