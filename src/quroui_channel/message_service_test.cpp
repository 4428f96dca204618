#include "quroui_channel/message_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "base/record.h"
#include "quroui_channel/channel_test_support.h"

namespace quroui::channel {
namespace {

using api_types::PluginType;
using testing::FakeConversationPort;

class MessageServiceTest : public testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    settings = std::make_shared<ChannelSettingsService>(
        std::make_shared<db::SqliteClientPreferenceRepository>(db()));
    sessions = std::make_shared<SessionManager>(repo);
    service = std::make_shared<ChannelMessageService>(port, settings, sessions);
    exec(
        "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
        "VALUES ('u1', '42', 'telegram', 1);"
        "INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, created_at, "
        "last_activity) VALUES ('s1', 'u1', 'acp', '42', 1, 1), ('s2', 'u1', 'acp', '43', 1, 1)");
    store_conversations(*port);
  }
  // The rows the fake's creations stand for (sessions refer to them).
  void store_conversations(FakeConversationPort& p) {
    p.on_create = [this](const std::string& id) {
      exec("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('" +
           id + "', 'system_default_user', 'c', 'acp', 1, 1)");
    };
  }
  std::string bound_conversation(const std::string& session_id) {
    return one<std::string>(
               "SELECT coalesce(conversation_id, '') FROM assistant_sessions WHERE id = '" +
               session_id + "'")
        .value_or("(no row)");
  }
  void store_agent_choice(const std::string& value) {
    exec("INSERT INTO client_preferences (key, value, updated_at) VALUES ('assistant.telegram', '" +
         value + "', 1)");
  }
  static db::models::AssistantSessionRow session_of(std::string agent_type,
                                                    std::optional<std::string> conversation) {
    db::models::AssistantSessionRow s;
    s.id = "s1";
    s.user_id = "u1";
    s.agent_type = std::move(agent_type);
    s.conversation_id = std::move(conversation);
    s.chat_id = "42";
    return s;
  }
  ChannelResult<SendResult> send(db::models::AssistantSessionRow session, std::string text = "hi") {
    return run(service->send_to_agent(std::move(session), std::move(text), PluginType::Telegram));
  }

  std::shared_ptr<FakeConversationPort> port = std::make_shared<FakeConversationPort>();
  std::shared_ptr<ChannelSettingsService> settings;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<ChannelMessageService> service;
};

TEST_F(MessageServiceTest, NewSessionGetsAYoloConversationOfThePlatformsChoice) {
  store_agent_choice(R"({"agent_type":"acp","backend":"goose"})");
  auto sent = send(session_of("acp", std::nullopt), "**hello**");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->conversation_id, "conv-1");
  EXPECT_TRUE(sent->stream);
  EXPECT_EQ(port->calls(), (std::vector<std::string>{"create", "warmup:conv-1", "subscribe:conv-1",
                                                     "send:conv-1:**hello**"}));
  const auto creates = port->creates();
  ASSERT_EQ(creates.size(), 1u);
  const auto& c = creates[0];
  EXPECT_EQ(c.type, common::AgentType::Acp);
  EXPECT_EQ(c.name, "tg-acp-goose-42");
  EXPECT_FALSE(c.model);
  EXPECT_FALSE(c.assistant);
  EXPECT_EQ(c.source, common::ConversationSource::Telegram);
  EXPECT_EQ(c.channel_chat_id, "42");
  EXPECT_EQ(base::write_json(c.extra),
            R"({"backend":"goose","model":{"model":"","provider_id":"","use_model":null},)"
            R"("session_mode":"yolo"})");
}

TEST_F(MessageServiceTest, BoundSessionReadsNoSettingsAndCreatesNothing) {
  // Settings that cannot be read: a bound session never looks at them.
  exec("DROP TABLE client_preferences");
  auto sent = send(session_of("qurors", "conv-9"));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->conversation_id, "conv-9");
  EXPECT_EQ(port->calls(),
            (std::vector<std::string>{"warmup:conv-9", "subscribe:conv-9", "send:conv-9:hi"}));
}

TEST_F(MessageServiceTest, AgentTypesOfANewSession) {
  struct Case {
    std::string agent_type;
    bool drop_settings;
    std::optional<std::string> error;  // display text; none: created
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"acp", false, std::nullopt, "tg-acp-42"},
      {"codex", false, std::nullopt, "tg-codex-42"},
      {"", false, std::nullopt, "tg-42"},
      // Refused before the settings are read: their failure never shows.
      {"qurors", true,
       "Invalid plugin configuration: This agent type is no longer supported for new "
       "conversations.",
       std::nullopt},
      {"openclaw-gateway", true,
       "Invalid plugin configuration: This agent type is no longer supported for new "
       "conversations.",
       std::nullopt},
      {"acp", true, "no such table: client_preferences", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_type + (c.drop_settings ? " (no settings)" : ""));
    exec("UPDATE assistant_sessions SET conversation_id = NULL; DELETE FROM conversations");
    port = std::make_shared<FakeConversationPort>();
    store_conversations(*port);
    service = std::make_shared<ChannelMessageService>(port, settings, sessions);
    if (c.drop_settings) exec("DROP TABLE IF EXISTS client_preferences");
    auto sent = send(session_of(c.agent_type, std::nullopt));
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().message().find(*c.error), std::string::npos) << sent.error().message();
      EXPECT_TRUE(port->calls().empty());
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(port->creates().size(), 1u);
    EXPECT_EQ(port->creates()[0].type, common::AgentType::Acp);
    EXPECT_EQ(port->creates()[0].name, c.name);
    EXPECT_FALSE(port->creates()[0].extra.contains("backend"));
  }
}

TEST_F(MessageServiceTest, FailuresOfEachStep) {
  struct Case {
    std::string name;
    std::function<void(FakeConversationPort&)> script;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"creation refused",
       [](auto& p) { p.create_error = "Bad request: no workspace"; },
       "Message send failed: Bad request: no workspace",
       {"create"}},
      {"warm-up failed",
       [](auto& p) { p.warmup_error = "Conversation is archived: gone"; },
       "Message send failed: Conversation is archived: gone",
       {"create", "warmup:conv-1"}},
      {"no agent after warm-up",
       [](auto& p) { p.no_agent = true; },
       "Message send failed: Agent task missing after warmup for conversation conv-1",
       {"create", "warmup:conv-1", "subscribe:conv-1"}},
      {"send refused",
       [](auto& p) {
         p.send_error = "Conversation is busy: conversation conv-1 is already running";
       },
       "Message send failed: Conversation is busy: conversation conv-1 is already running",
       {"create", "warmup:conv-1", "subscribe:conv-1", "send:conv-1:hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE assistant_sessions SET conversation_id = NULL; DELETE FROM conversations");
    port = std::make_shared<FakeConversationPort>();
    store_conversations(*port);
    c.script(*port);
    service = std::make_shared<ChannelMessageService>(port, settings, sessions);
    auto sent = send(session_of("acp", std::nullopt));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ChannelError::Kind::SendFailed);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_EQ(port->calls(), c.calls);
  }
}

TEST_F(MessageServiceTest, FirstMessagesOfOneSessionShareOneConversation) {
  store_agent_choice(R"({"agent_type":"acp","backend":"goose"})");
  port->create_ticks = 20;
  std::vector<std::string> ids;
  boost::asio::io_context io;
  for (const char* text : {"one", "two"}) {
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<ChannelMessageService> s, std::string t,
           std::vector<std::string>* out) -> base::Task<void> {
          db::models::AssistantSessionRow row;
          row.id = "s1";
          row.agent_type = "acp";
          row.chat_id = "42";
          auto sent = co_await s->send_to_agent(std::move(row), std::move(t), PluginType::Telegram);
          out->push_back(sent ? sent->conversation_id : sent.error().message());
        }(service, text, &ids),
        boost::asio::detached);
  }
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  EXPECT_EQ(ids, (std::vector<std::string>{"conv-1", "conv-1"}));
  EXPECT_EQ(port->creates().size(), 1u);
  EXPECT_EQ(bound_conversation("s1"), "conv-1");
  // Another session is not held back by this one's creation.
  auto other = session_of("acp", std::nullopt);
  other.id = "s2";
  auto sent = send(other);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->conversation_id, "conv-2");
}

// A conversation deleted under a session (from the desktop app) never
// comes back: the next message goes to a new conversation, bound to the
// session in its place, whether the session row was cleared by the
// deletion or still names the conversation as it was read.
TEST_F(MessageServiceTest, AConversationDeletedUnderTheSessionIsReplaced) {
  store_agent_choice(R"({"agent_type":"acp","backend":"goose"})");
  struct Case {
    std::string name;
    bool row_cleared;  // else the session as read still names conv-1
    std::set<std::string> gone;
    std::optional<std::string> error;
    std::vector<std::string> calls;  // of the second message
  };
  const std::vector<Case> cases = {
      {"row cleared by the deletion",
       true,
       {"conv-1"},
       std::nullopt,
       {"create", "warmup:conv-2", "subscribe:conv-2", "send:conv-2:again"}},
      {"row still naming it",
       false,
       {"conv-1"},
       std::nullopt,
       {"warmup:conv-1", "create", "warmup:conv-2", "subscribe:conv-2", "send:conv-2:again"}},
      // One replacement per message: a new conversation gone as well is
      // the failure it is, not a loop.
      {"the replacement gone too",
       false,
       {"conv-1", "conv-2"},
       "Message send failed: Conversation not found: conv-2",
       {"warmup:conv-1", "create", "warmup:conv-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE assistant_sessions SET conversation_id = NULL; DELETE FROM conversations");
    port = std::make_shared<FakeConversationPort>();
    store_conversations(*port);
    service = std::make_shared<ChannelMessageService>(port, settings, sessions);
    auto first = send(session_of("acp", std::nullopt), "hi");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(bound_conversation("s1"), "conv-1");
    port->gone = c.gone;
    if (c.row_cleared) exec("UPDATE assistant_sessions SET conversation_id = NULL");
    const auto before = port->calls().size();
    auto again =
        send(session_of("acp", c.row_cleared ? std::nullopt : std::optional<std::string>("conv-1")),
             "again");
    const auto calls = port->calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        c.calls);
    if (c.error) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->conversation_id, "conv-2");
    EXPECT_EQ(bound_conversation("s1"), "conv-2");
  }
}

}  // namespace
}  // namespace quroui::channel
