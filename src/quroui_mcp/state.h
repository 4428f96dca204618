// The state of the /api/mcp routes, copied into every request: the
// services hold shared handles only, so a copy adds references.
#pragma once

#include "quroui_mcp/connection_test.h"
#include "quroui_mcp/oauth.h"
#include "quroui_mcp/service.h"
#include "quroui_mcp/sync_service.h"

namespace quroui::mcp {

struct McpRouterState {
  // The catalogue (the /api/mcp/servers routes).
  McpConfigService config_service;
  // The agent tools' own configurations (/api/mcp/agent-configs).
  McpSyncService sync_service;
  // POST /api/mcp/test-connection.
  McpConnectionTestService connection_test;
  // OAuth login to remote servers (/api/mcp/oauth/...).
  McpOAuthService oauth_service;
};

}  // namespace quroui::mcp
