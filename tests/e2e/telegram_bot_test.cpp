// The Telegram bot through the `pellixcore` binary: the Bot API base on a
// loopback stand-in (QUROUI_TELEGRAM_API_BASE), the scripted ACP agent on
// PATH as `goose`, the platform's agent choice stored through
// PUT /api/settings/client, events read on /ws. A chat user is paired,
// approved, talks to the agent and sees the reply streamed into one
// message; the mends (an unreadable update, a long formatted reply, a
// poll loop that keeps failing) are checked the way a user would see them.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channel_bot_fixture.h"
#include "support/fake_bot_api.h"

namespace e2e {
namespace telegram_bot_e2e {

using Json = nlohmann::json;
using quroui::testkit::FakeBotApi;
using std::chrono::milliseconds;

constexpr std::string_view kTgBotToken = "4242:e2e-secret-bot-token";
constexpr std::int64_t kTgChatUser = 42;

Json tg_body(const FakeBotApi::Call& call) {
  Json body = Json::parse(call.body, nullptr, false);
  return body.is_object() ? body : Json::object();
}

// The callback data of a message body's inline keyboard, row by row.
std::vector<std::string> tg_button_data(const Json& body) {
  std::vector<std::string> out;
  if (!body.contains("reply_markup")) return out;
  for (const auto& row : body["reply_markup"]["inline_keyboard"]) {
    for (const auto& button : row) out.push_back(button.value("callback_data", ""));
  }
  return out;
}

// The calls of `method` among `calls`.
std::vector<FakeBotApi::Call> tg_calls_of(const std::vector<FakeBotApi::Call>& calls,
                                          std::string_view method) {
  std::vector<FakeBotApi::Call> out;
  for (const auto& c : calls)
    if (c.method == method) out.push_back(c);
  return out;
}
// The edits of message `id` among `calls`, in order.
std::vector<FakeBotApi::Call> tg_edits_of(const std::vector<FakeBotApi::Call>& calls,
                                          std::int64_t id) {
  std::vector<FakeBotApi::Call> out;
  for (const auto& c : tg_calls_of(calls, "editMessageText")) {
    if (tg_body(c).value("message_id", std::int64_t{0}) == id) out.push_back(c);
  }
  return out;
}
bool tg_polled_from(const std::vector<FakeBotApi::Call>& calls, std::int64_t offset) {
  for (const auto& c : tg_calls_of(calls, "getUpdates"))
    if (c.target.ends_with("&offset=" + std::to_string(offset))) return true;
  return false;
}

class TelegramBotE2E : public ChannelBotFixture {
 protected:
  // Each conversation's agent: its first prompt streams a bold word and
  // more in pieces, then holds the turn long enough for a second message
  // to find it busy; its second answers 6,000 bold characters; any later
  // one answers at once.
  static Json goose_script() {
    const std::string long_bold = "**" + std::string(6000, 'x') + "**";
    return {
        {"methods",
         {{"session/prompt",
           {{"calls",
             Json::array({Json::array({agent_chunk("**b**"), agent_sleep(300), agent_chunk(" one"),
                                       agent_sleep(700), agent_chunk(" two"), agent_sleep(700),
                                       agent_chunk(" three"), agent_sleep(3000), agent_end_turn()}),
                          Json::array({agent_chunk(long_bold), agent_end_turn()})})},
            {"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}};
  }

  void start_bot_server() { ChannelBotFixture::start_bot_server("telegram", goose_script()); }

  HttpResult enable(const Json& credentials) { return enable_plugin("telegram", credentials); }

  // Waits for the n-th (1-based) call of `method` and answers it.
  FakeBotApi::Call nth_call(const std::string& method, std::size_t n,
                            milliseconds limit = std::chrono::seconds(20)) {
    const bool seen = api_.wait_for(
        [&](const std::vector<FakeBotApi::Call>& calls) {
          return tg_calls_of(calls, method).size() >= n;
        },
        limit);
    EXPECT_TRUE(seen) << "no " << method << " #" << n << "\n" << server_->err();
    if (!seen) return {};
    return api_.calls(method)[n - 1];
  }

  // The next sendMessage after the first `before` ones.
  Json next_sent(std::size_t before) { return tg_body(nth_call("sendMessage", before + 1)); }

  // Waits for the final edit (the one with the buttons) of message `id`.
  std::vector<FakeBotApi::Call> wait_final_edit(std::int64_t id) {
    const bool seen = api_.wait_for(
        [&](const std::vector<FakeBotApi::Call>& calls) {
          const auto edits = tg_edits_of(calls, id);
          return !edits.empty() && tg_body(edits.back()).contains("reply_markup");
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(seen) << "no final edit of " << id << "\n" << server_->err();
    return tg_edits_of(api_.calls(), id);
  }

  FakeBotApi api_{std::string(kTgBotToken)};
  quroui::testkit::ScopedEnv api_base_{"QUROUI_TELEGRAM_API_BASE", api_.base()};
};

TEST_F(TelegramBotE2E, PairedUserTalksToTheAgentThroughTheBot) {
  start_bot_server();
  auto ws = listen();

  // No token: refused, the row enabled and marked, nothing in plain text.
  auto missing = enable(Json::object());
  EXPECT_EQ(missing.body,
            R"({"success":true,"data":{"success":false,"error":"Invalid plugin configuration: )"
            R"(Missing Telegram bot token"}})");
  EXPECT_EQ(sql("SELECT enabled||'|'||status FROM assistant_plugins WHERE id='telegram';"),
            "1|error");
  EXPECT_EQ(sql("SELECT instr(config, 'credentials') FROM assistant_plugins;"), "0");
  auto status = await_event(ws, "channel.plugin-status-changed",
                            [](const Json& d) { return plugin_status_is(d, "telegram", "error"); });
  EXPECT_TRUE(status.has_value());

  // A token Telegram refuses.
  auto refused = enable({{"token", "1:refused"}});
  EXPECT_EQ(refused.body,
            R"({"success":true,"data":{"success":false,"error":"Plugin connection failed: )"
            R"(Telegram getMe failed: Unauthorized"}})");

  auto enabled = enable({{"token", kTgBotToken}});
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  EXPECT_EQ(nth_call("getUpdates", 1).target,
            "/bot" + std::string(kTgBotToken) + "/getUpdates?timeout=25");

  // An unknown sender is paired.
  api_.push_text(100, kTgChatUser, "hi");
  const Json pairing = next_sent(0);
  const std::string pairing_text = pairing.value("text", "");
  const auto code = pairing_code_in(pairing_text);
  ASSERT_TRUE(code) << pairing_text;
  EXPECT_EQ(tg_button_data(pairing),
            (std::vector<std::string>{"platform:pairing.refresh", "platform:pairing.check",
                                      "platform:pairing.help"}));
  EXPECT_TRUE(api_.wait_for(
      [](const std::vector<FakeBotApi::Call>& calls) { return tg_polled_from(calls, 101); }));
  auto requested = await_event(ws, "channel.pairing-requested", [&](const Json& d) {
    return d.dump().find(*code) != std::string::npos;
  });
  EXPECT_TRUE(requested.has_value());
  approve_pairing(*code);

  // The reply: a thinking message, then throttled HTML edits of it, the
  // last one with the follow-up buttons.
  api_.push_text(101, kTgChatUser, "hello");
  const auto thinking_call = nth_call("sendMessage", 2);
  const Json thinking = tg_body(thinking_call);
  EXPECT_EQ(thinking.value("text", ""), "⏳ Thinking...");
  EXPECT_FALSE(thinking.contains("parse_mode")) << thinking;
  const std::int64_t reply_id = 1001;  // the stand-in's second message id
  // A second message while the turn runs is refused by the busy rule.
  ASSERT_TRUE(api_.wait_for([&](const std::vector<FakeBotApi::Call>& calls) {
    return !tg_edits_of(calls, reply_id).empty();
  }));
  api_.push_text(102, kTgChatUser, "again");
  const Json busy = next_sent(2);
  const std::string conversation =
      sql("SELECT id FROM conversations WHERE source='telegram' ORDER BY created_at LIMIT 1;");
  EXPECT_EQ(busy.value("text", ""),
            "❌ Failed to process: Message send failed: Conversation is busy: conversation " +
                conversation + " is already running");
  EXPECT_FALSE(busy.contains("parse_mode"));

  const auto edits = wait_final_edit(reply_id);
  ASSERT_GE(edits.size(), 2u);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Json e = tg_body(edits[i]);
    EXPECT_EQ(e.value("parse_mode", ""), "HTML") << e;
    EXPECT_TRUE(e.value("text", "").starts_with("<b>b</b>")) << e;
    if (i + 1 < edits.size()) {
      EXPECT_FALSE(e.contains("reply_markup")) << e;
      if (i > 0) {
        EXPECT_GE(edits[i].at - edits[i - 1].at, milliseconds(500)) << i;
      }
    }
  }
  const Json last = tg_body(edits.back());
  EXPECT_EQ(last.value("text", ""), "<b>b</b> one two three");
  EXPECT_EQ(tg_button_data(last),
            (std::vector<std::string>{"chat:chat.regenerate", "chat:chat.continue",
                                      "system:session.new"}));

  EXPECT_EQ(sql("SELECT source||'|'||name||'|'||channel_chat_id FROM conversations WHERE id='" +
                conversation + "';"),
            "telegram|tg-acp-goose-42|42");
  const Json extra = Json::parse(
      sql("SELECT extra FROM conversations WHERE id='" + conversation + "';"), nullptr, false);
  EXPECT_EQ(extra.value("session_mode", ""), "yolo") << extra;
  EXPECT_EQ(extra.value("backend", ""), "goose") << extra;
  EXPECT_EQ(extra.value("model", Json()),
            (Json{{"provider_id", ""}, {"model", ""}, {"use_model", nullptr}}))
      << extra;
  EXPECT_EQ(sql("SELECT conversation_id FROM assistant_sessions;"), conversation);

  // A 6,000-character bold reply: the final edit is cut to what Telegram
  // accepts, tags closed.
  api_.push_text(103, kTgChatUser, "long please");
  EXPECT_EQ(next_sent(3).value("text", ""), "⏳ Thinking...");
  const auto long_edits = wait_final_edit(1003);
  ASSERT_FALSE(long_edits.empty());
  const std::string long_text = tg_body(long_edits.back()).value("text", "");
  EXPECT_EQ(FakeBotApi::html_fault(long_text), std::nullopt);
  EXPECT_TRUE(long_text.starts_with("<b>xxx")) << long_text.substr(0, 40);
  EXPECT_TRUE(long_text.ends_with("</b>")) << long_text;
  EXPECT_LE(long_text.size(), 4096u);

  // New Session: the press is answered, a new session is announced, and
  // the next text gets a conversation (and an agent) of its own.
  api_.push_press(104, kTgChatUser, "system:session.new", 1003);
  EXPECT_EQ(tg_body(nth_call("answerCallbackQuery", 1)).value("callback_query_id", ""), "cb104");
  const std::string announced = next_sent(4).value("text", "");
  const std::string session_head = "New session created.\nAgent: acp\nSession: ";
  EXPECT_TRUE(announced.starts_with(session_head)) << announced;
  EXPECT_EQ(announced.size(), session_head.size() + 8) << announced;
  api_.push_text(105, kTgChatUser, "fresh start");
  EXPECT_EQ(next_sent(5).value("text", ""), "⏳ Thinking...");
  const auto fresh_edits = wait_final_edit(1005);
  ASSERT_FALSE(fresh_edits.empty());
  EXPECT_EQ(tg_body(fresh_edits.back()).value("text", ""), "<b>b</b> one two three");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='telegram';"), "2");
  EXPECT_NE(sql("SELECT conversation_id FROM assistant_sessions;"), conversation);

  // An unreadable update is skipped; the good one after it is delivered
  // and the offset moves past both.
  api_.push_update(200, R"({"update_id":200,"message":"not a message"})");
  api_.push_text(201, kTgChatUser, "after the broken one");
  EXPECT_EQ(next_sent(6).value("text", ""), "⏳ Thinking...");
  EXPECT_TRUE(api_.wait_for(
      [](const std::vector<FakeBotApi::Call>& calls) { return tg_polled_from(calls, 202); }));
  wait_final_edit(1006);

  // Without the platform's agent choice, a new session cannot start a
  // conversation.
  auto cleared = call("PUT", "/api/settings/client", R"({"assistant.telegram":null})");
  ASSERT_EQ(cleared.status, 200);
  api_.push_press(202, kTgChatUser, "system:session.new", 1006);
  EXPECT_TRUE(next_sent(7).value("text", "").starts_with("New session created.\nAgent: qurors\n"));
  api_.push_text(203, kTgChatUser, "anyone there?");
  EXPECT_EQ(next_sent(8).value("text", ""),
            "❌ Failed to process: Invalid plugin configuration: This agent type is no longer "
            "supported for new conversations.");

  EXPECT_EQ(server_->stop(), 0);
  for (const std::string& log : {server_->out(), server_->err()}) {
    EXPECT_EQ(log.find(kTgBotToken), std::string::npos);
  }

  // Restarted: the orchestrator is running before the bot is restored, and
  // the restored bot answers.
  start();
  ASSERT_TRUE(server_->wait_for_output(
      [](const std::string& out) { return out.find("plugin restored") != std::string::npos; },
      std::chrono::seconds(10)));
  const std::string out = server_->out();
  EXPECT_LT(out.find("startup: channel orchestrator spawned"),
            out.find("restoring enabled plugins"));
  api_.push_text(204, kTgChatUser, "still there?");
  EXPECT_EQ(next_sent(9).value("text", ""),
            "❌ Failed to process: Invalid plugin configuration: This agent type is no longer "
            "supported for new conversations.");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->out().find(kTgBotToken), std::string::npos);
  EXPECT_EQ(server_->err().find(kTgBotToken), std::string::npos);
}

TEST_F(TelegramBotE2E, TenFailedPollsMarkThePluginError) {
  start_bot_server();
  auto ws = listen();
  api_.fail_polls(10);
  auto enabled = enable({{"token", kTgBotToken}});
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  // The back-off waits 2, 4, 8, 16 and then 30 s between the failures.
  auto status = await_event(
      ws, "channel.plugin-status-changed",
      [](const Json& d) { return plugin_status_is(d, "telegram", "error"); },
      std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(api_.calls("getUpdates").size(), 10u);
  EXPECT_EQ(sql("SELECT status FROM assistant_plugins WHERE id='telegram';"), "error");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->err().find(kTgBotToken), std::string::npos);
}

}  // namespace telegram_bot_e2e
}  // namespace e2e
