// What chat users of the Telegram bot meet in the acts of every day:
// follow-ups typed while the agent still answers, group service messages
// and chatter that is not for the bot, `require_mention`, and photos,
// voice notes, stickers and the like that the bot cannot pass on. Through
// the `pellixcore` binary, the Bot API on the loopback stand-in and the
// scripted ACP agent as `goose`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channel_bot_fixture.h"
#include "support/fake_bot_api.h"

namespace e2e {
namespace telegram_chat_users_e2e {

using Json = nlohmann::json;
using quroui::testkit::FakeBotApi;

constexpr std::string_view kToken = "4343:e2e-chat-users-token";
constexpr std::int64_t kUser = 61;
constexpr std::int64_t kGroup = -100777;

constexpr std::string_view kQueued =
    "📥 Got it. The agent is still answering; your message goes to it as soon as that reply is "
    "finished.";

Json message_update(std::int64_t update_id, std::int64_t chat, std::string_view chat_type,
                    std::int64_t from, Json fields) {
  Json message = {{"message_id", update_id},
                  {"from", {{"id", from}, {"is_bot", false}, {"first_name", "Member"}}},
                  {"chat", {{"id", chat}, {"type", chat_type}}},
                  {"date", 1700000000}};
  message.update(fields);
  return {{"update_id", update_id}, {"message", message}};
}

class TelegramChatUsersE2E : public ChannelBotFixture {
 protected:
  quroui::testkit::ScriptedAgent& start_server(const Json& prompt_calls) {
    return start_bot_server(
        "telegram",
        {{"methods",
          {{"session/prompt",
            {{"calls", prompt_calls},
             {"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  }

  HttpResult enable(bool require_mention) {
    Json config = {{"credentials", {{"token", kToken}}}};
    if (require_mention) config["config"] = {{"require_mention", true}};
    return call("POST", "/api/channel/plugins/enable",
                Json{{"plugin_id", "telegram"}, {"config", config}}.dump());
  }

  void push(const Json& update) {
    api_.push_update(update["update_id"].get<std::int64_t>(), update.dump());
  }

  // What chat `chat` shows, message by message, once it holds `count`.
  std::vector<std::string> wait_shown(std::int64_t chat, std::size_t count) {
    std::vector<std::string> shown;
    const bool got = eventually(
        [&] {
          shown.clear();
          for (const auto id : api_.messages_in(chat)) {
            shown.push_back(api_.shown(chat, id).value_or(""));
          }
          return shown.size() >= count;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(got) << "chat " << chat << " shows " << shown.size() << " messages\n"
                     << server_->err();
    return shown;
  }

  // The pairing code in the chat's message `index`, approved.
  void approve_from(std::int64_t chat, std::size_t index) {
    const auto shown = wait_shown(chat, index + 1);
    ASSERT_GT(shown.size(), index);
    const auto code = pairing_code_in(shown[index]);
    ASSERT_TRUE(code) << shown[index];
    approve_pairing(*code);
  }

  // Whether every reply of the chat so far has had its final edit (the one
  // with the buttons) taken.
  bool finished(std::int64_t chat, std::int64_t message_id) {
    for (const auto& c : api_.calls("editMessageText")) {
      const Json body = Json::parse(c.body, nullptr, false);
      if (c.status == 200 && body.is_object() && body.value("chat_id", std::int64_t{0}) == chat &&
          body.value("message_id", std::int64_t{0}) == message_id &&
          body.contains("reply_markup")) {
        return true;
      }
    }
    return false;
  }

  FakeBotApi api_{std::string(kToken)};
  quroui::testkit::ScopedEnv api_base_{"QUROUI_TELEGRAM_API_BASE", api_.base()};
};

// Three messages sent at once while the agent takes 1.5 s over its turn:
// the first is its turn, the two others are taken (the chat is told) and
// reach the agent together, in order, as the next turn; nothing reads as
// an error or shows an internal id.
TEST_F(TelegramChatUsersE2E, FollowUpsWhileTheAgentAnswersReachItInOrder) {
  auto& agent = start_server(Json::array(
      {Json::array({agent_chunk("first answer"), agent_sleep(1500), agent_end_turn()}),
       Json::array({agent_chunk("second answer"), agent_end_turn()})}));
  ASSERT_EQ(enable(false).status, 200);
  std::int64_t update_id = 1;
  api_.push_text(update_id++, kUser, "hi");
  approve_from(kUser, 0);

  api_.push_text(update_id++, kUser, "one");
  api_.push_text(update_id++, kUser, "two");
  api_.push_text(update_id++, kUser, "three");
  // Besides the pairing: the first reply, two notes (sent while the first
  // turn starts, so in any order with its thinking message), the second
  // reply, which comes after the first.
  const auto shown_as = [&](std::string_view text) -> std::optional<std::size_t> {
    const auto ids = api_.messages_in(kUser);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (api_.shown(kUser, ids[i]) == text && finished(kUser, ids[i])) return i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return shown_as("second answer").has_value(); },
                         std::chrono::seconds(30)))
      << server_->err();
  const auto first = shown_as("first answer");
  ASSERT_TRUE(first);
  EXPECT_LT(*first, *shown_as("second answer"));
  const auto shown = wait_shown(kUser, 5);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), kQueued), 2);
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two\n\nthree"}));
  for (const auto id : api_.messages_in(kUser)) {
    const std::string text = api_.shown(kUser, id).value_or("");
    EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("already running"), std::string::npos) << text;
  }
  EXPECT_EQ(api_.messages_in(kUser).size(), 5u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='telegram';"), "1");
  EXPECT_EQ(server_->stop(), 0);
}

// In a group the bot reads every message of: members joining and leaving,
// a pin, a new title, and chatter of members it does not know get no
// answer and no pairing code; a member who addresses the bot gets one.
// With `require_mention` a paired member's message that does not address
// the bot never reaches the agent; one that does, and a reply to the
// bot, do.
TEST_F(TelegramChatUsersE2E, GroupServiceMessagesAndChatterGetNoAnswer) {
  auto& agent = start_server(Json::array());
  ASSERT_EQ(enable(false).status, 200);
  std::int64_t update_id = 1;
  const Json member = {{"id", 71}, {"is_bot", false}, {"first_name", "New"}};
  const Json bot = {{"id", 777}, {"is_bot", true}, {"first_name", "Test Bot"}, {"username", "test_bot"}};
  for (const Json& service : {
           Json{{"new_chat_members", Json::array({member})}},
           Json{{"new_chat_members", Json::array({bot})}},
           Json{{"left_chat_member", member}},
           Json{{"new_chat_title", "Renamed"}},
           Json{{"pinned_message", {{"message_id", 1}, {"chat", {{"id", kGroup}, {"type", "supergroup"}}}, {"date", 1700000000}}}},
           Json{{"text", "hello everyone"}},
           Json{{"photo", Json::array({{{"file_id", "p"}, {"file_unique_id", "u"}, {"width", 1}, {"height", 1}}})}},
           Json{{"text", "ask @other_bot instead"}},
       }) {
    push(message_update(update_id++, kGroup, "supergroup", 71, service));
  }
  push(message_update(update_id++, kGroup, "supergroup", 72, {{"text", "@Test_Bot hello"}}));
  const auto shown = wait_shown(kGroup, 1);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(pairing_code_in(shown[0])) << shown[0];
  approve_from(kGroup, 0);

  // Without require_mention a paired member's every message is for the
  // agent.
  push(message_update(update_id++, kGroup, "supergroup", 72, {{"text", "plain words"}}));
  wait_shown(kGroup, 2);
  EXPECT_TRUE(eventually([&] { return agent.prompt_texts().size() == 1; }, std::chrono::seconds(30)));
  // Its reply is over before the bot is enabled again with the option.
  EXPECT_TRUE(eventually([&] { return finished(kGroup, api_.messages_in(kGroup)[1]); },
                         std::chrono::seconds(30)));

  // The poll has confirmed every update so far before the plugin stops.
  EXPECT_TRUE(api_.wait_for([&](const std::vector<FakeBotApi::Call>& calls) {
    for (const auto& c : calls) {
      if (c.method == "getUpdates" && c.target.ends_with("&offset=" + std::to_string(update_id)))
        return true;
    }
    return false;
  }));
  ASSERT_EQ(call("POST", "/api/channel/plugins/disable", Json{{"plugin_id", "telegram"}}.dump()).status,
            200);
  ASSERT_EQ(enable(true).status, 200);
  const auto reply_id = api_.messages_in(kGroup)[1];
  push(message_update(update_id++, kGroup, "supergroup", 72, {{"text", "not for the bot"}}));
  push(message_update(update_id++, kGroup, "supergroup", 72, {{"text", "/help@other_bot"}}));
  push(message_update(update_id++, kGroup, "supergroup", 72, {{"text", "hey @test_bot, a question"}}));
  wait_shown(kGroup, 3);
  const auto third = api_.messages_in(kGroup)[2];
  EXPECT_TRUE(eventually([&] { return finished(kGroup, third); }, std::chrono::seconds(30)));
  push(message_update(
      update_id++, kGroup, "supergroup", 72,
      {{"text", "and a reply"},
       {"reply_to_message",
        {{"message_id", reply_id}, {"from", bot}, {"chat", {{"id", kGroup}, {"type", "supergroup"}}}, {"date", 1700000000}}}}));
  wait_shown(kGroup, 4);
  EXPECT_TRUE(eventually([&] { return agent.prompt_texts().size() == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"plain words", "hey @test_bot, a question",
                                                            "and a reply"}));
  EXPECT_EQ(api_.messages_in(kGroup).size(), 4u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_pairing_codes;"), "1");
  EXPECT_EQ(server_->stop(), 0);
}

// What cannot be passed on is answered in words, once per message; a
// caption, with the note that the picture was not passed, reaches the
// agent.
TEST_F(TelegramChatUsersE2E, MediaGetAClearAnswerAndCaptionsReachTheAgentWithANote) {
  auto& agent = start_server(Json::array());
  ASSERT_EQ(enable(false).status, 200);
  std::int64_t update_id = 1;
  api_.push_text(update_id++, kUser, "hi");
  approve_from(kUser, 0);
  const Json photo = Json::array({{{"file_id", "p"}, {"file_unique_id", "u"}, {"width", 9}, {"height", 9}}});
  struct Case {
    Json fields;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{{"photo", photo}}, "a photo"},
      {{{"voice", {{"file_id", "v"}, {"duration", 3}}}}, "a voice note"},
      {{{"sticker", {{"file_id", "s"}, {"emoji", "😀"}}}}, "a sticker"},
      {{{"document", {{"file_id", "d"}, {"file_name", "a.pdf"}}}}, "a file"},
      {{{"location", {{"latitude", 1.5}, {"longitude", 2.5}}}}, "a location"},
      {{{"contact", {{"phone_number", "+100"}, {"first_name", "C"}}}}, "a contact"},
      {{{"poll", {{"id", "1"}, {"question", "Q?"}, {"options", Json::array()}}}}, "a poll"},
  };
  for (const auto& c : cases) {
    push(message_update(update_id++, kUser, "private", kUser, c.fields));
  }
  const auto shown = wait_shown(kUser, 1 + cases.size());
  ASSERT_EQ(shown.size(), 1 + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shown[1 + i], "📎 Only text reaches the agent, so " + cases[i].words +
                                " was not passed on. Send your question as text; a caption "
                                "written with a photo or a file is passed on.");
  }
  push(message_update(update_id++, kUser, "private", kUser,
                      {{"photo", photo}, {"caption", "what is this?"}}));
  EXPECT_TRUE(eventually([&] { return agent.prompt_texts().size() == 1; }, std::chrono::seconds(30)))
      << server_->err();
  EXPECT_EQ(agent.prompt_texts(),
            (std::vector<std::string>{"what is this?\n\n[The user's message also held a photo, "
                                      "which could not be passed on; only the text above was.]"}));
  EXPECT_EQ(server_->stop(), 0);
}

// An update the answer holds twice is handled once; the commands the tips
// name are answered by the bot, also when named for it, never passed to
// the agent.
TEST_F(TelegramChatUsersE2E, UpdatesAreHandledOnceAndCommandsByTheBot) {
  auto& agent = start_server(Json::array());
  ASSERT_EQ(enable(false).status, 200);
  const std::string hi = message_update(1, kUser, "private", kUser, {{"text", "hi"}}).dump();
  api_.push_update(1, hi + "," + hi);
  approve_from(kUser, 0);
  push(message_update(2, kUser, "private", kUser, {{"text", "/help"}}));
  push(message_update(3, kUser, "private", kUser, {{"text", "/new@test_bot"}}));
  const auto shown = wait_shown(kUser, 3);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(pairing_code_in(shown[0]));
  EXPECT_TRUE(shown[1].starts_with("How can I help?")) << shown[1];
  EXPECT_TRUE(shown[2].starts_with("New session created.")) << shown[2];
  push(message_update(4, kUser, "private", kUser, {{"text", "a real question"}}));
  wait_shown(kUser, 4);
  EXPECT_TRUE(eventually([&] { return agent.prompt_texts().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(agent.prompt_texts(), std::vector<std::string>{"a real question"});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_pairing_codes;"), "1");
  EXPECT_EQ(server_->stop(), 0);
}

// The bot disabled while a reply runs and enabled again a moment later:
// the reply's last version, refused while the bot was off, reaches the
// chat whole with its buttons.
TEST_F(TelegramChatUsersE2E, AReplyEndsWholeWhenTheBotIsEnabledAgain) {
  start_server(Json::array({Json::array(
      {agent_chunk("part one"), agent_sleep(1500), agent_chunk(" and two"), agent_end_turn()})}));
  ASSERT_EQ(enable(false).status, 200);
  api_.push_text(1, kUser, "hi");
  approve_from(kUser, 0);
  api_.push_text(2, kUser, "go");
  const auto shown = wait_shown(kUser, 2);
  ASSERT_EQ(shown.size(), 2u);
  const auto reply = api_.messages_in(kUser)[1];
  ASSERT_TRUE(eventually([&] { return api_.shown(kUser, reply) == "part one"; },
                         std::chrono::seconds(30)));
  ASSERT_EQ(call("POST", "/api/channel/plugins/disable", Json{{"plugin_id", "telegram"}}.dump())
                .status,
            200);
  ASSERT_TRUE(eventually(
      [&] { return !files_holding(data_, "reply's last version not delivered").empty(); },
      std::chrono::seconds(30)))
      << server_->err();
  ASSERT_EQ(enable(false).status, 200);
  EXPECT_TRUE(eventually([&] { return finished(kUser, reply); }, std::chrono::seconds(60)))
      << server_->err();
  EXPECT_EQ(api_.shown(kUser, reply), "part one and two");
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace telegram_chat_users_e2e
}  // namespace e2e
