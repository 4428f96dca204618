#include "quro_mcp/tool_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace quro::mcp {

McpToolProxy::McpToolProxy(std::string name, std::string server_name, std::string tool_name,
                           std::string description, base::Json input_schema,
                           std::shared_ptr<const McpManager> manager, bool deferred)
    : name_(std::move(name)),
      server_name_(std::move(server_name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      manager_(std::move(manager)),
      deferred_(deferred) {}

base::Task<types::ToolResult> McpToolProxy::execute(base::Json input) const {
  auto output = co_await manager_->call_tool(server_name_, tool_name_, std::move(input));
  if (!output) {
    co_return types::ToolResult::error(fmt::format("MCP tool error: {}", output.error().message()));
  }
  co_return types::ToolResult{std::move(output->text), output->is_error};
}

std::string McpToolProxy::describe(const base::Json& input) const {
  return fmt::format("MCP {}/{}: {}", server_name_, tool_name_, base::dump_compact(input));
}

std::string mcp_tool_registered_name(const std::string& server, const std::string& tool,
                                     const std::vector<std::string>& registered_names,
                                     std::size_t servers_offering) {
  const bool taken =
      std::find(registered_names.begin(), registered_names.end(), tool) != registered_names.end();
  if (taken || servers_offering > 1) return fmt::format("mcp__{}_{}", server, tool);
  return tool;
}

void register_mcp_tools(tools::ToolRegistry& registry, std::shared_ptr<const McpManager> manager,
                        const std::vector<std::string>& registered_names,
                        const McpServerConfigs& servers) {
  const auto tools = manager->all_tools();
  if (tools.empty()) return;

  std::map<std::string_view, std::set<std::string_view>> offered_by;
  for (const auto& entry : tools) offered_by[entry.tool.name].insert(entry.server);

  for (const auto& entry : tools) {
    auto config = servers.find(entry.server);
    const bool deferred = config == servers.end() || config->second.deferred.value_or(true);
    registry.register_tool(std::make_shared<McpToolProxy>(
        mcp_tool_registered_name(entry.server, entry.tool.name, registered_names,
                                 offered_by[entry.tool.name].size()),
        entry.server, entry.tool.name, entry.tool.description.value_or(""), entry.tool.input_schema,
        manager, deferred));
  }
}

}  // namespace quro::mcp
