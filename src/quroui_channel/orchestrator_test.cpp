#include "quroui_channel/orchestrator.h"

#include <gtest/gtest.h>

#include "quroui_channel/channel_test_support.h"
#include "quroui_channel/message_texts.h"

namespace quroui::channel {
namespace {

using ai_agent::events::AgentStreamEvent;
using api_types::PluginType;
using testing::FakeConversationPort;

// Every send and edit, in order; message ids "m1", "m2", ...
class OrchestratorRecordingSender final : public ChannelSender {
 public:
  struct Call {
    std::string kind;  // "send" or "edit:<id>"
    std::string plugin_id;
    std::string chat_id;
    api_types::UnifiedOutgoingMessage message;
  };
  std::vector<Call> calls;

  base::Task<ChannelResult<std::string>> send_message(
      std::string plugin_id, std::string chat_id, api_types::UnifiedOutgoingMessage m) override {
    calls.push_back({"send", std::move(plugin_id), std::move(chat_id), std::move(m)});
    co_return "m" + std::to_string(calls.size());
  }
  base::Task<ChannelResult<void>> edit_message(std::string plugin_id, std::string chat_id,
                                               std::string id,
                                               api_types::UnifiedOutgoingMessage m) override {
    calls.push_back({"edit:" + id, std::move(plugin_id), std::move(chat_id), std::move(m)});
    co_return ChannelResult<void>{};
  }
};

class OrchestratorTest : public testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    auto pairing = std::make_shared<PairingService>(
        repo, bus, [] { return std::int64_t{5'000}; },
        [this]() -> std::expected<std::uint32_t, std::string> { return next_draw++; });
    sessions = std::make_shared<SessionManager>(repo, [] { return std::int64_t{7'000}; });
    auto settings = std::make_shared<ChannelSettingsService>(
        std::make_shared<db::SqliteClientPreferenceRepository>(db()));
    orchestrator = ChannelOrchestrator{
        .action_executor = std::make_shared<ActionExecutor>(pairing, sessions, settings, "acp"),
        .message_service = std::make_shared<ChannelMessageService>(port, settings, sessions),
        .session_manager = sessions,
        .sender = sender,
        .turns = std::make_shared<ChatTurns>(repo),
    };
    exec(
        "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
        "VALUES ('user-1', '42', 'telegram', 1)");
    exec(
        "INSERT INTO client_preferences (key, value, updated_at) VALUES ('assistant.telegram', "
        "'{\"agent_type\":\"acp\",\"backend\":\"goose\"}', 1)");
  }

  static api_types::UnifiedIncomingMessage text_from(std::string user, std::string text) {
    api_types::UnifiedIncomingMessage m;
    m.id = "in-1";
    m.chat_id = user;
    m.user = api_types::UnifiedUser{std::move(user), std::nullopt, "Ann"};
    m.content.text = std::move(text);
    m.platform = PluginType::Telegram;
    return m;
  }

  // Runs the orchestrator over these items; both queues are closed after
  // them, so it returns once they (and their tasks) are done.
  void run_over(std::vector<api_types::UnifiedIncomingMessage> messages,
                std::vector<ToolConfirmation> confirmations = {}) {
    auto m = base::bounded_queue<api_types::UnifiedIncomingMessage>(kInboundQueueCapacity);
    auto c = base::bounded_queue<ToolConfirmation>(kInboundQueueCapacity);
    for (auto& item : messages) ASSERT_TRUE(m.sender.try_send(std::move(item)));
    for (auto& item : confirmations) ASSERT_TRUE(c.sender.try_send(std::move(item)));
    {
      auto drop_senders = std::move(m.sender);
      auto drop_confirmations = std::move(c.sender);
    }
    run(run_channel_orchestrator(orchestrator, std::move(m.receiver), std::move(c.receiver)));
  }

  std::uint32_t next_draw = 123'456;
  std::shared_ptr<FakeConversationPort> port = std::make_shared<FakeConversationPort>();
  std::shared_ptr<OrchestratorRecordingSender> sender =
      std::make_shared<OrchestratorRecordingSender>();
  std::shared_ptr<SessionManager> sessions;
  ChannelOrchestrator orchestrator;
};

TEST_F(OrchestratorTest, UnknownSenderIsPairedAndConfirmationsChangeNothing) {
  run_over({text_from("77", "hi")}, {{"call-1", "allow"}});
  ASSERT_EQ(sender->calls.size(), 1u);
  const auto& c = sender->calls[0];
  EXPECT_EQ(c.kind, "send");
  EXPECT_EQ(c.plugin_id, "telegram");
  EXPECT_EQ(c.chat_id, "77");
  EXPECT_NE(c.message.text->find("Your pairing code: *123456*"), std::string::npos);
  EXPECT_TRUE(c.message.buttons);
  EXPECT_TRUE(port->calls().empty());
}

TEST_F(OrchestratorTest, AuthorizedTextGoesToTheAgentAndTheReplyIsRelayed) {
  // The row the fake's creation stands for (sessions refer to it).
  exec(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('conv-1', 'system_default_user', 'c', 'acp', 1, 1)");
  port->reply = {AgentStreamEvent::content("**b**"), AgentStreamEvent::finish(std::nullopt)};
  run_over({text_from("42", "hello")});
  EXPECT_EQ(port->calls(), (std::vector<std::string>{"create", "warmup:conv-1", "subscribe:conv-1",
                                                     "send:conv-1:hello"}));
  ASSERT_GE(sender->calls.size(), 2u);
  EXPECT_EQ(sender->calls.front().kind, "send");
  EXPECT_EQ(sender->calls.front().message.text, kThinkingText);
  const auto& last = sender->calls.back();
  EXPECT_EQ(last.kind, "edit:m1");
  EXPECT_EQ(last.message.text, "<b>b</b>");
  EXPECT_EQ(last.message.parse_mode, api_types::ParseMode::Html);
  EXPECT_TRUE(last.message.buttons);
  // The new conversation is bound to the chat's session.
  EXPECT_EQ(one<std::string>("SELECT conversation_id FROM assistant_sessions WHERE chat_id = '42'"),
            "conv-1");
}

TEST_F(OrchestratorTest, AFailedSendIsToldToTheChatAndBindsNothing) {
  port->send_error = "Conversation is busy: conversation conv-1 is already running";
  run_over({text_from("42", "hello")});
  ASSERT_EQ(sender->calls.size(), 1u);
  const auto& m = sender->calls[0].message;
  EXPECT_EQ(sender->calls[0].kind, "send");
  EXPECT_EQ(m.text,
            "❌ Failed to process: Message send failed: Conversation is busy: conversation conv-1 "
            "is already running");
  EXPECT_FALSE(m.parse_mode);
  EXPECT_FALSE(m.buttons);
  EXPECT_EQ(m.message_type, api_types::OutgoingMessageType::Text);
  EXPECT_EQ(one<std::string>(
                "SELECT IFNULL(conversation_id, '<none>') FROM assistant_sessions WHERE chat_id = "
                "'42'"),
            "<none>");
}

// Regenerate and Continue under a reply are new turns of the reply's
// session: its prompt again, or "Continue"; a press that cannot act says
// why.
TEST_F(OrchestratorTest, RegenerateAndContinueAreNewTurnsOfTheRepliesSession) {
  exec(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('conv-1', 'system_default_user', 'c', 'acp', 1, 1)");
  port->reply = {AgentStreamEvent::content("ok"), AgentStreamEvent::finish(std::nullopt)};
  const auto press = [](std::string action, std::string category_word, std::string under) {
    auto m = text_from("42", "");
    api_types::UnifiedAction a;
    a.action = std::move(action);
    a.category = category_word == "chat" ? api_types::ActionCategory::Chat
                                         : api_types::ActionCategory::System;
    a.context.platform = PluginType::Telegram;
    a.context.user_id = "42";
    a.context.chat_id = "42";
    a.context.message_id = std::move(under);
    m.action = std::move(a);
    return m;
  };
  run_over({text_from("42", "hello")});
  ASSERT_EQ(sender->calls.front().message.text, kThinkingText);  // shown as "m1"
  run_over({press("chat.regenerate", "chat", "m1")});
  run_over({press("chat.continue", "chat", "m1")});
  EXPECT_EQ(port->calls(),
            (std::vector<std::string>{"create", "warmup:conv-1", "subscribe:conv-1",
                                      "send:conv-1:hello", "warmup:conv-1", "subscribe:conv-1",
                                      "send:conv-1:hello", "warmup:conv-1", "subscribe:conv-1",
                                      "send:conv-1:Continue"}));
  // Each turn is shown as a reply of its own.
  const auto thinking = std::count_if(sender->calls.begin(), sender->calls.end(), [](auto& c) {
    return c.kind == "send" && c.message.text == kThinkingText;
  });
  EXPECT_EQ(thinking, 3);

  const auto last_text = [&] { return sender->calls.back().message.text.value_or(""); };
  run_over({press("chat.regenerate", "chat", "m999")});
  EXPECT_EQ(last_text(), kFollowUpUnknownText);
  run_over({press("session.new", "system", "m1")});
  const auto before = port->calls().size();
  run_over({press("chat.continue", "chat", "m1")});
  EXPECT_EQ(last_text(), kFollowUpResetText);
  EXPECT_EQ(port->calls().size(), before);
}

// Messages that waited through a restart are taken up once the plugins
// are back: sent together as the chat's next turn, or, where they cannot
// go on, named to the chat as not passed on; a server that is stopping
// keeps them, and a chat whose plugin does not run is left for later.
TEST_F(OrchestratorTest, WaitingMessagesAreSentOrNamedAsNotPassedOn) {
  exec(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('conv-1', 'system_default_user', 'c', 'acp', 1, 1)");
  port->reply = {AgentStreamEvent::content("ok"), AgentStreamEvent::finish(std::nullopt)};
  struct Case {
    std::string name;
    std::string user_id;  // 'user-1' is authorized
    std::optional<std::string> send_error;
    bool stopping = false;
    bool deliverable = true;
    std::vector<std::string> agent_calls;  // of the port, in order
    std::vector<std::string> chat;         // the texts of the messages sent to the chat
    std::string last_shown;                // the text of the last send or edit
    std::int64_t left_waiting = 0;
  };
  const std::vector<Case> cases = {
      {.name = "sent together",
       .user_id = "user-1",
       .agent_calls = {"create", "warmup:conv-1", "subscribe:conv-1", "send:conv-1:one\n\ntwo"},
       .chat = {std::string(kThinkingText)},
       .last_shown = "ok"},
      {.name = "the user was revoked",
       .user_id = "user-gone",
       .chat = {"⚠️ Your messages “one” and “two” were not passed on to the agent "
                "(this chat's user is no longer authorized to use the agent). Send them again if "
                "they still matter."}},
      {.name = "the agent refuses them",
       .user_id = "user-1",
       .send_error = "the agent exited",
       .agent_calls = {"create", "warmup:conv-1", "subscribe:conv-1", "send:conv-1:one\n\ntwo"},
       .chat = {"⚠️ Your messages “one” and “two” were not passed on to the agent "
                "(Message send failed: the agent exited). Send them again if they still "
                "matter."}},
      {.name = "the server is stopping", .user_id = "user-1", .stopping = true, .left_waiting = 2},
      {.name = "the plugin is not running",
       .user_id = "user-1",
       .deliverable = false,
       .left_waiting = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM assistant_waiting_messages; DELETE FROM assistant_sessions;");
    exec("DELETE FROM conversations WHERE id <> 'conv-1'");
    port = std::make_shared<FakeConversationPort>();
    port->reply = {AgentStreamEvent::content("ok"), AgentStreamEvent::finish(std::nullopt)};
    port->send_error = c.send_error;
    port->stopping = c.stopping;
    orchestrator.message_service = std::make_shared<ChannelMessageService>(
        port,
        std::make_shared<ChannelSettingsService>(
            std::make_shared<db::SqliteClientPreferenceRepository>(db())),
        sessions);
    orchestrator.turns = std::make_shared<ChatTurns>(repo);
    sender->calls.clear();
    for (const char* text : {"one", "two"}) {
      exec(
          "INSERT INTO assistant_waiting_messages (platform, user_id, chat_id, text, created_at) "
          "VALUES ('telegram', '" +
          c.user_id + "', '42', '" + text + "', 1)");
    }
    run(resume_waiting_turns(orchestrator, [&](api_types::PluginType) { return c.deliverable; }));
    EXPECT_EQ(port->calls(), c.agent_calls);
    std::vector<std::string> chat;
    for (const auto& call : sender->calls) {
      EXPECT_EQ(call.chat_id, "42");
      if (call.kind == "send") chat.push_back(call.message.text.value_or(""));
    }
    EXPECT_EQ(chat, c.chat);
    if (!c.last_shown.empty()) {
      ASSERT_FALSE(sender->calls.empty());
      EXPECT_EQ(sender->calls.back().message.text, c.last_shown);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_waiting_messages"), c.left_waiting);
  }
}

TEST_F(OrchestratorTest, ActionResponsesPostEditOrNothing) {
  struct Case {
    std::string name;
    ActionResponse response;
    std::vector<std::string> kinds;
  };
  ActionResponse edit_with_id;
  edit_with_id.text = "t";
  edit_with_id.mode = ResponseMode::Edit;
  edit_with_id.edit_message_id = "7";
  ActionResponse edit_without_id = edit_with_id;
  edit_without_id.edit_message_id.reset();
  ActionResponse toast_only;
  toast_only.toast = "done";
  toast_only.mode = ResponseMode::Toast;
  ActionResponse toast_with_text = toast_only;
  toast_with_text.text = "t";
  ActionResponse plain;
  plain.text = "t";
  plain.parse_mode = api_types::ParseMode::Markdown;
  const std::vector<Case> cases = {
      {"send", plain, {"send"}},
      {"a toast alone posts nothing", toast_only, {}},
      {"a toast with text is sent", toast_with_text, {"send"}},
      {"edit with an id", edit_with_id, {"edit:7"}},
      {"edit without an id", edit_without_id, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender->calls.clear();
    run(send_action_response(sender, "telegram", "42", c.response));
    std::vector<std::string> kinds;
    for (const auto& call : sender->calls) {
      kinds.push_back(call.kind);
      EXPECT_EQ(call.message.text, "t");
      EXPECT_FALSE(call.message.message_type != api_types::OutgoingMessageType::Text);
      EXPECT_EQ(call.message.parse_mode, c.response.parse_mode);
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

}  // namespace
}  // namespace quroui::channel
