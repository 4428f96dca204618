// The Lark bot through the `pellixcore` binary against the Node mock of the
// platform (tests/support/lark_mock.mjs, QUROUI_LARK_HOST pointing at it):
// enabling, the long connection's endpoint request, pings, acks, the
// bounded reassembly, the reconnect after the platform's close frame, and
// the log free of the connection's secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_bot_fixture.h"
#include "support/lark_mock.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "support/tcp_relay.h"
#include "ws_client.h"

namespace e2e {
namespace lark_bot_e2e {

using Json = nlohmann::json;
using quroui::testkit::LarkMock;
using namespace std::chrono_literals;

Json lark_e2e_data(const std::string& message_id, const std::string& payload,
                   const std::string& sum, const std::string& seq,
                   const std::string& type = "event") {
  return {
      {"method", 1},
      {"service", 42},
      {"headers", Json::array({Json::array({"type", type}), Json::array({"message_id", message_id}),
                               Json::array({"sum", sum}), Json::array({"seq", seq})})},
      {"payload", payload}};
}

Json lark_e2e_pong(int interval) {
  return {{"method", 0},
          {"headers", Json::array({Json::array({"type", "pong"})})},
          {"payload", Json{{"PingInterval", interval},
                           {"ReconnectCount", -1},
                           {"ReconnectInterval", 120},
                           {"ReconnectNonce", 30}}
                          .dump()}};
}

// An im.message.receive_v1 event: `text` from user ou_user in chat oc_chat.
std::string lark_e2e_message(const std::string& event_id, const std::string& text) {
  return Json{{"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                {"message",
                 {{"message_id", "om_in_" + event_id},
                  {"chat_id", "oc_chat"},
                  {"message_type", "text"},
                  {"content", Json{{"text", text}}.dump()}}}}}}
      .dump();
}

// A press of the bot's menu entry `key` by ou_user (no chat: the user).
std::string lark_e2e_menu(const std::string& event_id, const std::string& key) {
  return Json{
      {"header", {{"event_id", event_id}, {"event_type", "application.bot.menu_v6"}}},
      {"event", {{"operator", {{"operator_id", {{"open_id", "ou_user"}}}}}, {"event_key", key}}}}
      .dump();
}

// A press of a card button carrying `action`, by ou_user on card `card`
// in chat oc_chat.
std::string lark_e2e_press(const std::string& action, const std::string& card = "om_2") {
  return Json{{"operator", {{"open_id", "ou_user"}}},
              {"action", {{"tag", "button"}, {"value", {{"action", action}}}}},
              {"open_message_id", card},
              {"open_chat_id", "oc_chat"}}
      .dump();
}

// A frame's bytes as the platform's schema writes them (Base64).
std::string lark_e2e_encode_with(const LarkMock& mock, const Json& frame) {
  return mock.control("encode", {{"frame", frame}}).value("b64", "");
}

// The card the platform must receive, written out by hand: compact, each
// object's keys in byte order, shared (so that it can be replaced), one
// primary button per (label, callback).
std::string lark_e2e_card(const std::string& text,
                          const std::vector<std::pair<std::string, std::string>>& buttons = {}) {
  std::string out = R"({"config":{"update_multi":true},"elements":[{"content":)" +
                    Json(text).dump() + R"(,"tag":"markdown"})";
  if (!buttons.empty()) {
    out += R"(,{"actions":[)";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"tag":"button","text":{"content":)" + Json(buttons[i].first).dump() +
             R"(,"tag":"plain_text"},"type":"primary","value":{"action":)" +
             Json(buttons[i].second).dump() + "}}";
    }
    out += R"(],"tag":"action"})";
  }
  return out + "]}";
}

// The card a send or replace request carries.
std::string lark_e2e_content(const Json& request) {
  const Json body = Json::parse(request.value("body", ""), nullptr, false);
  return body.is_object() ? body.value("content", "") : "";
}
// The markdown text of a card.
std::string lark_e2e_card_text(const std::string& card) {
  const Json parsed = Json::parse(card, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("elements") || parsed["elements"].empty()) return {};
  return parsed["elements"][0].value("content", "");
}

const std::vector<std::pair<std::string, std::string>> kLarkFollowUps = {
    {"🔄 Regenerate", "chat:chat.regenerate"},
    {"▶️ Continue", "chat:chat.continue"},
    {"➕ New Session", "system:session.new"}};

class LarkBotE2E : public ChannelBotFixture {
 protected:
  void SetUp() override {
    ChannelBotFixture::SetUp();
    if (IsSkipped()) return;
    mock_ = LarkMock::start(QUROUI_SOURCE_DIR);
    if (!mock_) GTEST_SKIP() << "node, ws or protobufjs is not installed";
    host_.emplace("QUROUI_LARK_HOST", mock_->host());
  }
  void send(const std::vector<Json>& frames) {
    Json body = Json::object();
    body["frames"] = Json(frames);
    auto sent = mock_->control("send", body);
    ASSERT_TRUE(sent.contains("sent")) << sent.dump();
  }
  std::size_t count(const std::string& type) {
    return LarkMock::frames_of_type(mock_->log(), type).size();
  }
  bool wait_count(const std::string& type, std::size_t n) {
    return mock_->wait_for(
        [&](const Json& log) { return LarkMock::frames_of_type(log, type).size() >= n; });
  }
  // Waits until `n` WebSocket upgrades were made (connections opened).
  bool wait_upgrades(std::ptrdiff_t n) {
    return mock_->wait_for(
        [&](const Json& log) {
          return std::count_if(log.begin(), log.end(),
                               [](const Json& e) { return e["event"] == "upgrade"; }) >= n;
        },
        20s);
  }
  double last_ping_gap() {
    auto pings = LarkMock::frames_of_type(mock_->log(), "ping");
    if (pings.size() < 2) return 0;
    return (pings.back()["at"].get<double>() - pings[pings.size() - 2]["at"].get<double>()) / 1000;
  }

  // Waits for the n-th (1-based) card sent (POST /open-apis/im/v1/messages).
  Json nth_post(std::size_t n) {
    auto posts = [](const Json& log) {
      return LarkMock::requests(log, "POST", "/open-apis/im/v1/messages");
    };
    const bool seen = mock_->wait_for([&](const Json& log) { return posts(log).size() >= n; });
    EXPECT_TRUE(seen) << "no card #" << n << "\n"
                      <<
        [&] {
          const std::string& out = server_->out();
          return out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
        }() << server_->err();
    if (!seen) return Json::object();
    return posts(mock_->log())[n - 1];
  }
  // Waits for the replacement of card `id` that has buttons (the last of
  // a reply), and answers all replacements of it, in order.
  std::vector<Json> wait_final_patch(const std::string& id) {
    auto patches = [&](const Json& log) {
      return LarkMock::requests(log, "PATCH", "/open-apis/im/v1/messages/" + id);
    };
    const bool seen = mock_->wait_for(
        [&](const Json& log) {
          const auto all = patches(log);
          return !all.empty() &&
                 lark_e2e_content(all.back()).find(R"("tag":"action")") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(seen) << "no final replacement of " << id << "\n" << server_->err();
    return patches(mock_->log());
  }

  // The server with every prompt answered `answer`, the bot enabled and
  // the chat's user paired by a first "hi" (whose card is the first sent).
  void start_paired(const std::string& answer) {
    start_bot_server("lark",
                     {{"methods",
                       {{"session/prompt",
                         {{"default", Json::array({agent_chunk(answer), agent_end_turn()})}}}}}});
    enable_and_pair();
  }

  // Enables the plugin and pairs ou_user by its "hi" (frame m1, the
  // first card sent), so that its next message goes to the agent.
  void enable_and_pair() {
    ASSERT_EQ(enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}}).status, 200);
    ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
    send({lark_e2e_data("m1", lark_e2e_message("ev_hi", "hi"), "1", "0")});
    const auto code = pairing_code_in(lark_e2e_card_text(lark_e2e_content(nth_post(1))));
    ASSERT_TRUE(code);
    approve_pairing(*code);
  }

  std::unique_ptr<LarkMock> mock_;
  std::optional<quroui::testkit::ScopedEnv> host_;
};

TEST_F(LarkBotE2E, LongConnectionThroughTheBinary) {
  // Under AddressSanitizer freed memory stays resident in its quarantine
  // (256 MB by default): the server's resident size below would count what
  // handling the frames allocated, not what the server keeps. The server
  // gets a small quarantine.
  const auto quarantine = quroui::testkit::small_asan_quarantine();
  start();
  auto ws = listen();

  auto enabled = enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}});
  ASSERT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_count("ping", 2)) << "no pings";
  auto endpoint = LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0]["body"], R"({"AppID":"a","AppSecret":"s"})");
  for (const auto& ping : LarkMock::frames_of_type(mock_->log(), "ping")) {
    EXPECT_EQ(ping["frame"]["service"], 42);
  }
  // The platform's schema decoded every one (SeqID, LogID, method present).
  EXPECT_TRUE(mock_->events("bad-frame").empty());
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);

  // Three parts in the order 2, 0, 1: three acks. The whole event again,
  // with the same event id: acked once more.
  const std::string event =
      Json{{"header", {{"event_id", "ev_e2e"}, {"event_type", "im.message.receive_v1"}}},
           {"event",
            {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
             {"message",
              {{"message_id", "om_in"},
               {"chat_id", "oc_chat"},
               {"message_type", "text"},
               {"content", R"({"text":"hi"})"}}}}}}
          .dump();
  const std::size_t third = event.size() / 3;
  send({lark_e2e_data("m1", event.substr(2 * third), "3", "2"),
        lark_e2e_data("m1", event.substr(0, third), "3", "0"),
        lark_e2e_data("m1", event.substr(third, third), "3", "1"),
        lark_e2e_data("m2", event, "1", "0")});
  ASSERT_TRUE(wait_count("event", 4));

  // Absurd part counts are acknowledged and dropped: the server's memory
  // stays flat.
  const auto rss_before = quroui::testkit::process_memory_kib(server_->pid(), "VmRSS");
  std::vector<Json> huge;
  for (int i = 0; i < 200; ++i) {
    huge.push_back(
        lark_e2e_data("h" + std::to_string(i), std::string(4096, 'x'), "4000000000", "0"));
  }
  send(huge);
  ASSERT_TRUE(wait_count("event", 204));
  const auto rss_after = quroui::testkit::process_memory_kib(server_->pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " -> " << rss_after << " KiB";

  // PingInterval 0 keeps 1 s; 2 slows the pings.
  send({lark_e2e_pong(0)});
  std::size_t before = count("ping");
  ASSERT_TRUE(wait_count("ping", before + 2));
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);
  send({lark_e2e_pong(2)});
  before = count("ping");
  ASSERT_TRUE(wait_count("ping", before + 2));
  EXPECT_NEAR(last_ping_gap(), 2.0, 0.5);

  // The platform's close frame is met as a drop: after the back-off a new
  // endpoint and a new socket, and the row goes on saying it runs.
  mock_->control("close");
  ASSERT_TRUE(wait_upgrades(2)) << "no new connection after the close\n" << server_->err();
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint").size(), 2u);
  auto list = server_->get("/api/channel/plugins");
  const Json plugins = success_data(list, true);
  bool found = false;
  for (const auto& p : plugins) {
    if (p["plugin_id"] != "lark") continue;
    found = true;
    EXPECT_EQ(p["status"], "running") << p.dump();
    EXPECT_EQ(p["connected"], true) << p.dump();
  }
  EXPECT_TRUE(found);

  (void)server_->stop();
  EXPECT_FALSE(files_holding(data_, "Lark WS connection closed by the platform; reconnecting")
                   .empty());
  // The tenant token, the connection ticket and the request bodies with
  // the secret appear nowhere, in the log files or the console.
  for (const std::string secret :
       {"t-mock-tenant-token", "tk-mock-ticket", "AppSecret", "\"app_secret\":\"s\""}) {
    EXPECT_TRUE(files_holding(data_, secret).empty()) << secret;
    EXPECT_EQ(server_->err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server_->out().find(secret), std::string::npos) << secret;
  }
}

TEST_F(LarkBotE2E, PairedUserTalksToTheAgentThroughTheBot) {
  // Each conversation's agent streams a bold word in HTML, which Lark
  // shows as Markdown, in pieces far enough apart to be replaced more than
  // once.
  const Json first_turn =
      Json::array({agent_chunk("<b>x</b>"), agent_sleep(700), agent_chunk(" and"), agent_sleep(700),
                   agent_chunk(" more"), agent_end_turn()});
  start_bot_server("lark",
                   {{"methods", {{"session/prompt", {{"calls", Json::array({first_turn})}}}}}});
  auto enabled = enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();

  // An unknown sender's message in three parts, 2, 0, 1: three acks, one
  // pairing card to the chat.
  const std::string hi = lark_e2e_message("ev_hi", "hi");
  const std::size_t third = hi.size() / 3;
  send({lark_e2e_data("m1", hi.substr(2 * third), "3", "2"),
        lark_e2e_data("m1", hi.substr(0, third), "3", "0"),
        lark_e2e_data("m1", hi.substr(third, third), "3", "1")});
  const Json pairing = nth_post(1);
  ASSERT_TRUE(wait_count("event", 3));
  for (const auto& ack : LarkMock::frames_of_type(mock_->log(), "event")) {
    EXPECT_EQ(ack["frame"]["headers"][1], Json::array({"message_id", "m1"})) << ack;
  }
  EXPECT_EQ(pairing["url"], "/open-apis/im/v1/messages?receive_id_type=chat_id");
  const Json pairing_body = Json::parse(pairing.value("body", ""), nullptr, false);
  EXPECT_EQ(pairing_body.value("receive_id", ""), "oc_chat") << pairing_body;
  EXPECT_EQ(pairing_body.value("msg_type", ""), "interactive") << pairing_body;
  const std::string pairing_card = lark_e2e_content(pairing);
  const auto code = pairing_code_in(lark_e2e_card_text(pairing_card));
  ASSERT_TRUE(code) << pairing_card;
  EXPECT_EQ(pairing_card,
            lark_e2e_card("Welcome! To use this bot, you need authorization.\n\nYour pairing "
                          "code: *" +
                              *code +
                              "*\n\nShare this code with the admin, who can approve it in "
                              "Settings → Channel → Pairing Requests.\nThe code expires in 10 "
                              "minutes.",
                          {{"Refresh Code", "platform:pairing.refresh"},
                           {"Check Status", "platform:pairing.check"},
                           {"Help", "platform:pairing.help"}}));

  // The same event delivered again is acknowledged and goes no further:
  // the next card sent is the answer to the next message.
  send({lark_e2e_data("m2", hi, "1", "0")});
  ASSERT_TRUE(wait_count("event", 4));
  approve_pairing(*code);

  // "hello": a thinking card, replaced as the reply streams in, the last
  // replacement with the follow-up buttons.
  send({lark_e2e_data("m3", lark_e2e_message("ev_hello", "hello"), "1", "0")});
  const Json thinking = nth_post(2);
  EXPECT_EQ(thinking["url"], "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(lark_e2e_content(thinking), lark_e2e_card("⏳ Thinking..."));
  const auto patches = wait_final_patch("om_2");
  ASSERT_GE(patches.size(), 2u);
  for (std::size_t i = 0; i + 1 < patches.size(); ++i) {
    const std::string card = lark_e2e_content(patches[i]);
    EXPECT_TRUE(lark_e2e_card_text(card).starts_with("**x**")) << card;
    EXPECT_EQ(card.find(R"("tag":"action")"), std::string::npos) << card;
  }
  EXPECT_EQ(lark_e2e_content(patches.back()), lark_e2e_card("**x** and more", kLarkFollowUps));
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/open-apis/im/v1/messages").size(), 2u);

  // New Session pressed on the reply card: announced to the chat.
  send({lark_e2e_data("m4", lark_e2e_press("system:session.new"), "1", "0", "card")});
  const Json announced = nth_post(3);
  EXPECT_EQ(announced["url"], "/open-apis/im/v1/messages?receive_id_type=chat_id");
  const std::string announced_text = lark_e2e_card_text(lark_e2e_content(announced));
  const std::string session_head = "New session created.\nAgent: acp\nSession: ";
  ASSERT_TRUE(announced_text.starts_with(session_head)) << announced_text;
  EXPECT_EQ(announced_text.size(), session_head.size() + 8) << announced_text;
  EXPECT_EQ(lark_e2e_content(announced),
            lark_e2e_card(announced_text, {{"Help", "system:help.show"}}));

  // A press of the bot's menu names no chat: the reply goes to the user
  // by open id, from a conversation (and an agent) of its own.
  send({lark_e2e_data("m5", lark_e2e_menu("ev_menu", "ask"), "1", "0")});
  const Json menu_reply = nth_post(4);
  EXPECT_EQ(menu_reply["url"], "/open-apis/im/v1/messages?receive_id_type=open_id");
  const Json menu_body = Json::parse(menu_reply.value("body", ""), nullptr, false);
  EXPECT_EQ(menu_body.value("receive_id", ""), "ou_user") << menu_body;
  EXPECT_EQ(lark_e2e_content(menu_reply), lark_e2e_card("⏳ Thinking..."));
  EXPECT_EQ(lark_e2e_content(wait_final_patch("om_4").back()),
            lark_e2e_card("**x** and more", kLarkFollowUps));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='lark' AND "
                "channel_chat_id='ou_user';"),
            "1");
  EXPECT_EQ(count("event"), 6u);

  // The platform closes the connection: the bot connects again and
  // answers the next message.
  mock_->control("close");
  ASSERT_TRUE(wait_upgrades(2)) << "no new connection after the close\n" << server_->err();
  send({lark_e2e_data("m6", lark_e2e_message("ev_after", "after the close"), "1", "0")});
  EXPECT_EQ(lark_e2e_content(nth_post(5)), lark_e2e_card("⏳ Thinking..."));
  EXPECT_EQ(lark_e2e_content(wait_final_patch("om_5").back()),
            lark_e2e_card("**x** and more", kLarkFollowUps));

  EXPECT_EQ(server_->stop(), 0) << [&] {
    const std::string& err = server_->err();
    return err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  }();
}

// Text that markup would eat arrives whole, a rate-limited reply waits and
// arrives, every frame the plugin writes decodes with the platform's
// schema, and frames that cannot be read (a truncated protobuf, JSON
// nested 20,000 deep, no JSON at all) are skipped: the next message is
// answered.
TEST_F(LarkBotE2E, HostileTextRateLimitsAndUnreadableFramesDoNotLoseAReply) {
  // "&#0;" would be a NUL character, which the platform refuses in a text.
  const std::string hostile = "a < b & c > d `x < y` <script> &#0;";
  start_bot_server("lark",
                   {{"methods",
                     {{"session/prompt",
                       {{"default", Json::array({agent_chunk(hostile), agent_end_turn()})}}}}}});
  auto enabled = enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
  send({lark_e2e_data("m1", lark_e2e_message("ev_hi", "hi"), "1", "0")});
  const auto code = pairing_code_in(lark_e2e_card_text(lark_e2e_content(nth_post(1))));
  ASSERT_TRUE(code);
  approve_pairing(*code);

  // Unreadable frames first: each is dropped (the data frames acked), and
  // the connection goes on.
  const std::string truncated = lark_e2e_encode_with(*mock_, lark_e2e_data("t", "{}", "1", "0"));
  const std::string nested = std::string(20000, '[') + std::string(20000, ']');
  Json garbage = Json::object();
  // Whole Base64 quads of the first half: a frame cut in its headers.
  garbage["raw_b64"] = truncated.substr(0, truncated.size() / 8 * 4);
  send({garbage, lark_e2e_data("m2", nested, "1", "0"), lark_e2e_data("m3", "not json", "1", "0"),
        lark_e2e_data("m4", "{\"header\":[[[[", "1", "0", "card")});
  ASSERT_TRUE(wait_count("event", 3));
  ASSERT_TRUE(wait_count("card", 1));

  // The reply's first send is refused for the rate: it waits the reset and
  // goes out, and its replacement brings the agent's text, whole.
  mock_->control("config", {{"rate_limits", 1}, {"rate_limit_reset", 1}});
  send({lark_e2e_data("m5", lark_e2e_message("ev_hello", "hello"), "1", "0")});
  const Json thinking = nth_post(2);
  EXPECT_EQ(lark_e2e_content(thinking), lark_e2e_card("⏳ Thinking..."));
  EXPECT_EQ(mock_->events("rate-limited").size(), 1u);
  const auto patches = wait_final_patch("om_2");
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(lark_e2e_content(patches.back()),
            lark_e2e_card("a < b & c > d `x < y` &#60;script> &#0;", kLarkFollowUps));

  // Every frame the plugin wrote decoded with the platform's schema.
  EXPECT_TRUE(mock_->events("bad-frame").empty()) << mock_->events("bad-frame")[0].dump();
  EXPECT_TRUE(mock_->events("card-refused").empty());
  EXPECT_GE(count("ping"), 1u);
  EXPECT_EQ(server_->stop(), 0);
}

// An im.message.receive_v1 event of any kind: `content` of
// `message_type` from `sender` in chat oc_chat (a group when `group`),
// mentioning `mentioned` open ids.
std::string lark_e2e_event(const std::string& event_id, const std::string& message_type,
                           const Json& content, const std::string& sender = "ou_user",
                           bool group = false, const std::vector<std::string>& mentioned = {}) {
  Json mentions = Json::array();
  for (std::size_t i = 0; i < mentioned.size(); ++i) {
    mentions.push_back({{"key", "@_user_" + std::to_string(i + 1)},
                        {"id", {{"open_id", mentioned[i]}}},
                        {"name", mentioned[i] == "ou_bot" ? "Mock Bot" : "Someone"}});
  }
  return Json{{"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", sender}}}}},
                {"message",
                 {{"message_id", "om_in_" + event_id},
                  {"chat_id", "oc_chat"},
                  {"chat_type", group ? "group" : "p2p"},
                  {"message_type", message_type},
                  {"mentions", mentions},
                  {"content", content.dump()}}}}}}
      .dump();
}

// In a group, chatter of members the bot does not know gets no pairing
// card; one who mentions the bot does. A picture is answered in words; a
// rich-text post reaches the agent as its words, links and mentions in
// order.
TEST_F(LarkBotE2E, GroupChatterPicturesAndPostsReadAsTheUserMeansThem) {
  auto& agent = start_bot_server(
      "lark", {{"methods",
                {{"session/prompt",
                  {{"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}}).status, 200);
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
  send({lark_e2e_data("g1", lark_e2e_event("ev_g1", "text", {{"text", "lunch?"}}, "ou_a", true), "1", "0"),
        lark_e2e_data("g2", lark_e2e_event("ev_g2", "text", {{"text", "@_user_1 yes"}}, "ou_b", true, {"ou_c"}), "1", "0"),
        lark_e2e_data("g3", lark_e2e_event("ev_g3", "image", {{"image_key", "k"}}, "ou_a", true), "1", "0"),
        lark_e2e_data("g4", lark_e2e_event("ev_g4", "text", {{"text", "@_user_1 hello"}}, "ou_user", true, {"ou_bot"}), "1", "0")});
  const auto code = pairing_code_in(lark_e2e_card_text(lark_e2e_content(nth_post(1))));
  ASSERT_TRUE(code);
  approve_pairing(*code);
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/open-apis/im/v1/messages").size(), 1u);

  send({lark_e2e_data("p1", lark_e2e_event("ev_p1", "image", {{"image_key", "k"}}), "1", "0")});
  EXPECT_EQ(lark_e2e_card_text(lark_e2e_content(nth_post(2))),
            "📎 Only text reaches the agent, so a picture was not passed on. Send your question "
            "as text; a caption written with a photo or a file is passed on.");
  const Json post = {
      {"title", "Trip"},
      {"content",
       Json::array({Json::array({{{"tag", "text"}, {"text", "read "}},
                                 {{"tag", "a"}, {"href", "https://x.test/p"}, {"text", "this"}},
                                 {{"tag", "text"}, {"text", " with "}},
                                 {{"tag", "at"}, {"user_id", "@_user_1"}, {"user_name", "Ann"}}}),
                    Json::array({{{"tag", "img"}, {"image_key", "k"}}}),
                    Json::array({{{"tag", "text"}, {"text", "thanks"}}})})}};
  send({lark_e2e_data("p2", lark_e2e_event("ev_p2", "post", post), "1", "0")});
  ASSERT_TRUE(wait_final_patch("om_3").size() > 0);
  EXPECT_EQ(agent.prompt_texts(),
            (std::vector<std::string>{"Trip\nread this (https://x.test/p) with @Ann\n\nthanks\n\n["
                                      "The user's message also held a picture, which could not "
                                      "be passed on; only the text above was.]"}));
  EXPECT_EQ(server_->stop(), 0);
}

// The last replacement of a reply (the one with the buttons) met by two
// 500s is sent again until it is taken: the card ends whole and finished.
TEST_F(LarkBotE2E, AReplysLastVersionOutlastsServerErrors) {
  start_paired("the whole answer");
  if (HasFatalFailure()) return;
  mock_->control("config", {{"final_failures", 2}});
  send({lark_e2e_data("m2", lark_e2e_message("ev_q", "question"), "1", "0")});
  ASSERT_TRUE(mock_->wait_for(
      [](const Json& log) {
        for (const auto& e : log) {
          if (e.value("event", "") == "card-replaced" && e.value("url", "") == "/open-apis/im/v1/messages/om_2" &&
              e.value("body", "").find(R"(\"tag\":\"action\")") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << server_->err() << [&] {
           std::string all;
           for (const auto& f : std::filesystem::recursive_directory_iterator(data_)) {
             if (f.path().extension() != ".log" && f.path().filename().string().find("log") == std::string::npos) continue;
             std::ifstream in(f.path());
             std::string line;
             while (std::getline(in, line)) if (line.find("relay") != std::string::npos || line.find("Lark") != std::string::npos) all += line + "\n";
           }
           return all;
         }();
  EXPECT_EQ(mock_->events("card-failed").size(), 2u);
  const auto patches = wait_final_patch("om_2");
  EXPECT_EQ(lark_e2e_content(patches.back()), lark_e2e_card("the whole answer", kLarkFollowUps));
  // Nothing was sent anew in its place.
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/open-apis/im/v1/messages").size(), 2u);
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of 200,000 characters arrives whole: the thinking card ends as
// its first part, and the rest follows card by card, each within the
// platform's length, the last with the buttons.
TEST_F(LarkBotE2E, AHugeReplyArrivesWholeInCards) {
  const std::string huge = plain_lines_reply(200000);
  start_paired(huge);
  if (HasFatalFailure()) return;
  send({lark_e2e_data("m2", lark_e2e_message("ev_q", "tell me everything"), "1", "0")});
  // The cards of the reply: the thinking card as last replaced, then the
  // ones sent after it.
  std::vector<std::string> cards;
  const auto shown = [&] {
    cards.clear();
    const Json log = mock_->log();
    const auto patches = LarkMock::requests(log, "PATCH", "/open-apis/im/v1/messages/om_2");
    if (patches.empty()) return std::string();
    cards.push_back(lark_e2e_content(patches.back()));
    const auto posts = LarkMock::requests(log, "POST", "/open-apis/im/v1/messages");
    for (std::size_t i = 2; i < posts.size(); ++i) cards.push_back(lark_e2e_content(posts[i]));
    std::string joined;
    for (const auto& card : cards) joined += lark_e2e_card_text(card) + "\n";
    if (!joined.empty()) joined.pop_back();
    return joined;
  };
  EXPECT_TRUE(mock_->wait_for([&](const Json&) { return shown() == huge; }, 120s))
      << cards.size() << " cards\n" << server_->err();
  ASSERT_GE(cards.size(), 57u);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string text = lark_e2e_card_text(cards[i]);
    EXPECT_LE(code_points(text), 4000u) << i;
    EXPECT_EQ(cards[i].find(R"("tag":"action")") != std::string::npos, i + 1 == cards.size()) << i;
  }
  EXPECT_TRUE(mock_->events("card-refused").empty());
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of 35 cards, and a follow-up sent while its first card streams:
// the follow-up's note comes on its arrival, its answer's card after the
// reply's last card.
TEST_F(LarkBotE2E, AFollowUpsAnswerComesAfterTheLastCardOfTheReply) {
  const std::string reply = plain_lines_reply(120000);
  const auto release = dir_.path() / "release";
  start_bot_server(
      "lark",
      {{"methods",
        {{"session/prompt",
          {{"calls",
            Json::array({Json::array({agent_chunk(reply),
                                      {{"step", "wait_for_file"}, {"path", release.string()}},
                                      agent_end_turn()}),
                         Json::array({agent_chunk("second answer"), agent_end_turn()})})}}}}}});
  enable_and_pair();
  if (HasFatalFailure()) return;
  send({lark_e2e_data("m2", lark_e2e_message("ev_q", "a long one"), "1", "0")});
  ASSERT_TRUE(mock_->wait_for([](const Json& log) {
    return !LarkMock::requests(log, "PATCH", "/open-apis/im/v1/messages/om_2").empty();
  })) << server_->err();
  send({lark_e2e_data("m3", lark_e2e_message("ev_f", "and then?"), "1", "0")});
  EXPECT_TRUE(lark_e2e_card_text(lark_e2e_content(nth_post(3))).starts_with("📥 Got it."));
  std::ofstream(release) << "go";

  // The pairing card, the thinking card, the note, the reply's 34 further
  // cards and the answer's thinking card, replaced by the answer.
  const auto answered = [](const Json& log) {
    return LarkMock::requests(log, "POST", "/open-apis/im/v1/messages").size() >= 3 + 34 + 1 &&
           std::any_of(log.begin(), log.end(), [](const Json& e) {
             return e.value("event", "") == "http" && e.value("method", "") == "PATCH" &&
                    lark_e2e_card_text(lark_e2e_content(e)) == "second answer";
           });
  };
  ASSERT_TRUE(mock_->wait_for(answered, 120s)) << server_->err();
  const Json log = mock_->log();
  const auto posts = LarkMock::requests(log, "POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 3u + 34u + 1u);
  EXPECT_EQ(lark_e2e_card_text(lark_e2e_content(posts.back())), "⏳ Thinking...");
  std::string joined = lark_e2e_card_text(
      lark_e2e_content(LarkMock::requests(log, "PATCH", "/open-apis/im/v1/messages/om_2").back()));
  for (std::size_t i = 3; i + 1 < posts.size(); ++i) {
    joined += "\n" + lark_e2e_card_text(lark_e2e_content(posts[i]));
  }
  EXPECT_EQ(joined, reply);
  EXPECT_EQ(server_->stop(), 0);
}

// `text` from ou_user to the bot in a thread of group oc_chat whose root
// is om_root (as Lark writes a thread's message: thread_id, root_id and
// parent_id), or, without `thread_id`, a reply in the chat quoting om_root.
std::string lark_e2e_in_thread(const std::string& event_id, const std::string& text,
                               const std::string& thread_id = "omt_thread") {
  Json message = {
      {"message_id", "om_in_" + event_id},
      {"chat_id", "oc_chat"},
      {"chat_type", "group"},
      {"message_type", "text"},
      {"root_id", "om_root"},
      {"parent_id", "om_root"},
      {"mentions",
       Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Mock Bot"}}})},
      {"content", Json{{"text", "@_user_1 " + text}}.dump()}};
  if (!thread_id.empty()) message["thread_id"] = thread_id;
  return Json{
      {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
      {"event", {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}}, {"message", message}}}}
      .dump();
}

// Everything the bot says to a thread's message stays in the thread: the
// pairing card, each card of a reply longer than one card, the note that
// a follow-up was kept, and the answer to a button pressed on a card of
// the thread. A reply that only quotes a message is answered in the chat.
TEST_F(LarkBotE2E, AThreadIsAnsweredInTheThread) {
  const std::string longer = plain_lines_reply(9000);
  auto& agent = start_bot_server(
      "lark", {{"methods",
                {{"session/prompt",
                  {{"default",
                    Json::array({agent_chunk(longer), agent_sleep(1500), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}}).status, 200);
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
  send({lark_e2e_data("t1", lark_e2e_in_thread("ev_t1", "hello"), "1", "0")});
  ASSERT_TRUE(mock_->wait_for([](const Json& log) {
    return std::any_of(log.begin(), log.end(),
                       [](const Json& e) { return e["event"] == "replied"; });
  })) << server_->err();
  const auto code =
      pairing_code_in(lark_e2e_card_text(lark_e2e_content(mock_->events("replied")[0])));
  ASSERT_TRUE(code);
  approve_pairing(*code);

  send({lark_e2e_data("t2", lark_e2e_in_thread("ev_t2", "first"), "1", "0"),
        lark_e2e_data("t3", lark_e2e_in_thread("ev_t3", "second"), "1", "0")});
  const auto finished = [](const Json& log) {
    return std::count_if(log.begin(), log.end(), [](const Json& e) {
      return e["event"] == "replied" &&
             e.value("body", "").find(R"(\"tag\":\"action\")") != std::string::npos;
    });
  };
  // The pairing card has buttons too.
  ASSERT_TRUE(mock_->wait_for([&](const Json& log) { return finished(log) >= 3; }, 60s))
      << server_->err();
  const auto replies = mock_->events("replied");
  // The pairing card, the note, and per reply its thinking card and at
  // least two more.
  EXPECT_GE(replies.size(), 8u);
  std::size_t notes = 0;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["to"], "om_root") << reply.dump();
    EXPECT_EQ(reply["in_thread"], true) << reply.dump();
    const std::string text = lark_e2e_card_text(lark_e2e_content(reply));
    EXPECT_LE(code_points(text), 4000u);
    if (text.find("Got it.") != std::string::npos) ++notes;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_TRUE(LarkMock::requests(mock_->log(), "POST", "/open-apis/im/v1/messages").empty());
  EXPECT_EQ(agent.prompt_texts().size(), 2u);

  // New Session pressed on the last card (whose event names only the
  // chat) is the thread's and is announced there.
  send({lark_e2e_data("b1", lark_e2e_press("system:session.new", replies.back()["message_id"]), "1",
                      "0", "card")});
  ASSERT_TRUE(mock_->wait_for([&](const Json& log) {
    return std::count_if(log.begin(), log.end(), [](const Json& e) {
             return e["event"] == "replied";
           }) > static_cast<std::ptrdiff_t>(replies.size());
  })) << server_->err();
  const Json announced = mock_->events("replied").back();
  EXPECT_EQ(announced["to"], "om_root");
  EXPECT_TRUE(lark_e2e_card_text(lark_e2e_content(announced)).starts_with("New session created."))
      << announced.dump();

  send({lark_e2e_data("q1", lark_e2e_in_thread("ev_q1", "quoted", ""), "1", "0")});
  const Json in_chat = nth_post(1);
  EXPECT_EQ(Json::parse(in_chat.value("body", "{}")).value("receive_id", ""), "oc_chat");
  EXPECT_EQ(mock_->events("replied").size(), replies.size() + 1);
  EXPECT_TRUE(mock_->events("card-refused").empty());
  EXPECT_EQ(server_->stop(), 0);
}

// A follow-up taken while the agent answered, the server stopped, then
// started while the network to Lark is gone (the token request fails): the
// plugin shows error with the reason meanwhile, and once the network is
// back the bot comes up by itself, the follow-up reaches the agent and its
// reply the chat, and a new message is answered. The platform's host is
// behind a loopback relay that drops every connection during the outage.
TEST_F(LarkBotE2E, AStartWithoutTheNetworkComesBackAndAnswersWhatWaited) {
  // The outage's length, past at least two failed tries of the restore.
  constexpr auto kOutage = 2s;
  quroui::testkit::TcpRelay relay(mock_->port());
  host_.reset();
  host_.emplace("QUROUI_LARK_HOST", relay.url());
  quroui::testkit::ScopedEnv cap("QUROUI_CHANNEL_BACKOFF_CAP_MS", "200");
  const auto release = dir_ / "release";
  const Json held =
      Json::array({agent_chunk("first answer"),
                   Json{{"step", "wait_for_file"}, {"path", release.string()}}, agent_end_turn()});
  auto& agent = start_bot_server(
      "lark", {{"methods",
                {{"session/prompt",
                  {{"calls", Json::array({held})},
                   {"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  ASSERT_EQ(enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}}).status, 200);
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
  // How many cards sent or replaced showed `text`.
  const auto cards_showing = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : mock_->log()) {
      if (entry.value("event", "") != "http" ||
          !entry.value("url", "").starts_with("/open-apis/im/v1/messages")) {
        continue;
      }
      n += lark_e2e_card_text(lark_e2e_content(entry)).starts_with(text) ? 1 : 0;
    }
    return n;
  };
  const auto shows = [&](const std::string& text, std::size_t n) {
    return mock_->wait_for([&](const Json&) { return cards_showing(text) >= n; }, 45s);
  };
  send({lark_e2e_data("r1", lark_e2e_message("ev_r1", "hi"), "1", "0")});
  const auto code = pairing_code_in(lark_e2e_card_text(lark_e2e_content(nth_post(1))));
  ASSERT_TRUE(code);
  approve_pairing(*code);
  send({lark_e2e_data("r2", lark_e2e_message("ev_r2", "one"), "1", "0")});
  ASSERT_TRUE(shows("first answer", 1)) << server_->err();
  send({lark_e2e_data("r3", lark_e2e_message("ev_r3", "two"), "1", "0")});
  ASSERT_TRUE(shows("📥 Got it.", 1)) << server_->err();
  EXPECT_EQ(server_->stop(), 0);
  std::ofstream(release) << "go";
  const std::size_t answered_before = cards_showing("first answer");
  const auto upgrades_before = mock_->events("upgrade").size();

  start_during_outage(relay, "lark", "Plugin connection failed: Lark token request failed: ", kOutage);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(mock_->wait_for([&](const Json&) { return agent.prompt_texts().size() >= 2; }, 45s))
      << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(shows("first answer", answered_before + 1)) << server_->err();
  ASSERT_TRUE(wait_upgrades(static_cast<std::ptrdiff_t>(upgrades_before) + 1));
  send({lark_e2e_data("r4", lark_e2e_message("ev_r4", "three"), "1", "0")});
  EXPECT_TRUE(shows("ok", 1)) << server_->err();
  EXPECT_EQ(listed_plugin("lark").value("status", ""), "running");
  EXPECT_EQ(server_->stop(), 0);
}

// The app secret reset while the bot runs: at the next connection the
// platform refuses it, and the row shows error, not connected, with the
// platform's reason, at once; no further connection is tried.
TEST_F(LarkBotE2E, ARevokedSecretShowsErrorWithTheReasonAtOnce) {
  start_bot_server("lark", {{"methods", Json::object()}});
  auto ws = listen();
  ASSERT_EQ(enable_plugin("lark", {{"app_id", "a"}, {"app_secret", "s"}}).status, 200);
  ASSERT_TRUE(wait_count("ping", 1)) << "no connection\n" << server_->err();
  mock_->control("config", {{"revoked", true}});
  mock_->control("drop");
  expect_ended_with(ws, "lark",
                    "Lark refused the app credentials: app secret invalid (code 10014)");
  // No connection is tried after the refusal.
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint").size(), 2u);
  EXPECT_EQ(server_->stop(), 0);
}

// The chat's conversation deleted from the desktop app: the chat's next
// message is answered in a new conversation, which its session names.
TEST_F(LarkBotE2E, AChatWhoseConversationWasDeletedGoesOnInANewOne) {
  start_paired("the whole answer");
  if (HasFatalFailure()) return;
  send({lark_e2e_data("m2", lark_e2e_message("ev_one", "one"), "1", "0")});
  EXPECT_EQ(lark_e2e_content(wait_final_patch("om_2").back()),
            lark_e2e_card("the whole answer", kLarkFollowUps));
  const std::string old = sql("SELECT conversation_id FROM assistant_sessions;");
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(call("DELETE", "/api/conversations/" + old).status, 200);

  send({lark_e2e_data("m3", lark_e2e_message("ev_two", "two"), "1", "0")});
  EXPECT_EQ(lark_e2e_content(wait_final_patch("om_3").back()),
            lark_e2e_card("the whole answer", kLarkFollowUps));
  const std::string fresh = sql("SELECT conversation_id FROM assistant_sessions;");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(sql("SELECT group_concat(json_extract(content, '$.content'), '|') FROM messages "
                "WHERE position = 'right' AND conversation_id = " +
                sqlite::sql_text(fresh) + ";"),
            "two");
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace lark_bot_e2e
}  // namespace e2e
