#include "quro_tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "quro_tools/edit.h"
#include "quro_tools/read.h"
#include "quro_tools/write.h"

namespace quro::tools {
namespace {

// A tool that states only what every tool must state, so the interface's
// defaults show through.
class RegistryTestTool final : public Tool {
 public:
  RegistryTestTool(std::string name, std::string description = "d")
      : name_(std::move(name)), description_(std::move(description)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  base::Json input_schema() const override { return schema_; }
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json) const override {
    co_return types::ToolResult::ok(name_);
  }
  types::ToolCategory category() const override { return types::ToolCategory::Info; }

  base::Json schema_ = {{"type", "object"}};

 private:
  std::string name_;
  std::string description_;
};

class RegistryTestDeferredTool final : public Tool {
 public:
  std::string name() const override { return "Later"; }
  std::string description() const override { return "loaded on demand"; }
  base::Json input_schema() const override { return base::Json::object(); }
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  base::Task<types::ToolResult> execute(base::Json) const override {
    co_return types::ToolResult{};
  }
  types::ToolCategory category() const override { return types::ToolCategory::Mcp; }
  bool is_deferred() const override { return true; }
};

TEST(ToolRegistryTest, GetFindsTheFirstExactMatchInRegistrationOrder) {
  ToolRegistry registry;
  EXPECT_EQ(registry.get("Read"), nullptr);

  auto first = std::make_shared<RegistryTestTool>("Read", "first");
  auto second = std::make_shared<RegistryTestTool>("Read", "second");
  registry.register_tool(first);
  registry.register_tool(std::make_shared<RegistryTestTool>("Glob"));
  registry.register_tool(second);

  struct Case {
    const char* name;
    std::shared_ptr<Tool> want;
  };
  const Case cases[] = {
      {"Read", first}, {"read", nullptr}, {"Rea", nullptr}, {"Read ", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(registry.get(c.name), c.want) << c.name;
  }
  // Both tools of the shared name stay listed.
  EXPECT_EQ(registry.tool_names(), (std::vector<std::string>{"Read", "Glob", "Read"}));
}

TEST(ToolRegistryTest, ToolDefsFollowRegistrationOrderAndAreSnapshots) {
  ToolRegistry registry;
  auto plain = std::make_shared<RegistryTestTool>("Plain", "a plain tool");
  registry.register_tool(plain);
  registry.register_tool(std::make_shared<RegistryTestDeferredTool>());

  auto defs = registry.to_tool_defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0], (types::ToolDef{"Plain", "a plain tool", {{"type", "object"}}, false}));
  EXPECT_EQ(defs[1], (types::ToolDef{"Later", "loaded on demand", base::Json::object(), true}));

  // The schema is copied, and later registrations leave the list as it was.
  plain->schema_ = {{"type", "string"}};
  registry.register_tool(std::make_shared<RegistryTestTool>("Third"));
  EXPECT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].input_schema, (base::Json{{"type", "object"}}));
  EXPECT_EQ(registry.to_tool_defs()[0].input_schema, (base::Json{{"type", "string"}}));
}

TEST(ToolTest, DefaultsOfTheInterface) {
  RegistryTestTool tool("ToolSearch");
  const base::Json input = {{"query", "x"}};
  EXPECT_EQ(tool.max_result_size(), 50000u);
  EXPECT_FALSE(tool.is_deferred());
  EXPECT_EQ(tool.context_modifier_for(input), std::nullopt);
  EXPECT_EQ(tool.skill_hooks_for(input), std::nullopt);

  struct Case {
    base::Json input;
    const char* want;
  };
  const Case cases[] = {
      {{{"query", "x"}}, "ToolSearch: {\"query\":\"x\"}"},
      {nullptr, "ToolSearch: null"},
      // Members come out in sorted key order, without blanks.
      {{{"z", 1}, {"a", {1, 2}}}, "ToolSearch: {\"a\":[1,2],\"z\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.describe(c.input), c.want);
}

TEST(ToolTypesTest, TextFormsOfCategoryAndEffort) {
  using types::Effort;
  using types::ToolCategory;
  EXPECT_EQ(types::to_string(ToolCategory::Info), "info");
  EXPECT_EQ(types::to_string(ToolCategory::Edit), "edit");
  EXPECT_EQ(types::to_string(ToolCategory::Exec), "exec");
  EXPECT_EQ(types::to_string(ToolCategory::Mcp), "mcp");
  EXPECT_EQ(types::effort_to_string(Effort::Low), "low");
  EXPECT_EQ(types::effort_to_string(Effort::Medium), "medium");
  EXPECT_EQ(types::effort_to_string(Effort::High), "high");
  EXPECT_EQ(types::effort_to_string(Effort::Max), "max");
  EXPECT_LT(Effort::High, Effort::Max);
}

// The file tools' identity: what the model and the turn loop are told.
TEST(FileToolIdentityTest, NamesCategoriesLimitsAndSummaries) {
  auto cache = std::make_shared<FileStateCache>(config::FileCacheConfig{});
  ToolRegistry registry;
  registry.register_tool(std::make_shared<ReadTool>("/w", cache));
  registry.register_tool(std::make_shared<WriteTool>("/w", cache));
  registry.register_tool(std::make_shared<EditTool>("/w", nullptr));
  EXPECT_EQ(registry.tool_names(), (std::vector<std::string>{"Read", "Write", "Edit"}));

  struct Case {
    const char* name;
    types::ToolCategory category;
    bool concurrency_safe;
    std::size_t max_result_size;
    const char* prefix;
  };
  const Case cases[] = {
      {"Read", types::ToolCategory::Info, true, 100000, "Read "},
      {"Write", types::ToolCategory::Edit, false, 10000, "Write to "},
      {"Edit", types::ToolCategory::Edit, false, 10000, "Edit "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = registry.get(c.name);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->category(), c.category);
    EXPECT_EQ(tool->max_result_size(), c.max_result_size);
    EXPECT_FALSE(tool->is_deferred());
    EXPECT_EQ(tool->context_modifier_for(base::Json::object()), std::nullopt);
    // The answer does not depend on the input.
    EXPECT_EQ(tool->is_concurrency_safe(base::Json::object()), c.concurrency_safe);
    EXPECT_EQ(tool->is_concurrency_safe({{"file_path", "/x"}}), c.concurrency_safe);

    const std::string prefix = c.prefix;
    EXPECT_EQ(tool->describe({{"file_path", "/tmp/a b.txt"}}), prefix + "/tmp/a b.txt");
    EXPECT_EQ(tool->describe({{"file_path", 7}}), prefix + "unknown");
    EXPECT_EQ(tool->describe(base::Json::object()), prefix + "unknown");
    EXPECT_EQ(tool->describe(nullptr), prefix + "unknown");
  }
}

TEST(FileToolIdentityTest, DescriptionsHaveTheirExactSizeAndLines) {
  struct Case {
    std::shared_ptr<Tool> tool;
    std::size_t bytes;
    std::size_t lines;
    std::size_t em_dash_line;  // 1-based; 0 for none
    const char* first_line;
  };
  const Case cases[] = {
      {std::make_shared<ReadTool>("/", nullptr), 504, 8, 0,
       "Reads a file from the local filesystem. Returns content with line numbers."},
      {std::make_shared<WriteTool>("/", nullptr), 366, 7, 6,
       "Writes content to a file, creating parent directories if needed."},
      {std::make_shared<EditTool>("/", nullptr), 551, 8, 7,
       "Performs exact string replacements in files."},
  };
  for (const auto& c : cases) {
    const std::string text = c.tool->description();
    SCOPED_TRACE(c.tool->name());
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_EQ(text.substr(text.find('\n'), 9), "\n\nUsage:\n");

    std::vector<std::string> lines;
    for (std::size_t pos = 0;;) {
      const std::size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool has_dash = lines[i].find("\u2014") != std::string::npos;
      EXPECT_EQ(has_dash, i + 1 == c.em_dash_line) << "line " << i + 1;
    }
  }
}

TEST(FileToolIdentityTest, InputSchemas) {
  struct Case {
    std::shared_ptr<Tool> tool;
    const char* schema;
  };
  const Case cases[] = {
      {std::make_shared<ReadTool>("/", nullptr),
       R"j({"properties":{"file_path":{"description":"The absolute path to the file to read",)j"
       R"j("type":"string"},"limit":{"description":"Maximum number of lines to read",)j"
       R"j("type":"integer"},"offset":{"description":"Line number to start reading from )j"
       R"j((0-based)","type":"integer"}},"required":["file_path"],"type":"object"})j"},
      {std::make_shared<WriteTool>("/", nullptr),
       R"j({"properties":{"content":{"description":"The content to write to the file",)j"
       R"j("type":"string"},"file_path":{"description":"The absolute path to the file to )j"
       R"j(write","type":"string"}},"required":["file_path","content"],"type":"object"})j"},
      {std::make_shared<EditTool>("/", nullptr),
       R"j({"properties":{"file_path":{"description":"The absolute path to the file to )j"
       R"j(modify","type":"string"},"new_string":{"description":"The replacement text",)j"
       R"j("type":"string"},"old_string":{"description":"The text to replace",)j"
       R"j("type":"string"},"replace_all":{"description":"Replace all occurrences (default )j"
       R"j(false)","type":"boolean"}},"required":["file_path","old_string","new_string"],)j"
       R"j("type":"object"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::dump_compact(c.tool->input_schema()), c.schema) << c.tool->name();
  }
}

}  // namespace
}  // namespace quro::tools
