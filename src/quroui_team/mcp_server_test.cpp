#include "quroui_team/mcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "quroui_team/roster.h"
#include "quroui_team/roster_test_fixture.h"
#include "support/frame_client.h"

namespace quroui::team::mcp {
namespace {

using namespace std::chrono_literals;

// Answers each call with its arguments, or fails the tool "fail".
class RecordingTeamTools final : public ITeamMcpTools {
 public:
  base::Json list_tools() const override {
    return base::Json::array({{{"name", "team_members"},
                               {"description", "who is on the team"},
                               {"inputSchema", {{"type", "object"}}}}});
  }
  base::Task<std::expected<std::string, std::string>> call_tool(TeamToolCall call) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    if (call.tool == "fail") co_return std::unexpected(std::string("tool broke"));
    co_return base::dump_compact(call.arguments);
  }
  std::mutex mu;
  std::vector<TeamToolCall> calls;
};

class TeamMcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    start_server(60'000ms);
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void start_server(std::chrono::milliseconds frame_limit) {
    TeamMcpServerConfig config{.team_id = "team-1",
                               .slot_ids = {"lead", "mate"},
                               .roster = nullptr,
                               .broadcaster = nullptr,
                               .tools = tools_,
                               .http = nullptr,
                               .frame_time_limit = frame_limit};
    auto started =
        boost::asio::co_spawn(io_, TeamMcpServer::start(std::move(config)), boost::asio::use_future)
            .get();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = *started;
  }

  std::string token(std::string_view slot) { return server_->slot_token(slot).value_or(""); }

  std::string init_params(std::string_view slot, std::string_view tok) {
    return base::dump_compact(base::Json{{"slot_id", slot}, {"auth_token", tok}});
  }

  static base::Json json_of(const std::optional<std::string>& frame) {
    if (!frame) return nullptr;
    return base::parse_json(*frame).value().value;
  }

  // A connection authenticated as `slot`.
  std::unique_ptr<support::FrameClient> authenticated(std::string_view slot) {
    auto client = std::make_unique<support::FrameClient>(server_->tcp_port());
    auto answer = json_of(client->call(1, "initialize", init_params(slot, token(slot))));
    EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05") << answer.dump();
    return client;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<RecordingTeamTools> tools_ = std::make_shared<RecordingTeamTools>();
  std::shared_ptr<TeamMcpServer> server_;
};

TEST_F(TeamMcpServerTest, SlotsGetDistinctRandomTokens) {
  const std::string lead = token("lead");
  const std::string mate = token("mate");
  EXPECT_EQ(lead.size(), 32u);
  EXPECT_EQ(lead.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(lead, mate);
  EXPECT_NE(server_->tcp_port(), server_->http_port());
  EXPECT_TRUE(server_->authenticates("lead", lead));
  EXPECT_FALSE(server_->authenticates("mate", lead));
  EXPECT_FALSE(server_->authenticates("nobody", lead));
}

TEST_F(TeamMcpServerTest, WithoutAnHttpEndpointHttpConnectionsAreClosed) {
  support::FrameClient http(server_->http_port());
  ASSERT_TRUE(http.connected());
  EXPECT_TRUE(http.closed_within(30s));
  // The frame endpoint is unaffected.
  auto client = authenticated("lead");
  EXPECT_TRUE(json_of(client->call(2, "tools/list"))["result"].contains("tools"));
}

TEST_F(TeamMcpServerTest, InitializeNeedsTheTokenOfTheSlotItNames) {
  struct Case {
    std::string name;
    base::Json params;  // null: no params
    bool accepted;
  };
  const std::string lead = token("lead");
  const std::string mate = token("mate");
  const std::vector<Case> cases = {
      {"own token", {{"slot_id", "mate"}, {"auth_token", mate}}, true},
      {"camelCase aliases", {{"slotId", "lead"}, {"authToken", lead}}, true},
      {"another slot's token", {{"slot_id", "mate"}, {"auth_token", lead}}, false},
      {"no slot", {{"auth_token", lead}}, false},
      {"unknown slot", {{"slot_id", "ghost"}, {"auth_token", lead}}, false},
      {"no token", {{"slot_id", "lead"}}, false},
      {"no params", nullptr, false},
      {"token cut short", {{"slot_id", "lead"}, {"auth_token", lead.substr(0, 31)}}, false},
      {"a non-text auth_token hides authToken",
       {{"slot_id", "lead"}, {"auth_token", 42}, {"authToken", lead}},
       false},
      {"a non-text slot_id hides slotId",
       {{"slot_id", 7}, {"slotId", "lead"}, {"auth_token", lead}},
       false},
  };
  for (const auto& c : cases) {
    support::FrameClient client(server_->tcp_port());
    ASSERT_TRUE(client.connected());
    auto answer = json_of(client.call(5, "initialize", c.params.is_null() ? "" : c.params.dump()));
    EXPECT_EQ(answer["id"], 5) << c.name;
    if (c.accepted) {
      EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05") << c.name;
      EXPECT_EQ(answer["result"]["serverInfo"]["name"], "quroui-team-mcp") << c.name;
      continue;
    }
    EXPECT_EQ(answer["error"]["code"], -32600) << c.name;
    EXPECT_EQ(answer["error"]["message"], "Authentication failed: invalid auth_token") << c.name;
    EXPECT_FALSE(answer.contains("result")) << c.name;
    // The connection stays open, and the right pair still succeeds on it.
    auto retry = json_of(client.call(6, "initialize", init_params("lead", lead)));
    EXPECT_EQ(retry["result"]["protocolVersion"], "2024-11-05") << c.name;
  }
}

TEST_F(TeamMcpServerTest, ConnectionStateMachine) {
  support::FrameClient client(server_->tcp_port());
  // Anything but initialize first is refused, the connection kept.
  auto first = json_of(client.call(1, "tools/list"));
  EXPECT_EQ(first, base::Json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,)"
                                     R"("message":"Expected 'initialize' as first request"}})"));
  // A notification gets no byte back, before and after authentication.
  ASSERT_TRUE(client.send_json(R"({"jsonrpc":"2.0","method":"tools/list"})"));
  EXPECT_TRUE(client.silent_for(300ms));
  auto init = json_of(client.call(2, "initialize", init_params("mate", token("mate"))));
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  ASSERT_TRUE(client.send_json(R"({"jsonrpc":"2.0","id":null,"method":"initialize"})"));
  EXPECT_TRUE(client.silent_for(300ms));

  auto again = json_of(client.call(3, "initialize", init_params("mate", token("mate"))));
  EXPECT_EQ(again["error"]["code"], -32601);
  EXPECT_EQ(again["error"]["message"], "Unknown method: initialize");
  auto list = json_of(client.call(4, "tools/list"));
  EXPECT_EQ(list["result"]["tools"][0]["name"], "team_members");
  auto initialized = json_of(client.call(5, "notifications/initialized"));
  EXPECT_EQ(initialized["result"], base::Json::object());
  auto unknown = json_of(client.call(6, "Tools/List"));
  EXPECT_EQ(unknown["error"]["message"], "Unknown method: Tools/List");
}

TEST_F(TeamMcpServerTest, ToolCallsCarryTheCallerAndAnswerFailuresAsResults) {
  auto client = authenticated("mate");
  auto plain = json_of(client->call(10, "tools/call", R"({"name":"team_members"})"));
  EXPECT_EQ(plain["result"], base::Json::parse(R"({"content":[{"type":"text","text":"{}"}]})"));
  auto with_args =
      json_of(client->call(11, "tools/call", R"({"name":"x","arguments":{"to":"lead"}})"));
  EXPECT_EQ(with_args["result"]["content"][0]["text"], R"({"to":"lead"})");
  auto failed = json_of(client->call(12, "tools/call", R"({"name":"fail"})"));
  EXPECT_EQ(failed["result"], base::Json::parse(R"({"content":[{"type":"text","text":)"
                                                R"("tool broke"}],"isError":true})"));
  EXPECT_FALSE(failed.contains("error"));
  auto no_params = json_of(client->call(13, "tools/call"));
  EXPECT_EQ(no_params["error"], base::Json::parse(R"({"code":-32602,)"
                                                  R"("message":"Missing params for tools/call"})"));
  auto no_name = json_of(client->call(14, "tools/call", R"({"arguments":{}})"));
  EXPECT_EQ(no_name["error"]["message"], "Missing 'name' in tools/call params");

  std::lock_guard lock(tools_->mu);
  ASSERT_EQ(tools_->calls.size(), 3u);
  EXPECT_EQ(tools_->calls[0].caller_slot_id, "mate");
  EXPECT_EQ(tools_->calls[0].team_id, "team-1");
  EXPECT_EQ(tools_->calls[0].caller_role, TeammateRole::Teammate);
  EXPECT_EQ(tools_->calls[0].arguments, base::Json::object());
}

TEST_F(TeamMcpServerTest, UnreadableInputClosesWithoutAnAnswer) {
  std::vector<std::string> hostile = {
      support::FrameClient::header(20'000'000),
      support::FrameClient::header(10'485'761) + "{}",
      support::FrameClient::header(0),
      support::FrameClient::header(3) + "{{{",
  };
  const std::string string_id = R"({"jsonrpc":"2.0","id":"1","method":"initialize"})";
  hostile.push_back(support::FrameClient::header(static_cast<std::uint32_t>(string_id.size())) +
                    string_id);
  for (const auto& bytes : hostile) {
    support::FrameClient client(server_->tcp_port());
    ASSERT_TRUE(client.send_raw(bytes));
    EXPECT_TRUE(client.closed_within(30s)) << bytes.size();
  }
  // The server goes on serving others.
  auto client = authenticated("lead");
  EXPECT_TRUE(json_of(client->call(2, "tools/list"))["result"].contains("tools"));
}

TEST_F(TeamMcpServerTest, TokensFollowTheRoster) {
  const std::string old_mate = token("mate");
  auto kept = authenticated("mate");
  server_->revoke_slot_token("mate");
  support::FrameClient refused(server_->tcp_port());
  auto answer = json_of(refused.call(1, "initialize", init_params("mate", old_mate)));
  EXPECT_EQ(answer["error"]["code"], -32600);
  // A connection authenticated before stays so.
  EXPECT_TRUE(json_of(kept->call(2, "tools/list"))["result"].contains("tools"));

  auto fresh = server_->issue_slot_token("new-slot");
  ASSERT_TRUE(fresh.has_value());
  auto joined = authenticated("new-slot");
  EXPECT_TRUE(json_of(joined->call(3, "tools/list"))["result"].contains("tools"));
}

TEST_F(TeamMcpServerTest, StopClosesListenersAndOpenConnections) {
  auto open = authenticated("lead");
  auto unauthenticated = std::make_unique<support::FrameClient>(server_->tcp_port());
  const auto port = server_->tcp_port();
  ASSERT_TRUE(unauthenticated->connected());
  server_->stop();
  EXPECT_TRUE(open->closed_within(30s));
  EXPECT_TRUE(unauthenticated->closed_within(30s));
  // The listener is gone: a new connection is refused (or, if it raced the
  // close, closed at once).
  for (int i = 0; i < 50; ++i) {
    support::FrameClient late(port);
    if (!late.connected() || late.closed_within(200ms)) break;
  }
  support::FrameClient late(port);
  EXPECT_FALSE(late.connected());
  for (int i = 0; i < 100 && server_->open_connections() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 0u);
  server_->stop();  // harmless twice
}

TEST_F(TeamMcpServerTest, AnUnfinishedFrameEndsItsConnectionAnIdleOneStays) {
  server_.reset();
  start_server(300ms);
  support::FrameClient idle(server_->tcp_port());
  support::FrameClient half_header(server_->tcp_port());
  support::FrameClient half_payload(server_->tcp_port());
  ASSERT_TRUE(half_header.send_raw(std::string("\x00\x00", 2)));
  ASSERT_TRUE(half_payload.send_raw(support::FrameClient::header(100) + R"({"jsonrpc")"));
  EXPECT_TRUE(half_header.closed_within(30s));
  EXPECT_TRUE(half_payload.closed_within(30s));
  // Between frames a connection has no time limit, and a frame that keeps
  // within its limit is read whole.
  EXPECT_TRUE(idle.silent_for(600ms));
  const std::string init = base::dump_compact(
      base::Json{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params", {{"slot_id", "lead"}, {"auth_token", token("lead")}}}});
  ASSERT_TRUE(idle.send_raw(support::FrameClient::header(static_cast<std::uint32_t>(init.size()))));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(idle.send_raw(init));
  EXPECT_EQ(json_of(idle.read_frame(30s))["result"]["protocolVersion"], "2024-11-05");
}

}  // namespace
}  // namespace quroui::team::mcp

namespace quroui::team::mcp {
namespace {

// The server over a real roster: the caller's role is read from it, and the
// start announces the TCP port.
class TeamMcpServerRosterTest : public testing::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    roster_ = std::shared_ptr<TeammateManager>(make_manager(trio()));
    io_thread_ = std::thread([this] { io_.run(); });
    TeamMcpServerConfig config{.team_id = "t1",
                               .slot_ids = {"s1", "s2", "ghost"},
                               .roster = roster_,
                               .broadcaster = bus_,
                               .tools = tools_,
                               .http = nullptr};
    auto started =
        boost::asio::co_spawn(io_, TeamMcpServer::start(std::move(config)), boost::asio::use_future)
            .get();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    io_thread_.join();
    RosterTest::TearDown();
  }

  TeammateRole role_of_call(const std::string& slot) {
    support::FrameClient client(server_->tcp_port());
    const std::string params = base::dump_compact(
        base::Json{{"slot_id", slot}, {"auth_token", server_->slot_token(slot).value_or("")}});
    EXPECT_TRUE(client.call(1, "initialize", params));
    EXPECT_TRUE(client.call(2, "tools/call", R"({"name":"team_members"})"));
    std::lock_guard lock(tools_->mu);
    return tools_->calls.back().caller_role;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  std::shared_ptr<TeammateManager> roster_;
  std::shared_ptr<RecordingTeamTools> tools_ = std::make_shared<RecordingTeamTools>();
  std::shared_ptr<TeamMcpServer> server_;
};

TEST_F(TeamMcpServerRosterTest, CallerRoleComesFromTheRoster) {
  EXPECT_EQ(role_of_call("s1"), TeammateRole::Lead);
  EXPECT_EQ(role_of_call("s2"), TeammateRole::Teammate);
  // A slot with a token but no roster entry calls as a teammate.
  EXPECT_EQ(role_of_call("ghost"), TeammateRole::Teammate);
}

TEST_F(TeamMcpServerRosterTest, StartAnnouncesTheTcpPortWithoutTheToken) {
  const auto events = bus_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "team.mcpStatus");
  EXPECT_EQ(events[0].data["phase"], "tcp_ready");
  EXPECT_EQ(events[0].data["port"], server_->tcp_port());
  EXPECT_EQ(events[0].data["team_id"], "t1");
  const std::string text = events[0].data.dump();
  for (const char* slot : {"s1", "s2", "ghost"}) {
    EXPECT_EQ(text.find(server_->slot_token(slot).value()), std::string::npos);
  }
}

}  // namespace
}  // namespace quroui::team::mcp
