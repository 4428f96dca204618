#include "quroui_app/router/state.h"

#include <fmt/format.h>

#include "quroui_auth/extract.h"

namespace quroui::app::router {
namespace {

constexpr std::string_view kStateTarget = "quroui_app::router::state";
constexpr std::string_view kBuildTarget = "quroui_app::router::module_states";

}  // namespace

std::string RouterBuildError::to_string() const { return fmt::format("{}: {}", stage_, message_); }

std::string RouterBuildError::debug_string() const {
  return fmt::format("RouterBuildError {{ stage: {:?}, message: {:?}, source: {} }}", stage_,
                     message_, source_ ? fmt::format("Some({:?})", *source_) : "None");
}

namespace detail {
void log_phase(std::chrono::steady_clock::time_point start, std::string_view phase, bool done) {
  base::log::info(
      kStateTarget,
      done ? "startup: module state phase completed" : "startup: module state phase started",
      {{"elapsed_ms", base::log::elapsed_ms(start)}, {"phase", std::string(phase)}});
}
}  // namespace detail

base::Task<std::expected<ModuleStates, RouterBuildError>> build_module_states(const AppServices&) {
  const auto start = std::chrono::steady_clock::now();
  base::log::info(kBuildTarget, "startup: module state build started");
  ModuleStates states;
  base::log::info(kBuildTarget, "startup: module state build completed",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  co_return states;
}

realtime::WsHandlerState build_ws_state(const AppServices& services) {
  realtime::WsHandlerState state;
  state.manager = services.ws_manager;
  state.router = std::make_shared<realtime::NoopMessageRouter>();
  state.origin_policy.local_mode = services.local;
  if (services.local) {
    state.extract_token = [](const base::http::Headers&) -> std::optional<std::string> {
      return std::string("local");
    };
    state.verify_token = [](const std::string&) { return true; };
  } else {
    state.extract_token = auth::extract_token_from_ws_headers;
    state.verify_token = auth::token_check(services.jwt_service);
  }
  return state;
}

}  // namespace quroui::app::router
