#include "quroui_channel/action.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quroui_channel/channel_test_support.h"

namespace quroui::channel {
namespace {

using api_types::ActionCategory;
using api_types::PluginType;
using testing::ChannelTest;

class ActionTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    pairing = std::make_shared<PairingService>(
        repo, bus, [] { return std::int64_t{5'000}; },
        [this]() -> std::expected<std::uint32_t, std::string> { return next_draw++; });
    sessions = std::make_shared<SessionManager>(repo, [] { return std::int64_t{7'000}; });
    settings = std::make_shared<ChannelSettingsService>(
        std::make_shared<db::SqliteClientPreferenceRepository>(db()));
    executor = std::make_shared<ActionExecutor>(pairing, sessions, settings, "acp");
    exec(
        "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
        "VALUES ('user-1', 'p1', 'telegram', 1)");
    exec(
        "INSERT INTO client_preferences (key, value, updated_at) VALUES ('assistant.telegram', "
        "'{\"agent_type\":\"acp\",\"backend\":\"claude\"}', 1)");
  }

  static api_types::UnifiedIncomingMessage message_from(std::string user, std::string text) {
    api_types::UnifiedIncomingMessage m;
    m.id = "m1";
    m.chat_id = "chat-1";
    m.user = api_types::UnifiedUser{std::move(user), std::nullopt, "Ann"};
    m.content.text = std::move(text);
    m.platform = PluginType::Telegram;
    return m;
  }
  static api_types::UnifiedAction press(ActionCategory category, std::string name,
                                        std::optional<api_types::ActionParams> params = {}) {
    return api_types::UnifiedAction{
        std::move(name), std::move(params),
        api_types::ActionContext{"p1", "chat-1", std::nullopt, PluginType::Telegram}, category};
  }
  // The labels and action names of the reply's buttons, "label>action" by row.
  static std::vector<std::vector<std::string>> button_texts(const ActionResponse& r) {
    std::vector<std::vector<std::string>> out;
    if (!r.buttons) return out;
    for (const auto& row : *r.buttons) {
      auto& texts = out.emplace_back();
      for (const auto& b : row) {
        std::string t = b.label + ">" + b.action;
        if (b.params) {
          for (const auto& [k, v] : *b.params) t += ":" + k + "=" + v;
        }
        texts.push_back(t);
      }
    }
    return out;
  }

  std::uint32_t next_draw = 4'242;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<ChannelSettingsService> settings;
  std::shared_ptr<ActionExecutor> executor;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(ActionTest, Vocabulary) {
  auto pairing_text = [](const char* code) {
    return std::string(
               "Welcome! To use this bot, you need authorization.\n\nYour pairing code: *") +
           code +
           "*\n\nShare this code with the admin, who can approve it in Settings → Channel → "
           "Pairing Requests.\nThe code expires in 10 minutes.";
  };
  const Rows pairing_rows = {
      {"Refresh Code>pairing.refresh", "Check Status>pairing.check", "Help>pairing.help"}};
  struct Case {
    ActionCategory category;
    const char* action;
    std::optional<api_types::ActionParams> params;
    std::optional<std::string> text;  // "*" prefix: the reply starts with the rest
    std::optional<std::string> toast;
    ResponseMode mode;
    Rows buttons;
  };
  const Case cases[] = {
      {ActionCategory::Platform,
       "pairing.show",
       {},
       pairing_text("004242"),
       {},
       ResponseMode::Send,
       pairing_rows},
      {ActionCategory::Platform,
       "pairing.refresh",
       {},
       pairing_text("004243"),
       {},
       ResponseMode::Send,
       pairing_rows},
      {ActionCategory::Platform,
       "pairing.check",
       {},
       "You are authorized! Send a message to start chatting.",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::Platform,
       "pairing.help",
       {},
       "To use this bot, you need authorization:\n1. Send any message to get a 6-digit pairing "
       "code\n2. Share this code with the admin\n3. Admin approves in Settings → Channel\n4. "
       "You're ready to chat!",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "session.status",
       {},
       "*Session: ",
       {},
       ResponseMode::Send,
       {{"New Session>session.new"}}},
      {ActionCategory::System,
       "session.new",
       {},
       "*New session created.\nAgent: acp\nSession: ",
       {},
       ResponseMode::Send,
       {{"Help>help.show"}}},
      {ActionCategory::System,
       "help.show",
       {},
       "How can I help?\nChoose an option below or just send me a message.",
       {},
       ResponseMode::Send,
       {{"New Session>session.new", "Session Status>session.status"},
        {"Features>help.features", "Tips>help.tips"},
        {"Switch Agent>agent.show"}}},
      {ActionCategory::System,
       "help.tips",
       {},
       "Tips:\n• Start a new session (/new) to clear context\n• Use /help to see what the "
       "bot offers, /status for your session\n• In group chats, @mention the bot",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "help.features",
       {},
       "Features:\n• AI chat with multiple backends\n• Tool execution with auto-approval\n• "
       "Session isolation per chat\n• Agent switching",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "help.pairing",
       {},
       "Pairing:\nSend any message → get a 6-digit code → admin approves → you're in!",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "settings.show",
       {},
       "Settings are managed in the desktop app.\nGo to Settings → Channel to configure plugins "
       "and manage users.",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "agent.show",
       {},
       "Available agents:",
       {},
       ResponseMode::Send,
       {{"Gemini>agent.select:agentType=gemini", "ACP>agent.select:agentType=acp"}}},
      {ActionCategory::System,
       "agent.select",
       api_types::ActionParams{{"agentType", "gemini"}},
       "Agent switched to: gemini",
       "Switched to gemini",
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "agent.select",
       {},
       "Agent switched to: acp",
       "Switched to acp",
       ResponseMode::Send,
       {}},
      {ActionCategory::Chat, "chat.send", {}, {}, "Processing...", ResponseMode::Send, {}},
      {ActionCategory::Chat, "chat.regenerate", {}, {}, "Processing...", ResponseMode::Send, {}},
      {ActionCategory::Chat, "chat.continue", {}, {}, "Processing...", ResponseMode::Send, {}},
      {ActionCategory::Chat, "action.copy", {}, {}, "Copied to clipboard", ResponseMode::Toast, {}},
      {ActionCategory::Chat, "system.confirm", {}, {}, "Confirmed", ResponseMode::Toast, {}},
      {ActionCategory::Chat,
       "session.new",
       {},
       "Unknown action: session.new",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::System,
       "Help.Show",
       {},
       "Unknown action: Help.Show",
       {},
       ResponseMode::Send,
       {}},
      {ActionCategory::Platform,
       "help.show",
       {},
       "Unknown action: help.show",
       {},
       ResponseMode::Send,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = run(executor->route_action(press(c.category, c.action, c.params), "user-1"));
    ASSERT_TRUE(r) << r.error().message();
    if (c.text && c.text->starts_with("*")) {
      ASSERT_TRUE(r->text);
      EXPECT_TRUE(r->text->starts_with(c.text->substr(1))) << *r->text;
    } else {
      EXPECT_EQ(r->text, c.text);
    }
    EXPECT_EQ(r->toast, c.toast);
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(button_texts(*r), c.buttons);
    EXPECT_FALSE(r->keyboard || r->edit_message_id || r->parse_mode);
  }
  // "agent.select" stored the last choice on the chat's session.
  EXPECT_EQ(one<std::string>("SELECT agent_type FROM assistant_sessions"), "acp");
}

// The label is the id's random end: sessions made one after another (the
// same millisecond, so the same time stamp) are told apart.
TEST_F(ActionTest, SessionRepliesShowTheRandomEndOfTheId) {
  auto status =
      run(executor->route_action(press(ActionCategory::System, "session.status"), "user-1"));
  ASSERT_TRUE(status);
  auto id = one<std::string>("SELECT id FROM assistant_sessions");
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ(*status->text,
            "Session: " + id->substr(28) + "\nAgent: acp\nCreated: 7000\nLast active: 7000");
  std::vector<std::string> labels{id->substr(28)};
  for (int i = 0; i < 3; ++i) {
    auto fresh =
        run(executor->route_action(press(ActionCategory::System, "session.new"), "user-1"));
    ASSERT_TRUE(fresh);
    auto new_id = one<std::string>("SELECT id FROM assistant_sessions");
    ASSERT_TRUE(new_id);
    EXPECT_EQ(*fresh->text, "New session created.\nAgent: acp\nSession: " + new_id->substr(28));
    labels.push_back(new_id->substr(28));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end())
      << "two sessions share a label";
}

TEST_F(ActionTest, IncomingMessages) {
  // Unknown sender, even pressing a button: a pairing reply.
  auto unknown_msg = message_from("stranger", "hello");
  unknown_msg.action = press(ActionCategory::System, "help.show");
  auto unknown = run(executor->handle_incoming_message(unknown_msg));
  ASSERT_TRUE(unknown);
  auto* reply = std::get_if<IncomingReply>(&*unknown);
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(reply->response.text->find("*004242*"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_pairing_codes WHERE platform_user_id = "
                  "'stranger' AND display_name = 'Ann'"),
            1);
  // An authorized user's button runs the action.
  auto pressed_msg = message_from("p1", "");
  pressed_msg.action = press(ActionCategory::System, "help.tips");
  auto pressed = run(executor->handle_incoming_message(pressed_msg));
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(std::holds_alternative<IncomingReply>(*pressed));
  // The bot's own command is answered by the bot; any other command is a
  // plain message: dispatched, with the platform's agent type on a new
  // session; a second one reuses the session.
  auto help = run(executor->handle_incoming_message(message_from("p1", "/help")));
  ASSERT_TRUE(help);
  ASSERT_TRUE(std::holds_alternative<IncomingReply>(*help));
  auto first = run(executor->handle_incoming_message(message_from("p1", "/compact")));
  ASSERT_TRUE(first);
  auto* dispatched = std::get_if<IncomingDispatched>(&*first);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_FALSE(dispatched->conversation_id);
  auto second = run(executor->handle_incoming_message(message_from("p1", "again")));
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<IncomingDispatched>(*second).session_id, dispatched->session_id);
  EXPECT_EQ(one<std::string>("SELECT agent_type FROM assistant_sessions"), "acp");
  // A revoked user checking the pairing is told to wait.
  exec("DELETE FROM assistant_users");
  auto check =
      run(executor->route_action(press(ActionCategory::Platform, "pairing.check"), "user-1"));
  ASSERT_TRUE(check);
  EXPECT_EQ(*check->text, "Still waiting for approval. Ask the admin to check Settings → Channel.");
  EXPECT_EQ(button_texts(*check), (Rows{{"Refresh>pairing.refresh", "Check Again>pairing.check"}}));
}

// The commands the tips name are the bot's own, also named for a bot as
// groups write them; any other text, or a command with words after it,
// goes to the agent.
TEST(ActionExecutorCommands, BotCommandsAreTheBotsOwn) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/help", "help.show"},       {" /start ", "help.show"},  {"/new@test_bot", "session.new"},
      {"/status", "session.status"}, {"/help me with this", std::nullopt},
      {"/compact", std::nullopt},    {"help", std::nullopt},     {"/", std::nullopt},
  };
  for (const auto& [text, action] : cases) {
    EXPECT_EQ(bot_command_action(text), action) << text;
  }
}

}  // namespace
}  // namespace quroui::channel
