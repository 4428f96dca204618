// The DingTalk plugin through the real binary, against the loopback open
// platform of dingtalk_mock.mjs (Node http and `ws`), reached through
// QUROUI_DINGTALK_API_BASE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_bot_fixture.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/tcp_relay.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dingtalk_mock.mjs as a child process: its log, and in the "talk"
// scenario its control calls.
class DingtalkMockProcess {
 public:
  // Nothing when node or the ws package is missing.
  static std::unique_ptr<DingtalkMockProcess> start(const fs::path& log, bool talk) {
    const fs::path ws_dir = fs::path(QUROUI_SOURCE_DIR) / ".node-peers/node_modules/ws";
    if (!fs::exists("/usr/bin/node") || !fs::exists(ws_dir / "wrapper.mjs")) return nullptr;
    std::vector<std::string> argv = {
        "/usr/bin/node", std::string(QUROUI_SOURCE_DIR) + "/tests/e2e/dingtalk_mock.mjs",
        ws_dir.string(), log.string()};
    if (talk) argv.emplace_back("talk");
    auto mock = std::unique_ptr<DingtalkMockProcess>(new DingtalkMockProcess(std::move(argv), log));
    if (!mock->child_.wait_for_output(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s)) {
      ADD_FAILURE() << "the DingTalk mock did not start: " << mock->child_.err();
      return nullptr;
    }
    const auto& out = mock->child_.out();
    mock->port_ = nlohmann::json::parse(out.substr(0, out.find('\n')))["port"].get<int>();
    return mock;
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      // The mock may be halfway through a line.
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
  }
  // The platform requests to `method` `path`, in order.
  // The log entries of `kind` ("failed", "refused", ...).
  std::vector<nlohmann::json> events(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    for (auto& event : log()) {
      if (event.value("kind", "") == kind) out.push_back(std::move(event));
    }
    return out;
  }
  std::vector<nlohmann::json> requests(std::string_view method, std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& event : log()) {
      if (event["kind"] == "request" && event["method"] == method && event["path"] == path) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }
  // The texts the sockets received, in order.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& event : log()) {
      if (event["kind"] == "frame") out.push_back(event["text"]);
    }
    return out;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool wait_frame(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_for(
        [&] {
          const auto all = frames();
          return std::find(all.begin(), all.end(), text) != all.end();
        },
        limit);
  }

  nlohmann::json control(const std::string& path, const nlohmann::json& body) const {
    auto result = quroui::testkit::http_request(
        port_, "POST", "/mock/" + path, {{"Content-Type", "application/json"}}, body.dump());
    return nlohmann::json::parse(result.body, nullptr, false);
  }
  // Sends `frames` down the newest open socket; false when none is open.
  bool send(const std::vector<nlohmann::json>& frames) const {
    return control("send", {{"frames", frames}}).contains("sent");
  }
  // The card instances as a chat shows them, in the order created.
  std::vector<nlohmann::json> cards() const {
    auto answer = control("cards", nlohmann::json::object());
    if (!answer.is_object() || !answer.contains("cards")) return {};
    return answer["cards"].get<std::vector<nlohmann::json>>();
  }
  // Waits for a delivered card whose text `shows` accepts; the card, or
  // null when none came.
  nlohmann::json wait_card(const std::function<bool(const std::string&)>& shows) const {
    nlohmann::json found;
    wait_for([&] {
      for (auto& card : cards()) {
        if (card.value("delivered", false) &&
            shows(card["params"].value("msgContent", std::string()))) {
          found = std::move(card);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  DingtalkMockProcess(std::vector<std::string> argv, fs::path log)
      : child_(std::move(argv)), log_(std::move(log)) {}

  quroui::testkit::ChildProcess child_;
  fs::path log_;
  std::uint16_t port_ = 0;
};

TEST(DingtalkE2E, EnableRegistersStreamsAnswersAndReconnectsAfterTheClose) {
  TempDir data;
  auto mock = DingtalkMockProcess::start(data.path() / "dingtalk.jsonl", false);
  if (!mock) GTEST_SKIP() << "node or the ws package is not installed";
  quroui::testkit::ScopedEnv base("QUROUI_DINGTALK_API_BASE", mock->base());
  auto server = ServerProcess::local(data.path() / "home");

  auto enabled = server.call("POST", "/api/channel/plugins/enable",
                             R"({"plugin_id":"dingtalk","config":{"credentials":)"
                             R"({"client_id":"cid","client_secret":"cs"}}})");
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");

  // Both frames answered, then DingTalk closes: the bot registers and
  // opens a stream again (the credential check's connection came first),
  // and the row goes on saying it runs.
  const auto upgrade_count = [&] {
    const auto events = mock->log();
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return e["kind"] == "upgrade"; });
  };
  for (int i = 0; i < 600 && upgrade_count() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(upgrade_count(), 3);
  std::string status;
  for (const auto& p : success_data(server.get("/api/channel/plugins"))) {
    if (p.value("type", "") == "dingtalk") status = p.value("status", "");
  }
  EXPECT_EQ(status, "running");

  std::vector<nlohmann::json> requests;
  std::vector<std::string> frames;
  std::vector<std::string> upgrades;
  for (const auto& event : mock->log()) {
    if (event["kind"] == "request") requests.push_back(event);
    if (event["kind"] == "frame") frames.push_back(event["text"]);
    if (event["kind"] == "upgrade") upgrades.push_back(event["url"]);
  }
  // The enable checks the credentials with a plugin of its own first,
  // which launches (and stops) a loop too: every connection must look
  // alike, and the kept plugin's must have seen both frames answered.
  auto first_of = [&](std::string_view path) {
    for (const auto& r : requests) {
      if (r["path"] == path) return r;
    }
    ADD_FAILURE() << "no request to " << path;
    return nlohmann::json::object();
  };
  EXPECT_EQ(first_of("/v1.0/oauth2/accessToken")["body"], R"({"appKey":"cid","appSecret":"cs"})");
  EXPECT_EQ(first_of("/v1.0/im/robot/info")["headers"]["x-acs-dingtalk-access-token"],
            "at-secret-1");
  for (const auto& r : requests) {
    if (r["path"] != "/v1.0/gateway/connections/open") continue;
    EXPECT_EQ(
        r["body"],
        R"({"clientId":"cid","clientSecret":"cs","subscriptions":[{"type":"EVENT","topic":"*"},)"
        R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},)"
        R"({"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"qurocore"})");
  }
  ASSERT_FALSE(upgrades.empty());
  for (const auto& u : upgrades) EXPECT_EQ(u, "/stream?ticket=tk-secret-1");
  const std::string ack =
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},)"
      R"("message":"OK","data":"{\"response\":\"SUCCESS\"}"})";
  const std::string pong =
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},)"
      R"("message":"OK","data":"D-1"})";
  EXPECT_NE(std::find(frames.begin(), frames.end(), ack), frames.end());
  EXPECT_NE(std::find(frames.begin(), frames.end(), pong), frames.end());
  for (const auto& f : frames) EXPECT_TRUE(f == ack || f == pong) << f;

  EXPECT_EQ(server.stop(), 0);
  for (const std::string secret : {"tk-secret-1", "at-secret-1", "clientSecret", "appSecret"}) {
    EXPECT_EQ(server.out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.err().find(secret), std::string::npos) << secret;
  }
}

// A bot message from staff `staff` on DingTalk's Stream socket.
nlohmann::json dingtalk_e2e_bot_frame(const std::string& message_id, const std::string& msg_id,
                                      const std::string& text, const std::string& staff = "u1") {
  const nlohmann::json message = {
      {"msgId", msg_id},        {"msgtype", "text"},   {"text", {{"content", text}}},
      {"senderStaffId", staff}, {"senderNick", "Ann"}, {"conversationType", "1"}};
  return {{"specVersion", "1.0"},
          {"type", "CALLBACK"},
          {"headers",
           {{"topic", "/v1.0/im/bot/messages/get"},
            {"messageId", message_id},
            {"contentType", "application/json"}}},
          {"data", message.dump()}};
}

std::string dingtalk_e2e_ack(const std::string& message_id) {
  return R"({"code":200,"headers":{"contentType":"application/json","messageId":")" + message_id +
         R"("},"message":"OK","data":"{\"response\":\"SUCCESS\"}"})";
}

// The text of a robot message request.
std::string dingtalk_e2e_robot_text(const nlohmann::json& request) {
  const auto body = nlohmann::json::parse(request.value("body", ""), nullptr, false);
  if (!body.is_object() || !body.contains("msgParam")) return {};
  return nlohmann::json::parse(body.value("msgParam", ""), nullptr, false).value("text", "");
}

nlohmann::json dingtalk_e2e_body(const nlohmann::json& request) {
  return nlohmann::json::parse(request.value("body", ""), nullptr, false);
}

// The idle TCP connections of process `pid` to 127.0.0.1:`port` whose
// kernel keep-alive timer is armed, and the seconds left on the longest
// one (0 when none is).
std::pair<int, double> dingtalk_e2e_keepalive_timers(int pid, std::uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  int armed = 0;
  double longest = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // "02:<clock ticks left, hex>" is the keep-alive timer of an
    // established connection.
    if (rem != remote || state != "01" || !inodes.contains(inode) || !timer.starts_with("02:")) {
      continue;
    }
    ++armed;
    longest = std::max(longest, std::stoul(timer.substr(3), nullptr, 16) /
                                    static_cast<double>(sysconf(_SC_CLK_TCK)));
  }
  return {armed, longest};
}

class DingtalkBotE2E : public ChannelBotFixture {
 protected:
  void SetUp() override {
    ChannelBotFixture::SetUp();
    if (IsSkipped()) return;
    mock_ = DingtalkMockProcess::start(mock_dir_.path() / "dingtalk.jsonl", true);
    if (!mock_) GTEST_SKIP() << "node or the ws package is not installed";
    base_.emplace("QUROUI_DINGTALK_API_BASE", mock_->base());
  }

  // Pings down the newest socket until one answers: the enable's
  // credential check opens (and closes) a connection of its own, and only
  // the kept plugin's answers.
  bool wait_live_socket() {
    for (int i = 0; i < 40; ++i) {
      const std::string data = "D-" + std::to_string(i);
      const std::string pong = R"({"code":200,"headers":{"contentType":"application/json",)"
                               R"("messageId":"p)" +
                               std::to_string(i) + R"("},"message":"OK","data":")" + data + "\"}";
      if (mock_->send({{{"type", "SYSTEM"},
                        {"headers", {{"topic", "ping"}, {"messageId", "p" + std::to_string(i)}}},
                        {"data", data}}}) &&
          mock_->wait_frame(pong, 500ms)) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts the server with `prompt` as the agent's session/prompt entry,
  // enables the plugin and pairs staff u1 by a first message "hi".
  void start_paired(const nlohmann::json& prompt) {
    agent_ = &start_bot_server("dingtalk", {{"methods", {{"session/prompt", prompt}}}});
    auto enabled = enable_plugin("dingtalk", {{"client_id", "cid"}, {"client_secret", "cs"}});
    ASSERT_EQ(enabled.body,
              R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
    ASSERT_TRUE(wait_live_socket()) << "no live Stream socket\n" << server_->err();
    ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m1", "x1", "hi")}));
    const auto code = pairing_code_in(
        dingtalk_e2e_robot_text(nth_request("POST", "/v1.0/robot/oToMessages/batchSend", 1)));
    ASSERT_TRUE(code);
    approve_pairing(*code);
  }

  // Waits for the n-th (1-based) request to `method` `path`.
  nlohmann::json nth_request(std::string_view method, std::string_view path, std::size_t n) {
    const bool seen =
        mock_->wait_for([&] { return mock_->requests(method, path).size() >= n; }, 30s);
    EXPECT_TRUE(seen) << "no " << method << " " << path << " #" << n << "\n" << server_->err();
    if (!seen) return nlohmann::json::object();
    return mock_->requests(method, path)[n - 1];
  }

  quroui::testkit::ScriptedAgent* agent_ = nullptr;
  // Apart from the server's files: the mock's log holds the secrets.
  TempDir mock_dir_;
  std::unique_ptr<DingtalkMockProcess> mock_;
  std::optional<quroui::testkit::ScopedEnv> base_;
};

TEST_F(DingtalkBotE2E, PairedStaffTalksToTheAgentThroughCardsAndRobotMessages) {
  // The agent streams its answer in pieces far enough apart for more than
  // one streaming write.
  const nlohmann::json turn =
      nlohmann::json::array({agent_chunk("x"), agent_sleep(700), agent_chunk(" and"),
                             agent_sleep(700), agent_chunk(" more"), agent_end_turn()});
  start_bot_server("dingtalk", {{"methods", {{"session/prompt", {{"default", turn}}}}}});
  auto enabled = enable_plugin("dingtalk", {{"client_id", "cid"}, {"client_secret", "cs"}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_live_socket()) << "no live Stream socket\n" << server_->err();
  const std::size_t tokens_at_connect = mock_->requests("POST", "/v1.0/oauth2/accessToken").size();

  // The socket has the kernel's keep-alive armed, at most its 30 s idle
  // away: a platform that vanishes without a FIN ends the read.
  std::pair<int, double> keepalive;
  ASSERT_TRUE(mock_->wait_for(
      [&] {
        keepalive = dingtalk_e2e_keepalive_timers(server_->pid(), mock_->port());
        return keepalive.first >= 1;
      },
      5s))
      << "no connection to the platform with keep-alive";
  EXPECT_LE(keepalive.second, 30.0);

  // An unknown staff member: the ack, and the pairing code as a robot
  // message to them.
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m1", "x1", "hi")}));
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m1"))) << server_->err();
  const auto pairing = nth_request("POST", "/v1.0/robot/oToMessages/batchSend", 1);
  auto pairing_body = dingtalk_e2e_body(pairing);
  EXPECT_EQ(pairing_body["userIds"], nlohmann::json::array({"u1"})) << pairing_body;
  EXPECT_EQ(pairing_body["robotCode"], "cid");
  EXPECT_EQ(pairing["headers"]["x-acs-dingtalk-access-token"], "at-secret-1");
  const std::string pairing_text = dingtalk_e2e_robot_text(pairing);
  const auto code = pairing_code_in(pairing_text);
  ASSERT_TRUE(code) << pairing_text;
  approve_pairing(*code);

  // "hello": an AI card created, delivered to the staff member's robot
  // chat, opened streaming, written as the reply grows, written a last
  // time and finished with the follow-up buttons.
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m2", "x2", "hello")}));
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m2")));
  auto create = dingtalk_e2e_body(nth_request("POST", "/v1.0/card/instances", 1));
  EXPECT_EQ(create["callbackType"], "STREAM") << create;
  const std::string card = create.value("outTrackId", "");
  auto deliver = dingtalk_e2e_body(nth_request("POST", "/v1.0/card/instances/deliver", 1));
  EXPECT_EQ(deliver["openSpaceId"], "dtv1.card//IM_ROBOT.u1") << deliver;
  EXPECT_EQ(deliver["outTrackId"], card);
  auto opened = dingtalk_e2e_body(nth_request("PUT", "/v1.0/card/instances", 1));
  EXPECT_EQ(opened["outTrackId"], card);
  EXPECT_EQ(opened["cardData"]["cardParamMap"]["flowStatus"], "2") << opened;
  auto finished = dingtalk_e2e_body(nth_request("PUT", "/v1.0/card/instances", 2));
  EXPECT_EQ(finished["outTrackId"], card);
  auto& params = finished["cardData"]["cardParamMap"];
  EXPECT_EQ(params["flowStatus"], "3") << finished;
  EXPECT_EQ(params["msgContent"], "x and more");
  ASSERT_TRUE(params.contains("actions") && params["actions"].is_array() &&
              !params["actions"].empty())
      << finished;
  EXPECT_EQ(params["actions"][0],
            nlohmann::json::parse(R"({"action":"chat:chat.regenerate","label":"🔄 Regenerate"})"));
  const auto writes = mock_->requests("PUT", "/v1.0/card/streaming");
  ASSERT_GE(writes.size(), 2u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto write = dingtalk_e2e_body(writes[i]);
    EXPECT_EQ(write["outTrackId"], card);
    EXPECT_EQ(write["key"], "msgContent");
    EXPECT_TRUE(write.value("content", "").starts_with("x")) << write;
    EXPECT_EQ(write["isFinalize"], i + 1 == writes.size()) << write;
  }
  EXPECT_EQ(dingtalk_e2e_body(writes.back())["content"], "x and more");
  EXPECT_EQ(mock_->requests("POST", "/v1.0/robot/oToMessages/batchSend").size(), 1u);

  // DingTalk refuses the next card: the reply opens as a robot message.
  ASSERT_TRUE(mock_->control("refuse-cards", {{"refuse", true}}).value("refuse", false));
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m3", "x3", "again")}));
  const auto fallback = nth_request("POST", "/v1.0/robot/oToMessages/batchSend", 2);
  EXPECT_EQ(dingtalk_e2e_body(fallback)["userIds"], nlohmann::json::array({"u1"}));
  EXPECT_EQ(dingtalk_e2e_robot_text(fallback), "⏳ Thinking...");
  EXPECT_EQ(mock_->requests("POST", "/v1.0/card/instances").size(), 2u);
  EXPECT_EQ(mock_->requests("POST", "/v1.0/card/instances/deliver").size(), 1u);
  // A robot message cannot be changed: the reply follows as one of its
  // own, and nothing streams to the robot message.
  const auto reply = nth_request("POST", "/v1.0/robot/oToMessages/batchSend", 3);
  EXPECT_EQ(dingtalk_e2e_robot_text(reply), "x and more");
  EXPECT_EQ(mock_->requests("PUT", "/v1.0/card/streaming").size(), writes.size());
  EXPECT_EQ(mock_->requests("PUT", "/v1.0/card/instances").size(), 2u);

  // Every call since the connection went out on the token fetched for it.
  EXPECT_EQ(mock_->requests("POST", "/v1.0/oauth2/accessToken").size(), tokens_at_connect);
  for (const auto& event : mock_->log()) {
    if (event["kind"] != "request" || event["path"] == "/v1.0/oauth2/accessToken") continue;
    if (event["path"] == "/v1.0/gateway/connections/open") continue;
    EXPECT_EQ(event["headers"]["x-acs-dingtalk-access-token"], "at-secret-1") << event["path"];
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE source='dingtalk';"), "1");

  EXPECT_EQ(server_->stop(), 0);
  for (const std::string secret : {"tk-secret-1", "at-secret-1", "clientSecret", "appSecret"}) {
    EXPECT_TRUE(files_holding(data_, secret).empty()) << secret;
    EXPECT_EQ(server_->err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server_->out().find(secret), std::string::npos) << secret;
  }
}

// A card press on DingTalk's Stream socket, from staff `staff`.
nlohmann::json dingtalk_e2e_press_frame(const std::string& message_id, const std::string& action,
                                        const std::string& staff = "u1") {
  const nlohmann::json press = {{"userId", staff},
                                {"content", nlohmann::json{{"action", action}}.dump()}};
  return {{"specVersion", "1.0"},
          {"type", "CALLBACK"},
          {"headers",
           {{"topic", "/v1.0/card/instances/callback"},
            {"messageId", message_id},
            {"contentType", "application/json"}}},
          {"data", press.dump()}};
}

// A card shows its text finished: the AI card template's flowStatus "3".
bool dingtalk_e2e_finished(const nlohmann::json& card) {
  return card.is_object() && card["params"].value("flowStatus", "") == "3";
}

// With the card API answering, every bot message without buttons is a
// card that shows its text: a button's answer, the note that a message
// was taken while the agent answers, the streamed reply and an agent's
// error, each finished.
TEST_F(DingtalkBotE2E, EveryTextShowsInAFinishedCard) {
  // The first turn holds long enough for a second message to wait for it;
  // the second (that message's) fails.
  const nlohmann::json first =
      nlohmann::json::array({agent_chunk("x"), agent_sleep(2500), agent_end_turn()});
  const nlohmann::json failing = nlohmann::json::array(
      {{{"step", "error"}, {"code", -32603}, {"message", "the model is unreachable"}}});
  start_paired({{"calls", nlohmann::json::array({first, failing})},
                {"default", nlohmann::json::array({agent_end_turn()})}});
  if (HasFatalFailure()) return;

  // "Check Status" answers with a text alone.
  ASSERT_TRUE(mock_->send({dingtalk_e2e_press_frame("c1", "platform:pairing.check")}));
  const auto authorized = mock_->wait_card(
      [](const std::string& text) { return text.starts_with("You are authorized!"); });
  EXPECT_EQ(authorized["params"].value("msgContent", ""),
            "You are authorized! Send a message to start chatting.")
      << server_->err();
  EXPECT_TRUE(dingtalk_e2e_finished(authorized)) << authorized;
  EXPECT_EQ(authorized.value("openSpaceId", ""), "dtv1.card//IM_ROBOT.u1");

  // A second message while the reply is written: taken, and the chat told.
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m2", "x2", "hello")}));
  const auto streaming = mock_->wait_card([](const std::string& text) { return text == "x"; });
  ASSERT_TRUE(streaming.is_object()) << server_->err();
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m3", "x3", "again")}));
  const auto taken = mock_->wait_card(
      [](const std::string& text) { return text.starts_with("📥 Got it."); });
  ASSERT_TRUE(taken.is_object()) << server_->err();
  EXPECT_TRUE(dingtalk_e2e_finished(taken)) << taken;

  // The streamed reply is finished with its text and buttons.
  ASSERT_TRUE(mock_->wait_for([&] {
    for (const auto& card : mock_->cards()) {
      if (card["outTrackId"] == streaming["outTrackId"]) return dingtalk_e2e_finished(card);
    }
    return false;
  })) << server_->err();

  // The agent fails the next turn, the one of the message that waited:
  // the error is the card's finished text.
  const auto failed = mock_->wait_card([](const std::string& text) {
    return text.starts_with("❌") && !text.starts_with("❌ Failed to process:");
  });
  ASSERT_TRUE(failed.is_object()) << server_->err();
  EXPECT_EQ(failed["params"].value("msgContent", ""),
            "❌ The upstream Agent failed while handling the request");
  // The text is streamed into the card before the card is marked finished,
  // in a call of its own: wait for that call, as for the reply above.
  nlohmann::json finished_failed = failed;
  EXPECT_TRUE(mock_->wait_for([&] {
    for (const auto& card : mock_->cards()) {
      if (card["outTrackId"] == failed["outTrackId"] && dingtalk_e2e_finished(card)) {
        finished_failed = card;
        return true;
      }
    }
    return false;
  })) << failed;
  EXPECT_EQ(finished_failed["params"].value("msgContent", ""),
            "❌ The upstream Agent failed while handling the request");
  EXPECT_TRUE(finished_failed.value("finalized", false)) << finished_failed;
  EXPECT_FALSE(finished_failed["params"].contains("actions")) << finished_failed;

  // Every card was delivered, and no card call was refused.
  for (const auto& card : mock_->cards()) EXPECT_TRUE(card.value("delivered", false)) << card;
  for (const auto& event : mock_->log()) EXPECT_NE(event["kind"], "refused") << event;
  EXPECT_EQ(server_->stop(), 0);
}

// Frames that cannot be read (no JSON, JSON nested 20,000 deep, a bot
// message whose data is no JSON) are skipped and the next message is
// answered; a card refused for the rate is made again after the back-off;
// the agent's text arrives whole.
TEST_F(DingtalkBotE2E, UnreadableFramesAndRateLimitsDoNotLoseAReply) {
  // "&#0;" would be a NUL character, which the platform refuses in a text.
  const std::string hostile = "a < b & c > d `x < y` <script> &#0;";
  start_paired({{"default", nlohmann::json::array({agent_chunk(hostile), agent_end_turn()})}});
  if (HasFatalFailure()) return;

  auto broken = dingtalk_e2e_bot_frame("m2", "x2", "unused");
  broken["data"] = std::string(20000, '[');
  ASSERT_TRUE(mock_->send({"not json", R"({"type":)" + std::string(20000, '['), broken}));
  // The bot message without readable data is still acknowledged.
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m2"))) << server_->err();

  ASSERT_TRUE(mock_->control("rate-limit", {{"count", 1}}).contains("count"));
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m3", "x3", "hello")}));
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m3")));
  auto finished = dingtalk_e2e_body(nth_request("PUT", "/v1.0/card/instances", 2));
  EXPECT_EQ(finished["cardData"]["cardParamMap"]["flowStatus"], "3") << finished;
  EXPECT_EQ(finished["cardData"]["cardParamMap"]["msgContent"],
            "a < b & c > d `x < y` &#60;script> &#0;");
  // The refused card creation was made again: two creations, one card.
  const auto creations = mock_->requests("POST", "/v1.0/card/instances");
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(dingtalk_e2e_body(creations[0])["outTrackId"],
            dingtalk_e2e_body(creations[1])["outTrackId"]);
  EXPECT_EQ(mock_->requests("POST", "/v1.0/card/instances/deliver").size(), 1u);
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_FALSE(files_holding(data_, "DingTalk rate limited, retrying").empty());
  EXPECT_FALSE(files_holding(data_, "Failed to parse DingTalk stream frame").empty());
}

}  // namespace
// The card update that finishes a reply, met by two 500s, is sent again
// until taken: the card ends finished (flowStatus 3) with the whole reply
// and its buttons, and nothing is sent anew in its place. A rich text and
// a voice note's recognition reach the agent as their words; a picture
// gets an answer in words.
TEST_F(DingtalkBotE2E, RichTextVoiceAndAFinishAfterServerErrorsReachTheirEnd) {
  start_paired({{"default", nlohmann::json::array({agent_chunk("the whole answer"),
                                                   agent_end_turn()})}});
  mock_->control("fail-finals", {{"count", 2}});
  const auto callback = [](const std::string& message_id, const nlohmann::json& message) {
    nlohmann::json m = message;
    m.update({{"msgId", message_id}, {"senderStaffId", "u1"}, {"senderNick", "Ann"},
              {"conversationType", "1"}});
    return nlohmann::json{{"specVersion", "1.0"},
                          {"type", "CALLBACK"},
                          {"headers",
                           {{"topic", "/v1.0/im/bot/messages/get"},
                            {"messageId", "f" + message_id},
                            {"contentType", "application/json"}}},
                          {"data", m.dump()}};
  };
  const nlohmann::json rich_parts = nlohmann::json::array(
      {{{"text", "look at "}}, {{"downloadCode", "d"}, {"type", "picture"}}, {{"text", "this"}}});
  const nlohmann::json rich = {{"msgtype", "richText"}, {"content", {{"richText", rich_parts}}}};
  ASSERT_TRUE(mock_->send({callback("r1", rich)}));
  const auto finished = mock_->wait_card([](const std::string& text) {
    return text == "the whole answer";
  });
  ASSERT_TRUE(mock_->wait_for(
      [&] {
        for (const auto& card : mock_->cards()) {
          if (card["params"].value("flowStatus", "") == "3" &&
              card["params"].value("msgContent", "") == "the whole answer" &&
              card["params"].contains("actions")) {
            return true;
          }
        }
        return false;
      },
      30s))
      << server_->err();
  EXPECT_EQ(mock_->events("failed").size(), 2u);
  // Only the pairing code went as a robot message.
  EXPECT_EQ(mock_->requests("POST", "/v1.0/robot/oToMessages/batchSend").size(), 1u);
  EXPECT_EQ(mock_->cards().size(), 1u);
  EXPECT_FALSE(finished.is_null());

  const nlohmann::json voice = {
      {"msgtype", "audio"},
      {"content", {{"duration", 2000}, {"downloadCode", "d"}, {"recognition", "what time is it"}}}};
  ASSERT_TRUE(mock_->send({callback("a1", voice)}));
  ASSERT_TRUE(mock_->wait_for([&] { return mock_->cards().size() == 2; }, 30s));
  const nlohmann::json picture_message = {{"msgtype", "picture"},
                                           {"content", {{"downloadCode", "d"}}}};
  ASSERT_TRUE(mock_->send({callback("p1", picture_message)}));
  const auto picture = mock_->wait_card([](const std::string& text) {
    return text.starts_with("📎 Only text reaches the agent, so a picture was not passed on.");
  });
  EXPECT_FALSE(picture.is_null()) << server_->err();
  EXPECT_TRUE(mock_->wait_for(
      [&] { return agent_->prompt_texts().size() == 2; }, 30s));
  EXPECT_EQ(agent_->prompt_texts(),
            (std::vector<std::string>{
                "look at this\n\n[The user's message also held a picture, which could not be "
                "passed on; only the text above was.]",
                "what time is it\n\n[This text was recognised from the user's voice note; the "
                "recording itself was not passed on.]"}));
  EXPECT_EQ(server_->stop(), 0);
}

// A reply of 200,000 characters arrives whole: the AI card ends finished as
// its first part, and the rest follows as robot messages, in order.
TEST_F(DingtalkBotE2E, AHugeReplyArrivesWhole) {
  const std::string huge = plain_lines_reply(200000);
  start_paired({{"default", nlohmann::json::array({agent_chunk(huge), agent_end_turn()})}});
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m2", "x2", "tell me everything")}));
  std::size_t robot_parts = 0;
  const auto shown = [&] {
    const auto cards = mock_->cards();
    if (cards.empty() || cards[0]["params"].value("flowStatus", "") != "3") return std::string();
    std::string joined = cards[0]["params"].value("msgContent", "");
    const auto robots = mock_->requests("POST", "/v1.0/robot/oToMessages/batchSend");
    robot_parts = robots.size() - 1;
    for (std::size_t i = 1; i < robots.size(); ++i) joined += "\n" + dingtalk_e2e_robot_text(robots[i]);
    return joined;
  };
  EXPECT_TRUE(mock_->wait_for([&] { return shown() == huge; }, 120s))
      << robot_parts << " robot messages\n" << server_->err();
  EXPECT_GE(robot_parts, 56u);
  for (const auto& robot : mock_->requests("POST", "/v1.0/robot/oToMessages/batchSend")) {
    EXPECT_LE(code_points(dingtalk_e2e_robot_text(robot)), 4000u);
  }
  EXPECT_EQ(mock_->cards().size(), 1u);
  EXPECT_EQ(server_->stop(), 0);
}

// A bot message DingTalk delivers twice (its msgId the same, the stream
// frames not) is acknowledged both times and reaches the agent once.
TEST_F(DingtalkBotE2E, AMessageDeliveredTwiceReachesTheAgentOnce) {
  start_paired({{"default", nlohmann::json::array({agent_chunk("ok"), agent_end_turn()})}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(mock_->send(
      {dingtalk_e2e_bot_frame("m2", "x2", "hello"), dingtalk_e2e_bot_frame("m3", "x2", "hello")}));
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m2")));
  ASSERT_TRUE(mock_->wait_frame(dingtalk_e2e_ack("m3")));
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m4", "x4", "after")}));
  ASSERT_TRUE(mock_->wait_for([&] { return agent_->prompt_texts().size() >= 2; }, 30s))
      << server_->err();
  // Both replies finished: nothing else was on its way to the agent.
  ASSERT_TRUE(mock_->wait_for([&] {
    const auto cards = mock_->cards();
    return std::count_if(cards.begin(), cards.end(), [](const nlohmann::json& card) {
             return dingtalk_e2e_finished(card) && card["params"].contains("actions");
           }) >= 2;
  })) << server_->err();
  EXPECT_EQ(agent_->prompt_texts(), (std::vector<std::string>{"hello", "after"}));
  EXPECT_EQ(server_->stop(), 0);
}

// A follow-up taken while the agent answered, the server stopped, then
// started while the network to DingTalk is gone (the token request
// fails): the plugin shows error with the reason meanwhile, and once the
// network is back the bot comes up by itself, the follow-up reaches the
// agent and a new message is answered. The platform's HTTP API is behind a
// loopback relay that drops every connection during the outage.
TEST_F(DingtalkBotE2E, AStartWithoutTheNetworkComesBackAndAnswersWhatWaited) {
  // The outage's length, past at least two failed tries of the restore.
  constexpr auto kOutage = 2s;
  quroui::testkit::TcpRelay relay(mock_->port());
  base_.reset();
  base_.emplace("QUROUI_DINGTALK_API_BASE", relay.url());
  quroui::testkit::ScopedEnv cap("QUROUI_CHANNEL_BACKOFF_CAP_MS", "200");
  const fs::path release = dir_ / "release";
  const nlohmann::json held =
      nlohmann::json::array({agent_chunk("first answer"),
                             {{"step", "wait_for_file"}, {"path", release.string()}},
                             agent_end_turn()});
  start_paired({{"calls", nlohmann::json::array({held})},
                {"default", nlohmann::json::array({agent_chunk("ok"), agent_end_turn()})}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m2", "x2", "one")}));
  ASSERT_TRUE(
      mock_->wait_card([](const std::string& t) { return t == "first answer"; }).is_object())
      << server_->err();
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m3", "x3", "two")}));
  ASSERT_TRUE(
      mock_->wait_card([](const std::string& t) { return t.starts_with("📥 Got it."); }).is_object())
      << server_->err();
  EXPECT_EQ(server_->stop(), 0);
  std::ofstream(release) << "go";

  start_during_outage(relay, "dingtalk", "Plugin connection failed: DingTalk token request failed: ", kOutage);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(mock_->wait_for([&] { return agent_->prompt_texts().size() >= 2; }, 45s))
      << server_->err();
  EXPECT_EQ(agent_->prompt_texts(), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(wait_live_socket()) << "no live Stream socket\n" << server_->err();
  ASSERT_TRUE(mock_->send({dingtalk_e2e_bot_frame("m4", "x4", "three")}));
  EXPECT_TRUE(mock_->wait_for([&] { return agent_->prompt_texts().size() >= 3; }, 45s))
      << server_->err();
  EXPECT_TRUE(mock_->wait_card([](const std::string& t) { return t == "ok"; }).is_object())
      << server_->err();
  EXPECT_EQ(listed_plugin("dingtalk").value("status", ""), "running");
  EXPECT_EQ(server_->stop(), 0);
}

// The app secret reset while the bot runs: the platform cuts the stream
// and refuses the credentials, and the row shows error, not connected,
// with the platform's reason, at once; no further connection is tried.
TEST_F(DingtalkBotE2E, ARevokedSecretShowsErrorWithTheReasonAtOnce) {
  start_bot_server("dingtalk", {{"methods", nlohmann::json::object()}});
  auto ws = listen();
  auto enabled = enable_plugin("dingtalk", {{"client_id", "cid"}, {"client_secret", "cs"}});
  ASSERT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_live_socket()) << "no live Stream socket\n" << server_->err();
  const auto registrations = mock_->requests("POST", "/v1.0/gateway/connections/open").size();
  ASSERT_TRUE(mock_->control("revoke", nlohmann::json::object()).value("revoked", false));
  expect_ended_with(ws, "dingtalk",
                    "DingTalk refused the app credentials: 无效的clientId或者clientSecret "
                    "(code invalidClientIdOrSecret)");
  EXPECT_EQ(mock_->requests("POST", "/v1.0/gateway/connections/open").size(), registrations + 1);
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace e2e
