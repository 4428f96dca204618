#include "quroui_ai_agent/factory/acp_assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_ai_agent/capability/team_guide_prompt.h"

namespace quroui::ai_agent {
namespace acp_assembler_test {

using Transport = acp::McpServer::Transport;

acp::EnvVariable var(std::string name, std::string value) {
  return acp::EnvVariable{std::move(name), std::move(value), std::nullopt};
}

acp::McpServer stdio(std::string name, std::string command, std::vector<std::string> args,
                     std::vector<acp::EnvVariable> env) {
  acp::McpServer server;
  server.transport = Transport::Stdio;
  server.stdio = acp::McpServerStdio{std::move(name), std::move(command), std::move(args),
                                     std::move(env), std::nullopt};
  return server;
}

acp::McpServer http(std::string name) {
  acp::McpServer server;
  server.transport = Transport::Http;
  server.remote = acp::McpServerRemote{std::move(name), "http://127.0.0.1:9/mcp", {}, std::nullopt};
  return server;
}

api_types::TeamMcpStdioConfig team_config() {
  return api_types::TeamMcpStdioConfig{.team_id = "team-1",
                                       .port = 41001,
                                       .token = "team-token",
                                       .slot_id = "slot-7",
                                       .binary_path = "/opt/pellix/pellixcore"};
}

api_types::GuideMcpConfig guide_config() {
  return api_types::GuideMcpConfig{
      .port = 42002, .token = "guide-token", .binary_path = "/opt/pellix/pellixcore"};
}

const acp::McpServer kTeamBridge =
    stdio("quroui-team", "/opt/pellix/pellixcore", {"mcp-team-stdio"},
          {var("TEAM_MCP_PORT", "41001"), var("TEAM_MCP_TOKEN", "team-token"),
           var("TEAM_AGENT_SLOT_ID", "slot-7")});

acp::McpServer guide_bridge(const std::string& backend, const std::string& user_id) {
  return stdio(
      "quroui-team-guide", "/opt/pellix/pellixcore", {"mcp-guide-stdio"},
      {var("QURO_MCP_PORT", "42002"),  // HMAC-SHA256("guide-token", "conv-9").
       var("QURO_MCP_TOKEN", "0660dc493ede9a841a3960a2417eecc0c1e8a5067ea1768a84ed04a7ab21626e"),
       var("QURO_MCP_BACKEND", backend), var("QURO_MCP_CONVERSATION_ID", "conv-9"),
       var("QURO_MCP_USER_ID", user_id)});
}

// Settings of a conversation in a team (`team`), offered the guide server
// (`guide`), or neither.
api_types::AcpBuildExtra extra_with(bool team, bool guide, std::optional<std::string> backend) {
  api_types::AcpBuildExtra extra;
  if (team) extra.team_mcp_stdio_config = team_config();
  if (guide) extra.guide_mcp_config = guide_config();
  extra.backend = std::move(backend);
  return extra;
}

TEST(ResolveMcpServersTest, PutsAtMostOneBridgeInFrontOfTheGivenServers) {
  struct Case {
    std::string what;
    bool team = false;
    bool guide = false;
    std::optional<std::string> backend;
    std::optional<std::string> user_id;
    std::optional<acp::McpServer> bridge;
  };
  const std::vector<Case> cases = {
      {"team wins over guide", true, true, "claude", "u1", kTeamBridge},
      {"team without backend", true, false, std::nullopt, std::nullopt, kTeamBridge},
      {"guide for claude", false, true, "claude", "u1", guide_bridge("claude", "u1")},
      {"guide for codebuddy", false, true, "codebuddy", "u1", guide_bridge("codebuddy", "u1")},
      {"guide without user id", false, true, "gemini", std::nullopt, guide_bridge("gemini", "")},
      {"guide for codex", false, true, "codex", "u2", guide_bridge("codex", "u2")},
      {"no guide for other backends", false, true, "qwen", "u1", std::nullopt},
      {"backends compare exactly", false, true, "Claude", "u1", std::nullopt},
      {"no guide without backend", false, true, std::nullopt, "u1", std::nullopt},
      {"solo without guide server", false, false, "claude", "u1", std::nullopt},
  };
  const std::vector<acp::McpServer> given = {
      http("docs"), stdio("files", "/usr/bin/files-mcp", {"--ro"}, {var("ROOT", "/w")})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto extra = extra_with(c.team, c.guide, c.backend);
    extra.user_id = c.user_id;

    std::vector<acp::McpServer> expected;
    if (c.bridge) expected.push_back(*c.bridge);
    expected.insert(expected.end(), given.begin(), given.end());
    EXPECT_EQ(resolve_mcp_servers(extra, "conv-9", given), expected);
    // Nothing to pass on: the bridge alone (or nothing).
    EXPECT_EQ(resolve_mcp_servers(extra, "conv-9", {}).size(), c.bridge ? 1u : 0u);
  }
}

TEST(AssembleAcpParamsTest, FillsTheRecordAndComposesTheBridgesAndInstructions) {
  api_types::AgentMetadata agent;
  agent.id = "2d23ff1c";
  agent.name = "Claude Code";
  agent.backend = "claude";
  const api_types::CommandSpec command{
      .program = "/usr/bin/node", .args = {"acp.js"}, .env = {{"A", "1"}}, .cwd = "/w"};
  PersistedSessionState persisted;
  persisted.current_mode_id = "plan";

  api_types::AcpBuildExtra extra;
  extra.backend = "claude";
  extra.preset_context = "  Be brief.\n";
  extra.guide_mcp_config = guide_config();
  extra.user_id = "u1";

  const auto params = assemble_acp_params("conv-9", "/w", true, agent, command, extra,
                                          {http("docs")}, persisted, "/data");
  EXPECT_EQ(params.conversation_id, "conv-9");
  EXPECT_EQ(params.workspace, "/w");
  EXPECT_TRUE(params.custom_workspace);
  EXPECT_EQ(base::to_value(params.agent), base::to_value(agent));
  EXPECT_EQ(params.command, command);
  EXPECT_EQ(base::to_value(params.extra), base::to_value(extra));
  EXPECT_EQ(params.mcp_servers,
            (std::vector<acp::McpServer>{guide_bridge("claude", "u1"), http("docs")}));
  EXPECT_EQ(params.preset_context, "Be brief.\n\n" + build_solo_team_guide_prompt("claude"));
  EXPECT_EQ(params.persisted_state, persisted);
  EXPECT_EQ(params.data_dir, std::filesystem::path("/data"));
  // The bridge the backend injected is the one the permission router trusts.
  EXPECT_TRUE(params.team_mcp_trust().trusts("quroui-team-guide"));
}

TEST(AssembleAcpParamsTest, PresetContextFollowsTheTeamAndTheBackend) {
  struct Case {
    std::string what;
    bool team = false;
    bool guide = false;
    std::optional<std::string> backend;
    std::optional<std::string> preset;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"team member: preset only", true, true, "claude", " Lead. ", "Lead."},
      {"team member without preset", true, false, "codex", std::nullopt, std::nullopt},
      {"solo other backend: trimmed preset", false, true, "qwen", "\tHi \n", "Hi"},
      {"guide text without the guide server", false, false, "claude", std::nullopt,
       build_solo_team_guide_prompt("claude")},
      {"blank preset", false, false, "codex", "   ", build_solo_team_guide_prompt("codex")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto extra = extra_with(c.team, c.guide, c.backend);
    extra.preset_context = c.preset;
    const auto params =
        assemble_acp_params("conv-9", "/w", false, {}, {}, extra, {}, std::nullopt, "/data");
    EXPECT_EQ(params.preset_context, c.expected);
  }
}

TEST(AssembleAcpParamsTest, NoServersGiveAnEmptyListInSessionNew) {
  api_types::AcpBuildExtra extra;
  extra.backend = "qwen";
  const auto params =
      assemble_acp_params("conv-9", "/w", false, {}, {}, extra, {}, std::nullopt, "/data");
  EXPECT_EQ(base::to_value(params.new_session_request()),
            (base::Json{{"cwd", "/w"}, {"mcpServers", base::Json::array()}}));
}

}  // namespace acp_assembler_test
}  // namespace quroui::ai_agent
