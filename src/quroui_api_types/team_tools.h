// The team tools as agents see them: the argument records, the catalogue the
// team MCP listener publishes (`all_tool_descriptors`), and the two
// catalogues of the stdio MCP helpers that agents start (`mcp-team-stdio`
// with the ten team tools, `mcp-guide-stdio` with the two guide tools and
// its own copy of the ten).
//
// The descriptions are instructions to the model behind the agent: their
// wording, line breaks included, is behaviour, and the long ones are shared
// by every catalogue that carries them.
//
// Argument records follow the reading rules of base/record.h: exact key
// names, unknown keys ignored, a null optional field read as absent, a
// required null refused with an invalid-type message. Written back (what a
// helper forwards), every optional field is present, null when absent.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::api_types {

// The long descriptions of team_spawn_agent, team_list_models and
// team_describe_assistant.
extern const std::string_view kSpawnAgentDescription;
extern const std::string_view kListModelsDescription;
extern const std::string_view kDescribeAssistantDescription;

// One tool of a catalogue.
struct ToolDescriptor {
  std::string name;
  std::string description;
  base::Json input_schema;  // a JSON Schema object
};

// {"name", "description", "inputSchema"}, as listings write a tool.
base::Json tool_listing_entry(const ToolDescriptor& tool);

// ---------------------------------------------------------------------------
// The team listener's records and catalogue.

struct SendMessageInput {
  std::string to;
  std::string message;
};
constexpr auto json_record(base::Tag<SendMessageInput>) {
  using R = SendMessageInput;
  return base::record<R>("SendMessageInput", base::field("to", &R::to),
                         base::field("message", &R::message));
}

struct SpawnAgentInput {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> backend;
  std::optional<std::string> agent_type;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> model;
};
constexpr auto json_record(base::Tag<SpawnAgentInput>) {
  using R = SpawnAgentInput;
  return base::record<R>(
      "SpawnAgentInput", base::field("name", &R::name), base::optional("role", &R::role),
      base::optional("backend", &R::backend), base::optional("agent_type", &R::agent_type),
      base::optional("custom_agent_id", &R::custom_agent_id), base::optional("model", &R::model));
}

struct TaskCreateInput {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
constexpr auto json_record(base::Tag<TaskCreateInput>) {
  using R = TaskCreateInput;
  return base::record<R>("TaskCreateInput", base::field("subject", &R::subject),
                         base::optional("description", &R::description),
                         base::optional("owner", &R::owner),
                         base::optional("blocked_by", &R::blocked_by));
}

struct TaskUpdateInput {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
constexpr auto json_record(base::Tag<TaskUpdateInput>) {
  using R = TaskUpdateInput;
  return base::record<R>(
      "TaskUpdateInput", base::field("task_id", &R::task_id), base::optional("status", &R::status),
      base::optional("description", &R::description), base::optional("owner", &R::owner),
      base::optional("blocked_by", &R::blocked_by));
}

struct RenameAgentInput {
  std::string slot_id;
  std::string new_name;
};
constexpr auto json_record(base::Tag<RenameAgentInput>) {
  using R = RenameAgentInput;
  return base::record<R>("RenameAgentInput", base::field("slot_id", &R::slot_id),
                         base::field("new_name", &R::new_name));
}

struct ShutdownAgentInput {
  std::string slot_id;
  std::optional<std::string> reason;
};
constexpr auto json_record(base::Tag<ShutdownAgentInput>) {
  using R = ShutdownAgentInput;
  return base::record<R>("ShutdownAgentInput", base::field("slot_id", &R::slot_id),
                         base::optional("reason", &R::reason));
}

// The ten team tools of the team listener, in catalogue order (a new list on
// every call). Schemas are plain {"type", "properties"[, "required"]}.
std::vector<ToolDescriptor> all_tool_descriptors();

// ---------------------------------------------------------------------------
// The stdio helpers' catalogues.

// One published tool of a helper: its descriptor and the reader of its
// arguments, which gives the arguments object to forward (every field of
// the record, absent optional ones as null; {} for a tool without a record)
// or the reader's message.
struct StdioTool {
  ToolDescriptor descriptor;
  std::function<std::expected<base::Json, std::string>(const base::Json& arguments)> read;
};

// The ten tools of `mcp-team-stdio` and the twelve of `mcp-guide-stdio`, in
// registration order. Built once per process (schemas included) and shared.
const std::vector<StdioTool>& team_stdio_tools();
const std::vector<StdioTool>& guide_stdio_tools();

// The named tool of a catalogue, or null.
const StdioTool* find_stdio_tool(const std::vector<StdioTool>& tools, std::string_view name);

// {"tools": [...]} with the catalogue sorted by name (ascending bytes).
base::Json sorted_tool_listing(const std::vector<StdioTool>& tools);

}  // namespace quroui::api_types
