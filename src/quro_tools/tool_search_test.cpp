#include "quro_tools/tool_search.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quro::tools {
namespace {

using base::Json;

types::ToolDef search_def(std::string name, std::string description, bool deferred,
                          Json schema = Json::object()) {
  return {std::move(name), std::move(description), std::move(schema), deferred};
}

TEST(ToolSearchTool, Identity) {
  ToolSearchTool tool({});
  EXPECT_EQ(tool.name(), "ToolSearch");
  EXPECT_EQ(tool.category(), types::ToolCategory::Info);
  EXPECT_TRUE(tool.is_concurrency_safe(Json::object()));
  EXPECT_EQ(tool.max_result_size(), 50000u);
  EXPECT_EQ(tool.description().size(), 96u);
  EXPECT_EQ(tool.description().find('\n'), std::string::npos);
  EXPECT_EQ(tool.describe({{"query", "x"}}), R"(ToolSearch: {"query":"x"})");
  EXPECT_EQ(tool.describe(Json()), "ToolSearch: null");
  EXPECT_EQ(tool.input_schema().dump(),
            R"j({"properties":{"query":{"description":"Tool name or keyword to search for",)j"
            R"j("type":"string"}},"required":["query"],"type":"object"})j");
}

TEST(ToolSearchTool, Searches) {
  const Json spawn_schema = {{"properties", {{"task", {{"type", "string"}}}}}, {"type", "object"}};
  ToolSearchTool tool({
      search_def("Read", "Reads a spawn of files", false),
      search_def("Spawn", "Starts a sub-agent.", true, spawn_schema),
      search_def("mcp_docs", "Fetch the ΑΡΧΕΙΟ of a page", true),
      search_def("mcp_city", "Weather in i\u0307stanbul", true),
  });
  const std::string spawn_answer =
      "[\n"
      "  {\n"
      "    \"description\": \"Starts a sub-agent.\",\n"
      "    \"name\": \"Spawn\",\n"
      "    \"parameters\": {\n"
      "      \"properties\": {\n"
      "        \"task\": {\n"
      "          \"type\": \"string\"\n"
      "        }\n"
      "      },\n"
      "      \"type\": \"object\"\n"
      "    }\n"
      "  }\n"
      "]";
  struct {
    Json input;
    types::ToolResult result;
  } cases[] = {
      // Case-insensitive on both sides; a non-deferred match is left out.
      {{{"query", "SPAWN"}}, types::ToolResult::ok(spawn_answer)},
      {{{"query", "sub-AGENT"}}, types::ToolResult::ok(spawn_answer)},
      // Only a tool that is not deferred matches: quoted exactly as sent.
      {{{"query", "Reads A"}}, types::ToolResult::ok("No deferred tools matching \"Reads A\" found.")},
      {{{"query", ""}}, types::ToolResult::error("Error: query is required")},
      {{{"query", 5}}, types::ToolResult::error("Error: query is required")},
      {Json::object(), types::ToolResult::error("Error: query is required")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::testing::run_task(tool.execute(c.input)), c.result) << c.input.dump();
  }
  // Full Unicode lower-casing: Greek capitals, and the capital I with dot
  // whose lower case is two code points.
  for (const std::string query : {"αρχειο", "ΑΡΧΕΙΟ", "İSTANBUL"}) {
    const auto result = tool.search({{"query", query}});
    EXPECT_FALSE(result.is_error) << query;
    EXPECT_TRUE(result.content.starts_with("[")) << query << ": " << result.content;
  }
}

}  // namespace
}  // namespace quro::tools
