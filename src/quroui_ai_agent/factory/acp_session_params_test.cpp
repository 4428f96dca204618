#include "quroui_ai_agent/factory/acp_session_params.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quroui::ai_agent {
namespace acp_session_params_test {

acp::McpServer stdio_server(std::string name) {
  acp::McpServer server;
  server.transport = acp::McpServer::Transport::Stdio;
  server.stdio = acp::McpServerStdio{std::move(name),
                                     "/usr/bin/bridge",
                                     {"serve"},
                                     {acp::EnvVariable{"PORT", "9000", std::nullopt}},
                                     std::nullopt};
  return server;
}

acp::McpServer remote_server(acp::McpServer::Transport transport, std::string name) {
  acp::McpServer server;
  server.transport = transport;
  server.remote = acp::McpServerRemote{std::move(name), "http://127.0.0.1:7/mcp", {}, std::nullopt};
  return server;
}

AcpSessionParams params_with(std::vector<acp::McpServer> servers) {
  AcpSessionParams params;
  params.conversation_id = "conv-1";
  params.workspace = "/home/u/ws";
  params.mcp_servers = std::move(servers);
  return params;
}

TEST(AcpSessionParams, NewSessionRequestCopiesWorkspaceAndServers) {
  const auto params = params_with(
      {stdio_server("quroui-team"), remote_server(acp::McpServer::Transport::Http, "docs")});
  const auto request = params.new_session_request();
  EXPECT_EQ(request.cwd, "/home/u/ws");
  EXPECT_EQ(request.mcp_servers, params.mcp_servers);
  EXPECT_FALSE(request.meta);

  // No servers at all still writes the member, as an empty list.
  const auto bare = params_with({}).new_session_request();
  const base::Json written = base::to_value(bare);
  EXPECT_EQ(written, (base::Json{{"cwd", "/home/u/ws"}, {"mcpServers", base::Json::array()}}));
}

TEST(AcpSessionParams, LoadSessionRequestNamesTheSession) {
  const auto params = params_with({remote_server(acp::McpServer::Transport::Sse, "events")});
  const auto request = params.load_session_request("sess-42");
  EXPECT_EQ(request.session_id, "sess-42");
  EXPECT_EQ(request.cwd, "/home/u/ws");
  EXPECT_EQ(request.mcp_servers, params.mcp_servers);
  EXPECT_FALSE(request.meta);
}

TEST(AcpSessionParams, PreludeSettings) {
  AcpSessionParams params;
  params.preset_context = "Be brief.";
  params.extra.skills = {"pdf", "xlsx"};
  params.custom_workspace = true;
  params.agent.native_skills_dirs = std::vector<std::string>{".claude/skills"};
  auto settings = params.prelude_settings();
  EXPECT_EQ(settings.preset_context, "Be brief.");
  EXPECT_EQ(settings.skill_names, (std::vector<std::string>{"pdf", "xlsx"}));
  EXPECT_TRUE(settings.native_skills_dirs);
  EXPECT_TRUE(settings.custom_workspace);

  // An empty directory list names no directory.
  params.agent.native_skills_dirs = std::vector<std::string>{};
  params.custom_workspace = false;
  params.preset_context.reset();
  settings = params.prelude_settings();
  EXPECT_FALSE(settings.preset_context);
  EXPECT_FALSE(settings.native_skills_dirs);
  EXPECT_FALSE(settings.custom_workspace);
}

TEST(AcpSessionParams, TeamMcpTrustTable) {
  using Transport = acp::McpServer::Transport;
  const std::string team(kTeamMcpServerName);
  const std::string guide(kGuideMcpServerName);
  struct Case {
    const char* name;
    bool team_config, guide_config;
    std::vector<acp::McpServer> servers;
    bool trusts_team, trusts_guide;
  };
  const Case cases[] = {
      {"team bridge", true, false, {stdio_server(team), stdio_server("user")}, true, false},
      {"team wins over guide", true, true, {stdio_server(team), stdio_server(guide)}, true, false},
      {"guide bridge", false, true, {stdio_server(guide)}, false, true},
      {"guide not offered to this backend", false, true, {stdio_server("user")}, false, false},
      {"no bridge configured",
       false,
       false,
       {stdio_server(team), stdio_server(guide)},
       false,
       false},
      {"shadowed by a stdio server",
       true,
       false,
       {stdio_server(team), stdio_server(team)},
       false,
       false},
      {"shadowed by an http server",
       true,
       false,
       {stdio_server(team), remote_server(Transport::Http, team)},
       false,
       false},
      {"shadowed by an sse server",
       false,
       true,
       {stdio_server(guide), remote_server(Transport::Sse, guide)},
       false,
       false},
      {"other names do not shadow",
       true,
       false,
       {stdio_server(team), remote_server(Transport::Http, "quroui-team2"),
        remote_server(Transport::Sse, "Quroui-Team")},
       true,
       false},
  };
  for (const auto& c : cases) {
    auto params = params_with(c.servers);
    if (c.team_config) params.extra.team_mcp_stdio_config = api_types::TeamMcpStdioConfig{};
    if (c.guide_config) params.extra.guide_mcp_config = api_types::GuideMcpConfig{};
    const auto trust = params.team_mcp_trust();
    EXPECT_EQ(trust.trusts(team), c.trusts_team) << c.name;
    EXPECT_EQ(trust.trusts(guide), c.trusts_guide) << c.name;
    EXPECT_FALSE(trust.trusts("user")) << c.name;
  }
}

}  // namespace acp_session_params_test
}  // namespace quroui::ai_agent
