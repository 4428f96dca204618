// Stopping an ACP agent's turn (cancel) or the agent itself (kill).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;

acp::CancelNotification cancel_of(std::string session_id) {
  acp::CancelNotification notification;
  notification.session_id = std::move(session_id);
  return notification;
}

std::string kill_reason_text(const std::optional<common::AgentKillReason>& reason) {
  return reason ? std::string(common::to_string(*reason)) : std::string("<none>");
}

// The process stop a kill hands off, so that the kill itself never waits.
base::Task<void> stop_agent_process(std::shared_ptr<CliAgentProcess> process,
                                    std::string conversation_id) {
  auto stopping = process->kill(CliAgentProcess::kKillGrace);
  auto stopped = co_await std::move(stopping);
  if (stopped) {
    base::log::debug(kAcpAgentTarget, "ACP process kill completed",
                     {{"conversation_id", conversation_id}, {"pid", process->pid()}});
  } else {
    base::log::error(kAcpAgentTarget, "Failed to kill ACP process",
                     {{"conversation_id", conversation_id},
                      {"pid", process->pid()},
                      {"error", stopped.error().to_string()}});
  }
}

}  // namespace

base::Task<std::expected<void, AgentError>> AcpAgentManager::cancel() {
  const std::string& conversation_id = params_->conversation_id;
  base::log::info(kAcpAgentTarget, "Cancelling ACP session",
                  {{"conversation_id", conversation_id}});
  std::optional<std::string> session_id;
  {
    auto session = co_await core_->session.read();
    session_id = session->session_id;
  }
  if (session_id) core_->connection->cancel(cancel_of(*session_id));
  router_->cancel_all();
  {
    auto session = co_await core_->session.write();
    session->last_close_reason = CloseReason::cancelled();
    runtime_.touch();
  }
  base::log::info(kAcpAgentTarget,
                  "ACP cancel requested; waiting for prompt outcome before terminal finish",
                  {{"conversation_id", conversation_id},
                   {"agent_type", "acp"},
                   {"source", "cancel_request"},
                   {"session_id", session_id.value_or("none")}});
  co_return std::expected<void, AgentError>{};
}

std::expected<void, AgentError> AcpAgentManager::kill(
    std::optional<common::AgentKillReason> reason) {
  begin_kill(reason);
  asio::co_spawn(executor_, stop_agent_process(process_, params_->conversation_id), asio::detached);
  return {};
}

base::Task<void> AcpAgentManager::kill_and_wait(std::optional<common::AgentKillReason> reason) {
  begin_kill(reason);
  // The stop `kill` would hand to a task of its own, awaited here instead.
  auto stopping = stop_agent_process(process_, params_->conversation_id);
  co_await std::move(stopping);
  auto storing = store_session_changes_now(core_->session_event_tx);
  co_await std::move(storing);
}

void AcpAgentManager::begin_kill(std::optional<common::AgentKillReason> reason) {
  const std::string& conversation_id = params_->conversation_id;
  base::log::info(kAcpAgentTarget, "Killing ACP agent",
                  {{"conversation_id", conversation_id}, {"reason", kill_reason_text(reason)}});
  stopping_.store(true);

  // Never waits: a session held by a running operation just means no
  // "session/cancel" (the process is going anyway).
  if (auto session = core_->session.try_read(); session && (*session)->session_id) {
    core_->connection->cancel(cancel_of(*(*session)->session_id));
  }
  // End of input asks the agent to exit by itself (after the cancel just
  // queued); the process stop kills its group only if it does not.
  protocol_->close_agent_input();
  router_->cancel_all();

  if (reason == common::AgentKillReason::UserCancelTimeout) {
    if (auto session = core_->session.try_write()) {
      (*session)->last_close_reason = CloseReason::cancelled();
    }
    runtime_.emit_finish(std::nullopt);
  } else {
    CloseReason close_reason = CloseReason::killed(reason);
    api_types::AgentStreamErrorData error;
    error.message = close_reason.user_facing_message();
    if (auto session = core_->session.try_write()) {
      (*session)->last_close_reason = std::move(close_reason);
    }
    runtime_.emit_error_data(std::move(error));
  }
}

}  // namespace quroui::ai_agent
