// The Telegram bot through the `pellixcore` binary: the Bot API base on a
// loopback stand-in (QUROUI_TELEGRAM_API_BASE), the scripted ACP agent on
// PATH as `goose`, the platform's agent choice stored through
// PUT /api/settings/client, events read on /ws. A chat user is paired,
// approved, talks to the agent and sees the reply streamed into one
// message; the mends (an unreadable update, a long formatted reply,
// hostile Markdown, flood control, empty
// chunks, emoji counted in UTF-16, an update nested too deep to read) are
// checked the way a user would see them, against a stand-in that refuses
// what the Bot API refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
  // to wait for it; its second answers 6,000 bold characters; any later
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

  // Pairs chat user `user` (who sends update `update_id`, then counted on)
  // and approves the code the bot sent.
  void pair_and_approve(std::int64_t user, std::int64_t& update_id) {
    api_.push_text(update_id++, user, "hi");
    std::optional<std::string> code;
    EXPECT_TRUE(eventually(
        [&] {
          const auto ids = api_.messages_in(user);
          if (!ids.empty()) code = pairing_code_in(api_.shown(user, ids.front()).value_or(""));
          return code.has_value();
        },
        std::chrono::seconds(20)))
        << server_->err();
    if (code) approve_pairing(*code);
  }

  // Sends `text` from `user` and answers the id of the reply's thinking
  // message. A text refused as busy (the previous turn ends a moment
  // after its last edit) is sent again.
  std::int64_t ask(std::int64_t user, const std::string& text, std::int64_t& update_id) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::size_t before = api_.messages_in(user).size();
      api_.push_text(update_id++, user, text);
      std::optional<std::int64_t> id;
      const bool answered = eventually(
          [&] {
            const auto ids = api_.messages_in(user);
            if (ids.size() > before) id = ids[before];
            return id.has_value();
          },
          std::chrono::seconds(30));
      EXPECT_TRUE(answered) << "no answer to " << text << "\n" << server_->err();
      if (!answered) return 0;
      // The reply's message is edited at once; a busy notice never is.
      const std::string shown = api_.shown(user, *id).value_or("");
      if (shown.find("is already running") == std::string::npos) return *id;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << "busy for every try of " << text;
    return 0;
  }

  // What the chat shows as message `id` once its final edit (the one with
  // the buttons) was accepted.
  std::string final_text(std::int64_t user, std::int64_t id) {
    const bool accepted = eventually(
        [&] {
          for (const auto& e : tg_edits_of(api_.calls(), id)) {
            if (e.status == 200 && tg_body(e).contains("reply_markup")) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(accepted) << "no accepted final edit of " << id << "\n" << server_->err();
    return api_.shown(user, id).value_or("");
  }

  // How many messages with the follow-up buttons `user`'s chat was sent
  // (or had edited) and took.
  std::size_t finals_taken(std::int64_t user) {
    std::size_t n = 0;
    for (const auto& c : api_.calls()) {
      if (c.status != 200 || (c.method != "sendMessage" && c.method != "editMessageText")) {
        continue;
      }
      const Json body = tg_body(c);
      if (body.value("chat_id", std::int64_t{0}) != user) continue;
      const auto buttons = tg_button_data(body);
      if (std::find(buttons.begin(), buttons.end(), "chat:chat.regenerate") != buttons.end()) ++n;
    }
    return n;
  }

  // What the reply that starts with message `first` shows, part by part,
  // once its last part (the one with the follow-up buttons) was taken:
  // the chat had taken `before` such messages before it.
  std::vector<std::string> reply_parts(std::int64_t user, std::int64_t first, std::size_t before) {
    EXPECT_TRUE(eventually([&] { return finals_taken(user) > before; }, std::chrono::seconds(120)))
        << server_->err();
    std::vector<std::string> parts;
    for (const auto id : api_.messages_in(user)) {
      if (id >= first) parts.push_back(api_.shown(user, id).value_or(""));
    }
    return parts;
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
  // A second message while the turn runs is taken for the next turn, and
  // the chat is told so.
  ASSERT_TRUE(api_.wait_for([&](const std::vector<FakeBotApi::Call>& calls) {
    return !tg_edits_of(calls, reply_id).empty();
  }));
  api_.push_text(102, kTgChatUser, "long please");
  const Json taken = next_sent(2);
  const std::string conversation =
      sql("SELECT id FROM conversations WHERE source='telegram' ORDER BY created_at LIMIT 1;");
  EXPECT_EQ(taken.value("text", ""),
            "📥 Got it. The agent is still answering; your message goes to it as soon as that "
            "reply is finished.");
  EXPECT_FALSE(taken.contains("parse_mode"));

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

  // The message that waited is the next turn, once the first is over: a
  // 6,000-character bold reply, too long for one message: the thinking
  // message ends as its first part and the rest follows with the buttons,
  // both bold, all 6,000 characters shown.
  EXPECT_EQ(next_sent(3).value("text", ""), "⏳ Thinking...");
  // The first part's edit is made before the rest is sent.
  const Json rest = next_sent(4);
  const auto long_edits = tg_edits_of(api_.calls(), 1003);
  ASSERT_FALSE(long_edits.empty());
  EXPECT_EQ(long_edits.back().status, 200);
  const std::string long_text = tg_body(long_edits.back()).value("text", "");
  EXPECT_EQ(FakeBotApi::html_fault(long_text), std::nullopt);
  EXPECT_TRUE(long_text.starts_with("<b>xxx")) << long_text.substr(0, 40);
  EXPECT_TRUE(long_text.ends_with("x</b>")) << long_text;
  EXPECT_TRUE(tg_button_data(tg_body(long_edits.back())).empty());
  const std::string rest_text = rest.value("text", "");
  EXPECT_EQ(FakeBotApi::html_fault(rest_text), std::nullopt);
  EXPECT_TRUE(rest_text.starts_with("<b>xxx") && rest_text.ends_with("x</b>")) << rest_text;
  EXPECT_EQ(tg_button_data(rest).size(), 3u);
  EXPECT_EQ(FakeBotApi::render_html(long_text).value_or("").size() +
                FakeBotApi::render_html(rest_text).value_or("").size(),
            6000u);

  // New Session: the press is answered, a new session is announced, and
  // the next text gets a conversation (and an agent) of its own.
  api_.push_press(104, kTgChatUser, "system:session.new", 1003);
  EXPECT_EQ(tg_body(nth_call("answerCallbackQuery", 1)).value("callback_query_id", ""), "cb104");
  const std::string announced = next_sent(5).value("text", "");
  const std::string session_head = "New session created.\nAgent: acp\nSession: ";
  EXPECT_TRUE(announced.starts_with(session_head)) << announced;
  EXPECT_EQ(announced.size(), session_head.size() + 8) << announced;
  api_.push_text(105, kTgChatUser, "fresh start");
  EXPECT_EQ(next_sent(6).value("text", ""), "⏳ Thinking...");
  const auto fresh_edits = wait_final_edit(1006);
  ASSERT_FALSE(fresh_edits.empty());
  EXPECT_EQ(tg_body(fresh_edits.back()).value("text", ""), "<b>b</b> one two three");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='telegram';"), "2");
  EXPECT_NE(sql("SELECT conversation_id FROM assistant_sessions;"), conversation);

  // An unreadable update is skipped; the good one after it is delivered
  // and the offset moves past both.
  api_.push_update(200, R"({"update_id":200,"message":"not a message"})");
  api_.push_text(201, kTgChatUser, "after the broken one");
  EXPECT_EQ(next_sent(7).value("text", ""), "⏳ Thinking...");
  EXPECT_TRUE(api_.wait_for(
      [](const std::vector<FakeBotApi::Call>& calls) { return tg_polled_from(calls, 202); }));
  // The new conversation's second prompt: the long reply, in two parts.
  EXPECT_EQ(tg_button_data(next_sent(8)).size(), 3u);

  // Without the platform's agent choice, a new session cannot start a
  // conversation.
  auto cleared = call("PUT", "/api/settings/client", R"({"assistant.telegram":null})");
  ASSERT_EQ(cleared.status, 200);
  api_.push_press(202, kTgChatUser, "system:session.new", 1008);
  EXPECT_TRUE(next_sent(9).value("text", "").starts_with("New session created.\nAgent: qurors\n"));
  api_.push_text(203, kTgChatUser, "anyone there?");
  EXPECT_EQ(next_sent(10).value("text", ""),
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
  EXPECT_EQ(next_sent(11).value("text", ""),
            "❌ Failed to process: Invalid plugin configuration: This agent type is no longer "
            "supported for new conversations.");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->out().find(kTgBotToken), std::string::npos);
  EXPECT_EQ(server_->err().find(kTgBotToken), std::string::npos);
}

// A token revoked while the bot runs: the first poll refused 401 ends the
// loop, and the row shows error, not connected, with the Bot API's reason.
TEST_F(TelegramBotE2E, ARevokedTokenShowsErrorWithTheReasonAtOnce) {
  start_bot_server();
  auto ws = listen();
  auto enabled = enable({{"token", kTgBotToken}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  nth_call("getUpdates", 1);
  api_.revoke_token();
  const auto polls_before = api_.calls("getUpdates").size();
  expect_ended_with(ws, "telegram", "Telegram refused the bot token: Unauthorized");
  // No retry follows the refusal.
  EXPECT_LE(api_.calls("getUpdates").size(), polls_before + 1);
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->err().find(kTgBotToken), std::string::npos);
}

struct HostileReply {
  std::string reply;        // what the agent answers
  std::string visible;      // what the chat must show
  std::string markup = {};  // what the final HTML must hold, when given
};

// Replies that broke the formatting or lost text, each streamed as the
// agent streams it (an empty first chunk, then two halves), each shown in
// the chat as its visible text; no edit is ever empty or refused.
TEST_F(TelegramBotE2E, HostileRepliesShowAsTheirVisibleText) {
  const std::string emoji = "\U0001F600";
  // 3,000 UTF-16 units in 1,500 characters: one message.
  std::string emoji_2100;
  for (int i = 0; i < 1500; ++i) emoji_2100 += emoji;
  const std::string emoji_cut = emoji_2100;
  const std::vector<HostileReply> table = {
      {"**a *b** c* end", "a b c end"},
      {"a < b & c > d", "a < b & c > d"},
      {"`x < y && z > w` and `a_b*c`", "x < y && z > w and a_b*c"},
      {"```cpp\nif (a<b && c>d) { p->q_r = *s; }\n```", "if (a<b && c>d) { p->q_r = *s; }"},
      {"my_var_name = other_var_name * 2", "my_var_name = other_var_name * 2"},
      {"Emoji \U0001F600\U0001F44D\U0001F3FD and \U0001F1E9\U0001F1EA **bold \U0001F389**",
       "Emoji \U0001F600\U0001F44D\U0001F3FD and \U0001F1E9\U0001F1EA bold \U0001F389"},
      {"\u05e9\u05dc\u05d5\u05dd **\u05e2\u05d5\u05dc\u05dd** \u0645\u0631\u062d\u0628\u0627 "
       "_\u0628\u0627\u0644\u0639\u0627\u0644\u0645_",
       "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u0645\u0631\u062d\u0628\u0627 "
       "\u0628\u0627\u0644\u0639\u0627\u0644\u0645"},
      {"see [the docs](https://e.org/search?q=\"a\"&x=<1>) here", "see the docs here",
       R"(<a href="https://e.org/search?q=&quot;a&quot;&amp;x=&lt;1&gt;">the docs</a>)"},
      // An address with a space is no address: the brackets stay text.
      {"see [the docs](https://e.org/a b) here", "see [the docs](https://e.org/a b) here"},
      {"- item one\n  - nested *two*\n    - deeper **three**\n* star item",
       "- item one\n  - nested two\n    - deeper three\n* star item"},
      {"<b>not html</b> &amp; &lt;tag&gt; &nbsp;", "<b>not html</b> &amp; &lt;tag&gt; &nbsp;"},
      {"**unclosed bold and *half italic", "**unclosed bold and *half italic"},
      {"x_1 + y_2 = z_3 and 5 * 3 = 15", "x_1 + y_2 = z_3 and 5 * 3 = 15"},
      // A backslash before punctuation shows the character alone, as
      // CommonMark shows it; before a letter it is text.
      {"Backslash \\*escaped\\* and C:\\path\\_file, C:\\\\Windows",
       "Backslash *escaped* and C:\\path_file, C:\\Windows"},
      {"***both*** and ~~strike~~ and __strong__", "both and strike and strong", "<s>strike</s>"},
      {"A [link with **bold**](http://x.y/a_b_c) and **bold `code` more**",
       "A link with bold and bold code more"},
      {"Math: a<b>c and x>y&&y<z", "Math: a<b>c and x>y&&y<z"},
      {"# Title\n> quoted \"line\" & 'single'", "# Title\n> quoted \"line\" & 'single'"},
      {"zero\u200bwidth, e\u0301, nbsp\u00a0x, tab\tend",
       "zero\u200bwidth, e\u0301, nbsp\u00a0x, tab\tend"},
      {"``a`` ````x```` and ```make all```", "a x and make all"},
      {emoji_2100, emoji_cut},
      {"See [the article](https://en.wikipedia.org/wiki/Foo_(bar)) and [shebangs]"
       "(https://en.wikipedia.org/wiki/Shebang_(Unix)).",
       "See the article and shebangs.",
       R"x(<a href="https://en.wikipedia.org/wiki/Foo_(bar)">the article</a> and )x"
       R"x(<a href="https://en.wikipedia.org/wiki/Shebang_(Unix)">shebangs</a>.)x"},
      {"In C++:\n```c++\nint main() { return 0; }\n```\nand the shell:\n``` bash\nls -l\n```",
       "In C++:\nint main() { return 0; }\n\nand the shell:\nls -l"},
      {"Read the [Developer\nXchange](https://dx.example/x) pages",
       "Read the Developer\nXchange pages",
       "<a href=\"https://dx.example/x\">Developer\nXchange</a>"},
      // Addresses keep the characters emphasis would take, and are linked.
      {"Fixed in https://github.com/o/r/blob/main/pkg/__init__.py, see *notes*.",
       "Fixed in https://github.com/o/r/blob/main/pkg/__init__.py, see notes.",
       R"(<a href="https://github.com/o/r/blob/main/pkg/__init__.py">)"
       R"(https://github.com/o/r/blob/main/pkg/__init__.py</a>, see <i>notes</i>.)"},
      // The agent's own HTML link: its address once decoded, its text.
      {R"(Open <a href="https://x.test/?a=1&amp;b=2">raw</a> or )"
       R"x(<a href='javascript:alert("x")'>this</a>.)x",
       "Open raw or this.", R"(Open <a href="https://x.test/?a=1&amp;b=2">raw</a> or this.)"},
      {"Query <https://e.org/?a=1&b=_x_*y*> or https://e.org/search?q=*foo*&x=1.",
       "Query https://e.org/?a=1&b=_x_*y* or https://e.org/search?q=*foo*&x=1.",
       R"(<a href="https://e.org/search?q=*foo*&amp;x=1">https://e.org/search?q=*foo*&amp;x=1</a>.)"},
  };
  Json calls = Json::array();
  for (const auto& row : table) {
    // Two halves split at a space (never inside a character).
    const std::size_t mid = row.reply.find(' ', row.reply.size() / 2);
    const std::size_t split = mid == std::string::npos ? row.reply.size() : mid;
    calls.push_back(
        Json::array({agent_chunk(""), agent_chunk(row.reply.substr(0, split)), agent_sleep(600),
                     agent_chunk(row.reply.substr(split)), agent_end_turn()}));
  }
  calls.push_back(
      Json::array({agent_chunk(""), agent_sleep(600), agent_chunk(""), agent_end_turn()}));
  ChannelBotFixture::start_bot_server("telegram",
                                      {{"methods", {{"session/prompt", {{"calls", calls}}}}}});
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  std::int64_t update_id = 300;
  pair_and_approve(kTgChatUser, update_id);

  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::int64_t id = ask(kTgChatUser, "question " + std::to_string(i), update_id);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(final_text(kTgChatUser, id) == table[i].visible)
        << "row " << i << ": " << table[i].reply.substr(0, 80) << "\nshows "
        << api_.shown(kTgChatUser, id).value_or("").substr(0, 80);
    if (!table[i].markup.empty()) {
      const std::string sent = tg_body(tg_edits_of(api_.calls(), id).back()).value("text", "");
      EXPECT_NE(sent.find(table[i].markup), std::string::npos) << "row " << i << ": " << sent;
    }
  }
  // A reply of empty chunks only is closed with the empty-reply text.
  const std::int64_t empty_id = ask(kTgChatUser, "say nothing", update_id);
  ASSERT_NE(empty_id, 0);
  EXPECT_EQ(final_text(kTgChatUser, empty_id), "(empty reply)");

  for (const auto& r : api_.refusals())
    ADD_FAILURE() << r.description << "\n" << r.body.substr(0, 200);
  std::size_t streamed = 0;
  for (const auto& edit : api_.calls("editMessageText")) {
    const Json body = tg_body(edit);
    EXPECT_FALSE(body.value("text", "").empty()) << edit.body;
    if (!body.contains("reply_markup")) ++streamed;
  }
  // The halves were shown on their way, not only the final texts.
  EXPECT_GE(streamed, table.size());
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of formatted list items, `size` characters or a little more.
std::string tg_formatted_reply(std::size_t size) {
  std::string reply;
  for (int i = 0; reply.size() < size; ++i) {
    reply += "- **Item " + std::to_string(i) + "** keeps _its own words_ and `code_" +
             std::to_string(i) + "()` with more plain text\n";
  }
  return reply;
}

// Long replies streamed in pieces: while the reply grows the chat shows as
// much of it as Telegram takes (its visible text, not its HTML, counted),
// and no edit is sent that Telegram would refuse as not modified; at its
// end the whole reply arrives in parts, each within the limit, cut at the
// end of a line, the last with the buttons.
TEST_F(TelegramBotE2E, LongRepliesArriveWholeInParts) {
  const std::string streamed = tg_formatted_reply(12000);
  const std::string formatted = tg_formatted_reply(6500);
  std::string plain;
  while (plain.size() < 6500) plain += "plain words without any markup at all. ";
  const std::string huge = plain_lines_reply(200000);
  Json pieces = Json::array();
  // Twelve pieces, each one edit apart: the text shown reaches the limit
  // about half way.
  const std::size_t piece = streamed.size() / 12 + 1;
  for (std::size_t at = 0; at < streamed.size(); at += piece) {
    pieces.push_back(agent_chunk(streamed.substr(at, piece)));
    pieces.push_back(agent_sleep(600));
  }
  pieces.push_back(agent_end_turn());
  auto halves = [](const std::string& reply) {
    const std::size_t mid = reply.find('\n', reply.size() / 2) + 1;
    return Json::array({agent_chunk(reply.substr(0, mid)), agent_sleep(600),
                        agent_chunk(reply.substr(mid)), agent_end_turn()});
  };
  ChannelBotFixture::start_bot_server(
      "telegram",
      {{"methods",
        {{"session/prompt",
          {{"calls", Json::array({pieces, halves(formatted), halves(plain),
                                  Json::array({agent_chunk(huge), agent_end_turn()})})}}}}}});
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  std::int64_t update_id = 600;
  pair_and_approve(kTgChatUser, update_id);

  const auto without_space = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  const auto check_parts = [&](const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
      EXPECT_LE(FakeBotApi::utf16_units(part), 4096u);
      EXPECT_FALSE(part.ends_with("...")) << part.substr(part.size() - 20);
    }
  };

  const std::size_t before_streamed = finals_taken(kTgChatUser);
  const std::int64_t streamed_id = ask(kTgChatUser, "a long one", update_id);
  ASSERT_NE(streamed_id, 0);
  const auto streamed_parts = reply_parts(kTgChatUser, streamed_id, before_streamed);
  ASSERT_GE(streamed_parts.size(), 3u);
  check_parts(streamed_parts);
  EXPECT_TRUE(streamed_parts.front().starts_with("- Item 0 keeps its own words"))
      << streamed_parts.front().substr(0, 60);
  // Edits went on after the shown text reached the limit, each one sent
  // only when it changed the message.
  const auto edits = tg_edits_of(api_.calls(), streamed_id);
  EXPECT_GE(edits.size(), 6u);
  for (std::size_t i = 1; i < edits.size(); ++i) {
    EXPECT_NE(tg_body(edits[i]).dump(), tg_body(edits[i - 1]).dump()) << "edit " << i;
  }

  const std::size_t before_formatted = finals_taken(kTgChatUser);
  const std::int64_t formatted_id = ask(kTgChatUser, "a formatted one", update_id);
  ASSERT_NE(formatted_id, 0);
  const auto formatted_parts = reply_parts(kTgChatUser, formatted_id, before_formatted);
  ASSERT_EQ(formatted_parts.size(), 2u);
  check_parts(formatted_parts);

  const std::size_t before_plain = finals_taken(kTgChatUser);
  const std::int64_t plain_id = ask(kTgChatUser, "a plain one", update_id);
  ASSERT_NE(plain_id, 0);
  const auto plain_parts = reply_parts(kTgChatUser, plain_id, before_plain);
  check_parts(plain_parts);
  std::string plain_shown;
  for (const auto& part : plain_parts) plain_shown += part;
  EXPECT_EQ(without_space(plain_shown), without_space(plain));

  // 200,000 characters: all of them, in parts.
  const std::size_t before_huge = finals_taken(kTgChatUser);
  const std::int64_t huge_id = ask(kTgChatUser, "a huge one", update_id);
  ASSERT_NE(huge_id, 0);
  const auto huge_parts = reply_parts(kTgChatUser, huge_id, before_huge);
  EXPECT_GE(huge_parts.size(), 57u);
  check_parts(huge_parts);
  std::string huge_shown;
  for (const auto& part : huge_parts) huge_shown += (huge_shown.empty() ? "" : "\n") + part;
  EXPECT_EQ(huge_shown, huge);

  for (const auto& r : api_.refusals()) {
    ADD_FAILURE() << r.method << ": " << r.description << "\n" << r.body.substr(0, 200);
  }
  EXPECT_EQ(server_->stop(), 0);
}

// After a week without updates Telegram numbers the next ones afresh,
// lower than before: the three messages that follow are each answered.
TEST_F(TelegramBotE2E, MessagesNumberedAfreshAfterAQuietWeekAreAnswered) {
  ChannelBotFixture::start_bot_server(
      "telegram",
      {{"methods",
        {{"session/prompt", {{"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  std::int64_t update_id = 800000;
  pair_and_approve(kTgChatUser, update_id);
  const std::int64_t before = ask(kTgChatUser, "before a quiet week", update_id);
  ASSERT_NE(before, 0);
  EXPECT_EQ(final_text(kTgChatUser, before), "ok");
  update_id = 12;
  for (const std::string text : {"one", "two", "three"}) {
    const std::int64_t id = ask(kTgChatUser, text, update_id);
    ASSERT_NE(id, 0) << text;
    EXPECT_EQ(final_text(kTgChatUser, id), "ok") << text;
  }
  EXPECT_EQ(server_->stop(), 0);
}

// A hundred new users write at once while the Bot API takes 25 messages a
// second: every one of them gets a pairing code, the refused sends having
// waited as they were told.
TEST_F(TelegramBotE2E, EveryNewUserGetsAPairingCodeUnderFloodControl) {
  start_bot_server();
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  ASSERT_TRUE(api_.wait_for([](const std::vector<FakeBotApi::Call>& calls) {
    return !tg_calls_of(calls, "getUpdates").empty();
  }));
  api_.set_flood_limit(25);
  constexpr std::int64_t kFirstUser = 5000;
  constexpr int kUsers = 100;
  for (int i = 0; i < kUsers; ++i) api_.push_text(400 + i, kFirstUser + i, "hello");
  std::vector<std::string> missing;
  const bool all_paired = eventually(
      [&] {
        missing.clear();
        for (int i = 0; i < kUsers; ++i) {
          const auto ids = api_.messages_in(kFirstUser + i);
          if (ids.size() != 1 ||
              !pairing_code_in(api_.shown(kFirstUser + i, ids[0]).value_or(""))) {
            missing.push_back(std::to_string(kFirstUser + i));
          }
        }
        return missing.empty();
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(all_paired) << missing.size() << " without a code\n" << server_->err();
  std::size_t floods = 0;
  for (const auto& r : api_.refusals()) {
    EXPECT_EQ(r.error_code, 429) << r.description;
    floods += r.error_code == 429 ? 1 : 0;
  }
  // The flood limit was reached: the codes came through its refusals.
  EXPECT_GT(floods, 0u);
  EXPECT_EQ(server_->stop(), 0);
}

// A user in a forum topic: the pairing message and every reply go to that
// topic. The reply's agent asks for permission mid-turn (it offers no
// approve-everything mode): the chat turn allows it and says so, and the
// turn ends. Its final edit meets two dropped connections (one before
// Telegram took it, one after): it is sent again until taken, and the
// chat shows the whole reply with its buttons. Regenerate and Continue
// then make new turns of the same session; after New Session, Regenerate
// under the old reply says it cannot act.
TEST_F(TelegramBotE2E, TopicRepliesSurviveDropsQuestionsAndFollowUps) {
  const Json asking = Json::array({agent_chunk("part0"), Json{{"step", "request_permission"}},
                                   agent_chunk(" part1"), agent_end_turn()});
  const Json again = Json::array({agent_chunk("again"), agent_end_turn()});
  auto& agent = ChannelBotFixture::start_bot_server(
      "telegram",
      {{"methods",
        {{"session/prompt",
          {{"calls", Json::array({asking, again})},
           {"default", Json::array({agent_chunk("continued"), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  constexpr std::int64_t kGroup = -1001234;
  constexpr std::int64_t kTopic = 9;
  std::int64_t update_id = 600;

  // Pairing (asked of the bot by name, as a group member must): the code
  // goes to the topic.
  api_.push_topic_text(update_id++, kGroup, kTopic, kTgChatUser, "@test_bot hi");
  const auto pairing_call = nth_call("sendMessage", 1);
  const Json pairing = tg_body(pairing_call);
  EXPECT_EQ(pairing.value("message_thread_id", std::int64_t{0}), kTopic) << pairing;
  const auto code = pairing_code_in(pairing.value("text", ""));
  ASSERT_TRUE(code) << pairing;
  approve_pairing(*code);

  // The next message in the chat after the first `before`, waiting.
  const auto next_in_group = [&](std::size_t before) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> id;
    const bool came = eventually(
        [&] {
          const auto ids = api_.messages_in(kGroup);
          if (ids.size() > before) id = ids[before];
          return id.has_value();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(came) << server_->err();
    return id;
  };
  const auto shown_final = [&](std::int64_t id) { return final_text(kGroup, id); };

  api_.drop_final_edits({false, true});
  api_.push_topic_text(update_id++, kGroup, kTopic, kTgChatUser, "hello");
  const auto reply = next_in_group(1);
  ASSERT_TRUE(reply);
  // Three final edits: dropped, taken but unanswered, "not modified".
  const auto finals = [&] {
    std::size_t n = 0;
    for (const auto& e : tg_edits_of(api_.calls(), *reply)) n += tg_body(e).contains("reply_markup");
    return n;
  };
  EXPECT_TRUE(eventually([&] { return finals() >= 3; }, std::chrono::seconds(30)))
      << server_->err();
  EXPECT_EQ(api_.shown(kGroup, *reply), "part0 part1");
  // The permission question was answered with the agent's allow option,
  // and the chat was told, in the topic.
  const auto answers = agent.events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"],
            (Json{{"outcome", "selected"}, {"optionId", "allow"}}));
  const auto notice = next_in_group(2);
  ASSERT_TRUE(notice);
  EXPECT_EQ(api_.shown(kGroup, *notice), "🔓 Allowed: Run a command (Allow)");
  for (const auto id : api_.messages_in(kGroup)) {
    EXPECT_EQ(api_.thread_of(kGroup, id), kTopic) << id;
  }
  // The last was taken as done: no fourth, and the reply was not sent
  // anew.
  ASSERT_TRUE(eventually(
      [&] {
        const auto refusals = api_.refusals();
        return !refusals.empty() &&
               refusals.back().description.starts_with("Bad Request: message is not modified");
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(finals(), 3u);
  EXPECT_EQ(api_.messages_in(kGroup).size(), 3u);
  EXPECT_EQ(tg_button_data(tg_body(tg_edits_of(api_.calls(), *reply).back())),
            (std::vector<std::string>{"chat:chat.regenerate", "chat:chat.continue",
                                      "system:session.new"}));

  // Pressing `data` under `under` until the turn it starts is not refused
  // as busy (the previous turn ends a moment after its last edit); the
  // new reply's message.
  const auto press_for_turn = [&](const std::string& data,
                                  std::int64_t under) -> std::optional<std::int64_t> {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::size_t before = api_.messages_in(kGroup).size();
      api_.push_topic_press(update_id++, kGroup, kTopic, kTgChatUser, data, under);
      const auto id = next_in_group(before);
      if (!id) return std::nullopt;
      if (api_.shown(kGroup, *id).value_or("").find("is already running") == std::string::npos)
        return id;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << "busy for every press of " << data;
    return std::nullopt;
  };
  const auto regenerated = press_for_turn("chat:chat.regenerate", *reply);
  ASSERT_TRUE(regenerated);
  EXPECT_EQ(shown_final(*regenerated), "again");
  const auto continued = press_for_turn("chat:chat.continue", *reply);
  ASSERT_TRUE(continued);
  EXPECT_EQ(shown_final(*continued), "continued");
  const auto prompts = agent.prompt_texts();
  EXPECT_EQ(prompts, (std::vector<std::string>{"hello", "hello", "Continue"}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='telegram';"), "1");
  EXPECT_EQ(sql("SELECT chat_id FROM assistant_sessions;"),
            std::to_string(kGroup) + ":" + std::to_string(kTopic));

  // New Session, then Regenerate under the old reply: it cannot act, and
  // says so.
  const std::size_t before_new = api_.messages_in(kGroup).size();
  api_.push_topic_press(update_id++, kGroup, kTopic, kTgChatUser, "system:session.new", *reply);
  ASSERT_TRUE(next_in_group(before_new));
  const auto refused = press_for_turn("chat:chat.regenerate", *reply);
  ASSERT_TRUE(refused);
  EXPECT_EQ(api_.shown(kGroup, *refused),
            "⚠️ This reply's session was reset, so it cannot be regenerated or continued. Send "
            "your message again.");
  EXPECT_EQ(agent.prompt_texts().size(), 3u);
  for (const auto id : api_.messages_in(kGroup)) {
    EXPECT_EQ(api_.thread_of(kGroup, id), kTopic) << id;
  }
  EXPECT_EQ(server_->stop(), 0);
}

// An update nested 20,000 levels deep in a key the bot does not know is
// skipped, and the bot answers the next one.
TEST_F(TelegramBotE2E, AnUpdateTooDeepToReadDoesNotStopTheBot) {
  start_bot_server();
  ASSERT_EQ(enable({{"token", kTgBotToken}}).status, 200);
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  api_.push_update(500, R"({"update_id":500,"unknown_key":)" + deep + "}");
  api_.push_text(501, kTgChatUser, "anyone?");
  EXPECT_TRUE(pairing_code_in(next_sent(0).value("text", ""))) << server_->err();
  EXPECT_TRUE(api_.wait_for(
      [](const std::vector<FakeBotApi::Call>& calls) { return tg_polled_from(calls, 502); }));
  EXPECT_EQ(server_->err().find("stopping poll loop"), std::string::npos);
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace telegram_bot_e2e
}  // namespace e2e
