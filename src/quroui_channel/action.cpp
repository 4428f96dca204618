#include "quroui_channel/action.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_channel/message_texts.h"

namespace quroui::channel {

namespace {

constexpr std::string_view kActionTarget = "quroui_channel::action";
using api_types::ActionButton;
using api_types::ActionCategory;
using api_types::UnifiedAction;

ActionButton action_button(std::string label, std::string action) {
  return ActionButton{std::move(label), std::move(action), std::nullopt};
}

ActionResponse text_reply(std::string text) {
  ActionResponse r;
  r.text = std::move(text);
  return r;
}

ActionResponse toast_reply(std::string toast, ResponseMode mode) {
  ActionResponse r;
  r.toast = std::move(toast);
  r.mode = mode;
  return r;
}

std::string action_param(const UnifiedAction& action, const std::string& key,
                         std::string fallback) {
  if (!action.params) return fallback;
  auto it = action.params->find(key);
  return it == action.params->end() ? fallback : it->second;
}

// A session's label in a chat: the id's last 8 characters, its random
// part (the first ones are a time stamp that sessions made within about a
// minute share).
std::string short_session_id(const std::string& id) {
  return id.size() <= 8 ? id : id.substr(id.size() - 8);
}

std::string platform_text(api_types::PluginType type) {
  return std::string(api_types::to_string(type));
}

}  // namespace

ActionExecutor::ActionExecutor(std::shared_ptr<PairingService> pairing,
                               std::shared_ptr<SessionManager> sessions,
                               std::shared_ptr<ChannelSettingsService> settings,
                               std::string default_agent_type)
    : pairing_(std::move(pairing)),
      sessions_(std::move(sessions)),
      settings_(std::move(settings)),
      default_agent_type_(std::move(default_agent_type)) {}

ActionResponse ActionExecutor::build_help_response() {
  ActionResponse r =
      text_reply("How can I help?\nChoose an option below or just send me a message.");
  r.buttons = api_types::ButtonRows{
      {action_button("New Session", "session.new"),
       action_button("Session Status", "session.status")},
      {action_button("Features", "help.features"), action_button("Tips", "help.tips")},
      {action_button("Switch Agent", "agent.show")}};
  return r;
}

ActionResponse ActionExecutor::build_pairing_response(const std::string& code) {
  ActionResponse r = text_reply(fmt::format(
      "Welcome! To use this bot, you need authorization.\n\nYour pairing code: *{}*\n\nShare "
      "this code with the admin, who can approve it in Settings \xE2\x86\x92 Channel \xE2\x86\x92 "
      "Pairing Requests.\nThe code expires in 10 minutes.",
      code));
  r.buttons = api_types::ButtonRows{{action_button("Refresh Code", "pairing.refresh"),
                                     action_button("Check Status", "pairing.check"),
                                     action_button("Help", "pairing.help")}};
  return r;
}

ActionResponse ActionExecutor::build_unknown_action_response(const std::string& action) {
  return text_reply(fmt::format("Unknown action: {}", action));
}

base::Task<ChannelResult<std::string>> ActionExecutor::agent_type_for(
    api_types::PluginType platform) {
  auto reading = settings_->get_agent_config(platform);
  auto config = co_await std::move(reading);
  if (!config) co_return std::unexpected(ChannelError::database(std::move(config.error())));
  co_return std::move(config->agent_type);
}

std::optional<std::string> bot_command_action(std::string_view text) {
  const std::string_view word = base::trim_unicode(text);
  if (!word.starts_with('/') || word.find_first_of(" \t\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view name = word.substr(1, word.find('@') - 1);
  static constexpr std::pair<std::string_view, std::string_view> kCommands[] = {
      {"help", "help.show"}, {"start", "help.show"}, {"new", "session.new"},
      {"status", "session.status"}};
  for (const auto& [command, action] : kCommands) {
    if (command == name) return std::string(action);
  }
  return std::nullopt;
}

base::Task<ChannelResult<IncomingOutcome>> ActionExecutor::handle_incoming_message(
    api_types::UnifiedIncomingMessage message) {
  const std::string platform = platform_text(message.platform);
  const bool blank = base::trim_unicode(message.content.text).empty();
  if (!message.action && blank && message.not_passed.empty()) {
    co_return IncomingOutcome(IncomingIgnored{"nothing to pass on"});
  }
  // In a group the bot speaks only to whoever speaks to it: chatter of
  // others gets no pairing code, and a photo nobody asked it about no
  // answer.
  const bool unaddressed = message.group_chat && !message.addressed && !message.action;
  if (unaddressed && blank) {
    co_return IncomingOutcome(IncomingIgnored{"group message without text for the bot"});
  }
  auto authorized = co_await pairing_->is_user_authorized(message.user.id, platform);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  if (!*authorized && unaddressed) {
    co_return IncomingOutcome(IncomingIgnored{"group message of an unknown sender, not addressed"});
  }
  if (!*authorized) {
    auto reply = co_await handle_unauthorized(std::move(message));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IncomingOutcome(IncomingReply{std::move(*reply)});
  }
  const std::string user_id = (*authorized)->id;
  if (message.action && message.action->category == ActionCategory::Chat &&
      (message.action->action == "chat.regenerate" || message.action->action == "chat.continue")) {
    co_return IncomingOutcome(IncomingFollowUp{std::move(message.action->action),
                                               message.action->context.message_id.value_or("")});
  }
  if (message.action) {
    auto reply = co_await route_action(std::move(*message.action), user_id);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IncomingOutcome(IncomingReply{std::move(*reply)});
  }
  if (blank) {
    ActionResponse reply;
    reply.text = not_passed_reply(message.not_passed);
    co_return IncomingOutcome(IncomingReply{std::move(reply)});
  }
  // The bot's own commands, also as a group writes them ("/new@bot").
  if (auto command = bot_command_action(message.content.text)) {
    UnifiedAction action;
    action.action = std::move(*command);
    action.category = ActionCategory::System;
    action.context = {message.user.id, message.chat_id, message.id, message.platform};
    auto reply = co_await route_action(std::move(action), user_id);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return IncomingOutcome(IncomingReply{std::move(*reply)});
  }
  auto agent_type = co_await agent_type_for(message.platform);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
  auto session = co_await sessions_->get_or_create_session(user_id, message.chat_id,
                                                           std::move(*agent_type), std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  base::log::info(kActionTarget, "message dispatched to agent",
                  {{"session_id", session->id},
                   {"user_id", message.user.id},
                   {"chat_id", message.chat_id},
                   {"text_len", message.content.text.size()}});
  co_return IncomingOutcome(
      IncomingDispatched{std::move(session->id), std::move(session->conversation_id), user_id});
}

base::Task<ChannelResult<std::optional<db::models::AssistantSessionRow>>>
ActionExecutor::chat_session(std::string user_id, std::string chat_id,
                             api_types::PluginType platform) {
  auto user = co_await pairing_->authorized_user(user_id);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::optional<db::models::AssistantSessionRow>();
  auto agent_type = co_await agent_type_for(platform);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
  auto session = co_await sessions_->get_or_create_session(std::move(user_id), std::move(chat_id),
                                                           std::move(*agent_type), std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::optional<db::models::AssistantSessionRow>(std::move(*session));
}

base::Task<ChannelResult<ActionResponse>> ActionExecutor::handle_unauthorized(
    api_types::UnifiedIncomingMessage message) {
  auto code = co_await pairing_->request_pairing(message.user.id, platform_text(message.platform),
                                                 message.user.display_name);
  if (!code) co_return std::unexpected(std::move(code.error()));
  base::log::debug(kActionTarget, "pairing code generated for unauthorized user",
                   {{"platform_user_id", message.user.id}, {"code", *code}});
  co_return build_pairing_response(*code);
}

base::Task<ChannelResult<ActionResponse>> ActionExecutor::route_action(UnifiedAction action,
                                                                       std::string user_id) {
  switch (action.category) {
    case ActionCategory::Platform:
      co_return co_await handle_platform_action(std::move(action), std::move(user_id));
    case ActionCategory::System:
      co_return co_await handle_system_action(std::move(action), std::move(user_id));
    case ActionCategory::Chat:
      co_return co_await handle_chat_action(std::move(action), std::move(user_id));
  }
  co_return build_unknown_action_response(action.action);
}

base::Task<ChannelResult<ActionResponse>> ActionExecutor::handle_platform_action(
    UnifiedAction action, std::string /*user_id*/) {
  const std::string& name = action.action;
  const std::string platform = platform_text(action.context.platform);
  if (name == "pairing.show" || name == "pairing.refresh") {
    auto code = co_await pairing_->request_pairing(action.context.user_id, platform, std::nullopt);
    if (!code) co_return std::unexpected(std::move(code.error()));
    co_return build_pairing_response(*code);
  }
  if (name == "pairing.check") {
    auto user = co_await pairing_->is_user_authorized(action.context.user_id, platform);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (*user) co_return text_reply("You are authorized! Send a message to start chatting.");
    ActionResponse r = text_reply(
        "Still waiting for approval. Ask the admin to check Settings \xE2\x86\x92 Channel.");
    r.buttons = api_types::ButtonRows{{action_button("Refresh", "pairing.refresh"),
                                       action_button("Check Again", "pairing.check")}};
    co_return r;
  }
  if (name == "pairing.help") {
    co_return text_reply(
        "To use this bot, you need authorization:\n1. Send any message to get a 6-digit pairing "
        "code\n2. Share this code with the admin\n3. Admin approves in Settings \xE2\x86\x92 "
        "Channel\n4. You're ready to chat!");
  }
  base::log::warn(kActionTarget, "unknown platform action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

base::Task<ChannelResult<ActionResponse>> ActionExecutor::handle_system_action(
    UnifiedAction action, std::string user_id) {
  const std::string& name = action.action;
  const std::string& chat_id = action.context.chat_id;
  if (name == "session.new") {
    auto agent_type = co_await agent_type_for(action.context.platform);
    if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
    auto session =
        co_await sessions_->reset_session(user_id, chat_id, std::move(*agent_type), std::nullopt);
    if (!session) co_return std::unexpected(std::move(session.error()));
    ActionResponse r = text_reply(fmt::format("New session created.\nAgent: {}\nSession: {}",
                                              session->agent_type, short_session_id(session->id)));
    r.buttons = api_types::ButtonRows{{action_button("Help", "help.show")}};
    co_return r;
  }
  if (name == "session.status") {
    auto agent_type = co_await agent_type_for(action.context.platform);
    if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));
    auto session = co_await sessions_->get_or_create_session(user_id, chat_id,
                                                             std::move(*agent_type), std::nullopt);
    if (!session) co_return std::unexpected(std::move(session.error()));
    ActionResponse r = text_reply(fmt::format(
        "Session: {}\nAgent: {}\nCreated: {}\nLast active: {}", short_session_id(session->id),
        session->agent_type, session->created_at, session->last_activity));
    r.buttons = api_types::ButtonRows{{action_button("New Session", "session.new")}};
    co_return r;
  }
  if (name == "help.show") co_return build_help_response();
  if (name == "help.tips") {
    co_return text_reply(
        "Tips:\n\xE2\x80\xA2 Start a new session (/new) to clear context\n\xE2\x80\xA2 Use /help to "
        "see what the bot offers, /status for your session\n\xE2\x80\xA2 In group chats, "
        "@mention the bot");
  }
  if (name == "help.features") {
    co_return text_reply(
        "Features:\n\xE2\x80\xA2 AI chat with multiple backends\n\xE2\x80\xA2 Tool execution with "
        "auto-approval\n\xE2\x80\xA2 Session isolation per chat\n\xE2\x80\xA2 Agent switching");
  }
  if (name == "help.pairing") {
    co_return text_reply(
        "Pairing:\nSend any message \xE2\x86\x92 get a 6-digit code \xE2\x86\x92 admin approves "
        "\xE2\x86\x92 you're in!");
  }
  if (name == "settings.show") {
    co_return text_reply(
        "Settings are managed in the desktop app.\nGo to Settings \xE2\x86\x92 Channel to "
        "configure plugins and manage users.");
  }
  if (name == "agent.show") {
    ActionResponse r = text_reply("Available agents:");
    r.buttons = api_types::ButtonRows{
        {ActionButton{"Gemini", "agent.select", api_types::ActionParams{{"agentType", "gemini"}}},
         ActionButton{"ACP", "agent.select", api_types::ActionParams{{"agentType", "acp"}}}}};
    co_return r;
  }
  if (name == "agent.select") {
    std::string agent_type = action_param(action, "agentType", default_agent_type_);
    auto session = co_await sessions_->update_agent_type(user_id, chat_id, agent_type);
    if (!session) co_return std::unexpected(std::move(session.error()));
    ActionResponse r = text_reply(fmt::format("Agent switched to: {}", agent_type));
    r.toast = fmt::format("Switched to {}", agent_type);
    co_return r;
  }
  base::log::warn(kActionTarget, "unknown system action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

base::Task<ChannelResult<ActionResponse>> ActionExecutor::handle_chat_action(
    UnifiedAction action, std::string /*user_id*/) {
  const std::string& name = action.action;
  if (name == "chat.send" || name == "chat.regenerate" || name == "chat.continue") {
    co_return toast_reply("Processing...", ResponseMode::Send);
  }
  if (name == "action.copy") co_return toast_reply("Copied to clipboard", ResponseMode::Toast);
  if (name == "system.confirm") {
    // Plugins deliver the confirmation itself on their own queue; the press
    // is only acknowledged here.
    base::log::debug(kActionTarget, "tool confirmation received",
                     {{"call_id", action_param(action, "callId", "")},
                      {"value", action_param(action, "value", "true")}});
    co_return toast_reply("Confirmed", ResponseMode::Toast);
  }
  base::log::warn(kActionTarget, "unknown chat action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

}  // namespace quroui::channel
