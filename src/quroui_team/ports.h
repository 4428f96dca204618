// The host ports of the team runtime. The team component never calls the
// conversation service itself: the application hands it these interfaces
// (one object, TeamConversationAdapters, implements all of them) and the
// slot loops, the cancellation paths, the provisioner and the guide tool
// server speak only to them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/conversation.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"
#include "quroui_team/error.h"
#include "quroui_team/types.h"

namespace quroui::ai_agent {
// The worker task manager (quroui_ai_agent/task_manager.h); only passed on.
class IWorkerTaskManager;
}  // namespace quroui::ai_agent

namespace quroui::team {

// What the start hook answers once the turn holds the conversation: go on
// with the agent, or stop before the agent is built or prompted (the run
// that wanted the turn has ended meanwhile). A stopped turn gives its claim
// back and completes; it is not a failure.
enum class TurnStartAnswer { GoOn, Stop };

struct AgentTurnStarted {
  std::string team_run_id;
  std::string slot_id;
  std::string conversation_id;
  std::string turn_id;
  TeammateRole role = TeammateRole::Teammate;
};

using AgentTurnStartedCallback = std::function<base::Task<TurnStartAnswer>(AgentTurnStarted)>;

// One turn of a slot, built by the slot loop.
struct AgentTurnRequest {
  std::string team_id;  // not read by the port
  std::string slot_id;
  std::string conversation_id;
  std::string user_id;  // the team owner: the conversation's owner
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> mailbox_message_ids;  // not read by the port
  std::size_t unread_count = 0;                  // not read by the port
  std::optional<std::string> team_run_id;
  // Called (and awaited) right after the turn's claim, only when
  // team_run_id is present too.
  std::shared_ptr<const AgentTurnStartedCallback> on_turn_started;
  TeammateRole role = TeammateRole::Teammate;
};

enum class AgentTurnStatus { Completed, Failed, Skipped };
std::string_view to_string(AgentTurnStatus status);

// The end of a turn that was claimed.
struct AgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;  // "turn_" and 8 hex digits
  // Read after the turn gave the conversation back.
  api_types::ConversationRuntimeSummary runtime;
  AgentTurnStatus status = AgentTurnStatus::Completed;
  // The start hook answered Stop: nothing was built or prompted.
  bool stopped_before_start = false;
};

class AgentTurnExecutionError {
 public:
  enum class Kind { Skipped, Failed };

  static AgentTurnExecutionError skipped(std::string text) {
    return {Kind::Skipped, std::move(text)};
  }
  static AgentTurnExecutionError failed(std::string text) {
    return {Kind::Failed, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "agent turn skipped: {}" / "agent turn failed: {}".
  std::string to_string() const;

  friend bool operator==(const AgentTurnExecutionError&, const AgentTurnExecutionError&) = default;

 private:
  AgentTurnExecutionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using AgentTurnResult = std::expected<T, AgentTurnExecutionError>;

class AgentTurnExecutionPort {
 public:
  virtual ~AgentTurnExecutionPort() = default;
  // Runs the turn in the slot's conversation and answers at its end, never
  // at its start. While another turn holds the conversation the call waits
  // for its release (no claim, no lock held) and tries again, without a
  // limit; the wait ends with that turn, or with the caller's cancellation
  // (answered Skipped). A caller cancelled during the turn is answered
  // Skipped at once; the turn is asked to stop (or stopped at its claim)
  // and ends by itself, giving the conversation back.
  virtual base::Task<AgentTurnResult<AgentTurnOutcome>> run_agent_turn(
      AgentTurnRequest request) = 0;
};

class AgentTurnCancellationPort {
 public:
  virtual ~AgentTurnCancellationPort() = default;
  // Asks the conversation's turn `turn_id` to stop. Another turn id, no
  // turn or no agent is a successful no-op. The turn itself ends inside its
  // still running run_agent_turn.
  virtual base::Task<AgentTurnResult<void>> cancel_agent_turn(std::string user_id,
                                                              std::string conversation_id,
                                                              std::string turn_id) = 0;
};

struct TeamConversationBindingLookup {
  std::string conversation_id;
  std::string user_id;  // the conversation's owner
  // Each present only as a non-empty JSON string of the stored extra, as
  // stored (no trimming).
  std::optional<std::string> team_id;
  std::optional<std::string> slot_id;
  std::optional<std::string> role;
};

class TeamConversationLookupPort {
 public:
  virtual ~TeamConversationLookupPort() = default;
  // Which team slot the conversation belongs to; none when there is no such
  // conversation. A failed read is Database.
  virtual base::Task<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) = 0;
};

struct TeamConversationCreateRequest {
  std::string user_id;
  std::string name;
  std::optional<common::ProviderWithModel> model;
  base::Json extra;
  common::AgentType agent_type = common::AgentType::Acp;
};

struct TeamConversationAdoptRequest {
  std::string conversation_id;
  base::Json extra;     // merged key by key into the stored extra
  std::string user_id;  // must own the conversation
};

class TeamConversationProvisioningPort {
 public:
  virtual ~TeamConversationProvisioningPort() = default;
  // The new conversation's id and its workspace as stored. A conversation
  // without a usable workspace is left in place and answered
  // InvalidRequest "created team conversation did not resolve a workspace".
  virtual base::Task<TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      TeamConversationCreateRequest request) = 0;
  // A missing conversation or another user's fails "conversation not
  // found: {}"; success publishes "conversation.listChanged" (updated).
  virtual base::Task<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) = 0;
  // The stored extra as an object (an unreadable one is the empty object);
  // none for no conversation.
  virtual base::Task<TeamResult<std::optional<base::Json>>> conversation_extra(
      std::string conversation_id) = 0;
  // The stored workspace, trimmed; none for no conversation or no usable
  // workspace.
  virtual base::Task<TeamResult<std::optional<std::string>>> conversation_workspace(
      std::string conversation_id) = 0;
  virtual base::Task<TeamResult<std::string>> create_team_temp_workspace(std::string id) = 0;
  // Merges the keys into the conversation's extra; no event.
  virtual base::Task<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                            base::Json patch) = 0;
  // Writes the runtime mode alone; the model and option parts are left to
  // the repository.
  virtual base::Task<TeamResult<void>> save_acp_runtime_mode(std::string conversation_id,
                                                             std::string mode_id) = 0;
  virtual base::Task<TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) = 0;
  virtual base::Task<TeamResult<void>> delete_team_conversation(std::string user_id,
                                                                std::string conversation_id) = 0;
};

// The agent processes of slot conversations, over the application's worker
// task manager. No call fails for a conversation without a running agent.
class TeamAgentProcessPort {
 public:
  virtual ~TeamAgentProcessPort() = default;
  // Permission questions the conversation's running agent waits on; 0 with
  // no agent.
  virtual std::size_t pending_confirmation_count(const std::string& conversation_id) const = 0;
  // Stops the conversation's agent and answers once it is gone.
  virtual base::Task<void> stop_agent(std::string conversation_id,
                                      common::AgentKillReason reason) = 0;
  // Kills the conversation's agent with TeamMcpRebuild (a failed kill is
  // ignored) and warms up a new one for `user_id`, which reads the
  // conversation's extra as stored now. A failed warm-up is its
  // InvalidRequest.
  virtual base::Task<TeamResult<void>> restart_agent(std::string user_id,
                                                     std::string conversation_id) = 0;
  // Switches the running agent to `mode`: an ACP agent through its session
  // (which may refuse a mode it does not offer), the built-in engine through
  // its approval mode. Answers whether an agent ran.
  virtual base::Task<TeamResult<bool>> set_agent_mode(std::string conversation_id,
                                                      std::string mode) = 0;
  // Why the conversation's running agent cannot work in the team, as the
  // agent itself reported it (its MCP servers disabled, a mode refused);
  // nothing with no agent or nothing reported.
  virtual base::Task<std::optional<std::string>> slot_blocker(std::string conversation_id) {
    (void)conversation_id;
    co_return std::nullopt;
  }
};

// The model ids of the configured model providers, for the team's model
// listing (`team_list_models`): the models of every enabled provider, in the
// providers' order, one flat list. The application reads them from the
// provider settings; the team component never sees a provider record.
class TeamProviderModelsPort {
 public:
  virtual ~TeamProviderModelsPort() = default;
  // The ids; the error text when the providers cannot be read.
  virtual base::Task<std::expected<std::vector<std::string>, std::string>> provider_model_ids() = 0;
};

}  // namespace quroui::team
