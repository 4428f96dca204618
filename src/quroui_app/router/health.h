// GET /health: that the backend answers, and which build it is.
#pragma once

#include <string>

#include "base/http.h"
#include "base/record.h"

namespace quroui::app::router {

struct HealthResponse {
  std::string status;
  std::string version;
  std::string build_time;
};
constexpr auto json_record(base::Tag<HealthResponse>) {
  using R = HealthResponse;
  return base::record<R>("HealthResponse", base::field("status", &R::status),
                         base::field("version", &R::version),
                         base::field("build_time", &R::build_time));
}

// The build's answer; the same for the whole run.
const HealthResponse& health_response();

base::Task<base::HttpResponse> health_check(base::http::Request& req);

}  // namespace quroui::app::router
