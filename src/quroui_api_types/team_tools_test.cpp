#include "quroui_api_types/team_tools.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_value_outcome;

const ToolDescriptor& listener_tool(const std::vector<ToolDescriptor>& tools,
                                    std::string_view name) {
  for (const auto& t : tools) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  return tools.front();
}

TEST(TeamToolCatalogue, ListenerCatalogueOrderAndSchemas) {
  const auto tools = all_tool_descriptors();
  ASSERT_EQ(tools.size(), 10u);
  EXPECT_EQ(tools.front().name, "team_send_message");
  EXPECT_EQ(tools.back().name, "team_list_models");
  EXPECT_EQ(base::dump_compact(listener_tool(tools, "team_members").input_schema),
            R"({"properties":{},"type":"object"})");
  EXPECT_EQ(base::dump_compact(listener_tool(tools, "team_task_list").input_schema),
            R"({"properties":{},"type":"object"})");
  const auto& models = listener_tool(tools, "team_list_models").input_schema;
  EXPECT_TRUE(models["properties"].contains("agent_type"));
  EXPECT_FALSE(models.contains("required"));
  EXPECT_EQ(base::dump_compact(listener_tool(tools, "team_describe_assistant").input_schema["required"]),
            R"(["custom_agent_id"])");
  EXPECT_EQ(base::dump_compact(listener_tool(tools, "team_send_message").input_schema["required"]),
            R"(["to","message"])");
  EXPECT_EQ(base::dump_compact(listener_tool(tools, "team_task_create").input_schema["properties"]["blocked_by"]),
            R"({"description":"Task IDs this task depends on","items":{"type":"string"},"type":"array"})");
}

TEST(TeamToolCatalogue, LongDescriptionsAreSharedAndExact) {
  EXPECT_EQ(kSpawnAgentDescription.size(), 1176u);
  EXPECT_EQ(kListModelsDescription.size(), 392u);
  EXPECT_EQ(kDescribeAssistantDescription.size(), 473u);
  EXPECT_EQ(kSpawnAgentDescription.back(), '.');
  const auto listener = all_tool_descriptors();
  EXPECT_EQ(listener_tool(listener, "team_spawn_agent").description, kSpawnAgentDescription);
  const auto* stdio = find_stdio_tool(team_stdio_tools(), "team_spawn_agent");
  ASSERT_NE(stdio, nullptr);
  EXPECT_EQ(stdio->descriptor.description, kSpawnAgentDescription);
  EXPECT_EQ(find_stdio_tool(guide_stdio_tools(), "team_spawn_agent")->descriptor.description,
            "Create a new teammate agent to join the team. Leader only.");
}

TEST(TeamToolCatalogue, InputRecordsReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_value_outcome<SpawnAgentInput>, R"({"name":"Ada"})", "<ok>"},
      {read_value_outcome<SpawnAgentInput>, R"({"Name":"Ada"})", "missing field `name`"},
      {read_value_outcome<TaskCreateInput>, R"({"subject":"x","blocked_by":"t1"})",
       "invalid type: string \"t1\", expected a sequence"},
      {read_value_outcome<TaskCreateInput>, R"({"subject":"x","owner":null})", "<ok>"},
      {read_value_outcome<SendMessageInput>, R"({"to":"*","message":"hi","priority":3})", "<ok>"},
      {read_value_outcome<RenameAgentInput>, R"({"slot_id":null,"new_name":"B"})",
       "invalid type: null, expected a string"},
      {read_value_outcome<TaskUpdateInput>, R"("abc")",
       "invalid type: string \"abc\", expected struct TaskUpdateInput"},
      {read_value_outcome<TaskCreateInput>, R"(["x"])",
       "invalid length 1, expected struct TaskCreateInput with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(StdioToolCatalogue, GeneratedSchemas) {
  const auto& team = team_stdio_tools();
  EXPECT_EQ(base::dump_compact(find_stdio_tool(team, "team_rename_agent")->descriptor.input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("properties":{"new_name":{"description":"New display name.","type":"string"},)"
            R"("slot_id":{"description":"Agent slot_id to rename.","type":"string"}},)"
            R"("required":["slot_id","new_name"],"title":"RenameAgentParams","type":"object"})");
  EXPECT_EQ(base::dump_compact(find_stdio_tool(team, "team_list_models")->descriptor.input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("properties":{"agent_type":{"default":null,"description":"Agent type/backend to )"
            R"(query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when omitted.",)"
            R"("type":["string","null"]}},"title":"ListModelsParams","type":"object"})");
  EXPECT_EQ(
      base::dump_compact(
          find_stdio_tool(team, "team_task_create")->descriptor.input_schema["properties"]["blocked_by"]),
      R"({"default":null,"description":"Task IDs this task depends on.",)"
      R"("items":{"type":"string"},"type":["array","null"]})");
  EXPECT_EQ(base::dump_compact(find_stdio_tool(team, "team_members")->descriptor.input_schema),
            R"({"properties":{},"type":"object"})");
  const auto& guide = guide_stdio_tools();
  const auto& models = find_stdio_tool(guide, "team_list_models")->descriptor.input_schema;
  EXPECT_EQ(models["title"], "TeamListModelsParams");
  EXPECT_FALSE(models.contains("required"));
  EXPECT_EQ(find_stdio_tool(guide, "quro_list_models")->descriptor.input_schema["title"],
            "ListModelsParams");
}

TEST(StdioToolCatalogue, SortedListings) {
  auto names = [](const base::Json& listing) {
    std::vector<std::string> out;
    for (const auto& t : listing["tools"]) out.push_back(t["name"]);
    return out;
  };
  EXPECT_EQ(names(sorted_tool_listing(team_stdio_tools())),
            (std::vector<std::string>{"team_describe_assistant", "team_list_models",
                                      "team_members", "team_rename_agent", "team_send_message",
                                      "team_shutdown_agent", "team_spawn_agent",
                                      "team_task_create", "team_task_list", "team_task_update"}));
  const auto guide = names(sorted_tool_listing(guide_stdio_tools()));
  ASSERT_EQ(guide.size(), 12u);
  EXPECT_EQ(guide.front(), "quro_create_team");
  EXPECT_EQ(guide[1], "quro_list_models");
  EXPECT_EQ(guide.back(), "team_task_update");
  const auto entry = sorted_tool_listing(guide_stdio_tools())["tools"][0];
  EXPECT_EQ(entry.size(), 3u);  // name, description, inputSchema and nothing else
  EXPECT_TRUE(entry.contains("inputSchema"));
}

TEST(StdioToolCatalogue, ArgumentsForwardedWithEveryKey) {
  struct Case {
    const std::vector<StdioTool>* tools;
    const char* tool;
    const char* arguments;
    const char* forwarded;  // or the reader's message
  };
  const Case cases[] = {
      {&guide_stdio_tools(), "quro_list_models", "{}", R"({"agent_type":null})"},
      {&guide_stdio_tools(), "team_members", R"({"x":1})", "{}"},
      {&team_stdio_tools(), "team_task_create", R"({"subject":"s","blocked_by":null})",
       R"({"blocked_by":null,"description":null,"owner":null,"subject":"s"})"},
      {&team_stdio_tools(), "team_spawn_agent", R"({"name":"A","team_id":"t"})",
       R"({"agent_type":null,"backend":null,"custom_agent_id":null,"model":null,"name":"A","role":null})"},
      {&guide_stdio_tools(), "team_spawn_agent", R"({"name":"A","backend":"b","role":"r"})",
       R"({"agent_type":null,"custom_agent_id":null,"model":null,"name":"A"})"},
      {&team_stdio_tools(), "team_rename_agent", R"({"slot_id":"s"})", "missing field `new_name`"},
      {&team_stdio_tools(), "team_task_update", R"({"task_id":"t","blocked_by":[1]})",
       "invalid type: integer `1`, expected a string"},
      {&guide_stdio_tools(), "quro_create_team", "null", "missing field `summary`"},
  };
  for (const auto& c : cases) {
    const auto* tool = find_stdio_tool(*c.tools, c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    auto read = tool->read(base::Json::parse(c.arguments));
    EXPECT_EQ(read ? base::dump_compact(*read) : read.error(), c.forwarded) << c.tool;
  }
}

}  // namespace
}  // namespace quroui::api_types
