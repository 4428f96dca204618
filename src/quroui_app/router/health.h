// GET /health: that the backend answers, and which build it is; GET
// /api/system/guide-mcp: whether the guide tool server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // A start that failed: the step it failed at (status "failed").
  std::optional<std::string> stage;
};
constexpr auto json_record(base::Tag<HealthResponse>) {
  using R = HealthResponse;
  return base::record<R>(
      "HealthResponse", base::field("status", &R::status), base::field("version", &R::version),
      base::field("build_time", &R::build_time), base::optional("stage", &R::stage));
}

// The build's answer; the same for the whole run.
const HealthResponse& health_response();

base::Task<base::HttpResponse> health_check(base::http::Request& req);

// Whether the start-up that serves the early /health has failed, and at
// which step. The port is announced before the database and the services
// are ready, so a start can still fail after it; from the moment it has,
// /health answers 503 with the step until the process exits.
class StartupHealth {
 public:
  void fail(std::string_view stage);
  std::optional<std::string> failed_stage() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> stage_;
};

// GET /health of the early router: 200 "ok" until `startup` has failed,
// then 503 "failed" naming the step.
base::http::Handler startup_health_check(std::shared_ptr<const StartupHealth> startup);

// The early router's innermost layer: once `startup` has failed, every
// request but /health is answered 503 SERVICE_UNAVAILABLE naming the step,
// the requests that waited for the full tree among them (the failed start
// hands the early router over in its place before it closes).
base::http::Middleware failed_start_layer(std::shared_ptr<const StartupHealth> startup);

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
