// The channel orchestrator drains the two inbound queues every running
// plugin feeds for the life of the process. The messages of one chat are
// handled one after another in the order they came (a lane per chat): the
// action executor decides what each means, and the lane posts the
// executor's reply, or hands the text to the agent of the chat. A chat
// runs one turn at a time: a message that comes while its turn runs is
// stored to wait for it (the chat is told it was taken once it is stored),
// and all that waited go to the agent together as the chat's next turn,
// in whatever session the chat has by then. What waited through a restart
// is taken up once the plugins are back (resume_waiting_turns).
//
// A pressed tool confirmation is only logged: the pair names no
// conversation and no checked sender, so it is applied to nothing.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/action.h"
#include "quroui_channel/chat_turns.h"
#include "quroui_channel/intake.h"
#include "quroui_channel/message_service.h"
#include "quroui_channel/open_replies.h"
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

// What the chat is told of a message kept for the next turn, and of one
// past the bound.
inline constexpr std::string_view kQueuedText =
    "📥 Got it. The agent is still answering; your message goes to it as soon as that reply is "
    "finished.";
inline constexpr std::string_view kQueueFullText =
    "⚠️ Too many messages are already waiting for the agent, so this one was not passed on. "
    "Send it again once the current reply is finished.";

// The inbound messages of each chat, handled one at a time in order.
class ChatLanes {
 public:
  // Adds `message` to its chat's lane; true when the lane was idle and the
  // caller must start draining it.
  bool push(api_types::UnifiedIncomingMessage message);
  // The lane's next message, or nothing (the lane is idle from then on).
  std::optional<api_types::UnifiedIncomingMessage> pop(const std::string& lane);
  static std::string lane_of(const api_types::UnifiedIncomingMessage& message);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<api_types::UnifiedIncomingMessage>, std::less<>> lanes_;
};

struct ChannelOrchestrator {
  std::shared_ptr<ActionExecutor> action_executor;
  std::shared_ptr<ChannelMessageService> message_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<ChannelSender> sender;
  // Required: over the channel repository, where waiting messages are kept.
  std::shared_ptr<ChatTurns> turns;
  std::shared_ptr<ReplyPrompts> replies = std::make_shared<ReplyPrompts>();
  std::shared_ptr<ChatLanes> lanes = std::make_shared<ChatLanes>();
  // Where the plugins' messages are stored until handled; none: they are
  // handled from memory only.
  std::shared_ptr<ChannelIntake> intake;
  // Whether the platform's plugin runs, so that an answer would be seen;
  // none: always.
  std::function<bool(api_types::PluginType)> deliverable;
  // Where replies are kept until their end is delivered; none keeps none.
  std::shared_ptr<OpenReplies> open_replies;
};

// Why the messages of a chat whose user was revoked while they waited are
// not passed on.
inline constexpr std::string_view kNoLongerAuthorizedReason =
    "this chat's user is no longer authorized to use the agent";

// Returns once both queues are closed. When both have an item ready, the
// one taken first is drawn at random each turn. Message tasks and relays
// run on the caller's executor; the wait on both queues runs on a strand
// of it.
base::Task<void> run_channel_orchestrator(
    ChannelOrchestrator orchestrator,
    base::QueueReceiver<api_types::UnifiedIncomingMessage> messages,
    base::QueueReceiver<ToolConfirmation> confirmations);

// One message to its end: a turn it starts runs on (not awaited). Never
// fails: every failure is logged, and only a failed send to the agent is
// told to the chat.
base::Task<void> handle_channel_message(ChannelOrchestrator orchestrator,
                                        api_types::UnifiedIncomingMessage message);

// Takes up the chats whose messages waited through a restart, each as
// its next turn, where `deliverable` says the platform's plugin runs; the
// others are taken up with the chat's next message. Then hands over, in
// the order they came, the messages the plugins took that were not handled
// before the stop. Call once the enabled plugins are restored, and again
// whenever a plugin comes back.
base::Task<void> resume_waiting_turns(ChannelOrchestrator orchestrator,
                                      std::function<bool(api_types::PluginType)> deliverable);

// Logs the pair (INFO "forwarding tool confirmation").
void handle_channel_confirm(const ToolConfirmation& confirmation);

// Posts (Send, Toast) or edits (Edit with an id) the reply; a reply without
// text, or an edit without a message id, posts nothing. The outcome is
// discarded.
base::Task<void> send_action_response(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                      std::string chat_id, ActionResponse response);

}  // namespace quroui::channel
