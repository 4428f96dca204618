// One user turn of an ACP agent.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"
#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"
#include "quroui_common/timestamp.h"

namespace quroui::ai_agent {
namespace {

// How long a failed turn whose connection ended waits for the agent's exit.
constexpr std::chrono::milliseconds kExitAfterDisconnectWait{2000};

using events::AgentStreamEvent;
using events::EventType;

std::string_view outcome_log_message(PromptOutcome::Kind kind) {
  switch (kind) {
    case PromptOutcome::Kind::Completed:
      return "ACP send_message completed";
    case PromptOutcome::Kind::Cancelled:
      return "ACP send_message cancelled";
    case PromptOutcome::Kind::EmptyResponse:
      return "ACP send_message completed without visible output";
    case PromptOutcome::Kind::EmptyTurnError:
      return "ACP send_message empty turn classified as terminal upstream error";
  }
  return "ACP send_message completed";
}

std::string_view outcome_source(PromptOutcome::Kind kind) {
  switch (kind) {
    case PromptOutcome::Kind::Completed:
      return "prompt_outcome";
    case PromptOutcome::Kind::Cancelled:
      return "prompt_cancelled";
    case PromptOutcome::Kind::EmptyResponse:
      return "empty_response";
    case PromptOutcome::Kind::EmptyTurnError:
      return "empty_response_stderr";
  }
  return "prompt_outcome";
}

acp::PromptRequest text_prompt(std::string session_id, std::string text) {
  acp::PromptRequest request;
  request.session_id = std::move(session_id);
  acp::TextContent block;
  block.text = std::move(text);
  request.prompt.emplace_back(std::move(block));
  return request;
}

// What a conversation is told about a mode its agent refused: the mode and
// the agent's own reason.
std::string refused_mode_notice(const RefusedMode& refused) {
  return fmt::format(
      "The agent did not switch to the mode \"{}\": {}", refused.mode_id,
      refused.reason.empty() ? std::string("it refused the switch") : refused.reason);
}

// The code of an error record as its wire name.
std::string error_code_text(const api_types::AgentStreamErrorData& error) {
  if (!error.code) return "<none>";
  const base::Json code = base::to_value(*error.code);
  return code.is_string() ? code.get<std::string>() : code.dump();
}

}  // namespace

base::Task<std::expected<void, AgentSendError>> AcpAgentManager::send_message(
    SendMessageData data) {
  runtime_.touch();
  base::log::info(kAcpAgentTarget, "ACP send_message started",
                  {{"conversation_id", params_->conversation_id},
                   {"msg_id", data.msg_id},
                   {"turn_id", data.turn_id.value_or("none")}});

  auto sending = ensure_session_and_send(std::move(data));
  auto outcome = co_await std::move(sending);
  if (!outcome) {
    auto failing = fail_turn(std::move(outcome.error()));
    AgentSendError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }

  const PromptOutcome::Kind kind = outcome->kind;
  const bool is_error = kind == PromptOutcome::Kind::EmptyTurnError;
  const std::string_view terminal_kind = is_error ? "error" : "finish";
  switch (kind) {
    case PromptOutcome::Kind::Completed:
    case PromptOutcome::Kind::Cancelled:
      base::log::info(kAcpAgentTarget, outcome_log_message(kind),
                      {{"conversation_id", params_->conversation_id},
                       {"agent_type", "acp"},
                       {"terminal_kind", terminal_kind},
                       {"source", outcome_source(kind)}});
      runtime_.emit_finish(outcome->session_id);
      break;
    case PromptOutcome::Kind::EmptyResponse: {
      base::log::info(kAcpAgentTarget, outcome_log_message(kind),
                      {{"conversation_id", params_->conversation_id},
                       {"agent_type", "acp"},
                       {"terminal_kind", terminal_kind},
                       {"source", outcome_source(kind)},
                       {"session_id", outcome->session_id}});
      auto tipping = runtime_.send(AgentStreamEvent::make<EventType::Tips>(outcome->tip));
      co_await std::move(tipping);
      runtime_.emit_finish(outcome->session_id);
      break;
    }
    case PromptOutcome::Kind::EmptyTurnError:
      base::log::info(kAcpAgentTarget, outcome_log_message(kind),
                      {{"conversation_id", params_->conversation_id},
                       {"agent_type", "acp"},
                       {"terminal_kind", terminal_kind},
                       {"source", outcome_source(kind)},
                       {"session_id", outcome->session_id},
                       {"error_code", error_code_text(outcome->error)}});
      runtime_.emit_error_data(outcome->error);
      break;
  }
  co_return std::expected<void, AgentSendError>{};
}

base::Task<std::expected<PromptOutcome, AcpSendFailure>> AcpAgentManager::ensure_session_and_send(
    SendMessageData data) {
  auto opening = ensure_session_opened();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(AcpSendFailure{std::move(opened.error())});
  auto checking = reopen_if_neighbour_started(std::move(*opened));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(AcpSendFailure{std::move(checked.error())});
  const std::string session_id = std::move(*checked);

  runtime_.set_status(common::ConversationStatus::Running);

  std::string prompt;
  std::optional<api_types::SlashCommandItem> matched;
  bool memory_lost = false;
  std::optional<RefusedMode> refused_mode;
  std::string settings_notice;
  {
    auto session = co_await core_->session.write();
    memory_lost = std::exchange(session->memory_lost_notice_pending, false);
    settings_notice = std::exchange(session->project_settings_notice, std::string());
    if (std::exchange(session->refused_mode_notice_pending, false)) {
      refused_mode = session->refused_mode;
    }
    // Prompted from now on: a neighbour's start-up no longer removes it.
    session->folder_starts_at_open.reset();
    if (session->advertised.commands) {
      matched = matched_slash_command(data.content, *session->advertised.commands);
    }
    PreSendContext context{*session, prelude_settings_, *skill_manager_, &runtime_};
    auto preparing = pipeline_.pre_send(context, std::move(data.content));
    prompt = co_await std::move(preparing);
    co_await commit_session_changes(*session, core_->session_event_tx);
  }

  // Subscribed before `start`, so that every event of the turn is seen.
  auto turn_events = runtime_.subscribe(base::Delivery::Lossy);
  auto starting = runtime_.send(AgentStreamEvent::start(session_id));
  co_await std::move(starting);
  if (memory_lost) {
    auto telling = runtime_.send(AgentStreamEvent::make<EventType::Tips>(
        {std::string(kMemoryLostNotice), events::TipType::Warning, std::nullopt, std::nullopt}));
    co_await std::move(telling);
  }
  if (!settings_notice.empty()) {
    auto telling = runtime_.send(AgentStreamEvent::make<EventType::Tips>(
        {std::move(settings_notice), events::TipType::Warning, std::nullopt, std::nullopt}));
    co_await std::move(telling);
  }
  if (refused_mode) {
    auto telling = runtime_.send(AgentStreamEvent::make<EventType::Tips>(
        {refused_mode_notice(*refused_mode), events::TipType::Warning, std::nullopt,
         std::nullopt}));
    co_await std::move(telling);
  }
  process_->clear_stderr();

  auto prompting = core_->connection->prompt(text_prompt(session_id, std::move(prompt)));
  auto answer = co_await std::move(prompting);
  if (!answer) {
    if (answer.error().kind() == AcpError::Kind::SessionNotFound) {
      // The agent no longer knows this session: asking it for the session
      // again (a load, or the id as it is) would only be refused again. The
      // next turn opens a fresh one and tells a stored session's loss.
      base::log::warn(kAcpAgentTarget,
                      "ACP prompt answered session not found; the next turn opens a new session",
                      {{"conversation_id", params_->conversation_id}, {"session_id", session_id}});
      auto session = co_await core_->session.write();
      if (session->session_id == session_id) session->drop_unresumable_session();
      co_await commit_session_changes(*session, core_->session_event_tx);
    }
    co_return std::unexpected(AcpSendFailure{std::move(answer.error())});
  }
  if (answer->stop_reason != acp::StopReason::Cancelled) {
    // The agent now keeps the session: a fresh one's id may be stored.
    auto session = co_await core_->session.write();
    if (session->session_id == session_id) session->mark_turn_completed();
    co_await commit_session_changes(*session, core_->session_event_tx);
  }

  const bool empty = is_empty_turn(turn_events);
  if (empty) {
    if (auto message = extract_error_message(process_->peek_stderr_tail(kTurnStderrLines))) {
      co_return PromptOutcome::empty_turn_error(session_id,
                                                classify_empty_turn_stderr_error(*message));
    }
  }
  co_return prompt_outcome_from_stop_reason(session_id, answer->stop_reason, empty,
                                            matched ? &*matched : nullptr);
}

base::Task<std::optional<runtime::ExitStatus>> AcpAgentManager::ended_process_exit() {
  std::optional<runtime::ExitStatus> exit = process_->exit_status();
  if (!exit && !core_->connection->ensure_connected()) {
    // The connection ends as the process does, a moment before its exit is
    // reaped.
    auto waiting = process_->wait_for_exit_within(kExitAfterDisconnectWait);
    exit = co_await std::move(waiting);
  }
  co_return exit;
}

base::Task<AgentError> AcpAgentManager::opening_failure(AgentError error) {
  auto reaping = ended_process_exit();
  const std::optional<runtime::ExitStatus> exit = co_await std::move(reaping);
  if (!exit || stopping_.load()) co_return error;
  // Its last words on stderr say why; the reader may still be reading them.
  auto draining = process_->wait_for_stderr_end(kExitAfterDisconnectWait);
  (void)co_await std::move(draining);
  auto decoded = decode_exit_status(exit);
  base::log::warn(kAcpAgentTarget, "ACP agent process exited while its session opened",
                  {{"conversation_id", params_->conversation_id},
                   {"error", error.to_string()},
                   {"exit_code", decoded.exit_code ? std::to_string(*decoded.exit_code)
                                                   : decoded.signal.value_or("<none>")}});
  co_return AgentError::acp(AcpError::disconnected(decoded.exit_code, std::move(decoded.signal),
                                                   process_->peek_stderr_tail(kTurnStderrLines)));
}

base::Task<AgentSendError> AcpAgentManager::fail_turn(AcpSendFailure failure) {
  AgentSendError send_error = failure.to_agent_send_error();
  const AgentError error = failure.as_agent_error();
  auto reaping = ended_process_exit();
  const std::optional<runtime::ExitStatus> exit = co_await std::move(reaping);
  const CloseReason reason =
      close_reason_for_failure(error, exit, process_->peek_stderr_tail(kTurnStderrLines));
  if (exit && !stopping_.load()) {
    // What the user needs to know is that the agent ended, and how, not the
    // request's lost answer.
    send_error =
        AgentSendError::from_process_exit(exit->code, exit->signal, reason.user_facing_message());
  }
  base::log::error(kAcpAgentTarget, "ACP send_message failed",
                   {{"conversation_id", params_->conversation_id},
                    {"error", error.to_string()},
                    {"close_reason_summary", reason.user_facing_message()}});
  {
    auto session = co_await core_->session.write();
    session->last_close_reason = reason;
  }
  runtime_.emit_error_data(send_error.stream_error);
  co_return send_error;
}

}  // namespace quroui::ai_agent
