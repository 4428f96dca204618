// GET /health: that the backend answers, and which build it is; GET
// /api/system/guide-mcp: whether the guide tool server runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/record.h"
#include "quroui_api_types/team_mcp.h"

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

namespace quroui::app::router {

// The answer of GET /api/system/guide-mcp: whether the guide tool server
// runs and where its stdio bridge lives (never its token).
struct GuideMcpStatusResponse {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> binary_path;
};
constexpr auto json_record(base::Tag<GuideMcpStatusResponse>) {
  using R = GuideMcpStatusResponse;
  return base::record<R>("GuideMcpStatusResponse", base::field("running", &R::running),
                         base::optional("port", &R::port, base::kNullIfAbsent),
                         base::optional("binary_path", &R::binary_path, base::kNullIfAbsent));
}

GuideMcpStatusResponse guide_mcp_status_of(const std::optional<api_types::GuideMcpConfig>& config);

// The handler of GET /api/system/guide-mcp over the configuration recorded
// when the guide server started.
base::http::Handler guide_mcp_status(std::optional<api_types::GuideMcpConfig> config);

}  // namespace quroui::app::router
