#include "quroui_api_types/team_tools.h"

#include <algorithm>
#include <utility>

#include "base/json_schema.h"

namespace quroui::api_types {

const std::string_view kSpawnAgentDescription =
    "Create a new teammate agent to join the team.\n"
    "\n"
    "Use this only when one of the following is true:\n"
    "- The user explicitly approved the proposed teammate lineup in a previous message\n"
    "- The user explicitly instructed you to create a specific teammate immediately\n"
    "\n"
    "Before calling this tool in the normal planning flow:\n"
    "- Start with one short sentence explaining why additional teammates would help\n"
    "- Tell the user which teammate(s) you recommend\n"
    "- Present the proposal as a table with: name, responsibility, recommended agent "
    "type/backend, and recommended model\n"
    "- Include each teammate's responsibility, recommended agent type/backend, and model\n"
    "- Ask whether to create them as proposed or change any names, responsibilities, or agent "
    "types\n"
    "- In that approval question, remind the user that they can later ask you to replace or "
    "adjust any teammate if the lineup is not working well\n"
    "- Do NOT call this tool in that same turn; wait for explicit approval in a later user "
    "message\n"
    "\n"
    "When calling this tool, provide the model parameter if a specific model was recommended "
    "and approved.\n"
    "\n"
    "The new agent will be created and added to the team. You can then assign tasks and send "
    "messages to it.";

const std::string_view kListModelsDescription =
    "Query available models for team agent types. Returns the real-time model list that "
    "matches the frontend model selector.\n"
    "\n"
    "Use this to:\n"
    "- Check what models are available before spawning an agent with a specific model\n"
    "- See all available agent types and their models at once\n"
    "- Verify a model ID is valid for a given agent type\n"
    "\n"
    "Pass agent_type to query a specific backend, or omit it to see all.";

const std::string_view kDescribeAssistantDescription =
    "Get detailed information about a preset assistant before spawning it as a teammate.\n"
    "\n"
    "Returns the preset's full description, enabled skills, and example tasks so you can\n"
    "judge whether it fits the user's request. Use this when two or more presets look\n"
    "relevant from the one-line catalog in your system prompt.\n"
    "\n"
    "Only works on preset assistants listed in \"Available Preset Assistants for Spawning\".\n"
    "After confirming a match, call team_spawn_agent with the same custom_agent_id.";

namespace {

constexpr std::string_view kTeamToolSendMessageText =
    "Send a message to a teammate or broadcast to all (to=\"*\").";
constexpr std::string_view kTeamToolTaskCreateText = "Create a new task on the team task board.";
constexpr std::string_view kTeamToolTaskUpdateText =
    "Update an existing task on the team task board.";
constexpr std::string_view kTeamToolTaskListText = "List all tasks on the team task board.";
constexpr std::string_view kTeamToolMembersText =
    "List all team members with their roles and current status.";
constexpr std::string_view kTeamToolRenameText = "Rename a team member.";
constexpr std::string_view kTeamToolTeamShutdownText =
    "Initiate shutdown of a teammate (Lead only). Sends a shutdown_request to the target agent.";

// ---------------------------------------------------------------------------
// The listener's schemas: {"properties", "required"?, "type"}.

struct ListenerProperty {
  std::string_view name;
  std::string_view description;
  bool list = false;
};

base::Json listener_schema(std::initializer_list<ListenerProperty> properties,
                           std::initializer_list<std::string_view> required) {
  base::Json props = base::Json::object();
  for (const auto& p : properties) {
    base::Json one = {{"type", p.list ? "array" : "string"},
                      {"description", std::string(p.description)}};
    if (p.list) one["items"] = {{"type", "string"}};
    props[std::string(p.name)] = std::move(one);
  }
  base::Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (required.size() > 0) {
    base::Json names = base::Json::array();
    for (auto r : required) names.push_back(std::string(r));
    schema["required"] = std::move(names);
  }
  return schema;
}

}  // namespace

base::Json tool_listing_entry(const ToolDescriptor& tool) {
  return {
      {"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
}

std::vector<ToolDescriptor> all_tool_descriptors() {
  auto tool = [](std::string_view name, std::string_view description, base::Json schema) {
    return ToolDescriptor{std::string(name), std::string(description), std::move(schema)};
  };
  std::vector<ToolDescriptor> out;
  out.reserve(10);
  out.push_back(tool("team_send_message", kTeamToolSendMessageText,
                     listener_schema({{"to", "Target agent slot_id or \"*\" for broadcast"},
                                      {"message", "Message content"}},
                                     {"to", "message"})));
  out.push_back(tool(
      "team_spawn_agent", kSpawnAgentDescription,
      listener_schema(
          {{"name", "Agent display name"},
           {"agent_type",
            "Agent type/backend to use (e.g. \"claude\", \"codex\", \"codebuddy\", \"gemini\"). "
            "Query team_list_models first to see available options."},
           {"model",
            "Specific model ID to use (e.g. \"claude-sonnet-4\"). Must be a valid model for the "
            "chosen agent_type. Query team_list_models to see available models."},
           {"custom_agent_id",
            "Preset assistant ID to spawn (from the Available Preset Assistants catalog). When "
            "set, agent_type is derived from the preset's backend."},
           {"backend", "Legacy alias for agent_type. Prefer agent_type."},
           {"role", "Agent role (default: 'teammate')"}},
          {"name"})));
  out.push_back(tool("team_task_create", kTeamToolTaskCreateText,
                     listener_schema({{"subject", "Task subject"},
                                      {"description", "Task description"},
                                      {"owner", "Owning agent slotId"},
                                      {"blocked_by", "Task IDs this task depends on", true}},
                                     {"subject"})));
  out.push_back(
      tool("team_task_update", kTeamToolTaskUpdateText,
           listener_schema({{"task_id", "Task ID to update"},
                            {"status", "New status: pending, in_progress, completed, deleted"},
                            {"description", "New description"},
                            {"owner", "New owning agent slotId"},
                            {"blocked_by", "New dependency list", true}},
                           {"task_id"})));
  out.push_back(tool("team_task_list", kTeamToolTaskListText, listener_schema({}, {})));
  out.push_back(tool("team_members", kTeamToolMembersText, listener_schema({}, {})));
  out.push_back(tool(
      "team_rename_agent", kTeamToolRenameText,
      listener_schema({{"slot_id", "Agent slot_id to rename"}, {"new_name", "New display name"}},
                      {"slot_id", "new_name"})));
  out.push_back(tool("team_shutdown_agent", kTeamToolTeamShutdownText,
                     listener_schema({{"slot_id", "Agent slot_id to shut down"},
                                      {"reason", "Reason for shutdown"}},
                                     {"slot_id"})));
  out.push_back(tool(
      "team_describe_assistant", kDescribeAssistantDescription,
      listener_schema({{"custom_agent_id",
                        "The preset assistant ID from the \"Available Preset Assistants\" catalog "
                        "(e.g., \"word-creator\")."},
                       {"locale",
                        "Locale like \"zh-CN\" or \"en-US\". Defaults to the user's current UI "
                        "language when omitted."}},
                      {"custom_agent_id"})));
  out.push_back(tool("team_list_models", kListModelsDescription,
                     listener_schema({{"agent_type",
                                       "Agent type/backend to query (e.g. \"gemini\", \"claude\", "
                                       "\"codex\"). Shows all when omitted."}},
                                     {})));
  return out;
}

// ---------------------------------------------------------------------------
// The helpers' parameter records. Optional fields are written as null when
// absent: the helpers forward every key.

namespace stdio_params {

using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

template <class R, class M>
constexpr auto nullable(std::string_view key, std::optional<M> R::*member) {
  return base::optional(key, member, base::kNullIfAbsent);
}

struct SendMessageParams {
  std::string to;
  std::string message;
};
constexpr auto json_record(base::Tag<SendMessageParams>) {
  using R = SendMessageParams;
  return base::record<R>("SendMessageParams", base::field("to", &R::to),
                         base::field("message", &R::message));
}

// The team helper's six fields.
struct SpawnAgentParams {
  std::string name;
  OptText agent_type, model, custom_agent_id, backend, role;
};
constexpr auto json_record(base::Tag<SpawnAgentParams>) {
  using R = SpawnAgentParams;
  return base::record<R>("SpawnAgentParams", base::field("name", &R::name),
                         nullable("agent_type", &R::agent_type), nullable("model", &R::model),
                         nullable("custom_agent_id", &R::custom_agent_id),
                         nullable("backend", &R::backend), nullable("role", &R::role));
}

// The guide's four, in its own order.
struct GuideSpawnAgentParams {
  std::string name;
  OptText agent_type, custom_agent_id, model;
};
constexpr auto json_record(base::Tag<GuideSpawnAgentParams>) {
  using R = GuideSpawnAgentParams;
  return base::record<R>(
      "SpawnAgentParams", base::field("name", &R::name), nullable("agent_type", &R::agent_type),
      nullable("custom_agent_id", &R::custom_agent_id), nullable("model", &R::model));
}

struct TaskCreateParams {
  std::string subject;
  OptText description, owner;
  OptList blocked_by;
};
constexpr auto json_record(base::Tag<TaskCreateParams>) {
  using R = TaskCreateParams;
  return base::record<R>("TaskCreateParams", base::field("subject", &R::subject),
                         nullable("description", &R::description), nullable("owner", &R::owner),
                         nullable("blocked_by", &R::blocked_by));
}

struct TaskUpdateParams {
  std::string task_id;
  OptText status, description, owner;
  OptList blocked_by;
};
constexpr auto json_record(base::Tag<TaskUpdateParams>) {
  using R = TaskUpdateParams;
  return base::record<R>("TaskUpdateParams", base::field("task_id", &R::task_id),
                         nullable("status", &R::status), nullable("description", &R::description),
                         nullable("owner", &R::owner), nullable("blocked_by", &R::blocked_by));
}

struct RenameAgentParams {
  std::string slot_id;
  std::string new_name;
};
constexpr auto json_record(base::Tag<RenameAgentParams>) {
  using R = RenameAgentParams;
  return base::record<R>("RenameAgentParams", base::field("slot_id", &R::slot_id),
                         base::field("new_name", &R::new_name));
}

struct ShutdownAgentParams {
  std::string slot_id;
  OptText reason;
};
constexpr auto json_record(base::Tag<ShutdownAgentParams>) {
  using R = ShutdownAgentParams;
  return base::record<R>("ShutdownAgentParams", base::field("slot_id", &R::slot_id),
                         nullable("reason", &R::reason));
}

struct ListModelsParams {
  OptText agent_type;
};
constexpr auto json_record(base::Tag<ListModelsParams>) {
  using R = ListModelsParams;
  return base::record<R>("ListModelsParams", nullable("agent_type", &R::agent_type));
}

struct TeamListModelsParams {
  OptText agent_type;
};
constexpr auto json_record(base::Tag<TeamListModelsParams>) {
  using R = TeamListModelsParams;
  return base::record<R>("TeamListModelsParams", nullable("agent_type", &R::agent_type));
}

struct DescribeAssistantParams {
  std::string custom_agent_id;
  OptText locale;
};
constexpr auto json_record(base::Tag<DescribeAssistantParams>) {
  using R = DescribeAssistantParams;
  return base::record<R>("DescribeAssistantParams",
                         base::field("custom_agent_id", &R::custom_agent_id),
                         nullable("locale", &R::locale));
}

struct CreateTeamParams {
  std::string summary;
  OptText name, workspace;
};
constexpr auto json_record(base::Tag<CreateTeamParams>) {
  using R = CreateTeamParams;
  return base::record<R>("CreateTeamParams", base::field("summary", &R::summary),
                         nullable("name", &R::name), nullable("workspace", &R::workspace));
}

}  // namespace stdio_params

namespace {

// A tool whose arguments are read into R and forwarded as R writes them.
template <class R>
StdioTool stdio_record_tool(std::string_view name, std::string_view description,
                            const std::vector<std::string_view>& field_descriptions) {
  return StdioTool{
      ToolDescriptor{std::string(name), std::string(description),
                     base::record_schema<R>(field_descriptions)},
      [](const base::Json& arguments) -> std::expected<base::Json, std::string> {
        auto record = base::read_value<R>(arguments.is_null() ? base::Json::object() : arguments);
        if (!record) return std::unexpected(std::move(record.error().message));
        return base::to_value(*record);
      }};
}

// A tool without parameters: any arguments are ignored and {} is forwarded.
StdioTool stdio_bare_tool(std::string_view name, std::string_view description) {
  return StdioTool{
      ToolDescriptor{std::string(name), std::string(description),
                     base::Json{{"type", "object"}, {"properties", base::Json::object()}}},
      [](const base::Json&) -> std::expected<base::Json, std::string> {
        return base::Json::object();
      }};
}

constexpr std::string_view kStdioLocaleText =
    "Locale for the description (e.g. \"en\", \"zh\"). Default when omitted.";
constexpr std::string_view kStdioAgentTypeText =
    "AI backend type: \"claude\" or \"codex\". Default when omitted.";
constexpr std::string_view kStdioListModelsField =
    "Agent type/backend to query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when "
    "omitted.";

std::vector<StdioTool> build_team_stdio_tools() {
  using namespace stdio_params;
  std::vector<StdioTool> t;
  t.push_back(stdio_record_tool<SendMessageParams>(
      "team_send_message", kTeamToolSendMessageText,
      {"Target agent slot_id or \"*\" for broadcast.", "Message content."}));
  t.push_back(stdio_record_tool<SpawnAgentParams>(
      "team_spawn_agent", kSpawnAgentDescription,
      {"Agent display name.", kStdioAgentTypeText, "Model override for the new agent.",
       "Preset assistant identifier.", "Legacy backend field (prefer agent_type).",
       "Agent role (default: \"teammate\")."}));
  t.push_back(stdio_record_tool<TaskCreateParams>(
      "team_task_create", kTeamToolTaskCreateText,
      {"Task subject.", "Task description.", "Owning agent slot_id.",
       "Task IDs this task depends on."}));
  t.push_back(stdio_record_tool<TaskUpdateParams>(
      "team_task_update", kTeamToolTaskUpdateText,
      {"Task ID to update.", "New status: pending, in_progress, completed, deleted.",
       "New description.", "New owning agent slot_id.", "New dependency list."}));
  t.push_back(stdio_bare_tool("team_task_list", kTeamToolTaskListText));
  t.push_back(stdio_bare_tool("team_members", kTeamToolMembersText));
  t.push_back(stdio_record_tool<RenameAgentParams>(
      "team_rename_agent", kTeamToolRenameText, {"Agent slot_id to rename.", "New display name."}));
  t.push_back(stdio_record_tool<ShutdownAgentParams>(
      "team_shutdown_agent", kTeamToolTeamShutdownText,
      {"Agent slot_id to shut down.", "Reason for shutdown."}));
  t.push_back(stdio_record_tool<ListModelsParams>("team_list_models", kListModelsDescription,
                                                  {kStdioListModelsField}));
  t.push_back(stdio_record_tool<DescribeAssistantParams>(
      "team_describe_assistant", kDescribeAssistantDescription,
      {"The preset assistant ID from the \"Available Preset Assistants\" catalog.",
       kStdioLocaleText}));
  return t;
}

std::vector<StdioTool> build_guide_stdio_tools() {
  using namespace stdio_params;
  std::vector<StdioTool> t;
  t.push_back(stdio_record_tool<CreateTeamParams>(
      "quro_create_team",
      "Create a multi-agent Team. Only call after user explicitly confirms team configuration.",
      {"Task summary or initial instruction to send to the team leader agent.",
       "Optional team name. When omitted the first few words of summary are used.",
       "Absolute path to the project workspace directory."}));
  t.push_back(stdio_record_tool<ListModelsParams>(
      "quro_list_models",
      "Query available models for team agent types. Pass agent_type to filter, or omit to see "
      "all.",
      {kStdioListModelsField}));
  t.push_back(stdio_record_tool<SendMessageParams>(
      "team_send_message", kTeamToolSendMessageText,
      {"Target teammate name, or \"*\" to broadcast to all.", "Message content to send."}));
  t.push_back(stdio_record_tool<GuideSpawnAgentParams>(
      "team_spawn_agent", "Create a new teammate agent to join the team. Leader only.",
      {"Name for the new teammate agent.", kStdioAgentTypeText, "Preset assistant identifier.",
       "Model override for the new agent."}));
  t.push_back(stdio_record_tool<TaskCreateParams>(
      "team_task_create", kTeamToolTaskCreateText,
      {"Short task title.", "Detailed task description.", "Teammate name assigned as owner.",
       "Task IDs that must complete before this task can start."}));
  t.push_back(stdio_record_tool<TaskUpdateParams>(
      "team_task_update", kTeamToolTaskUpdateText,
      {"ID of the task to update.", "New status: pending, in_progress, completed, or deleted.",
       "Updated task description.", "New owner teammate name.",
       "Updated list of blocking task IDs."}));
  t.push_back(stdio_bare_tool("team_task_list", kTeamToolTaskListText));
  t.push_back(stdio_bare_tool("team_members", kTeamToolMembersText));
  t.push_back(stdio_record_tool<RenameAgentParams>(
      "team_rename_agent", kTeamToolRenameText,
      {"Slot ID of the team member to rename.", "New display name."}));
  t.push_back(stdio_record_tool<ShutdownAgentParams>(
      "team_shutdown_agent", "Initiate graceful shutdown of a teammate. Leader only.",
      {"Slot ID of the teammate to shut down.", "Optional reason for shutdown."}));
  t.push_back(stdio_record_tool<TeamListModelsParams>(
      "team_list_models", "Query available models for team agent types.",
      {"Agent type to filter models (e.g. \"claude\", \"codex\"). Shows all when omitted."}));
  t.push_back(stdio_record_tool<DescribeAssistantParams>(
      "team_describe_assistant",
      "Get detailed information about a preset assistant before spawning.",
      {"Preset assistant identifier to look up.", kStdioLocaleText}));
  return t;
}

}  // namespace

const std::vector<StdioTool>& team_stdio_tools() {
  static const std::vector<StdioTool> tools = build_team_stdio_tools();
  return tools;
}

const std::vector<StdioTool>& guide_stdio_tools() {
  static const std::vector<StdioTool> tools = build_guide_stdio_tools();
  return tools;
}

const StdioTool* find_stdio_tool(const std::vector<StdioTool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.descriptor.name == name) return &t;
  }
  return nullptr;
}

base::Json sorted_tool_listing(const std::vector<StdioTool>& tools) {
  std::vector<const StdioTool*> order;
  order.reserve(tools.size());
  for (const auto& t : tools) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const StdioTool* a, const StdioTool* b) {
    return a->descriptor.name < b->descriptor.name;
  });
  base::Json list = base::Json::array();
  for (const auto* t : order) list.push_back(tool_listing_entry(t->descriptor));
  return {{"tools", std::move(list)}};
}

}  // namespace quroui::api_types
