// The guide tool server through the real binary: a solo conversation of the
// scripted agent (run as the built-in `gemini`) calls the guide's tools
// through the `mcp-guide-stdio` bridge the server started it with, and the
// server's POST /tool is reached directly, as any local process could, with
// the port and credential that agent was given.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using nlohmann::json;
using quroui::testkit::http_request;
using quroui::testkit::HttpHeaders;

constexpr const char* kNineWordSummary = "Plan and build the quarterly billing export for finance";

// How the agent of a conversation was told to reach the guide: the env of
// the "quroui-team-guide" entry of its session/new.
struct GuideStart {
  std::uint16_t port = 0;
  std::string credential;
  std::string conversation_id;
  json entry;
};

std::optional<GuideStart> guide_start_of(const json& servers) {
  for (const auto& server : servers) {
    if (server.value("name", "") != "quroui-team-guide") continue;
    std::map<std::string, std::string> env;
    for (const auto& var : server.value("env", json::array())) {
      env[var.value("name", "")] = var.value("value", "");
    }
    return GuideStart{.port = static_cast<std::uint16_t>(std::stoi(env["QURO_MCP_PORT"])),
                      .credential = env["QURO_MCP_TOKEN"],
                      .conversation_id = env["QURO_MCP_CONVERSATION_ID"],
                      .entry = server};
  }
  return std::nullopt;
}

// The text of an SDK CallToolResult.
std::string tool_text(const json& result) {
  const json content = result.value("content", json::array());
  if (!content.is_array() || content.empty()) return {};
  return content[0].value("text", "");
}

class GuideMcpTest : public ChatFixture {
 protected:
  // The server, with the scripted `gemini` whose every prompt runs `steps`
  // and then ends its turn.
  void start_with_gemini(json steps = json::array()) {
    steps.push_back({{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}});
    gemini_ = &script_agent("gemini", {{"methods", {{"session/prompt", {{"default", steps}}}}}});
    start();
  }

  // A solo `gemini` conversation that has had one whole turn, so that its
  // agent runs and was told how to reach the guide.
  std::string solo_after_a_turn(WsClient& ws, std::vector<WsEvent>* seen = nullptr) {
    const std::string id = create_conversation({{"backend", "gemini"}});
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(send_text(id, "go").status, 202);
    bool completed = false;
    auto events = read_turn(ws, id, std::chrono::seconds(60), &completed);
    EXPECT_TRUE(completed) << "the turn never ended";
    if (seen) *seen = std::move(events);
    return id;
  }

  // The guide entry conversation `id`'s agent was started with.
  GuideStart guide_of(const std::string& id) {
    for (const auto& servers : gemini_->session_mcp_servers()) {
      auto start = guide_start_of(servers);
      if (start && start->conversation_id == id) return *start;
    }
    ADD_FAILURE() << "the agent of " << id << " was not given the guide";
    return GuideStart{};
  }

  static quroui::testkit::HttpResult post_tool(std::uint16_t port,
                                               std::optional<std::string> authorization,
                                               const json& body) {
    HttpHeaders headers = {{"Content-Type", "application/json"}};
    if (authorization) headers.emplace_back("Authorization", *authorization);
    return http_request(port, "POST", "/tool", headers, body.dump());
  }

  std::string teams_of_conversation(const std::string& conversation_id) {
    return sql(
        "SELECT count(*) FROM teams WHERE EXISTS (SELECT 1 FROM json_each(teams.agents) "
        "WHERE json_extract(value, '$.conversation_id') = " +
        sqlite::sql_text(conversation_id) + ");");
  }

  quroui::testkit::ScriptedAgent* gemini_ = nullptr;
};

TEST_F(GuideMcpTest, ASoloConversationCreatesItsTeamThroughItsBridgeOnce) {
  const json create = {{"step", "mcp_call"},
                       {"server", "quroui-team-guide"},
                       {"tool", "quro_create_team"},
                       {"arguments", {{"summary", kNineWordSummary}}}};
  start_with_gemini(json::array({create, create}));
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  std::vector<WsEvent> events;
  const std::string id = solo_after_a_turn(ws, &events);
  ASSERT_FALSE(HasFatalFailure());

  const auto results = gemini_->events("mcp_result");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) ASSERT_TRUE(r.contains("result")) << r.dump();
  const json first = json::parse(tool_text(results[0]["result"]), nullptr, false);
  ASSERT_TRUE(first.is_object()) << results[0].dump();
  EXPECT_EQ(first.value("status", ""), "team_created") << first.dump();
  const std::string team_id = first.value("teamId", "");
  ASSERT_FALSE(team_id.empty());
  EXPECT_EQ(first.value("route", ""), "/team/" + team_id);
  EXPECT_EQ(first.value("name", ""), "Plan and build the quarterly");
  EXPECT_TRUE(
      first.value("next_step", "").ends_with(std::string("Task summary: ") + kNineWordSummary));
  // The bridge reports the guide's refusal as a remote tool error; the
  // guide's own answer to that conversation says why.
  EXPECT_EQ(results[1]["result"].value("isError", false), true) << results[1].dump();
  EXPECT_EQ(results[1]["result"].value("structuredContent", json::object()).value("code", ""),
            "MCP_TOOL_REMOTE_ERROR")
      << results[1].dump();
  const GuideStart me = guide_of(id);
  const auto again = post_tool(me.port, "Bearer " + me.credential,
                               {{"tool", "quro_create_team"},
                                {"args", {{"summary", kNineWordSummary}}},
                                {"conversation_id", id}});
  EXPECT_EQ(again.body,
            R"({"error":"This conversation already belongs to a team. Cannot create another )"
            R"(team from here."})");

  // The team as the UI reads it: led by this conversation, owned by its user.
  const json team = success_data(call("GET", "/api/teams/" + team_id));
  EXPECT_EQ(team.value("name", ""), "Plan and build the quarterly");
  ASSERT_EQ(team["agents"].size(), 1u) << team.dump();
  EXPECT_EQ(team["agents"][0].value("name", ""), "Leader");
  EXPECT_EQ(team["agents"][0].value("role", ""), "lead");
  EXPECT_EQ(team["agents"][0].value("conversation_id", ""), id);
  EXPECT_EQ(sql("SELECT user_id FROM teams WHERE id = " + sqlite::sql_text(team_id) + ";"),
            "system_default_user");
  EXPECT_EQ(teams_of_conversation(id), "1");
  const auto created = named(events, "team.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("team_id", ""), team_id);

  const json status = body_of(call("GET", "/api/system/guide-mcp"));
  EXPECT_EQ(status.value("running", false), true) << status.dump();
  EXPECT_EQ(status.value("port", 0), me.port);
}

TEST_F(GuideMcpTest, ToolCallsNeedTheNamedConversationsOwnCredential) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const std::string mine = solo_after_a_turn(ws);
  const std::string other = solo_after_a_turn(ws);
  ASSERT_FALSE(HasFatalFailure());
  const GuideStart me = guide_of(mine);
  const GuideStart them = guide_of(other);
  ASSERT_EQ(me.conversation_id, mine);
  ASSERT_NE(me.credential, them.credential);
  ASSERT_EQ(me.port, them.port);

  const json list = {
      {"tool", "quro_list_models"}, {"args", json::object()}, {"conversation_id", mine}};
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    json body;
  } refused[] = {
      {"no Authorization", std::nullopt, list},
      {"a lower-case scheme with nothing after it", "bearer ", list},
      {"the scheme with an empty credential", "Bearer ", list},
      {"another conversation's credential for mine", "Bearer " + them.credential, list},
      {"my credential naming another conversation",
       "Bearer " + me.credential,
       {{"tool", "quro_list_models"}, {"conversation_id", other}}},
      {"my credential without a conversation",
       "Bearer " + me.credential,
       {{"tool", "quro_list_models"}}},
      {"my credential, lower-case scheme", "bearer " + me.credential, list},
  };
  for (const auto& c : refused) {
    const auto r = post_tool(me.port, c.authorization, c.body);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})") << c.name;
  }
  // Nothing was created for either conversation by the refused calls.
  EXPECT_EQ(teams_of_conversation(mine), "0");

  const auto ok = post_tool(me.port, "Bearer " + me.credential, list);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("connection"), "close");
  const json listing = json::parse(json::parse(ok.body).value("result", ""), nullptr, false);
  ASSERT_TRUE(listing.is_object()) << ok.body;
  int gemini = 0;
  for (const auto& entry : listing["agent_types"]) gemini += entry.value("type", "") == "gemini";
  EXPECT_EQ(gemini, 1) << ok.body;

  const auto unknown = post_tool(me.port, "Bearer " + me.credential,
                                 {{"tool", "quro_create_team_x"}, {"conversation_id", mine}});
  EXPECT_EQ(unknown.body, R"({"error":"Unknown tool: quro_create_team_x"})");
  const auto solo_team_tool = post_tool(me.port, "Bearer " + me.credential,
                                        {{"tool", "team_members"}, {"conversation_id", mine}});
  EXPECT_EQ(solo_team_tool.body,
            R"({"error":"No active team for this conversation. Create a team first with )"
            R"(quro_create_team."})");
  const auto get = http_request(me.port, "GET", "/tool");
  EXPECT_EQ(get.status, 405);
  const auto not_json =
      http_request(me.port, "POST", "/tool", {{"Content-Type", "text/plain"}}, list.dump());
  EXPECT_EQ(not_json.status, 415);
}

TEST_F(GuideMcpTest, ConcurrentCreationsForOneConversationMakeOneTeam) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const std::string id = solo_after_a_turn(ws);
  ASSERT_FALSE(HasFatalFailure());
  const GuideStart me = guide_of(id);
  const json create = {{"tool", "quro_create_team"},
                       {"args", {{"summary", kNineWordSummary}}},
                       {"conversation_id", id},
                       {"backend", "claude"},
                       // Never the owner: the team is the conversation's user's.
                       {"user_id", "intruder"}};
  constexpr int kCallers = 2;
  std::vector<quroui::testkit::HttpResult> answers(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back(
          [&, i] { answers[i] = post_tool(me.port, "Bearer " + me.credential, create); });
    }
  }
  int created = 0, refused = 0;
  std::string team_id;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    const json body = json::parse(a.body);
    if (body.value("status", "") == "team_created") {
      ++created;
      team_id = body.value("teamId", "");
    } else if (body.value("error", "") ==
               "This conversation already belongs to a team. Cannot create another team from "
               "here.") {
      ++refused;
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(teams_of_conversation(id), "1");
  EXPECT_EQ(sql("SELECT user_id FROM teams WHERE id = " + sqlite::sql_text(team_id) + ";"),
            "system_default_user");

  // The team has no run yet: a run-scoped tool gets the handoff, a
  // read-only one is forwarded to the team.
  const auto send = post_tool(me.port, "Bearer " + me.credential,
                              {{"tool", "team_send_message"},
                               {"args", {{"to", "Leader"}, {"message", "hi"}}},
                               {"conversation_id", id}});
  EXPECT_EQ(send.body,
            R"({"error":"Team was created, but no TeamRun is active yet. Open the team chat )"
            R"(and continue from there."})");
  const auto members = post_tool(me.port, "Bearer " + me.credential,
                                 {{"tool", "team_members"}, {"conversation_id", id}});
  const json members_body = json::parse(members.body);
  EXPECT_NE(members_body.value("result", "").find("Leader"), std::string::npos) << members.body;
}

// The guide bridge as an agent's SDK client sees it, against the live
// server with the credential one agent was given.
TEST_F(GuideMcpTest, TheGuideBridgeListsTwelveToolsAndReachesTheLiveServer) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const std::string id = solo_after_a_turn(ws);
  ASSERT_FALSE(HasFatalFailure());
  const GuideStart me = guide_of(id);
  json env = json::object();
  for (const auto& var : me.entry.value("env", json::array())) {
    env[var.value("name", "")] = var.value("value", "");
  }
  const json entry = {{"command", me.entry.value("command", "")},
                      {"args", me.entry.value("args", json::array())},
                      {"env", env}};
  const json calls = json::array({{{"name", "quro_list_models"}, {"arguments", json::object()}}});
  auto run = quroui::testkit::run_process(
      {"env", "MCP_SDK_ROOT=" + quroui::testkit::acp_sdk_root().string(), "node",
       (std::filesystem::path(QUROUI_SOURCE_DIR) / "tests" / "mcp_client" / "call_tools.mjs")
           .string(),
       entry.dump(), calls.dump()},
      std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.err;
  const json out = json::parse(run.out);
  ASSERT_EQ(out["tools"].size(), 12u) << run.out;
  EXPECT_EQ(out["tools"][0], "quro_create_team");
  const json& result = out["calls"][0]["result"];
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  const json listing = json::parse(tool_text(result), nullptr, false);
  ASSERT_TRUE(listing.is_object()) << result.dump();
  int gemini = 0;
  for (const auto& type : listing["agent_types"]) gemini += type.value("type", "") == "gemini";
  EXPECT_EQ(gemini, 1) << result.dump();
}

}  // namespace
}  // namespace e2e
