// The scripted ACP agent started the way C++ tests start it: from the
// helper's argument vector and environment, its answers read from stdout
// and what it read checked through the helper's log readers.
#include "support/scripted_agent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quroui::testkit {
namespace {

using Json = nlohmann::json;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

TEST(ScriptedAgentTest, AnswersAsScriptedAndLogsWhatItRead) {
  if (auto reason = scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  TempDir dir("scripted_agent_test");
  // The agent keeps running after stdin's end, so the prompt's steps decide
  // when it exits, whatever order the end and the requests are seen in.
  ScriptedAgent agent(dir.path(), Json::parse(R"({
    "ignore_stdin_close": true,
    "on_start": [{"step": "stderr", "text": "ready\n"}],
    "methods": {"session/prompt": [
      {"step": "updates", "updates": [{"sessionUpdate": "agent_message_chunk",
                                       "content": {"type": "text", "text": "hi"}}]},
      {"step": "error", "code": -32001, "message": "quota", "data": {"retry_ms": 5}},
      {"step": "exit", "code": 7}]}})"));
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
  {
    std::ofstream input(dir / "input.jsonl");
    input
        << "not json\n"
        << initialize << "\n"
        << R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})"
        << "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"sess-1","prompt":[]}})"
        << "\n";
  }
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" < \"$0\"",
                                   (dir / "input.jsonl").string()};
  for (auto& arg : agent.argv()) argv.push_back(arg);
  const auto run = run_process(argv, std::chrono::seconds(30), {.env = agent.env()});

  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.err, "ready\n");
  const auto out = json_lines(run.out);
  ASSERT_EQ(out.size(), 5u) << run.out;
  EXPECT_EQ(out[0]["error"]["code"], -32700);  // the SDK's answer to "not json"
  EXPECT_EQ(out[1]["result"]["protocolVersion"], 1);
  EXPECT_EQ(out[2]["result"], Json::parse(R"({"sessionId":"sess-1"})"));
  EXPECT_EQ(out[3]["params"], Json::parse(R"({"sessionId":"sess-1","update":{
      "sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})"));
  EXPECT_EQ(out[4], Json::parse(R"({"jsonrpc":"2.0","id":2,
      "error":{"code":-32001,"message":"quota","data":{"retry_ms":5}}})"));

  ASSERT_EQ(agent.received_lines().size(), 4u);
  EXPECT_EQ(agent.received_lines()[0], "not json");
  EXPECT_EQ(agent.received_lines()[1], initialize);
  ASSERT_EQ(agent.received("initialize").size(), 1u);
  EXPECT_EQ(agent.received("initialize")[0]["params"]["clientCapabilities"], Json::object());
  EXPECT_EQ(agent.received("session/prompt").size(), 1u);
  EXPECT_TRUE(agent.received("session/cancel").empty());
  ASSERT_EQ(agent.events("exit").size(), 1u);
  EXPECT_EQ(agent.events("exit")[0]["code"], 7);
  EXPECT_TRUE(agent.events("exception").empty());
}

// The readers over a log as the agent writes it: the prompts' text blocks
// joined, other blocks and lines that are not JSON left out, and the MCP
// servers of each session/new (null without any).
TEST(ScriptedAgentTest, ReadsPromptTextsAndTheSessionsMcpServers) {
  TempDir dir("scripted_agent_test");
  ScriptedAgent agent(dir.path(), Json::object());
  const Json guide = Json::parse(
      R"({"name":"team-guide","command":"/bin/guide","args":["--team","t1"],"env":[]})");
  const std::vector<Json> lines = {
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "session/new"},
       {"params", {{"cwd", "/w"}, {"mcpServers", Json::array({guide})}}}},
      {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"}, {"params", {{"cwd", "/w"}}}},
      {{"jsonrpc", "2.0"},
       {"id", 3},
       {"method", "session/prompt"},
       {"params",
        {{"sessionId", "sess-1"},
         {"prompt", Json::array({{{"type", "text"}, {"text", team_header("T")}},
                                 {{"type", "resource_link"}, {"uri", "file:///a"}, {"name", "a"}},
                                 {{"type", "text"}, {"text", "sys\n\nbody"}}})}}}},
      {{"jsonrpc", "2.0"},
       {"id", 4},
       {"method", "session/prompt"},
       {"params", {{"sessionId", "sess-1"}, {"prompt", Json::array()}}}},
  };
  {
    std::ofstream log(agent.log_path());
    log << Json{{"t", 0}, {"event", "recv"}, {"line", "not json"}}.dump() << "\n";
    for (const auto& line : lines)
      log << Json{{"t", 1}, {"event", "recv"}, {"line", line.dump()}}.dump() << "\n";
  }
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"Team: \"T\"\n\nsys\n\nbody", ""}));
  ASSERT_EQ(agent.session_mcp_servers().size(), 2u);
  EXPECT_EQ(agent.session_mcp_servers()[0], Json::array({guide}));
  EXPECT_TRUE(agent.session_mcp_servers()[1].is_null());
  EXPECT_EQ(agent.session_mcp_server_names(),
            (std::vector<std::vector<std::string>>{{"team-guide"}, {}}));

  const std::string first = agent.prompt_texts()[0];
  EXPECT_EQ(team_payload_after(first, team_header("T") + "sys"), "body");
  EXPECT_EQ(team_payload_after(first, team_header("U") + "sys"), std::nullopt);
  EXPECT_EQ(team_payload_after("sys\nbody", "sys"), std::nullopt);
}

TEST(ScriptedAgentTest, RefusesAMalformedScript) {
  if (auto reason = scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  TempDir dir("scripted_agent_test");
  ScriptedAgent agent(dir.path(), Json::parse(R"({"methods": {"initialize": {"cals": []}}})"));
  const auto run = run_process(agent.argv(), std::chrono::seconds(30), {.env = agent.env()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(R"(methods.initialize: unknown field "cals")"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace quroui::testkit
