// ActionExecutor decides what happens to every inbound chat message: an
// unknown sender gets a pairing code, a button press runs its action (the
// whole command language of the bots), and a plain message of an
// authorized user is dispatched to the agent of the chat's session.
// Immutable after construction; the services do their own locking.
//
// Action names are compared byte for byte within the press's category; an
// unknown name is answered "Unknown action: {}" and is not an error. A
// typed text beginning with "/" is no action: it goes to the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/channel_settings.h"
#include "quroui_channel/error.h"
#include "quroui_channel/pairing.h"
#include "quroui_channel/session.h"

namespace quroui::channel {

enum class ResponseMode : std::uint8_t { Send = 0, Edit = 1, Toast = 2 };

// The executor's reply. It never fills keyboard, edit_message_id or
// parse_mode, and never uses Edit.
struct ActionResponse {
  std::optional<std::string> text;
  std::optional<api_types::ButtonRows> buttons;
  std::optional<api_types::ButtonRows> keyboard;
  std::optional<std::string> toast;
  std::optional<std::string> edit_message_id;
  ResponseMode mode = ResponseMode::Send;
  std::optional<api_types::ParseMode> parse_mode;
};

// What to do with an inbound message: answer it, or hand its text to the
// agent of the session (whose conversation is absent until bound).
struct IncomingReply {
  ActionResponse response;
};
struct IncomingDispatched {
  std::string session_id;
  std::optional<std::string> conversation_id;
  // The sender's authorized-user row id: with the message's chat, the
  // chat whose turn the text is.
  std::string user_id;
};
// A press of Regenerate ("chat.regenerate") or Continue ("chat.continue")
// under the reply `reply_message_id` of an authorized user: a new turn of
// the reply's session, which the orchestrator starts.
struct IncomingFollowUp {
  std::string action;
  std::string reply_message_id;
};
// Nothing to answer: a message with nothing in it for the agent (a
// member joined, a message was pinned), or group chatter that does not
// address the bot from someone it does not know.
struct IncomingIgnored {
  std::string why;
};
using IncomingOutcome =
    std::variant<IncomingReply, IncomingDispatched, IncomingFollowUp, IncomingIgnored>;

// The action of a bot command that is the whole message: "/help" and
// "/start" (help.show), "/new" (session.new), "/status" (session.status),
// each also with a bot's name ("/new@name"); nothing for any other text.
std::optional<std::string> bot_command_action(std::string_view text);

class ActionExecutor {
 public:
  // `default_agent_type`: what "agent.select" without `agentType` picks.
  ActionExecutor(std::shared_ptr<PairingService> pairing, std::shared_ptr<SessionManager> sessions,
                 std::shared_ptr<ChannelSettingsService> settings, std::string default_agent_type);

  base::Task<ChannelResult<IncomingOutcome>> handle_incoming_message(
      api_types::UnifiedIncomingMessage message);
  base::Task<ChannelResult<ActionResponse>> handle_unauthorized(
      api_types::UnifiedIncomingMessage message);
  // `user_id`: the sender's authorized-user row id.
  base::Task<ChannelResult<ActionResponse>> route_action(api_types::UnifiedAction action,
                                                         std::string user_id);
  base::Task<ChannelResult<ActionResponse>> handle_platform_action(api_types::UnifiedAction action,
                                                                   std::string user_id);
  base::Task<ChannelResult<ActionResponse>> handle_system_action(api_types::UnifiedAction action,
                                                                 std::string user_id);
  base::Task<ChannelResult<ActionResponse>> handle_chat_action(api_types::UnifiedAction action,
                                                               std::string user_id);

  // The session a turn of the chat (`user_id`: an authorized-user row
  // id) goes to when it starts: the chat's session, or a new one of the
  // platform's agent when the sessions were cleared meanwhile; none when
  // the user is no longer authorized.
  base::Task<ChannelResult<std::optional<db::models::AssistantSessionRow>>> chat_session(
      std::string user_id, std::string chat_id, api_types::PluginType platform);

  static ActionResponse build_help_response();
  static ActionResponse build_pairing_response(const std::string& code);
  static ActionResponse build_unknown_action_response(const std::string& action);

 private:
  base::Task<ChannelResult<std::string>> agent_type_for(api_types::PluginType platform);

  std::shared_ptr<PairingService> pairing_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<ChannelSettingsService> settings_;
  std::string default_agent_type_;
};

}  // namespace quroui::channel
