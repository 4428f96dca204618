// Switching an ACP agent's session mode, and changing one of its
// configuration options with confirmation.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"
#include "quroui_ai_agent/manager/acp/agent_reconcile.h"
#include "quroui_ai_agent/manager/acp/codex_sandbox.h"
#include "quroui_ai_agent/manager/acp/config_options.h"
#include "quroui_ai_agent/manager/acp/mode_normalize.h"
#include "quroui_ai_agent/manager/acp/permission_router.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;

// As many stderr lines as a start-up crash report reads.
constexpr std::size_t kSlotCheckStderrLines = 64;

constexpr std::string_view kSessionChangedWhileMode =
    "Active ACP session changed while applying mode";
constexpr std::string_view kSessionChangedWhileOption =
    "Active ACP session changed while applying config option";

// Clears the session's config-update mark on every way out of an option
// change, including the destruction of its coroutine mid-wait. The normal
// exits clear it under the write lock themselves and disarm the guard; a
// destroyed coroutine cannot wait for the lock, so the guard clears it at
// once when the lock is free and otherwise leaves that to a task.
class ConfigUpdateMark {
 public:
  ConfigUpdateMark(std::shared_ptr<AcpSessionCore> core, asio::any_io_executor executor)
      : core_(std::move(core)), executor_(std::move(executor)) {}
  ConfigUpdateMark(const ConfigUpdateMark&) = delete;
  ConfigUpdateMark& operator=(const ConfigUpdateMark&) = delete;
  ~ConfigUpdateMark() {
    if (!core_) return;
    if (auto session = core_->session.try_write()) {
      (*session)->config_update_in_progress = false;
      return;
    }
    asio::co_spawn(executor_, clear(core_), asio::detached);
  }

  // Clears the mark under the write lock and disarms the guard.
  base::Task<void> release() {
    auto session = co_await core_->session.write();
    session->config_update_in_progress = false;
    core_.reset();
  }

 private:
  static base::Task<void> clear(std::shared_ptr<AcpSessionCore> core) {
    auto session = co_await core->session.write();
    session->config_update_in_progress = false;
  }

  std::shared_ptr<AcpSessionCore> core_;
  asio::any_io_executor executor_;
};

enum class OptionRoute { ConfigOption, Mode, Model };

std::string_view route_method(OptionRoute route) {
  switch (route) {
    case OptionRoute::Mode:
      return "session/set_mode";
    case OptionRoute::Model:
      return "session/set_model";
    case OptionRoute::ConfigOption:
      return "session/set_config_option";
  }
  return "session/set_config_option";
}

base::Task<void> pause_for(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// The answer for a value the agent acknowledged: the options as they stand
// now that it is recorded.
api_types::SetConfigOptionResponse acknowledged_response(
    ConfigSnapshot snapshot, api_types::ConfigOptionConfirmation confirmation) {
  api_types::SetConfigOptionResponse response;
  response.confirmation = confirmation;
  response.config_options = std::move(snapshot).take_options();
  return response;
}

void log_acknowledged_value(const AcpSessionParams& params, std::string_view config_id,
                            std::string_view value) {
  base::log::info(kAcpAgentTarget, "acp_config_option_ack_recorded",
                  {{"conversation_id", params.conversation_id},
                   {"agent_backend", agent_log::backend(params)},
                   {"config_id", config_id},
                   {"requested", value}});
}

}  // namespace

// ------------------------------------------------------------------- modes

base::Task<AcpAgentManager::ModeState> AcpAgentManager::mode() {
  auto session = co_await core_->session.read();
  ModeState state;
  state.established = session->session_id.has_value();
  if (session->advertised.modes) {
    state.mode = session->advertised.modes->current_mode_id;
    co_return state;
  }
  if (session->desired.mode) {
    state.mode = normalize_requested_mode(params_->agent, *session->desired.mode);
  }
  if (state.mode.empty()) state.mode = normalize_requested_mode(params_->agent, "default");
  co_return state;
}

base::Task<bool> AcpAgentManager::offers_mode(std::string requested) {
  const std::string mode = normalize_requested_mode(params_->agent, requested);
  if (mode.empty()) co_return false;
  auto session = co_await core_->session.read();
  co_return session->selectable_mode(mode).has_value();
}

base::Task<std::optional<std::string>> AcpAgentManager::team_slot_blocker() {
  if (!params_->extra.team_mcp_stdio_config) co_return std::nullopt;
  std::optional<RefusedMode> refused;
  {
    auto session = co_await core_->session.read();
    refused = session->refused_mode;
  }
  const std::string stderr_tail = process_ ? process_->peek_stderr_tail(kSlotCheckStderrLines) : "";
  co_return ai_agent::team_slot_blocker(stderr_tail, refused, params_->workspace,
                                        kTeamMcpServerName);
}

base::Task<std::expected<void, AgentError>> AcpAgentManager::set_mode(std::string requested) {
  std::string mode = normalize_requested_mode(params_->agent, requested);
  if (mode.empty()) co_return std::unexpected(AgentError::bad_request("mode must not be empty"));
  const std::string& conversation_id = params_->conversation_id;
  const std::string backend = agent_log::backend(*params_);

  std::optional<std::string> session_id;
  {
    auto session = co_await core_->session.read();
    auto selectable = session->selectable_mode(mode);
    if (!selectable) {
      base::log::warn(kAcpAgentTarget, "acp_set_mode_rejected_unavailable",
                      {{"conversation_id", conversation_id},
                       {"agent_backend", backend},
                       {"requested_mode_id", mode}});
      co_return std::unexpected(AgentError::bad_request(
          fmt::format("Mode '{}' is not available for this ACP session", mode)));
    }
    mode = std::move(*selectable);
    session_id = session->session_id;
  }
  if (!session_id) {
    base::log::warn(kAcpAgentTarget, "acp_set_command_missing_session",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend},
                     {"requested_mode_id", mode}});
    co_return std::unexpected(AgentError::bad_request("No active session"));
  }
  base::log::info(kAcpAgentTarget, "acp_set_mode_requested",
                  {{"conversation_id", conversation_id},
                   {"agent_backend", backend},
                   {"requested_mode_id", mode}});

  auto syncing = codex_sandbox::sync_for_agent(params_->agent, std::string_view(mode));
  co_await std::move(syncing);

  acp::SetSessionModeRequest request;
  request.session_id = *session_id;
  request.mode_id = mode;
  auto sending = core_->connection->set_mode(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    base::log::warn(kAcpAgentTarget, "acp_set_mode_failed",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend},
                     {"requested_mode_id", mode},
                     {"error", answer.error().to_string()}});
    co_return std::unexpected(AgentError::acp(std::move(answer.error())));
  }

  auto session = co_await core_->session.write();
  if (session->session_id != session_id) {
    base::log::warn(kAcpAgentTarget, "acp_set_mode_session_changed",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend},
                     {"requested_mode_id", mode},
                     {"confirmed_session_id", *session_id},
                     {"active_session_id", agent_log::optional_text(session->session_id)}});
    co_return std::unexpected(AgentError::conflict(std::string(kSessionChangedWhileMode)));
  }
  session->confirm_mode(mode);
  co_await commit_session_changes(*session, core_->session_event_tx);
  base::log::info(kAcpAgentTarget, "acp_set_mode_confirmed",
                  {{"conversation_id", conversation_id},
                   {"agent_backend", backend},
                   {"confirmed_mode_id", mode}});
  co_return std::expected<void, AgentError>{};
}

// ----------------------------------------------------------------- options

base::Task<std::expected<api_types::SetConfigOptionResponse, AgentError>>
AcpAgentManager::set_config_option_confirmed(std::string option_id, std::string value) {
  std::string id(base::trim_unicode(option_id));
  std::string wanted(base::trim_unicode(value));
  if (id.empty()) co_return std::unexpected(AgentError::bad_request("option_id must not be empty"));
  if (wanted.empty()) co_return std::unexpected(AgentError::bad_request("value must not be empty"));

  {
    auto session = co_await core_->session.write();
    if (session->config_update_in_progress) {
      base::log::info(kAcpAgentTarget, "acp_config_option_update_rejected_in_progress",
                      {{"conversation_id", params_->conversation_id},
                       {"agent_backend", agent_log::backend(*params_)},
                       {"requested_option_id", id},
                       {"requested_value", wanted}});
      co_return std::unexpected(AgentError::conflict("ACP config update is already in progress"));
    }
    session->config_update_in_progress = true;
  }
  ConfigUpdateMark mark(core_, executor_);
  auto changing = set_config_option_confirmed_inner(std::move(id), std::move(wanted));
  auto result = co_await std::move(changing);
  auto releasing = mark.release();
  co_await std::move(releasing);
  co_return result;
}

base::Task<std::expected<api_types::SetConfigOptionResponse, AgentError>>
AcpAgentManager::set_config_option_confirmed_inner(std::string option_id, std::string value) {
  const std::string& conversation_id = params_->conversation_id;
  const std::string backend = agent_log::backend(*params_);

  OptionRoute route = OptionRoute::ConfigOption;
  std::string session_id;
  bool is_mode_option = false;
  bool is_model_option = false;
  std::optional<acp::SetSessionConfigOptionRequest> option_request;
  {
    auto session = co_await core_->session.read();
    const ConfigSnapshot snapshot = session->config_snapshot();
    auto resolved = resolve_set_path(snapshot, option_id, value);
    if (!resolved) {
      co_return std::unexpected(AgentError::bad_request(
          config_set_path_error_message(resolved.error(), option_id, value)));
    }
    if (!session->advertised.config_options) {
      if (option_id == "model") route = OptionRoute::Model;
      if (option_id == "mode") route = OptionRoute::Mode;
    }
    if (!session->session_id) {
      base::log::warn(kAcpAgentTarget, "acp_config_option_set_missing_session",
                      {{"conversation_id", conversation_id},
                       {"agent_backend", backend},
                       {"config_id", option_id}});
      co_return std::unexpected(AgentError::bad_request("No active session"));
    }
    session_id = *session->session_id;
    is_mode_option = snapshot.is_mode_option(option_id);
    is_model_option = snapshot.is_model_option(option_id);
    if (route == OptionRoute::ConfigOption) {
      option_request = set_config_option_request(*session, session_id, option_id, value);
    }
  }
  base::log::info(kAcpAgentTarget, "acp_config_option_set_requested",
                  {{"conversation_id", conversation_id},
                   {"agent_backend", backend},
                   {"config_id", option_id},
                   {"requested", value}});

  if (is_mode_option) {
    auto syncing = codex_sandbox::sync_for_agent(params_->agent, std::string_view(value));
    co_await std::move(syncing);
  }

  std::expected<void, AcpError> sent;
  std::optional<acp::SetSessionConfigOptionResponse> option_answer;
  switch (route) {
    case OptionRoute::ConfigOption: {
      auto sending = core_->connection->set_config_option(std::move(*option_request));
      auto answer = co_await std::move(sending);
      if (answer) {
        option_answer = std::move(*answer);
      } else {
        sent = std::unexpected(std::move(answer.error()));
      }
      break;
    }
    case OptionRoute::Mode: {
      acp::SetSessionModeRequest request;
      request.session_id = session_id;
      request.mode_id = value;
      auto sending = core_->connection->set_mode(std::move(request));
      auto answer = co_await std::move(sending);
      if (!answer) sent = std::unexpected(std::move(answer.error()));
      break;
    }
    case OptionRoute::Model: {
      acp::SetSessionModelRequest request;
      request.session_id = session_id;
      request.model_id = value;
      auto sending = core_->connection->set_model(std::move(request));
      auto answer = co_await std::move(sending);
      if (!answer) sent = std::unexpected(std::move(answer.error()));
      break;
    }
  }
  if (!sent) {
    base::log::warn(kAcpAgentTarget, "acp_config_option_command_failed",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend},
                     {"config_id", option_id},
                     {"requested", value},
                     {"error", sent.error().to_string()}});
    co_return std::unexpected(AgentError::acp(std::move(sent.error())));
  }
  base::log::info(kAcpAgentTarget, "acp_config_option_command_ack",
                  {{"conversation_id", conversation_id},
                   {"agent_backend", backend},
                   {"config_id", option_id},
                   {"requested", value},
                   {"method", route_method(route)}});

  if (route == OptionRoute::ConfigOption) {
    auto session = co_await core_->session.write();
    if (session->session_id != session_id) {
      co_return std::unexpected(AgentError::conflict(std::string(kSessionChangedWhileOption)));
    }
    session->apply_advertised_config_options(std::move(option_answer->config_options.items));
    // An agent may take a model without showing it in its answer's options;
    // the answer is then the switch, as for the model request.
    const bool recorded =
        is_model_option && !session->config_snapshot().observed_matches(option_id, value);
    if (recorded) session->confirm_config_option(option_id, value);
    co_await commit_session_changes(*session, core_->session_event_tx);
    if (recorded) {
      log_acknowledged_value(*params_, option_id, value);
      co_return acknowledged_response(session->config_snapshot(),
                                      api_types::ConfigOptionConfirmation::CommandAck);
    }
  } else {
    auto checking = ensure_session_unchanged(session_id, option_id);
    auto unchanged = co_await std::move(checking);
    if (!unchanged) co_return std::unexpected(std::move(unchanged.error()));
    // A success answer to session/set_mode or session/set_model is the
    // switch itself: agents that acknowledge it send no update. The value
    // is recorded at once as the agent's current one; an update the agent
    // sends later still replaces it. A chosen model is also kept as the
    // user's choice, applied again to every session opened later (a
    // chosen mode is kept through the stored current mode).
    auto session = co_await core_->session.write();
    if (session->session_id != session_id) {
      co_return std::unexpected(AgentError::conflict(std::string(kSessionChangedWhileOption)));
    }
    auto confirmation = api_types::ConfigOptionConfirmation::Observed;
    if (route == OptionRoute::Model) {
      if (!session->config_snapshot().observed_matches(option_id, value)) {
        confirmation = api_types::ConfigOptionConfirmation::CommandAck;
      }
      session->confirm_model(value);
    } else if (!session->config_snapshot().observed_matches(option_id, value)) {
      session->apply_observed_mode(value);
      confirmation = api_types::ConfigOptionConfirmation::CommandAck;
    }
    co_await commit_session_changes(*session, core_->session_event_tx);
    log_acknowledged_value(*params_, option_id, value);
    co_return acknowledged_response(session->config_snapshot(), confirmation);
  }

  auto waiting = wait_for_observed_config_option(option_id, value);
  auto observed = co_await std::move(waiting);
  if (!observed) co_return std::unexpected(std::move(observed.error()));
  api_types::SetConfigOptionResponse response;
  response.confirmation = api_types::ConfigOptionConfirmation::Observed;
  response.config_options = std::move(*observed);
  co_return response;
}

base::Task<std::expected<void, AgentError>> AcpAgentManager::ensure_session_unchanged(
    const std::string& captured_id, std::string_view config_id) {
  auto session = co_await core_->session.read();
  if (session->session_id == captured_id) co_return std::expected<void, AgentError>{};
  base::log::warn(kAcpAgentTarget, "acp_config_option_session_changed",
                  {{"conversation_id", params_->conversation_id},
                   {"agent_backend", agent_log::backend(*params_)},
                   {"config_id", config_id},
                   {"confirmed_session_id", captured_id},
                   {"active_session_id", agent_log::optional_text(session->session_id)}});
  co_return std::unexpected(AgentError::conflict(std::string(kSessionChangedWhileOption)));
}

base::Task<std::expected<std::vector<api_types::AcpConfigOptionDto>, AgentError>>
AcpAgentManager::wait_for_observed_config_option(std::string config_id, std::string value) {
  const auto started = std::chrono::steady_clock::now();
  const auto timeout = options_.config_confirmation_timeout;
  for (;;) {
    ConfigSnapshot snapshot;
    {
      auto session = co_await core_->session.read();
      snapshot = session->config_snapshot();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (snapshot.observed_matches(config_id, value)) {
      base::log::info(kAcpAgentTarget, "acp_config_option_observed_confirmed",
                      {{"conversation_id", params_->conversation_id},
                       {"agent_backend", agent_log::backend(*params_)},
                       {"config_id", config_id},
                       {"requested", value},
                       {"elapsed_ms", elapsed.count()}});
      co_return std::move(snapshot).take_options();
    }
    if (elapsed >= timeout) {
      base::log::warn(
          kAcpAgentTarget, "acp_config_option_confirmation_timeout",
          {{"conversation_id", params_->conversation_id},
           {"agent_backend", agent_log::backend(*params_)},
           {"config_id", config_id},
           {"requested", value},
           {"timeout_ms", timeout.count()},
           {"last_observed", agent_log::optional_text(snapshot.option_current(config_id))}});
      co_return std::unexpected(AgentError::timeout("ACP config option confirmation timed out"));
    }
    co_await pause_for(options_.config_poll_interval);
  }
}

}  // namespace quroui::ai_agent
