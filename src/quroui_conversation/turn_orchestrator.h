// One user turn of a conversation, from the moment message acceptance has
// claimed it and stored the user's message to its completion: the agent is
// got or built, the workspace it really uses is saved, the prompt is sent
// while a StreamRelay streams and stores the reply, the cron responses of
// each reply are fed back for a bounded number of cycles, an ACP agent that
// ended in an error is recovered, and finally the claim is released and
// the turn's completion published.
//
//   ConversationTurnOrchestrator orchestrator(service, task_manager);
//   ConversationTurnOrchestrator::spawn_user_turn(executor, std::move(orchestrator),
//                                                 std::move(input));      // ordinary sends
//   TurnEnd end = co_await ConversationTurnOrchestrator::run_user_turn(
//       std::move(orchestrator), std::move(input));                       // team slots
//
// A turn is one or more prompt cycles; each has its own relay, event
// subscription, one-shot send-error channel, send task and assistant
// message id, and all share the turn id. There is no time limit at this
// level: a cycle ends on the agent's terminal event, a send failure, or
// the end of the agent's stream.
//
// Every path ends the same way: the claim is released with the turn id,
// then the completion is awaited with the release's answer. An unexpected
// exception takes that path too, and the claim releases itself should the
// turn's frame be destroyed unfinished.
//
// Log lines go to the target "quroui_conversation::turn_orchestrator" and
// all carry conversation_id and turn_id.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_api_types/conversation.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/service.h"
#include "quroui_db/models/conversation.h"

namespace quroui::conversation {

inline constexpr std::string_view kTurnOrchestratorTarget =
    "quroui_conversation::turn_orchestrator";

// The whole input of one turn, moved into it.
struct TurnStartInput {
  // The user who sent the message.
  std::string user_id;
  // The conversation as acceptance loaded it; its id is the turn's.
  db::models::ConversationRow row;
  // The user's message; the turn sends its content, files and skills.
  api_types::SendMessageRequest request;
  // The agent's build options, consumed by the build.
  ai_agent::BuildTaskOptions options;
  // The workspace the options were built with as stored in the
  // conversation (options.workspace.persisted_workspace); the agent's
  // actual workspace is saved when it differs.
  std::string workspace;
  // The turn id minted by acceptance.
  std::string turn_id;
  // This turn's claim; from here on the turn owns it.
  TurnClaim claim;
  // Told how the turn ended, after its completion was published.
  std::optional<TurnEndSender> on_end;
};

class ConversationTurnOrchestrator {
 public:
  ConversationTurnOrchestrator(ConversationService service,
                               std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager)
      : service_(std::move(service)), task_manager_(std::move(task_manager)) {}

  // Starts run_user_turn as a detached task on `executor` and returns at
  // once; nobody waits for the turn or reads its result.
  static void spawn_user_turn(const boost::asio::any_io_executor& executor,
                              ConversationTurnOrchestrator orchestrator, TurnStartInput input);

  // The turn. Its failure, when the agent could not be got or built, its
  // workspace could not be saved, or the last cycle ended in an error: what
  // the conversation's error tip told the user. Also handed to the input's
  // `on_end`.
  static base::Task<TurnEnd> run_user_turn(ConversationTurnOrchestrator orchestrator,
                                           TurnStartInput input);

  // The send task of one cycle: sends `prompt` and, when that fails before
  // the agent published the turn's end itself, hands the failure to the
  // relay through `send_error`. The sender is dropped only once
  // send_message has returned.
  static base::Task<void> send_prompt(ai_agent::AgentInstance agent, std::string conversation_id,
                                      std::string turn_id, ai_agent::SendMessageData prompt,
                                      base::OneshotSender<ai_agent::AgentSendError> send_error);

  // The code stored with the tip of a failed agent build, by the error's
  // kind ("TIMEOUT", "INTERNAL_ERROR", an ACP error is "BAD_GATEWAY", ...).
  static std::string_view build_failure_code(const ai_agent::AgentError& error);

 private:
  ConversationService service_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
};

}  // namespace quroui::conversation
