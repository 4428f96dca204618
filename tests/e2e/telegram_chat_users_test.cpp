// What chat users of the Telegram bot meet in the acts of every day:
// follow-ups typed while the agent still answers (and kept through a new
// session, a settings sync and a restart), group service messages and
// chatter that is not for the bot, `require_mention`, and photos, voice
// notes, stickers and the like that the bot cannot pass on. Through the
// `pellixcore` binary, the Bot API on the loopback stand-in and the
// scripted ACP agent as `goose`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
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
constexpr std::string_view kQueueFull =
    "⚠️ Too many messages are already waiting for the agent, so this one was not passed on. "
    "Send it again once the current reply is finished.";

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

  // How many messages the bot sent into `chat` with the follow-up buttons
  // (the last part of a reply in parts) that were taken.
  std::size_t last_parts_taken(std::int64_t chat) {
    std::size_t n = 0;
    for (const auto& c : api_.calls("sendMessage")) {
      const Json body = Json::parse(c.body, nullptr, false);
      n += c.status == 200 && body.is_object() && body.value("chat_id", std::int64_t{0}) == chat &&
                   body.contains("reply_markup")
               ? 1
               : 0;
    }
    return n;
  }

  // A turn that shows `text` and then holds until release(): each agent
  // process's first prompt is one, so a conversation's first turn runs
  // while the test sends what must wait for it.
  Json held_turn(const std::string& text) const {
    return Json::array({agent_chunk(text),
                        Json{{"step", "wait_for_file"}, {"path", release_.string()}},
                        agent_end_turn()});
  }
  void release() { std::ofstream(release_) << "go"; }

  // The server with each conversation's first turn held, the bot enabled
  // and the user paired by a first "hi" (update 1).
  quroui::testkit::ScriptedAgent& start_paired_holding() {
    auto& agent = start_server(Json::array({held_turn("first answer")}));
    EXPECT_EQ(enable(false).status, 200);
    api_.push_text(1, kUser, "hi");
    approve_from(kUser, 0);
    return agent;
  }
  // Then "one" (update 2): true once its reply shows while the turn holds.
  bool first_turn_holds() {
    api_.push_text(2, kUser, "one");
    return wait_count_shown(kUser, "first answer", 1);
  }

  // How many messages of chat `chat` show `text`.
  std::size_t count_shown(std::int64_t chat, std::string_view text) {
    std::size_t n = 0;
    for (const auto id : api_.messages_in(chat)) n += api_.shown(chat, id) == text ? 1 : 0;
    return n;
  }
  bool wait_count_shown(std::int64_t chat, std::string_view text, std::size_t count) {
    const bool got =
        eventually([&] { return count_shown(chat, text) >= count; }, std::chrono::seconds(30));
    std::string all;
    for (const auto id : api_.messages_in(chat)) all += api_.shown(chat, id).value_or("") + "\n";
    EXPECT_TRUE(got) << "chat " << chat << " shows \"" << text << "\" " << count_shown(chat, text)
                     << " times in:\n"
                     << all << server_->err();
    return got;
  }
  // The texts the chat user sent to conversation `id`, in order.
  std::string user_texts_of(const std::string& id) {
    return sql(
        "SELECT group_concat(json_extract(content, '$.content'), '|') FROM (SELECT content "
        "FROM messages WHERE position = 'right' AND conversation_id = " +
        sqlite::sql_text(id) + " ORDER BY created_at);");
  }

  FakeBotApi api_{std::string(kToken)};
  quroui::testkit::ScopedEnv api_base_{"QUROUI_TELEGRAM_API_BASE", api_.base()};
  std::filesystem::path release_ = dir_ / "release";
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
  // Besides the pairing: the first reply, two notes, the second reply,
  // which comes after the first.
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

// A reply in parts, and a follow-up sent while its first part streams.
struct LongReplyCase {
  std::string name;
  std::size_t size;  // of the reply, in characters
  int flood_limit;   // the stand-in's calls a second; 0: none refused
  std::size_t parts;
};
void PrintTo(const LongReplyCase& c, std::ostream* out) { *out << c.name; }

class TelegramLongReplyE2E : public TelegramChatUsersE2E,
                             public testing::WithParamInterface<LongReplyCase> {};

// The chat shows the whole reply, part after part, and only then the
// follow-up's answer (its note comes on its arrival, after the first
// part), also when the parts wait out Telegram's flood control.
TEST_P(TelegramLongReplyE2E, TheFollowUpsAnswerComesAfterTheLastPart) {
  const auto& c = GetParam();
  const std::string reply = plain_lines_reply(c.size);
  auto& agent = start_server(Json::array(
      {held_turn(reply), Json::array({agent_chunk("second answer"), agent_end_turn()})}));
  ASSERT_EQ(enable(false).status, 200);
  api_.push_text(1, kUser, "hi");
  approve_from(kUser, 0);
  const std::size_t taken_before = last_parts_taken(kUser);  // the pairing card's buttons
  if (c.flood_limit > 0) api_.set_flood_limit(c.flood_limit);
  api_.push_text(2, kUser, "a long one");
  ASSERT_TRUE(eventually([&] {
    const auto ids = api_.messages_in(kUser);
    return ids.size() >= 2 && api_.shown(kUser, ids[1]).value_or("").starts_with("Line 0 ");
  })) << server_->err();
  api_.push_text(3, kUser, "and then?");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 1));
  release();

  const auto answered = [&] {
    const auto ids = api_.messages_in(kUser);
    return last_parts_taken(kUser) == taken_before + 1 &&
           std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) {
             return api_.shown(kUser, id) == "second answer" && finished(kUser, id);
           });
  };
  const bool done = eventually(answered, std::chrono::seconds(120));
  const auto shown = wait_shown(kUser, 0);
  ASSERT_TRUE(done) << shown.size() << " messages, the last " << shown.back().substr(0, 40)
                    << "; last parts taken " << last_parts_taken(kUser) << "\n"
                    << server_->err();
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.back(), "second answer");
  EXPECT_EQ(shown[2], kQueued);
  std::vector<std::string> parts = {shown[1]};
  parts.insert(parts.end(), shown.begin() + 3, shown.end() - 1);
  EXPECT_EQ(parts.size(), c.parts);
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "\n") + part;
  EXPECT_EQ(joined, reply);
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"a long one", "and then?"}));
  if (c.flood_limit > 0) {
    const auto refusals = api_.refusals();
    EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [](const auto& r) {
      return r.method == "sendMessage" && r.error_code == 429;
    }));
  }
  EXPECT_EQ(server_->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, TelegramLongReplyE2E,
                         testing::Values(LongReplyCase{"ThirtyFiveParts", 120000, 0, 35},
                                         LongReplyCase{"FivePartsUnderFloodControl", 16000, 2, 5}),
                         [](const testing::TestParamInfo<LongReplyCase>& info) {
                           return info.param.name;
                         });

// Five chats, each sending eight follow-ups, four while its first answer
// is held and four as it is being sent: every chat's texts reach the
// agent in the order sent, and each reply's two parts stay together in
// its chat (only the notes of messages arriving meanwhile come between).
TEST_F(TelegramChatUsersE2E, FiveChatsOfEightFollowUpsEachKeepTheirOrder) {
  const std::string reply = plain_lines_reply(5000);
  auto& agent = start_bot_server(
      "telegram", {{"methods",
                    {{"session/prompt",
                      {{"calls", Json::array({held_turn(reply)})},
                       {"default", Json::array({agent_chunk(reply), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable(false).status, 200);
  const std::vector<std::int64_t> users = {61, 62, 63, 64, 65};
  std::int64_t update_id = 1;
  for (const auto user : users) api_.push_text(update_id++, user, "hi");
  for (const auto user : users) approve_from(user, 0);
  // The pairing cards' buttons.
  std::map<std::int64_t, std::size_t> taken_before;
  for (const auto user : users) taken_before[user] = last_parts_taken(user);
  const auto text_of = [](std::int64_t user, int i) {
    return i == 0 ? "from " + std::to_string(user)
                  : "follow-up " + std::to_string(i) + " of " + std::to_string(user);
  };
  for (const auto user : users) api_.push_text(update_id++, user, text_of(user, 0));
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == users.size(); }))
      << server_->err();
  for (int i = 1; i <= 4; ++i) {
    for (const auto user : users) api_.push_text(update_id++, user, text_of(user, i));
  }
  for (const auto user : users) ASSERT_TRUE(wait_count_shown(user, kQueued, 4));
  release();
  for (int i = 5; i <= 8; ++i) {
    for (const auto user : users) api_.push_text(update_id++, user, text_of(user, i));
  }

  // A chat is done once its nine texts reached the agent and each turn's
  // reply has its last part in the chat.
  const auto conversation_of = [&](std::int64_t user) {
    return sql("SELECT IFNULL(conversation_id, '') FROM assistant_sessions WHERE chat_id = '" +
               std::to_string(user) + "';");
  };
  const auto texts_of = [&](std::int64_t user) {
    std::vector<std::string> texts;
    const std::string all = user_texts_of(conversation_of(user));
    for (std::size_t at = 0; at <= all.size() && !all.empty();) {
      std::size_t end = std::min(all.find('|', at), all.find("\n\n", at));
      if (end == std::string::npos) end = all.size();
      texts.push_back(all.substr(at, end - at));
      at = end + (end < all.size() && all[end] == '|' ? 1 : 2);
    }
    return texts;
  };
  const auto turns_of = [&](std::int64_t user) {
    return std::stoul(
        sql("SELECT COUNT(*) FROM messages WHERE position = 'right' AND "
            "conversation_id = " +
            sqlite::sql_text(conversation_of(user)) + ";"));
  };
  for (const auto user : users) {
    ASSERT_TRUE(eventually(
        [&] {
          return texts_of(user).size() == 9 &&
                 last_parts_taken(user) == taken_before[user] + turns_of(user);
        },
        std::chrono::seconds(120)))
        << "chat " << user << ": " << user_texts_of(conversation_of(user)) << "\n"
        << server_->err();
  }
  for (const auto user : users) {
    std::vector<std::string> expected;
    for (int i = 0; i <= 8; ++i) expected.push_back(text_of(user, i));
    EXPECT_EQ(texts_of(user), expected) << "chat " << user;
    std::vector<std::string> parts;
    const auto shown = wait_shown(user, 0);
    for (std::size_t i = 1; i < shown.size(); ++i) {
      if (shown[i] != kQueued) parts.push_back(shown[i]);
    }
    ASSERT_EQ(parts.size(), 2 * turns_of(user)) << "chat " << user;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
      EXPECT_EQ(parts[i] + "\n" + parts[i + 1], reply) << "chat " << user << ", part " << i;
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "0");
  EXPECT_EQ(server_->stop(), 0);
}

// How the chat's session ends while two follow-ups wait for its turn.
enum class SessionEnd { NewSessionButton, NewCommand, SettingsSync };

class TelegramWaitingFollowUpsE2E : public TelegramChatUsersE2E,
                                    public testing::WithParamInterface<SessionEnd> {};

// Two follow-ups taken while the agent answers, then the chat's session
// ends (New Session pressed, /new typed, the channel settings saved): once
// the answer is over, both reach the agent together, in a new session and
// a new conversation of the chat, and are answered there.
TEST_P(TelegramWaitingFollowUpsE2E, ReachTheChatsNewSession) {
  auto& agent = start_paired_holding();
  ASSERT_TRUE(first_turn_holds());
  const auto reply = api_.messages_in(kUser)[1];
  const std::string first_conversation = sql("SELECT conversation_id FROM assistant_sessions;");
  api_.push_text(3, kUser, "two");
  api_.push_text(4, kUser, "three");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 2));

  switch (GetParam()) {
    case SessionEnd::NewSessionButton:
      api_.push_press(5, kUser, "system:session.new", reply);
      break;
    case SessionEnd::NewCommand:
      api_.push_text(5, kUser, "/new");
      break;
    case SessionEnd::SettingsSync: {
      auto synced = call("POST", "/api/channel/settings/sync", R"({"platform":"telegram"})");
      ASSERT_EQ(synced.status, 200) << synced.body;
      EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_sessions;"), "0");
      break;
    }
  }
  if (GetParam() != SessionEnd::SettingsSync) {
    ASSERT_TRUE(eventually([&] {
      const auto ids = api_.messages_in(kUser);
      return std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) {
        return api_.shown(kUser, id).value_or("").starts_with("New session created.");
      });
    })) << server_->err();
  }
  release();

  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two\n\nthree"}));
  // Answered in the chat: the new conversation's first turn shows the
  // same words, in a reply of its own.
  ASSERT_TRUE(wait_count_shown(kUser, "first answer", 2));
  std::string second_conversation;
  ASSERT_TRUE(eventually([&] {
    second_conversation = sql("SELECT IFNULL(conversation_id, '') FROM assistant_sessions;");
    return !second_conversation.empty();
  }));
  EXPECT_NE(second_conversation, first_conversation);
  EXPECT_EQ(user_texts_of(first_conversation), "one");
  EXPECT_EQ(user_texts_of(second_conversation), "two\n\nthree");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='telegram';"), "2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "0");
  EXPECT_EQ(server_->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, TelegramWaitingFollowUpsE2E,
                         testing::Values(SessionEnd::NewSessionButton, SessionEnd::NewCommand,
                                         SessionEnd::SettingsSync),
                         [](const testing::TestParamInfo<SessionEnd>& info) {
                           switch (info.param) {
                             case SessionEnd::NewSessionButton:
                               return std::string("NewSessionButton");
                             case SessionEnd::NewCommand:
                               return std::string("NewCommand");
                             case SessionEnd::SettingsSync:
                               return std::string("SettingsSync");
                           }
                           return std::string();
                         });

// Two follow-ups taken while the agent answers, then the server stops
// (SIGTERM) in the middle of the answer: started again, it sends them to
// the agent together as the chat's next turn, and the reply reaches the
// chat.
TEST_F(TelegramChatUsersE2E, FollowUpsTakenBeforeARestartReachTheAgentAfterIt) {
  auto& agent = start_paired_holding();
  ASSERT_TRUE(first_turn_holds());
  api_.push_text(3, kUser, "two");
  api_.push_text(4, kUser, "three");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 2));
  const std::string conversation = sql("SELECT conversation_id FROM assistant_sessions;");
  // Stopped at once, whether or not Telegram has heard yet that the last
  // update was read: one it gives again is known as taken.
  EXPECT_EQ(server_->stop(), 0);
  const std::size_t before = api_.messages_in(kUser).size();
  release();
  start();
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two\n\nthree"}));
  EXPECT_EQ(user_texts_of(conversation), "one|two\n\nthree");
  // The restarted agent's first turn answers them, in a reply of its own.
  EXPECT_TRUE(eventually([&] {
    const auto ids = api_.messages_in(kUser);
    return ids.size() > before && api_.shown(kUser, ids[before]) == "first answer";
  })) << server_->err();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "0");
  EXPECT_EQ(server_->stop(), 0);
}

// Killed before Telegram heard that its updates were read, the server is
// given them all again after the restart: the pairing request, the first
// turn and the follow-up that waits were each handled before the kill, so
// none is handled again (no second pairing code, no turn run twice).
TEST_F(TelegramChatUsersE2E, UpdatesDeliveredAgainAfterAKillAreHandledOnce) {
  auto& agent = start_paired_holding();
  ASSERT_TRUE(first_turn_holds());
  api_.push_text(3, kUser, "two");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 1));
  const std::string conversation = sql("SELECT conversation_id FROM assistant_sessions;");
  EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  api_.unconfirm_all();
  release();
  start();
  // Every update given again has been read once the restarted server asks
  // past them.
  EXPECT_TRUE(api_.wait_for([](const std::vector<FakeBotApi::Call>& calls) {
    bool restarted = false;
    for (const auto& c : calls) {
      if (c.method != "getUpdates") continue;
      if (c.target.find("offset=") == std::string::npos) restarted = true;
      if (restarted && c.target.ends_with("&offset=4")) return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() >= 2; })) << server_->err();
  // A new message after them: what the chat's lane handles before it is
  // all it will handle of the old ones.
  api_.push_text(4, kUser, "four");
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() >= 3; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_EQ(user_texts_of(conversation), "one|two|four");
  std::size_t codes = 0;
  for (const auto id : api_.messages_in(kUser)) {
    codes += pairing_code_in(api_.shown(kUser, id).value_or("")) ? 1 : 0;
  }
  EXPECT_EQ(codes, 1u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_pairing_codes;"), "1");
  EXPECT_EQ(server_->stop(), 0);
}

// A chat's first message, and a second one sent while the agent is still
// starting for it, are taken (Telegram is told they were read) before the
// agent has either: stopped then, by a SIGTERM or a SIGKILL, the server
// passes both on after the restart.
class TelegramStopWhileTheAgentStartsE2E : public TelegramChatUsersE2E,
                                           public testing::WithParamInterface<int> {};

TEST_P(TelegramStopWhileTheAgentStartsE2E, BothMessagesReachTheAgentAfterTheRestart) {
  const auto may_start = dir_ / "agent-may-start";
  auto& agent = start_bot_server(
      "telegram",
      {{"methods",
        {{"initialize",
          Json::array({Json{{"step", "wait_for_file"}, {"path", may_start.string()}}})},
         {"session/prompt", {{"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable(false).status, 200);
  api_.push_text(1, kUser, "hi");
  approve_from(kUser, 0);
  api_.push_text(2, kUser, "one");
  ASSERT_TRUE(eventually([&] { return !agent.received("initialize").empty(); })) << server_->err();
  api_.push_text(3, kUser, "two");
  ASSERT_TRUE(api_.wait_for([](const std::vector<FakeBotApi::Call>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const FakeBotApi::Call& c) {
      return c.method == "getUpdates" && c.target.ends_with("&offset=4");
    });
  }));
  const int signal = GetParam();
  EXPECT_EQ(server_->stop(signal), signal == SIGTERM ? 0 : 128 + signal);
  EXPECT_TRUE(agent.prompt_texts().empty());
  std::ofstream(may_start) << "go";
  start();
  // Both, as one turn or one after the other.
  auto passed_on = [&] {
    std::string joined;
    for (const auto& text : agent.prompt_texts()) joined += (joined.empty() ? "" : "\n\n") + text;
    return joined;
  };
  EXPECT_TRUE(eventually([&] { return passed_on() == "one\n\ntwo"; })) << passed_on();
  EXPECT_TRUE(wait_count_shown(kUser, "ok", agent.prompt_texts().size()));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "0");
  EXPECT_EQ(server_->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, TelegramStopWhileTheAgentStartsE2E,
                         testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("Term") : std::string("Kill");
                         });

// Whether the server's log says `message` (the log files of the data
// folder, read afresh).
bool server_logged(const std::filesystem::path& data, std::string_view message) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data / "logs", ec)) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(message) != std::string::npos) return true;
  }
  return false;
}

// A follow-up that waits when the bot is disabled is kept, not run: its
// answer would reach nobody. Once the reply before it is given up (the
// plugin gone) the chat lets it wait; the bot enabled again runs it, and
// its answer shows.
TEST_F(TelegramChatUsersE2E, AFollowUpWaitingWhenTheBotIsDisabledRunsOnceItIsBack) {
  // The reply's tries against the gone plugin, a second each.
  const quroui::testkit::ScopedEnv cap("QUROUI_CHANNEL_BACKOFF_CAP_MS", "200");
  auto& agent = start_paired_holding();
  ASSERT_TRUE(first_turn_holds());
  api_.push_text(3, kUser, "two");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 1));
  ASSERT_EQ(
      call("POST", "/api/channel/plugins/disable", Json{{"plugin_id", "telegram"}}.dump()).status,
      200);
  release();
  ASSERT_TRUE(eventually([&] { return server_logged(data_, "its messages wait for it"); },
                         std::chrono::seconds(60)))
      << server_->err() << [&] {
           std::string all;
           for (const auto& e : std::filesystem::directory_iterator(data_ / "logs")) {
             std::ifstream in(e.path());
             std::string line;
             while (std::getline(in, line))
               if (line.find("channel") != std::string::npos) all += line.substr(0, 300) + "\n";
           }
           return all;
         }();
  EXPECT_EQ(agent.prompt_texts(), std::vector<std::string>{"one"});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "1");
  ASSERT_EQ(enable(false).status, 200);
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts()[1], "two");
  EXPECT_TRUE(wait_count_shown(kUser, "ok", 1));
  EXPECT_EQ(server_->stop(), 0);
}

// In a group, the note that a message was taken answers that message, so
// that the group sees whose message waits.
TEST_F(TelegramChatUsersE2E, InAGroupTheTakenNoteRepliesToTheMessageItTook) {
  start_server(Json::array({held_turn("first answer")}));
  ASSERT_EQ(enable(false).status, 200);
  push(message_update(1, kGroup, "supergroup", 72, {{"text", "@Test_Bot hello"}}));
  approve_from(kGroup, 0);
  push(message_update(2, kGroup, "supergroup", 72, {{"text", "one"}}));
  ASSERT_TRUE(wait_count_shown(kGroup, "first answer", 1));
  push(message_update(3, kGroup, "supergroup", 72, {{"text", "two"}}));
  ASSERT_TRUE(wait_count_shown(kGroup, kQueued, 1));
  bool replied = false;
  for (const auto& c : api_.calls("sendMessage")) {
    const Json body = Json::parse(c.body, nullptr, false);
    if (body.is_object() && body.value("text", "") == kQueued) {
      replied =
          body.value("reply_to_message_id", std::int64_t{0}) == 3 ||
          body.value("reply_parameters", Json::object()).value("message_id", std::int64_t{0}) == 3;
      EXPECT_TRUE(replied) << c.body;
    }
  }
  EXPECT_TRUE(replied);
  release();
  EXPECT_EQ(server_->stop(), 0);
}

// 23 messages while one answer runs: the first 20 are taken and reach the
// agent in order as the next turn; the last three are told they were not
// passed on.
TEST_F(TelegramChatUsersE2E, TwentyMessagesWaitAndTheRestAreToldTheyWereNotTaken) {
  auto& agent = start_paired_holding();
  ASSERT_TRUE(first_turn_holds());
  std::string joined;
  for (int i = 1; i <= 23; ++i) {
    api_.push_text(2 + i, kUser, "message " + std::to_string(i));
    if (i <= 20) joined += (joined.empty() ? "" : "\n\n") + ("message " + std::to_string(i));
  }
  ASSERT_TRUE(wait_count_shown(kUser, kQueueFull, 3));
  EXPECT_EQ(count_shown(kUser, kQueued), 20u);
  // The refusals are the last three.
  const auto shown = wait_shown(kUser, 2 + 23);
  ASSERT_EQ(shown.size(), 2u + 23u);
  for (std::size_t i = 2; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i], i < 2 + 20 ? kQueued : kQueueFull) << i;
  }
  release();
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", joined}));
  EXPECT_EQ(server_->stop(), 0);
}

// Five messages at once: the first one's reply opens (its thinking
// message) before the other four are told they were taken.
TEST_F(TelegramChatUsersE2E, TheFirstOfFiveMessagesIsAnsweredBeforeTheOthersAreTaken) {
  auto& agent = start_paired_holding();
  const std::vector<std::string> texts = {"one", "two", "three", "four", "five"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    api_.push_text(2 + static_cast<std::int64_t>(i), kUser, texts[i]);
  }
  // The pairing code, the reply's thinking message and four notes.
  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    sent.clear();
    for (const auto& c : api_.calls("sendMessage")) {
      const Json body = Json::parse(c.body, nullptr, false);
      if (body.is_object() && body.value("chat_id", std::int64_t{0}) == kUser) {
        sent.push_back(body.value("text", ""));
      }
    }
    return sent.size() == 6;
  })) << server_->err();
  EXPECT_EQ(sent[1], "⏳ Thinking...");
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i], kQueued) << i;
  release();
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(),
            (std::vector<std::string>{"one", "two\n\nthree\n\nfour\n\nfive"}));
  EXPECT_EQ(server_->stop(), 0);
}

// The bot disabled while a reply runs, the reply's end then kept from the
// chat (its last version still being sent when the bot is enabled again):
// the next message waits for that reply, and it is told so, until its
// last version is through; then it is answered.
TEST_F(TelegramChatUsersE2E, AMessageAfterAnEnableAgainWaitsUntilTheLastReplyIsThrough) {
  auto& agent = start_server(Json::array({Json::array(
      {agent_chunk("part one"), Json{{"step", "wait_for_file"}, {"path", release_.string()}},
       agent_chunk(" and two"), agent_end_turn()})}));
  ASSERT_EQ(enable(false).status, 200);
  api_.push_text(1, kUser, "hi");
  approve_from(kUser, 0);
  api_.push_text(2, kUser, "go");
  ASSERT_TRUE(wait_count_shown(kUser, "part one", 1));
  const auto reply = api_.messages_in(kUser)[1];
  ASSERT_EQ(
      call("POST", "/api/channel/plugins/disable", Json{{"plugin_id", "telegram"}}.dump()).status,
      200);
  release();
  ASSERT_TRUE(eventually(
      [&] { return !files_holding(data_, "reply's last version not delivered").empty(); },
      std::chrono::seconds(30)))
      << server_->err();
  // Every try of the reply's last version is lost on its way until the
  // next message was told it waits.
  api_.drop_final_edits(std::vector<bool>(12, false));
  ASSERT_EQ(enable(false).status, 200);
  api_.push_text(3, kUser, "next");
  ASSERT_TRUE(wait_count_shown(kUser, kQueued, 1));
  EXPECT_EQ(agent.prompt_texts(), std::vector<std::string>{"go"});
  api_.drop_final_edits({});
  ASSERT_TRUE(
      eventually([&] { return agent.prompt_texts().size() == 2; }, std::chrono::seconds(60)))
      << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"go", "next"}));
  EXPECT_TRUE(finished(kUser, reply));
  EXPECT_EQ(api_.shown(kUser, reply), "part one and two");
  EXPECT_EQ(server_->stop(), 0);
}

// Nine users in seven chats (five alone with the bot, two groups of two)
// write at once and again while their answers run: each user's two
// messages reach a conversation of that user's own, in order, and each
// chat is told of its own users' waiting messages only.
TEST_F(TelegramChatUsersE2E, NineUsersInSevenChatsKeepTheirOwnTurns) {
  auto& agent = start_server(Json::array({held_turn("first answer")}));
  ASSERT_EQ(enable(false).status, 200);
  struct Member {
    std::int64_t user;
    std::int64_t chat;
  };
  constexpr std::int64_t kGroupA = -100901;
  constexpr std::int64_t kGroupB = -100902;
  const std::vector<std::int64_t> privates = {61, 62, 63, 64, 65};
  std::vector<std::int64_t> chats = privates;
  chats.insert(chats.end(), {kGroupA, kGroupB});
  const std::vector<Member> members = {{61, 61},      {62, 62},      {63, 63},
                                       {64, 64},      {65, 65},      {71, kGroupA},
                                       {72, kGroupA}, {81, kGroupB}, {82, kGroupB}};
  std::int64_t update_id = 1;
  const auto say = [&](const Member& m, const std::string& text) {
    if (m.chat == m.user) {
      api_.push_text(update_id++, m.user, text);
    } else {
      push(message_update(update_id++, m.chat, "supergroup", m.user, {{"text", text}}));
    }
  };
  for (const auto& m : members) say(m, m.chat == m.user ? "hi" : "@test_bot hi");
  std::vector<std::string> codes;
  ASSERT_TRUE(eventually([&] {
    codes.clear();
    for (const std::int64_t chat : chats) {
      for (const auto id : api_.messages_in(chat)) {
        if (auto code = pairing_code_in(api_.shown(chat, id).value_or(""))) codes.push_back(*code);
      }
    }
    return codes.size() == members.size();
  })) << server_->err();
  for (const auto& code : codes) approve_pairing(code);

  for (const auto& m : members) say(m, "from " + std::to_string(m.user));
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == members.size(); }))
      << server_->err();
  for (const auto& m : members) say(m, "again from " + std::to_string(m.user));
  for (const std::int64_t chat : privates) {
    ASSERT_TRUE(wait_count_shown(chat, kQueued, 1));
  }
  ASSERT_TRUE(wait_count_shown(kGroupA, kQueued, 2));
  ASSERT_TRUE(wait_count_shown(kGroupB, kQueued, 2));
  release();
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 2 * members.size(); }))
      << server_->err();
  std::vector<std::string> per_conversation;
  for (const auto& m : members) {
    per_conversation.push_back("from " + std::to_string(m.user) + "|again from " +
                               std::to_string(m.user));
  }
  std::sort(per_conversation.begin(), per_conversation.end());
  std::string expected;
  for (const auto& texts : per_conversation) expected += (expected.empty() ? "" : "\n") + texts;
  EXPECT_EQ(sql("SELECT texts FROM (SELECT group_concat(json_extract(content, '$.content'), '|') "
                "AS texts FROM (SELECT conversation_id, content FROM messages WHERE position = "
                "'right' ORDER BY created_at) GROUP BY conversation_id) ORDER BY texts;"),
            expected);
  EXPECT_EQ(count_shown(kGroupA, kQueued) + count_shown(kGroupB, kQueued), 4u);
  EXPECT_EQ(server_->stop(), 0);
}

// The chat's conversation deleted from the desktop app, then the chat's
// next message, typed or a Regenerate under the reply before (or typed
// while the session, read before the deletion, still names it): it is
// answered in a new conversation, which the session names from then on,
// through a restart too.
TEST_F(TelegramChatUsersE2E, AChatWhoseConversationWasDeletedGoesOnInANewOne) {
  struct Case {
    std::string name;
    bool regenerate;       // else typed
    bool row_still_names;  // the session as read before the deletion
    std::string prompt;    // what the new conversation is asked
  };
  const std::vector<Case> cases = {
      {"typed", false, false, "two"},
      {"Regenerate", true, false, "one"},
      {"typed, the session still naming it", false, true, "two"},
  };
  start_server(Json::array());
  ASSERT_EQ(enable(false).status, 200);
  // The replies of `chat` that ended (their final edit taken) showing `text`.
  const auto ended = [&](std::int64_t chat, std::string_view text) {
    std::vector<std::int64_t> ids;
    for (const auto id : api_.messages_in(chat)) {
      if (api_.shown(chat, id) == text && finished(chat, id)) ids.push_back(id);
    }
    return ids;
  };
  const auto bound = [&](std::int64_t chat) {
    return sql("SELECT coalesce(conversation_id, '') FROM assistant_sessions WHERE chat_id = '" +
               std::to_string(chat) + "';");
  };
  std::int64_t update_id = 1;
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::int64_t chat = 161 + static_cast<std::int64_t>(i);
    api_.push_text(update_id++, chat, "hi");
    approve_from(chat, 0);
    api_.push_text(update_id++, chat, "one");
    ASSERT_TRUE(eventually([&] { return ended(chat, "ok").size() == 1; })) << server_->err();
    const std::string old = bound(chat);
    ASSERT_FALSE(old.empty());
    ASSERT_EQ(call("DELETE", "/api/conversations/" + old).status, 200);
    ASSERT_EQ(bound(chat), "");
    if (c.row_still_names) {
      sql("UPDATE assistant_sessions SET conversation_id = " + sqlite::sql_text(old) +
          " WHERE chat_id = '" + std::to_string(chat) + "';");
    }
    if (c.regenerate) {
      api_.push_press(update_id++, chat, "chat:chat.regenerate", ended(chat, "ok").front());
    } else {
      api_.push_text(update_id++, chat, c.prompt);
    }
    ASSERT_TRUE(eventually([&] { return ended(chat, "ok").size() == 2; })) << server_->err();
    fresh.push_back(bound(chat));
    EXPECT_NE(fresh.back(), old);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE id = " +
                  sqlite::sql_text(fresh.back()) + ";"),
              "1");
    EXPECT_EQ(user_texts_of(fresh.back()), c.prompt);
    for (const auto id : api_.messages_in(chat)) {
      const std::string text = api_.shown(chat, id).value_or("");
      EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(server_->stop(), 0);
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::int64_t chat = 161 + static_cast<std::int64_t>(i);
    api_.push_text(update_id++, chat, "after the restart");
    ASSERT_TRUE(eventually([&] { return ended(chat, "ok").size() == 3; })) << server_->err();
    EXPECT_EQ(bound(chat), fresh[i]);
    EXPECT_EQ(user_texts_of(fresh[i]), cases[i].prompt + "|after the restart");
  }
  EXPECT_EQ(server_->stop(), 0);
}

// A reply streaming when the server stops: a stop (SIGTERM) writes
// "❌ Agent killed" into it at once; after a kill (SIGKILL), which writes
// nothing, the server started again writes the same note, once, and
// leaves the stopped chat's reply alone.
TEST_F(TelegramChatUsersE2E, AReplyCutByAKillShowsTheStopsNoteAfterTheRestart) {
  constexpr std::string_view kNote = "❌ Agent killed";
  constexpr std::int64_t kStopped = 171;
  constexpr std::int64_t kKilled = 172;
  start_server(Json::array({held_turn("first answer")}));
  ASSERT_EQ(enable(false).status, 200);
  std::int64_t update_id = 1;
  for (const std::int64_t chat : {kStopped, kKilled}) {
    api_.push_text(update_id++, chat, "hi");
    approve_from(chat, 0);
  }
  // The reply of `chat` (its second message), once it shows `text`.
  const auto reply_shows = [&](std::int64_t chat, std::string_view text) {
    return eventually(
        [&] {
          const auto ids = api_.messages_in(chat);
          return ids.size() >= 2 && api_.shown(chat, ids[1]) == text;
        },
        std::chrono::seconds(30));
  };
  const auto edits_of_reply = [&](std::int64_t chat) {
    const auto ids = api_.messages_in(chat);
    std::size_t n = 0;
    for (const auto& c : api_.calls("editMessageText")) {
      const Json body = Json::parse(c.body, nullptr, false);
      n += body.is_object() && body.value("chat_id", std::int64_t{0}) == chat && ids.size() >= 2 &&
                   body.value("message_id", std::int64_t{0}) == ids[1]
               ? 1
               : 0;
    }
    return n;
  };

  api_.push_text(update_id++, kStopped, "one");
  ASSERT_TRUE(reply_shows(kStopped, "first answer")) << server_->err();
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_TRUE(reply_shows(kStopped, kNote)) << server_->err();
  const std::size_t stopped_edits = edits_of_reply(kStopped);

  start();
  api_.push_text(update_id++, kKilled, "one");
  ASSERT_TRUE(reply_shows(kKilled, "first answer")) << server_->err();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channel_open_replies;"), "1");
  server_->stop(SIGKILL);
  EXPECT_EQ(api_.shown(kKilled, api_.messages_in(kKilled)[1]), "first answer");

  release();  // the killed server's agent may go
  start();
  EXPECT_TRUE(reply_shows(kKilled, kNote)) << server_->err();
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM channel_open_replies;") == "0"; }))
      << server_->err();
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(api_.shown(kKilled, api_.messages_in(kKilled)[1]), kNote);
  EXPECT_EQ(edits_of_reply(kStopped), stopped_edits);
}

}  // namespace telegram_chat_users_e2e
}  // namespace e2e
