// How an agent's MCP bridge (the backend's own executable run with the
// `mcp-team-stdio` or `mcp-guide-stdio` command) reaches the team or the
// guide MCP server on 127.0.0.1.
//
// Both are read from an already parsed JSON value (a conversation's `extra`):
// every key is required, `port` is a whole number from 0 to 65535 and every
// other field a string; null is refused; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace quroui::api_types {

// A team member's bridge: stored under `team_mcp_stdio_config` in the slot
// conversation's `extra`. The agent factory runs `binary_path` with the
// `mcp-team-stdio` command as the stdio server "quroui-team", passing `port`,
// `token` and `slot_id` in TEAM_MCP_PORT, TEAM_MCP_TOKEN and
// TEAM_AGENT_SLOT_ID.
struct TeamMcpStdioConfig {
  std::string team_id;
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  std::string binary_path;

  friend bool operator==(const TeamMcpStdioConfig&, const TeamMcpStdioConfig&) = default;
};
constexpr auto json_record(base::Tag<TeamMcpStdioConfig>) {
  using R = TeamMcpStdioConfig;
  return base::record<R>("TeamMcpStdioConfig", base::field("team_id", &R::team_id),
                         base::field("port", &R::port), base::field("token", &R::token),
                         base::field("slot_id", &R::slot_id),
                         base::field("binary_path", &R::binary_path));
}

// The guide server's bridge, which lets a solo conversation create a team:
// read from `guide_mcp_config`; the agent factory runs `binary_path` with the
// `mcp-guide-stdio` command as "quroui-team-guide", passing `port` in
// QURO_MCP_PORT and, in QURO_MCP_TOKEN, the conversation's own credential
// derived from `token` (common::guide_conversation_token), never `token`
// itself. Never written as JSON.
struct GuideMcpConfig {
  std::uint16_t port = 0;
  std::string token;
  std::string binary_path;

  friend bool operator==(const GuideMcpConfig&, const GuideMcpConfig&) = default;
};
constexpr auto json_record(base::Tag<GuideMcpConfig>) {
  using R = GuideMcpConfig;
  return base::record<R>("GuideMcpConfig", base::field("port", &R::port),
                         base::field("token", &R::token),
                         base::field("binary_path", &R::binary_path));
}

}  // namespace quroui::api_types
