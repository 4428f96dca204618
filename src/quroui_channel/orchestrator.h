// The channel orchestrator drains the two inbound queues every running
// plugin feeds for the life of the process. Each message gets a detached
// task of its own: the action executor decides what it means, and the task
// posts the executor's reply, or hands the text to the session's agent and
// starts the relay that streams the answer back into the chat. Nothing
// tracks, joins or cancels these tasks; a relay outlives the task that
// started it. No lock and no per-chat queue: the conversation's one-turn
// rule refuses a message that arrives while a turn runs, and the chat is
// told "❌ Failed to process: ...".
//
// A pressed tool confirmation is only logged: the pair names no
// conversation and no checked sender, so it is applied to nothing.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/action.h"
#include "quroui_channel/message_service.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/sender.h"
#include "quroui_channel/session.h"

namespace quroui::channel {

inline constexpr std::string_view kFailedToProcessPrefix = "❌ Failed to process: ";
// What Continue asks the agent.
inline constexpr std::string_view kContinuePrompt = "Continue";
// What a Regenerate or Continue that cannot act answers.
inline constexpr std::string_view kFollowUpUnknownText =
    "⚠️ This reply is no longer known to the bot, so it cannot be regenerated or continued. "
    "Send your message again.";
inline constexpr std::string_view kFollowUpResetText =
    "⚠️ This reply's session was reset, so it cannot be regenerated or continued. Send your "
    "message again.";

// The prompt and session of each recent reply, by the chat message it is
// shown in: what Regenerate sends again and where Continue continues. Held
// in memory for the last kCapacity replies (a press under an older one, or
// after a restart, is told it cannot act).
class ReplyPrompts {
 public:
  static constexpr std::size_t kCapacity = 1024;
  struct Entry {
    std::string session_id;
    std::string prompt;
  };
  void remember(const std::string& plugin_id, const std::string& chat_id,
                const std::string& message_id, Entry entry);
  std::optional<Entry> find(const std::string& plugin_id, const std::string& chat_id,
                            const std::string& message_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;
};

struct ChannelOrchestrator {
  std::shared_ptr<ActionExecutor> action_executor;
  std::shared_ptr<ChannelMessageService> message_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<ChannelSender> sender;
  std::shared_ptr<ReplyPrompts> replies = std::make_shared<ReplyPrompts>();
};

// Returns once both queues are closed. When both have an item ready, the
// one taken first is drawn at random each turn. Message tasks and relays
// run on the caller's executor; the wait on both queues runs on a strand
// of it.
base::Task<void> run_channel_orchestrator(
    ChannelOrchestrator orchestrator,
    base::QueueReceiver<api_types::UnifiedIncomingMessage> messages,
    base::QueueReceiver<ToolConfirmation> confirmations);

// One message to its end, relay started (not awaited). Never fails: every
// failure is logged, and only a failed send to the agent is told to the
// chat.
base::Task<void> handle_channel_message(ChannelOrchestrator orchestrator,
                                        api_types::UnifiedIncomingMessage message);

// Logs the pair (INFO "forwarding tool confirmation").
void handle_channel_confirm(const ToolConfirmation& confirmation);

// Posts (Send, Toast) or edits (Edit with an id) the reply; a reply without
// text, or an edit without a message id, posts nothing. The outcome is
// discarded.
base::Task<void> send_action_response(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                      std::string chat_id, ActionResponse response);

}  // namespace quroui::channel
