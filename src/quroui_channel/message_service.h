// ChannelMessageService hands a chat user's text to the agent of the chat's
// session: it finds or creates the session's conversation (a "yolo"
// conversation of the platform's agent and model), warms the agent up,
// subscribes to its events (lossless, before the text goes in, so no event
// of the turn is missed) and sends. A conversation it creates is bound to
// the session at once, so the session row is the one place that names it.
//
// The first messages of one session are serialised: while a session has no
// bound conversation, its creations run one at a time, and a later first
// message reads the conversation an earlier one bound (the busy rule of
// the conversation then refuses it while that turn runs), so two quick
// messages never leave two conversations for one chat.
//
// A conversation deleted under a session (from the desktop app) is
// replaced: the message goes to a new conversation, bound in its place.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_api_types/channel.h"
#include "quroui_api_types/conversation.h"
#include "quroui_channel/channel_settings.h"
#include "quroui_channel/error.h"
#include "quroui_channel/session.h"
#include "quroui_db/models/channel.h"

namespace quroui::ai_agent {
class IWorkerTaskManager;
}
namespace quroui::conversation {
class ConversationService;
}

namespace quroui::channel {

// What the message service needs of the conversation world, on behalf of
// the channel user. Errors are the conversation service's display texts.
class ChannelConversationPort {
 public:
  virtual ~ChannelConversationPort() = default;
  // The new conversation's id.
  virtual base::Task<std::expected<std::string, std::string>> create(
      api_types::CreateConversationRequest request) = 0;
  virtual base::Task<std::expected<void, std::string>> warmup(std::string conversation_id) = 0;
  // A lossless subscription to the conversation's running agent; none when
  // no agent runs for it.
  virtual std::optional<ai_agent::AgentRuntime::EventReceiver> subscribe(
      const std::string& conversation_id) = 0;
  virtual base::Task<std::expected<void, std::string>> send(
      std::string conversation_id, api_types::SendMessageRequest request) = 0;
  // Answers the running agent's permission question `call_id` with
  // `option_id`, as the desktop app's confirmation does.
  virtual base::Task<std::expected<void, std::string>> confirm(std::string conversation_id,
                                                               std::string call_id,
                                                               std::string option_id) = 0;
  // Whether a turn of the conversation runs (a send is then refused busy).
  virtual bool turn_running(const std::string& /*conversation_id*/) const { return false; }
  // Returns once no turn of the conversation runs.
  virtual base::Task<void> wait_until_idle(std::string /*conversation_id*/) { co_return; }
  // Whether the server is stopping: no turn is taken any more.
  virtual bool shutting_down() const { return false; }
  // Whether the conversation no longer exists (asked after a warm-up or a
  // send failed, so a failure for any other reason is told as it is).
  virtual base::Task<bool> conversation_gone(std::string /*conversation_id*/) { co_return false; }
};

// The port over the conversation service (copied) and the task manager.
std::shared_ptr<ChannelConversationPort> conversation_service_port(
    const conversation::ConversationService& service,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string user_id);

struct SendResult {
  std::string conversation_id;
  // Always present on success.
  std::optional<ai_agent::AgentRuntime::EventReceiver> stream;
};

class ChannelMessageService {
 public:
  ChannelMessageService(std::shared_ptr<ChannelConversationPort> conversations,
                        std::shared_ptr<ChannelSettingsService> settings,
                        std::shared_ptr<SessionManager> sessions);

  // A turn of the conversation that still runs (one the desktop app
  // started, or the end of the chat's previous one) is waited for, not
  // refused.
  //
  // Failures are SendFailed (the conversation service's text, or "Agent
  // task missing after warmup for conversation {id}"), InvalidConfig for a
  // retired agent type, Database for unreadable settings or session rows. A
  // conversation created before a later step failed stays bound (and is
  // used by the session's next message). A conversation `session` names
  // that no longer exists is replaced once per call.
  base::Task<ChannelResult<SendResult>> send_to_agent(db::models::AssistantSessionRow session,
                                                      std::string text,
                                                      api_types::PluginType platform);

  // Whether the server is stopping, so that a send refused now is no
  // failure of the message: it can go after the restart.
  bool shutting_down() const { return conversations_->shutting_down(); }

  // What a chat turn of `conversation_id` answers its agent's permission
  // questions through.
  base::Task<std::expected<void, std::string>> answer_permission(std::string conversation_id,
                                                                 std::string call_id,
                                                                 std::string option_id);

 private:
  // The conversation the session row names, unless it is `gone`; else a
  // new one, bound to the session.
  base::Task<ChannelResult<std::string>> bound_or_new_conversation(
      db::models::AssistantSessionRow session, api_types::PluginType platform,
      std::optional<std::string> gone);
  base::Task<ChannelResult<std::string>> create_conversation_for_session(
      db::models::AssistantSessionRow session, api_types::PluginType platform);
  base::Task<ChannelResult<std::string>> replace_gone_conversation(
      const db::models::AssistantSessionRow& session, api_types::PluginType platform,
      const std::string& gone);
  std::shared_ptr<base::AsyncMutex> first_message_lock(const std::string& session_id);
  void drop_first_message_lock(const std::string& session_id,
                               std::shared_ptr<base::AsyncMutex> gate);

  std::shared_ptr<ChannelConversationPort> conversations_;
  std::shared_ptr<ChannelSettingsService> settings_;
  std::shared_ptr<SessionManager> sessions_;
  std::mutex mu_;
  // Per session id, while one of its messages looks for its conversation:
  // the lock that runs those looks one at a time. An entry goes with its
  // last holder; no conversation id is kept here, since a conversation may
  // be deleted at any time.
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> first_locks_;
};

}  // namespace quroui::channel
