#include "quroui_common/mcp_capabilities.h"

#include <string_view>

namespace quroui::common {
namespace {

bool mcp_flag(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

AcpMcpCapabilities parse_acp_mcp_capabilities(const base::Json& capabilities) {
  if (!capabilities.is_object()) return {};
  for (std::string_view key : {"mcp_capabilities", "mcpCapabilities", "mcp"}) {
    auto it = capabilities.find(key);
    if (it == capabilities.end()) continue;
    // The first key present decides even when its value is unusable, so an
    // agent that reports a null MCP object is not granted a later key's
    // transports.
    AcpMcpCapabilities out;
    out.http = mcp_flag(*it, "http");
    out.sse = mcp_flag(*it, "sse");
    out.stdio = mcp_flag(*it, "stdio") || out.http || out.sse;
    return out;
  }
  return {};
}

}  // namespace quroui::common
