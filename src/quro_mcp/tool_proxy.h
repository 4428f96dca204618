// The tools of connected MCP servers as engine tools: one McpToolProxy per
// (server, tool), forwarding each call to its server with "tools/call".
//
//   auto manager = co_await McpManager::connect_all(config.mcp.servers);
//   register_mcp_tools(registry, manager, registry.tool_names(), config.mcp.servers);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_mcp/manager.h"
#include "quro_tools/registry.h"
#include "quro_tools/tool.h"
#include "quro_types/types.h"

namespace quro::mcp {

class McpToolProxy final : public tools::Tool {
 public:
  // `name` is the registered name; `tool_name` the tool's own name on
  // `server_name`, sent in every call.
  McpToolProxy(std::string name, std::string server_name, std::string tool_name,
               std::string description, base::Json input_schema,
               std::shared_ptr<const McpManager> manager, bool deferred);

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  base::Json input_schema() const override { return input_schema_; }
  // Never: an MCP call does not run beside another call of the same message.
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  // The answer's text; a failed call is "MCP tool error: <message>" marked as
  // an error, and an answer the server marked `isError` keeps its text and
  // is marked as an error too.
  base::Task<types::ToolResult> execute(base::Json input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Mcp; }
  bool is_deferred() const override { return deferred_; }
  // "MCP <server>/<tool>: <input as compact JSON>".
  std::string describe(const base::Json& input) const override;

  const std::string& server_name() const { return server_name_; }
  const std::string& tool_name() const { return tool_name_; }

 private:
  std::string name_;
  std::string server_name_;
  std::string tool_name_;
  std::string description_;
  base::Json input_schema_;
  std::shared_ptr<const McpManager> manager_;
  bool deferred_;
};

// The name a server's tool is registered under: its own name, unless that
// name is already registered (`registered_names`, the built-in tools) or
// offered by `servers_offering` > 1 connected servers; then
// "mcp__<server>_<tool>".
std::string mcp_tool_registered_name(const std::string& server, const std::string& tool,
                                     const std::vector<std::string>& registered_names,
                                     std::size_t servers_offering);

// Registers one proxy per tool of every connected server of `manager`, in
// `McpManager::all_tools` order. `registered_names` are the registry's names
// before any MCP tool; `servers` the configured entries, whose `deferred`
// (unset, or no entry: deferred) each proxy takes.
void register_mcp_tools(tools::ToolRegistry& registry, std::shared_ptr<const McpManager> manager,
                        const std::vector<std::string>& registered_names,
                        const McpServerConfigs& servers);

}  // namespace quro::mcp
