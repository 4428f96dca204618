// The state of the /api/mcp routes, copied into every request: the
// services hold shared handles only, so a copy adds references.
#pragma once

#include "quroui_mcp/connection_test.h"
#include "quroui_mcp/service.h"

namespace quroui::mcp {

struct McpRouterState {
  // The catalogue (the /api/mcp/servers routes).
  McpConfigService config_service;
  // POST /api/mcp/test-connection.
  McpConnectionTestService connection_test;
};

}  // namespace quroui::mcp
