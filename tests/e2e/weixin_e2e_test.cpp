// The WeChat plugin and the QR-code login through the real binary, against
// a loopback iLink that the process reaches through QUROUI_WEIXIN_API_BASE
// (the login) and the enable request's "baseUrl" (the plugin).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_bot_fixture.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/code_replies.h"
#include "support/fake_ilink_api.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

using quroui::testkit::FakeIlinkApi;
using namespace std::chrono_literals;

// What `curl -N` prints for the whole login stream; with `headers`, the
// answer's header lines go there.
std::string weixin_curl_login(std::uint16_t port, std::string* headers = nullptr) {
  TempDir dump;
  std::vector<std::string> argv = {"curl", "-N", "-s", "-S", "--max-time", "90"};
  if (headers != nullptr) argv.insert(argv.end(), {"-D", (dump.path() / "head").string()});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/channel/weixin/login");
  quroui::testkit::ChildProcess curl(std::move(argv));
  curl.wait_for_output([](const std::string&) { return false; }, 95s);
  EXPECT_EQ(curl.wait(30s), 0) << curl.err();
  if (headers != nullptr) {
    std::ifstream in(dump.path() / "head", std::ios::binary);
    *headers = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return curl.out();
}

TEST(WeixinE2E, EnablePollsWithTheCursorAndTheTokenStaysOutOfTheLog) {
  FakeIlinkApi ilink;
  TempDir data;
  auto server = ServerProcess::local(data.path());
  const nlohmann::json enable = {{"plugin_id", "weixin"},
                                 {"config",
                                  {{"credentials",
                                    {{"bot_token", "tok-e2e-secret"},
                                     {"account_id", "acc"},
                                     {"baseUrl", ilink.base() + "/"}}}}}};
  auto enabled = server.call("POST", "/api/channel/plugins/enable", enable.dump());
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})")
      << enabled.body;
  // The cursor is handed out only now, once the enable has answered: the
  // poll that takes it must be the enabled plugin's own. A second instance
  // started beside it (by the start-up restore reading the row the enable
  // wrote) would replace it and leave its poll to take the answer unread.
  ilink.push_updates({200, R"({"ret":0,"get_updates_buf":"cur-1"})"});
  const std::string next_poll = R"({"get_updates_buf":"cur-1","base_info":{}})";
  ASSERT_TRUE(ilink.wait_for([&next_poll](const auto& calls) {
    for (const auto& call : calls) {
      if (call.body == next_poll) return true;
    }
    return false;
  })) << "no poll with the cursor of the answer before; polls:\n" << [&] {
    std::string seen;
    for (const auto& c : ilink.calls()) seen += c.path + " " + c.body + "\n";
    return seen;
  }();
  auto polls = ilink.calls("getupdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/ilink/bot/getupdates");
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "Authorization"), "Bearer tok-e2e-secret");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "X-WECHAT-UIN").size(), 8u);
  // Every poll before the cursor came asks from the start; the one after
  // it, with it.
  const auto with_cursor = std::find_if(
      polls.begin(), polls.end(), [&next_poll](const auto& p) { return p.body == next_poll; });
  ASSERT_NE(with_cursor, polls.end());
  for (auto it = polls.begin(); it != with_cursor; ++it) {
    EXPECT_EQ(it->body, R"({"get_updates_buf":"","base_info":{}})");
  }

  const auto listed = success_data(server.get("/api/channel/plugins"));
  bool seen = false;
  for (const auto& p : listed) {
    if (p.value("type", "") != "weixin") continue;
    seen = true;
    EXPECT_EQ(p.value("status", ""), "running") << p.dump();
  }
  EXPECT_TRUE(seen) << listed.dump();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.out().find("tok-e2e-secret"), std::string::npos);
  EXPECT_EQ(server.err().find("tok-e2e-secret"), std::string::npos);
  EXPECT_TRUE(files_holding(data.path(), "tok-e2e-secret").empty());
}

TEST(WeixinE2E, QrLoginStreamsStatusesKeepAliveAndErrors) {
  FakeIlinkApi ilink;
  quroui::testkit::ScopedEnv base("QUROUI_WEIXIN_API_BASE", ilink.base());
  TempDir data;
  auto server = ServerProcess::local(data.path());
  const std::string qr = "event: qr\ndata: {\"qrcodeData\":\"https://qr.example/ticket-1\"}\n\n";

  // wait, scaned, scaned, confirmed: one scanned event, then done.
  ilink.push_status({200, R"({"status":"wait"})"});
  ilink.push_status({200, R"({"status":"scaned"})"});
  ilink.push_status({200, R"({"status":"scaned"})"});
  ilink.push_status({200, R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b1"})"});
  std::string headers;
  EXPECT_EQ(weixin_curl_login(server.port(), &headers),
            qr + "event: scanned\ndata: {}\n\n" +
                "event: done\ndata: {\"accountId\":\"b1\",\"botToken\":\"t\",\"baseUrl\":\"" +
                ilink.base() + "\"}\n\n");
  // The stream ends with the bot's token: no cache may keep it.
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(headers.find("\r\ncache-control: no-store\r\n"), std::string::npos) << headers;
  const auto statuses = ilink.calls("get_qrcode_status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].target, "/ilink/bot/get_qrcode_status?qrcode=ticket-1");
  EXPECT_EQ(ilink.calls("get_bot_qrcode").at(0).target, "/ilink/bot/get_bot_qrcode?bot_type=3");

  // A status held 17 s: the stream says ":" meanwhile; a 504 is retried;
  // "expired" ends it.
  ilink.push_status({200, R"({"status":"wait"})", 17s});
  ilink.push_status({504, "upstream slow"});
  ilink.push_status({200, R"({"status":"expired"})"});
  EXPECT_EQ(weixin_curl_login(server.port()),
            qr + ":\n\n" + "event: error\ndata: {\"message\":\"QR code expired\"}\n\n");

  // A 500 ends the flow with the platform's answer.
  ilink.push_status({500, "broken"});
  EXPECT_EQ(weixin_curl_login(server.port()),
            qr + "event: error\ndata: {\"message\":\"Status poll failed: Platform API error: "
                 "ilink/bot/get_qrcode_status HTTP 500 Internal Server Error: broken\"}\n\n");
  EXPECT_EQ(server.stop(), 0);
}

// A getupdates answer with one text message from wxid_abcdefgh.
quroui::testkit::FakeIlinkApi::Answer weixin_e2e_message(const std::string& cursor,
                                                         const std::string& msg_id,
                                                         const std::string& context_token,
                                                         const std::string& text) {
  const nlohmann::json message = {{"from_user_id", "wxid_abcdefgh"},
                                  {"context_token", context_token},
                                  {"msg_id", msg_id},
                                  {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
  return {200, nlohmann::json{{"ret", 0}, {"get_updates_buf", cursor}, {"msgs", {message}}}.dump()};
}

// How many of `calls` went to `path` (for wait_for, which holds the
// stand-in's lock while it asks).
std::size_t weixin_e2e_count(const std::vector<FakeIlinkApi::Call>& calls, std::string_view path) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.path == path; }));
}

class WeixinBotE2E : public ChannelBotFixture {
 protected:
  // Waits for the n-th (1-based) sendmessage and gives its body.
  nlohmann::json nth_send(std::size_t n) {
    const bool seen = ilink_.wait_for(
        [&](const auto& calls) { return weixin_e2e_count(calls, "sendmessage") >= n; }, 30s);
    EXPECT_TRUE(seen) << "no sendmessage #" << n << "\n" << server_->err();
    if (!seen) return nlohmann::json::object();
    return nlohmann::json::parse(ilink_.calls("sendmessage")[n - 1].body, nullptr, false);
  }
  nlohmann::json credentials() const {
    return {{"bot_token", "tok"}, {"account_id", "acc"}, {"baseUrl", ilink_.base()}};
  }
  // Enables the plugin and pairs wxid_abcdefgh (its message "hi" with the
  // context token "ct1"), whose next message may then go to the agent.
  void enable_and_pair() {
    auto enabled = enable_plugin("weixin", credentials());
    ASSERT_EQ(enabled.body,
              R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
    wait_next_poll();
    ilink_.push_updates(weixin_e2e_message("c1", "m1", "ct1", "hi"));
    const auto code =
        pairing_code_in(nth_send(1)["msg"]["item_list"][0]["text_item"].value("text", ""));
    ASSERT_TRUE(code);
    approve_pairing(*code);
  }
  // Waits for the next poll after the ones seen so far, so that an answer
  // queued now goes to the kept plugin (the enable's credential check
  // polls too, then stops).
  void wait_next_poll() {
    const auto polls = ilink_.calls("getupdates").size();
    ASSERT_TRUE(ilink_.wait_for(
        [&](const auto& calls) { return weixin_e2e_count(calls, "getupdates") > polls; }, 10s));
  }

  FakeIlinkApi ilink_;
};

TEST_F(WeixinBotE2E, PairedUserTalksToTheAgentWithTheirContextToken) {
  const nlohmann::json turn = nlohmann::json::array(
      {agent_chunk("x"), agent_sleep(300), agent_chunk(" and more"), agent_end_turn()});
  start_bot_server("weixin", {{"methods", {{"session/prompt", {{"default", turn}}}}}});
  auto enabled = enable_plugin(
      "weixin", {{"bot_token", "tok"}, {"account_id", "acc"}, {"baseUrl", ilink_.base() + "/"}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  wait_next_poll();

  // An unknown user: the pairing code, sent back with their message's
  // context token as one text item.
  ilink_.push_updates(weixin_e2e_message("c1", "m1", "ct2", "hi"));
  auto pairing = nth_send(1);
  EXPECT_EQ(pairing["msg"]["to_user_id"], "wxid_abcdefgh") << pairing;
  EXPECT_EQ(pairing["msg"]["message_type"], 2);
  EXPECT_EQ(pairing["msg"]["context_token"], "ct2");
  auto& items = pairing["msg"]["item_list"];
  ASSERT_TRUE(items.is_array() && items.size() == 1) << pairing;
  EXPECT_EQ(items[0]["type"], 1);
  const std::string pairing_text = items[0]["text_item"].value("text", "");
  const auto code = pairing_code_in(pairing_text);
  ASSERT_TRUE(code) << pairing_text;
  approve_pairing(*code);

  // "hello" after the approval: the whole reply in one sendmessage, once
  // the turn is over, in a conversation named after the agent and the
  // user.
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct3", "hello"));
  auto reply = nth_send(2);
  EXPECT_EQ(reply["msg"]["to_user_id"], "wxid_abcdefgh") << reply;
  EXPECT_EQ(reply["msg"]["context_token"], "ct3");
  EXPECT_EQ(reply["msg"]["item_list"],
            nlohmann::json::parse(R"([{"type":1,"text_item":{"text":"x and more"}}])"));
  EXPECT_NE(reply["msg"]["client_id"], pairing["msg"]["client_id"]);
  EXPECT_EQ(sql("SELECT name FROM conversations WHERE source='weixin';"), "wx-acp-goose-wxid_abc");
  // Nothing follows the reply: an edit is no second message.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ilink_.calls("sendmessage").size(), 2u);
  EXPECT_EQ(server_->stop(), 0);
}

// WeChat shows text as it is: markup characters arrive as the agent wrote
// them. Poll answers that cannot be read (no JSON, JSON nested 20,000
// deep) are logged and polled again after the back-off; the next message
// is answered.
TEST_F(WeixinBotE2E, UnreadableAnswersDoNotStopTheBotAndTextArrivesWhole) {
  // "&#0;" would be a NUL character, which the platform refuses in a text.
  const std::string hostile = "a < b & c > d `x < y` <script> &#0;";
  start_bot_server(
      "weixin",
      {{"methods",
        {{"session/prompt",
          {{"default", nlohmann::json::array({agent_chunk(hostile), agent_end_turn()})}}}}}});
  auto enabled = enable_plugin(
      "weixin", {{"bot_token", "tok"}, {"account_id", "acc"}, {"baseUrl", ilink_.base()}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c1", "m1", "ct1", "hi"));
  auto pairing = nth_send(1);
  const auto code = pairing_code_in(pairing["msg"]["item_list"][0]["text_item"].value("text", ""));
  ASSERT_TRUE(code) << pairing;
  approve_pairing(*code);

  wait_next_poll();
  ilink_.push_updates({200, "not json"});
  ilink_.push_updates(
      {200, R"({"ret":0,"deep":)" + std::string(20000, '[') + std::string(20000, ']') + "}"});
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct2", "hello"));
  auto reply = nth_send(2);
  EXPECT_EQ(reply["msg"]["item_list"],
            nlohmann::json::array({{{"type", 1}, {"text_item", {{"text", hostile}}}}}))
      << reply;
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_FALSE(files_holding(data_, "WeChat poll error").empty());
}

// A reply whose one send meets a 500 is sent again until answered, with
// the same client id: the platform took the first one before it failed,
// and shows the reply once. A picture, a file and a voice note without a
// transcript are answered in words; a voice note's transcript reaches the
// agent with a note.
TEST_F(WeixinBotE2E, AReplyOutlastsAServerErrorAndMediaAreAnswered) {
  auto& agent = start_bot_server(
      "weixin", {{"methods",
                  {{"session/prompt",
                    {{"default",
                      nlohmann::json::array({agent_chunk("the reply"), agent_end_turn()})}}}}}});
  auto enabled = enable_plugin(
      "weixin", {{"bot_token", "tok"}, {"account_id", "acc"}, {"baseUrl", ilink_.base()}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c1", "m1", "ct1", "hi"));
  const auto code = pairing_code_in(nth_send(1)["msg"]["item_list"][0]["text_item"].value("text", ""));
  ASSERT_TRUE(code);
  approve_pairing(*code);

  wait_next_poll();
  ilink_.push_sends({500, "<html>500 Internal Server Error</html>", {}, true});
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct2", "hello"));
  const auto text_of = [](const nlohmann::json& send) {
    return send["msg"]["item_list"][0]["text_item"].value("text", "");
  };
  EXPECT_EQ(text_of(nth_send(2)), "the reply");
  EXPECT_EQ(text_of(nth_send(3)), "the reply");
  EXPECT_EQ(nth_send(3)["msg"]["client_id"], nth_send(2)["msg"]["client_id"]);
  const auto taken = ilink_.taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(text_of(nlohmann::json::parse(taken[1])), "the reply");

  const auto media = [](const std::string& cursor, const nlohmann::json& items) {
    const nlohmann::json message = {{"from_user_id", "wxid_abcdefgh"},
                                    {"context_token", "ct-" + cursor},
                                    {"msg_id", "m-" + cursor},
                                    {"item_list", items}};
    return quroui::testkit::FakeIlinkApi::Answer{
        200, nlohmann::json{{"ret", 0}, {"get_updates_buf", cursor}, {"msgs", {message}}}.dump()};
  };
  wait_next_poll();
  ilink_.push_updates(media("c3", {{{"type", 2}, {"image_item", nlohmann::json::object()}}}));
  EXPECT_EQ(text_of(nth_send(4)),
            "📎 Only text reaches the agent, so a picture was not passed on. Send your question as "
            "text; a caption written with a photo or a file is passed on.");
  EXPECT_NE(nth_send(4)["msg"]["client_id"], nth_send(3)["msg"]["client_id"]);
  ilink_.push_updates(media("c4", {{{"type", 4}, {"file_item", nlohmann::json::object()}}}));
  EXPECT_TRUE(text_of(nth_send(5)).starts_with("📎 Only text reaches the agent, so a file was"));
  ilink_.push_updates(media("c5", {{{"type", 3}, {"voice_item", {{"text", "call me later"}}}}}));
  EXPECT_EQ(text_of(nth_send(6)), "the reply");
  // The same text in a later reply is a message of its own.
  EXPECT_NE(nth_send(6)["msg"]["client_id"], nth_send(3)["msg"]["client_id"]);
  EXPECT_EQ(ilink_.taken().size(), 5u);
  EXPECT_EQ(agent.prompt_texts(),
            (std::vector<std::string>{"hello",
                                      "call me later\n\n[This text was recognised from the user's "
                                      "voice note; the recording itself was not passed on.]"}));
  EXPECT_EQ(server_->stop(), 0);
}

// Polls are held as the platform holds them (35 s). Disabled and enabled
// again, the bot answers the next message: the stopped plugin's poll has
// ended and takes nothing, and the new one goes on from its cursor.
TEST_F(WeixinBotE2E, AMessageAfterADisableAndEnableIsAnswered) {
  start_bot_server(
      "weixin", {{"methods",
                  {{"session/prompt",
                    {{"default", nlohmann::json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  enable_and_pair();
  if (HasFatalFailure()) return;

  ilink_.set_poll_hold(35s);
  for (int round = 0; round < 3; ++round) {
    auto off = call("POST", "/api/channel/plugins/disable", R"({"plugin_id":"weixin"})");
    ASSERT_EQ(off.status, 200) << off.body;
    const auto polls_before = ilink_.calls("getupdates").size();
    ASSERT_EQ(enable_plugin("weixin", credentials()).status, 200);
    ASSERT_TRUE(ilink_.wait_for(
        [&](const auto& calls) { return weixin_e2e_count(calls, "getupdates") > polls_before; },
        10s));
    const auto first_poll = ilink_.calls("getupdates")[polls_before];
    // The new plugin asks from where the stopped one got to.
    EXPECT_EQ(nlohmann::json::parse(first_poll.body, nullptr, false).value("get_updates_buf", ""),
              round == 0 ? "c1" : "c" + std::to_string(round + 1));
    const std::string cursor = "c" + std::to_string(round + 2);
    ilink_.push_updates(weixin_e2e_message(cursor, "m-" + cursor, "ct-" + cursor, "again"));
    const auto reply = nth_send(static_cast<std::size_t>(round) + 2);
    EXPECT_EQ(reply["msg"]["item_list"][0]["text_item"].value("text", ""), "ok") << reply;
  }
  EXPECT_EQ(server_->stop(), 0);
}

// A message the long poll answers twice (the same msg_id in two answers)
// reaches the agent once.
TEST_F(WeixinBotE2E, AMessageAnsweredTwiceReachesTheAgentOnce) {
  auto& agent = start_bot_server(
      "weixin",
      {{"methods",
        {{"session/prompt",
          {{"default", nlohmann::json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  enable_and_pair();
  if (HasFatalFailure()) return;
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct2", "hello"));
  ilink_.push_updates(weixin_e2e_message("c3", "m2", "ct3", "hello"));
  ilink_.push_updates(weixin_e2e_message("c4", "m4", "ct4", "after"));
  // The replies to "hello" and "after", and nothing more.
  nth_send(3);
  ASSERT_TRUE(ilink_.wait_for(
      [](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) {
                 return c.path == "getupdates" && nlohmann::json::parse(c.body, nullptr, false)
                                                          .value("get_updates_buf", "") == "c4";
               }) > 0;
      },
      30s));
  EXPECT_TRUE(eventually([&] { return agent.prompt_texts().size() >= 2; })) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"hello", "after"}));
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of 200,000 characters arrives whole, message by message.
TEST_F(WeixinBotE2E, AHugeReplyArrivesWhole) {
  const std::string huge = plain_lines_reply(200000);
  start_bot_server(
      "weixin", {{"methods",
                  {{"session/prompt",
                    {{"default", nlohmann::json::array({agent_chunk(huge), agent_end_turn()})}}}}}});
  enable_and_pair();
  if (HasFatalFailure()) return;
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct2", "tell me everything"));
  std::size_t parts = 0;
  const auto shown = [&] {
    const auto sends = ilink_.calls("sendmessage");
    parts = sends.size() - 1;
    std::string joined;
    for (std::size_t i = 1; i < sends.size(); ++i) {
      const auto body = nlohmann::json::parse(sends[i].body, nullptr, false);
      if (i > 1) joined += "\n";
      joined += body["msg"]["item_list"][0]["text_item"].value("text", "");
    }
    return joined;
  };
  EXPECT_TRUE(eventually([&] { return shown() == huge; }, 120s))
      << parts << " messages\n" << server_->err();
  EXPECT_GE(parts, 57u);
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of 120,000 characters, and a follow-up sent while the agent
// still writes it: the follow-up is told on its arrival that it waits,
// and its answer comes after the reply's last message.
TEST_F(WeixinBotE2E, AFollowUpsAnswerComesAfterTheLastMessageOfTheReply) {
  const std::string reply = plain_lines_reply(120000);
  const auto release = dir_.path() / "release";
  auto& agent = start_bot_server(
      "weixin",
      {{"methods",
        {{"session/prompt",
          {{"calls",
            nlohmann::json::array(
                {nlohmann::json::array({agent_chunk(reply),
                                        {{"step", "wait_for_file"}, {"path", release.string()}},
                                        agent_end_turn()}),
                 nlohmann::json::array({agent_chunk("second answer"), agent_end_turn()})})}}}}}});
  enable_and_pair();
  if (HasFatalFailure()) return;
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c2", "m2", "ct2", "a long one"));
  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() == 1; })) << server_->err();
  wait_next_poll();
  ilink_.push_updates(weixin_e2e_message("c3", "m3", "ct2", "and then?"));
  std::vector<std::string> texts;
  const auto sent = [&] {
    texts.clear();
    for (const auto& send : ilink_.calls("sendmessage")) {
      const auto body = nlohmann::json::parse(send.body, nullptr, false);
      texts.push_back(body["msg"]["item_list"][0]["text_item"].value("text", ""));
    }
    return texts;
  };
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; })) << server_->err();
  EXPECT_TRUE(texts[1].starts_with("📥 Got it.")) << texts[1];
  std::ofstream(release) << "go";

  ASSERT_TRUE(eventually(
      [&] {
        const auto all = sent();
        // The pairing code, the note, the reply's 35 messages, the answer.
        return all.size() >= 2 + 35 + 1 &&
               std::find(all.begin(), all.end(), "second answer") != all.end();
      },
      120s))
      << texts.size() << " messages\n"
      << server_->err();
  EXPECT_EQ(texts.back(), "second answer");
  std::string joined;
  for (std::size_t i = 2; i + 1 < texts.size(); ++i) joined += (i > 2 ? "\n" : "") + texts[i];
  EXPECT_EQ(joined, reply);
  EXPECT_EQ(texts.size(), 2u + 35u + 1u);
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"a long one", "and then?"}));
  EXPECT_EQ(server_->stop(), 0);
}

// The code of the blocks a WeChat message shows as written: the lines
// between the fence line `opening` and the fence line `closing`.
std::string weixin_e2e_code(const std::string& text, std::string_view opening,
                            std::string_view closing) {
  std::string code;
  bool inside = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto feed = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, feed - at);
    if (!inside && line == opening) {
      inside = true;
    } else if (inside && line == closing) {
      inside = false;
    } else if (inside) {
      code += std::string(line) + "\n";
    }
    at = feed + 1;
  }
  return code;
}

// Replies whose code block is cut into several messages: each message
// shows a block of whole lines, and the blocks joined are the agent's code
// as written (indents, blank lines, a README's own fences among it).
TEST_F(WeixinBotE2E, CodeCutIntoMessagesArrivesAsTheAgentWroteIt) {
  struct Shown {
    quroui::testkit::CodeReply reply;
    std::string opening;
    std::string closing;
  };
  const Shown replies[] = {{quroui::testkit::python_class_reply(15000), "```python", "```"},
                           {quroui::testkit::readme_reply(12000), "````markdown", "````"}};
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& r : replies) {
    calls.push_back(nlohmann::json::array({agent_chunk(r.reply.reply), agent_end_turn()}));
  }
  start_bot_server("weixin", {{"methods", {{"session/prompt", {{"calls", calls}}}}}});
  enable_and_pair();
  int turn = 0;
  for (const auto& r : replies) {
    SCOPED_TRACE(r.reply.name);
    ++turn;
    const std::size_t before = ilink_.calls("sendmessage").size();
    wait_next_poll();
    ilink_.push_updates(weixin_e2e_message("c" + std::to_string(turn + 1),
                                           "m" + std::to_string(turn + 1), "ct1", "show me"));
    std::vector<std::string> texts;
    const auto shown = [&] {
      texts.clear();
      const auto sends = ilink_.calls("sendmessage");
      for (std::size_t i = before; i < sends.size(); ++i) {
        const auto body = nlohmann::json::parse(sends[i].body, nullptr, false);
        texts.push_back(body["msg"]["item_list"][0]["text_item"].value("text", ""));
      }
      return !texts.empty() && texts.back().ends_with("Done.");
    };
    ASSERT_TRUE(eventually(shown, 60s)) << texts.size() << " messages\n" << server_->err();
    EXPECT_GE(texts.size(), 3u);
    std::string joined;
    for (const auto& text : texts) joined += weixin_e2e_code(text, r.opening, r.closing);
    EXPECT_EQ(quroui::testkit::first_difference(joined, r.reply.code), "");
  }
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace
}  // namespace e2e
