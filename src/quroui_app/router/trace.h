// The access log: one "response" line per request with its status and
// latency, at a level chosen by the status, and a "request failed" line for
// server errors.
#pragma once

#include "base/http.h"

namespace quroui::app::router {

base::Task<base::HttpResponse> with_access_log(base::http::Request& req,
                                               const base::http::Next& next);

}  // namespace quroui::app::router
